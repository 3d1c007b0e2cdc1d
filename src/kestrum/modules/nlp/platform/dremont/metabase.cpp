// Metabase cards: dw_plot_chart_in_metabase files an answer's SQL as a native-query card and returns
// the card's address.
#include "toolkit.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::toolkit {

// The query text as Metabase gets it: an escaped line break ("\" then "n") becomes a real one; every
// other character, backslashes included, stays.
std::string metabase_query_text(std::string_view query) {
    std::string out;
    // Each step adds at most one character per character read, so the result never outgrows this
    // reservation.
    out.reserve(query.size());
    for (size_t i = 0; i < query.size(); ++i) {
        // The bounds test comes before the look at the next character, so a lone backslash at the
        // end is copied as it is. Of two backslashes followed by n, the first is kept and the
        // second joins the n to make the line break.
        if (query[i] == '\\' && i + 1 < query.size() && query[i + 1] == 'n') {
            out.push_back('\n');
            // Steps over the n, which the line break has already replaced.
            ++i;
        } else {
            out.push_back(query[i]);
        }
    }
    return out;
}

namespace {

// Given to each post separately, so the login and the card request do not share one allowance. In
// requests it bounds the connection and each wait for data, not the whole exchange.
constexpr double kTimeoutSeconds = 30.0;

// int(round(float(text))): halves go to the even neighbour.
py::object rounded_id(const py::object& text) {
    py::object builtins = py::module_::import("builtins");
    // Going through float lets a setting such as "12.0" give 12, where int() on that text would
    // raise. 2.5 gives 2 and 3.5 gives 4.
    return builtins.attr(KS("int"))(builtins.attr(KS("round"))(builtins.attr(KS("float"))(text)));
}

// Raises requests.HTTPError naming the status of an answer the exchange cannot go on with.
[[noreturn]] void refuse(const py::object& requests, const py::object& response, const std::string& what) {
    const std::string status = py::str(response.attr(KS("status_code")));
    // The response travels with the exception, so a Python caller can read the server's answer
    // from its response attribute.
    py::object error = requests.attr(KS("HTTPError"))(py::str("Metabase " + what + " (HTTP status " + status + ")"),
                                                  py::arg("response") = response);
    // The error must be pending in the interpreter before the throw, because error_already_set
    // takes over the pending one.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

bool ok_status(const py::object& response) {
    const long status = response.attr(KS("status_code")).cast<long>();
    return status >= 200 && status < 300;
}

// Callers use the result as a dict without checking again. A body that is not JSON at all raises
// from json() itself, before the type test.
py::object answer_object(const py::object& requests, const py::object& response, const std::string& what) {
    py::object answer = response.attr(KS("json"))();
    if (!py::isinstance<py::dict>(answer)) refuse(requests, response, what + " answered with JSON that is not an object");
    return answer;
}

py::object plot_chart_in_metabase(const py::object& query, const py::object& /*chart_types*/, const py::object& query_name,
                                  const py::object& query_description, const py::object& database_analytical_db_id) {
    py::object config = module_attr("dw_obtain_config", "corvane_framework.utils.tamberl")();
    py::object section = config[py::str("metabase")];
    auto setting = [&](const char* key) { return py::object(section[py::str(key)]); };
    // Converted even when the caller names a database, so this setting has to be numeric in either
    // case. All settings are read before the first request.
    py::object database_id = rounded_id(setting("metabase_database_id"));
    py::object collection_id = rounded_id(setting("metabase_collection_id"));
    py::object display = setting("metabase_display_type");
    py::object database = PyObject_IsTrue(database_analytical_db_id.ptr()) == 1 ? database_analytical_db_id : database_id;
    // A failed truth test returns -1, which the line above treats like false; this check raises
    // that error instead of going on with the configured database.
    if (PyErr_Occurred()) throw py::error_already_set();
    const std::string base = utf8(py::str(setting("metabase_url")));
    // The paths are joined to the base address without a separator, so the session and card
    // settings must bring their own leading slash.
    const std::string card_path = utf8(py::str(setting("metabase_card_subdomain")));
    const std::string session_path = utf8(py::str(setting("metabase_session_subdomain")));
    py::object username = setting("metabase_username");
    // The password: the deployment's environment first, the settings file only when it is unset.
    py::object env_password = py::module_::import("os").attr(KS("environ")).attr(KS("get"))("KESTRUM_METABASE_PASSWORD");
    // Only an absent variable falls back to the settings; one set to empty text counts as set.
    py::object password = env_password.is_none() ? setting("metabase_pw") : env_password;

    py::object requests = library("requests", "requests");
    py::object json = py::module_::import("json");
    py::dict headers;
    headers["Content-Type"] = "application/json";

    py::dict login;
    login["username"] = username;
    login["password"] = password;
    // The body is passed as finished JSON text, so requests does not set the JSON content type;
    // the headers carry it.
    py::object login_answer = requests.attr(KS("post"))(to_str(base + session_path), py::arg("data") = json.attr(KS("dumps"))(login),
                                                    py::arg("headers") = headers, py::arg("timeout") = kTimeoutSeconds);
    if (!ok_status(login_answer)) refuse(requests, login_answer, "refused the login");
    py::object session = answer_object(requests, login_answer, "login").attr(KS("get"))("id");
    if (session.is_none() || PyObject_IsTrue(session.ptr()) != 1) refuse(requests, login_answer, "login gave no session id");

    py::dict native;
    native["query"] = to_str(metabase_query_text(utf8(py::str(query))));
    native["template-tags"] = py::dict();
    py::dict dataset_query;
    dataset_query["type"] = "native";
    dataset_query["native"] = native;
    dataset_query["database"] = database;
    py::dict visualization;
    visualization["table.pivot_column"] = "cw_initial_retail_price";
    visualization["table.cell_column"] = "cw_item_name";
    py::dict card;
    card["name"] = query_name;
    card["dataset_query"] = dataset_query;
    card["display"] = display;
    card["description"] = query_description;
    card["visualization_settings"] = visualization;
    card["parameters"] = py::list();
    card["collection_id"] = collection_id;
    card["collection_position"] = py::none();
    card["result_metadata"] = py::none();

    py::dict card_headers(headers);
    // requests accepts header values only as text or bytes, hence the str().
    card_headers["X-Metabase-Session"] = py::str(session);
    // The creation path is fixed here; the configured card path serves only the returned address.
    py::object card_answer = requests.attr(KS("post"))(to_str(base + "/api/card"), py::arg("data") = json.attr(KS("dumps"))(card),
                                                   py::arg("headers") = card_headers, py::arg("timeout") = kTimeoutSeconds);
    if (!ok_status(card_answer)) refuse(requests, card_answer, "refused the card");
    py::object answer = answer_object(requests, card_answer, "card request");
    // The borrow checks no type and relies on answer_object having let only a dict through.
    for (auto item : py::reinterpret_borrow<py::dict>(answer)) log(1, item.first, item.second);
    log(1, json.attr(KS("dumps"))(answer, py::arg("indent") = 4, py::arg("sort_keys") = true));
    py::object card_id = answer.attr(KS("get"))("id");
    // The server has already accepted the card here, so raising does not undo it. An id of 0 or
    // empty text is refused like a missing one.
    if (card_id.is_none() || PyObject_IsTrue(card_id.ptr()) != 1) refuse(requests, card_answer, "gave no card id");
    // With a card path of "/question" and id 42, the base is followed by "/question/42".
    return to_str(base + card_path + "/" + utf8(py::str(card_id)));
}

}  // namespace

void bind_metabase(py::module_& m) {
    // The names are matched to the C++ parameters by position, so both lists must keep the same
    // order. A database left at None selects the configured one.
    m.def("dw_plot_chart_in_metabase", &plot_chart_in_metabase, py::arg("query"), py::arg("chart_types"),
          py::arg("query_name") = "New Question", py::arg("query_description") = "New Question",
          py::arg("database_analytical_db_id") = py::none(),
          "Files the query as a native-query card in the configured Metabase server and returns the card's address.");
}

}  // namespace kestrum::dremont::toolkit
