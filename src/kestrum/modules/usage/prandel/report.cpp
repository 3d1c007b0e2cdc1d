// Report assembly: whether a report is due and its 13 members. Nothing of the bookkeeping is written here.
#include <map>

#include "kestrum/native/py_bridge.hpp"
#include "prandel.hpp"

namespace kestrum::prandel {

namespace {

// True for None and for falsy values such as an empty text.
bool empty_text(py::handle value) { return value.is_none() || !PyObject_IsTrue(value.ptr()); }

// Counts in memory, one row per answer. Rows labelled a, b, a in one week give {"a": 2, "b": 1}
// under that week's key.
py::dict answers_by_week(py::object session, py::object since, py::object until) {
    py::object model = native::import_attr("kestrum.modules.nlp.models", "NLAnswer");
    py::object created = model.attr("creation_date");
    // The column order matters: rows are read by position below, 0 for the date, 1 for the method,
    // 2 for its type.
    py::object statement = state("select")(created, model.attr("answering_method"), model.attr("answering_method_type"))
                               .attr("where")(created.attr("__ge__")(since), created.attr("__lt__")(until));
    py::list rows = session.attr("exec")(statement).attr("all")();
    // Week key -> labels in the order first met, with their counts.
    struct Week {
        std::vector<std::string> texts;
        std::vector<py::object> labels;
        std::vector<long long> counts;
    };
    // The map sorts its keys, and the two-digit week makes text order match time order: W09 comes
    // before W10.
    std::map<std::string, Week> weeks;
    for (py::handle row : rows) {
        py::tuple calendar = row[py::int_(0)].attr("isocalendar")();
        // The ISO year can differ from the calendar year: a Monday 30 December belongs to week 1
        // of the following ISO year.
        std::string key = iso_week_key(py::cast<std::int64_t>(calendar[0]), py::cast<std::int64_t>(calendar[1]));
        py::object method = row[py::int_(1)];
        if (empty_text(method)) method = row[py::int_(2)];
        // Reduced to a safe label before counting, so differing unsafe names add up under "other".
        py::object label = safe_label(method);
        std::string text = py::cast<std::string>(label);
        Week& week = weeks[key];
        std::size_t i = 0;
        while (i < week.texts.size() && week.texts[i] != text) ++i;
        if (i == week.texts.size()) {
            week.texts.push_back(text);
            week.labels.push_back(label);
            week.counts.push_back(0);
        }
        ++week.counts[i];
    }
    py::dict result;
    for (auto& [key, week] : weeks) {
        py::dict labels;
        for (std::size_t i = 0; i < week.labels.size(); ++i) labels[week.labels[i]] = py::int_(week.counts[i]);
        result[py::str(key)] = labels;
    }
    return result;
}

py::str app_version() {
    py::object variable = state("APP_VERSION_ENV");
    py::object value = native::loaded_module("os").attr("environ").attr("get")(variable, "").attr("strip")();
    // A variable holding only blanks is empty after strip and counts as unset.
    if (PyObject_IsTrue(value.ptr())) return value;
    py::module_ metadata = py::module_::import("importlib.metadata");
    for (const char* distribution : {"kestrum-pavrel", "kestrum"}) {
        try {
            py::object version = metadata.attr("version")(distribution);
            // Name and version are joined by a blank; the User-Agent later takes the last word.
            return py::str(std::string(distribution) + " " + py::cast<std::string>(py::str(version)));
        } catch (py::error_already_set& e) {
            // A distribution that is not installed moves on to the next name; other errors are
            // raised.
            if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
        }
    }
    return py::str("unknown");
}

// A duration in whole microseconds.
std::int64_t microseconds(py::handle duration) {
    // One microsecond is timedelta's resolution, so the division is exact: WEEKLY's 7 days become
    // 604,800,000,000.
    py::object unit = native::loaded_module("datetime").attr("timedelta")(py::arg("microseconds") = 1);
    return py::cast<std::int64_t>(duration.attr("__floordiv__")(unit));
}

py::object day(py::handle value) {
    if (value.is_none()) return py::none();
    // Calls date's isoformat even on a datetime, whose own version would add the time of day; the
    // report carries the day alone.
    return native::loaded_module("datetime").attr("date").attr("isoformat")(value);
}

// Reads the state and returns a report or None; send_due_report advances the bookkeeping after
// delivery.
py::object build_report(py::object session, py::object now, bool only_if_due) {
    if (now.is_none()) now = utc_now_naive();
    py::object row = state("onboarding").attr("get_state")(session);
    py::object installed = state("_installed_at")(session);
    if (installed.is_none()) return py::none();
    py::object dates = state("_milestone_dates")(session, installed);

    std::vector<std::string> known = milestone_names();
    std::vector<std::string> reported = read_stored_milestones(row.attr("reported_milestones"));
    std::vector<bool> reached;
    // dates must have a key for every name in MILESTONES; a None value means not reached yet.
    for (const auto& name : known) reached.push_back(!dates[py::str(name)].is_none());
    std::vector<std::string> fresh = new_milestones(known, reached, reported);

    py::object last_until = row.attr("answers_reported_until");
    // The first report counts from the installation, later ones from the end of the last delivered
    // period.
    py::object since = last_until.is_none() ? installed : last_until;
    py::dict answers = state("_answers_by_week")(session, since, now);
    py::dict errors = read_stored_counts(row.attr("pending_error_counts"));

    if (only_if_due) {
        py::object last_report = row.attr("last_report_at");
        // Stays 0 when there was no report yet; the separate never-reported flag tells report_due
        // so.
        std::int64_t since_last_us = 0;
        if (!last_report.is_none()) since_last_us = microseconds(now - last_report);
        std::int64_t weekly_us = microseconds(state("WEEKLY"));
        // Three days after a report, a new milestone makes the next one due but errors alone do
        // not; after eight days, errors or answers suffice, and with neither there is still no
        // report.
        if (!report_due(!fresh.empty(), last_report.is_none(), since_last_us, weekly_us, py::len(answers) > 0,
                        py::len(errors) > 0)) {
            return py::none();
        }
    }

    // send_due_report splits this text at the commas again, so a milestone name must not contain
    // one.
    std::string joined;
    for (const auto& name : fresh) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    py::object dumps = native::loaded_module("json").attr("dumps");
    py::object os_name = native::loaded_module("platform").attr("system")();
    py::dict report;
    report["form_type"] = "prandel";
    report["_subject"] = "Pavrel usage report";
    report["schema"] = state("REPORT_SCHEMA");
    report["report_id"] = row.attr("report_id");
    report["app_version"] = state("_app_version")();
    report["os"] = PyObject_IsTrue(os_name.ptr()) ? os_name : py::str("unknown");
    report["new_milestones"] = py::str(joined);
    report["installed_on"] = day(dates["installed"]);
    report["first_db_connected_on"] = day(dates["first_db_connected"]);
    report["first_db_class"] = dates["first_db_class"];
    report["first_answer_on"] = day(dates["first_answer"]);
    // Encoded here to text, so the posted JSON holds a string rather than a nested object; sorted
    // keys give equal counts the same text.
    report["answers_by_week"] = dumps(answers, py::arg("sort_keys") = true);
    report["error_types"] = dumps(errors, py::arg("sort_keys") = true);
    return report;
}

}  // namespace

void bind_report(py::module_& m) {
    m.def("build_report", &build_report, py::arg("session"), py::arg("now") = py::none(), py::arg("only_if_due") = true,
          "The usage report (13 members) when one is due, or at once with only_if_due false; None without an "
          "installation record.");
    m.def("_answers_by_week", &answers_by_week, py::arg("session"), py::arg("since"), py::arg("until"),
          "NL Answers created from since (included) to until (excluded): ISO week -> answering-method label -> count.");
    m.def("_app_version", &app_version, "The application version: KESTRUM_APP_VERSION, else the installed distribution.");
}

}  // namespace kestrum::prandel

