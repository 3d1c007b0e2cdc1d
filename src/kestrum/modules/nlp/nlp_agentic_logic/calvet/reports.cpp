// The confidence frame of stamped answers, its cleaning, the six aggregations the charts draw and
// the two KPI summaries. Rows are read out of the frame once; grouping and averaging run over
// plain vectors.
#include "calvet.hpp"
#include "kestrum/native/interned_text.hpp"

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kestrum::calvet {

namespace {

// The order must match the select list in query_confidence_dataframe, because a returned frame may
// be renamed by position. A new column also means changing the select and the column count checked
// there.
const char* const kColumns[] = {"creation_date", "answer_confidence", "answering_method_type",
                                "answering_method", "executed_plan_name", "database_alias"};
constexpr const char* kLocalDatabase = "Local App Database";

py::module_ pandas() { return loaded_module("pandas"); }

py::list column_list() {
    py::list columns;
    for (const char* c : kColumns) columns.append(c);
    return columns;
}

py::object empty_frame() { return pandas().attr(KS("DataFrame"))(py::arg("columns") = column_list()); }

// Accepts None as well as a frame without rows, so the aggregations can be called with either.
bool is_empty_frame(const py::object& df) { return df.is_none() || py::len(df) == 0; }

// Uses Python's own round, so the value comes back as a Python float rounded as Python code would
// do it: 0.87654 at 4 digits gives 0.8765.
py::object round_to(double value, int digits) {
    return loaded_module("builtins").attr(KS("round"))(py::float_(value), digits);
}

// Prepares the columns, builds the statement, then runs it. Once execution starts, an ordinary
// failure is logged and becomes an empty frame that still has the six columns, so callers can go
// on. Errors from the first step or from building the statement are outside that try and reach the
// caller.
py::object query_confidence_dataframe() {
    // Must come before the query, which names the confidence columns.
    state("ensure_confidence_columns")();
    try {
        // The plan-name column is the savings guard's: run it first where that guard exists. Its
        // failures are its own to report; the read below then reports what it cannot read.
        py::object savings = loaded_module("kestrum.modules.nlp.nlp_agentic_logic.nodrin");
        savings.attr(KS("ensure_savings_columns"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object models = loaded_module("kestrum.modules.nlp.models");
    py::object answer = models.attr(KS("NLAnswer"));
    py::object connector = models.attr(KS("DbConnector"));
    py::object select = loaded_module("corvane_framework.orm").attr(KS("select"));
    // The inner join leaves out answers without a linked sentence, while the outer join keeps
    // answers without a connector; their alias is null and aliases_of later turns it into the
    // local database. An answer with two connectors gives two rows and so weighs twice in the
    // averages. The is_not call is the ORM's form of SQL IS NOT NULL, which a Python comparison
    // with None could not express here.
    py::object statement = select(answer.attr(KS("creation_date")), answer.attr(KS("answer_confidence")),
                                  answer.attr(KS("answering_method_type")), answer.attr(KS("answering_method")),
                                  answer.attr(KS("executed_plan_name")), connector.attr(KS("database_alias")))
                               .attr(KS("select_from"))(answer)
                               .attr(KS("join"))(answer.attr(KS("nl_sentences")))
                               .attr(KS("outerjoin"))(answer.attr(KS("db_connectors")))
                               .attr(KS("where"))(answer.attr(KS("answer_confidence")).attr(KS("is_not"))(py::none()));
    py::list columns = column_list();
    try {
        py::object execute = loaded_module("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_execute_orm"));
        py::object result = execute(py::none(), py::none(), statement, py::arg("dw_action") = "",
                                    py::arg("use_db_query_if_available") = false, py::arg("sql_column_names") = columns);
        bool sequence = PyTuple_Check(result.ptr()) || PyList_Check(result.ptr());
        // The frame is expected at index 1, so anything that is not a tuple or list of at least
        // two items counts as no data.
        if (!sequence || py::len(result) < 2) return empty_frame();
        // Where there is a fifth item it is read as the success flag. Shorter results carry none
        // and are taken as they are.
        if (py::len(result) >= 5 && !truthy(result[py::int_(4)])) {
            log_line(1, "⚠️ Could not query confidence data: the query did not run", "YELLOW");
            return empty_frame();
        }
        py::object df = result[py::int_(1)];
        if (df.is_none()) return empty_frame();
        py::list names = df.attr(KS("columns")).attr(KS("tolist"))();
        // Names are replaced by position, which is right only when all six columns came back in
        // select order. With another count the frame keeps the names it has.
        if (!names.equal(columns) && py::len(names) == 6) df.attr(KS("columns")) = columns;
        return df;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "⚠️ Could not query confidence data: " + error_text(e), "YELLOW");
        return empty_frame();
    }
}

// Works on a copy, so the caller's frame keeps its rows and types. A confidence such as "abc"
// becomes NaN through the coercion and its row is dropped with the missing ones. Dropping rows
// leaves gaps in the index, which does no harm because later steps read columns as plain lists by
// position.
py::object prepare_df(py::object df) {
    py::object copy = df.attr(KS("copy"))();
    copy["answer_confidence"] = pandas().attr(KS("to_numeric"))(copy["answer_confidence"], py::arg("errors") = "coerce");
    py::list subset;
    subset.append("answer_confidence");
    return copy.attr(KS("dropna"))(py::arg("subset") = subset);
}

// One column of a frame as optional texts (missing values are nullopt).
std::vector<std::optional<std::string>> texts_of(const py::object& df, const char* column) {
    py::list values = df[column].attr(KS("tolist"))();
    py::list missing = df[column].attr(KS("isna"))().attr(KS("tolist"))();
    std::vector<std::optional<std::string>> out;
    out.reserve(py::len(values));
    for (std::size_t i = 0; i < py::len(values); ++i) {
        if (truthy(missing[i])) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(text_of(values[i]));
        }
    }
    return out;
}

// Expects a frame that has been through _prepare_df: the cast to float64 needs numeric values, and
// a NaN left in would turn the mean of its whole group into NaN.
std::vector<double> confidences_of(const py::object& df) {
    py::list values = df["answer_confidence"].attr(KS("astype"))("float64").attr(KS("tolist"))();
    std::vector<double> out;
    out.reserve(py::len(values));
    for (py::handle v : values) out.push_back(PyFloat_AsDouble(v.ptr()));
    return out;
}

struct Mean {
    double sum = 0.0;
    std::size_t count = 0;
    void add(double v) { sum += v, ++count; }
    // Only meaningful after at least one add, since with a zero count this is 0/0. Callers test
    // the count or use groups that exist only because a row was added.
    double value() const { return sum / static_cast<double>(count); }
};

// The aliases of a frame, an empty alias standing for the host database.
std::vector<std::string> aliases_of(const py::object& df) {
    std::vector<std::string> out;
    for (auto& alias : texts_of(df, "database_alias")) {
        out.push_back(alias && !alias->empty() ? *alias : std::string(kLocalDatabase));
    }
    return out;
}

const std::vector<std::string> kKnownTypes{"deterministic", "probabilistic", "hybrid"};
const std::vector<std::string> kKnownMethods{"native_svo_sro", "deterministic_plan", "merrit",
                                              "agentic_plan_deterministic_exec", "workflow_agent",
                                              "direct_llm", "pandasai"};

// Known values that occur, in their fixed order; then (all_others) or else (when no known one
// occurs) the other distinct values, ascending.
std::vector<std::string> ordered_keys(const std::set<std::string>& present, const std::vector<std::string>& known,
                                      bool others_always) {
    std::vector<std::string> keys;
    for (const auto& k : known) {
        if (present.count(k)) keys.push_back(k);
    }
    if (others_always || keys.empty()) {
        for (const auto& k : present) {
            if (std::find(known.begin(), known.end(), k) == known.end()) keys.push_back(k);
        }
    }
    return keys;
}

// The table is a dict on the module, looked up by name at each call. A key it lacks serves as its
// own label, and the translation is applied last in both cases.
py::object label_of(const char* table, const std::string& key) {
    py::object label = state(table).attr(KS("get"))(key);
    if (label.is_none()) label = py::str(key);
    return state("_")(label);
}

// Gives callers the same keys as a filled result, each with an empty list, so a chart without data
// needs no special case.
py::dict empty_result(std::initializer_list<const char*> keys) {
    py::dict result;
    for (const char* k : keys) result[k] = py::list();
    return result;
}

// A one-key aggregation: labels and means of the rows whose key is present, in key order.
py::dict one_key(const char* label_key, const std::vector<std::optional<std::string>>& keys,
                 const std::vector<double>& confidence, const std::vector<std::string>& order,
                 const std::function<py::object(const std::string&)>& label) {
    std::map<std::string, Mean> groups;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i]) groups[*keys[i]].add(confidence[i]);
    }
    py::list labels, values;
    for (const auto& key : order) {
        labels.append(label(key));
        auto it = groups.find(key);
        values.append(it == groups.end() ? py::object(py::int_(0)) : round_to(it->second.value(), 4));
    }
    py::dict result;
    result[label_key] = labels;
    result["confidence"] = values;
    return result;
}

// Groups by a sortable month key and shows a readable label. Dates are cleaned after the
// confidences, so a row needs both to count.
py::dict aggregate_by_month(py::object df) {
    py::dict empty = empty_result({"months", "confidence"});
    if (is_empty_frame(df)) return empty;
    // Called through the module and not directly, so a _prepare_df replaced from Python is
    // honoured. The other aggregations and the summaries do the same.
    df = state("_prepare_df")(df);
    // A date that cannot be parsed becomes NaT and is dropped below. This is also why every month
    // key can later be dereferenced without a check.
    df["creation_date"] = pandas().attr(KS("to_datetime"))(df["creation_date"], py::arg("errors") = "coerce");
    py::list subset;
    subset.append("creation_date");
    df = df.attr(KS("dropna"))(py::arg("subset") = subset);
    if (py::len(df) == 0) return empty;
    // Year before month makes text order equal calendar order: 2024-12 sorts before 2025-01.
    // Sorting by the labels would put Apr-2025 before Jan-2025.
    df["month_key"] = df["creation_date"].attr(KS("dt")).attr(KS("strftime"))("%Y-%m");
    df["month_label"] = df["creation_date"].attr(KS("dt")).attr(KS("strftime"))("%b-%Y");
    auto keys = texts_of(df, "month_key");
    auto labels = texts_of(df, "month_label");
    std::map<std::string, std::string> label_of_key;
    std::set<std::string> present;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        present.insert(*keys[i]);
        // Rows of the same month carry the same label, so keeping the first one is enough.
        label_of_key.emplace(*keys[i], *labels[i]);
    }
    std::vector<std::string> order(present.begin(), present.end());
    return one_key("months", keys, confidences_of(df), order,
                   [&](const std::string& k) { return py::str(label_of_key[k]); });
}

// Rows without a method type are skipped. Types outside the known three are shown only if none of
// the three occurs.
py::dict aggregate_by_method_type(py::object df) {
    py::dict empty = empty_result({"method_types", "confidence"});
    if (is_empty_frame(df)) return empty;
    df = state("_prepare_df")(df);
    auto keys = texts_of(df, "answering_method_type");
    std::set<std::string> present;
    for (auto& k : keys) {
        if (k) present.insert(*k);
    }
    if (present.empty()) return empty;
    return one_key("method_types", keys, confidences_of(df), ordered_keys(present, kKnownTypes, false),
                   [](const std::string& k) { return label_of("_METHOD_TYPE_LABELS", k); });
}

py::dict aggregate_by_plan(py::object df) {
    py::dict empty = empty_result({"plans", "confidence"});
    if (is_empty_frame(df)) return empty;
    df = state("_prepare_df")(df);
    auto keys = texts_of(df, "executed_plan_name");
    std::set<std::string> present;
    for (auto& k : keys) {
        // A plan name of blanks alone is treated as missing, which keeps it out of the groups and
        // out of the order. Other names are kept as stored, so "A" and " A" remain two plans.
        if (k && py::len(py::str(*k).attr(KS("strip"))()) == 0) k.reset();
        if (k) present.insert(*k);
    }
    if (present.empty()) return empty;
    std::vector<std::string> order(present.begin(), present.end());
    return one_key("plans", keys, confidences_of(df), order, [](const std::string& k) { return py::str(k); });
}

// Each row has a database here, as aliases_of fills in the missing ones. If cleaning leaves no
// rows, the order is empty and the result holds empty lists, the same as for an empty frame.
py::dict aggregate_by_database(py::object df) {
    py::dict empty = empty_result({"databases", "confidence"});
    if (is_empty_frame(df)) return empty;
    df = state("_prepare_df")(df);
    std::vector<std::optional<std::string>> keys;
    std::set<std::string> present;
    for (auto& alias : aliases_of(df)) {
        keys.emplace_back(alias);
        present.insert(alias);
    }
    std::vector<std::string> order(present.begin(), present.end());
    return one_key("databases", keys, confidences_of(df), order, [](const std::string& k) { return py::str(k); });
}

// Builds a matrix with one row per database and one column per series value, in the order of the
// two label lists. With databases A and B and the types deterministic and hybrid, [[0.9, 0.0],
// [0.0, 0.7]] says that A has only deterministic answers and B only hybrid ones.
py::dict crosstab(py::object df, const char* column, const char* series_key, const std::vector<std::string>& known,
                  bool others_always, const char* label_table) {
    py::dict empty = empty_result({"databases", series_key, "confidence_matrix"});
    if (is_empty_frame(df)) return empty;
    df = state("_prepare_df")(df);
    auto series = texts_of(df, column);
    auto aliases = aliases_of(df);
    auto confidence = confidences_of(df);
    std::map<std::pair<std::string, std::string>, Mean> groups;
    std::set<std::string> present_series, present_aliases;
    for (std::size_t i = 0; i < series.size(); ++i) {
        // A row without a series value is skipped before its alias is noted, so a database having
        // only such rows does not appear at all.
        if (!series[i]) continue;
        present_series.insert(*series[i]);
        present_aliases.insert(aliases[i]);
        groups[{aliases[i], *series[i]}].add(confidence[i]);
    }
    if (present_series.empty()) return empty;
    std::vector<std::string> order = ordered_keys(present_series, known, others_always);
    py::list databases, labels, matrix;
    // Labels and cells both walk the same order vector, which keeps each label above its own
    // column.
    for (const auto& s : order) labels.append(label_of(label_table, s));
    for (const auto& alias : present_aliases) {
        databases.append(alias);
        py::list row;
        for (const auto& s : order) {
            auto it = groups.find({alias, s});
            // A pair without answers is shown as 0.0, which a reader of the matrix cannot tell
            // from a true mean of zero.
            row.append(it == groups.end() ? py::object(py::float_(0.0)) : round_to(it->second.value(), 4));
        }
        matrix.append(row);
    }
    py::dict result;
    result["databases"] = databases;
    result[series_key] = labels;
    result["confidence_matrix"] = matrix;
    return result;
}

py::dict aggregate_by_database_method_type(py::object df) {
    return crosstab(df, "answering_method_type", "method_types", kKnownTypes, false, "_METHOD_TYPE_LABELS");
}

// Unlike the method types, methods outside the known list always get a column, placed after the
// known ones.
py::dict aggregate_by_database_method(py::object df) {
    return crosstab(df, "answering_method", "methods", kKnownMethods, true, "ANSWER_METHOD_LABELS");
}

// Normalised texts of a column: str, stripped, lower-cased (a missing value becomes its text form).
std::vector<std::string> normalised(const py::object& df, const char* column) {
    py::list values = df[column].attr(KS("astype"))("str").attr(KS("str")).attr(KS("strip"))().attr(KS("str")).attr(KS("lower"))().attr(KS("tolist"))();
    std::vector<std::string> out;
    for (py::handle v : values) out.push_back(text_of(v));
    return out;
}

// Turns a mean from 0 to 1 into a percentage with one decimal: 0.8734 gives 87.3. The mean must
// hold at least one value.
py::object percent(const Mean& mean) { return round_to(mean.value() * 100.0, 1); }

// Zeros go in first, so each early return hands back a complete set of keys. Confidences 1.0 and
// 0.9 (deterministic) and 0.6 (probabilistic) give an average of 83.3, deterministic 95.0,
// probabilistic 60.0, a total of 3 and a deterministic share of 66.7.
py::dict build_confidence_summary(py::object start_date, py::object end_date) {
    py::dict summary;
    summary["average_confidence"] = 0.0;
    summary["deterministic_confidence"] = 0.0;
    summary["probabilistic_confidence"] = 0.0;
    summary["total_answers"] = 0;
    summary["deterministic_pct"] = 0.0;
    py::object df = state("_confidence_df")(start_date, end_date);
    if (is_empty_frame(df)) return summary;
    df = state("_prepare_df")(df);
    std::size_t total = py::len(df);
    summary["total_answers"] = total;
    // Cleaning can remove the last rows of a frame that was not empty, and the divisions below
    // need a total above zero.
    if (total == 0) return summary;
    auto confidence = confidences_of(df);
    auto types = normalised(df, "answering_method_type");
    Mean all, deterministic, probabilistic;
    for (std::size_t i = 0; i < total; ++i) {
        all.add(confidence[i]);
        // Other types, hybrid among them, count in the average and the total but in neither of the
        // two separate figures.
        if (types[i] == "deterministic") deterministic.add(confidence[i]);
        if (types[i] == "probabilistic") probabilistic.add(confidence[i]);
    }
    summary["average_confidence"] = percent(all);
    if (deterministic.count) summary["deterministic_confidence"] = percent(deterministic);
    if (probabilistic.count) summary["probabilistic_confidence"] = percent(probabilistic);
    summary["deterministic_pct"] =
        round_to(static_cast<double>(deterministic.count) / static_cast<double>(total) * 100.0, 1);
    return summary;
}

// Like build_confidence_summary, but limited to the methods listed in _PLAN_MANAGER_METHODS and
// split by method name instead of method type. It reports no deterministic share.
py::dict build_deterministic_plans_confidence_summary(py::object start_date, py::object end_date) {
    py::dict summary;
    summary["average_confidence"] = 0.0;
    summary["deterministic_confidence"] = 0.0;
    summary["probabilistic_confidence"] = 0.0;
    summary["total_answers"] = 0;
    py::object relevant = state("_PLAN_MANAGER_METHODS");
    py::object df = state("_confidence_df")(start_date, end_date);
    if (is_empty_frame(df)) return summary;
    df = state("_prepare_df")(df);
    auto confidence = confidences_of(df);
    auto methods = normalised(df, "answering_method");
    Mean all, deterministic, probabilistic;
    for (std::size_t i = 0; i < methods.size(); ++i) {
        // A method outside the list adds to no figure, not even the total.
        if (PySequence_Contains(relevant.ptr(), py::str(methods[i]).ptr()) != 1) continue;
        all.add(confidence[i]);
        // A listed method named in neither of these two tests still counts in the overall average
        // and the total.
        if (methods[i] == "deterministic_plan" || methods[i] == "merrit") deterministic.add(confidence[i]);
        if (methods[i] == "workflow_agent") probabilistic.add(confidence[i]);
    }
    // Counts the rows that passed the filter, not the rows of the frame, so it can be 0 although
    // the frame holds answers.
    summary["total_answers"] = all.count;
    if (all.count == 0) return summary;
    summary["average_confidence"] = percent(all);
    if (deterministic.count) summary["deterministic_confidence"] = percent(deterministic);
    if (probabilistic.count) summary["probabilistic_confidence"] = percent(probabilistic);
    return summary;
}

}  // namespace

// The underscore names are registered too because the code above reaches _prepare_df through the
// module; without that entry the aggregations would fail on the lookup.
void bind_reports(py::module_& m) {
    m.def("_query_confidence_dataframe", &query_confidence_dataframe,
          "Every confidence-stamped answer (one row per linked sentence and connector), six columns.");
    m.def("_prepare_df", &prepare_df, py::arg("df"), "A copy with numeric confidences, rows without one dropped.");
    m.def("aggregate_confidence_by_month", &aggregate_by_month, py::arg("df"));
    m.def("aggregate_confidence_by_method_type", &aggregate_by_method_type, py::arg("df"));
    m.def("aggregate_confidence_by_plan", &aggregate_by_plan, py::arg("df"));
    m.def("aggregate_confidence_by_database", &aggregate_by_database, py::arg("df"));
    m.def("aggregate_confidence_by_database_method_type", &aggregate_by_database_method_type, py::arg("df"));
    m.def("aggregate_confidence_by_database_method", &aggregate_by_database_method, py::arg("df"));
    m.def("build_confidence_summary", &build_confidence_summary, py::arg("start_date") = py::none(),
          py::arg("end_date") = py::none(), "The confidence KPI cards of all answering methods.");
    m.def("build_deterministic_plans_confidence_summary", &build_deterministic_plans_confidence_summary,
          py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
          "The confidence KPI cards of the plan-related answering methods.");
}

}  // namespace kestrum::calvet
