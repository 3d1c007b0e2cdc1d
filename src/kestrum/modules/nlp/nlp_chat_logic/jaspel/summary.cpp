// The registry's summary text for prompts: compact, columns, sample or full listings with hard
// row and character caps, and column statistics in place of rows above a row threshold.
#include "jaspel.hpp"
#include "kestrum/native/interned_text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace kestrum::jaspel {

namespace {

// An integer argument or None; anything else is refused.
std::optional<long long> cap_argument(const py::object& value, const char* name) {
    // An empty optional means no cap, which differs from 0: a max_rows of 0 holds back the rows,
    // None lets them through.
    if (value.is_none()) return std::nullopt;
    // A bool passes as well, being a Python int; a float such as 5.0 raises TypeError.
    if (!PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer or None, not %s", name, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return py::cast<long long>(value);
}

// Builds Python's [:stop]; a stop of None gives the full slice, which column_statistics uses to
// take a column's whole length.
py::object slice_to(py::handle stop) {
    PyObject* s = PySlice_New(Py_None, stop.ptr(), Py_None);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::str join(const char* separator, const py::list& parts) { return py::str(separator).attr(KS("join"))(parts); }

py::str column_statistics(py::object df, long long max_columns) {
    py::list lines;
    lines.append(tr("Column statistics:"));
    py::object is_numeric = state("pd").attr(KS("api")).attr(KS("types")).attr(KS("is_numeric_dtype"));
    py::list columns = py::list(df.attr(KS("columns")));
    long long n = static_cast<long long>(columns.size());
    // A negative max_columns shows no columns; 30 columns with a limit of 20 show 20.
    long long shown = std::max<long long>(0, std::min(n, max_columns));
    py::object iloc = df.attr(KS("iloc"));
    for (long long i = 0; i < shown; ++i) {
        // The try wraps one column at a time: a column whose values cannot be counted, such as
        // unhashable lists, gets no line and the others still appear.
        try {
            // Reading by position keeps columns with the same label apart; by label, pandas would
            // return a DataFrame for them.
            py::object series = iloc[py::make_tuple(slice_to(Py_None), py::int_(i))];
            // Missing values are not counted: 1, 1, NaN gives 1.
            std::string distinct = text_of(series.attr(KS("nunique"))(py::arg("dropna") = true));
            std::string label = text_of(columns[static_cast<std::size_t>(i)]);
            if (truthy(is_numeric(series))) {
                lines.append("  " + label + ": min=" + text_of(series.attr(KS("min"))()) + ", max=" +
                             text_of(series.attr(KS("max"))()) + ", " + text_of(tr("distinct")) + "=" + distinct);
            } else {
                lines.append("  " + label + ": " + text_of(tr("distinct")) + "=" + distinct);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // With 23 columns and a limit of 20, the last line tells of 3 more.
    if (n > max_columns) {
        lines.append("  … " + text_of(tr("and")) + " " + std::to_string(n - max_columns) + " " +
                     text_of(tr("more columns")));
    }
    return join("\n", lines);
}

py::str summary(py::object self, py::object detail_arg, py::object max_rows_arg, py::object max_chars_arg,
                py::object threshold_arg) {
    // The caps are read before the empty registry returns, so an argument of the wrong type is
    // refused even without datasets.
    std::optional<long long> max_rows = cap_argument(max_rows_arg, "max_rows");
    std::optional<long long> max_chars = cap_argument(max_chars_arg, "max_chars");
    std::optional<long long> threshold = cap_argument(threshold_arg, "summarize_row_threshold");
    py::dict entries = self.attr(KS("_by_name"));
    if (entries.empty()) return py::str("");
    // A detail that is not a str counts as compact, and an unknown word gives the same listing,
    // since it sets neither flag below.
    std::string detail = PyUnicode_Check(detail_arg.ptr()) ? text_of(detail_arg) : std::string("compact");
    bool rich = detail == "columns" || detail == "sample" || detail == "full";
    bool rows_shown = detail == "sample" || detail == "full";

    py::list elements;
    elements.append(tr("Available datasets:"));
    for (auto item : entries) {
        py::object dataset = py::reinterpret_borrow<py::object>(item.second);
        py::object df = dataset.attr(KS("df"));
        long long rows = 0;
        py::list labels;
        try {
            rows = static_cast<long long>(py::len(df));
            for (py::handle c : df.attr(KS("columns"))) labels.append(py::str(c));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A frame that cannot be read is still listed, with 0 rows; labels gathered before the
            // failure are dropped.
            rows = 0;
            labels = py::list();
        }
        // The comparison is strict: with a threshold of 100, 100 rows can still be listed and 101
        // bring the statistics.
        bool exceeds = threshold && rows > *threshold;
        std::string line = "- " + text_of(dataset.attr(KS("name"))) + ": " + std::to_string(rows) + " " + text_of(tr("rows"));
        if (rich) line += ", " + text_of(tr("columns")) + " [" + text_of(join(", ", labels)) + "]";
        py::object source = dataset.attr(KS("source_method"));
        std::string source_text = (source.is_none() || !truthy(source)) ? text_of(tr("unknown")) : text_of(source);
        line += " (" + text_of(tr("source")) + ": " + source_text + ")";
        elements.append(py::str(line));
        if (rich && exceeds) elements.append(column_statistics(df, 20));
        if (rows_shown && !exceeds) {
            // Of 1000 rows, full starts from 1000 and sample from 5; a max_rows of 3 brings either
            // down to 3.
            long long budget = detail == "full" ? rows : std::min<long long>(rows, 5);
            if (max_rows) budget = std::min(budget, *max_rows);
            // pandas' head reads a negative count as all but the last rows, so a budget below 1
            // must stop here. An empty dataset thus shows no CSV header either.
            if (budget <= 0) continue;
            py::str text("");
            try {
                text = df.attr(KS("head"))(budget).attr(KS("to_csv"))(py::arg("index") = false);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                text = py::str("");
            }
            // The cap applies to this dataset's CSV alone, header line included, and counts
            // characters, not bytes.
            if (max_chars && static_cast<long long>(py::len(text)) > *max_chars) {
                py::object cut = text[slice_to(py::int_(*max_chars))];
                text = py::str(text_of(cut) + "…");
            }
            // to_csv ends its text with a line break, which would leave a blank line before the
            // next dataset once joined.
            if (py::len(text) > 0) elements.append(text.attr(KS("rstrip"))("\r\n"));
        }
    }
    return join("\n", elements);
}

}  // namespace

void bind_summary(py::module_& m) {
    py::object cls = m.attr(KS("NamedDatasetRegistry"));
    cls.attr(KS("summary")) = py::cpp_function(&summary, py::name("summary"), py::is_method(cls),
                                           py::arg("detail") = "compact", py::arg("max_rows") = py::none(),
                                           py::arg("max_chars") = py::none(),
                                           py::arg("summarize_row_threshold") = py::none(),
                                           "The named datasets as a plain-text listing for prompts.");
    // summary calls the C++ function directly, so rebinding this module name from Python does not
    // change its listing.
    m.def("_column_statistics", &column_statistics, py::arg("df"), py::arg("max_columns") = 20,
          "Per-column statistics of a DataFrame (min/max for numeric columns, distinct counts).");
}

}  // namespace kestrum::jaspel
