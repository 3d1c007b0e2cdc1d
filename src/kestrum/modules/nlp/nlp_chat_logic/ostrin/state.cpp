// Bound names, constants and process-wide state of the module, and the helpers every feature uses.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pybind11/stl.h>

#include "kestrum/native/py_bridge.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {
py::module_* g_module = nullptr;
std::map<std::string, PyObject*>& own_definitions() {
    static auto* defs = new std::map<std::string, PyObject*>();
    return *defs;
}
}  // namespace

py::module_& module() { return *g_module; }

namespace {

// The interned Python text of a name and the module's own definition of it (its slot in own_definitions,
// null until defined), found by the name's spelling.
struct NameEntry {
    PyObject* text = nullptr;
    PyObject* const* own = nullptr;
};

// Whether `spelling` (a NUL-terminated text) is the `n` characters at `known` (which hold no NUL): read
// up to the first difference only.
inline bool same_spelling(const char* spelling, const char* known, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (spelling[i] != known[i]) return false;
    return spelling[n] == '\0';
}

// The slot of a spelling's address in a direct-mapped table of 512 entries.
inline std::size_t slot_of(const char* spelling) {
    const auto at = reinterpret_cast<std::uintptr_t>(spelling);
    return std::size_t((at ^ (at >> 9) ^ (at >> 18)) & 511);
}

NameEntry& hashed_name_entry(const char* key) {
    static auto* entries = new std::unordered_map<std::string_view, NameEntry>();
    static auto* spellings = new std::vector<std::unique_ptr<std::string>>();  // what the keys view
    std::string_view spelled(key);
    auto it = entries->find(spelled);
    if (it == entries->end()) {
        PyObject* text = PyUnicode_InternFromString(key);  // kept for the life of the process
        if (!text) throw py::error_already_set();
        spellings->push_back(std::make_unique<std::string>(spelled));
        it = entries->emplace(std::string_view(*spellings->back()), NameEntry{text, nullptr}).first;
    }
    return it->second;
}

// A direct-mapped table by a spelling's address: each slot keeps the spelling it was filled for, so
// that an address that now holds another spelling is never taken for it.
template <class Value>
struct SpellingSlots {
    struct Slot {
        const char* at = nullptr;
        std::string spelling;
        Value value{};
    };
    Slot* slots = new Slot[512];  // never destroyed: the module lives for the process

    Value* find(const char* spelling) const {
        Slot& slot = slots[slot_of(spelling)];
        if (slot.at != spelling || !same_spelling(spelling, slot.spelling.data(), slot.spelling.size())) return nullptr;
        return &slot.value;
    }
    void keep(const char* spelling, Value value) const {
        Slot& slot = slots[slot_of(spelling)];
        slot.at = spelling;
        slot.spelling.assign(spelling);
        slot.value = value;
    }
};

// The entry of a name: by the spelling's address first (the names are spelled in the code, each place
// asking with the same address), else by the spelling's hash. The entries never move (map nodes); the
// tables are read and changed with the GIL held.
NameEntry& name_entry(const char* key) {
    static const SpellingSlots<NameEntry*> by_address;
    if (NameEntry** found = by_address.find(key)) return **found;
    NameEntry& entry = hashed_name_entry(key);
    by_address.keep(key, &entry);
    return entry;
}

}  // namespace

py::handle spelled(const char* spelling) {
    static const SpellingSlots<PyObject*> by_address;
    if (PyObject** found = by_address.find(spelling)) return *found;
    py::handle text = native::interned(spelling);
    by_address.keep(spelling, text.ptr());
    return text;
}

bool switch_on(const char* key) {
    return native::switch_on(PyModule_GetDict(module().ptr()), spelled(key).ptr(), true);
}

py::object name(const char* key) {
    PyObject* dict = PyModule_GetDict(g_module->ptr());
    PyObject* value = PyDict_GetItemWithError(dict, name_entry(key).text);
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        native::raise_python(PyExc_NameError, std::string("name '") + key + "' is not defined");
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool is_own(const char* key) {
    NameEntry& entry = name_entry(key);
    if (!entry.own) {
        auto def = own_definitions().find(key);
        if (def == own_definitions().end()) return false;
        entry.own = &def->second;  // map nodes never move
    }
    PyObject* const* own = entry.own;
    PyObject* dict = PyModule_GetDict(g_module->ptr());
    PyObject* value = PyDict_GetItemWithError(dict, entry.text);
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value == *own;
}

py::object unique_list_of(py::handle items) {
    if (is_own("dw_unique_list")) return native::unique_list(items);
    return name("dw_unique_list")(items);
}

void define(const char* key, const py::object& value) {
    value.inc_ref();  // kept for the life of the process, as the module is
    own_definitions()[key] = value.ptr();
    g_module->attr(key) = value;
}

bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) return false;
    static PyObject* na = [] {
        PyObject* v = py::module_::import("pandas").attr(KS("NA")).ptr();
        Py_INCREF(v);
        return v;
    }();
    if (value.ptr() == na) return true;
    static PyObject* floating = [] {
        PyObject* f = py::module_::import("numpy").attr(KS("floating")).ptr();
        Py_INCREF(f);
        return f;
    }();
    int is_floating = PyObject_IsInstance(value.ptr(), floating);
    if (is_floating < 0) throw py::error_already_set();
    if (!is_floating) return false;
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isnan(v);
}

bool is_blank(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    return n == 0 || (n == 1 && PyUnicode_READ_CHAR(value.ptr(), 0) == U' ');
}

namespace {

// The host log module's namespace, read directly: the module object is kept, its values never are.
PyObject* host_log_dict() {
    static PyObject* dict = [] {
        py::module_ host = py::module_::import("corvane_framework.utils._log");
        PyObject* d = PyModule_GetDict(host.ptr());
        Py_INCREF(d);
        return d;
    }();
    return dict;
}

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

PyObject* host_value(PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(host_log_dict(), key);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, key);
        throw py::error_already_set();
    }
    return value;
}

// `mapping.get(key)` for a dict (the host keeps plain dicts there), None when missing.
PyObject* dict_get(PyObject* mapping, PyObject* key) {
    if (PyDict_Check(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? v : Py_None;
    }
    py::object v = py::reinterpret_borrow<py::object>(mapping).attr(KS("get"))(py::reinterpret_borrow<py::object>(key));
    return v.ptr();  // still referenced by the mapping for an ordinary get
}

}  // namespace

namespace {

// The host's level as the first Logger of the open ColumnScope found it, with the host function it was
// found for (null until then); only while the module's `_log_level_per_scope` was true when the scope
// opened. The level and the settings it comes from do not change while a resolution call or parse runs.
struct KeptLevel {
    py::object log;
    double level = 0.0;
};
thread_local KeptLevel* t_level = nullptr;

}  // namespace

Logger::Logger() : log_(name("dw_log")) {
    // The host's own function (not a replacement standing in for it, wherever that was put).
    if (!PyFunction_Check(log_.ptr())) return;
    if (t_level && t_level->log && t_level->log.ptr() == log_.ptr()) {
        host_ = true;
        level_ = t_level->level;
        return;
    }
    static PyObject* k_dw_log = interned("dw_log");
    static PyObject* k_clock = interned("_clock");
    static PyObject* k_after = interned("_level_refresh_after");
    static PyObject* k_data = interned("_environ_data");
    static PyObject* k_key = interned("_level_key");
    static PyObject* k_seen_var = interned("_level_seen_variable");
    static PyObject* k_memo = interned("_memo");
    static PyObject* k_seen_host = interned("_level_seen_host_settings");
    static PyObject* k_engine = interned("_engine_dict");
    static PyObject* k_seen_engine = interned("_level_seen_engine_settings");
    static PyObject* k_cache = interned("_dw_config_cache");
    static PyObject* k_level = interned("_level");
    static PyObject* k_refresh = interned("refresh_log_level");
    // Compared by code: the host module's own function, also while a test has put another in its place.
    static PyObject* host_code = [] {
        PyObject* f = py::module_::import("corvane_framework.utils._log").attr(KS("dw_log")).ptr();
        PyObject* code = PyFunction_Check(f) ? PyFunction_GET_CODE(f) : nullptr;
        Py_XINCREF(code);
        return code;
    }();
    (void)k_dw_log;
    PyObject* code = PyFunction_GET_CODE(log_.ptr());
    if (code != host_code) {
        py::object where = log_.attr(KS("__module__"));
        if (!PyUnicode_Check(where.ptr()) || where.cast<std::string>() != "corvane_framework.utils._log" ||
            log_.attr(KS("__qualname__")).cast<std::string>() != "dw_log")
            return;
    }
    host_ = true;
    // The host's own test, made once for the whole call.
    py::object now = py::reinterpret_borrow<py::object>(host_value(k_clock))();
    bool stale = PyFloat_AsDouble(now.ptr()) >= PyFloat_AsDouble(host_value(k_after));
    if (!stale) {
        stale = dict_get(host_value(k_data), host_value(k_key)) != host_value(k_seen_var) ||
                host_value(k_memo) != host_value(k_seen_host) ||
                dict_get(host_value(k_engine), k_cache) != host_value(k_seen_engine);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    level_ = stale ? py::cast<double>(py::reinterpret_borrow<py::object>(host_value(k_refresh))())
                   : PyFloat_AsDouble(host_value(k_level));
    if (PyErr_Occurred()) throw py::error_already_set();
    if (t_level) {
        t_level->log = log_;
        t_level->level = level_;
    }
}

namespace {

struct CachedColumn {
    py::object table;  // held, so that no other table takes its address within the call
    std::string column_name;
    py::list values;
};

thread_local std::vector<CachedColumn>* t_columns = nullptr;

}  // namespace

ColumnScope::ColumnScope() {
    if (t_columns) return;
    t_columns = new std::vector<CachedColumn>();
    int keep_level = PyObject_IsTrue(name("_log_level_per_scope").ptr());
    if (keep_level < 0) PyErr_Clear();  // a flag that cannot say: the level is tested by each Logger
    if (keep_level == 1) t_level = new KeptLevel();
    owner_ = true;
}

ColumnScope::~ColumnScope() {
    if (!owner_) return;
    delete t_columns;
    t_columns = nullptr;
    if (t_level) delete t_level;
    t_level = nullptr;
}

namespace {

py::list read_column(py::handle table, const char* column_name) {
    py::object values = table[py::str(column_name)];
    // The cells as objects through NumPy (the same values Series.tolist gives, for every dtype), without
    // pandas' per-cell conversion walk.
    if (py::hasattr(values, KS("to_numpy"))) return values.attr(KS("to_numpy"))(py::arg("dtype") = "object").attr(KS("tolist"))();
    return values.attr(KS("tolist"))();
}

}  // namespace

namespace {

constexpr const char* kGrellin = "kestrum.modules.nlp.nlp_chat_logic.grellin";

}  // namespace

bool is_kept_schema_table(py::handle table) {
    return native::held_in_module_cache(kGrellin, "_schema_cache", table) ||
           native::held_in_module_cache_entries(kGrellin, "_answering_schema_cache", 3, 2, table);
}

namespace {

// A kept schema table's column from the module's `_host_schema_columns`: (id, column) -> (table, list),
// the table held so that its identity is not taken by another while the entry lives.
py::list host_column(py::handle table, const char* column_name) {
    py::object cache = name("_host_schema_columns");
    if (!PyDict_Check(cache.ptr())) return read_column(table, column_name);
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(table.ptr())), column_name);
    return native::kept_column(cache.ptr(), table, key, 256, [&] { return read_column(table, column_name); });
}

}  // namespace

py::list column(py::handle table, const char* column_name) {
    if (is_kept_schema_table(table)) return host_column(table, column_name);
    if (!t_columns) return read_column(table, column_name);
    py::list* values = nullptr;
    for (CachedColumn& c : *t_columns)
        if (c.table.ptr() == table.ptr() && c.column_name == column_name) values = &c.values;
    if (!values) {
        py::list read = read_column(table, column_name);
        t_columns->push_back({py::reinterpret_borrow<py::object>(table), column_name, read});
        values = &t_columns->back().values;
    }
    // The caller's own list.
    return py::reinterpret_steal<py::list>(PyList_GetSlice(values->ptr(), 0, PyList_GET_SIZE(values->ptr())));
}

namespace {

py::list lower_cells(const py::list& cells) {
    py::list out;
    for (py::handle cell : cells)
        out.append(is_missing(cell) ? py::object(py::none()) : py::object(py::str(cell).attr(KS("lower"))()));
    return out;
}

}  // namespace

py::list lowered_column(py::handle table, const char* column_name, const py::list& cells) {
    // Kept beside the column itself, under the column's name and a mark no column name carries.
    const std::string kept_name = std::string(column_name) + "\x1flower";
    py::list* values = nullptr;
    if (is_kept_schema_table(table)) {
        py::object cache = name("_host_schema_columns");
        if (!PyDict_Check(cache.ptr())) return lower_cells(cells);
        py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(table.ptr())), kept_name);
        return native::kept_column(cache.ptr(), table, key, 256, [&] { return lower_cells(cells); });
    }
    if (!t_columns) return lower_cells(cells);
    for (CachedColumn& c : *t_columns)
        if (c.table.ptr() == table.ptr() && c.column_name == kept_name) values = &c.values;
    if (!values) {
        t_columns->push_back({py::reinterpret_borrow<py::object>(table), kept_name, lower_cells(cells)});
        values = &t_columns->back().values;
    }
    return py::reinterpret_steal<py::list>(PyList_GetSlice(values->ptr(), 0, PyList_GET_SIZE(values->ptr())));
}

namespace {

// The module's names looked up from one reused buffer, each spelling written over the last at the same
// address: (by the address table, by the hash) per name, each value or the NameError raised.
py::list names_from_one_buffer(const std::vector<std::string>& names) {
    std::size_t longest = 0;
    for (const std::string& n : names) longest = std::max(longest, n.size());
    std::vector<char> buffer(longest + 1, '\0');
    py::list out;
    for (const std::string& n : names) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        std::copy(n.begin(), n.end(), buffer.begin());
        auto lookup = [&](bool by_address) -> py::object {
            try {
                if (by_address) return name(buffer.data());
                PyObject* dict = PyModule_GetDict(g_module->ptr());
                PyObject* value = PyDict_GetItemWithError(dict, hashed_name_entry(buffer.data()).text);
                if (!value) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    native::raise_python(PyExc_NameError, std::string("name '") + n + "' is not defined");
                }
                return py::reinterpret_borrow<py::object>(value);
            } catch (py::error_already_set& e) {
                return e.value();
            }
        };
        out.append(py::make_tuple(lookup(true), lookup(false), spelled(buffer.data()), is_own(buffer.data())));
    }
    return out;
}

// `rounds` lookups of each name, by the address table or by the hash alone; the seconds taken.
double time_name_lookups(const std::vector<std::string>& names, long rounds, bool by_address) {
    std::vector<const char*> at;
    for (const std::string& n : names) at.push_back(n.c_str());
    PyObject* dict = PyModule_GetDict(g_module->ptr());
    const auto started = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r)
        for (const char* key : at) {
            PyObject* value = PyDict_GetItemWithError(dict, (by_address ? name_entry(key) : hashed_name_entry(key)).text);
            if (!value && PyErr_Occurred()) throw py::error_already_set();
        }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

void bind_state(py::module_& m) {
    g_module = new py::module_(m);
    m.def("_names_from_one_buffer", &names_from_one_buffer, py::arg("names"),
          "The module's names looked up from one reused buffer: (value by the address table, value by the "
          "hash, the interned text, whether the name is the module's own) per name, a NameError as its value.");
    m.def("_time_name_lookups", &time_name_lookups, py::arg("names"), py::arg("rounds"), py::arg("by_address"),
          "Seconds taken by `rounds` lookups of each name, by the address table or by the hash alone.");
    // An imported name counts as the module's own while it is still the object bound here.
    auto from = [&](const char* source, std::initializer_list<const char*> names) {
        for (const char* n : names) define(n, native::import_name(source, n));
    };
    auto whole = [&](const char* as, const char* path) { m.attr(as) = py::module_::import(path); };
    whole("json", "json");
    whole("contextvars", "contextvars");
    whole("copy", "copy");
    whole("ast", "ast");
    whole("time", "time");
    from("dataclasses", {"dataclass", "field"});
    from("kestrum.modules.nlp.platform.tamberl",
         {"dw_obtain_config", "dw_unique_list", "dw_get_db_connectors_plus_app_own_db",
          "dw_extract_date_from_any_format", "dw_execute_sql", "dw_execute_orm", "dw_obtain_model_by_name",
          "_is_local_connector"});
    from("kestrum.modules.nlp.platform.dremont", {"dw_log", "add_nodes_to_cause_effect_elements"});
    py::module_::import("kestrum.modules.nlp.nlp_chat_logic.grellin");
    from("kestrum.modules.nlp.nlp_chat_logic", {"grellin", "native_data_access_dialect"});
    from("kestrum.modules.nlp.nlp_chat_logic.wendle", {"resolve_chat_scope", "filter_schema_by_modules"});
    from("kestrum.modules.nlp.nlp_chat_logic.svo_extraction", {"SUBJECTS_POS", "obtain_whole_entity"});
    from("kestrum.modules.nlp.nlp_chat_logic.grellin", {"grellin_data_model_from_db", "grellin_data_model_for_answering"});
    from("kestrum.modules.nlp.nlp_chat_logic.oskarn",
         {"dw_semantic_text_scores", "dw_word_overlap_text_scores", "verb_lemma_in_sentence"});
    from("kestrum.modules.nlp.nlp_chat_logic.rostane",
         {"semantic_matching_is_enabled", "find_semantic_entity_type_matches", "find_semantic_attribute_matches",
          "term_names_a_schema_attribute"});
    from("kestrum.modules.nlp.nlp_chat_logic.vinsk",
         {"create_tokens_list", "initialize_nlp_model", "train_entity_types_classification_data",
          "initialize_entity_types_classification", "initialize_attribute_types_classification"});
    from("numpy.char", {"isnumeric"});
    from("pandas", {"DataFrame"});
    whole("pd", "pandas");
    from("kestrum.modules.nlp.platform.tamberl",
         {"replace_df_values_with_rset_entity_names", "dw_is_date", "dw_is_float", "dw_execute_rql"});
    from("detect_delimiter", {"detect"});
    py::module_::import("kestrum.modules.nlp.nlp_chat_logic.lurrow");
    from("kestrum.modules.nlp.nlp_chat_logic", {"lurrow"});
    from("kestrum.modules.nlp.nlp_chat_logic.cassow", {"APPLY_OPTION_OF_ACTION"});
    py::module_::import("fuzzywuzzy.fuzz");
    py::module_::import("fuzzywuzzy.process");
    from("fuzzywuzzy", {"fuzz", "process"});
    whole("re", "re");
    from("pydantic", {"BaseModel"});
    from("corvane_framework.orm", {"select"});
    from("sqlalchemy", {"cast", "String", "distinct"});
    whole("nx", "networkx");
    from("datetime", {"date", "datetime"});
    from("kestrum.modules.nlp.platform.orrin", {"_"});
}

void bind_constants(py::module_& m) {
    // Columns of the schema tables grellin keeps (see column()).
    m.attr(KS("_host_schema_columns")) = py::dict();
    // Whether the host's log level tested by the first Logger of a ColumnScope is kept for the scope (see
    // Logger); read when the scope opens.
    m.attr(KS("_log_level_per_scope")) = true;
    m.attr(KS("ROUNDED_AGGREGATE_PREFIX")) = "ROUND(CAST(";
    m.attr(KS("ROUNDED_AGGREGATE_SUFFIX")) = " AS DECIMAL(38, 10)), 2)";
}

}  // namespace kestrum::ostrin
