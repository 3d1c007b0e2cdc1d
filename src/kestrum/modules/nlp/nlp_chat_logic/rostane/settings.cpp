// The semantic tier's settings (section nlp), read at every call, and the attribute-term guard.
#include <cstdint>
#include <optional>
#include <string>

#include "kestrum/native/config_reads.hpp"
#include "rostane.hpp"

namespace kestrum::rostane {

namespace {

py::object config() { return native::loaded_module_by_key(KS(kTamberl), kTamberl).attr(KS("dw_obtain_config"))(); }

// `cfg.<kind's read>(section, option, fallback=fallback)`, the option in lower case: from the parser's own
// dicts while it is a plain ConfigParser of the library's reads (kestrum/native/config_reads.hpp), else
// through the object's method, which gives or raises what it gives or raises.
using Kind = native::PlainConfig::Kind;

py::object typed_read(const py::object& cfg, Kind kind, py::handle section, py::handle option,
                      const py::object& fallback) {
    if (std::optional<py::object> got = native::PlainConfig(cfg).typed(kind, section, option, fallback)) return *got;
    const char* method = kind == Kind::boolean ? "getboolean" : kind == Kind::real ? "getfloat" : "getint";
    return cfg.attr(method)(section, option, py::arg("fallback") = fallback);
}

// The settings object of a sentence's query parse: obtained at the parse's first setting read and kept in
// its memo with the dw_obtain_config that gave it; the parse's later reads of other settings use it while
// that dw_obtain_config is still the one bound (a replaced one is asked at once).
py::object parse_config(const py::object& memo) {
    py::object obtain = native::loaded_module_by_key(KS(kTamberl), kTamberl).attr(KS("dw_obtain_config"));
    static PyObject* const key = [] {
        PyObject* k = PyTuple_Pack(1, KS("settings object").ptr());
        if (!k) throw py::error_already_set();
        return k;
    }();
    PyObject* kept = PyDict_GetItemWithError(memo.ptr(), key);
    if (!kept && PyErr_Occurred()) throw py::error_already_set();
    if (kept && PyTuple_CheckExact(kept) && PyTuple_GET_SIZE(kept) == 2 && PyTuple_GET_ITEM(kept, 0) == obtain.ptr())
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 1));
    py::object cfg = obtain();
    py::tuple entry = py::make_tuple(obtain, cfg);
    if (PyDict_SetItem(memo.ptr(), key, entry.ptr()) < 0) throw py::error_already_set();
    return cfg;
}

// Within a sentence's query parse (while the parse memo is set) a setting is read once, from the parse's
// settings object: the settings file is read again by the next parse.
template <class Read>
py::object once_per_parse(const char* key, Read read_from) {
    py::object memo = parse_memo();
    if (!PyDict_Check(memo.ptr())) return read_from(config());
    py::tuple memo_key = py::make_tuple("setting", key);
    PyObject* hit = PyDict_GetItemWithError(memo.ptr(), memo_key.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object value = read_from(parse_config(memo));
    if (PyDict_SetItem(memo.ptr(), memo_key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return value;
}

// A setting of section nlp, once per parse (the key spelled once, for its memo and its interned text).
#define READ(kind, key, fallback) \
    once_per_parse(key, [&](const py::object& cfg) { return typed_read(cfg, kind, KS("nlp"), KS(key), fallback); })

bool semantic_matching_is_enabled() {
    py::object on = once_per_parse("semantic matching enabled", [](const py::object& cfg) {
        if (!py::cast<bool>(typed_read(cfg, Kind::boolean, KS("nlp"), KS("native_semantic_matching_enabled"), py::bool_(true))))
            return py::object(py::bool_(false));
        return py::object(py::bool_(
            py::cast<bool>(typed_read(cfg, Kind::boolean, KS("nlp"), KS("enable_nlp_using_external_libraries"), py::bool_(true)))));
    });
    return py::cast<bool>(on);
}

py::object get_semantic_match_threshold() { return READ(Kind::real, "native_semantic_match_threshold", py::float_(0.65)); }

py::object get_semantic_match_max_candidates() {
    py::object v = READ(Kind::whole, "native_semantic_match_max_candidates", py::int_(3));
    return py::cast<long long>(v) > 1 ? v : py::int_(1);
}

bool semantic_entity_match_skipped_for_attribute_terms() {
    return py::cast<bool>(READ(Kind::boolean, "native_semantic_entity_match_skipped_for_attribute_terms", py::bool_(true)));
}

py::object get_semantic_entity_match_attribute_term_threshold() {
    return READ(Kind::real, "native_semantic_entity_match_attribute_term_threshold", py::float_(85.0));
}

// The distinct names and labels of the attributes table (as texts, in order) and the hash of their tuple.
// Within a sentence's query parse they are made once per table (the tables a parse is given do not change
// while it runs; the memo holds the table, so that no other takes its address); a host schema table's once
// for the process.
py::tuple attribute_names_of(py::handle attributes) {
    auto make = [&] {
        py::dict names_seen;
        for (const char* col : {"ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE"}) {
            if (!has_column(attributes, col)) continue;
            for (py::handle v : column(attributes, col)) {
                if (is_missing(v)) continue;
                names_seen[py::str(v)] = py::none();
            }
        }
        py::list names;
        for (auto kv : names_seen) names.append(kv.first);
        py::object hash = py::int_(py::hash(py::tuple(names)));
        return py::make_tuple(names, hash);
    };
    // A host schema table grellin keeps (never changed in place) has its names made once for the process,
    // kept beside its columns in the module's `_host_schema_columns`.
    Py_ssize_t bound = 0;
    py::object memo;
    if (is_process_table(attributes)) {
        memo = state(KS("_host_schema_columns"));
        bound = 256;
    } else {
        memo = parse_memo();
    }
    if (!PyDict_Check(memo.ptr())) return make();
    py::tuple key = py::make_tuple("attribute names", py::int_(reinterpret_cast<std::uintptr_t>(attributes.ptr())));
    PyObject* hit = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 3 && PyTuple_GET_ITEM(hit, 0) == attributes.ptr())
        return py::make_tuple(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1)),
                              py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 2)));
    py::tuple made = make();
    py::tuple entry = py::make_tuple(py::reinterpret_borrow<py::object>(attributes), made[0], made[1]);
    if (bound > 0 && PyDict_Size(memo.ptr()) >= bound) PyDict_Clear(memo.ptr());
    if (PyDict_SetItem(memo.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    return made;
}

#undef READ

bool term_names_a_schema_attribute(py::object term, py::object attributes) {
    py::module_ self = self_module();
    if (!py::cast<bool>(self.attr(KS("semantic_entity_match_skipped_for_attribute_terms"))())) return false;
    if (no_rows(attributes)) return false;
    py::str term_text(term);
    py::str stripped = term_text.attr(KS("strip"))();
    if (py::len(stripped) == 0) return false;

    py::tuple names_and_hash = attribute_names_of(attributes);
    py::object threshold = self.attr(KS("get_semantic_entity_match_attribute_term_threshold"))();
    py::tuple key = py::make_tuple(stripped.attr(KS("lower"))(), threshold, names_and_hash[1]);

    py::dict cache = self.attr(KS("_attribute_term_cache"));
    py::tuple triple;
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (hit) {
        triple = py::reinterpret_borrow<py::tuple>(hit);
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::list names = py::reinterpret_borrow<py::list>(names_and_hash[0]);
        py::object result = ROSTANE_OTHER(kOstrin, "best_text_match")(term_text, py::list(names.attr(KS("copy"))()), threshold);
        triple = py::tuple(result);
        std::size_t bound = py::cast<std::size_t>(self.attr(KS("_ATTRIBUTE_TERM_CACHE_MAX_ENTRIES")));
        if (cache.size() >= bound) cache.clear();
        cache[key] = triple;
    }
    bool matched = py::bool_(triple[0]);
    if (matched) {
        log(2, "Semantic entity match skipped for:", term, "-- it names the attribute:", triple[1],
            "with match_probability:", triple[2]);
    }
    return matched;
}

}  // namespace

void bind_settings(py::module_& m) {
    m.attr(KS("_attribute_term_cache")) = py::dict();
    // Columns of grellin's host schema tables (see column()).
    m.attr(KS("_host_schema_columns")) = py::dict();
    m.attr(KS("_ATTRIBUTE_TERM_CACHE_MAX_ENTRIES")) = 4096;
    m.def("semantic_matching_is_enabled", &semantic_matching_is_enabled,
          "True when native_semantic_matching_enabled and enable_nlp_using_external_libraries are both on.");
    m.def("get_semantic_match_threshold", &get_semantic_match_threshold,
          "The minimum cosine similarity of a semantic match (default 0.65, not clamped).");
    m.def("get_semantic_match_max_candidates", &get_semantic_match_max_candidates,
          "The most ranked candidates kept per term (default 3, at least 1).");
    m.def("semantic_entity_match_skipped_for_attribute_terms", &semantic_entity_match_skipped_for_attribute_terms,
          "Whether a term naming a schema attribute skips the entity-type tier (default on).");
    m.def("get_semantic_entity_match_attribute_term_threshold", &get_semantic_entity_match_attribute_term_threshold,
          "The spelling similarity (0-100) at which a term names an attribute (default 85).");
    m.def("term_names_a_schema_attribute", &term_names_a_schema_attribute, py::arg("term"),
          py::arg("schema_entity_attributes"),
          "True when the term spells the name or label of an attribute of the table (cached).");
}

}  // namespace kestrum::rostane
