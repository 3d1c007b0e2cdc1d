// The validated records an LLM or agent returns (RichAgentAnswer, Citation) and the argument records of
// two tools, built with pydantic at load; their "before" validators are C++.
#include <functional>
#include <string>

#include "quavel.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// A callable with an explicit one-parameter signature, which pydantic inspects to call it as a plain
// "before" validator.
struct BeforeValidator {
    // Holds the C++ function that turns the raw field value into the one pydantic then checks;
    // call moves its argument into it.
    std::function<py::object(py::object)> fn;
    py::object call(py::object value) const { return fn(std::move(value)); }
};

// Wraps a C++ function as a Python callable that describes itself as taking one positional
// parameter named value. The signature is built by hand from inspect's own classes.
py::object make_validator(py::module_& m, const char* name, std::function<py::object(py::object)> fn) {
    py::object inspect = loaded_module("inspect");
    py::object parameter = inspect.attr(KS("Parameter"))("value", inspect.attr(KS("Parameter")).attr(KS("POSITIONAL_OR_KEYWORD")));
    // The cast works once bind_records has registered BeforeValidator with pybind11, so the class
    // binding has to come before the first call to this function.
    py::object validator = py::cast(BeforeValidator{std::move(fn)});
    // inspect.signature takes __signature__ from the object when it is there. Setting it, and the
    // names below, on an instance needs the py::dynamic_attr() given at registration.
    validator.attr(KS("__signature__")) = inspect.attr(KS("Signature"))(py::make_tuple(parameter));
    validator.attr(KS("__name__")) = name;
    validator.attr(KS("__qualname__")) = name;
    validator.attr(KS("__module__")) = kModuleName;
    (void)m;
    return validator;
}

bool is_text(const py::handle& v) { return PyUnicode_Check(v.ptr()); }

// int(value), or 0 when it is missing, empty or not a number.
py::object citation_source_id(const py::object& raw) {
    if (raw.is_none()) return py::int_(0);
    if (is_text(raw) && py::len(raw) == 0) return py::int_(0);
    try {
        // Python's own int does the conversion, so "7" gives 7, 3.9 gives 3 and True gives 1.
        return loaded_module("builtins").attr(KS("int"))(raw);
    } catch (py::error_already_set& e) {
        // "abc" raises ValueError and a list raises TypeError; both end as 0. Another kind of
        // exception goes on to the caller.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::int_(0);
    }
}

// Brings what the model wrote for citations into a list of Citation objects before pydantic checks
// the type. A value that is not a list, None included, becomes an empty list, and items of an
// unhandled kind, such as numbers or empty strings, are dropped, so one bad item does not fail the
// whole answer.
py::object coerce_citations(py::object value) {
    py::list out;
    if (!PyList_Check(value.ptr())) return out;
    // Looked up when a value is validated, by the name bind_records gives the class; renaming it
    // there means renaming it here.
    py::object citation_cls = own("Citation");
    py::object str_type = loaded_module("builtins").attr(KS("str"));
    for (py::handle item : value) {
        if (py::isinstance(item, citation_cls)) {
            out.append(item);
        } else if (PyDict_Check(item.ptr())) {
            py::dict d = py::reinterpret_borrow<py::dict>(item);
            py::object source_id = citation_source_id(d.attr(KS("get"))("source_id"));
            py::object quote = d.attr(KS("get"))("quote");
            // The text may come under "source" instead of "quote": {"source_id": "3", "source":
            // "abc"} becomes source_id 3 with quote "abc". With neither present the quote is "".
            if (!truthy(quote)) quote = d.attr(KS("get"))("source");
            if (!truthy(quote)) quote = py::str("");
            // str() lets a quote that came as a number, such as 12, pass as the text "12".
            out.append(citation_cls(py::arg("source_id") = source_id, py::arg("quote") = str_type(quote)));
        } else if (is_text(item) && py::len(item) > 0) {
            // A bare string carries no source number, so it is kept as the quote under source_id
            // 0, the field's default.
            out.append(citation_cls(py::arg("source_id") = 0, py::arg("quote") = item));
        }
    }
    return out;
}

// A lone string becomes a list of one: "Show totals" gives ["Show totals"], and "" gives []. Other
// values are returned unchanged for pydantic to accept or reject against list[str], so None still
// fails validation.
py::object coerce_follow_ups(py::object value) {
    if (is_text(value)) {
        py::list out;
        if (py::len(value) > 0) out.append(value);
        return out;
    }
    return value;
}

}  // namespace

void bind_records(py::module_& m) {
    // This comes first because make_validator, called further down, casts BeforeValidator
    // instances to Python and sets attributes on them.
    py::class_<BeforeValidator>(m, "_BeforeValidator", py::dynamic_attr())
        .def("__call__", &BeforeValidator::call, py::arg("value"));

    py::module_ pydantic = loaded_module("pydantic");
    py::object create_model = pydantic.attr(KS("create_model"));
    py::object Field = pydantic.attr(KS("Field"));
    py::object field_validator = pydantic.attr(KS("field_validator"));
    py::object builtins = loaded_module("builtins");
    py::object str_t = builtins.attr(KS("str")), int_t = builtins.attr(KS("int")), float_t = builtins.attr(KS("float")),
               bool_t = builtins.attr(KS("bool")), list_t = builtins.attr(KS("list"));
    // Ellipsis as a Field default marks the field as required: ask and answer must be supplied,
    // while the fields with a real default may be left out.
    py::object ellipsis = builtins.attr(KS("Ellipsis"));

    m.attr(KS("AskHumanInput")) = create_model(
        "AskHumanInput", py::arg("__doc__") = "Input for the Ask_Human_Clarification tool.",
        py::arg("__module__") = kModuleName,
        py::arg("ask") = py::make_tuple(
            str_t, Field(ellipsis, py::arg("description") =
                                       "The precise ask that needs to be asked to the human to get the missing information.")));

    m.attr(KS("_GenericLLMToolInput")) = create_model(
        "_GenericLLMToolInput",
        py::arg("__doc__") =
            "Schema for the generic LLM-based user-defined tools.\n\n"
            "Declared explicitly, rather than inferred from the signature of the tools' executor\n"
            "llm_based_tool_executor, so that the deterministic plan executor's parameter resolution, which\n"
            "reads a tool's arguments, sees a single optional input_str field instead of failing with an\n"
            "error about too many arguments for a single-input tool when a plan step supplies no arguments.",
        py::arg("__module__") = kModuleName,
        py::arg("input_str") =
            py::make_tuple(str_t, Field("", py::arg("description") = "Free-form input text for the tool.")));

    // Built before RichAgentAnswer because list_t[citation] there needs the finished class. Both
    // fields have defaults, so Citation() is valid.
    py::object citation = create_model(
        "Citation", py::arg("__module__") = kModuleName,
        py::arg("source_id") = py::make_tuple(int_t, Field(0, py::arg("description") = "The integer ID of the source text.")),
        py::arg("quote") = py::make_tuple(str_t, Field("", py::arg("description") = "The substring from the text.")));
    citation.attr(KS("__doc__")) = py::none();
    m.attr(KS("Citation")) = citation;

    // staticmethod keeps the model class out of the call, which matches the single value parameter
    // of the signature made above.
    py::object staticmethod = builtins.attr(KS("staticmethod"));
    py::dict validators;
    // The dict key is just the attribute name on the model; the argument to field_validator picks
    // the field. Mode "before" runs the function on the raw input, ahead of the list[Citation]
    // check that would reject plain strings.
    validators["coerce_citations_to_list_of_citations"] =
        field_validator("citations", py::arg("mode") = "before")(
            staticmethod(make_validator(m, "coerce_citations_to_list_of_citations", &coerce_citations)));
    validators["coerce_follow_ups_to_list"] = field_validator("follow_ups", py::arg("mode") = "before")(
        staticmethod(make_validator(m, "coerce_follow_ups_to_list", &coerce_follow_ups)));

    // The two list fields use default_factory so that each answer gets a new empty list. The field
    // descriptions become part of the model's JSON schema, so changing their wording changes what
    // a reader of that schema is told.
    py::object rich = create_model(
        "RichAgentAnswer", py::arg("__module__") = kModuleName, py::arg("__validators__") = validators,
        py::arg("answer") = py::make_tuple(str_t, Field(ellipsis, py::arg("description") = "The final answer to the user.")),
        py::arg("has_answer") = py::make_tuple(
            bool_t, Field(false, py::arg("description") =
                                     "Set to TRUE only if you successfully found the requested data or performed the "
                                     "action. Set to FALSE if the tool returned an error, 'not found', 'could not be "
                                     "created', or empty results.")),
        py::arg("citations") = py::make_tuple(
            list_t[citation],
            Field(py::arg("default_factory") = list_t,
                  py::arg("description") = "List of citations (e.g. [{'source_id': 1, 'quote': '...'}])")),
        py::arg("confidence") = py::make_tuple(
            float_t, Field(0.0, py::arg("description") = "Your confidence in the data found. If the tool returned an "
                                                          "error or 'not found', this MUST be 0.0.")),
        py::arg("follow_ups") = py::make_tuple(
            list_t[str_t],
            Field(py::arg("default_factory") = list_t,
                  py::arg("description") =
                      "List up to 3 suggested follow-up queries that the USER might type next. They must be phrased "
                      "in the USER's voice (First Person). Do NOT ask conversational questions like 'Would you like "
                      "to...?' or 'Shall I...?' BAD Example: 'Would you like to see sales for 2024?'GOOD Example: "
                      "'Show me the total amount' or 'which items are included in this transaction?'")));
    rich.attr(KS("__doc__")) = py::none();
    m.attr(KS("RichAgentAnswer")) = rich;
}

}  // namespace kestrum::quavel
