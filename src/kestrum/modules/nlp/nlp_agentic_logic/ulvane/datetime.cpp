// Date-time expression normalisation: a vague English date-time expression ("next Tuesday at EOD", "in 3
// business days", "January 15 2026") becomes one ISO 8601 date-time in a time zone, with a confidence.
// Calendar and zone arithmetic are Python's datetime with zoneinfo (wall-clock day steps, the zone's
// offset at the resulting local time); the clock is the module's `_now(tz)`, read once per call.
#include "ulvane.hpp"

#include "kestrum/native/py_bridge.hpp"

#include <string>
#include <utility>

namespace kestrum::ulvane {

namespace {

// Keys are lower case because the matched word is lower-cased before the lookup. The numbers are
// the ones datetime takes, January being 1.
constexpr std::pair<const char*, int> kMonthNames[] = {
    {"january", 1}, {"jan", 1},  {"february", 2}, {"feb", 2},  {"march", 3},     {"mar", 3},
    {"april", 4},   {"apr", 4},  {"may", 5},      {"june", 6}, {"jun", 6},       {"july", 7},
    {"jul", 7},     {"august", 8}, {"aug", 8},    {"september", 9}, {"sep", 9},  {"sept", 9},
    {"october", 10}, {"oct", 10}, {"november", 11}, {"nov", 11}, {"december", 12}, {"dec", 12},
};

// Numbers follow datetime.weekday(), Monday being 0, so that they can be subtracted from it
// directly.
constexpr std::pair<const char*, int> kDayNames[] = {
    {"monday", 0},   {"mon", 0},   {"tuesday", 1}, {"tue", 1},  {"tues", 1},   {"wednesday", 2},
    {"wed", 2},      {"thursday", 3}, {"thu", 3},  {"thur", 3}, {"thurs", 3},  {"friday", 4},
    {"fri", 4},      {"saturday", 5}, {"sat", 5},  {"sunday", 6}, {"sun", 6},
};

// Named times of day, tested in this order (so "afternoon" before "noon").
constexpr std::pair<const char*, int> kTimeExpressions[] = {
    {"midnight", 0}, {"afternoon", 14}, {"noon", 12}, {"eod", 17}, {"end of day", 17},
    {"close of business", 17}, {"cob", 17}, {"morning", 9}, {"evening", 18}, {"night", 20},
};

// Used with match(), so the date must open the expression; text may follow it, as in "2026-01-15
// at 3pm".
constexpr const char* kIsoDate = R"((\d{4})-(\d{2})-(\d{2}))";
// The day may not run into further digits: "March 2026" names no day.
constexpr const char* kMonthDate = R"((\w+)\s+(\d{1,2})(?!\d)(?:st|nd|rd|th)?,?\s*(\d{4})?)";
// Any word fits here. "next week" matches too, but finds no entry in the day names and so changes
// nothing.
constexpr const char* kNextWeekday = R"(next\s+(\w+))";
// The second group tells the two counts apart: it is None for calendar days and set for business
// days.
constexpr const char* kDaysAhead = R"(in\s+(\d+)\s*(business\s+)?days?)";
constexpr const char* kEndOfMonth = R"(end\s+of\s+(this\s+)?month)";
// Groups are hour, minutes and suffix. The number must follow the start, a space or "at ", and end
// at a word boundary, so neither "2026" nor the "-01-" of an ISO date gives an hour.
constexpr const char* kTimeOfDay = R"((?:^|\s|at\s)(\d{1,2})(?::(\d{2}))?\s*(am|pm|o'clock)?\b)";

struct Clock {
    int hour;
    int minute;
};

bool is_none(const py::handle& h) { return h.is_none(); }

long long as_int(const py::handle& text) { return py::int_(py::reinterpret_borrow<py::object>(text)).cast<long long>(); }

// The hour and minutes an expression names: the first number that reads as a time (minutes, an
// am/pm/o'clock suffix, or "at " just before it; a day count or a day of the month before it does not hide
// it), else the first named time of day, else 09:00.
Clock parse_clock(const py::str& lower) {
    py::object pattern = state("_TIME_OF_DAY_RE");
    py::object search = pattern.attr("search");
    Py_ssize_t length = PyUnicode_GetLength(lower.ptr());
    Py_ssize_t from = 0;
    while (from <= length) {
        // The search position moves forward while the text stays whole, so match positions count
        // from the start of the expression and "^" still means its real start.
        py::object match = search(lower, from);
        if (match.is_none()) break;
        Py_ssize_t start = match.attr("start")().cast<Py_ssize_t>();
        py::object hour_text = match.attr("group")(1);
        py::object minutes = match.attr("group")(2);
        py::object suffix = match.attr("group")(3);
        // Minutes or a suffix settle it alone: "15:30" and "5pm" are times without an "at".
        bool reads_as_time = !is_none(minutes) || !is_none(suffix);
        if (!reads_as_time) {
            Py_ssize_t end = start + 10;
            py::object head = py::reinterpret_steal<py::object>(
                PyUnicode_Substring(lower.ptr(), 0, end < length ? end : length));
            if (!head) throw py::error_already_set();
            int found = PySequence_Contains(head.ptr(), py::str("at ").ptr());
            if (found < 0) throw py::error_already_set();
            reads_as_time = found == 1;
        }
        if (reads_as_time) {
            int hour = static_cast<int>(as_int(hour_text));
            int minute = is_none(minutes) ? 0 : static_cast<int>(as_int(minutes));
            // Out-of-range numbers fall back instead of failing: "at 45" gives 09:00 and "10:75"
            // gives 10:00. This keeps the values within what replace() accepts in
            // normalize_datetime.
            if (hour > 23) {
                hour = 9;
                minute = 0;
            }
            if (minute > 59) minute = 0;
            std::string tail = is_none(suffix) ? std::string() : suffix.cast<std::string>();
            // Twelve is the special case of the 12-hour clock: "12pm" stays 12 and "12am" becomes
            // 0. An hour already past 12, as in "15pm", is left alone.
            if (tail == "pm" && hour < 12) {
                hour += 12;
            } else if (tail == "am" && hour == 12) {
                hour = 0;
            }
            return {hour, minute};
        }
        // Going on just after the start of the rejected match lets a later number be tried. In "in
        // 3 business days at 5pm" the 3 is passed over and the 5 gives 17:00.
        from = start + 1;
    }
    std::string text = lower.cast<std::string>();
    // A plain substring test, so table order decides between overlapping names: "midnight" has to
    // be met before "night", or it would give 20.
    for (const auto& [name, hour] : kTimeExpressions) {
        if (text.find(name) != std::string::npos) return {hour, 0};
    }
    return {9, 0};
}

// The zone of an IANA name; UTC for anything the database does not resolve.
py::object resolve_zone(const py::object& name) {
    try {
        return py::module_::import("zoneinfo").attr("ZoneInfo")(name);
    } catch (py::error_already_set& e) {
        // Covers unknown names and values of the wrong type alike, while exceptions outside
        // Exception, such as KeyboardInterrupt, still pass through.
        if (!e.matches(PyExc_Exception)) throw;
        return py::module_::import("datetime").attr("timezone").attr("utc");
    }
}

// datetime(year, month, day, tzinfo=zone), or None for a date the calendar does not have.
py::object calendar_day(const py::object& datetime_cls, const py::object& year, const py::object& month,
                        const py::object& day, const py::object& zone) {
    // February 30 makes datetime raise ValueError. Returning None lets the caller keep its earlier
    // candidate and confidence; other errors are passed on.
    try {
        return datetime_cls(year, month, day, py::arg("tzinfo") = zone);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        return py::none();
    }
}

py::object days(const py::object& timedelta, long long count) { return timedelta(py::arg("days") = count); }

// Calendar days from a day of weekday `weekday` to the `count`-th business day after it (Monday to
// Friday; 0: the day itself). Every seven days hold five business days, so whole weeks are skipped.
long long business_day_offset(long long count, int weekday) {
    if (count <= 0) return 0;
    // Dividing count - 1 leaves 1 to 5 days for the loop, so it always ends on a business day.
    // From a Friday (4), count 7 gives one week and 2 left: Saturday 8, Sunday 9, Monday 10,
    // Tuesday 11, so 11 days. With count / 5 instead, 5 days from a Saturday would land on a
    // Saturday.
    long long weeks = (count - 1) / 5;
    long long left = count - 5 * weeks;
    long long offset = 7 * weeks;
    while (left > 0) {
        ++offset;
        weekday = (weekday + 1) % 7;
        if (weekday < 5) --left;
    }
    return offset;
}

// Starts from the current time at confidence 0.5 and lets a series of rules replace the date, each
// with its own confidence. The later rules for weekdays, day counts and month end override an
// earlier result, so their order matters. The time of day is worked out separately and set last.
// "January 15 2026" in UTC gives 2026-01-15T09:00:00+00:00 with 0.9. Extra keyword arguments are
// accepted and ignored.
py::str normalize_datetime(const py::object& expression, const py::object& reference_tz, const py::kwargs&) {
    // None, empty and blank input are answered with an error entry and confidence 0.0 before the
    // zone or the clock is read.
    if (!truthy(expression) || !truthy(py::str(expression).attr("strip")())) {
        py::dict empty;
        empty["iso8601"] = py::str("");
        empty["original"] = py::str(expression);
        empty["confidence"] = py::float_(0.0);
        empty["error"] = py::str("Empty expression");
        return json_text(empty);
    }
    py::str expr = py::str(expression).attr("strip")();
    py::str lower = expr.attr("lower")();

    py::module_ dt = py::module_::import("datetime");
    py::object datetime_cls = dt.attr("datetime");
    py::object timedelta = dt.attr("timedelta");
    py::object zone = resolve_zone(reference_tz);
    py::object now = state("_now")(zone);
    py::object candidate = now;
    double confidence = 0.5;

    // An ISO-shaped date that the calendar lacks, such as 2026-02-30, leaves the candidate at now
    // with 0.5. The month-name form is then not tried, but the rules further down still are.
    py::object iso = state("_ISO_DATE_RE").attr("match")(expr);
    if (!iso.is_none()) {
        py::object day = calendar_day(datetime_cls, py::int_(iso.attr("group")(1)), py::int_(iso.attr("group")(2)),
                                      py::int_(iso.attr("group")(3)), zone);
        if (!day.is_none()) {
            candidate = day;
            confidence = 0.95;
        }
    } else {
        py::object named = state("_MONTH_DATE_RE").attr("match")(expr);
        if (!named.is_none()) {
            // "in 3 days" also fits the month pattern, with "in" as the word. The lookup then
            // gives None and the expression is left to the day-count rule.
            py::object month = state("_MONTH_NAMES").attr("get")(named.attr("group")(1).attr("lower")());
            if (!month.is_none()) {
                py::object year_text = named.attr("group")(3);
                // Without a year the current year in the zone is taken, even if that date has
                // already passed.
                py::object year = year_text.is_none() ? py::object(now.attr("year")) : py::object(py::int_(year_text));
                py::object day = calendar_day(datetime_cls, year, month, py::int_(named.attr("group")(2)), zone);
                if (!day.is_none()) {
                    candidate = day;
                    confidence = 0.9;
                }
            }
        }
    }

    std::string lower_text = lower.cast<std::string>();
    // An accepted explicit date has at least 0.9, so a stray "today" or "tomorrow" later in the
    // text cannot replace it.
    if (confidence < 0.8) {
        if (lower_text.find("today") != std::string::npos) {
            candidate = now;
            confidence = 0.85;
        } else if (lower_text.find("tomorrow") != std::string::npos) {
            candidate = now + days(timedelta, 1);
            confidence = 0.85;
        } else if (lower_text.find("yesterday") != std::string::npos) {
            candidate = now - days(timedelta, 1);
            confidence = 0.85;
        }
    }

    py::object next = state("_NEXT_WEEKDAY_RE").attr("match")(lower);
    if (!next.is_none()) {
        py::object target = state("_DAY_NAMES").attr("get")(next.attr("group")(1));
        if (!target.is_none()) {
            long long ahead = target.cast<long long>() - now.attr("weekday")().cast<long long>();
            // Keeps the result strictly in the future. On a Wednesday (2), "next monday" gives 0 -
            // 2 = -2, so 5 days; on a Tuesday, "next tuesday" gives 0, so 7 days.
            if (ahead <= 0) ahead += 7;
            candidate = now + days(timedelta, ahead);
            confidence = 0.8;
        }
    }

    py::object ahead = state("_DAYS_AHEAD_RE").attr("match")(lower);
    if (!ahead.is_none()) {
        // The count stays a Python integer, as the digits may exceed any C++ integer. For calendar
        // days timedelta itself rejects a value that is too large.
        py::int_ count(ahead.attr("group")(1));
        if (ahead.attr("group")(2).is_none()) {
            candidate = now + timedelta(py::arg("days") = count);
        } else {
            // Past a billion business days the date has long left the calendar.
            int past = PyObject_RichCompareBool(count.ptr(), py::int_(1000000000LL).ptr(), Py_GT);
            if (past < 0) throw py::error_already_set();
            if (past == 1) native::raise_python(PyExc_OverflowError, "date value out of range");
            int weekday = now.attr("weekday")().cast<int>();
            // The check above guarantees that the cast to long long fits.
            candidate = now + days(timedelta, business_day_offset(count.cast<long long>(), weekday));
        }
        confidence = 0.8;
    }

    // Searched anywhere in the text, unlike the anchored rules before it, so "by end of month"
    // counts. It runs last and therefore wins over any date found so far.
    if (!state("_END_OF_MONTH_RE").attr("search")(lower).is_none()) {
        long long year = now.attr("year").cast<long long>();
        long long month = now.attr("month").cast<long long>();
        // The last day is found as the day before the first of the next month, which spares a
        // table of month lengths and handles leap years. December has to step into January of the
        // next year.
        py::object first = month == 12 ? datetime_cls(year + 1, 1, 1, py::arg("tzinfo") = zone)
                                       : datetime_cls(year, month + 1, 1, py::arg("tzinfo") = zone);
        candidate = first - days(timedelta, 1);
        confidence = 0.75;
    }

    Clock clock = parse_clock(lower);
    // Seconds and microseconds are cleared because a candidate derived from now still carries
    // them. The zone object is kept, so the offset is the one valid at the new local time.
    candidate = candidate.attr("replace")(py::arg("hour") = clock.hour, py::arg("minute") = clock.minute,
                                          py::arg("second") = 0, py::arg("microsecond") = 0);

    py::object rounded = py::module_::import("builtins").attr("round")(confidence, 2);
    py::str iso_text = candidate.attr("isoformat")();
    py::dict result;
    result["iso8601"] = iso_text;
    result["original"] = expr;
    result["confidence"] = rounded;
    // The log line may be rendered later or not at all, so the lambda holds its own C++ strings
    // and no Python objects.
    std::string shown = expr.cast<std::string>(), iso_shown = iso_text.cast<std::string>();
    std::string confidence_shown = py::repr(rounded).cast<std::string>();
    log_progress([shown, iso_shown, confidence_shown] {
        return "ulvane: normalize_datetime '" + shown + "' -> " + iso_shown + " (confidence=" + confidence_shown + ")";
    });
    return json_text(result);
}

}  // namespace

// Needs _register in the module already, since the executor is registered at the end. The tables
// and patterns are published as module names, and normalize_datetime reads them from there at each
// call.
void bind_datetime(py::module_& m) {
    py::dict months, weekdays;
    for (const auto& [name, number] : kMonthNames) months[py::str(name)] = number;
    for (const auto& [name, number] : kDayNames) weekdays[py::str(name)] = number;
    py::list named_times;
    for (const auto& [name, hour] : kTimeExpressions) named_times.append(py::make_tuple(name, hour));
    m.attr("_MONTH_NAMES") = months;
    m.attr("_DAY_NAMES") = weekdays;
    m.attr("_TIME_EXPRESSIONS") = named_times;
    py::module_ re = py::module_::import("re");
    m.attr("_ISO_DATE_RE") = re.attr("compile")(kIsoDate);
    // This pattern is matched against the expression in its original case, hence the flag. The
    // word patterns below are matched against lower-cased text and need none.
    m.attr("_MONTH_DATE_RE") = re.attr("compile")(kMonthDate, re.attr("IGNORECASE"));
    m.attr("_NEXT_WEEKDAY_RE") = re.attr("compile")(kNextWeekday);
    m.attr("_DAYS_AHEAD_RE") = re.attr("compile")(kDaysAhead);
    m.attr("_END_OF_MONTH_RE") = re.attr("compile")(kEndOfMonth);
    m.attr("_TIME_OF_DAY_RE") = re.attr("compile")(kTimeOfDay);

    m.def("_now", [](py::object tz) { return py::module_::import("datetime").attr("datetime").attr("now")(tz); },
          py::arg("tz"), "The current date and time in `tz` (the normaliser's clock; tests replace it).");
    m.def("_parse_time", [](py::str expr_lower) { return parse_clock(expr_lower).hour; }, py::arg("expr_lower"),
          "The hour of day (0 to 23) that the lower-cased expression names; 9 when it names none.");
    m.def("_parse_clock", [](py::str expr_lower) {
            Clock c = parse_clock(expr_lower);
            return py::make_tuple(c.hour, c.minute);
        }, py::arg("expr_lower"), "The (hour, minutes) that the lower-cased expression names; (9, 0) when none.");

    // Both arguments are keyword-only with defaults, so a call without arguments gives the "Empty
    // expression" answer instead of a TypeError.
    py::cpp_function executor(&normalize_datetime, py::name("builtin_normalize_datetime"), py::scope(m),
                              py::kw_only(), py::arg("expression") = py::str(""),
                              py::arg("reference_tz") = py::str("UTC"),
                              "Normalises the date-time expression `expression` (keyword) in the zone "
                              "`reference_tz` (keyword, default \"UTC\") to JSON {\"iso8601\", \"original\", "
                              "\"confidence\"}.");
    m.attr("builtin_normalize_datetime") = m.attr("_register")("datetime_normalize_iso8601")(executor);
}

}  // namespace kestrum::ulvane
