// The schema's relation graph, and the chain of entity types that joins two of them.
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

const char* const kLine = "______________________________________________________________________________________________";

// The chart builder that fills the graph, read from the module's namespace when a test replaced it.
py::object add_nodes_function() {
    // Looked up at every call, not once at binding, so a replacement set later still takes effect.
    py::object own = py::getattr(module(), KS("add_nodes_to_cause_effect_elements"), py::none());
    if (!own.is_none()) return own;
    return py::module_::import("kestrum.modules.nlp.platform.dremont").attr(KS("add_nodes_to_cause_effect_elements"));
}

// Turns the relations into a node table with one row for each relation and lets the chart builder
// fill an undirected graph from it. Being undirected, the graph lets a path cross a relation
// against its direction, and several relations between the same two types count as one edge.
py::object create_schema_network_graph(py::object schema_relations) {
    py::list subjects = column(schema_relations, "SUBJECT_ENTITY_TYPE_NAME");
    py::list objects = column(schema_relations, "OBJECT_ENTITY_TYPE_NAME");
    py::dict data;
    data["SUBJECT_ENTITY_TYPE_NAME"] = subjects;
    data["OBJECT_ENTITY_TYPE_NAME"] = objects;
    data["dc_title"] = subjects;
    data["label"] = subjects;
    py::list colours, urls;
    // The constant cells are repeated for each row because a DataFrame built from lists needs
    // columns of equal length.
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        colours.append("blue");
        urls.append("");
    }
    data["color"] = colours;
    data["url"] = urls;
    py::object nodes = py::module_::import("pandas").attr(KS("DataFrame"))(data);
    py::object graph = py::module_::import("networkx").attr(KS("Graph"))();
    // The graph is filled in place; what the builder returns is not used.
    add_nodes_function()(nodes, graph, 4, 1, subjects.size(), py::arg("orientation") = "top to bottom");
    return graph;
}

// Finds the shortest chains between two entity types, drops those that are too long, and returns
// the first one free of excluded types as a list of names, or an empty list. The unnamed
// parameters have no effect on the result.
py::list relations_path(py::object subject, py::object /*verb*/, py::object /*sub_sentence*/, py::object object,
                        py::object relations, py::object /*attributes*/, py::object maximum_path_distance,
                        py::object patterns, py::object /*locale*/) {
    py::list selected;
    if (is_blank(subject) || is_blank(object)) return selected;
    Logger log;
    log(1, "");
    log(1, kLine);
    log(1, "determine_both_ways_relations_path_in_schema_using_graph from:", subject, "to", object);
    py::object graph = name("create_schema_network_graph")(relations);
    log(1, "");
    py::list paths;
    try {
        py::object found = py::module_::import("networkx").attr(KS("all_shortest_paths"))(graph, subject, object);
        // all_shortest_paths is a generator, so an unknown entity type or a missing connection
        // raises only while the list is being built. This conversion therefore has to stay inside
        // the try.
        paths = py::list(found);
        log(1, "paths_among_entity_types:", "from:", subject, "to", object, paths);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        // The error value gets its own reference first, since the Python error is cleared before
        // the text is logged.
        py::object error = e.value();
        e.restore();
        PyErr_Clear();
        paths = py::list();
        log(1, "NO paths were found for:", "from:", subject, "to", object, py::str(error));
    }
    py::list kept;
    // The limit counts entity types, not relations: 5 admits a chain of five types joined by four
    // relations. All paths found are equally short, so they pass or fail together.
    for (py::handle path : paths)
        if (py::int_(py::len(path)) <= maximum_path_distance) kept.append(path);
    log(1, "");
    if (kept.size() == 0)
        log(1, "NO paths were considered for:", "from", subject, "to", object);
    else
        log(1, "considered_paths_among_entity_types:", "from", subject, "to", object, ":", kept);
    py::list parts;
    for (py::handle p : patterns) parts.append(p);
    // The default patterns become (^CW)|(^Querydefinition)|(entities)|(^Blog)|(^Comment). re.match
    // tests from the start of a name, so "entities" too must stand at its beginning. The list
    // needs at least one pattern, since "()" matches every name.
    py::str pattern = py::str("(") + py::str(")|(").attr(KS("join"))(parts) + py::str(")");
    py::object match = py::module_::import("re").attr(KS("match"));
    // The two ends are tested like the types between them, so asking from CWUser with the default
    // patterns selects no path.
    for (py::handle path : kept) {
        bool clean = true;
        for (py::handle entity_type : path)
            if (!match(pattern, entity_type).is_none()) {
                clean = false;
                break;
            }
        if (clean) {
            selected = py::list(py::reinterpret_borrow<py::object>(path));
            break;
        }
    }
    log(1, "");
    if (selected.size() == 0)
        log(1, "NO paths were selected for:", "from", subject, "to", object);
    else
        log(1, "selected_path_among_entity_types:", "from", subject, "to", object, ":", selected);
    log(1, "");
    // Written as i + 1 < size because size - 1 would wrap around for an empty unsigned size.
    for (std::size_t i = 0; i + 1 < selected.size(); ++i)
        log(1, "Found possible relation from:", selected[i], "to", selected[i + 1]);
    return selected;
}

}  // namespace

void bind_relation_graph(py::module_& m) {
    define("create_schema_network_graph",
           py::cpp_function(&create_schema_network_graph, py::name("create_schema_network_graph"), py::scope(m),
                            py::arg("schema_relations")));
    // This one list is the default of every call that gives no patterns, so relations_path must go
    // on only reading it.
    py::list patterns;
    for (const char* p : {"^CW", "^Querydefinition", "entities", "^Blog", "^Comment"}) patterns.append(p);
    define("determine_both_ways_relations_path_in_schema_using_graph",
           py::cpp_function(&relations_path, py::name("determine_both_ways_relations_path_in_schema_using_graph"),
                            py::scope(m), py::arg("schema_subject_name"), py::arg("verb_name"),
                            py::arg("SVO_sub_sentence"), py::arg("schema_object_name"), py::arg("schema_relations"),
                            py::arg("schema_entity_attributes"), py::arg("maximum_path_distance") = 5,
                            py::arg("patterns_to_exclude_paths_with_matching_entity_types") = patterns,
                            py::arg("locale") = "en"));
}

}  // namespace kestrum::ostrin
