// The keyword arguments of one plan step's tool call: the plan's literal arguments, explicit mappings
// from run variables (coerced to the declared type), a correction against the declared schema for an
// argument the plan named wrongly, empty arguments filled from run variables, and the required
// parameters still missing.
#include <vector>

#include "hovand.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::hovand {

namespace {

// The parameters of a plain Python function (or of a method bound to one) read from its code object,
// defaults and annotations, as inspect.signature gives them; false when the callable is anything else
// (a wrapper, one carrying its own signature, a builtin, a partial...), left to inspect.
bool plain_function_parameters(PyObject* run, std::vector<RunParameter>& out) {
    bool bound_method = false;
    PyObject* function = run;
    if (PyMethod_Check(run)) {
        function = PyMethod_GET_FUNCTION(run);
        bound_method = true;
    }
    if (!PyFunction_Check(function)) return false;
    PyObject* attributes = reinterpret_cast<PyFunctionObject*>(function)->func_dict;
    // A wrapper's own code object often shows only *args and **kwargs, and inspect.signature
    // follows these two attributes instead. Reading the code object here would give different
    // parameters.
    if (attributes != nullptr && (PyDict_GetItemString(attributes, "__wrapped__") != nullptr ||
                                  PyDict_GetItemString(attributes, "__signature__") != nullptr))
        return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    // This call returns a new reference, hence the steal below. The tuple lists positional names
    // first, then keyword-only names, then the *args name, the **kwargs name and the locals.
    PyObject* names = PyCode_GetVarnames(code);
    if (names == nullptr) throw py::error_already_set();
    py::object varnames = py::reinterpret_steal<py::object>(names);
    PyObject* defaults = PyFunction_GET_DEFAULTS(function);
    PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(function);
    PyObject* annotations_raw = PyObject_GetAttrString(function, "__annotations__");
    if (annotations_raw == nullptr) throw py::error_already_set();
    py::object annotations = py::reinterpret_steal<py::object>(annotations_raw);
    const int positional = code->co_argcount;
    const int keyword_only = code->co_kwonlyargcount;
    const bool var_positional = (code->co_flags & CO_VARARGS) != 0;
    const bool var_keyword = (code->co_flags & CO_VARKEYWORDS) != 0;
    const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    auto add = [&](int index, bool has_default, bool keyword_catch_all) {
        RunParameter rp;
        rp.name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(varnames.ptr(), index));
        rp.name_text = text_of(rp.name);
        // The lookup gives a borrowed reference, and null may mean either "no annotation" or an
        // error, so the error state has to be checked before null is read as None.
        PyObject* annotation = PyDict_Check(annotations.ptr()) ? PyDict_GetItemWithError(annotations.ptr(), rp.name.ptr()) : nullptr;
        if (annotation == nullptr && PyErr_Occurred()) throw py::error_already_set();
        rp.annotation = annotation ? py::reinterpret_borrow<py::object>(annotation) : py::object(py::none());
        rp.has_default = has_default;
        rp.var_keyword = keyword_catch_all;
        out.push_back(std::move(rp));
    };
    // A bound method's first parameter is filled by its instance and is skipped. Defaults belong
    // to the last positional parameters: for (self, a, b, c) with two defaults the limit is index
    // 2, so b and c have one and a does not.
    for (int i = (bound_method && positional > 0) ? 1 : 0; i < positional; ++i)
        add(i, i >= positional - default_count, false);
    // The order reported differs from the storage order. For f(a, *args, k, **kw) the names are
    // stored as a, k, args, kw but are added as a, args, k, kw, as a signature lists them.
    int next = positional + keyword_only;
    if (var_positional) add(next++, false, false);
    for (int i = positional; i < positional + keyword_only; ++i) {
        // Defaults of keyword-only parameters live in a dict by name, not in the positional tuple,
        // so a missing key means that the parameter has none.
        PyObject* d = kwdefaults && PyDict_Check(kwdefaults) ? PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(varnames.ptr(), i)) : nullptr;
        if (d == nullptr && PyErr_Occurred()) throw py::error_already_set();
        add(i, d != nullptr, false);
    }
    if (var_keyword) add(next, false, true);
    return true;
}

}  // namespace

// Plain functions and methods are read directly; whatever that reader declines goes through
// inspect.signature. Both paths must fill the same fields with the same meaning, since callers
// can't tell which one ran.
std::vector<RunParameter> run_parameters(const py::object& tool) {
    py::object run = tool.attr("_run");
    std::vector<RunParameter> out;
    if (plain_function_parameters(run.ptr(), out)) return out;
    out.clear();
    py::object inspect = bound("inspect");
    py::object empty = inspect.attr("Parameter").attr("empty");
    py::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
    py::object signature = inspect.attr("signature")(run);
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        RunParameter rp;
        rp.name = p.attr("name");
        rp.name_text = text_of(rp.name);
        py::object annotation = p.attr("annotation");
        // The "empty" marker becomes None, as in the direct reader, so that callers have a single
        // test for "no annotation".
        rp.annotation = annotation.is(empty) ? py::none() : annotation;
        py::object default_value = p.attr("default");
        py::object kind = p.attr("kind");
        rp.has_default = !default_value.is(empty);
        rp.var_keyword = kind.is(var_keyword) || PyObject_RichCompareBool(kind.ptr(), var_keyword.ptr(), Py_EQ) == 1;
        out.push_back(std::move(rp));
    }
    return out;
}

namespace {

// The tool's declared argument mapping; a failure while reading it counts as None.
py::object declared_args(const py::object& tool) {
    try {
        return attribute_or_none(tool, "args");
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions count as "nothing declared"; KeyboardInterrupt and SystemExit
        // do not derive from Exception and pass through.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

bool in_names(const py::object& names, const py::object& key) { return contains(names, key); }


// The expected type of `to_param` from the declared argument schema, or None.
py::object schema_type(const py::object& tool, const py::object& to_param) {
    try {
        py::object args = attribute_or_none(tool, "args");
        py::object schema = truthy(args) ? args : attribute_or_none(tool, "args_schema");
        if (schema.is_none()) return py::none();
        // Pydantic models are looked up through both of their field attributes, since the name
        // depends on the major version. A plain mapping normally has neither and is handled
        // further down.
        py::object fields = attribute_or_none(schema, "__fields__");
        if (!truthy(fields)) fields = attribute_or_none(schema, "model_fields");
        if (truthy(fields) && contains(fields, to_param)) {
            py::object field = fields[to_param];
            py::object annotation = attribute_or_none(field, "annotation");
            return truthy(annotation) ? annotation : attribute_or_none(field, "outer_type_");
        }
        if (is_mapping(schema) && contains(schema, to_param)) {
            py::object property = schema[to_param];
            // A mapping may give the type itself or a JSON-schema style property: {"limit":
            // {"type": "integer"}} yields int. Type names not listed here, such as "array", yield
            // None, and the caller then leaves the value as it is.
            if (PyType_Check(property.ptr())) return property;
            if (is_mapping(property)) {
                py::object kind = get(property, "type", py::str(""));
                if (PyType_Check(kind.ptr())) return kind;
                if (!PyUnicode_Check(kind.ptr())) return py::none();
                const std::string t = text_of(kind);
                if (t == "string" || t == "str") return builtin("str");
                if (t == "integer" || t == "int") return builtin("int");
                if (t == "number" || t == "float") return builtin("float");
                if (t == "boolean" || t == "bool") return builtin("bool");
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

// Conversion is best effort: when it fails, the value is returned unchanged, so the tool may still
// receive a value of another type.
py::object coerce(py::object value, py::object expected) {
    try {
        py::module_ typing = native::loaded_module("typing");
        if (!typing.attr("get_origin")(expected).is_none()) {
            py::object none_type = py::type::of(py::none());
            py::object first = py::none();
            // For an optional type the first argument other than None is the target: with
            // Optional[int], "5" becomes 5.
            for (py::handle argument : typing.attr("get_args")(expected))
                if (!argument.is(none_type)) {
                    first = py::reinterpret_borrow<py::object>(argument);
                    break;
                }
            expected = first;
        }
        // Only exactly str, int and float lead to a conversion. An annotation held as text, or any
        // other type, falls through and leaves the value alone.
        if (expected.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type)) {
            if (!PyUnicode_Check(value.ptr())) return py::str(value);
        } else if (expected.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)) {
            // Python's bool is a kind of int, so True passes this check and stays True. "12"
            // becomes 12, while "abc" makes int fail and is kept as text.
            if (!PyLong_Check(value.ptr())) {
                try {
                    return builtin("int")(value);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
        } else if (expected.ptr() == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
            if (!PyFloat_Check(value.ptr())) {
                try {
                    return builtin("float")(value);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return value;
}

// An argument explicitly set to None counts as unfilled, just like a missing one. The steps below
// that fill or repair arguments rely on this.
bool absent_or_none(const py::dict& kwargs, const py::handle& name) {
    PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value == nullptr || value == Py_None;
}

py::object variable(const py::object& variables, const py::handle& name) {
    return variables.attr("get")(name);
}

}  // namespace

// The order of the steps sets the precedence: literal arguments first, explicit mappings over
// them, then filtering and repair, and last the fill-ins, which only touch empty arguments. The
// result pairs the arguments with the names still missing; missing names do not raise an error
// here.
std::pair<py::dict, py::list> resolve_step_call_kwargs(const py::dict& step, const py::object& tool_name,
                                                        const py::object& tool, const py::object& variables,
                                                        const py::object& ignored, const py::object& today) {
    (void)today;
    const std::vector<RunParameter> params = run_parameters(tool);
    // The pointer returned refers into params, which is const and lives to the end of the call, so
    // it stays valid for all the steps.
    auto run_parameter = [&](const std::string& name) -> const RunParameter* {
        for (const RunParameter& p : params)
            if (p.name_text == name) return &p;
        return nullptr;
    };
    py::dict call_kwargs;

    // 1. The plan's literal arguments.
    py::object arguments = get(step, "arguments", py::dict());
    if (truthy(arguments) && is_mapping(arguments)) {
        if (PyUnicode_Check(tool_name.ptr()) && text_of(tool_name) == "submit_final_answer" &&
            contains(arguments, py::str("final_answer")) && !contains(arguments, py::str("answer"))) {
            // The rename works on a shallow copy so that the plan's own arguments keep their key.
            // It is done only when "answer" is absent, so an answer already given is not
            // overwritten.
            py::dict copy = builtin("dict")(arguments);
            copy["answer"] = copy.attr("pop")("final_answer");
            arguments = copy;
        }
        for (py::handle key : arguments) call_kwargs[key] = arguments[key];
    }

    // 2. Explicit mappings from run variables.
    py::object mappings = get(step, "param_mappings", py::list());
    if (truthy(mappings)) {
        for (py::handle mapping : mappings) {
            py::object from_param = get(mapping, "from_param");
            py::object to_param = get(mapping, "to_param");
            // A mapping whose run variable does not exist is skipped, leaving a literal argument
            // of the same name in place.
            if (!truthy(from_param) || !truthy(to_param) || !contains(variables, from_param)) continue;
            py::object value = variables[from_param];
            py::object expected = py::none();
            if (const RunParameter* p = PyUnicode_Check(to_param.ptr()) ? run_parameter(text_of(to_param)) : nullptr)
                expected = p->annotation;
            // The run method's annotation has priority; the declared schema is asked only when
            // there is none. With neither, the value passes unconverted.
            if (expected.is_none()) expected = schema_type(tool, to_param);
            if (!expected.is_none()) value = coerce(value, expected);
            call_kwargs[to_param] = value;
            py::object from_step = get(mapping, "from_step", py::str("?"));
            py::object from = from_param, to = to_param;
            log_lazy(1, [from, to, from_step] {
                return "  🔗 [P0 Explicit] " + repr_of(from) + " → " + repr_of(to) + " (from step " + text_of(from_step) + ")";
            }, "CYAN");
        }
    }

    // 3. Without a catch-all keyword parameter, only the run method's parameters pass.
    bool any_keyword = false;
    for (const RunParameter& p : params) any_keyword = any_keyword || p.var_keyword;
    // A run method without **kwargs would reject an unknown keyword. For run(query, limit), an
    // argument "q" is dropped here, so the repair in step 4 can't see it; with **kwargs it
    // survives and may be remapped.
    if (!any_keyword) {
        py::dict kept;
        for (auto item : call_kwargs) {
            if (PyUnicode_Check(item.first.ptr()) && run_parameter(text_of(item.first)) != nullptr)
                kept[item.first] = item.second;
        }
        call_kwargs = kept;
    }

    // 4. The declared-schema mismatch safety net.
    py::object args = declared_args(tool);
    if (is_mapping(args) && truthy(args)) {
        std::vector<py::object> declared, undeclared, unfilled;
        for (py::handle name : args) declared.push_back(py::reinterpret_borrow<py::object>(name));
        for (auto item : call_kwargs)
            if (!contains(args, py::reinterpret_borrow<py::object>(item.first)))
                undeclared.push_back(py::reinterpret_borrow<py::object>(item.first));
        for (const py::object& name : declared)
            if (absent_or_none(call_kwargs, name)) unfilled.push_back(name);
        py::object source = py::none(), target = py::none();
        // With one stray argument and one unfilled parameter the pairing is unambiguous: if
        // "expression" is declared and the call holds {"formula": "2+2"}, the value moves to
        // "expression".
        if (undeclared.size() == 1 && unfilled.size() == 1) {
            source = undeclared.front();
            target = unfilled.front();
        } else if (declared.size() == 1 && unfilled.size() == 1 && !undeclared.empty()) {
            target = declared.front();
            PyObject* config = PyDict_GetItemString(call_kwargs.ptr(), "config");
            if (config != nullptr && PyUnicode_Check(config)) {
                source = py::str("config");
            } else {
                Py_ssize_t longest = -1;
                for (const py::object& name : undeclared) {
                    py::object value = call_kwargs[name];
                    if (!PyUnicode_Check(value.ptr())) continue;
                    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
                    // The strict comparison keeps the earlier argument on equal lengths. From
                    // {"note": "ab", "body": "abcdef"} the source is "body"; if no value is a
                    // string, the source stays None and nothing is moved.
                    if (n > longest) {
                        longest = n;
                        source = name;
                    }
                }
            }
        }
        if (!source.is_none() && !target.is_none()) {
            py::object s = source, t = target, name = tool_name;
            log_lazy(1, [s, t, name] {
                return "  🔧 Remapping planner argument " + repr_of(s) + " -> " + repr_of(t) + " for tool '" +
                       text_of(name) + "' (declared-schema mismatch safety net).";
            }, "YELLOW");
            // The pop removes the wrong name before the value is stored under the declared one.
            // Other stray arguments are left in the call.
            py::object value = call_kwargs.attr("pop")(source);
            call_kwargs[target] = value;
        }
    }

    // 5. Empty arguments from run variables of the same name.
    py::list names = py::list(call_kwargs);
    for (py::handle name : names) {
        if (!call_kwargs[name].is_none()) continue;
        py::object value = variable(variables, name);
        if (!value.is_none()) call_kwargs[name] = value;
    }

    // 6. Declared arguments from run variables of the same name.
    args = declared_args(tool);
    if (is_mapping(args)) {
        for (py::handle name : args) {
            // Ignored names are not filled from run variables, and a value already present is
            // never replaced here.
            if (in_names(ignored, py::reinterpret_borrow<py::object>(name)) || !absent_or_none(call_kwargs, name)) continue;
            py::object value = variable(variables, name);
            if (!value.is_none()) call_kwargs[name] = value;
        }
    }

    // 7. The parameters still missing.
    py::list missing;
    for (const RunParameter& p : params) {
        // Presence alone is enough at this point: a run parameter holding None is not reported.
        // The schema pass below is stricter, so a required field "query" set to None is still
        // listed as missing there.
        if (p.has_default || in_names(ignored, p.name) || call_kwargs.contains(p.name)) continue;
        missing.append(p.name);
    }
    py::object schema = attribute_or_none(tool, "args_schema");
    py::object fields = schema.is_none() ? py::none() : attribute_or_none(schema, "model_fields");
    if (PyDict_Check(fields.ptr()) || (!fields.is_none() && is_mapping(fields))) {
        for (py::handle name : fields) {
            bool required = false;
            try {
                // A field that can't say whether it is required counts as optional, so an
                // unfamiliar field type does not block the call.
                required = truthy(fields[name].attr("is_required")());
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                required = false;
            }
            // The last check keeps a name from being listed twice when both the run method and the
            // schema require it.
            if (required && absent_or_none(call_kwargs, name) && !contains(missing, py::reinterpret_borrow<py::object>(name)))
                missing.append(name);
        }
    }
    return {call_kwargs, missing};
}

}  // namespace kestrum::hovand
