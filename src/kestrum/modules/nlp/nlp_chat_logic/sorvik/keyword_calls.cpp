// Keyword calls of the functions the module binds at load, made as the positional calls they stand for.
//
// A pybind11 function called with keywords looks up every one of its parameter names among the call's
// keywords, and each look-up interns the name anew (a new str, hashed and found in the interpreter's
// table of interned strings): some 0.3 us a parameter with the language models loaded, several us for
// a function of twenty parameters. Placed at their parameters' positions, with the parameters between
// them given the defaults the function's own record holds (the very objects the keyword call would have
// taken), the same arguments reach the function without a look-up.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sorvik.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

namespace pyd = pybind11::detail;

// One function as read at load: the function (owned for the life of the process) and its record.
struct Known {
    PyObject* fn = nullptr;
    const pyd::function_record* record = nullptr;
    // The parameter positions of the keyword spellings its callers used (each call site names its
    // keywords with the same literals): the position kept for a spelling's address is checked against
    // that one parameter's name, and only a miss looks through all of them.
    std::vector<std::pair<const char*, size_t>> positions;

    size_t position_of(const char* name) {
        for (const auto& [spelling, at] : positions)
            if (spelling == name && at < record->nargs && std::strcmp(record->args[at].name, name) == 0) return at;
        size_t at = 0;
        while (at < record->nargs && std::strcmp(record->args[at].name, name) != 0) ++at;
        if (at < record->nargs && positions.size() < 64) positions.emplace_back(name, at);
        return at;
    }
};

std::vector<Known>& known_functions() {
    static std::vector<Known> known;
    return known;
}

PyObject* g_switch_key = nullptr;  // "_positional_calls_direct", interned

// The record of a function a keyword call can be placed positionally for: one pybind11 function
// without overloads, *args, **kwargs or keyword-only parameters, every parameter named.
const pyd::function_record* placeable_record(PyObject* fn) {
    if (!PyCFunction_Check(fn)) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(fn);
    if (self == nullptr) return nullptr;
    const pyd::function_record* rec = pyd::function_record_ptr_from_PyObject(self);
    if (rec == nullptr || rec->next != nullptr || rec->has_args || rec->has_kwargs || rec->is_method ||
        rec->is_constructor || rec->args.size() != rec->nargs || rec->nargs_pos != rec->nargs)
        return nullptr;
    for (const auto& arg : rec->args)
        if (arg.name == nullptr) return nullptr;
    return rec;
}

Known* known_now(PyObject* fn) {
    for (Known& k : known_functions())
        if (k.fn == fn) return &k;
    return nullptr;
}

bool positional_direct() { return kestrum::native::switch_on(namespace_dict().ptr(), g_switch_key, false); }

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

void keep_for_keyword_calls(const py::handle& fn) {
    const pyd::function_record* rec = placeable_record(fn.ptr());
    if (rec == nullptr) return;
    if (known_now(fn.ptr()) != nullptr) return;
    known_functions().push_back({py::reinterpret_borrow<py::object>(fn).release().ptr(), rec});
}

py::object call_with_keywords(const py::handle& fn, std::initializer_list<py::handle> positional,
                              std::span<const Keyword> keywords) {
    const size_t given = positional.size();
    Known* known = keywords.size() ? known_now(fn.ptr()) : nullptr;
    if (known != nullptr && positional_direct()) {
        const pyd::function_record* rec = known->record;
        // Each keyword's position; every parameter up to the last of them needs a value.
        size_t count = given;
        bool placeable = given <= rec->nargs;
        std::vector<PyObject*> args(rec->nargs, nullptr);
        if (placeable) {
            size_t i = 0;
            for (py::handle value : positional) args[i++] = value.ptr();
        }
        for (const Keyword& kw : keywords) {
            if (!placeable) break;
            size_t at = known->position_of(kw.name);
            // A positional-only parameter named by keyword is the function's own error to raise.
            if (at == rec->nargs || at < given || at < rec->nargs_pos_only || args[at] != nullptr) {
                placeable = false;
                break;
            }
            args[at] = kw.value.ptr();
            if (at + 1 > count) count = at + 1;
        }
        for (size_t i = given; placeable && i < count; ++i) {
            if (args[i] != nullptr) continue;
            args[i] = rec->args[i].value.ptr();
            if (args[i] == nullptr) placeable = false;
        }
        if (placeable) return checked(PyObject_Vectorcall(fn.ptr(), args.data(), count, nullptr));
    }
    // The keyword call itself (a tuple and a dict, as pybind11's own call from C++ makes it).
    py::tuple args(given);
    size_t i = 0;
    for (py::handle value : positional) {
        PyTuple_SET_ITEM(args.ptr(), i++, py::reinterpret_borrow<py::object>(value).release().ptr());
    }
    py::dict kwargs;
    for (const Keyword& kw : keywords) kwargs[kw.name] = kw.value;
    return checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

namespace {

// One function's own entry: pybind11 looks each parameter name up among a call's keywords by
// interning it anew, which the entry's names, interned once, spare (a caller's key that is another
// object than the interned name is matched by its hash and text).
struct OwnEntry {
    PyObject* function = nullptr;  // the pybind11 function (owned for the life of the process)
    const pyd::function_record* record = nullptr;
    std::vector<PyObject*> names;  // interned
    std::vector<Py_hash_t> hashes;
    PyObject* switch_key = nullptr;
    EntryRun run = nullptr;
    std::string name, doc;
    PyMethodDef def{};
};

constexpr size_t kMostEntryParameters = 24;

bool entry_switch_on(const OwnEntry& e) { return kestrum::native::switch_on(namespace_dict().ptr(), e.switch_key, false); }

// The parameter a keyword names, or -1.
Py_ssize_t parameter_of(const OwnEntry& e, PyObject* key) {
    const size_t n = e.names.size();
    for (size_t i = 0; i < n; ++i)
        if (e.names[i] == key) return static_cast<Py_ssize_t>(i);
    if (!PyUnicode_Check(key)) return -1;
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) throw py::error_already_set();
    for (size_t i = 0; i < n; ++i)
        if (e.hashes[i] == hash && PyUnicode_Compare(e.names[i], key) == 0) return static_cast<Py_ssize_t>(i);
    if (PyErr_Occurred()) throw py::error_already_set();
    return -1;
}

// The arguments of a call, one a parameter, when the entry binds it itself.
bool bind_arguments(const OwnEntry& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const size_t n = e.names.size();
    if (nargs < 0 || static_cast<size_t>(nargs) > n) return false;
    for (size_t i = 0; i < n; ++i) slots[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        Py_ssize_t at = parameter_of(e, PyTuple_GET_ITEM(kwnames, k));
        if (at < 0 || at < e.record->nargs_pos_only || slots[at] != nullptr) return false;
        slots[at] = args[nargs + k];
    }
    for (size_t i = 0; i < n; ++i) {
        if (slots[i] == nullptr) slots[i] = e.record->args[i].value.ptr();
        if (slots[i] == nullptr || (!e.record->args[i].none && slots[i] == Py_None)) return false;
    }
    return true;
}

PyObject* own_entry_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto* e = static_cast<const OwnEntry*>(PyCapsule_GetPointer(self, nullptr));
    if (e == nullptr) return nullptr;
    try {
        PyObject* slots[kMostEntryParameters];
        if (!entry_switch_on(*e) || !bind_arguments(*e, args, nargs, kwnames, slots))
            return PyObject_Vectorcall(e->function, args, static_cast<size_t>(nargs), kwnames);
        return e->run(slots).release().ptr();
    } catch (...) {
        pyd::try_translate_exceptions();
        return nullptr;
    }
}

}  // namespace

void define_own_entry(py::module_& m, const char* name, const char* switch_name, size_t parameters, EntryRun run) {
    py::object function = m.attr(name);
    const pyd::function_record* rec = nullptr;
    if (PyCFunction_Check(function.ptr()) && PyCFunction_GET_SELF(function.ptr()) != nullptr)
        rec = pyd::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
    if (rec == nullptr || rec->next != nullptr || rec->has_args || rec->has_kwargs || rec->is_method ||
        rec->nargs != parameters || rec->nargs_pos != parameters || rec->args.size() != parameters ||
        parameters > kMostEntryParameters)
        return;  // the pybind11 function stays in place
    for (const auto& a : rec->args)
        if (a.name == nullptr) return;
    auto* e = new OwnEntry();  // kept for the life of the process
    for (const auto& a : rec->args) {
        PyObject* interned = PyUnicode_InternFromString(a.name);
        if (interned == nullptr) throw py::error_already_set();
        Py_hash_t hash = PyObject_Hash(interned);
        if (hash == -1) throw py::error_already_set();
        e->names.push_back(interned);
        e->hashes.push_back(hash);
    }
    e->function = function.release().ptr();
    e->record = rec;
    e->run = run;
    e->switch_key = PyUnicode_InternFromString(switch_name);
    if (e->switch_key == nullptr) throw py::error_already_set();
    py::object doc = py::getattr(py::handle(e->function), "__doc__", py::none());
    e->name = name;
    e->doc = doc.is_none() ? std::string() : str_utf8(doc);
    e->def.ml_name = e->name.c_str();
    e->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&own_entry_call));
    e->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    e->def.ml_doc = e->doc.empty() ? nullptr : e->doc.c_str();
    py::capsule holder(static_cast<void*>(e));
    PyObject* entry = PyCFunction_NewEx(&e->def, holder.ptr(), py::str(kModuleName).ptr());
    if (entry == nullptr) throw py::error_already_set();
    m.attr(name) = py::reinterpret_steal<py::object>(entry);
    m.attr(switch_name) = true;
}

void bind_keyword_calls(py::module_& m) {
    g_switch_key = PyUnicode_InternFromString("_positional_calls_direct");
    if (g_switch_key == nullptr) throw py::error_already_set();
    // False: every keyword call goes to its function with its keywords.
    m.attr(KS("_positional_calls_direct")) = true;
}

}  // namespace kestrum::sorvik
