/*
 * Builds the Python module of the usage reporter, whose attributes are at once its settings, its
 * shared state and its dependencies. The namespace is remembered first, then constants, empty
 * state slots, the lock and the imported classes are set, and last the features add their
 * functions. Those functions read the attributes by name at each call, so a value replaced later
 * takes effect without reloading.
 */
#include "kestrum/native/py_bridge.hpp"
#include "prandel.hpp"

PYBIND11_MODULE(prandel, m) {
    namespace py = pybind11;
    namespace native = kestrum::native;
    native::module_init([&] {
        m.doc() = "Anonymous usage reports, sent only while the user's consent is exactly true: milestones, answers "
                  "per ISO week by answering method and error types, posted as JSON from a daemon thread.";
        kestrum::prandel::remember_module(m);
        py::module_ datetime = py::module_::import("datetime");
        py::module_ threading = py::module_::import("threading");
        // This order fixes the order of names in reports and in the stored list.
        m.attr("MILESTONES") = py::make_tuple("installed", "first_db_connected", "first_answer");
        m.attr("REPORT_SCHEMA") = 1;
        m.attr("WEEKLY") = datetime.attr("timedelta")(py::arg("days") = 7);
        m.attr("APP_VERSION_ENV") = "KESTRUM_APP_VERSION";
        m.attr("REPORT_URL_ENV") = "KESTRUM_PRANDEL_URL";
        // No endpoint is built in: a deployment names its own with KESTRUM_PRANDEL_URL.
        m.attr("DEFAULT_REPORT_URL") = "";
        m.attr("PRIVACY_URL") = "https://kestrum.invalid/privacy#usage-counts";
        m.attr("FIRST_CHECK_DELAY_S") = 120;
        m.attr("CHECK_INTERVAL_S") = 21600;
        m.attr("REPORT_TIMEOUT_S") = 15;
        // The slots must exist even while empty, because state() raises NameError for a missing
        // name; None means not started.
        m.attr("_error_counter") = py::none();
        m.attr("_thread") = py::none();
        m.attr("_stop_event") = py::none();
        m.attr("_check_lock") = threading.attr("Lock")();
        m.attr("log") = py::module_::import("logging").attr("getLogger")(kestrum::prandel::kModuleName);
        m.attr("onboarding") = py::module_::import("kestrum.modules.usage.onboarding");
        py::module_ models = py::module_::import("kestrum.modules.usage.models");
        m.attr("UsageReporting") = models.attr("UsageReporting");
        m.attr("InstallationConfig") = models.attr("InstallationConfig");
        py::module_ orm = py::module_::import("corvane_framework.orm");
        m.attr("Session") = orm.attr("Session");
        m.attr("select") = orm.attr("select");
        kestrum::prandel::bind_labels(m);
        kestrum::prandel::bind_error_counter(m);
        kestrum::prandel::bind_signals(m);
        kestrum::prandel::bind_report(m);
        kestrum::prandel::bind_delivery(m);
    });
}
