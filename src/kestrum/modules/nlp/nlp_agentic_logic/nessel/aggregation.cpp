// The execution frame of stamped answers and its three groupings (by month, by plan or bucket, by
// answering method). pandas coerces each column once; the rows are then read out into plain columns
// and one pass groups them by label and sums the 26 series, with the GIL released.
#include "frame_rows.hpp"

#include <pybind11/numpy.h>

#include <limits>
#include <string_view>
#include <unordered_map>

#include "kestrum/native/html_text.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::nessel {

namespace {

// The execution frame's columns, in order.
const char* const kColumns[] = {"creation_date", "execution_mode", "executed_plan_name",
                                "agentic_baseline_input_tokens", "agentic_baseline_output_tokens",
                                "saved_input_tokens", "saved_output_tokens", "baseline_source"};

py::list column_list() {
    py::list columns;
    for (const char* c : kColumns) columns.append(c);
    return columns;
}

py::object empty_frame() { return pandas().attr("DataFrame")(py::arg("columns") = column_list()); }

py::object query_execution_overview_dataframe() {
    state("nodrin").attr("ensure_savings_columns")();
    py::list columns = column_list();
    py::object answer = loaded_module("kestrum.modules.nlp.models").attr("NLAnswer");
    py::list modes;
    for (auto item : py::dict(state("_BUCKET_KEY_TO_EXECUTION_MODE"))) modes.append(item.second);
    py::object select = loaded_module("corvane_framework.orm").attr("select");
    py::list fields;
    for (const char* c : kColumns) fields.append(answer.attr(c));
    py::object statement = select(*fields).attr("where")(answer.attr("execution_mode").attr("in_")(modes));
    try {
        py::object execute = loaded_module("kestrum.modules.nlp.platform.tamberl").attr("dw_execute_orm");
        py::object result = execute(py::none(), py::none(), statement, py::arg("dw_action") = "",
                                    py::arg("use_db_query_if_available") = false, py::arg("sql_column_names") = columns);
        bool sequence = PyTuple_Check(result.ptr()) || PyList_Check(result.ptr());
        if (!sequence || py::len(result) < 2) return empty_frame();
        py::object df = result[py::int_(1)];
        if (df.is_none()) return empty_frame();
        py::list names = df.attr("columns").attr("tolist")();
        if (!names.equal(columns) && py::len(names) == py::len(columns)) df.attr("columns") = columns;
        return df;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "⚠️ Could not query executions overview data: " + error_text(e), "YELLOW");
        return empty_frame();
    }
}

// Texts coded as small integers, each distinct (kind, text) once: a value that is not a str is kept
// apart from a str of the same text, since only a str equals an execution mode or a source mark.
struct Coded {
    std::vector<std::int32_t> ids;  // per row, -1 for a missing value
    std::vector<std::string> texts;
    std::vector<bool> is_str;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Interner {
public:
    std::int32_t id(std::string_view text, bool is_str, Coded& coded) {
        auto& map = is_str ? strs_ : others_;
        auto it = map.find(text);
        if (it != map.end()) return it->second;
        auto id = static_cast<std::int32_t>(coded.texts.size());
        coded.texts.emplace_back(text);
        coded.is_str.push_back(is_str);
        map.emplace(std::string(text), id);
        return id;
    }

private:
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> strs_, others_;
};

// Missing values of a column (pandas' isna), as a byte per row.
std::vector<std::uint8_t> missing_of(const py::object& column) {
    py::array_t<bool, py::array::c_style | py::array::forcecast> mask = column.attr("isna")().attr("to_numpy")();
    auto view = mask.unchecked<1>();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) out[i] = view(i) ? 1 : 0;
    return out;
}

// A column's values as borrowed objects: its own object array where pandas holds one (object and str
// columns), else a list of them; `owner` keeps them alive.
struct ObjectColumn {
    py::object owner;
    const char* data = nullptr;
    py::ssize_t stride = 0;
    std::size_t size = 0;
    PyObject* operator[](std::size_t i) const { return *reinterpret_cast<PyObject* const*>(data + i * stride); }
};

ObjectColumn objects_of(const py::object& column) {
    ObjectColumn out;
    py::object values = column.attr("to_numpy")();
    if (py::isinstance<py::array>(values)) {
        py::array array = py::reinterpret_borrow<py::array>(values);
        if (array.ndim() == 1 && array.dtype().kind() == 'O') {
            out.owner = values;
            out.data = static_cast<const char*>(array.data());
            out.stride = array.strides(0);
            out.size = static_cast<std::size_t>(array.shape(0));
            return out;
        }
    }
    py::list list = column.attr("tolist")();
    out.owner = list;
    out.data = reinterpret_cast<const char*>(PySequence_Fast_ITEMS(list.ptr()));
    out.stride = sizeof(PyObject*);
    out.size = static_cast<std::size_t>(PyList_GET_SIZE(list.ptr()));
    return out;
}

// Whether one value of a column is missing as pandas.isna sees it: None and float NaN here, any other
// value that is not a str asked of pandas.isna.
bool missing_value(PyObject* v, const py::object& isna) {
    if (v == Py_None) return true;
    if (PyUnicode_Check(v)) return false;
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return d != d;
    }
    try {
        return truthy(isna(py::handle(v)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;  // a list-like value: a value, as the column's isna sees it
    }
}

// A column's values coded: str values by their text, other values by str(value).
Coded coded_of(const py::object& column) {
    Coded coded;
    ObjectColumn values = objects_of(column);
    py::object isna = pandas().attr("isna");
    const std::size_t n = values.size;
    coded.ids.assign(n, -1);
    Interner interner;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (PyUnicode_Check(v)) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size);
            if (utf8 != nullptr) {
                coded.ids[i] = interner.id(std::string_view(utf8, static_cast<std::size_t>(size)), true, coded);
            } else {
                PyErr_Clear();
                coded.ids[i] = interner.id(native::utf8_of(v), true, coded);
            }
        } else if (!missing_value(v, isna)) {
            coded.ids[i] = interner.id(native::str_utf8_of(v), false, coded);
        }
    }
    return coded;
}

// The bucket index of each distinct mode: the first bucket of _BUCKET_KEY_TO_EXECUTION_MODE whose
// mode is the same str.
std::vector<std::int8_t> buckets_of(const Coded& modes, std::vector<std::string>& bucket_keys) {
    py::dict mapping = state("_BUCKET_KEY_TO_EXECUTION_MODE");
    std::vector<std::pair<std::string, bool>> bucket_modes;
    for (auto item : mapping) {
        bucket_keys.push_back(py::str(item.first).cast<std::string>());
        bool is_str = PyUnicode_Check(item.second.ptr());
        bucket_modes.emplace_back(is_str ? native::utf8_of(item.second) : std::string(), is_str);
    }
    if (bucket_keys.size() > core::kBuckets) throw py::value_error("more answering-method buckets than the overview draws");
    std::vector<std::int8_t> out(modes.texts.size(), -1);
    for (std::size_t t = 0; t < modes.texts.size(); ++t) {
        if (!modes.is_str[t]) continue;
        for (std::size_t b = 0; b < bucket_modes.size(); ++b) {
            if (bucket_modes[b].second && bucket_modes[b].first == modes.texts[t]) {
                out[t] = static_cast<std::int8_t>(b);
                break;
            }
        }
    }
    return out;
}

// The execution frame's rows: bucket, baseline source and tokens.
struct FrameRows {
    core::Rows rows;
    Coded modes;
    std::vector<std::int8_t> mode_bucket;  // per distinct mode
    std::vector<std::string> bucket_keys;
};

FrameRows read_rows(const py::object& df) {
    FrameRows f;
    f.modes = coded_of(df["execution_mode"]);
    f.mode_bucket = buckets_of(f.modes, f.bucket_keys);
    Coded sources = coded_of(df["baseline_source"]);
    read_tokens(df, f.rows);
    const std::size_t n = f.rows.count;
    f.rows.bucket.resize(n);
    f.rows.source.resize(n);
    // The baseline sources the overview acts on are nodrin's marks: no baseline recorded, and the
    // planner's own tokens standing in for one.
    py::object marks = state("nodrin");
    const std::string none_mark = native::str_utf8_of(marks.attr("BASELINE_SOURCE_NONE"));
    const std::string planner_mark = native::str_utf8_of(marks.attr("BASELINE_SOURCE_PLANNER"));
    std::vector<core::Source> source_of(sources.texts.size(), core::Source::other);
    for (std::size_t t = 0; t < sources.texts.size(); ++t) {
        if (!sources.is_str[t]) continue;
        if (sources.texts[t] == none_mark) source_of[t] = core::Source::none;
        if (sources.texts[t] == planner_mark) source_of[t] = core::Source::planner;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t m = f.modes.ids[i];
        f.rows.bucket[i] = m < 0 ? -1 : f.mode_bucket[m];
        std::int32_t s = sources.ids[i];
        f.rows.source[i] = s < 0 ? core::Source::none : source_of[s];
    }
    return f;
}

py::dict empty_result(const char* label_key) {
    py::dict result;
    result[label_key] = py::list();
    for (py::handle key : series_keys()) result[key] = py::list();
    return result;
}

// The grouping pass, GIL released, and its result as {label_key: labels, series...}; `relabel`
// turns a kept category text into its label.
template <class Relabel>
py::dict grouped(const char* label_key, const FrameRows& f, const std::vector<std::int32_t>& category,
                 const std::vector<std::string>& texts, Relabel&& relabel) {
    core::Overview overview;
    {
        py::gil_scoped_release nogil;
        overview = core::summarise(f.rows, category, texts);
    }
    if (overview.labels.empty()) return empty_result(label_key);
    // Series name -> its index in the pass (bucket position of the mapping, then role).
    std::unordered_map<std::string, std::size_t> index;
    static const char* const kRoles[] = {"used_%_in", "used_%_out", "saved_%_in", "saved_%_out"};
    for (std::size_t b = 0; b < f.bucket_keys.size(); ++b) {
        for (std::size_t r = 0; r < 4; ++r) {
            std::string name(kRoles[r]);
            name.replace(name.find('%'), 1, f.bucket_keys[b]);
            index.emplace(name, b * 4 + r);
        }
    }
    index.emplace("baseline_input_total", core::kBuckets * 4);
    index.emplace("baseline_output_total", core::kBuckets * 4 + 1);
    py::dict result;
    py::list labels;
    for (const auto& label : overview.labels) labels.append(relabel(label));
    result[label_key] = labels;
    const std::size_t count = overview.labels.size();
    for (py::handle key : series_keys()) {
        auto it = index.find(key.cast<std::string>());
        if (it == index.end()) throw py::key_error(py::str(key).cast<std::string>());
        const std::size_t k = it->second;
        py::list values(count);
        for (std::size_t p = 0; p < count; ++p) {
            values[p] = int_of(overview.sums[p][k], overview.whole[k]);
        }
        result[key] = values;
    }
    return result;
}

py::object plain_label(const std::string& text) { return native::py_text(text); }

py::tuple summarise_execution_overview_by(py::object df, py::object group_col) {
    if (is_empty_frame(df)) {
        py::dict series;
        for (py::handle key : series_keys()) series[key] = py::list();
        return py::make_tuple(py::list(), series);
    }
    FrameRows f = read_rows(df);
    Coded groups = coded_of(df[group_col]);
    py::dict result = grouped("labels", f, groups.ids, groups.texts, plain_label);
    py::object labels = result["labels"];
    PyDict_DelItemString(result.ptr(), "labels");
    return py::make_tuple(labels, result);
}

// The year and month of each parsed creation date, read from the datetime64 values themselves where
// pandas holds them in a numpy array (naive dates, a unit of s, ms, us or ns; NaT is missing). False
// otherwise (dates with a time zone): pandas' own .dt fields are then read.
bool calendar_months(const py::object& dates, std::vector<std::uint8_t>& missing, std::vector<std::int64_t>& years,
                     std::vector<std::int64_t>& months) {
    py::object values = dates.attr("to_numpy")();
    if (!py::isinstance<py::array>(values)) return false;
    py::array array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1 || array.dtype().kind() != 'M') return false;
    const std::string type = py::str(array.dtype());
    std::int64_t per_day = 0;
    if (type == "datetime64[s]") per_day = 86400LL;
    else if (type == "datetime64[ms]") per_day = 86400LL * 1000;
    else if (type == "datetime64[us]") per_day = 86400LL * 1000 * 1000;
    else if (type == "datetime64[ns]") per_day = 86400LL * 1000 * 1000 * 1000;
    else return false;
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> counts = values.attr("view")("int64");
    const std::size_t n = static_cast<std::size_t>(counts.size());
    missing.assign(n, 0);
    years.assign(n, 0);
    months.assign(n, 0);
    const std::int64_t* data = counts.data();
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) {
            if (data[i] == std::numeric_limits<std::int64_t>::min()) {  // NaT
                missing[i] = 1;
                continue;
            }
            core::year_month(data[i], per_day, years[i], months[i]);
        }
    }
    return true;
}

py::dict aggregate_monthly(py::object df) {
    if (is_empty_frame(df)) return empty_result("months");
    py::object dates = pandas().attr("to_datetime")(df["creation_date"], py::arg("errors") = "coerce");
    std::vector<std::uint8_t> missing;
    std::vector<std::int64_t> years, months;
    if (!calendar_months(dates, missing, years, months)) {
        missing = missing_of(dates);
        auto ints_of = [&](const char* part) {
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a =
                dates.attr("dt").attr(part).attr("to_numpy")(py::arg("dtype") = "int64", py::arg("na_value") = 0);
            return std::vector<std::int64_t>(a.data(), a.data() + a.size());
        };
        years = ints_of("year");
        months = ints_of("month");
    }
    std::size_t present = 0;
    for (auto m : missing) present += m ? 0 : 1;
    if (present == 0) return empty_result("months");
    FrameRows f = read_rows(df);
    // Category texts "YYYY-MM": ascending text order is calendar order.
    std::vector<std::int32_t> category(f.rows.count, -1);
    std::vector<std::string> texts;
    std::unordered_map<std::int64_t, std::int32_t> seen;
    for (std::size_t i = 0; i < f.rows.count; ++i) {
        if (missing[i]) continue;
        std::int64_t key = years[i] * 12 + (months[i] - 1);
        auto [it, fresh] = seen.emplace(key, static_cast<std::int32_t>(texts.size()));
        if (fresh) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%04lld-%02lld", static_cast<long long>(years[i]),
                          static_cast<long long>(months[i]));
            texts.emplace_back(buffer);
        }
        category[i] = it->second;
    }
    return grouped("months", f, category, texts, [](const std::string& text) {
        int year = std::stoi(text.substr(0, text.size() - 3));
        int month = std::stoi(text.substr(text.size() - 2));
        return native::py_text(core::month_label(year, month));
    });
}

// The category text of each distinct mode: its bucket's label, or the mode's own text.
std::vector<std::string> fallback_texts(const FrameRows& f) {
    py::dict labels = bucket_labels();
    std::vector<std::string> by_bucket;
    for (const auto& key : f.bucket_keys) {
        py::object label = labels.attr("get")(key);
        if (label.is_none()) throw py::key_error(key);
        by_bucket.push_back(native::str_utf8_of(label));
    }
    std::vector<std::string> out(f.modes.texts.size());
    for (std::size_t t = 0; t < out.size(); ++t) {
        std::int8_t b = f.mode_bucket[t];
        out[t] = b >= 0 ? by_bucket[b] : f.modes.texts[t];
    }
    return out;
}

py::dict aggregate_by_plan(py::object df) {
    if (is_empty_frame(df)) return empty_result("plans");
    FrameRows f = read_rows(df);
    Coded plans = coded_of(df["executed_plan_name"]);
    std::vector<std::string> fallback = fallback_texts(f);
    // One coding of plan texts and fallback texts together: a plan named like a bucket label is the
    // same category.
    std::vector<std::string> texts;
    std::unordered_map<std::string, std::int32_t> index;
    auto code = [&](const std::string& text) {
        auto [it, fresh] = index.emplace(text, static_cast<std::int32_t>(texts.size()));
        if (fresh) texts.push_back(text);
        return it->second;
    };
    std::vector<std::int32_t> plan_category(plans.texts.size(), -1);
    for (std::size_t t = 0; t < plans.texts.size(); ++t) {
        if (!native::python_strip(plans.texts[t]).empty()) plan_category[t] = code(plans.texts[t]);
    }
    std::vector<std::int32_t> mode_category(fallback.size());
    for (std::size_t t = 0; t < fallback.size(); ++t) mode_category[t] = code(fallback[t]);
    std::vector<std::int32_t> category(f.rows.count, -1);
    for (std::size_t i = 0; i < f.rows.count; ++i) {
        std::int32_t p = plans.ids[i];
        if (p >= 0 && plan_category[p] >= 0) {
            category[i] = plan_category[p];
        } else if (std::int32_t m = f.modes.ids[i]; m >= 0) {
            category[i] = mode_category[m];
        }
    }
    return grouped("plans", f, category, texts, plain_label);
}

py::dict aggregate_by_method(py::object df) {
    if (is_empty_frame(df)) return empty_result("methods");
    FrameRows f = read_rows(df);
    std::vector<std::string> texts = fallback_texts(f);
    std::vector<std::int32_t> category(f.modes.ids);
    return grouped("methods", f, category, texts, plain_label);
}

}  // namespace

py::module_ pandas() { return loaded_module("pandas"); }

bool is_empty_frame(const py::object& df) { return df.is_none() || py::len(df) == 0; }

namespace {

// A text of a token column as pandas.to_numeric(errors="coerce") converts it: 'i' an int64, 'f' a float
// (NaN where the text is no number), 'x' anything else (the whole column is then left to pandas).
struct Converted {
    char kind = 'x';
    std::int64_t whole = 0;
    double real = 0.0;
};

// The texts of one frame's token columns already converted, by their UTF-8 form.
using Conversions = std::unordered_map<std::string, Converted, TextHash, std::equal_to<>>;

// pandas.to_numeric of a few texts in one call; their kind is the result's ('i' or 'f'), else 'x'.
std::vector<Converted> converted_texts(const py::list& texts) {
    py::object as_series = pandas().attr("Series")(texts, py::arg("dtype") = "object");
    py::object numbers = pandas().attr("to_numeric")(as_series, py::arg("errors") = "coerce");
    std::string kind = py::str(numbers.attr("dtype").attr("kind"));
    std::vector<Converted> out(py::len(texts));
    if (kind == "i") {
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a = numbers.attr("to_numpy")();
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = {'i', a.data()[k], static_cast<double>(a.data()[k])};
    } else if (kind == "f") {
        py::array_t<double, py::array::c_style | py::array::forcecast> a = numbers.attr("to_numpy")();
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = {'f', 0, a.data()[k]};
    }
    return out;
}

// pandas.to_numeric(errors="coerce") of an object column, element by element as pandas converts them,
// for the values a stored token column holds: exact ints that fit 64 bits, floats, None and texts. A
// text's conversion depends on the text alone: the few distinct texts of a frame are converted by
// pandas one by one (kept in `done` for the frame's other columns), many in one call for the column.
// False, with nothing read, for any other value, for a text pandas makes neither an int64 nor a float64
// of, and for a column that is not of dtype object: pandas then converts the whole column.
bool read_object_tokens(const py::object& column, core::Tokens& tokens, Conversions& done) {
    if (!py::str(column.attr("dtype")).equal(py::str("object"))) return false;
    ObjectColumn values = objects_of(column);
    const std::size_t n = values.size;
    std::vector<std::int64_t> ints(n, 0);
    std::vector<double> reals(n, 0.0);
    bool whole = true;
    std::vector<std::pair<std::size_t, std::string_view>> text_rows;
    py::list fresh_texts;
    std::vector<std::string_view> fresh;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (v == Py_None) {
            whole = false;
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0) return false;
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            ints[i] = x;
            reals[i] = static_cast<double>(x);
        } else if (PyFloat_CheckExact(v)) {
            double d = PyFloat_AS_DOUBLE(v);
            whole = false;
            reals[i] = d != d ? 0.0 : d;
        } else if (PyUnicode_CheckExact(v)) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size);
            if (utf8 == nullptr) {
                PyErr_Clear();
                return false;
            }
            std::string_view text(utf8, static_cast<std::size_t>(size));
            text_rows.emplace_back(i, text);
            if (done.find(text) == done.end() && std::find(fresh.begin(), fresh.end(), text) == fresh.end()) {
                if (fresh.size() < 8) {
                    fresh.push_back(text);
                    fresh_texts.append(py::handle(v));
                }
            }
        } else {
            return false;
        }
    }
    std::vector<Converted> column_texts;  // many distinct texts: the column's texts in one call
    if (fresh.size() < 8) {
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            py::list one;
            one.append(fresh_texts[k]);
            done.emplace(std::string(fresh[k]), converted_texts(one)[0]);
        }
    } else {
        // The call's result kind is theirs all (a float among them makes them all floats, as the
        // column's conversion does): kept for this column only.
        py::list texts;
        for (const auto& row_text : text_rows) texts.append(native::py_text(row_text.second));
        column_texts = converted_texts(texts);
    }
    for (std::size_t k = 0; k < text_rows.size(); ++k) {
        const auto& [row, text] = text_rows[k];
        const Converted& c = column_texts.empty() ? done.find(text)->second : column_texts[k];
        if (c.kind == 'x') return false;
        if (c.kind == 'i') {
            ints[row] = c.whole;
            reals[row] = c.real;
        } else {
            whole = false;
            reals[row] = c.real != c.real ? 0.0 : c.real;
        }
    }
    tokens.whole = whole;
    if (whole) {
        tokens.ints = std::move(ints);
    } else {
        tokens.reals = std::move(reals);
    }
    return true;
}

}  // namespace

void read_tokens(const py::object& df, core::Rows& rows) {
    Conversions done;
    auto read = [&](const char* column, core::Tokens& tokens) {
        py::object stored = df[column];
        if (read_object_tokens(stored, tokens, done)) return;
        py::object values = pandas().attr("to_numeric")(stored, py::arg("errors") = "coerce");
        std::string kind = py::str(values.attr("dtype").attr("kind"));
        tokens.whole = kind == "i" || kind == "u" || kind == "b";
        if (tokens.whole) {
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a =
                values.attr("to_numpy")(py::arg("dtype") = "int64", py::arg("na_value") = 0);
            tokens.ints.assign(a.data(), a.data() + a.size());
        } else {
            py::array_t<double, py::array::c_style | py::array::forcecast> a =
                values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = 0.0);
            tokens.reals.assign(a.data(), a.data() + a.size());
        }
    };
    read("agentic_baseline_input_tokens", rows.baseline_in);
    read("agentic_baseline_output_tokens", rows.baseline_out);
    read("saved_input_tokens", rows.saved_in);
    read("saved_output_tokens", rows.saved_out);
    rows.count = rows.baseline_in.whole ? rows.baseline_in.ints.size() : rows.baseline_in.reals.size();
}

py::object int_of(const core::Sum& sum, bool whole) {
    PyObject* value = whole ? PyLong_FromLongLong(sum.whole) : PyLong_FromDouble(sum.real);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void bind_aggregation(py::module_& m) {
    m.def("_query_execution_overview_dataframe", &query_execution_overview_dataframe,
          "The stamped answers of the six answering-method buckets: a frame of eight columns.");
    m.def("_summarise_execution_overview_by", &summarise_execution_overview_by, py::arg("df"), py::arg("group_col"),
          "(labels, series): the 26 series summed per distinct text of `group_col`.");
    m.def("aggregate_execution_overview_monthly", &aggregate_monthly, py::arg("df"),
          "{'months': [...], series...}: the overview by calendar month, oldest first.");
    m.def("aggregate_execution_overview_by_plan", &aggregate_by_plan, py::arg("df"),
          "{'plans': [...], series...}: by registered plan, plan-less answers under their bucket's label.");
    m.def("aggregate_execution_overview_by_method", &aggregate_by_method, py::arg("df"),
          "{'methods': [...], series...}: by answering method.");
}

}  // namespace kestrum::nessel
