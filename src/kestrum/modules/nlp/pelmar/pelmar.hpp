#pragma once
// pelmar: the engine's API router. The route table is plain data (route_table.cpp); the glue turns
// it into FastAPI endpoint objects and registers them on `router` (routes.cpp).
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::pelmar {

namespace py = pybind11;

// Where a handler parameter comes from.
enum class Kind { path, query, body, form, file, request, session };
// Its declared type.
enum class Type { integer, text, boolean, object, upload, request, session };
// How its default is declared: none at all (required), `Query(None)`-like, a given value, or
// `Query(...)` (required, with constraints).
enum class Default { required, none, value, ellipsis };

struct Param {
    std::string_view name;
    Kind kind;
    Type type;
    Default dflt = Default::required;
    long long value = 0;            // integer or boolean default when dflt == value
    bool plain = false;             // a plain default (`= False`), not wrapped in Query(...)
    std::optional<long long> ge;    // lower bound
    std::optional<long long> le;    // upper bound
    std::string_view alias;
    std::string_view description;
    std::string_view pattern;
    int min_length = 0;
    std::string_view record;        // an integer path parameter: the model whose key it is
};

struct Route {
    int n = 0;
    std::string_view method;
    std::string_view path;
    std::string_view handler;
    std::string_view tag;
    std::vector<Param> params;
    int status = 0;                 // 0: none declared
    std::string_view summary;       // empty: none declared; translated at load
    std::string_view description;   // the handler's documentation text
    bool admin = false;             // needs the Admin role (else any logged-in user)
    bool is_async = false;
};

// The 106 routes in registration order (74 ahead of 68, 80 ahead of 78).
const std::vector<Route>& route_table();
// Whether route n needs the Admin role.
bool admin_route(int n);
// Consistency problems of a table (empty when sound): numbering, order, names, counts, parameters.
std::vector<std::string> check_route_table(const std::vector<Route>& routes);

// What the API document says of a route beyond its declaration (route_documents.cpp): `responses`
// for the statuses it answers besides its success, `openapi_extra` with the schema of its JSON
// body's members (None without one), and the schema members of parameters its handler checks.
struct RouteNotes {
    py::dict responses;
    py::object openapi_extra = py::none();
    py::dict params;
};
RouteNotes route_notes(py::module_& m, const Route& r);
// The JSON schema of the console's settings update: each setting of the settings table with the
// values its type takes (console_settings.cpp).
py::dict settings_body_schema(py::module_& m);

// The handler object of one route (endpoints.cpp).
py::object make_handler(py::module_& m, const Route& r, const py::object& signature);

void bind_loading(py::module_& m);
void bind_tables(py::module_& m);
void bind_endpoints(py::module_& m);
void bind_routes(py::module_& m);
// The handlers of routes 1 to 21 (after the routes are declared).
void bind_chat_endpoints(py::module_& m);
// The reporting, dashboard and reporting-page handlers (routes 44 to 63 and 84 to 88).
void bind_reporting_endpoints(py::module_& m);
void bind_dashboard_endpoints(py::module_& m);
// The console handlers of routes 89 to 105 (after the routes are declared).
void bind_console(py::module_& m);
// The DB connector routes 22 to 28 and 106 (connector_endpoints.cpp).
void bind_connector_endpoints(py::module_& m);
// The plan manager and plan builder routes 29 to 43 (plan_manager_*.cpp, plan_builder.cpp), the plan
// baselines (64, 65: plan_baselines.cpp) and the AI-assisted plan builder (66: plan_ai_assist.cpp).
void bind_plan_manager(py::module_& m);

}  // namespace kestrum::pelmar
