// Semantic entity-type and attribute matching: every candidate's labels and the term are embedded,
// a candidate scores by the cosine of its best label (float32, widened), and the candidates at or
// above the threshold come back best first, at most the configured number.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include "kestrum/native/host_log.hpp"
#include "rostane.hpp"

namespace kestrum::rostane {

namespace {

// The ranking as bound at load (held for the process).
PyObject* g_rank_candidates = nullptr;
PyObject* g_select_matches = nullptr;

// Best similarity per candidate position, in the order of first label; then a stable sort.
std::vector<std::pair<std::size_t, double>> rank(const std::vector<std::size_t>& positions,
                                                 const std::vector<double>& similarities, std::size_t owners) {
    std::vector<double> best(owners, -1.0);
    std::vector<bool> seen(owners, false);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        std::size_t p = positions[i];
        if (similarities[i] > (seen[p] ? best[p] : -1.0)) {
            if (!seen[p]) order.push_back(p);
            seen[p] = true;
            best[p] = similarities[i];
        }
    }
    std::vector<std::pair<std::size_t, double>> ranked;
    for (std::size_t p : order) ranked.emplace_back(p, best[p]);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return ranked;
}

// Within a sentence's query parse (while the parse memo is set, and the module's own embedding functions
// are in place) an embedding is looked up once per text or label list: the caches behind them keep what
// they gave for the process, so a second lookup gives the same values.
template <class Embed>
py::object embedded_once(const py::object& memo, const py::tuple& key, Embed embed_now) {
    if (!PyDict_Check(memo.ptr())) return embed_now();
    PyObject* hit = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object value = embed_now();
    if (!value.is_none() && PyDict_SetItem(memo.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return value;
}

// The label cache's rows of the texts while oskarn's embedding entry is the one bound at load (then each
// text's embedding is its row there), else None.
py::object label_rows(const py::tuple& labels) {
    py::module_ oskarn = native::loaded_module_by_key(KS(kOskarn), kOskarn);
    if (oskarn.attr(KS("dw_embed_texts")).ptr() != oskarn.attr(KS("_own_dw_embed_texts")).ptr())
        return py::none();
    py::object store = oskarn.attr(KS("_label_embedding_cache"));
    if (!PyDict_CheckExact(store.ptr())) return py::none();
    py::tuple rows(PyTuple_GET_SIZE(labels.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(labels.ptr()); ++i) {
        PyObject* row = PyDict_GetItemWithError(store.ptr(), PyTuple_GET_ITEM(labels.ptr(), i));
        if (!row) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        Py_INCREF(row);
        PyTuple_SET_ITEM(rows.ptr(), i, row);
    }
    return std::move(rows);
}

// The label matrix of texts (the module's own embedding functions in place): kept for the process in the
// module's `_label_matrix_cache` with the label cache's rows it was stacked from, and served while the
// label cache still holds those very rows (the embedding entry would stack the same rows again). The
// matrix is only read (a dot product), never handed out.
py::object label_matrix(const py::module_& self, const py::tuple& labels, const py::list& flat) {
    py::object cache = self.attr(KS("_label_matrix_cache"));
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* hit = PyDict_GetItemWithError(cache.ptr(), labels.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 2) {
            py::object rows = label_rows(labels);
            PyObject* kept_rows = PyTuple_GET_ITEM(hit, 1);
            bool same = !rows.is_none() && PyTuple_Check(kept_rows) && PyTuple_GET_SIZE(kept_rows) == PyTuple_GET_SIZE(rows.ptr());
            for (Py_ssize_t i = 0; same && i < PyTuple_GET_SIZE(kept_rows); ++i)
                same = PyTuple_GET_ITEM(kept_rows, i) == PyTuple_GET_ITEM(rows.ptr(), i);
            if (same) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 0));
        }
    }
    // Kept only when every row was there before and is still the same after: the matrix is then stacked
    // from exactly those rows.
    py::object before = PyDict_CheckExact(cache.ptr()) ? label_rows(labels) : py::object(py::none());
    py::object matrix = self.attr(KS("_embed_labels"))(flat);
    if (!matrix.is_none() && !before.is_none()) {
        py::object rows = label_rows(labels);
        bool same = !rows.is_none();
        for (Py_ssize_t i = 0; same && i < PyTuple_GET_SIZE(rows.ptr()); ++i)
            same = PyTuple_GET_ITEM(rows.ptr(), i) == PyTuple_GET_ITEM(before.ptr(), i);
        if (same) {
            constexpr Py_ssize_t kBound = 256;
            if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
            py::tuple entry = py::make_tuple(matrix, rows);
            if (PyDict_SetItem(cache.ptr(), labels.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
    }
    return matrix;
}

// The similarities np.dot gave, as its tolist() gives them: a one-dimensional float32 or float64 array is
// read from its buffer (each float32 widened to a double, as tolist() makes its floats); anything else
// through tolist().
std::vector<double> similarities_of(const py::object& product) {
    std::vector<double> out;
    if (PyObject_CheckBuffer(product.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(product.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
            const char* format = view.format ? view.format : "B";
            const bool single = std::string_view(format) == "f" && view.itemsize == 4;
            const bool twice = std::string_view(format) == "d" && view.itemsize == 8;
            if (view.ndim == 1 && (single || twice)) {
                const Py_ssize_t n = view.len / view.itemsize;
                out.reserve(std::size_t(n));
                for (Py_ssize_t i = 0; i < n; ++i)
                    out.push_back(single ? double(static_cast<const float*>(view.buf)[i])
                                         : static_cast<const double*>(view.buf)[i]);
                PyBuffer_Release(&view);
                return out;
            }
            PyBuffer_Release(&view);
        } else {
            PyErr_Clear();
        }
    }
    py::list sims = product.attr(KS("tolist"))();
    out.reserve(sims.size());
    for (py::handle s : sims) out.push_back(py::cast<double>(s));
    return out;
}

// The term's vector for the ranking (only read, by the dot product). While the module's own embedding
// functions are in place, _embed_query_term's steps: the term's label text, then its embedding through
// oskarn's entry, except that while oskarn's own entry is in place and its query cache holds a
// one-dimensional float32 NumPy row for the text, that row (the entry would give back a stacked copy of
// that very row).
py::object query_vector_of(const py::module_& self, const py::object& term, bool own) {
    if (!own) return self.attr(KS("_embed_query_term"))(term);
    py::str text = self.attr(KS("_label_text"))(term);
    if (py::len(text) == 0) return py::none();
    py::module_ oskarn = native::loaded_module_by_key(KS(kOskarn), kOskarn);
    py::object entry = oskarn.attr(KS("dw_embed_texts"));
    py::object store = oskarn.attr(KS("_query_embedding_cache"));
    if (entry.ptr() == oskarn.attr(KS("_own_dw_embed_texts")).ptr() && PyDict_CheckExact(store.ptr()) &&
        PyUnicode_CheckExact(text.ptr())) {
        PyObject* row = PyDict_GetItemWithError(store.ptr(), text.ptr());
        if (!row && PyErr_Occurred()) throw py::error_already_set();
        static PyObject* ndarray = [] {
            PyObject* t = py::module_::import("numpy").attr(KS("ndarray")).ptr();
            Py_INCREF(t);
            return t;
        }();
        if (row && Py_TYPE(row) == reinterpret_cast<PyTypeObject*>(ndarray)) {
            Py_buffer view;
            if (PyObject_GetBuffer(row, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
                const bool plain =
                    view.ndim == 1 && view.itemsize == 4 && view.format && std::string_view(view.format) == "f";
                PyBuffer_Release(&view);
                if (plain) return py::reinterpret_borrow<py::object>(row);
            } else {
                PyErr_Clear();
            }
        }
    }
    py::list texts;
    texts.append(text);
    py::object vectors = entry(texts, py::arg("cache") = "query");
    if (vectors.is_none()) return py::none();
    return vectors[py::int_(0)];
}

py::list rank_candidates(py::object term, py::object owner_labels) {
    py::module_ self = self_module();
    const bool own = embeddings_are_own(self);
    py::object memo = own ? parse_memo() : py::object(py::none());
    py::object query_vector =
        PyUnicode_CheckExact(term.ptr())
            ? embedded_once(memo, py::make_tuple("query vector", term), [&] { return query_vector_of(self, term, own); })
            : query_vector_of(self, term, own);
    py::list owners(owner_labels);
    if (query_vector.is_none() || owners.empty()) return py::list();
    py::list flat;
    std::vector<std::size_t> positions;
    bool texts = true;
    for (std::size_t p = 0; p < owners.size(); ++p) {
        for (py::handle label : owners[p].cast<py::sequence>()[1]) {
            flat.append(label);
            positions.push_back(p);
            texts = texts && PyUnicode_CheckExact(label.ptr());
        }
    }
    if (flat.empty()) return py::list();
    py::object matrix;
    if (texts) {
        py::tuple labels = py::reinterpret_steal<py::tuple>(PyList_AsTuple(flat.ptr()));
        matrix = embedded_once(memo, py::make_tuple("label matrix", labels), [&] {
            return memo.is_none() ? self.attr(KS("_embed_labels"))(flat) : label_matrix(self, labels, flat);
        });
    } else {
        matrix = self.attr(KS("_embed_labels"))(flat);
    }
    if (matrix.is_none()) return py::list();
    py::object product = native::loaded_module_by_key(KS("numpy"), "numpy").attr(KS("dot"))(matrix, query_vector);
    std::vector<double> similarities = similarities_of(product);
    auto ranked = rank(positions, similarities, owners.size());
    py::list out;
    for (const auto& [p, sim] : ranked) out.append(py::make_tuple(owners[p].cast<py::sequence>()[0], sim));
    return out;
}

// round(value) of a float: the nearest integer, a half to the even one (as float.__round__ rounds); a NaN
// or an infinity goes to round itself (which raises).
py::object rounded(const py::object& round, double value) {
    if (!std::isfinite(value)) return round(py::float_(value));
    double nearest = std::round(value);
    if (std::fabs(value - nearest) == 0.5) nearest = 2.0 * std::round(value / 2.0);
    PyObject* whole = PyLong_FromDouble(nearest);
    if (!whole) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(whole);
}

// The ranked candidates at or above the threshold, at most the maximum, each the builder's result with its
// probability; `build` is called with a candidate's key and gives a Python object.
template <class Build>
py::list selected_matches(const py::object& term, const py::object& ranked_candidates, Build&& build) {
    py::module_ self = self_module();
    py::object threshold = self.attr(KS("get_semantic_match_threshold"))();
    long long maximum = py::cast<long long>(self.attr(KS("get_semantic_match_max_candidates"))());
    double floor = py::cast<double>(threshold);
    py::list ranked(ranked_candidates);
    PyObject* builtin_round = PyDict_GetItemWithError(PyEval_GetBuiltins(), KS("round").ptr());
    if (!builtin_round && PyErr_Occurred()) throw py::error_already_set();
    py::object round = builtin_round ? py::reinterpret_borrow<py::object>(builtin_round)
                                     : py::object(py::module_::import("builtins").attr(KS("round")));
    py::list top;
    for (std::size_t i = 0; i < ranked.size() && (long long)i < maximum; ++i) top.append(ranked[i]);
    // The line's candidates put together only when it is printed.
    if (!native::host_log_drops(state(KS("dw_log")), 2)) {
        py::list shown;
        for (py::handle pair : top) {
            py::sequence kv = pair.cast<py::sequence>();
            shown.append(py::make_tuple(kv[0], round(kv[1], 3)));
        }
        log(2, "Semantic match top candidates for:", term, shown, "threshold:", threshold);
    }
    py::list out;
    for (py::handle pair : top) {
        py::sequence kv = pair.cast<py::sequence>();
        double sim = py::cast<double>(kv[1]);
        if (sim < floor) break;
        py::object lead = build(py::object(kv[0]));
        py::tuple leading = PyTuple_Check(lead.ptr()) ? lead.cast<py::tuple>() : py::make_tuple(lead);
        py::object probability = rounded(round, sim * 100.0);
        out.append(leading + py::make_tuple(probability));
    }
    return out;
}

py::list select_matches(py::object term, py::object ranked_candidates, py::object build_result) {
    return selected_matches(term, ranked_candidates, [&](const py::object& key) { return build_result(key); });
}

// The matches of the owners' labels, as the module's _select_matches gives them of its _rank_candidates'
// ranking with `build` for the results' builder: while both are the ones bound at load, called here with
// the builder as it is, where a function of it was made for each call (pybind11's function record and
// signature, several microseconds); a replaced one is called as before.
template <class Build>
py::list matches_of(const py::module_& self, const py::object& term, const py::object& owner_labels, Build build) {
    py::object select = self.attr(KS("_select_matches"));
    py::object ranking = self.attr(KS("_rank_candidates"));
    if (select.ptr() == g_select_matches && ranking.ptr() == g_rank_candidates)
        return native::as_python_call([&] {
            py::object ranked = rank_candidates(term, owner_labels);
            return selected_matches(term, ranked, build);
        });
    return select(term, ranking(term, owner_labels), py::cpp_function(build));
}

py::list dedupe_labels(py::list labels) {
    py::dict seen;
    for (py::handle l : labels) seen[l] = py::none();
    py::list out;
    for (auto kv : seen)
        if (py::len(kv.first) > 0) out.append(kv.first);
    return out;
}

bool blank_term(py::handle term) { return py::len(py::str(term).attr(KS("strip"))()) == 0; }

py::list labels_of(py::object name, py::object locale, py::dict synonyms) {
    py::object label_of = state(KS("_label_text"));
    py::list labels;
    labels.append(label_of(name));
    labels.append(label_of(locale));
    py::object key = ROSTANE_OTHER(kOstrin, "_normalize_entity_type_name_for_matching")(py::str(name));
    if (synonyms.contains(key))
        for (py::handle s : synonyms[key]) labels.append(s);
    return dedupe_labels(labels);
}

py::dict entity_type_synonyms(const py::object& synonyms_df) {
    py::list kinds;
    kinds.append("entity_type");
    return state(KS("_declared_synonyms_by_owner"))(synonyms_df, kinds);
}

// The ranked entity types of the given names and locale names (in table order), as
// find_semantic_entity_type_matches ranks a table holding those two columns.

py::list entity_types_ranked(const py::object& term, const py::dict& synonyms, const py::list& names,
                             const py::list& locales) {
    py::module_ self = self_module();
    py::dict locale_names;
    py::list owner_labels;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object name = names[i];
        if (locale_names.contains(name)) continue;
        locale_names[name] = locales[i];
        owner_labels.append(py::make_tuple(name, labels_of(name, locales[i], synonyms)));
    }
    return matches_of(self, term, owner_labels,
                      [locale_names](py::object key) -> py::object { return py::make_tuple(key, locale_names[key]); });
}

// The functions the labels of entity types are made with.
py::tuple entity_type_label_functions() {
    return py::make_tuple(state(KS("_label_text")), ROSTANE_OTHER(kGrellin, "_humanize_name"),
                          ROSTANE_OTHER(kOstrin, "_normalize_entity_type_name_for_matching"));
}

// The module's `_entity_type_labels_cache`: (id of the entity types, id of the synonyms) ->
// (entity types, synonyms, locale names, owner labels, the functions that made them).
py::object process_entity_type_labels(const py::object& entity_types, const py::object& synonyms_df,
                                      const py::tuple& made_by) {
    py::object cache = state(KS("_entity_type_labels_cache"));
    if (!PyDict_Check(cache.ptr())) return py::none();
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(entity_types.ptr())),
                                   py::int_(reinterpret_cast<std::uintptr_t>(synonyms_df.ptr())));
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    if (!PyTuple_Check(hit) || PyTuple_GET_SIZE(hit) != 5 || PyTuple_GET_ITEM(hit, 0) != entity_types.ptr() ||
        PyTuple_GET_ITEM(hit, 1) != synonyms_df.ptr() || !PyTuple_Check(PyTuple_GET_ITEM(hit, 4)))
        return py::none();
    PyObject* functions = PyTuple_GET_ITEM(hit, 4);
    if (PyTuple_GET_SIZE(functions) != PyTuple_GET_SIZE(made_by.ptr())) return py::none();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(functions); ++i)
        if (PyTuple_GET_ITEM(functions, i) != PyTuple_GET_ITEM(made_by.ptr(), i)) return py::none();
    return py::reinterpret_borrow<py::object>(hit);
}

void keep_entity_type_labels(const py::tuple& entry, const py::tuple& made_by) {
    py::object cache = state(KS("_entity_type_labels_cache"));
    if (!PyDict_Check(cache.ptr())) return;
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(entry[0].ptr())),
                                   py::int_(reinterpret_cast<std::uintptr_t>(entry[1].ptr())));
    constexpr Py_ssize_t kBound = 32;
    if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
    py::tuple value = py::make_tuple(entry[0], entry[1], entry[2], entry[3], made_by);
    if (PyDict_SetItem(cache.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::list find_entity_types(py::object term, py::object entity_types, py::object synonyms_df) {
    if (no_rows(entity_types) || blank_term(term)) return py::list();
    py::module_ self = self_module();
    // Within a sentence's query parse (while the memo is set) the labels of a table's entity types are
    // made once: its terms are matched against the same labels.
    py::object memo = state(KS("_declared_synonyms_memo")).attr(KS("get"))();
    py::tuple key = py::make_tuple("entity type labels", py::int_(reinterpret_cast<std::uintptr_t>(entity_types.ptr())),
                                   py::int_(reinterpret_cast<std::uintptr_t>(synonyms_df.ptr())));
    py::object kept = memo.is_none() ? py::object(py::none()) : py::object(memo.attr(KS("get"))(key));
    if (memo.is_none()) {
        py::dict synonyms = entity_type_synonyms(synonyms_df);
        py::list names = column(entity_types, "ENTITY_TYPE_NAME");
        return entity_types_ranked(term, synonyms, names, column(entity_types, "ENTITY_TYPE_NAME_LOCALE"));
    }
    py::dict locale_names;
    py::list owner_labels;
    py::object ranked_labels;  // set when the kept labels are handed to the ranking as they are
    // The labels of a host schema's entity types (with no synonyms table, or one grellin keeps) are made
    // once for the process while the functions that make them are those in place when they were made.
    const bool process = kept.is_none() && is_process_table(entity_types) &&
                         (synonyms_df.is_none() || is_process_table(synonyms_df)) && declared_synonyms_are_own(self);
    py::tuple made_by = process ? entity_type_label_functions() : py::tuple();
    py::object from_process = process ? process_entity_type_labels(entity_types, synonyms_df, made_by) : py::object(py::none());
    if (!from_process.is_none()) {
        // The kept dict is only read (by the results' builder); the module's own ranking only reads the kept
        // (name, labels) tuples, any other ranking gets its own label lists.
        py::tuple held = py::reinterpret_borrow<py::tuple>(from_process);
        locale_names = py::reinterpret_borrow<py::dict>(held[2]);
        if (g_rank_candidates && self.attr(KS("_rank_candidates")).ptr() == g_rank_candidates) {
            ranked_labels = held[3];
        } else {
            for (py::handle owner : py::reinterpret_borrow<py::tuple>(held[3])) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(owner);
                owner_labels.append(py::make_tuple(pair[0], py::reinterpret_steal<py::list>(PySequence_List(pair[1].ptr()))));
            }
        }
    } else if (!kept.is_none()) {
        py::tuple held = py::reinterpret_borrow<py::tuple>(kept);
        locale_names = py::reinterpret_borrow<py::dict>(held[2]);
        owner_labels = py::reinterpret_steal<py::list>(PySequence_List(held[3].ptr()));
    } else {
        py::dict synonyms = entity_type_synonyms(synonyms_df);
        py::list names = column(entity_types, "ENTITY_TYPE_NAME");
        py::list locales = column(entity_types, "ENTITY_TYPE_NAME_LOCALE");
        for (std::size_t i = 0; i < names.size(); ++i) {
            py::object name = names[i];
            if (locale_names.contains(name)) continue;
            locale_names[name] = locales[i];
            owner_labels.append(py::make_tuple(name, labels_of(name, locales[i], synonyms)));
        }
        // The tables held: no other takes their addresses meanwhile.
        py::tuple entry = py::make_tuple(entity_types, synonyms_df, locale_names,
                                         py::reinterpret_steal<py::tuple>(PySequence_Tuple(owner_labels.ptr())));
        memo[key] = entry;
        if (process) {
            py::list frozen;
            for (py::handle owner : owner_labels) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(owner);
                frozen.append(py::make_tuple(pair[0], py::reinterpret_steal<py::tuple>(PySequence_Tuple(pair[1].ptr()))));
            }
            keep_entity_type_labels(py::make_tuple(entity_types, synonyms_df,
                                                   py::reinterpret_steal<py::dict>(PyDict_Copy(locale_names.ptr())),
                                                   py::reinterpret_steal<py::tuple>(PySequence_Tuple(frozen.ptr()))),
                                    made_by);
        }
    }
    py::object labels_arg = ranked_labels ? ranked_labels : py::object(owner_labels);
    return matches_of(self, term, labels_arg,
                      [locale_names](py::object key) -> py::object { return py::make_tuple(key, locale_names[key]); });
}

// find_semantic_entity_type_matches of a table made of these two columns, without the table.
py::list find_entity_types_in_columns(py::object term, py::list names, py::list locales, py::object synonyms_df) {
    if (names.empty() || blank_term(term)) return py::list();
    return entity_types_ranked(term, entity_type_synonyms(synonyms_df), names, locales);
}

py::dict attribute_synonyms(const py::object& synonyms_df) {
    py::list kinds;
    kinds.append("attribute");
    return state(KS("_declared_synonyms_by_owner"))(synonyms_df, kinds);
}

// The ranked attributes of the given rows (their labels, names and locale names, in table order), as
// find_semantic_attribute_matches ranks a table of those rows.

py::list attributes_ranked(const py::object& term, const py::dict& synonyms, const py::list& index,
                           const py::list& names, const py::list& locales) {
    py::module_ self = self_module();
    py::object sensitive = ROSTANE_OTHER(kGrellin, "_is_sensitive_field_name");
    py::list owner_labels;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (py::cast<bool>(py::bool_(sensitive(py::str(names[i]))))) continue;
        owner_labels.append(py::make_tuple(index[i], labels_of(names[i], locales[i], synonyms)));
    }
    return matches_of(self, term, owner_labels, [](py::object key) -> py::object { return key; });
}

py::list find_attributes(py::object term, py::object attributes, py::object synonyms_df) {
    if (no_rows(attributes) || blank_term(term)) return py::list();
    py::dict synonyms = attribute_synonyms(synonyms_df);
    py::list index = attributes.attr(KS("index")).attr(KS("tolist"))();
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    return attributes_ranked(term, synonyms, index, names, column(attributes, "ENTITY_ATTR_NAME_LOCALE"));
}

// The functions an attribute row's labels are made with.
py::tuple attribute_label_functions() {
    return py::make_tuple(state(KS("_label_text")), ROSTANE_OTHER(kGrellin, "_humanize_name"),
                          ROSTANE_OTHER(kOstrin, "_normalize_entity_type_name_for_matching"),
                          ROSTANE_OTHER(kGrellin, "_is_sensitive_field_name"), state(KS("_declared_synonyms_by_owner")));
}

// The labels of attribute rows of these names and locale names (texts, or None for a missing locale name)
// with no synonyms table or one grellin keeps (read from its file, never changed in place): made once for
// the process in the module's `_attribute_labels_cache`, (id of the synonyms table, names, locale names) ->
// (synonyms table, the functions that made them, a tuple of labels per row or None for a sensitive row).
// An entry serves only while those functions are the ones in place. None when the rows are not kept.
py::object process_attribute_labels(const py::object& synonyms_df, const py::list& names, const py::list& locales) {
    py::object cache = state(KS("_attribute_labels_cache"));
    if (!PyDict_Check(cache.ptr())) return py::none();
    if (!synonyms_df.is_none() && !is_process_table(synonyms_df)) return py::none();
    if (locales.size() != names.size()) return py::none();
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* locale = PyList_GET_ITEM(locales.ptr(), Py_ssize_t(i));
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(names.ptr(), Py_ssize_t(i))) ||
            (locale != Py_None && !PyUnicode_CheckExact(locale)))
            return py::none();
    }
    py::tuple functions = attribute_label_functions();
    py::object table_key = synonyms_df.is_none() ? py::object(py::none())
                                                 : py::object(py::int_(reinterpret_cast<std::uintptr_t>(synonyms_df.ptr())));
    py::tuple key = py::make_tuple(table_key, py::reinterpret_steal<py::tuple>(PySequence_Tuple(names.ptr())),
                                   py::reinterpret_steal<py::tuple>(PySequence_Tuple(locales.ptr())));
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 3 && PyTuple_GET_ITEM(hit, 0) == synonyms_df.ptr() &&
        PyTuple_Check(PyTuple_GET_ITEM(hit, 1)) && PyTuple_GET_SIZE(PyTuple_GET_ITEM(hit, 1)) == PyTuple_GET_SIZE(functions.ptr())) {
        bool same = true;
        for (Py_ssize_t i = 0; same && i < PyTuple_GET_SIZE(functions.ptr()); ++i)
            same = PyTuple_GET_ITEM(PyTuple_GET_ITEM(hit, 1), i) == PyTuple_GET_ITEM(functions.ptr(), i);
        if (same) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 2));
    }
    py::dict synonyms = attribute_synonyms(synonyms_df);
    py::object sensitive = functions[3];
    py::tuple labels(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object row = py::none();
        if (!py::cast<bool>(py::bool_(sensitive(py::str(names[i])))))
            row = py::reinterpret_steal<py::tuple>(PySequence_Tuple(labels_of(names[i], locales[i], synonyms).ptr()));
        PyTuple_SET_ITEM(labels.ptr(), Py_ssize_t(i), row.release().ptr());
    }
    // Made by the functions read before they ran (a function that replaced one meanwhile is not trusted).
    if (attribute_label_functions().equal(functions)) {
        constexpr Py_ssize_t kBound = 256;
        if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
        py::tuple entry = py::make_tuple(synonyms_df, functions, labels);
        if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    }
    return std::move(labels);
}

// find_semantic_attribute_matches of the table's rows at the given labels, names and locale names,
// without the table.
py::list find_attributes_in_columns(py::object term, py::list index, py::list names, py::list locales,
                                    py::object synonyms_df) {
    if (names.empty() || blank_term(term)) return py::list();
    py::object kept = process_attribute_labels(synonyms_df, names, locales);
    if (kept.is_none()) return attributes_ranked(term, attribute_synonyms(synonyms_df), index, names, locales);
    py::module_ self = self_module();
    py::list owner_labels;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* row = PyTuple_GET_ITEM(kept.ptr(), Py_ssize_t(i));
        if (row == Py_None) continue;  // a sensitive field
        owner_labels.append(py::make_tuple(index[i], py::reinterpret_steal<py::list>(PySequence_List(row))));
    }
    return matches_of(self, term, owner_labels, [](py::object key) -> py::object { return key; });
}

}  // namespace

void bind_matching(py::module_& m) {
    m.def("_rank_candidates", &rank_candidates, py::arg("term"), py::arg("owner_labels"),
          "(candidate key, best cosine) pairs, best first; empty when the model is unavailable.");
    g_rank_candidates = m.attr(KS("_rank_candidates")).ptr();
    Py_INCREF(g_rank_candidates);
    m.def("_select_matches", &select_matches, py::arg("term"), py::arg("ranked_candidates"), py::arg("build_result"),
          "The ranked candidates at or above the threshold, at most the maximum, each with its 0-100 probability.");
    g_select_matches = m.attr(KS("_select_matches")).ptr();
    Py_INCREF(g_select_matches);
    m.def("find_semantic_entity_type_matches", &find_entity_types, py::arg("term"), py::arg("schema_entity_types"),
          py::arg("synonyms_df") = py::none(),
          "(entity type name, locale name, match_probability) triples nearest in meaning to the term.");
    m.def("find_semantic_attribute_matches", &find_attributes, py::arg("term"), py::arg("schema_entity_attributes"),
          py::arg("synonyms_df") = py::none(),
          "(row label, match_probability) pairs of the attributes nearest in meaning to the term.");
    m.attr(KS("_entity_type_labels_cache")) = py::dict();
    m.attr(KS("_label_matrix_cache")) = py::dict();
    m.attr(KS("_attribute_labels_cache")) = py::dict();
    m.def("_find_semantic_entity_type_matches_in_columns", &find_entity_types_in_columns, py::arg("term"),
          py::arg("names"), py::arg("locale_names"), py::arg("synonyms_df") = py::none(),
          "find_semantic_entity_type_matches of a table of these entity type names and locale names.");
    m.def("_find_semantic_attribute_matches_in_columns", &find_attributes_in_columns, py::arg("term"),
          py::arg("row_labels"), py::arg("names"), py::arg("locale_names"), py::arg("synonyms_df") = py::none(),
          "find_semantic_attribute_matches of a table of these rows (row labels, attribute names, locale names).");
}

}  // namespace kestrum::rostane
