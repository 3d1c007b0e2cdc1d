#pragma once
// Whether the host's log function would drop a line, told without calling it. The host's dw_log prints
// a line when its relevance is within the configured level, which it reads again at most once a second
// (and at once when the level's variable or a settings object changes); a dropped line does nothing
// else. A module that is about to hand such a line over (and to put its values together) can ask first.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// True when `log_function` is the host's own dw_log and, by its own test as it stands now, a line of
// this relevance is not printed. False for any other function (a replacement gets every line), and when
// the host's level is due to be read again (the function itself then reads it and decides).
bool host_log_drops(const py::handle& log_function, double relevance);

// As host_log_drops, and when the host's level is due to be read again, reads it now as the function
// itself would (its refresh_log_level) and tells by what it read: for a caller that skips work whose
// lines would all be dropped, and would otherwise do it whenever the level is due.
bool host_log_drops_now(const py::handle& log_function, double relevance);

// Whether `log_function` is the host's own dw_log, which prints every value that is not a text as its own
// _as_text gives it: str() of the value (so a value may be handed over as that text instead).
bool host_log_prints_str(const py::handle& log_function);

}  // namespace kestrum::native
