// The plan-savings table read back from the NL Answers, the date-range filter of the engine's reports,
// and the sums of the savings by ISO week, by month and by plan.
#include "savings.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace kestrum::nodrin::savings {

namespace {

// Builds one select over the three deterministic execution modes, runs it, and checks the shape of
// the answer before trusting the table in it. Failures inside the try block end in an empty frame
// with the expected columns, so callers need not tell "no data" from "no answer".
py::object query_savings_dataframe() {
    // Never raises: an older table gets its columns, a failure is its own line.
    state("ensure_savings_columns")();
    py::object answer = loaded_module("kestrum.modules.nlp.models").attr("NLAnswer");
    py::object select = loaded_module("corvane_framework.orm").attr("select");
    py::list modes;
    modes.append(kModeFullDeterministic);
    modes.append(kModeMerrit);
    modes.append(kModeAgenticPlannerDeterministic);
    // This one list sets the order of the selected attributes, the names given to the executor and
    // the check on the result. The renaming by position further down holds only while all three
    // share it.
    py::list columns = savings_column_list();
    py::list selected;
    for (py::handle name : columns) selected.append(answer.attr(name));
    py::object statement = select(*selected).attr("where")(answer.attr("execution_mode").attr("in_")(modes));
    try {
        py::object execute = loaded_module("kestrum.modules.nlp.platform.tamberl").attr("dw_execute_orm");
        py::object result = execute(py::none(), py::none(), statement, py::arg("dw_action") = "",
                                    py::arg("use_db_query_if_available") = false,
                                    py::arg("sql_column_names") = columns);
        // The answer is read by position: the table at index 1 and, when there are at least five
        // items, a success flag at index 4. A shorter answer carries no flag and is judged by its
        // table alone.
        bool sequence = PyTuple_Check(result.ptr()) || PyList_Check(result.ptr());
        if (!sequence || py::len(result) < 2) return empty_savings_frame();
        if (py::len(result) >= 5 && !truthy(result[py::int_(4)])) {
            // The executor caught the error and logged it with the statement.
            log_line("⚠️ Could not query savings data: the query did not run", "YELLOW");
            return empty_savings_frame();
        }
        py::object df = result[py::int_(1)];
        if (df.is_none()) return empty_savings_frame();
        py::list names = df.attr("columns").attr("tolist")();
        // List equality also compares the order, so the same names in another order count as
        // different.
        if (!names.equal(columns)) {
            // No row comes back as a table without columns.
            if (py::len(df) == 0) return empty_savings_frame();
            // Same width but other names: the columns are renamed by position, relying on the
            // select order. The copy keeps the executor's own table unchanged. The 8 has to follow
            // the length of savings_column_list().
            if (py::len(names) == 8) {
                df = df.attr("copy")();
                df.attr("columns") = columns;
            }
        }
        return df;
    } catch (py::error_already_set& e) {
        // Only Exception and its subclasses become an empty table; KeyboardInterrupt and
        // SystemExit pass through.
        if (!e.matches(PyExc_Exception)) throw;
        log_line("⚠️ Could not query savings data: " + error_text(e), "YELLOW");
        return empty_savings_frame();
    }
}

// A bound as a naive UTC timestamp at midnight of its day; None when it does not read as a date.
py::object day_bound(const py::object& value) {
    py::module_ pd = pandas();
    py::object stamp = pd.attr("Timestamp")(value);
    // pandas gives NaT, not an error, for input such as None; text that it cannot parse raises
    // instead and is caught in filter_df_by_date_range().
    if (truthy(pd.attr("isna")(stamp))) return py::none();
    // The conversion to UTC comes before the cut to midnight, so the day is the UTC day:
    // 2025-03-01 00:30 at +02:00 is 2025-02-28 22:30 UTC and gives 2025-02-28.
    if (!stamp.attr("tzinfo").is_none()) stamp = stamp.attr("tz_convert")("UTC").attr("tz_localize")(py::none());
    return stamp.attr("normalize")();
}

py::object filter_df_by_date_range(py::object df, py::object start_date, py::object end_date) {
    // Hands back the very object it was given, not a copy, so a caller that wants to modify the
    // result must copy it first.
    if (df.is_none() || py::len(df) == 0 || (start_date.is_none() && end_date.is_none())) return df;
    py::object out = df.attr("copy")();
    // pandas refuses to order timestamps with a zone against those without, so the column is
    // brought to the same naive UTC form as the bounds. This happens on the copy, leaving the
    // caller's column as it was.
    out.attr("__setitem__")("creation_date", naive_utc_timestamps(out["creation_date"]));
    if (!start_date.is_none()) {
        // Each bound has its own try block: if one cannot be read, out keeps its rows on that side
        // and the other bound still applies.
        try {
            py::object bound = day_bound(start_date);
            if (!bound.is_none()) {
                py::object dates = out["creation_date"];
                // A missing date compares false, so rows without one drop out as soon as either
                // bound is applied.
                out = out[dates.attr("__ge__")(bound)];
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (!end_date.is_none()) {
        try {
            py::object bound = day_bound(end_date);
            if (!bound.is_none()) {
                // The end day is included by comparing strictly below the next midnight: an end of
                // 2025-03-31 keeps 23:59:59.999 of that day and leaves out 2025-04-01 00:00.
                py::object next_day = bound.attr("__add__")(pandas().attr("Timedelta")(py::arg("days") = 1));
                py::object dates = out["creation_date"];
                out = out[dates.attr("__lt__")(next_day)];
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return out;
}

// ---- Grouping, over plain rows ----

enum class RowMode { Deterministic, AgenticPlanner, Other };

// One table row reduced to what the sums need, so that group_rows() works without touching Python
// containers.
struct Row {
    std::string group;
    RowMode mode = RowMode::Other;
    // Set when the baseline source is kSourcePlanner; the row's savings still count, but its
    // baseline stays out of baseline_total.
    bool planner_baseline = false;
    Number baseline_in, baseline_out, saved_in, saved_out;
};

// The position is the index into Grouped::series, so group_rows() and summarise() depend on this
// order.
constexpr std::array<const char*, 5> kSeriesKeys{"det_input", "det_output", "agp_input", "agp_output",
                                                 "baseline_total"};

// series[k][i] is the sum of series k for labels[i].
struct Grouped {
    std::vector<std::string> labels;
    std::array<std::vector<Number>, 5> series;
};

// Labels in code-point order (the byte order of UTF-8) and, per label, the five sums in row order.
Grouped group_rows(const std::vector<Row>& rows) {
    Grouped g;
    for (const Row& r : rows) g.labels.push_back(r.group);
    // std::unique removes neighbouring duplicates only, so the sort has to come first: b, a, b
    // becomes a, b, b and then a, b.
    std::sort(g.labels.begin(), g.labels.end());
    g.labels.erase(std::unique(g.labels.begin(), g.labels.end()), g.labels.end());
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < g.labels.size(); ++i) index[g.labels[i]] = i;
    // Starts each series at zero for each label, so all five have the length of labels and a plan
    // run in one mode shows 0 for the other.
    for (auto& s : g.series) s.assign(g.labels.size(), Number{});
    for (const Row& r : rows) {
        // Finds an existing entry each time, because the labels were collected from these same
        // rows.
        std::size_t i = index[r.group];
        if (r.mode == RowMode::Deterministic) {
            g.series[0][i].add(r.saved_in);
            g.series[1][i].add(r.saved_out);
        } else if (r.mode == RowMode::AgenticPlanner) {
            g.series[2][i].add(r.saved_in);
            g.series[3][i].add(r.saved_out);
        }
        // Independent of the mode: a row in mode Other adds no savings but still adds its
        // baseline. For example, a Deterministic row with baseline 100 + 20 and savings 60 and 10
        // adds 60 to det_input, 10 to det_output and 120 to baseline_total.
        if (!r.planner_baseline) {
            Number total = r.baseline_in;
            total.add(r.baseline_out);
            g.series[4][i].add(total);
        }
    }
    return g;
}

// A stored token value as a number: numbers as they are, numeric text parsed, anything else 0.
Number token_value(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        // Integer text is tried first, so a long run of digits is not rounded through a double.
        // "12" stops here, "12.5" falls through to the float parse, and "abc" fails both and gives
        // 0.
        PyObject* as_int = PyLong_FromUnicodeObject(value.ptr(), 10);
        if (as_int != nullptr) return number_of(py::reinterpret_steal<py::object>(as_int));
        // The failed parse leaves a Python exception pending; it must be cleared before the next
        // call into the interpreter.
        PyErr_Clear();
        PyObject* as_float = PyFloat_FromString(value.ptr());
        if (as_float != nullptr) return number_of(py::reinterpret_steal<py::object>(as_float));
        PyErr_Clear();
        return Number{};
    }
    return number_of(value);
}

py::list column_values(const py::object& df, const char* name) { return df[py::str(name)].attr("tolist")(); }

// isna() covers None, NaN and NaT alike, which a comparison with None would not.
py::list column_missing(const py::object& df, const char* name) {
    return df[py::str(name)].attr("isna")().attr("tolist")();
}

// Makes new lists on each call, so a caller that changes one result does not affect another.
py::dict empty_series() {
    py::dict series;
    for (const char* key : kSeriesKeys) series[key] = py::list();
    return series;
}

// Turns the columns into parallel lists, filters and converts them row by row, and leaves the
// summing to group_rows(). The labels and the five lists returned have equal length and order.
std::pair<py::list, py::dict> summarise(const py::object& df, const py::object& group_col) {
    if (frame_empty(df)) return {py::list(), empty_series()};
    py::list groups = df[group_col].attr("tolist")();
    py::list groups_missing = df[group_col].attr("isna")().attr("tolist")();
    py::list modes = column_values(df, "execution_mode");
    py::list sources = column_values(df, "baseline_source");
    py::list sources_missing = column_missing(df, "baseline_source");
    py::list baseline_in = column_values(df, "agentic_baseline_input_tokens");
    py::list baseline_out = column_values(df, "agentic_baseline_output_tokens");
    py::list saved_in = column_values(df, "saved_input_tokens");
    py::list saved_out = column_values(df, "saved_output_tokens");
    std::vector<Row> rows;
    const Py_ssize_t n = py::len(groups);
    rows.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A row without a baseline source has nothing to measure savings against, so it adds to no
        // series, and a group made up of such rows gets no label.
        if (truthy(sources_missing[i]) || equals_text(sources[i], kSourceNone)) continue;
        if (truthy(groups_missing[i])) continue;
        py::str text(groups[i]);
        // Blank text is only tested for here; the label keeps its own spacing, so "Plan A" and
        // "Plan A " are two groups.
        if (py::len(text.attr("strip")()) == 0) continue;
        Row r;
        r.group = text.cast<std::string>();
        py::handle mode = modes[i];
        if (equals_text(mode, kModeFullDeterministic) || equals_text(mode, kModeMerrit)) {
            r.mode = RowMode::Deterministic;
        } else if (equals_text(mode, kModeAgenticPlannerDeterministic)) {
            r.mode = RowMode::AgenticPlanner;
        }
        r.planner_baseline = equals_text(sources[i], kSourcePlanner);
        r.baseline_in = token_value(baseline_in[i]);
        r.baseline_out = token_value(baseline_out[i]);
        r.saved_in = token_value(saved_in[i]);
        r.saved_out = token_value(saved_out[i]);
        rows.push_back(std::move(r));
    }
    // When all rows were passed over, the result has the same shape as for an empty table.
    if (rows.empty()) return {py::list(), empty_series()};
    Grouped g = group_rows(rows);
    py::list labels;
    for (const std::string& label : g.labels) labels.append(py::str(label));
    py::dict series;
    for (std::size_t k = 0; k < kSeriesKeys.size(); ++k) {
        py::list values;
        // The fraction is dropped from the finished sum of a label, not from each row.
        for (const Number& sum : g.series[k]) values.append(sum.truncated());
        series[kSeriesKeys[k]] = values;
    }
    return {labels, series};
}

py::tuple summarise_savings_by(py::object df, py::object group_col) {
    auto [labels, series] = summarise(df, group_col);
    return py::make_tuple(labels, series);
}

// Puts labels and series side by side in one mapping, the form that savings_chart() reads. Copying
// by kSeriesKeys makes a missing series raise here.
py::dict aggregate(const char* label_key, const py::list& labels, const py::dict& series) {
    py::dict out;
    out[label_key] = labels;
    for (const char* key : kSeriesKeys) out[key] = series[key];
    return out;
}

py::dict empty_aggregate(const char* label_key) { return aggregate(label_key, py::list(), empty_series()); }

// The rows with a readable creation date, as naive UTC timestamps; None when none is left.
py::object dated_rows(const py::object& df) {
    if (frame_empty(df)) return py::none();
    // The callers add a week or month column to the result; working on a copy keeps that out of
    // their argument.
    py::object out = df.attr("copy")();
    out.attr("__setitem__")("creation_date", naive_utc_timestamps(out["creation_date"]));
    py::list subset;
    subset.append("creation_date");
    // Has to follow the conversion, since only then do unreadable dates show up as missing values.
    out = out.attr("dropna")(py::arg("subset") = subset);
    if (py::len(out) == 0) return py::none();
    return out;
}

py::dict aggregate_weekly_savings(py::object df) {
    py::object dated = dated_rows(df);
    if (dated.is_none()) return empty_aggregate("weeks");
    py::object iso = dated["creation_date"].attr("dt").attr("isocalendar")();
    // Takes the ISO year, not the calendar year, because the two differ around New Year:
    // 2024-12-30 belongs to 2025-W01.
    py::object year = iso["year"].attr("astype")("int64").attr("astype")("str");
    // The leading zero makes text order equal time order: "2025-W07" sorts before "2025-W10",
    // while "2025-W7" would sort after it.
    py::object week = iso["week"].attr("astype")("int64").attr("astype")("str").attr("str").attr("zfill")(2);
    dated.attr("__setitem__")("week", year.attr("__add__")("-W").attr("__add__")(week));
    auto [labels, series] = summarise(dated, py::str("week"));
    return aggregate("weeks", labels, series);
}

constexpr std::array<const char*, 12> kMonthAbbreviations{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "%Y-%m" as "%b-%Y", with the English month names whatever the locale.
std::string month_label(const std::string& key) {
    // "2025-03" splits into month 3, index 2 in the table, and the year, giving "Mar-2025". A
    // month outside 1 to 12 makes at() throw.
    std::size_t dash = key.rfind('-');
    int month = std::stoi(key.substr(dash + 1));
    return std::string(kMonthAbbreviations.at(static_cast<std::size_t>(month - 1))) + "-" + key.substr(0, dash);
}

py::dict aggregate_monthly_savings(py::object df) {
    py::object dated = dated_rows(df);
    if (dated.is_none()) return empty_aggregate("months");
    // Grouped under a year-first key because summarise() sorts labels as text; "Apr-2025" would
    // otherwise come before "Jan-2025".
    dated.attr("__setitem__")("month", dated["creation_date"].attr("dt").attr("strftime")("%Y-%m"));
    auto [keys, series] = summarise(dated, py::str("month"));
    py::list labels;
    // Renamed one for one in the same order, so the positions in the series still fit.
    for (py::handle key : keys) labels.append(py::str(month_label(key.cast<std::string>())));
    return aggregate("months", labels, series);
}

// Does not look at creation_date, so rows without a readable date count here although the weekly
// and monthly sums drop them.
py::dict aggregate_savings_by_plan(py::object df) {
    auto [labels, series] = summarise(df, py::str("executed_plan_name"));
    return aggregate("plans", labels, series);
}

}  // namespace

void bind_savings_reports(py::module_& m) {
    // The chart functions find this reader, the date filter and the aggregations under the names
    // given here, so renaming one means changing the matching state() lookup as well.
    m.def("_varrick_dataframe", &query_savings_dataframe,
          "The savings table: one row per NL Answer of a deterministic execution, eight columns (an empty "
          "table with them when the read fails).");
    m.def("_filter_df_by_date_range", &filter_df_by_date_range, py::arg("df"), py::arg("start_date") = py::none(),
          py::arg("end_date") = py::none(),
          "The rows whose creation_date lies from the start day to the end day, both included (dates compared "
          "as naive UTC); an unreadable bound is ignored; the table itself when nothing is filtered.");
    m.def("_summarise_savings_by", &summarise_savings_by, py::arg("df"), py::arg("group_col"),
          "(labels, series): the sorted group texts and the five per-label sums of the savings table.");
    m.def("aggregate_weekly_savings", &aggregate_weekly_savings, py::arg("df"),
          "The savings summed by ISO week (2025-W07 labels).");
    m.def("aggregate_monthly_savings", &aggregate_monthly_savings, py::arg("df"),
          "The savings summed by month (Mar-2025 labels, in calendar order).");
    m.def("aggregate_savings_by_plan", &aggregate_savings_by_plan, py::arg("df"),
          "The savings summed by executed plan (sorted plan keys).");
}

}  // namespace kestrum::nodrin::savings
