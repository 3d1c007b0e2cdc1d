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

bool positional_direct() {
    PyObject* value = PyDict_GetItemWithError(namespace_dict().ptr(), g_switch_key);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    int on = PyObject_IsTrue(value);
    if (on < 0) throw py::error_already_set();
    return on == 1;
}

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
                              std::initializer_list<Keyword> keywords) {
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
            if (at == rec->nargs || at < given || args[at] != nullptr) {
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

void bind_keyword_calls(py::module_& m) {
    g_switch_key = PyUnicode_InternFromString("_positional_calls_direct");
    if (g_switch_key == nullptr) throw py::error_already_set();
    // False: every keyword call goes to its function with its keywords.
    m.attr("_positional_calls_direct") = true;
}

}  // namespace kestrum::sorvik
