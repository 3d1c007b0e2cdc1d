// Query text section parsing: clauses at one bracket level, the section table of a command, comma
// splitting within levels, variable segments. The word and level work is the C++ core of
// kestrum/native/sql_text; this file converts arguments and results and releases the GIL around it.
#include "query_text.hpp"

namespace kestrum::tamberl {

namespace st = native::sql_text;

std::string text_argument(const py::handle& value, const char* first_method, const py::tuple& method_args) {
    if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
    // Not text: fail as the text method would.
    py::object result = value.attr(first_method)(*method_args);
    if (PyUnicode_Check(result.ptr())) return result.cast<std::string>();
    throw py::type_error(std::string("expected str, got ") + Py_TYPE(value.ptr())->tp_name);
}

void fill_unicode_upper(st::Words& words) {
    for (std::size_t i : words.unicode_words)
        words.upper[i] = py::str(words.words[i]).attr("upper")().cast<std::string>();
}

st::Words clause_words_of(const std::string& text) {
    st::Words words;
    {
        py::gil_scoped_release release;
        words = st::clause_words(text);
    }
    fill_unicode_upper(words);
    return words;
}

std::vector<std::string> text_items(const py::handle& iterable) {
    std::vector<std::string> out;
    for (py::handle item : iterable)
        if (PyUnicode_Check(item.ptr())) out.push_back(item.cast<std::string>());
    return out;
}

void bind_query_text(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
