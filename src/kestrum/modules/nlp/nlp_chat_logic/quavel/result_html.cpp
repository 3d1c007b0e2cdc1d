// A raw database result as a short HTML answer: a table for a list of rows, one line otherwise. Every
// text that comes from the database (cells, mapping keys, a lone value) is escaped.
#include <string>

#include "agent_tools.hpp"
#include "kestrum/native/html_text.hpp"

namespace kestrum::quavel {

namespace {

std::string escaped_text(const py::handle& value) { return native::html_escaped(text_of(value)); }

void append_row(std::string& out, const py::handle& row) {
    out += "<tr>";
    if (PyUnicode_Check(row.ptr())) {
        for (py::handle ch : row) {
            out += "<td>";
            out += escaped_text(ch);
            out += "</td>";
        }
    } else if (PyDict_Check(row.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(row)) {
            out += "<td>";
            out += escaped_text(item.first);
            out += ": ";
            out += escaped_text(item.second);
            out += "</td>";
        }
    } else {
        out += "<td>";
        out += escaped_text(row);
        out += "</td>";
    }
    out += "</tr>";
}

py::str convert_list_results_into_html(const py::object& response) {
    std::string out = "The answer to the ask is: ";
    if (!truthy(response)) {
        out += "No results found for this database.<br>";
    } else if (PyList_Check(response.ptr())) {
        const Py_ssize_t columns = py::len(response.cast<py::list>()[0]);
        out += "Results from the database: <table style=\"margin: 5px; padding: 5px;\"><thead><tr>";
        for (Py_ssize_t i = 1; i <= columns; ++i) {
            out += "<th>";
            out += native::html_escaped("Column " + std::to_string(i));
            out += "</th>";
        }
        out += "</tr></thead><tbody>";
        for (py::handle row : response) append_row(out, row);
        out += "</tbody></table><br>";
    } else {
        // A database's text is never taken as markup.
        out += "Results from the database: ";
        out += escaped_text(response);
        out += "<br>";
    }
    return py::str(out);
}

}  // namespace

void bind_result_html(py::module_& m) {
    m.def("convert_list_results_into_HTML", &convert_list_results_into_html, py::arg("response_to_covert"),
          "The raw result of a database query as a short HTML answer: a table of its rows for a list, the "
          "text form otherwise, a fixed line when it is empty.");
}

}  // namespace kestrum::quavel
