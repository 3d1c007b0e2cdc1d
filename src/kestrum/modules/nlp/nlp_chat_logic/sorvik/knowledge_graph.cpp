// The knowledge graph of a sentence: its entity types, relations and attributes as three node tables
// on one network chart inside a collapsible block, after the database command when one is given;
// and the entity-type record lookup, which finds no record in this system.
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

// The knowledge graph's node builder and table class as bound at load, and the builder's entry for
// tables of texts (owned for the life of the process).
struct Loaded {
    PyObject* builder = nullptr;
    PyObject* frame = nullptr;
    PyObject* text_builder = nullptr;
    PyObject* lookup = nullptr;  // obtain_entity_type
    PyObject* plot = nullptr;    // plot_cause_effect_chart
    PyObject* graph_class = nullptr;  // nx.Graph
    PyObject* chart = nullptr;   // the chart of text tables drawn without a graph object
} g_loaded;

py::object obtain_entity_type(py::object /*self*/, py::object /*entity*/, py::object /*schema_entity_type_name*/) {
    return py::none();
}

// The page address of a schema entity type's record ("" when it has none). While the record lookup is
// the module's own (which finds no record in this system), the address is "" without asking it.
py::str page_url(const py::object& self, const py::object& entity, const py::object& name) {
    py::object lookup = bound("obtain_entity_type");
    if (lookup.ptr() == g_loaded.lookup) return py::str("");
    py::object record = lookup(self, entity, name);
    if (!record.is_none() && truthy(record)) return py::str(record.attr(KS("absolute_url"))());
    return py::str("");
}

py::str cat3(const py::object& a, const char* mid, const py::object& b, const char* tail) {
    return to_py(str_utf8(a) + mid + str_utf8(b) + tail);
}

py::str show_knowledge_graph(py::object self, py::object entity, py::object schemas, py::object sentence_text,
                             py::object execute_dw_commands, py::object render_plot, py::object database_query_text) {
    py::list list(schemas);
    if (!truthy(execute_dw_commands) || py::len(list) == 0) return py::str("");
    // Each table's columns are put together as lists first, then handed over as one mapping of them.
    struct Columns {
        py::list node, related_node, dc_title, color, url, edge_label;
        py::dict table(bool with_edge_label) const {
            py::dict cols;
            cols["node"] = node;
            cols["related_node"] = related_node;
            cols["dc_title"] = dc_title;
            cols["color"] = color;
            cols["url"] = url;
            if (with_edge_label) cols["edge_label"] = edge_label;
            return cols;
        }
    };
    auto append = [](py::list& column, const py::object& value) {
        if (PyList_Append(column.ptr(), value.ptr()) < 0) throw py::error_already_set();
    };
    Columns types, relations, attributes;
    const py::str blue("blue"), cyan("cyan"), yellow("yellow"), empty("");
    for (auto schema : list) {
        for (const char* field : {"sentence_schema_subjects", "sentence_schema_objects"}) {
            for (auto group : schema.attr(field)) {
                for (auto element : group) {
                    py::object name = element.attr(KS("schema_entity_type_name"));
                    append(types.node, name);
                    append(types.related_node, name);
                    append(types.dc_title, cat3(element.attr(KS("schema_entity_type_label")), "<br> (", name, ")"));
                    append(types.color, blue);
                    append(types.url, page_url(self, entity, name));
                }
            }
        }
    }
    for (auto schema : list) {
        for (auto group : schema.attr(KS("sentence_schema_relations"))) {
            for (auto element : group) {
                py::object object_name = element.attr(KS("schema_relation_object_name"));
                append(relations.node, object_name);
                append(relations.related_node, element.attr(KS("schema_relation_subject_name")));
                append(relations.dc_title, cat3(element.attr(KS("schema_relation_object_label")), "<br>(", object_name, ") "));
                append(relations.color, cyan);
                append(relations.url, page_url(self, entity, object_name));
                append(relations.edge_label,
                       cat3(element.attr(KS("schema_relation_label")), "<br>(", element.attr(KS("schema_relation_name")), ") "));
            }
        }
    }
    for (auto schema : list) {
        for (auto group : schema.attr(KS("sentence_schema_attributes"))) {
            for (auto element : group) {
                py::object name = element.attr(KS("schema_attribute_name"));
                append(attributes.node, name);
                append(attributes.related_node, element.attr(KS("schema_attribute_subject_name")));
                append(attributes.dc_title, cat3(element.attr(KS("schema_attribute_label")), "<br>(", name, ") "));
                append(attributes.color, yellow);
                append(attributes.url, empty);
            }
        }
    }
    // A table of texts only is built as object columns: its cells read back as the same texts that
    // pandas' own text columns would give, without inferring a text type column by column. A table
    // with any other cell (a missing name, a number) is built as before.
    py::object frame = bound("pd").attr(KS("DataFrame"));
    py::object object_type = builtin("object");
    py::object builder = bound("add_nodes_to_cause_effect_elements");
    // While the builder and the table class are the ones bound at load, a table of texts goes to the
    // builder's own entry for text columns, which reads them as the table built from them would give
    // them, without building it.
    const bool direct = builder.ptr() == g_loaded.builder && frame.ptr() == g_loaded.frame;
    size_t larger = std::max({py::len(types.node), py::len(relations.node), py::len(attributes.node)});
    py::object title = tr("Knowledge Graph of: ").attr(KS("__add__"))(py::str(sentence_text));
    py::object colorbar = tr("Labels");
    py::object plot = bound("plot_cause_effect_chart");
    py::object graph_class = bound("nx").attr(KS("Graph"));
    // While the graph class and the chart are the ones bound at load too, a chart that is not written
    // into the page is drawn from the tables directly (None where that way does not hold: drawn as
    // before).
    py::object chart = py::none();
    if (direct && plot.ptr() == g_loaded.plot && graph_class.ptr() == g_loaded.graph_class && !truthy(render_plot)) {
        auto columns = [](const Columns& c, bool with_edge_label) -> py::tuple {
            if (with_edge_label) return py::make_tuple(c.node, c.related_node, c.dc_title, c.color, c.url, c.edge_label);
            return py::make_tuple(c.node, c.related_node, c.dc_title, c.color, c.url);
        };
        chart = py::reinterpret_borrow<py::object>(g_loaded.chart)(
            entity, py::make_tuple(columns(types, false), columns(relations, true), columns(attributes, false)),
            py::int_(larger), py::str("circle"), title, colorbar);
    }
    py::object graph;
    py::list labels;
    if (chart.is_none()) {
        graph = graph_class();
        py::dict types_cols = types.table(false), relation_cols = relations.table(true),
                 attribute_cols = attributes.table(false);
        auto all_texts = [](const py::dict& cols) {
            for (auto item : cols)
                for (py::handle cell : item.second)
                    if (!PyUnicode_CheckExact(cell.ptr())) return false;
            return true;
        };
        auto table_of = [&](const py::dict& cols) -> py::object {
            if (!all_texts(cols)) return frame(cols);
            if (direct) return cols;
            return frame(cols, py::arg("dtype") = object_type);
        };
        py::object types_df = table_of(types_cols), relation_df = table_of(relation_cols),
                   attribute_df = table_of(attribute_cols);
        py::object text_builder = direct ? py::reinterpret_borrow<py::object>(g_loaded.text_builder) : py::object();
        int level = 1;
        for (py::object* table : {&types_df, &relation_df, &attribute_df}) {
            if (table == &attribute_df) level = 2;
            py::object& use = PyDict_CheckExact(table->ptr()) ? text_builder : builder;
            py::tuple result = call_with_keywords(use, {*table, graph, py::int_(2), py::int_(level), py::int_(larger)},
                                                  {{"orientation", py::str("left to right")}});
            for (auto label : result[1]) labels.append(label);
        }
    }
    std::string out;
    if (truthy(database_query_text)) {
        const char* rule = "<hr style=\"border:0;border-top:1px solid var(--dw-border-color, #d9d9d9);margin:12px 0;\">";
        out += rule;
        out += "<div style=\"margin:8px 0;\"><div style=\"font-weight:600;margin-bottom:6px;\">";
        out += tr_utf8("database query:");
        out += "</div><pre style=\"white-space:pre-wrap;overflow-wrap:anywhere;background:var(--dw-bg-tertiary, "
               "WhiteSmoke);border:1px solid var(--dw-border-color, #e8e8e8);border-radius:6px;padding:8px 10px;"
               "margin:0;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px;line-height:1.45;\">";
        html_escape_append(out, str_utf8(database_query_text));
        out += "</pre></div>";
        out += rule;
    }
    py::object block_view = truthy(render_plot) ? self : py::none();
    py::object header = bound("render_results_details_header");
    out += str_utf8(call_with_keywords(header, {block_view},
                                       {{"details_bar_text", tr("Show/Hide knowledge graph")},
                                        {"shown_by_default", py::bool_(true)},
                                        {"background_color", py::str("var(--dw-bg-tertiary, WhiteSmoke)")},
                                        {"render_delimiter_line", py::bool_(false)}}));
    if (!chart.is_none()) {
        out += str_utf8(chart);
    } else {
        out += str_utf8(call_with_keywords(plot, {self, entity, graph},
                                           {{"edge_labels", labels},
                                            {"node_marker_symbol", py::str("circle")},
                                            {"plot_title", title},
                                            {"colorbar_label", colorbar},
                                            {"render_plot", render_plot}}));
    }
    py::object footer = bound("render_results_details_footer");
    out += str_utf8(call_with_keywords(footer, {block_view}, {{"render_delimiter_line", py::bool_(false)}}));
    return to_py(out);
}

}  // namespace

void bind_knowledge_graph(py::module_& m) {
    g_loaded.builder = py::object(m.attr(KS("add_nodes_to_cause_effect_elements"))).release().ptr();
    g_loaded.frame = py::object(m.attr(KS("pd")).attr(KS("DataFrame"))).release().ptr();
    g_loaded.text_builder = kestrum::native::import_name("kestrum.modules.nlp.platform.dremont",
                                                         "_add_text_nodes_to_cause_effect_elements")
                                .release()
                                .ptr();
    keep_for_keyword_calls(g_loaded.text_builder);
    g_loaded.plot = py::object(m.attr(KS("plot_cause_effect_chart"))).release().ptr();
    g_loaded.graph_class = py::object(m.attr(KS("nx")).attr(KS("Graph"))).release().ptr();
    g_loaded.chart =
        kestrum::native::import_name("kestrum.modules.nlp.platform.dremont", "_knowledge_graph_chart").release().ptr();
    m.def("obtain_entity_type", &obtain_entity_type, py::arg("self"), py::arg("entity"),
          py::arg("schema_entity_type_name"), "The record of a schema entity type: none in this system.");
    g_loaded.lookup = py::object(m.attr(KS("obtain_entity_type"))).release().ptr();
    m.def("show_knowledge_graph", &show_knowledge_graph, py::arg("self"), py::arg("entity"),
          py::arg("SRO_sentence_schemas_to_plot"), py::arg("sentence_text"), py::arg("execute_dw_commands") = true,
          py::arg("render_plot") = true, py::arg("database_query_text") = py::none(),
          "The sentence's entity types, relations and attributes as a network chart in a collapsible block.");
}

}  // namespace kestrum::sorvik
