// The savings frame of stamped native answers, the display label of a stored action, and the two
// aggregations and the KPI summary of the native-query savings reports. pandas coerces each column
// once; the rows are read out once and grouped over plain arrays with the GIL released.
#include "varrick.hpp"
#include "savings_core.hpp"
#include "kestrum/native/interned_text.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::varrick {

namespace {

// The order is a contract: it matches the select below, and a result frame with other names is
// renamed by position from this list.
const char* const kColumns[] = {"creation_date", "action_to_execute", "saved_input_tokens", "saved_output_tokens"};

py::module_ pandas() { return loaded_module("pandas"); }

py::list column_list() {
    py::list columns;
    for (const char* c : kColumns) columns.append(c);
    return columns;
}

// No rows, but the four columns are there, so code that indexes a column by name still works on
// it.
py::object empty_frame() { return pandas().attr(KS("DataFrame"))(py::arg("columns") = column_list()); }

bool is_empty_frame(const py::object& df) { return df.is_none() || py::len(df) == 0; }

// Errors are treated in two ways. Looking up the models, select and the executor and building the
// statement happen outside the second try, so a failure there reaches the caller. From the execute
// call on, an ordinary exception is logged and becomes the empty frame.
py::object query_native_savings_dataframe() {
    py::object models = loaded_module("kestrum.modules.nlp.models");
    py::object answer = models.attr(KS("NLAnswer"));
    py::object select = loaded_module("corvane_framework.orm").attr(KS("select"));
    py::object execute = loaded_module("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_execute_orm"));
    // Older databases get the savings columns before they are selected; the guard reports its own
    // failures, and the select below what it cannot read.
    try {
        nodrin().attr(KS("ensure_savings_columns"))();
    } catch (py::error_already_set& e) {
        // Only Exception and its subclasses are absorbed; KeyboardInterrupt and SystemExit derive
        // from BaseException alone and go on to the caller. The other handlers here follow the
        // same rule.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // The column's own __eq__ is called by name because where() needs the object it returns;
    // pybind11's equal() would reduce the comparison to a C++ bool.
    py::object statement = select(answer.attr(KS("creation_date")), answer.attr(KS("action_to_execute")),
                                  answer.attr(KS("saved_input_tokens")), answer.attr(KS("saved_output_tokens")))
                               .attr(KS("where"))(answer.attr(KS("execution_mode")).attr(KS("__eq__"))(
                                   state("EXECUTION_MODE_NATIVE_NL_QUERY")));
    py::list columns = column_list();
    try {
        py::object result = execute(py::none(), py::none(), statement, py::arg("dw_action") = "",
                                    py::arg("use_db_query_if_available") = false, py::arg("sql_column_names") = columns);
        bool sequence = PyTuple_Check(result.ptr()) || PyList_Check(result.ptr());
        // Item 1 is the frame, so a result that is no tuple or list, or has fewer than two items,
        // counts as no data and is not logged.
        if (!sequence || py::len(result) < 2) return empty_frame();
        // Item 4 tells whether the query ran. A result of two to four items has no such flag and
        // is taken as it is.
        if (py::len(result) >= 5 && !truthy(result[py::int_(4)])) {
            log_line(1, "⚠️ Could not query NL query savings data: the query did not run", "YELLOW");
            return empty_frame();
        }
        py::object df = result[py::int_(1)];
        if (df.is_none()) return empty_frame();
        py::list names = df.attr(KS("columns")).attr(KS("tolist"))();
        // The comparison includes the order of the names. Renaming is by position, so it is done
        // only for exactly four columns; a frame of another width keeps its own names.
        if (!names.equal(columns) && py::len(names) == 4) df.attr(KS("columns")) = columns;
        return df;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "⚠️ Could not query NL query savings data: " + error_text(e), "YELLOW");
        return empty_frame();
    }
}

// Whether json.loads(text) can give a list: only a text whose first character after JSON whitespace
// opens an array.
bool may_be_json_array(const py::str& text) {
    // Reads the code points in place, without a copy; the storage kind (1, 2 or 4 bytes per
    // character) has to go with each read. The text ' ["chart"]' is accepted at its second
    // character, while 'query' is refused at its first.
    PyObject* t = text.ptr();
    const Py_ssize_t size = PyUnicode_GET_LENGTH(t);
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '[';
    }
    // Reached only by an empty text or one made up of JSON whitespace.
    return false;
}

// NA and NaT are recognised by type name, which needs no pandas import. The label code has to ask
// this before it tests truth, because the truth value of pandas.NA raises TypeError.
bool is_missing(const py::object& value) {
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    const std::string_view type = Py_TYPE(value.ptr())->tp_name;
    return type == "NAType" || type == "NaTType";
}

bool non_empty_sequence(const py::object& value) {
    return (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) && py::len(value) > 0;
}

// Works in steps: unpack a pair, turn null into an empty key, trim and lower the key, look it up,
// translate. '["Chart", "x"]' becomes 'Chart', then 'chart', then 'Charts', which is translated. A
// word without an entry, such as 'foo', stands for itself.
py::object normalise_action_label(py::object raw) {
    // A stored pair [action, specifics] (as JSON text, or as it is) stands for its action.
    if (PyUnicode_Check(raw.ptr())) {
        // The cheap test spares plain words a parse that would end in an exception. A text that
        // passes it but does not parse, such as '[abc', or that holds an empty array, stays whole
        // and is labelled as the text it is.
        if (may_be_json_array(py::reinterpret_borrow<py::str>(raw))) {
            try {
                py::object parsed = loaded_module("json").attr(KS("loads"))(raw);
                if (non_empty_sequence(parsed)) raw = parsed[py::int_(0)];
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    } else if (non_empty_sequence(raw)) {
        // The item is a borrowed reference owned by the container. It gets its own reference
        // before the assignment drops the one raw holds on the container.
        raw = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(raw.ptr(), 0));
    }
    // A missing value of a frame (NaN, NA, NaT) is a null, as None is.
    py::object key = is_missing(raw) || !truthy(raw) ? py::str("") : py::str(raw);
    // Trimming comes before the emptiness test, so a text of blanks alone also ends up as 'other'.
    key = key.attr(KS("strip"))().attr(KS("lower"))();
    py::object label;
    if (!truthy(key)) {
        label = py::str("other");
    } else {
        // Entries are found only under trimmed lower-case keys. An unknown key goes on in that
        // form, not in its stored spelling.
        label = state("_ACTION_TYPE_LABELS").attr(KS("get"))(key);
        if (label.is_none()) label = key;
    }
    return state("_")(label);
}

// pd.to_numeric(column, errors="coerce") with the missing values 0.
py::object coerced(const py::object& column) {
    return pandas().attr(KS("to_numeric"))(column, py::arg("errors") = "coerce").attr(KS("fillna"))(0);
}

// Writes into the frame it is given and returns that same frame. The aggregations read through
// SavedColumns instead, which leaves the frame alone.
py::object coerce_saved_columns(py::object df) {
    for (const char* name : {"saved_input_tokens", "saved_output_tokens"}) df[name] = coerced(df[name]);
    return df;
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Integers = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// float64 values of a numeric pandas object, missing ones NaN.
Doubles float_values(const py::object& values) {
    // Nullable pandas columns mark gaps with NA, which is no float; na_value turns it into NaN, so
    // callers have one kind of gap to test for.
    return values.attr(KS("to_numpy"))(py::arg("dtype") = "float64", py::arg("na_value") = py::float_(NAN));
}

// One saved column as pd.to_numeric(column, errors="coerce").fillna(0) gives it, as doubles. A numeric
// column is its own to_numeric; in a column of objects, Python ints, floats and None are read here and
// pandas coerces the other values (texts, other number types), all of them in one call that sees each
// distinct text once (a text's number does not depend on its neighbours).
std::vector<double> saved_values(const py::object& column) {
    // The dtype kind picks the route: numeric columns are converted whole, columns that turn out
    // not to hold Python objects go through pandas whole, and object columns are read cell by
    // cell.
    const char kind = py::str(column.attr(KS("dtype")).attr(KS("kind"))).cast<std::string>()[0];
    std::vector<double> out;
    // Sizes the result to the column and replaces NaN by 0. Infinities stay, and so can reach the
    // sums.
    auto whole_column = [&out](const Doubles& values) {
        auto v = values.unchecked<1>();
        out.resize(static_cast<std::size_t>(v.shape(0)));
        for (py::ssize_t i = 0; i < v.shape(0); ++i) out[static_cast<std::size_t>(i)] = std::isnan(v(i)) ? 0.0 : v(i);
    };
    // Booleans count as numbers here: True gives 1.0 and False 0.0.
    if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'b') {
        whole_column(float_values(column));
        return out;
    }
    // This array must live until the function ends: the cell pointers and the text views taken
    // below borrow from the objects it holds.
    py::array cells = column.attr(KS("to_numpy"))();
    // Only a one-dimensional object array may be read as a row of PyObject pointers, as the loop
    // below does.
    if (cells.dtype().kind() != 'O' || cells.ndim() != 1) {
        whole_column(float_values(pandas().attr(KS("to_numeric"))(column, py::arg("errors") = "coerce")));
        return out;
    }
    // Neighbouring cells need not be adjacent in memory, for instance when the column is a view
    // into a wider block, so the loop steps by the stride and not by the pointer size.
    const py::ssize_t rows = cells.shape(0), stride = cells.strides(0);
    const char* base = static_cast<const char*>(cells.data());
    out.assign(static_cast<std::size_t>(rows), 0.0);
    // Rows left to pandas, each with the index of its value among the values handed over.
    std::vector<std::pair<std::size_t, std::size_t>> others;
    // The keys are views into the UTF-8 form that each string object caches, so no text is copied.
    std::unordered_map<std::string_view, std::size_t> distinct_texts;
    py::list handed;
    // For the cells 5, '12', 'x', '12', None the loop stores 5 directly, hands over '12' (index 0)
    // and 'x' (index 1), and notes the pairs (1,0), (2,1), (3,0). pandas then gives 12 and NaN,
    // and the result is 5, 12, 0, 12, 0.
    for (py::ssize_t i = 0; i < rows; ++i) {
        PyObject* cell = *reinterpret_cast<PyObject* const*>(base + i * stride);
        // The row keeps the 0.0 that assign() gave it.
        if (cell == Py_None) continue;
        // The exact type checks leave subclasses to pandas: numpy.float64 is a subclass of float,
        // and bool one of int.
        if (PyFloat_CheckExact(cell)) {
            const double x = PyFloat_AS_DOUBLE(cell);
            out[static_cast<std::size_t>(i)] = std::isnan(x) ? 0.0 : x;
            continue;
        }
        if (PyLong_CheckExact(cell)) {
            int overflow = 0;
            // An integer too large for long long sets overflow without raising and falls through
            // to pandas. The value -1 is also the error return, so it counts as a failure only
            // when an exception is pending.
            const long long n = PyLong_AsLongLongAndOverflow(cell, &overflow);
            if (overflow == 0) {
                if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
                out[static_cast<std::size_t>(i)] = static_cast<double>(n);
                continue;
            }
        }
        // The position this cell will take if it is appended, so it has to be read before the
        // append.
        std::size_t at = static_cast<std::size_t>(py::len(handed));
        if (PyUnicode_CheckExact(cell)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(cell, &size);
            if (data == nullptr) {
                PyErr_Clear();  // a text UTF-8 cannot hold (a lone surrogate) is handed over on its own
            } else {
                auto [found, added] =
                    distinct_texts.try_emplace(std::string_view(data, static_cast<std::size_t>(size)), at);
                // A repeated text is not appended again; its row points at the first occurrence,
                // which keeps the indices in step with the list.
                if (!added) {
                    others.emplace_back(static_cast<std::size_t>(i), found->second);
                    continue;
                }
            }
        }
        handed.append(py::reinterpret_borrow<py::object>(cell));
        others.emplace_back(static_cast<std::size_t>(i), at);
    }
    if (!others.empty()) {
        // The object dtype stops pandas from inferring a type for the mixed values before
        // to_numeric sees them.
        py::object series = pandas().attr(KS("Series"))(handed, py::arg("dtype") = "object");
        Doubles values = float_values(pandas().attr(KS("to_numeric"))(series, py::arg("errors") = "coerce"));
        auto v = values.unchecked<1>();
        // Several rows may share one index, so each row copies its result from there.
        for (const auto& [row, at] : others) {
            const double x = v(static_cast<py::ssize_t>(at));
            out[row] = std::isnan(x) ? 0.0 : x;
        }
    }
    return out;
}

// The two saved columns of a frame, coerced (the caller's frame is not changed).
struct SavedColumns {
    // Members are initialised in the order they are declared, and rows is taken from input.size(),
    // so input has to stay declared before rows.
    std::vector<double> input, output;
    std::size_t rows = 0;
    explicit SavedColumns(const py::object& df)
        : input(saved_values(df["saved_input_tokens"])), output(saved_values(df["saved_output_tokens"])),
          rows(input.size()) {}
};

// int() of a sum, as Python cuts it (an infinite sum raises OverflowError, as int() does).
py::object whole(double value) {
    // Cuts toward zero: 12.9 gives 12 and -12.9 gives -12. Python integers have no upper limit, so
    // a sum beyond 64 bits is kept. NaN, which opposite infinities can add up to, raises
    // ValueError.
    PyObject* n = PyLong_FromDouble(value);
    if (n == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

// Has the same keys as a filled result, so a caller can read the three lists without testing for
// data first.
py::dict empty_result(const char* label_key) {
    py::dict result;
    result[label_key] = py::list();
    result["input"] = py::list();
    result["output"] = py::list();
    return result;
}

// `labels` is called with the position of a group and returns its Python text. The three lists run
// in parallel in the order of `sums`, so sorting has to be done beforehand. Needs the GIL.
template <typename Labels>
py::dict result_of(const char* label_key, const Labels& labels, const std::vector<core::Sums>& sums) {
    py::list names, input, output;
    for (std::size_t i = 0; i < sums.size(); ++i) {
        names.append(labels(i));
        input.append(whole(sums[i].input));
        output.append(whole(sums[i].output));
    }
    py::dict result;
    result[label_key] = names;
    result["input"] = input;
    result["output"] = output;
    return result;
}

// Dates and tokens become plain arrays, which are grouped by a numeric month key and then
// labelled. A row dated 2025-03-14 gives year 2025 and month 3, key 202503, and the label
// 'Mar-2025'.
py::dict aggregate_savings_by_month(py::object df) {
    if (is_empty_frame(df)) return empty_result("months");
    SavedColumns saved(df);
    py::object dates = pandas().attr(KS("to_datetime"))(df["creation_date"], py::arg("errors") = "coerce").attr(KS("dt"));
    // A date that cannot be parsed becomes NaT, whose year is NaN. It has to be filled before the
    // int64 conversion, which has no value for NaN; the resulting year 0 makes the grouping skip
    // the row.
    Integers year = dates.attr(KS("year")).attr(KS("fillna"))(0).attr(KS("to_numpy"))(py::arg("dtype") = "int64");
    Integers month = dates.attr(KS("month")).attr(KS("fillna"))(0).attr(KS("to_numpy"))(py::arg("dtype") = "int64");
    core::MonthSums months;
    {
        // Only raw array data is read while the GIL is released, and the Python arrays behind it
        // stay alive in year and month. The labels are Python strings and are made after this
        // block.
        py::gil_scoped_release nogil;
        months = core::savings_by_month(year.data(), month.data(), saved.input.data(), saved.output.data(), saved.rows);
    }
    if (months.keys.empty()) return empty_result("months");
    return result_of("months", [&](std::size_t i) { return py::str(core::month_label(months.keys[i])); }, months.sums);
}

// str(text) as bytes that sort as its code points do (UTF-8, lone surrogates kept as their 3 bytes).
std::string code_point_key(const py::handle& text) {
    py::str as_text(text);
    // Strict UTF-8 would raise on a lone surrogate; surrogatepass encodes it. The call returns a
    // new reference, released once the bytes are copied.
    PyObject* bytes = PyUnicode_AsEncodedString(as_text.ptr(), "utf-8", "surrogatepass");
    if (bytes == nullptr) throw py::error_already_set();
    std::string key(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return key;
}

// Goes from row to distinct value to label, so the Python label function runs once per distinct
// text. With an identity translation, 'query', 'chart', ' Query', 'query' give the distinct
// indices 0, 1, 2, 0 and the labels 'Queries', 'Charts', 'Queries'. The rows then map to 0, 1, 0,
// 0, and the result lists 'Charts' before 'Queries'.
py::dict aggregate_savings_by_action_type(py::object df) {
    if (is_empty_frame(df)) return empty_result("actions");
    SavedColumns saved(df);
    // This list keeps the stored texts alive; the views in distinct_texts point into them.
    py::list actions = df["action_to_execute"].attr(KS("tolist"))();
    const std::size_t rows = static_cast<std::size_t>(py::len(actions));
    // Each distinct stored text is labelled once; any other stored value on its own.
    std::unordered_map<std::string_view, int> distinct_texts;
    std::vector<py::object> distinct_values;
    std::vector<int> distinct_of_row(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        PyObject* value = PyList_GET_ITEM(actions.ptr(), static_cast<Py_ssize_t>(i));
        const char* data = nullptr;
        Py_ssize_t size = 0;
        // Only exact strings are merged. Other values, such as lists, None or NaN, get an entry
        // per row, so they need not be hashable.
        if (PyUnicode_CheckExact(value)) {
            data = PyUnicode_AsUTF8AndSize(value, &size);
            if (data == nullptr) PyErr_Clear();  // a lone surrogate: labelled on its own below
        }
        if (data != nullptr) {
            auto [at, added] = distinct_texts.try_emplace(std::string_view(data, static_cast<std::size_t>(size)),
                                                          static_cast<int>(distinct_values.size()));
            if (added) distinct_values.push_back(py::reinterpret_borrow<py::object>(value));
            distinct_of_row[i] = at->second;
        } else {
            // The index is the size before the push, that is, the place the value is about to
            // take.
            distinct_of_row[i] = static_cast<int>(distinct_values.size());
            distinct_values.push_back(py::reinterpret_borrow<py::object>(value));
        }
    }
    // Fetched from the Python module rather than called directly, so a replacement set there is
    // used.
    py::object label_of = state("_normalise_action_label");
    std::unordered_map<std::string, int> label_index;
    std::vector<std::string> labels;
    std::vector<py::object> label_objects;
    std::vector<int> label_of_distinct(distinct_values.size());
    for (std::size_t k = 0; k < distinct_values.size(); ++k) {
        py::object label = label_of(distinct_values[k]);
        std::string text = code_point_key(label);
        // Different stored values can share a label. Merging them here makes `labels` distinct,
        // which savings_by_label relies on.
        auto [at, added] = label_index.try_emplace(text, static_cast<int>(labels.size()));
        if (added) {
            labels.push_back(text);
            // The Python text is kept beside its byte key, so the result needs no decoding, which
            // would fail on a surrogate.
            label_objects.push_back(py::str(label));
        }
        label_of_distinct[k] = at->second;
    }
    core::LabelSums grouped;
    {
        // The loop and the grouping touch only C++ integers, strings and doubles; the labels were
        // computed before the GIL is released.
        py::gil_scoped_release nogil;
        std::vector<int> label_of_row(rows);
        for (std::size_t i = 0; i < rows; ++i) label_of_row[i] = label_of_distinct[distinct_of_row[i]];
        grouped = core::savings_by_label(label_of_row, labels, saved.input.data(), saved.output.data());
    }
    // The groups come back sorted, so position i no longer matches label_objects; the label text
    // leads back to its first index.
    return result_of("actions", [&](std::size_t i) { return label_objects[label_index.at(grouped.labels[i])]; },
                     grouped.sums);
}

// Both steps go through Python attributes, so replacing either function changes the summary as
// well. The dates are handed on unchanged, None included.
py::object savings_frame(py::object start_date, py::object end_date) {
    py::object df = state("_query_native_savings_dataframe")();
    return nodrin().attr(KS("_filter_df_by_date_range"))(df, start_date, end_date);
}

// An empty or None frame skips the sums and gives the same four keys, each with 0.
py::dict build_savings_summary(py::object start_date, py::object end_date) {
    py::object df = savings_frame(start_date, end_date);
    core::Sums totals;
    std::size_t count = 0;
    if (!is_empty_frame(df)) {
        SavedColumns saved(df);
        {
            py::gil_scoped_release nogil;
            totals = core::savings_totals(saved.input.data(), saved.output.data(), saved.rows);
        }
        // Counts each row of the filtered frame, also those whose tokens were missing or
        // unreadable and added 0.
        count = static_cast<std::size_t>(py::len(df));
    }
    // Each sum is cut before the two are added, so the total equals the two figures shown beside
    // it: 10.6 and 5.6 give 10 + 5 = 15, not 16. The addition is done on Python integers and
    // cannot overflow.
    py::object input = whole(totals.input), output = whole(totals.output);
    py::dict summary;
    summary["total_tokens_saved"] = input.attr(KS("__add__"))(output);
    summary["total_tokens_saved_input"] = input;
    summary["total_tokens_saved_output"] = output;
    summary["total_queries_answered"] = py::int_(count);
    return summary;
}

}  // namespace

// savings_frame has internal linkage; this wrapper makes it callable from other sources.
py::object savings_frame_in_range(py::object start_date, py::object end_date) {
    return savings_frame(std::move(start_date), std::move(end_date));
}

// The dictionary keys must be lower case and trimmed, because the lookup normalises the action
// first. The values are the source texts handed to the translation function at each lookup, so
// they are stored untranslated.
void bind_reports(py::module_& m) {
    py::dict labels;
    labels["query"] = "Queries";
    labels["chart"] = "Charts";
    labels["card"] = "Cards / Dashboards";
    labels["summarize"] = "Summaries";
    labels["decompose"] = "Decompositions";
    m.attr(KS("_ACTION_TYPE_LABELS")) = labels;
    // This function and _normalise_action_label are also called from C++ through state(), so their
    // Python names must match the strings used there.
    m.def("_query_native_savings_dataframe", &query_native_savings_dataframe,
          "The savings frame: creation date, action and saved tokens of every stamped native answer. A failing "
          "query is logged and gives the empty frame.");
    m.def("_normalise_action_label", &normalise_action_label, py::arg("raw"),
          "The translated display label of a stored action (a word or a JSON pair [action, specifics]).");
    m.def("_coerce_saved_columns", &coerce_saved_columns, py::arg("df"),
          "The frame with its saved token columns parsed as numbers (unparsable or empty: 0), changed in place.");
    m.def("aggregate_savings_by_month", &aggregate_savings_by_month, py::arg("df"),
          "{'months', 'input', 'output'}: saved tokens per month in chronological order (rows without a date left out).");
    m.def("aggregate_savings_by_action_type", &aggregate_savings_by_action_type, py::arg("df"),
          "{'actions', 'input', 'output'}: saved tokens per translated action label, labels in text order.");
    m.def("build_savings_summary", &build_savings_summary, py::arg("start_date") = py::none(),
          py::arg("end_date") = py::none(),
          "The KPI figures of the native answers in range: total, input and output tokens saved, answers counted.");
}

}  // namespace kestrum::varrick
