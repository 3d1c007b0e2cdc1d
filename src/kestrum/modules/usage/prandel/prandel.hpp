#pragma once
// The anonymous usage reporter: its plain cores (labels, database classes, week keys, the due decision,
// the milestone merge, the User-Agent) and the bindings of its features.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::prandel {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.usage.prandel";
inline constexpr const char* kOtherLabel = "other";

// ---- plain cores ---------------------------------------------------------------------------------

// Whether `text` (UTF-8) is a safe label as a whole: an ASCII letter or "_", then at most 63 ASCII
// letters, digits, "_", "." or "-".
bool is_safe_label(std::string_view text);

// The database class of a server-type key (already stripped and lower-cased): the part before the first
// "+" looked up in the fixed table; nullopt when it is not there.
std::optional<std::string_view> db_class_of_key(std::string_view key);

// The fixed table, in its order: (server-type key, class).
const std::vector<std::pair<const char*, const char*>>& db_class_table();

// "2025-W01": the ISO year, "-W" and the ISO week on two digits.
std::string iso_week_key(std::int64_t iso_year, std::int64_t iso_week);

// Whether a report is due: a new milestone, or a week since the last report (or none yet) with activity
// to report.
bool report_due(bool has_new_milestones, bool never_reported, std::int64_t since_last_us, std::int64_t weekly_us,
                bool has_answers, bool has_errors);

// The milestones of `known` (in that order) that are reached and not in `reported`.
std::vector<std::string> new_milestones(const std::vector<std::string>& known, const std::vector<bool>& reached,
                                        const std::vector<std::string>& reported);

// The names of a report's "a, b" milestone text: split at ",", each stripped of blanks, empty ones dropped.
std::vector<std::string> split_milestone_text(std::string_view text);

// The stored list after a delivered report: the known names held by `stored` or `added`, in `known`
// order, then the other stored names in their stored order; each once.
std::vector<std::string> merge_milestones(const std::vector<std::string>& known, const std::vector<std::string>& stored,
                                          const std::vector<std::string>& added);

// The last blank-separated word of a version text (the whole text when it has no blank).
std::string last_word(std::string_view text);

// "Kestrum-Pavrel/<version word> (+<privacy address>)".
std::string user_agent_text(std::string_view app_version, std::string_view privacy_url);

// ---- glue ----------------------------------------------------------------------------------------

// Holds a threading.Lock (acquired with the GIL released while it waits) until the scope ends.
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~HeldLock() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing a lock of the usage reporter");
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    py::object lock_;
};

// Keeps the module's namespace for the functions below (called once, when the module loads).
void remember_module(py::module_& m);
// The module's namespace, where its state lives (read at each call).
py::dict module_dict();
// The attribute `name` of the module's namespace, read now (KeyError-free: a missing one raises NameError).
py::object state(const char* name);

// The label of a value: the value itself when it is a safe label, else "other".
py::object safe_label(py::handle value);

// The module logger's warning/debug lines.
void log_warning(const char* format, py::handle argument);

// UTC now without a time zone.
py::object utc_now_naive();

// The stored JSON of reported milestones (a list of names; empty or null: none). An unreadable text is read
// as none, with a warning.
std::vector<std::string> read_stored_milestones(py::handle text);
// The stored JSON of pending error counts (an object from label to integer count; empty or null: none). An
// unreadable text is read as empty, with a warning.
py::dict read_stored_counts(py::handle text);

void bind_labels(py::module_& m);
void bind_error_counter(py::module_& m);
void bind_signals(py::module_& m);
void bind_report(py::module_& m);
void bind_delivery(py::module_& m);

inline std::vector<std::string> milestone_names() {
    std::vector<std::string> names;
    for (py::handle name : state("MILESTONES")) names.push_back(py::cast<std::string>(name));
    return names;
}

}  // namespace kestrum::prandel
