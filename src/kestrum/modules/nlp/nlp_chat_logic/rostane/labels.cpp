// Label texts (the humanised, lower-cased form in which names are embedded), their embeddings through
// oskarn's embedding service, declared synonyms by owner, and the warm-up of a built schema's labels.
#include <cstdint>
#include <string>

#include "rostane.hpp"

namespace kestrum::rostane {

namespace {

// The embedding functions as bound at load (held for the process).
PyObject* g_embed_labels = nullptr;
PyObject* g_embed_query_term = nullptr;
PyObject* g_declared_synonyms_by_owner = nullptr;

// Names that differ only in case or outer spaces after humanising share one label: " Order Date "
// and "order date" both end as "order date".
py::str label_text(py::object name) {
    if (is_missing(name)) return py::str("");
    py::object human = ROSTANE_OTHER(kGrellin, "_humanize_name")(name);
    return py::str(human).attr(KS("lower"))().attr(KS("strip"))();
}

// Passes on whatever the service returns, including None, so callers have to check before
// indexing.
py::object embed_labels(py::object texts) {
    return ROSTANE_OTHER(kOskarn, "dw_embed_texts")(texts, py::arg("cache") = "label");
}

// None covers both a term with no label text and a service that returned no vectors, so callers
// need a single check.
py::object embed_query_term(py::object term) {
    py::str text = state(KS("_label_text"))(term);
    if (py::len(text) == 0) return py::none();
    // The service works on lists, so the one text is wrapped here and its vector taken back from
    // index 0.
    py::list texts;
    texts.append(text);
    py::object vectors = ROSTANE_OTHER(kOskarn, "dw_embed_texts")(texts, py::arg("cache") = "query");
    if (vectors.is_none()) return py::none();
    return vectors[py::int_(0)];
}

py::dict scan_declared_synonyms(py::object synonyms, py::object keyword_types);

// Within a sentence's query parse (while the memo is set) a table's labels for the same keyword types are
// read once; each caller gets its own dict and lists.
// A synonyms table grellin keeps for the process (read from its file; never changed in place) is scanned
// once per keyword types for the process, in the module's `_declared_synonyms_cache`:
// (id, types) -> (table, label function, humanizer, normaliser, found). An entry serves only while the
// functions that made the labels are the ones in place.
py::tuple label_functions() {
    // The order is fixed: process_scan compares these three with positions 1 to 3 of a cache
    // entry.
    return py::make_tuple(state(KS("_label_text")), ROSTANE_OTHER(kGrellin, "_humanize_name"),
                          ROSTANE_OTHER(kOstrin, "_normalize_entity_type_name_for_matching"));
}

// Returns the cached dict itself, not a copy, so the caller must not change it or hand it out.
// None means the cache attribute is not a dict, and the caller then takes another route.
py::object process_scan(py::object synonyms, const py::tuple& key) {
    py::object cache = state(KS("_declared_synonyms_cache"));
    if (!PyDict_Check(cache.ptr())) return py::none();
    // Read before the scan: if one of the functions is replaced while the scan runs, the stored
    // entry fails the next comparison and is rebuilt.
    py::tuple functions = label_functions();
    // The lookup returns a borrowed reference, and null stands for both a miss and an error, so
    // PyErr_Occurred has to tell them apart.
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    // Compares by identity, table included, because the key holds only the table's address. The
    // entry owns a reference to the table, so that address cannot pass to another object while the
    // entry exists.
    if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 5 && PyTuple_GET_ITEM(hit, 0) == synonyms.ptr() &&
        PyTuple_GET_ITEM(hit, 1) == functions[0].ptr() && PyTuple_GET_ITEM(hit, 2) == functions[1].ptr() &&
        PyTuple_GET_ITEM(hit, 3) == functions[2].ptr() && PyDict_Check(PyTuple_GET_ITEM(hit, 4)))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 4));
    py::dict found = scan_declared_synonyms(synonyms, key[1]);
    constexpr Py_ssize_t kBound = 64;
    // There is no eviction of single entries: with 64 stored, the next miss empties the cache and
    // leaves just the new one.
    if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
    py::tuple entry = py::make_tuple(synonyms, functions[0], functions[1], functions[2], found);
    if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    return found;
}

// Chooses between the process cache, the memo of the current parse and a plain scan. Results from
// either store are copied before they are returned; a plain scan is already the caller's own.
py::dict declared_synonyms_by_owner(py::object synonyms, py::object keyword_types) {
    // Only lists and tuples are turned into a key. A bare string would be split into its
    // characters, "ab" becoming ("a", "b").
    bool listed = PyList_Check(keyword_types.ptr()) || PyTuple_Check(keyword_types.ptr());
    py::object memo = state(KS("_declared_synonyms_memo")).attr(KS("get"))();
    bool process = listed && !synonyms.is_none() && is_process_table(synonyms);
    if (!process && (memo.is_none() || !listed)) return scan_declared_synonyms(synonyms, keyword_types);
    // The order of the types counts: ("a", "b") and ("b", "a") are separate keys and are scanned
    // separately.
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(synonyms.ptr())),
                                   py::reinterpret_steal<py::tuple>(PySequence_Tuple(keyword_types.ptr())));
    py::dict found;
    py::object from_process = process ? process_scan(synonyms, key) : py::object(py::none());
    if (!from_process.is_none()) {
        found = py::reinterpret_borrow<py::dict>(from_process);
    } else if (memo.is_none()) {
        return scan_declared_synonyms(synonyms, keyword_types);
    } else {
        py::object kept = py::reinterpret_borrow<py::dict>(memo).attr(KS("get"))(key);
        if (kept.is_none()) {
            found = scan_declared_synonyms(synonyms, keyword_types);
            memo[key] = py::make_tuple(synonyms, found);  // the table held: no other takes its address meanwhile
        } else {
            // Position 0 of the kept pair is the table, held only to keep its address taken;
            // position 1 is the result.
            found = py::reinterpret_borrow<py::dict>(py::tuple(kept)[1]);
        }
    }
    py::dict out;
    for (auto kv : found) {
        // PySequence_List makes a new list even from a list, so a caller that appends to its
        // labels does not alter the stored ones. The label strings themselves are shared.
        py::object copy = py::reinterpret_steal<py::object>(PySequence_List(kv.second.ptr()));
        if (!copy) throw py::error_already_set();
        out[kv.first] = copy;
    }
    return out;
}

// Does one pass over the rows, reading the columns as parallel lists, and groups labels by owner
// in row order. Repeated labels under one owner are kept.
py::dict scan_declared_synonyms(py::object synonyms, py::object keyword_types) {
    py::dict out;
    if (no_rows(synonyms)) return out;
    py::list kinds = column(synonyms, "keyword_type");
    py::list terms = column(synonyms, "term");
    py::list words = column(synonyms, "synonym");
    bool derived = has_column(synonyms, "source_attribute");
    py::list sources = derived ? column(synonyms, "source_attribute") : py::list();
    py::object isna = state(KS("pd")).attr(KS("isna"));
    py::object normalize = ROSTANE_OTHER(kOstrin, "_normalize_entity_type_name_for_matching");
    py::object label_of = state(KS("_label_text"));
    py::list types(keyword_types);
    py::str blank("");
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        py::object kind = kinds[i];
        // A blank keyword type applies to whatever types are asked for: with ["X"] requested, rows
        // of kind "X" and "" pass and a row of kind "Y" does not.
        if (!(types.contains(kind) || blank.equal(kind))) continue;
        // Where the table has a source_attribute column, a row with a value in it is left out, and
        // only rows where it is missing count as declared.
        if (derived && !py::cast<bool>(py::bool_(isna(sources[i])))) continue;
        py::str label = label_of(words[i]);
        if (py::len(label) == 0) continue;
        // Terms that normalise to the same name pool their labels under one key.
        py::object key = normalize(py::str(terms[i]));
        if (!out.contains(key)) out[key] = py::list();
        out[key].cast<py::list>().append(label);
    }
    return out;
}

// A warm-up only: the vectors are discarded here and the gain is a filled label cache, so a
// failure costs later time and not correctness.
void precompute_schema_embeddings(py::object entity_types, py::object attributes) {
    py::module_ self = self_module();
    try {
        // Checked first, so a disabled feature costs neither label building nor a call to the
        // embedding service.
        if (!py::cast<bool>(self.attr(KS("semantic_matching_is_enabled"))())) return;
        py::object label_of = self.attr(KS("_label_text"));
        py::dict texts;  // insertion-ordered set
        auto collect = [&](py::handle table, const char* col) {
            for (py::handle v : column(table, col)) {
                // Labels are deduplicated after conversion, so a name and its locale form with the
                // same text are embedded once.
                py::str t = label_of(v);
                if (py::len(t) > 0) texts[t] = py::none();
            }
        };
        if (!no_rows(entity_types)) {
            collect(entity_types, "ENTITY_TYPE_NAME");
            collect(entity_types, "ENTITY_TYPE_NAME_LOCALE");
        }
        if (!no_rows(attributes)) {
            collect(attributes, "ENTITY_ATTR_NAME");
            collect(attributes, "ENTITY_ATTR_NAME_LOCALE");
        }
        if (texts.empty()) return;
        py::list labels;
        for (auto kv : texts) labels.append(kv.first);
        py::object clock = self.attr(KS("monotonic"));
        double start = py::cast<double>(clock());
        self.attr(KS("_embed_labels"))(labels);
        double elapsed = py::cast<double>(clock()) - start;
        // Python's round gives the log a short figure, such as 1.23 for 1.2345.
        py::object rounded = py::module_::import("builtins").attr(KS("round"))(elapsed, 2);
        log(1, "Precomputed semantic embeddings for", labels.size(), "schema labels in", rounded, "seconds.");
    } catch (py::error_already_set& e) {
        // Ordinary errors end in the log line below, while KeyboardInterrupt and SystemExit still
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "Could not precompute the schema semantic embeddings, they will be computed lazily:", e.value());
    }
}

}  // namespace

// Tells whether both module attributes are still the functions bound at load. Replacing either one
// from Python makes this false, as does calling it before bind_labels has run.
bool embeddings_are_own(const py::module_& self) {
    return g_embed_labels && g_embed_query_term && self.attr(KS("_embed_labels")).ptr() == g_embed_labels &&
           self.attr(KS("_embed_query_term")).ptr() == g_embed_query_term;
}

bool declared_synonyms_are_own(const py::module_& self) {
    return g_declared_synonyms_by_owner &&
           self.attr(KS("_declared_synonyms_by_owner")).ptr() == g_declared_synonyms_by_owner;
}

void bind_labels(py::module_& m) {
    m.def("_label_text", &label_text, py::arg("name"),
          "The humanised name in lower case ('' for None or NaN).");
    m.def("_embed_labels", &embed_labels, py::arg("texts"),
          "Embeddings of label texts through the process-lifetime label cache, or None.");
    m.def("_embed_query_term", &embed_query_term, py::arg("term"),
          "The embedding of a term's label text through the bounded query cache, or None.");
    // The attribute must be read after the def above creates it. ptr() only borrows, so the extra
    // reference keeps the function alive if the attribute is replaced; otherwise its address could
    // be reused and the identity test could match a different object.
    g_embed_labels = m.attr(KS("_embed_labels")).ptr();
    Py_INCREF(g_embed_labels);
    g_embed_query_term = m.attr(KS("_embed_query_term")).ptr();
    Py_INCREF(g_embed_query_term);
    // The default of None means no memo is active, so outside a parse that sets one,
    // declared_synonyms_by_owner relies on the process cache or scans afresh.
    m.attr(KS("_declared_synonyms_memo")) = py::module_::import("contextvars")
                                            .attr(KS("ContextVar"))("rostane_declared_synonyms_memo",
                                                                py::arg("default") = py::none());
    m.attr(KS("_declared_synonyms_cache")) = py::dict();
    m.def("_declared_synonyms_by_owner", &declared_synonyms_by_owner, py::arg("synonyms_df"),
          py::arg("keyword_types"), "Declared synonym labels grouped by the normalised name of their owner.");
    g_declared_synonyms_by_owner = m.attr(KS("_declared_synonyms_by_owner")).ptr();
    Py_INCREF(g_declared_synonyms_by_owner);
    m.def("precompute_schema_embeddings", &precompute_schema_embeddings, py::arg("schema_entity_types"),
          py::arg("schema_entity_attributes"), "Embeds every label of a built schema once; never raises.");
}

}  // namespace kestrum::rostane
