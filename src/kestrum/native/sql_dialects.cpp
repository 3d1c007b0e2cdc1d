#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::native {

namespace {

// The dialects made for texts, kept per text (a dialect made for a text is made of the text alone and
// nothing changes it: it only compiles and quotes), so that each parse and value search over a connector
// does not make its dialect again. At most kNamedDialects, emptied when full; read and changed with the
// GIL held, with no Python call between a lookup and the change it leads to.
constexpr std::size_t kNamedDialects = 16;

std::vector<std::pair<std::string, py::object>>& named_dialects() {
    static auto* kept = new std::vector<std::pair<std::string, py::object>>();  // never destroyed
    return *kept;
}

}  // namespace

py::object resolve_sql_dialect(py::handle dialect) {
    if (dialect.is_none()) {
        return py::module_::import("corvane_framework.db").attr(KS("get_engine"))().attr(KS("dialect"));
    }
    if (py::isinstance<py::str>(dialect)) {
        std::string text = py::cast<std::string>(dialect);
        if (text.find("://") == std::string::npos) text += "://";
        auto& kept = named_dialects();
        for (const auto& [kept_text, made] : kept)
            if (kept_text == text) return made;
        py::object url = py::module_::import("sqlalchemy.engine").attr(KS("make_url"))(text);
        py::dict kwargs;
        kwargs["paramstyle"] = "named";
        py::object made = url.attr(KS("get_dialect"))()(**kwargs);
        if (kept.size() >= kNamedDialects) kept.clear();
        kept.emplace_back(std::move(text), made);
        return made;
    }
    return py::reinterpret_borrow<py::object>(dialect);
}

namespace {

// Quoted names remembered per kind of preparer. A preparer writes a name from its class (the reserved
// words, the legal characters and the methods that quote), its own settings (quote characters, the
// doubled percent signs of a paramstyle, MariaDB's reserved words) and the name alone; SQLAlchemy keeps
// its answers per preparer for that reason. Two preparers of one class with the same settings write every
// name alike, so their answers are kept once: the dialect made for each parse finds the names the earlier
// parses quoted. A preparer's kind is its fingerprint: its class, every setting of its instance dictionary
// (texts, numbers and None by value, flags by value and kind, other objects by identity, held, and size)
// and the class-level pieces quoting reads. A preparer's fingerprint is taken again when its instance
// dictionary changed. Only while quote and quote_identifier are SQLAlchemy's own (not replaced on the
// class or the instance); else, or with no instance dictionary, the preparer is asked each time.
// Everything here is read and changed with the GIL held, with no Python call between a lookup and the
// change it leads to; each store is bounded and emptied (or its oldest entry dropped) when full.
struct QuoteTable {
    py::object fingerprint;  // a tuple of plain values
    py::list held;           // the objects the fingerprint names by identity
    std::unordered_map<std::string, std::string> quoted, always;
};

struct SeenPreparer {
    py::object preparer;                // held, so that no other preparer takes its address
    py::object settings;                // its instance dictionary when the fingerprint was taken
    std::uint64_t version = 0;          // and that dictionary's version then
    std::shared_ptr<QuoteTable> table;
};

constexpr std::size_t kSeenPreparers = 16;
constexpr std::size_t kQuoteTables = 16;
constexpr std::size_t kQuotedNames = 4096;

std::vector<SeenPreparer>& seen_preparers() {
    static auto* seen = new std::vector<SeenPreparer>();  // never destroyed: it holds Python objects
    return *seen;
}

std::vector<std::shared_ptr<QuoteTable>>& quote_tables() {
    static auto* tables = new std::vector<std::shared_ptr<QuoteTable>>();
    return *tables;
}

// Whether a function is SQLAlchemy's own IdentifierPreparer.<method> (a plain function of that qualified
// name in sqlalchemy.sql.compiler), the last one found so kept (held).
bool is_sqlalchemy_method(PyObject* function, const char* qualified_name, PyObject*& known) {
    if (!function) return false;
    if (function == known) return true;
    if (!PyFunction_Check(function)) return false;
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(function)->func_qualname;
    PyObject* module = reinterpret_cast<PyFunctionObject*>(function)->func_module;
    if (!qualname || !module || !PyUnicode_Check(qualname) || !PyUnicode_Check(module) ||
        PyUnicode_CompareWithASCIIString(qualname, qualified_name) != 0 ||
        PyUnicode_CompareWithASCIIString(module, "sqlalchemy.sql.compiler") != 0)
        return false;
    Py_INCREF(function);
    Py_XDECREF(known);  // a module reloaded: the new function is SQLAlchemy's now
    known = function;
    return true;
}

// A dictionary's version: changed by every change of the dictionary.
std::optional<std::uint64_t> dict_version(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return std::nullopt;  // no version to read: the fingerprint is taken at each call
#endif
}

// A part of the fingerprint: an immutable plain value as itself, anything else by identity and size.
py::object fingerprint_part(py::handle value, py::list& held) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyLong_CheckExact(v) || PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
    if (PyBool_Check(v)) return py::make_tuple(py::str("flag"), py::reinterpret_borrow<py::object>(value));  // not 1 or 0
    held.append(value);
    Py_ssize_t size = -1;
    if (PyAnySet_Check(v)) size = PySet_GET_SIZE(v);
    else if (PyDict_Check(v)) size = PyDict_GET_SIZE(v);
    else if (PyList_Check(v)) size = PyList_GET_SIZE(v);
    else if (PyTuple_Check(v)) size = PyTuple_GET_SIZE(v);
    return py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(v)), py::int_(size));
}

std::pair<py::object, py::list> preparer_fingerprint(py::handle preparer, const py::dict& settings) {
    py::list parts, held;
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(preparer.ptr()));
    parts.append(fingerprint_part(type, held));
    // The instance's settings, but for SQLAlchemy's own memo and the dialect that made it.
    for (auto [key, value] : settings) {
        if (PyUnicode_Check(key.ptr()) && (PyUnicode_CompareWithASCIIString(key.ptr(), "_strings") == 0 ||
                                           PyUnicode_CompareWithASCIIString(key.ptr(), "dialect") == 0))
            continue;
        parts.append(fingerprint_part(key, held));
        parts.append(fingerprint_part(value, held));
    }
    // What quoting reads through the instance (its class's unless the instance has its own).
    for (const char* attribute : {"reserved_words", "legal_characters", "illegal_initial_characters",
                                  "_double_percents", "initial_quote", "final_quote", "escape_quote",
                                  "escape_to_quote"}) {
        parts.append(py::str(attribute));
        parts.append(fingerprint_part(py::getattr(preparer, interned(attribute), py::none()), held));
    }
    // The methods quoting calls, as the class has them.
    for (const char* method : {"_requires_quotes", "_escape_identifier", "_requires_quotes_illegal_chars"}) {
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), interned(method).ptr());
        parts.append(fingerprint_part(found ? py::handle(found) : py::handle(Py_None), held));
    }
    return std::make_pair(py::object(py::tuple(parts)), held);
}

// The table of a preparer's kind, or null when its answers are not kept.
std::shared_ptr<QuoteTable> quote_table(py::handle preparer) {
    static PyObject* own_quote = nullptr;
    static PyObject* own_quote_identifier = nullptr;
    PyTypeObject* preparer_type = Py_TYPE(preparer.ptr());
    if (!is_sqlalchemy_method(_PyType_Lookup(preparer_type, KS("quote").ptr()), "IdentifierPreparer.quote",
                              own_quote) ||
        !is_sqlalchemy_method(_PyType_Lookup(preparer_type, KS("quote_identifier").ptr()),
                              "IdentifierPreparer.quote_identifier", own_quote_identifier))
        return nullptr;
    PyObject* instance_dict = PyObject_GenericGetDict(preparer.ptr(), nullptr);
    if (!instance_dict) {
        PyErr_Clear();  // no instance dictionary
        return nullptr;
    }
    py::object settings_object = py::reinterpret_steal<py::object>(instance_dict);
    if (!PyDict_CheckExact(instance_dict)) return nullptr;
    py::dict settings = py::reinterpret_borrow<py::dict>(instance_dict);
    for (const char* own_method : {"quote", "quote_identifier"}) {
        PyObject* found = PyDict_GetItemWithError(instance_dict, interned(own_method).ptr());
        if (found) return nullptr;  // the instance's own quoting
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    const std::optional<std::uint64_t> version = dict_version(instance_dict);
    for (const SeenPreparer& seen : seen_preparers())
        if (seen.preparer.ptr() == preparer.ptr() && seen.settings.ptr() == instance_dict && version &&
            seen.version == *version)
            return seen.table;
    auto fingerprint = preparer_fingerprint(preparer, settings);
    std::shared_ptr<QuoteTable> table;
    for (const auto& t : quote_tables()) {
        // Tuples of texts, numbers, flags and None: compared without running other code.
        if (t->fingerprint.equal(fingerprint.first)) {
            table = t;
            break;
        }
    }
    // Dropped entries are released once the stores are consistent again.
    std::vector<SeenPreparer> dropped_preparers;
    std::vector<std::shared_ptr<QuoteTable>> dropped_tables;
    if (!table) {
        table = std::make_shared<QuoteTable>();
        table->fingerprint = std::move(fingerprint.first);
        table->held = std::move(fingerprint.second);
        auto& tables = quote_tables();
        if (tables.size() >= kQuoteTables) {
            dropped_tables.push_back(std::move(tables.front()));
            tables.erase(tables.begin());
        }
        tables.push_back(table);
    }
    auto& seen = seen_preparers();
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (it->preparer.ptr() == preparer.ptr()) {
            dropped_preparers.push_back(std::move(*it));
            seen.erase(it);
            break;
        }
    if (seen.size() >= kSeenPreparers) {
        dropped_preparers.push_back(std::move(seen.front()));
        seen.erase(seen.begin());
    }
    seen.push_back({py::reinterpret_borrow<py::object>(preparer), settings_object, version.value_or(0), table});
    return table;
}

std::string preparer_call(py::handle dialect, std::string_view name, bool always) {
    py::object resolved = resolve_sql_dialect(dialect);
    py::object preparer = resolved.attr(KS("identifier_preparer"));
    auto ask = [&] {
        return py::cast<std::string>(
            preparer.attr(interned(always ? "quote_identifier" : "quote"))(py::str(name.data(), name.size())));
    };
    std::shared_ptr<QuoteTable> table = quote_table(preparer);
    if (!table) return ask();
    auto& names = always ? table->always : table->quoted;
    std::string key(name);
    auto it = names.find(key);
    if (it != names.end()) return it->second;
    std::string quoted = ask();
    if (names.size() >= kQuotedNames) names.clear();
    names.emplace(std::move(key), quoted);
    return quoted;
}

}  // namespace

std::string quote_sql_identifier(py::handle dialect, std::string_view name) {
    return preparer_call(dialect, name, false);
}

std::string quote_sql_identifier_always(py::handle dialect, std::string_view name) {
    return preparer_call(dialect, name, true);
}

QuoteStyle quote_style_for_dialect(py::handle dialect) {
    py::object resolved = resolve_sql_dialect(dialect);
    // getattr with a default (any failure gives the default), the lookups without an AttributeError made
    // for an attribute the dialect lacks (SQLite's has no _backslash_escapes).
    auto attribute_or = [&](PyObject* name, py::object fallback) {
        PyObject* found = nullptr;
        if (_PyObject_LookupAttr(resolved.ptr(), name, &found) < 0) {
            PyErr_Clear();
            return fallback;
        }
        return found == nullptr ? fallback : py::reinterpret_steal<py::object>(found);
    };
    const std::string name = py::cast<std::string>(py::str(attribute_or(KS("name").ptr(), py::str(""))));
    if (name == "postgresql") return QuoteStyle::Postgres;
    if (py::bool_(attribute_or(KS("_backslash_escapes").ptr(), py::bool_(false)))) {
        return QuoteStyle::BackslashEscapes;
    }
    return QuoteStyle::Standard;
}

std::string quote_sql_string(py::handle dialect, std::string_view value) {
    return quote_string_literal(value, quote_style_for_dialect(dialect));
}

namespace {

// Whether instances of `cls` get their text from TypeEngine's own methods; remembered per class (each
// class held, so that its address is never another's).
bool keeps_type_engine_text(PyTypeObject* cls) {
    static auto* known = new std::unordered_map<PyTypeObject*, bool>();
    auto found = known->find(cls);
    if (found != known->end()) return found->second;
    bool keeps = false;
    if (PyObject* module = module_if_loaded(py::str("sqlalchemy.sql.type_api"))) {
        py::object engine = py::getattr(py::handle(module), "TypeEngine", py::none());
        if (PyType_Check(engine.ptr()) && PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(engine.ptr()))) {
            py::handle type(reinterpret_cast<PyObject*>(cls));
            keeps = true;
            for (const char* name : {"__str__", "compile", "_default_dialect"})
                keeps = keeps && py::getattr(type, name).is(py::getattr(engine, name));
        }
    }
    Py_INCREF(reinterpret_cast<PyObject*>(cls));
    known->emplace(cls, keeps);
    return keeps;
}

// The texts of the type objects written before (the columns of the kept schema tables are asked again at
// each answer), kept per object (held, so that its address is never another's) with a copy of its instance
// dictionary: the text is given again while the object's settings are those it was written with. At most
// kTypeTexts, emptied when full; no iterator is held across a Python call.
struct TypeText {
    py::object type, settings;
    py::str text;
};
constexpr std::size_t kTypeTexts = 4096;

std::unordered_map<PyObject*, TypeText>& type_texts() {
    static auto* kept = new std::unordered_map<PyObject*, TypeText>();  // never destroyed: it holds Python objects
    return *kept;
}

}  // namespace

py::str sql_type_text(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    if (value.is_none() || !keeps_type_engine_text(Py_TYPE(value.ptr()))) return py::str(value);
    static PyObject* dialect = nullptr;
    if (dialect == nullptr)
        dialect = py::module_::import("sqlalchemy.engine.default").attr(KS("StrCompileDialect"))().release().ptr();
    PyObject** slot = _PyObject_GetDictPtr(value.ptr());
    PyObject* settings = slot ? *slot : nullptr;
    if (settings && PyDict_CheckExact(settings)) {
        auto& kept = type_texts();
        auto found = kept.find(value.ptr());
        if (found != kept.end()) {
            py::object was = found->second.settings;
            py::str text = found->second.text;
            const int same = PyObject_RichCompareBool(settings, was.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same == 1) return text;
        }
    }
    py::str text(value.attr(KS("compile"))(py::arg("dialect") = py::handle(dialect)));
    slot = _PyObject_GetDictPtr(value.ptr());
    settings = slot ? *slot : nullptr;
    if (settings && PyDict_CheckExact(settings)) {
        auto& kept = type_texts();
        if (kept.size() >= kTypeTexts) kept.clear();
        kept[value.ptr()] = TypeText{py::reinterpret_borrow<py::object>(value),
                                     py::reinterpret_steal<py::object>(PyDict_Copy(settings)), text};
    }
    return text;
}

}  // namespace kestrum::native
