// Entry points of the registry for the answer producers: publishing into a chat's pool, seeding
// the chat's target entities, scoping raw native results to them, inferring the entity types of
// derived results, and explicit publish directives in sentences.
#include "jaspel.hpp"

#include "kestrum/native/eid_values.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::jaspel {

namespace {

// None and zero-row results do not enter the pool. A registry gives back the versioned name, while
// another kind of pool takes the bare frame and the call returns None.
py::object publish_dataset(py::object pool, py::object df, py::object name, py::object source_method,
                           py::object source_sentence_eid, py::object entity_type_map, py::object raw_df) {
    if (df.is_none() || py::len(df) == 0) return py::none();
    if (is_registry(pool)) {
        return pool.attr(KS("append"))(df, py::arg("name") = name, py::arg("source_method") = source_method,
                                   py::arg("source_sentence_eid") = source_sentence_eid,
                                   py::arg("entity_type_map") = entity_type_map, py::arg("raw_df") = raw_df);
    }
    // A plain pool has no place for the name, source and types, so they are dropped. A pool that
    // cannot append is passed over quietly, since publishing is secondary to the answer itself.
    try {
        pool.attr(KS("append"))(df);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

// Turns the entities into a frame with one row each (class name, key, label) and registers it
// under the name that scope_dataframe_to_target_entities looks up.
py::object seed_target_entities(py::object registry, py::object target_entities) {
    if (target_entities.is_none() || !truthy(target_entities)) return py::none();
    py::object title = py::module_::import("corvane_framework.models").attr(KS("build_model_str_label"));
    py::object entity_pk = state("get_entity_pk");
    py::list rows;
    py::set class_names;
    for (py::handle entity : target_entities) {
        py::object class_name = py::type::handle_of(entity).attr(KS("__name__"));
        class_names.add(class_name);
        py::object label;
        // The label is for display, so an entity that the title function cannot handle falls back
        // to its str() and keeps its row.
        try {
            label = title(entity);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            label = py::str(entity);
        }
        rows.append(py::make_tuple(class_name, entity_pk(entity), label));
    }
    py::list columns;
    for (const char* c : {"entity_type", "eid", "label"}) columns.append(c);
    py::object df = state("pd").attr(KS("DataFrame"))(rows, py::arg("columns") = columns);
    py::dict types;
    // The eid column is tagged just when all entities share one class. With a Customer and an
    // Order among them the map stays empty, and scoping then returns its frames unchanged, because
    // a bare id would not tell which of the two it belongs to.
    if (class_names.size() == 1) types["eid"] = *class_names.begin();
    if (!is_registry(registry)) {
        PyErr_SetString(PyExc_TypeError, "seed_target_entities needs a NamedDatasetRegistry");
        throw py::error_already_set();
    }
    // The registry versions this name like any other: a second seeding becomes _target_entities_2,
    // while scoping asks for exactly _target_entities and so keeps to the first.
    return registry.attr(KS("append"))(df, py::arg("name") = "_target_entities",
                                   py::arg("source_method") = "target_entities_seed", py::arg("entity_type_map") = types);
}

// Narrows df to rows about the chat's target entities. Where a precondition fails (no seed, no
// single type, no ids, no matching column) the same df object comes back, so an unscoped result is
// the normal fallback and not an error.
py::object scope_dataframe_to_target_entities(py::object df, py::object registry) {
    if (df.is_none()) return df;
    try {
        if (truthy(df.attr(KS("empty")))) return df;
    } catch (py::error_already_set& e) {
        // A value without an "empty" attribute is no DataFrame and is returned as it came. Other
        // errors are real and go on.
        if (!e.matches(PyExc_AttributeError)) throw;
        return df;
    }
    if (!is_registry(registry)) return df;
    py::object seed = registry.attr(KS("get"))("_target_entities");
    if (seed.is_none()) return df;
    py::object types = seed.attr(KS("entity_type_map"));
    if (types.is_none()) types = py::dict();
    py::object target = types.attr(KS("get"))("eid");
    if (target.is_none() || !truthy(target)) return df;

    native::EidSet ids;
    // Keys are brought to int because pandas turns an integer column with gaps into floats: 12.0
    // and a missing value become just 12. One key that int() refuses gives up scoping as a whole,
    // since a partial id set would drop valid rows.
    try {
        py::object values = seed.attr(KS("df"))["eid"].attr(KS("dropna"))().attr(KS("tolist"))();
        py::object to_int = py::module_::import("builtins").attr(KS("int"));
        for (py::handle v : values) ids.add(to_int(v));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return df;
    }
    if (ids.empty()) return df;

    py::object parse = state("_parse_entity_type_from_column");
    py::object model_by_name = state("dw_obtain_model_by_name");
    py::list columns = py::list(df.attr(KS("columns")));
    py::object iloc = df.attr(KS("iloc"));
    PyObject* all = PySlice_New(Py_None, Py_None, Py_None);
    py::object all_rows = py::reinterpret_steal<py::object>(all);
    // Columns are taken by position through iloc, because with two columns of the same name a
    // lookup by name gives a frame instead of one column.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        py::object token = parse(columns[i]);
        if (token.is_none()) continue;
        py::object model = model_by_name(token);
        // The column name must lead to a model whose class name equals the seed's tag. A column
        // that parses to another type, or to no known model, is passed over.
        if (model.is_none() || !py::str(model.attr(KS("__name__"))).equal(target)) continue;
        py::object mask;
        try {
            py::list cells = iloc[py::make_tuple(all_rows, py::int_(i))].attr(KS("tolist"))();
            // One byte per cell, in row order, which is the layout of numpy's one-byte bool. With
            // ids {3, 4} and cells [3, 9, 4] the bytes 1, 0, 1 keep the first and third rows.
            // py::bytes copies them, so the array does not depend on the vector's lifetime.
            std::vector<char> hits = native::eid_membership_mask(cells, ids);
            py::bytes raw(hits.data(), hits.size());
            mask = py::module_::import("numpy").attr(KS("frombuffer"))(raw, py::arg("dtype") = "bool");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A column whose cells cannot be tested does not end the search; the next column of
            // the target type gets its turn.
            continue;
        }
        // The first usable column decides alone, even when its mask keeps no row. Later columns of
        // the same type are not combined with it.
        return df[mask];
    }
    return df;
}

// Walks the datasets in publication order and keeps the first tag found for a column. If sales
// tags eid as Customer and a later dataset tags it as Order, the result says Customer. An ordinary
// error midway returns what was gathered up to then.
py::dict infer_entity_type_map_from_registry(py::object registry, py::object columns) {
    py::dict result;
    try {
        py::list wanted = py::list(columns);
        for (py::handle pair : registry.attr(KS("items"))()) {
            py::object types = pair[py::int_(1)].attr(KS("entity_type_map"));
            for (py::handle column : wanted) {
                if (result.contains(column)) continue;
                if (PySequence_Contains(types.ptr(), column.ptr()) == 1) result[column] = types[column];
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

// Example: "Show sales by region. Publish this as Top Sales." gives the name top_sales and the
// sentence "Show sales by region". The match covers "Publish this as Top Sales", the rest is
// joined, and the leftover dots and spaces at the ends are stripped. Without a directive the
// sentence comes back untouched.
py::tuple extract_explicit_publish_directive(py::object sentence_text, py::object locale) {
    if (sentence_text.is_none() || !truthy(sentence_text)) return py::make_tuple(sentence_text, py::none());
    py::module_ re = py::module_::import("re");
    py::dict table = state("_PUBLISH_DIRECTIVE_PATTERNS");
    py::object phrases = table.attr(KS("get"))(locale);
    // A locale without a table of its own uses the English phrases, so the "en" entry must exist.
    if (phrases.is_none()) phrases = table["en"];
    std::string name_pattern = text_of(state("_NAME_TOKEN_RE").attr(KS("pattern")));
    py::object match = py::none();
    // The order of the phrase list decides, not the position in the sentence: the first phrase
    // that matches anywhere wins. Phrases must not contain capturing groups, because group 1 is
    // read below as the name.
    for (py::handle phrase : phrases) {
        match = re.attr(KS("search"))(text_of(phrase) + name_pattern, sentence_text, re.attr(KS("IGNORECASE")));
        if (!match.is_none()) break;
    }
    if (match.is_none()) return py::make_tuple(sentence_text, py::none());
    py::object captured = match.attr(KS("group"))(1).attr(KS("strip"))();
    py::object name = re.attr(KS("sub"))("\\s+", "_", captured).attr(KS("lower"))();
    py::str text(sentence_text);
    // The slicing is done on the Python string because match offsets count characters. On the
    // UTF-8 text an accented letter before the directive would shift the cut.
    py::object before = text[py::reinterpret_steal<py::object>(PySlice_New(Py_None, match.attr(KS("start"))().ptr(), Py_None))];
    py::object after = text[py::reinterpret_steal<py::object>(PySlice_New(match.attr(KS("end"))().ptr(), Py_None, Py_None))];
    py::object joined = py::str(text_of(before) + text_of(after)).attr(KS("strip"))();
    py::object cleaned = re.attr(KS("sub"))("\\s+", " ", joined).attr(KS("strip"))(" .,");
    return py::make_tuple(cleaned, name);
}

}  // namespace

void bind_publishing(py::module_& m) {
    py::dict patterns;
    py::list en, es;
    // Each phrase is a regular expression ending in \s+, since the name pattern is appended
    // directly and must start with a letter or underscore.
    for (const char* p : {"call\\s+this\\s+result\\s+", "publish\\s+this\\s+as\\s+", "name\\s+it\\s+", "save\\s+this\\s+as\\s+"}) {
        en.append(p);
    }
    for (const char* p : {"llama\\s+a\\s+este\\s+resultado\\s+", "publica\\s+esto\\s+como\\s+", "n[óo]mbralo\\s+",
                          "guarda\\s+esto\\s+como\\s+"}) {
        es.append(p);
    }
    patterns["en"] = en;
    patterns["es"] = es;
    m.attr(KS("_PUBLISH_DIRECTIVE_PATTERNS")) = patterns;
    // The name runs up to the next ".", "!" or "?" or the end of the text, and may hold ASCII
    // letters, digits, underscores and spaces. A comma stops the match altogether: "save this as
    // top, please" is no directive. Compiling it here reports a broken pattern at import, though
    // its text is what gets used.
    m.attr(KS("_NAME_TOKEN_RE")) = py::module_::import("re").attr(KS("compile"))("([A-Za-z_][A-Za-z0-9_ ]*?)(?=[\\.\\!\\?]|$)");

    m.def("publish_dataset", &publish_dataset, py::arg("llm_smart_data_lake"), py::arg("df"), py::kw_only(),
          py::arg("name") = py::none(), py::arg("source_method") = py::none(), py::arg("source_sentence_eid") = py::none(),
          py::arg("entity_type_map") = py::none(), py::arg("raw_df") = py::none(),
          "Publishes a non-empty result into a chat's pool (a registry, or a plain list); returns the registered name.");
    m.def("seed_target_entities", &seed_target_entities, py::arg("registry"), py::arg("target_entities"),
          "Publishes the chat's target entities as '_target_entities'; returns the registered name.");
    m.def("scope_dataframe_to_target_entities", &scope_dataframe_to_target_entities, py::arg("df"), py::arg("registry"),
          "The rows of a raw result whose first column of the target type holds a target id (else df itself).");
    m.def("infer_entity_type_map_from_registry", &infer_entity_type_map_from_registry, py::arg("registry"),
          py::arg("columns"), "Entity types of columns, as the earliest published dataset that tags them says.");
    m.def("extract_explicit_publish_directive", &extract_explicit_publish_directive, py::arg("sentence_text"),
          py::arg("locale") = "en", "(sentence without its publish directive, dataset name) or (sentence, None).");
}

}  // namespace kestrum::jaspel
