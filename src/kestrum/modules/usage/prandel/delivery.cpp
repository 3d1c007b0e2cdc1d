// Report delivery and scheduling: one check posts a due report (with consent only) and, once the endpoint
// accepted it (a 2xx answer from the checked address itself; redirects are not followed), advances the
// bookkeeping. Checks run on a daemon thread (two minutes after start, then every
// six hours) or at once on a thread of their own; one process lock is held around each check.
#include "kestrum/native/py_bridge.hpp"
#include "prandel.hpp"

namespace kestrum::prandel {

namespace {

bool loopback_host(py::handle host) {
    if (host.is_none()) return false;
    std::string name = py::cast<std::string>(host);
    if (name == "localhost") return true;
    try {
        return py::cast<bool>(native::loaded_module("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Reports leave for https addresses, or for http ones on this machine (a local relay, a test endpoint).
void check_address(py::handle url) {
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
    std::string scheme = py::cast<std::string>(parts.attr("scheme").attr("lower")());
    if (scheme == "https") return;
    if (scheme == "http" && loopback_host(parts.attr("hostname"))) return;
    native::raise_python(PyExc_ValueError,
                         "the usage report address must be https, or http to a loopback address: " +
                             py::cast<std::string>(py::repr(url)));
}

// An opener like urlopen's, less the following of redirects: the report goes to the checked address
// only, and a 3xx answer comes back as an HTTP error (not delivered).
py::object opener_without_redirects(py::module_& request_module) {
    py::object base = request_module.attr("HTTPRedirectHandler");
    py::dict members;
    members["__module__"] = kModuleName;
    // When redirect_request returns None, urllib issues no second request and its default error
    // handler raises HTTPError for the 3xx answer.
    members["redirect_request"] = native::loaded_module("builtins").attr("staticmethod")(
        py::cpp_function([](py::args) { return py::none(); }));
    py::object handler = native::loaded_module("builtins").attr("type")("_NoRedirectHandler", py::make_tuple(base), members);
    // build_opener leaves out its stock redirect handler when it is given a subclass of it, so
    // this handler takes its place rather than running beside it.
    return request_module.attr("build_opener")(handler);
}

// _app_version may give two words, a distribution name and its version; user_agent_text keeps the
// last one. A plain "unknown" is used as it is.
py::str user_agent() {
    std::string version = py::cast<std::string>(state("_app_version")());
    std::string privacy = py::cast<std::string>(state("PRIVACY_URL"));
    return py::str(user_agent_text(version, privacy));
}

// Everything up to the opener runs outside the try block: a refused address or a report that json
// cannot encode raises to the caller, whereas failures of the request itself are logged and become
// False.
bool post(py::object report) {
    py::object environ = native::loaded_module("os").attr("environ");
    py::object url = environ.attr("get")(state("REPORT_URL_ENV"), "");
    // A variable that is set but empty counts as unset and falls back to the default address.
    if (!PyObject_IsTrue(url.ptr())) url = state("DEFAULT_REPORT_URL");
    if (url.is_none() || !PyObject_IsTrue(url.ptr())) {
        log_warning("Usage report not sent: no report address is configured (%s is not set)", state("REPORT_URL_ENV"));
        return false;
    }
    check_address(url);
    py::module_ request_module = py::module_::import("urllib.request");
    py::bytes body = native::loaded_module("json").attr("dumps")(report).attr("encode")("utf-8");
    py::dict headers;
    headers["Content-Type"] = "application/json";
    headers["Accept"] = "application/json";
    headers["User-Agent"] = state("_user_agent")();
    py::object request = request_module.attr("Request")(url, py::arg("data") = body, py::arg("headers") = headers,
                                                       py::arg("method") = "POST");
    py::object opener = opener_without_redirects(request_module);
    try {
        py::object response = opener.attr("open")(request, py::arg("timeout") = state("REPORT_TIMEOUT_S"));
        int status = 0;
        try {
            // The response is closed on both paths, also when its status cannot be read as an int.
            status = py::cast<int>(response.attr("status"));
        } catch (...) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
        if (status >= 200 && status < 300) return true;
        log_warning("Usage report not delivered (retrying at the next check): %s",
                    py::str("HTTP status " + std::to_string(status)));
        return false;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through. Answers
        // outside 2xx arrive here too, because the opener raises HTTPError for them.
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        log_warning("Usage report not delivered (retrying at the next check): %s", error);
        // An HTTP error answer holds its response open until closed.
        if (py::hasattr(error, "close")) {
            // A failure to close is dropped, since the outcome is already decided and logged.
            try {
                error.attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        return false;
    }
}

// The steps run in a fixed order: consent, error collection, report, post, bookkeeping. Each early
// return leaves the reporting fields set below untouched, so the next check starts again from the
// same state.
bool send_due_report(py::object session, py::object now) {
    // Held across the post as well, so two overlapping checks cannot both read the old bookkeeping
    // and send the same period twice. The lock is not reentrant: a caller that already holds it
    // would block forever.
    HeldLock held(state("_check_lock"));
    py::object row = state("onboarding").attr("get_state")(session);
    py::object consent = row.attr("consent");
    // Identity with True is required: a null, a 1 or a non-empty text does not count as consent.
    if (!consent.is(py::handle(Py_True))) {
        // Errors logged while there is no consent never reach a later report.
        py::object counter = state("_error_counter");
        if (!counter.is_none()) counter.attr("drain")();
        return false;
    }
    // Must come before build_report, which reads pending_error_counts.
    state("_collect_errors")(session, row);
    // One instant serves as the end of the reported period and as the start of the next. Since the
    // end is excluded, an answer created exactly at this instant falls in the next report, neither
    // lost nor counted twice.
    py::object instant = now.is_none() ? utc_now_naive() : now;
    py::object report = state("build_report")(session, instant);
    if (report.is_none()) return false;
    if (!py::cast<bool>(state("_post")(report))) return false;

    // With ["installed"] stored and "first_db_connected, first_answer" in the report, the merged
    // list holds the three names in MILESTONES order. Only names that were in the delivered text
    // are added, so a milestone reached during the post stays new for the next check.
    std::vector<std::string> stored = read_stored_milestones(row.attr("reported_milestones"));
    std::vector<std::string> added = split_milestone_text(py::cast<std::string>(report["new_milestones"]));
    py::list merged;
    for (const auto& name : merge_milestones(milestone_names(), stored, added)) merged.append(py::str(name));
    row.attr("reported_milestones") = native::loaded_module("json").attr("dumps")(merged);
    row.attr("answers_reported_until") = instant;
    row.attr("last_report_at") = instant;
    // An empty JSON object, which read_stored_counts reads as no pending errors.
    row.attr("pending_error_counts") = "{}";
    session.attr("add")(row);
    session.attr("commit")();
    return true;
}

// The session is closed on success and on failure; an error goes on to the caller, which is the
// loop or the thread made by check_now.
void check(py::object engine) {
    py::object session = state("Session")(engine);
    try {
        state("send_due_report")(session);
    } catch (...) {
        session.attr("close")();
        throw;
    }
    session.attr("close")();
}

void loop(py::object engine, py::object stop_event) {
    if (stop_event.is_none()) stop_event = state("_stop_event");
    // With no event passed and none in the module, a private one is made that stop cannot reach,
    // so the loop then runs on.
    if (stop_event.is_none()) stop_event = native::loaded_module("threading").attr("Event")();
    // wait returns True as soon as the event is set and False after the delay, so a stop during
    // the delay ends the thread before its first check.
    if (py::cast<bool>(stop_event.attr("wait")(state("FIRST_CHECK_DELAY_S")))) return;
    while (true) {
        try {
            state("_check")(engine);
        } catch (py::error_already_set& e) {
            // An ordinary failure must not end the thread; the next check tries again. Exceptions
            // outside Exception do end it.
            if (!e.matches(PyExc_Exception)) throw;
            // Debug lies below the counter's ERROR level, so the reporter's own failures are not
            // counted as application errors.
            state("log").attr("debug")("Usage report check failed");
        }
        // The interval runs from the end of one check to the start of the next, so a slow check
        // shifts the later ones.
        if (py::cast<bool>(stop_event.attr("wait")(state("CHECK_INTERVAL_S")))) return;
    }
}

void start(py::object engine) {
    py::dict ns = module_dict();
    // A filled _thread marks the reporter as started; stop must reset it before another start has
    // an effect.
    if (!state("_thread").is_none()) return;
    py::object counter = state("_ErrorTypeCounter")();
    ns["_error_counter"] = counter;
    py::module_ logging = native::loaded_module("logging");
    logging.attr("getLogger")().attr("addHandler")(counter);
    py::module_ threading = native::loaded_module("threading");
    py::object stop_event = threading.attr("Event")();
    ns["_stop_event"] = stop_event;
    py::object thread = threading.attr("Thread")(py::arg("target") = state("_loop"),
                                                 py::arg("args") = py::make_tuple(engine, stop_event),
                                                 py::arg("name") = "kestrum-prandel", py::arg("daemon") = true);
    ns["_thread"] = thread;
    thread.attr("start")();
}

// May be called when nothing was started: the steps for missing objects are skipped and the result
// is True.
bool stop(py::object timeout) {
    py::dict ns = module_dict();
    py::object thread = state("_thread");
    py::object stop_event = state("_stop_event");
    py::object counter = state("_error_counter");
    // Set before the join, so a waiting loop wakes at once instead of using up the timeout.
    if (!stop_event.is_none()) stop_event.attr("set")();
    bool ended = true;
    py::module_ threading = native::loaded_module("threading");
    // A thread cannot join itself; threading raises RuntimeError for that. A stop from within the
    // reporter thread skips the wait and returns True.
    if (!thread.is_none() && !thread.is(threading.attr("current_thread")())) {
        thread.attr("join")(timeout);
        // join returns None whether or not the timeout ran out, so is_alive tells the two apart.
        ended = !py::cast<bool>(thread.attr("is_alive")());
    }
    if (!counter.is_none()) native::loaded_module("logging").attr("getLogger")().attr("removeHandler")(counter);
    // Cleared even when the thread is still busy; its event is set, so it leaves after the current
    // check. Counts not yet drained go with the counter.
    ns["_thread"] = py::none();
    ns["_error_counter"] = py::none();
    ns["_stop_event"] = py::none();
    return ended;
}

// The thread is not recorded in _thread, so stop neither signals nor joins it. If another check is
// running, this one waits for _check_lock.
void check_now(py::object engine) {
    py::object thread = native::loaded_module("threading").attr("Thread")(
        py::arg("target") = state("_check"), py::arg("args") = py::make_tuple(engine), py::arg("daemon") = true);
    thread.attr("start")();
}

}  // namespace

// The code above finds these functions through state() by their Python names, so renaming one here
// breaks its callers, and replacing the module attribute changes what they call.
void bind_delivery(py::module_& m) {
    m.def("send_due_report", &send_due_report, py::arg("session"), py::arg("now") = py::none(),
          "One check on the caller's session: with consent, posts the report when one is due and records what it "
          "covered. True when a report was delivered.");
    m.def("_post", &post, py::arg("report"),
          "Posts the report as JSON; True when the endpoint accepted it, False after a delivery error.");
    m.def("_user_agent", &user_agent, "The User-Agent of the report request.");
    m.def("_check", &check, py::arg("engine"), "One check in a session of its own.");
    m.def("_loop", &loop, py::arg("engine"), py::arg("stop_event") = py::none(),
          "The reporter thread: the first check after FIRST_CHECK_DELAY_S, then one every CHECK_INTERVAL_S, until "
          "the stop event is set.");
    m.def("start", &start, py::arg("engine"),
          "Starts the reporter once per process: the error counter on the root logger and the reporter thread.");
    m.def("stop", &stop, py::arg("timeout") = 5.0,
          "Stops the reporter: ends its thread (True when it ended within timeout seconds) and detaches the error "
          "counter; a later start begins afresh.");
    m.def("check_now", &check_now, py::arg("engine"), "Runs one check at once on a thread of its own; returns at once.");
}

}  // namespace kestrum::prandel
