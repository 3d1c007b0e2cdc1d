// The required inputs of a tool, and the share of the sentence's values that a chain used.
#include <string_view>
#include <unordered_set>

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/tool_params.hpp"
#include "merrit.hpp"

namespace kestrum::merrit {

namespace {

// A name that is no str is never ignored. The UTF-8 buffer belongs to the str object, so the view
// is good for this call; a text that cannot be encoded, such as a lone surrogate, raises.
bool ignored(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    return native::is_tool_machinery_param(std::string_view(utf8, static_cast<size_t>(size)));
}

bool field_required(PyObject* info) {
    PyObject* r = PyObject_CallMethodNoArgs(info, KS("is_required").ptr());
    if (!r) throw py::error_already_set();
    // The truth test can run Python code and fail with -1. The result is released before that is
    // checked, so the throw leaks nothing.
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// A copy for Python code to read: ignored() asks the native check directly, so replacing the
// module attribute does not change which names are skipped.
py::frozenset ignored_params() {
    py::set names;
    for (std::string_view n : native::kToolMachineryParams) names.add(py::str(n.data(), n.size()));
    return py::frozenset(names);
}

// Reading `args` may run a property. An ordinary exception there counts as no declared arguments,
// which sends required_param_names on to the run signature; one that is not catchable still
// propagates.
py::object args_or_none(const py::object& tool) {
    try {
        return optional_attr(tool, "args");
    } catch (py::error_already_set& e) {
        if (!catchable(e)) throw;
        return py::none();
    }
}

// The value of one attribute entry as a text to count, or none when it provides nothing.
py::object provided_text(py::handle entry) {
    py::object value = get(entry, "schema_attribute_value");
    // A list counts as one text: ["red", "blue"] becomes "red blue". An empty list becomes "" and
    // so provides nothing.
    if (PyList_Check(value.ptr())) value = py::str(" ").attr(KS("join"))(value);
    py::object name = get(entry, "schema_attribute_name");
    if (truthy(name) && truthy(value)) return py::str(value);
    return py::none();
}

// Values are compared by their text, so the number 5 and the text "5" count once.
size_t distinct_count(const std::vector<py::object>& texts) {
    std::unordered_set<std::string> seen;
    for (const py::object& t : texts) seen.insert(text_of(t));
    return seen.size();
}

}  // namespace

// The first source that has entries decides alone, even when its answer is empty: a schema whose
// fields are all optional gives an empty set, and neither the declared arguments nor the signature
// is consulted.
py::set required_param_names(const py::object& tool) {
    py::set result;
    // The schema's fields decide when there are any.
    py::object schema = optional_attr(tool, "args_schema");
    py::object fields = schema.is_none() ? py::none() : optional_attr(schema, "model_fields");
    if (!fields.is_none() && is_mapping(fields) && py::len(fields) > 0) {
        auto visit = [&](PyObject* name, PyObject* info) {
            if (ignored(name)) return;
            // One field whose is_required() raises is left out as not required, and the remaining
            // fields are still read. The name check stays outside the try, so its errors reach the
            // caller.
            try {
                if (field_required(info)) result.add(name);
            } catch (py::error_already_set& e) {
                if (!catchable(e)) throw;
            }
        };
        if (PyDict_CheckExact(fields.ptr())) {
            // A snapshot of the items: a field's is_required() may run any code.
            py::list items = py::reinterpret_steal<py::list>(PyDict_Items(fields.ptr()));
            if (!items) throw py::error_already_set();
            for (py::handle item : items) visit(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
        } else {
            // Other mappings are walked through their own items(); name and info are held in owned
            // objects because visit may run Python code.
            for (py::handle item : fields.attr(KS("items"))()) {
                py::object name = item[py::int_(0)];
                py::object info = item[py::int_(1)];
                visit(name.ptr(), info.ptr());
            }
        }
        return result;
    }
    // Then the declared arguments, every one required.
    py::object declared = args_or_none(tool);
    if (!declared.is_none() && is_mapping(declared) && py::len(declared) > 0) {
        for (py::handle name : declared)
            if (!ignored(name)) result.add(name);
        return result;
    }
    // Then the run operation's parameters without default.
    try {
        py::object inspect = bound("inspect");
        py::object empty = inspect.attr(KS("Parameter")).attr(KS("empty"));
        py::object signature = inspect.attr(KS("signature"))(required_attr(tool, "_run"));
        // A set of its own, so a failure halfway gives the empty set below and not a partial list.
        py::set names;
        for (py::handle item : signature.attr(KS("parameters")).attr(KS("items"))()) {
            py::object name = item[py::int_(0)];
            if (ignored(name)) continue;
            // Compared by identity, since inspect marks a missing default with the Parameter.empty
            // class itself. A default of None is thus still a default, and no default's own == is
            // run.
            if (item[py::int_(1)].attr(KS("default")).ptr() == empty.ptr()) names.add(name);
        }
        return names;
    } catch (py::error_already_set& e) {
        if (!catchable(e)) throw;
        return py::set();
    }
}

std::vector<py::object> sentence_value_texts(const py::object& attributes_values) {
    std::vector<py::object> texts;
    // Anything but a non-empty list, None included, gives no texts rather than an error.
    if (!PyList_Check(attributes_values.ptr()) || !truthy(attributes_values)) return texts;
    for (py::handle entry : attributes_values) {
        py::object t = provided_text(entry);
        if (!t.is_none()) texts.push_back(t);
    }
    return texts;
}

namespace {

py::list sentence_texts_py(const py::object& attributes_values) {
    py::list out;
    for (const py::object& t : sentence_value_texts(attributes_values)) out.append(t);
    return out;
}

size_t count_sentence_values(const py::object& attributes_values) {
    return distinct_count(sentence_value_texts(attributes_values));
}

// Each element of a list input counts separately: {"a": [1, 2], "b": "1"} gives the texts "1",
// "2", "1" and a count of 2.
size_t count_used_values(const py::object& used_inputs) {
    std::vector<py::object> texts;
    for (py::handle value : used_inputs.attr(KS("values"))()) {
        if (PyList_Check(value.ptr())) {
            for (py::handle element : value) texts.push_back(py::str(element));
        } else {
            texts.push_back(py::str(value));
        }
    }
    return distinct_count(texts);
}

double match_score(const py::object& provided, const py::object& used) {
    // Nothing provided counts as a full match, and returning here also keeps the division below
    // from meeting a zero.
    if (py::cast<double>(py::float_(provided)) <= 0.0) return 1.0;
    py::object share = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(used.ptr(), provided.ptr()));
    if (!share) throw py::error_already_set();
    double v = py::cast<double>(py::float_(share));
    // The clamp matters because the two counts are made differently: a provided list of two is one
    // joined text, while a used list of two is two texts, a share of 2.0 that becomes 1.0. Three
    // used of four provided gives 0.75.
    return std::max(0.0, std::min(1.0, v));
}

}  // namespace

void bind_inputs(py::module_& m) {
    m.attr(KS("_IGNORED_PARAMS")) = ignored_params();
    m.def("_required_param_names", &required_param_names, py::arg("tool"),
          "The names of the parameters that must be supplied before the tool can run, as a new set.");
    m.def("_sentence_attribute_value_texts", &sentence_texts_py, py::arg("attributes_values"),
          "The texts of the values the sentence provided, in sentence order, repeats included.");
    m.def("_count_sentence_attribute_values", &count_sentence_values, py::arg("attributes_values"),
          "How many distinct value texts the sentence provided.");
    m.def("_count_used_values", &count_used_values, py::arg("used_inputs"),
          "How many distinct value texts the chain used as tool inputs.");
    m.def("compute_input_parameters_match_score", &match_score, py::arg("provided_count"), py::arg("used_count"),
          "The share of the provided values that the chain used, between 0.0 and 1.0 (1.0 when none was "
          "provided).");
}

}  // namespace kestrum::merrit
