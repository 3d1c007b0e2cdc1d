// Dates read from any notation, date and period columns of a DataFrame, and lists without repeats.
#include "tamberl.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <array>

namespace kestrum::tamberl {

namespace {

// Notations tried on the columns of a DataFrame: year-first and month-first dates, then year-month.
constexpr std::array<const char*, 8> kColumnNotations = {
    "%Y-%m-%d", "%Y/%m/%d", "%m-%d-%Y", "%m/%d/%Y", "%Y-%m", "%Y/%m", "%m-%Y", "%m/%Y"};

// Notations tried last on a single value; day-first before month-first for each separator.
constexpr std::array<const char*, 10> kValueNotations = {
    "%Y-%m-%d", "%Y/%m/%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y",
    "%m-%d-%Y", "%d %b %Y", "%d %B %Y", "%b %d, %Y", "%B %d, %Y"};

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

bool is_value_or_type_error(const py::error_already_set& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError);
}

// The languages the parser was checked to read an ISO day in as that day at midnight (see iso_day).
bool iso_checked_language(PyObject* language) {
    if (!PyUnicode_CheckExact(language)) return false;
    for (const char* code : {"en", "es", "fr", "de", "pt", "it"})
        if (PyUnicode_CompareWithASCIIString(language, code) == 0) return true;
    return false;
}

// Whether `parse` is the date parser's own function (not a stand-in put in its place).
bool own_parser(const py::object& parse) {
    if (!PyFunction_Check(parse.ptr())) return false;
    py::object owner = py::getattr(parse, KS("__module__"), py::none());
    py::object qualified = py::getattr(parse, KS("__qualname__"), py::none());
    return PyUnicode_Check(owner.ptr()) && PyUnicode_CompareWithASCIIString(owner.ptr(), "dateparser") == 0 &&
           PyUnicode_Check(qualified.ptr()) && PyUnicode_CompareWithASCIIString(qualified.ptr(), "parse") == 0;
}

// A text written exactly as an ISO day, "YYYY-MM-DD" in ASCII digits, of a real calendar day (year 1 on):
// the naive datetime of that day at midnight, which is what the date parser answers for it in each
// language of iso_checked_language, a list of them or none (checked over every month and day, real and
// not, of years 1 to 9999). None for any other text, read by the parser as before. Taken while the
// module's `_iso_dates_direct` is on.
py::object iso_day(const py::object& value, const py::object& languages) {
    PyObject* v = value.ptr();
    if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_ASCII(v) || PyUnicode_GET_LENGTH(v) != 10) return py::none();
    const char* t = reinterpret_cast<const char*>(PyUnicode_DATA(v));
    for (int i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? t[i] != '-' : (t[i] < '0' || t[i] > '9')) return py::none();
    }
    auto number = [&](int from, int count) {
        int n = 0;
        for (int i = from; i < from + count; ++i) n = n * 10 + (t[i] - '0');
        return n;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1) return py::none();
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return py::none();
    PyObject* l = languages.ptr();
    if (!PyList_Check(l) && !PyTuple_Check(l)) return py::none();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(l);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!iso_checked_language(PySequence_Fast_GET_ITEM(l, i))) return py::none();
    if (!switch_on(KS("_iso_dates_direct"))) return py::none();
    static PyObject* datetime_class = [] {
        py::object c = py::module_::import("datetime").attr(KS("datetime"));
        c.inc_ref();  // kept for the life of the process, as the module is
        return c.ptr();
    }();
    return py::reinterpret_borrow<py::object>(datetime_class)(year, month, day);
}

py::object extract_date(const py::object& value, const py::object& languages) {
    // 1. The language-aware parser; its answer (None for text without a date) is final. An ISO day is
    // answered as the parser answers it, without its reading (a millisecond or two).
    py::object parse = py::module_::import("dateparser").attr(KS("parse"));
    if (py::object day = iso_day(value, languages); !day.is_none() && own_parser(parse)) return day;
    try {
        if (py::len(languages) > 0) {
            py::dict kw;
            kw["languages"] = languages;
            return parse(value, **kw);
        }
        return parse(value);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    // 2. Values the parser does not take (dates, timestamps, numbers): pandas' reading, date part.
    try {
        py::dict kw;
        kw["errors"] = "raise";
        py::module_ pd = py::module_::import("pandas");
        py::object stamp = pd.attr(KS("to_datetime"))(value, **kw);
        // A missing value (None, NaN, NaT) reads as NaT, which is not a date: no date, as for
        // text without one.
        if (stamp.is(pd.attr(KS("NaT")))) return py::none();
        return stamp.attr(KS("to_pydatetime"))().attr(KS("date"))();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    // 3. Fixed notations on the value's text form.
    py::object strptime = py::module_::import("datetime").attr(KS("datetime")).attr(KS("strptime"));
    py::str text = py::str(value);
    for (const char* notation : kValueNotations) {
        try {
            return strptime(text, notation).attr(KS("date"))();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    PyErr_SetString(PyExc_ValueError,
                    ("No known date notation reads the value " + py::repr(value).cast<std::string>()).c_str());
    throw py::error_already_set();
}

py::list identify_date_period_columns(const py::object& df) {
    py::module_ pd = py::module_::import("pandas");
    py::dict select_kw;
    select_kw["exclude"] = "number";
    py::object labels = df.attr(KS("select_dtypes"))(**select_kw).attr(KS("columns"));
    py::object to_datetime = pd.attr(KS("to_datetime"));
    py::list date_columns;
    py::list period_columns;
    for (py::handle label : labels) {
        py::object column = df.attr(KS("__getitem__"))(label);
        bool is_date = false;
        for (const char* notation : kColumnNotations) {
            try {
                py::dict kw;
                kw["format"] = notation;
                kw["errors"] = "raise";
                to_datetime(column, **kw);
                is_date = true;
                break;
            } catch (py::error_already_set& e) {
                if (!is_value_or_type_error(e)) throw;
            }
        }
        if (is_date) {
            date_columns.append(label);
            continue;
        }
        try {
            py::dict kw;
            kw["freq"] = "M";
            pd.attr(KS("PeriodIndex"))(column, **kw);
            period_columns.append(label);
        } catch (py::error_already_set& e) {
            if (!is_value_or_type_error(e)) throw;
        }
    }
    for (py::handle label : period_columns) date_columns.append(label);
    return date_columns;
}

// The date parser's first reading in a language loads that language's data and compiles its patterns
// (a tenth of a second or more): done once per process and language, ahead of the answers.
void warm_up_date_parsing(const py::object& languages) {
    py::object parse;
    try {
        parse = py::module_::import("dateparser").attr(KS("parse"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return;  // no parser: nothing to make ready
    }
    py::object chosen = languages.is_none() ? py::object(py::make_tuple("en", "es")) : languages;
    for (py::handle language : chosen) {
        py::list one;
        one.append(language);
        for (const char* sample : {"2024-01-05", "5 January 2024", "5 de enero de 2024"}) {
            try {
                py::dict kw;
                kw["languages"] = one;
                parse(sample, **kw);
            } catch (py::error_already_set& e) {
                if (!is_ordinary(e)) throw;
            }
        }
    }
}

}  // namespace

void bind_dates(pybind11::module_& m) {
    // Whether an ISO day is answered without the date parser's reading (see iso_day).
    m.attr(KS("_iso_dates_direct")) = py::bool_(true);
    m.def("dw_extract_date_from_any_format", &extract_date, py::arg("any_format_date"),
          py::arg("languages") = py::make_tuple("en", "es"),
          "Reads a date from a value in any notation: the language-aware date parser first (its "
          "datetime, or None for text without a date), then pandas (a date), then fixed notations "
          "(a date). Raises ValueError when nothing reads the value.");
    m.def("dw_identify_date_period_columns", &identify_date_period_columns, py::arg("df"),
          "Labels of the non-numeric columns of df whose values all read as dates in one of the fixed "
          "notations, followed by those that read as monthly periods, each in column order.");
    m.def("dw_warm_up_date_parsing", &warm_up_date_parsing, py::arg("languages") = py::none(),
          "Makes the date parser ready for the languages (English and Spanish when None): their data loaded "
          "and their patterns compiled. Repeating it costs a few readings.");
    m.def("dw_unique_list", [](const py::object& items) { return native::unique_list(items); }, py::arg("list_to_make_unique"),
          "A new list of the elements of any iterable, without repeats (by equality), in order of "
          "first appearance.");
}

}  // namespace kestrum::tamberl
