// The route table of the API router, as plain data: one row per route, in registration order.
#include <array>
#include <map>
#include <set>

#include "pelmar.hpp"

namespace kestrum::pelmar {

namespace {

// Parameter shorthands, one per declaration form the router uses.
// An integer path parameter is the key of a record of the package's models.
Param path_int(std::string_view name) {
    // The record name chosen here decides whether the API document gets a 404 for the route. With
    // connector_id it becomes "DbConnector", which route_notes turns into "No DB connector has
    // this eid." A name not in this list gives an empty record, which check_route_table reports,
    // so a new integer path parameter needs a branch here first.
    std::string_view record = name == "nl_chat_eid"       ? "NLChat"
                              : name == "nl_sentence_eid" ? "NLSentence"
                              : name == "connector_id"    ? "DbConnector"
                                                          : "";
    // The Param keeps views of the text it is given, not copies, so callers must pass string
    // literals or other text that lives as long as the table. Fields not named in the initializer
    // keep Param's own defaults.
    return {.name = name, .kind = Kind::path, .type = Type::integer, .record = record};
}
// A text path parameter names no record, so route_notes adds no 404 for it. A route that answers
// 404 for an unknown key has to say so in its static notes.
Param path_text(std::string_view name) { return {.name = name, .kind = Kind::path, .type = Type::text}; }
Param query_text(std::string_view name, std::string_view description = {}) {
    return {.name = name, .kind = Kind::query, .type = Type::text, .dflt = Default::none, .description = description};
}
// The default is none rather than a number, so a handler can tell a missing value from a given 0.
// query_int is the form for parameters that fall back to a fixed number.
Param query_int_none(std::string_view name, std::string_view description = {}) {
    return {.name = name, .kind = Kind::query, .type = Type::integer, .dflt = Default::none, .description = description};
}
// Both limits are optional and stay empty unless given, as in the `_start` and `_end` parameters,
// which carry a default and nothing else. The page size of picker uses all of them: default 20,
// with 1 and 200 as the limits.
Param query_int(std::string_view name, long long value, std::optional<long long> ge = {},
                std::optional<long long> le = {}) {
    return {.name = name, .kind = Kind::query, .type = Type::integer, .dflt = Default::value, .value = value,
            .ge = ge, .le = le};
}
// `_start` / `_end`: declared with their own name as the alias.
Param window(std::string_view name, long long value) {
    // Built on query_int so that a window parameter differs from an ordinary integer one in its
    // alias alone.
    Param p = query_int(name, value);
    p.alias = name;
    return p;
}
// The default is always off: it is stored as 0 in the same value field that query_int fills. A
// flag that should start switched on can't be declared with this helper.
Param query_bool(std::string_view name, bool plain) {
    return {.name = name, .kind = Kind::query, .type = Type::boolean, .dflt = Default::value, .value = 0,
            .plain = plain};
}
// A required query text with no declaration of its own (a plain `str` parameter).
Param query_plain_required(std::string_view name) { return {.name = name, .kind = Kind::query, .type = Type::text}; }
// Unlike query_plain_required, this form marks the parameter with Default::ellipsis and can carry
// a description, a minimum length and a pattern. Length 0 and an empty pattern are what a row gets
// when it sets neither, as route 88 does.
Param query_required(std::string_view name, std::string_view description, int min_length = 0,
                     std::string_view pattern = {}) {
    return {.name = name, .kind = Kind::query, .type = Type::text, .dflt = Default::ellipsis,
            .description = description, .pattern = pattern, .min_length = min_length};
}
// Kind::body has two effects in route_notes: it adds the 400 for an unreadable body, and it lets
// the body schema of the static notes into the document. A route may have one such parameter;
// check_route_table reports a second.
Param body(std::string_view name = "body") { return {.name = name, .kind = Kind::body, .type = Type::object}; }
// Form fields and uploads default to none, so a route can offer them as alternatives, as route 83
// does with a URL or a file. They bring the 400 for an unreadable body too, but not the JSON
// request body of the document.
Param form_text(std::string_view name) {
    return {.name = name, .kind = Kind::form, .type = Type::text, .dflt = Default::none};
}
Param upload(std::string_view name) {
    return {.name = name, .kind = Kind::file, .type = Type::upload, .dflt = Default::none};
}
Param request() { return {.name = "request", .kind = Kind::request, .type = Type::request}; }
// The session has to be the last parameter of its row; check_route_table reports any other
// position. Helpers that append parameters must therefore run before it is added.
Param session() { return {.name = "session", .kind = Kind::session, .type = Type::session, .dflt = Default::value}; }

// These four names, in this order, are the arguments that bind_reporting_endpoints gives each of
// its handlers. Adding, renaming or moving one here needs the same change there. Route 101 shares
// the list.
std::vector<Param> reporting() {
    return {request(), query_text("lang"), query_text("start_date"), query_text("end_date")};
}
// Appends the search and paging parameters after the ones passed in, so path parameters stay in
// front. The argument is taken by value and the caller's list is left alone. An empty list gives
// the three paging parameters by themselves.
std::vector<Param> picker(std::vector<Param> head) {
    head.push_back(query_text("q"));
    head.push_back(query_int("page", 1, 1));
    head.push_back(query_int("page_size", 20, 1, 200));
    return head;
}
// Collects the arguments in the order written, which is the parameter order of the row. Each
// argument has to be a Param, or the braces do not compile. Rows without parameters pass {}
// instead.
template <class... P>
std::vector<Param> params(P... p) { return {p...}; }
// Needed where something must follow the parameters that picker appends. Route 22 uses it to get
// connector_id, q, page, page_size, session, in that order; passing the session to picker would
// leave it in front of q.
std::vector<Param> join(std::vector<Param> a, const std::vector<Param>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These texts are constants with static storage, so the views that the parameters keep stay valid
// after build() returns.
constexpr std::string_view kChatType = "Model type of the host page's record this Chat is embedded on (page-embedding).";
constexpr std::string_view kChatId = "Eid of the host page's record this Chat is embedded on (page-embedding).";
constexpr std::string_view kSentenceType =
    "Model type of the host page's record this Sentence is embedded on (page-embedding).";
constexpr std::string_view kSentenceId = "Eid of the host page's record this Sentence is embedded on (page-embedding).";

// Fills the fields that every row has. The rare ones (is_async, status, summary) are not
// arguments; they keep Route's defaults unless build() sets them on the row it has just added.
Route R(int n, std::string_view method, std::string_view path, std::string_view handler, std::string_view tag,
        std::vector<Param> ps, std::string_view description) {
    Route r;
    r.n = n;
    r.method = method;
    r.path = path;
    r.handler = handler;
    r.tag = tag;
    r.params = std::move(ps);
    r.description = description;
    // Access follows from the route number and is not written in the row. Route 25 gets false and
    // route 26 gets true, so giving a route another number can change who may call it.
    r.admin = admin_route(n);
    return r;
}

// The order of the push_back calls is the registration order, and it matters wherever a fixed path
// also fits a pattern: the fixed path has to come first or the pattern takes its requests.
// check_route_table compares the order with the expected one, so a moved row must be moved there
// as well.
std::vector<Route> build() {
    std::vector<Route> t;
    // The size only saves reallocations while the table grows; a different number of rows would
    // still work here. The count itself is enforced by check_route_table.
    t.reserve(106);
    // Short names for the tags, so that a misspelled tag fails to compile instead of quietly
    // starting a new group in the API document.
    const std::string_view nlp = "NLP", dbc = "dbconnector", plans = "deterministic-plans",
                           potential = "potential-plans", execs = "executions-savings",
                           analytical = "nl-analytical-queries", confidence = "nl-answers-confidence",
                           tools = "api-tools", candidates = "api-tools-candidates", dashboard = "dashboard",
                           reportingtag = "reporting", ai = "ai-management", perso = "personalization";

    // NL chat and sentence content.
    t.push_back(R(1, "GET", "/nlchat/{nl_chat_eid}/custom_content", "get_nlchat_content", nlp,
                  params(path_int("nl_chat_eid"), request(), query_text("lang"), query_text("target_entity_type", kChatType),
                         query_int_none("target_entity_id", kChatId), session()),
                  "Returns the rendered HTML for an NL Chat, not streamed, as {\"html\": ...}."));
    t.push_back(R(2, "GET", "/nlchat/{nl_chat_eid}/custom_content/stream", "stream_nlchat_content", nlp,
                  params(path_int("nl_chat_eid"), request(), query_text("lang"), query_text("target_entity_type"),
                         query_int_none("target_entity_id"), session()),
                  "Streams the rendered HTML for an NL Chat progressively, one sentence block as soon as its "
                  "answers are ready."));
    // Applies to the row added last, so it must directly follow its push_back. A row inserted
    // between the two would take the flag away from the streaming route.
    t.back().is_async = true;
    t.push_back(R(3, "GET", "/nlsentence/{nl_sentence_eid}/custom_content", "get_nlsentence_content", nlp,
                  params(path_int("nl_sentence_eid"), request(), query_bool("results_only", false), query_text("lang"),
                         query_text("target_entity_type", kSentenceType), query_int_none("target_entity_id", kSentenceId),
                         session()),
                  "Returns the rendered HTML for an NL Sentence, as {\"html\": ...}."));
    // Chat and sentence maintenance.
    t.push_back(R(4, "GET", "/nlsentence/{nl_sentence_eid}/chart", "get_nlsentence_chart", nlp,
                  params(path_int("nl_sentence_eid"), request(), query_text("lang"), session()),
                  "Renders one NL Sentence's results as a dashboard chart tile."));
    // The body parameter is called "payload" here and in the other chat and sentence rows that
    // take one, while the remaining rows use the default name "body".
    t.push_back(R(5, "PATCH", "/nlchat/{nl_chat_eid}/sync_nlsentence_settings", "sync_nlsentence_settings", nlp,
                  params(path_int("nl_chat_eid"), body("payload"), session()),
                  "Updates NL Chat settings and propagates them to the linked NL Sentences."));
    // Reaches the sentence by its own eid alone. Route 7 is the variant that also names the chat,
    // and its path has more segments, so the two can't take each other's requests.
    t.push_back(R(6, "PATCH", "/nlsentence/{nl_sentence_eid}", "update_nlsentence_standalone", nlp,
                  params(path_int("nl_sentence_eid"), body("payload"), session()),
                  "Partially updates an NL Sentence by its own eid, without NL Chat context."));
    // Both path parameters name a record, so route_notes joins two sentences under one 404: "No NL
    // Chat has this eid. No NL Sentence has this eid." Any text the static notes give for 404
    // comes ahead of them.
    t.push_back(R(7, "PATCH", "/nlchat/{nl_chat_eid}/nlsentence/{nl_sentence_eid}", "update_nlsentence", nlp,
                  params(path_int("nl_chat_eid"), path_int("nl_sentence_eid"), body("payload"), session()),
                  "Updates a specific NL Sentence linked to an NL Chat."));
    t.push_back(R(8, "DELETE", "/nlsentence/{nl_sentence_eid}/answers", "clear_nlsentence_answers", nlp,
                  params(path_int("nl_sentence_eid"), session()), "Clears the cached NL Answers of one NL Sentence."));
    t.push_back(R(9, "DELETE", "/nlsentence/{nl_sentence_eid}", "delete_nlsentence", nlp,
                  params(path_int("nl_sentence_eid"), session()),
                  "Deletes an NL Sentence together with its answers and its links to NL Chats."));
    // The one row with a success status of its own: 204, an answer without a body.
    // check_route_table reports a status on any other route, so a second one needs that check
    // changed too.
    t.back().status = 204;
    t.push_back(R(10, "DELETE", "/nlchat/{nl_chat_eid}/answers", "clear_nlchat_answers", nlp,
                  params(path_int("nl_chat_eid"), session()),
                  "Clears the cached NL Answers of all NL Sentences of an NL Chat."));
    t.push_back(R(11, "GET", "/nlchat/scope-options/modules", "list_scope_option_modules", nlp, picker({}),
                  "Paginated, searchable list of host-application modules for the \"Delimit scope\" picker."));
    t.push_back(R(12, "GET", "/nlchat/scope-options/document-urls", "list_scope_option_document_urls", nlp, picker({}),
                  "Paginated, searchable list of the configured document source URLs for the same picker."));
    // The :path form lets module_id contain slashes, where a plain placeholder stops at the next
    // one. The closing /models still has to be there, which keeps this path apart from the module
    // list of route 11.
    t.push_back(R(13, "GET", "/nlchat/scope-options/modules/{module_id:path}/models", "list_scope_option_module_models",
                  nlp, params(path_text("module_id")),
                  "Names of every schema entity of one module, for the picker's drill-down into a module."));
    t.push_back(R(14, "GET", "/nlchat/{nl_chat_eid}/scope", "get_nlchat_scope", nlp,
                  params(path_int("nl_chat_eid"), session()),
                  "An NL Chat's current \"Delimit scope\" selections, with display labels for the picker."));
    t.push_back(R(15, "PATCH", "/nlchat/{nl_chat_eid}/scope", "update_nlchat_scope", nlp,
                  params(path_int("nl_chat_eid"), body("payload"), session()),
                  "Sets an NL Chat's \"Delimit scope\" selections."));
    t.push_back(R(16, "POST", "/nlchat/{nl_chat_eid}/nlsentence", "create_nlsentence_for_chat", nlp,
                  params(path_int("nl_chat_eid"), body("payload"), session()),
                  "Creates a new NL Sentence and links it to an NL Chat, with the chat's settings."));
    t.push_back(R(17, "GET", "/nlchat/{nl_chat_eid}/kelvane", "get_nlchat_kelvane", nlp,
                  params(path_int("nl_chat_eid"), request(), query_text("lang"), session()),
                  "Suggested sentences for the NL Chat side panel."));
    // The resource is free text that names a host model, not a record of this package, so it
    // brings no 404 from route_notes.
    t.push_back(R(18, "GET", "/kelvane/model/{resource}", "get_model_list_kelvane", nlp,
                  params(path_text("resource"), request(), query_text("lang"), session()),
                  "Suggested sentences for a host model's list page."));
    // The key of the host object is taken as text too, which leaves its form to the host model:
    // both "17" and "ab-17" fit the path.
    t.push_back(R(19, "GET", "/kelvane/object/{resource}/{pk}", "get_model_show_kelvane", nlp,
                  params(path_text("resource"), path_text("pk"), request(), query_text("lang"), session()),
                  "Suggested sentences for one object on a host model's show page."));
    // `models` is the one required query parameter among the suggestion routes. The tables of
    // route 21 may be left out.
    t.push_back(R(20, "GET", "/kelvane/dashboard-tab", "get_dashboard_tab_kelvane", nlp,
                  params(query_plain_required("models"), request(), query_text("lang"), session()),
                  "Suggested sentences for a dashboard tab, scoped to the models of its cells."));
    t.push_back(R(21, "GET", "/kelvane/dbconnector/{connector_id}/data", "get_dbconnector_data_kelvane", nlp,
                  params(path_int("connector_id"), request(), query_text("tables"), query_text("lang"), session()),
                  "Suggested sentences scoped to a DB connector's own remote data."));

    // DB connectors.
    t.push_back(R(22, "GET", "/dbconnector/{connector_id}/tables", "list_dbconnector_tables", dbc,
                  join(picker({path_int("connector_id")}), {session()}),
                  "A paginated, searchable list of the names of a DB connector's own reflected tables, for the "
                  "table multi-select of the suggestions panel on the connector's show page."));
    t.push_back(R(23, "GET", "/dbconnector/{connector_id}/models", "list_dbconnector_models", dbc,
                  params(path_int("connector_id"), session()),
                  "The full model definitions (fields and relations) of every table of a DB connector's own schema, "
                  "for the drill-down of the scope picker's databases tab."));
    // connector_id is declared as text here, unlike in the other connector routes. It therefore
    // names no record, and the document gets no 404 from it.
    t.push_back(R(24, "GET", "/dbconnector/{connector_id}/schema-overrides/llm-status",
                  "dbconnector_schema_overrides_llm_status", dbc, params(path_text("connector_id")),
                  "Whether an LLM is configured and reachable, which enables the button that creates or changes the "
                  "connector's enrichment file with AI."));
    // The last connector route open to users without the Admin role in this group: reading where
    // the file lives is allowed, while the writes that start with route 26 are not.
    t.push_back(R(25, "GET", "/dbconnector/{connector_id}/schema-overrides", "get_dbconnector_schema_overrides_file_info",
                  dbc, params(path_int("connector_id"), session()),
                  "Where a DB connector's schema-enrichment file lives and whether it exists yet, as shown on the "
                  "connector's show page."));
    // This row picks up three answers in route_notes: 403 because its number is in the admin
    // range, 404 from connector_id and 400 from the body.
    t.push_back(R(26, "POST", "/dbconnector/{connector_id}/schema-overrides/scaffold",
                  "create_dbconnector_schema_overrides_scaffold", dbc,
                  params(path_int("connector_id"), body(), session()),
                  "The action that creates a scaffold of the enrichment file from the same live schema introspection "
                  "that answering uses, uncached."));
    t.push_back(R(27, "POST", "/dbconnector/{connector_id}/schema-overrides/ai-assist",
                  "ai_assist_dbconnector_schema_overrides", dbc, params(path_int("connector_id"), body(), session()),
                  "The action that creates or changes the enrichment file with an LLM, grounded in the connector's "
                  "introspected schema."));
    // Shares its path with route 25 and differs by method alone. The GET is open and the PUT needs
    // the Admin role, because access goes by route number and not by path.
    t.push_back(R(28, "PUT", "/dbconnector/{connector_id}/schema-overrides", "save_dbconnector_schema_overrides", dbc,
                  params(path_int("connector_id"), body(), session()),
                  "Writes a reviewed enrichment document for one connector; the single write path of both "
                  "assisted-creation actions."));

    // Deterministic plans and candidate plans.
    t.push_back(R(29, "GET", "/arvell", "list_arvell", plans, {},
                  "The tools available for building plan steps: the user-defined tools and the enabled API tools."));
    // No POST route has a bare {plan_key} as its last segment, so the fixed POST names under
    // /deterministic-plans can stand in any order.
    t.push_back(R(30, "POST", "/deterministic-plans/auto-detect-mappings", "auto_detect_param_mappings", plans,
                  params(body()), "Detects parameter mappings between two tools for a plan transition."));
    t.push_back(R(31, "POST", "/deterministic-plans/tool-params", "get_tool_params", plans, params(body()),
                  "The input and output parameter names of one tool."));
    // The default window runs from 0 to 25. The API tool list of route 67 uses the same pair with
    // 500 as its end.
    t.push_back(R(32, "GET", "/deterministic-plans", "list_deterministic_plans", plans,
                  params(query_text("search"), window("_start", 0), window("_end", 25)),
                  "Lists all saved deterministic execution plans with their keys, descriptions and step graphs."));
    // Has to stay ahead of route 34. Behind it, a GET of /deterministic-plans/llm-status would fit
    // {plan_key} and be looked up as a plan called "llm-status".
    t.push_back(R(33, "GET", "/deterministic-plans/llm-status", "deterministic_plan_llm_status", plans, {},
                  "Whether an LLM is configured and reachable, which enables the AI-assist input of the plan manager "
                  "and builder pages."));
    // Takes any single segment after /deterministic-plans/. A new fixed GET path of that shape
    // must be added above this row, or given a path of its own as the savings charts are.
    t.push_back(R(34, "GET", "/deterministic-plans/{plan_key}", "get_deterministic_plan", plans,
                  params(path_text("plan_key")),
                  "One deterministic plan by its key, with all its step nodes and transitions."));
    t.push_back(R(35, "POST", "/deterministic-plans", "create_deterministic_plan", plans, params(body()),
                  "Creates a registered plan from the plan builder."));
    t.push_back(R(36, "PUT", "/deterministic-plans/{plan_key}", "update_deterministic_plan", plans,
                  params(path_text("plan_key"), body()), "Updates an existing plan by its key and returns the saved plan."));
    t.push_back(R(37, "DELETE", "/deterministic-plans/{plan_key}", "delete_deterministic_plan", plans,
                  params(path_text("plan_key")), "Deletes a plan by its key."));
    t.push_back(R(38, "POST", "/deterministic-plans/bulk", "bulk_action_deterministic_plans", plans, params(body()),
                  "Performs a bulk action on several plans: activate, deactivate or delete."));
    t.push_back(R(39, "GET", "/potential-plans", "list_potential_plans", potential,
                  params(query_text("search"), window("_start", 0), window("_end", 25)),
                  "Lists the LLM-generated candidate plans waiting for promotion."));
    t.push_back(R(40, "GET", "/potential-plans/{plan_key}", "get_potential_plan", potential,
                  params(path_text("plan_key")), "One candidate plan by its key."));
    t.push_back(R(41, "DELETE", "/potential-plans/{plan_key}", "delete_potential_plan", potential,
                  params(path_text("plan_key")), "Deletes a candidate plan by its key."));
    t.push_back(R(42, "POST", "/potential-plans/bulk", "bulk_delete_potential_plans", potential, params(body()),
                  "Performs a bulk action on several candidate plans (delete)."));
    // Route 43 closes the first admin range. The reporting routes that follow, 44 to 63, are open,
    // so a plan-changing route must not take a number among them.
    t.push_back(R(43, "POST", "/potential-plans/{plan_key}/promote", "promote_potential_plan", potential,
                  params(path_text("plan_key"), body()),
                  "Promotes a candidate plan to the registry of active plans, under a name of its own."));

    // Savings and confidence reporting.
    struct Report { int n; std::string_view path, handler, tag, description; };
    // The handler names must equal those in the kReports table of reporting_endpoints.cpp, since
    // that is the name each handler is registered under. A row too many does not compile, but a
    // missing one would leave an empty entry with number 0 at the end, which check_route_table
    // then reports.
    const std::array<Report, 20> reports{{
        {44, "/deterministic-plans-savings-chart", "deterministic_plans_savings_chart", plans,
         "The monthly token-savings chart (HTML) of the plan manager, on a path of its own so that the plan-key "
         "route does not capture it."},
        {45, "/deterministic-plans-savings-by-plan-chart", "deterministic_plans_savings_by_plan_chart", plans,
         "The token-savings chart of the plan manager by plan, on a path of its own for the same reason."},
        {46, "/executions-savings-chart", "executions_savings_chart", execs,
         "The monthly usage and savings chart of the executions page, with all token-stamped execution modes side "
         "by side."},
        {47, "/executions-savings-by-plan-chart", "executions_savings_by_plan_chart", execs,
         "The usage and savings chart by plan, or by method bucket for methods without a plan."},
        {48, "/executions-savings-by-method-chart", "executions_savings_by_method_chart", execs,
         "The usage and savings chart by answering method."},
        {49, "/executions-savings-summary", "executions_savings_summary", execs,
         "The KPI summary of the executions usage and savings cards."},
        {50, "/deterministic-plans-savings-summary", "deterministic_plans_savings_summary", plans,
         "The KPI summary of the deterministic savings cards: total tokens saved, active plan count and total "
         "executions."},
        {51, "/nl-analytical-queries-savings-by-month-chart", "nl_analytical_queries_savings_by_month_chart", analytical,
         "The monthly estimated token-savings chart of the NL analytical queries reporting page."},
        {52, "/nl-analytical-queries-savings-by-action-type-chart", "nl_analytical_queries_savings_by_action_type_chart",
         analytical, "The estimated token-savings chart of the same page by analytical action type."},
        {53, "/nl-answers-confidence-by-month-chart", "nl_answers_confidence_by_month_chart", confidence,
         "The monthly average answer-confidence chart of the answers confidence reporting page."},
        {54, "/nl-answers-confidence-by-method-type-chart", "nl_answers_confidence_by_method_type_chart", confidence,
         "The average confidence by answering-method type."},
        {55, "/nl-answers-confidence-by-plan-chart", "nl_answers_confidence_by_plan_chart", confidence,
         "The average confidence by deterministic plan."},
        {56, "/nl-answers-confidence-by-database-chart", "nl_answers_confidence_by_database_chart", confidence,
         "The average confidence by database."},
        {57, "/nl-answers-confidence-by-database-method-type-chart", "nl_answers_confidence_by_database_method_type_chart",
         confidence, "The average confidence by database and method type."},
        {58, "/nl-answers-confidence-by-database-method-chart", "nl_answers_confidence_by_database_method_chart",
         confidence, "The average confidence by database and specific answering method."},
        {59, "/nl-analytical-queries-savings-summary", "nl_analytical_queries_savings_summary", analytical,
         "The KPI summary of the NL analytical queries cards."},
        {60, "/nl-answers-confidence-summary", "nl_answers_confidence_summary", confidence,
         "The KPI summary of the answers confidence cards."},
        {61, "/deterministic-plans-confidence-summary", "deterministic_plans_confidence_summary", plans,
         "The KPI summary of the plan manager's confidence cards."},
        {62, "/deterministic-plans-confidence-by-method-type-chart", "deterministic_plans_confidence_by_method_type_chart",
         plans, ""},
        {63, "/deterministic-plans-confidence-by-database-method-type-chart",
         "deterministic_plans_confidence_by_database_method_type_chart", plans, ""},
    }};
    // All twenty are GET routes with the same parameters, so the method and the list are supplied
    // here once. The array is gone when build() returns, but the texts it points to are literals
    // and remain.
    for (const Report& r : reports) t.push_back(R(r.n, "GET", r.path, r.handler, r.tag, reporting(), r.description));

    // Admin access starts again with this number. The path has one segment more than route 34, so
    // the plan key pattern there does not take it.
    t.push_back(R(64, "POST", "/deterministic-plans/{plan_key}/estimate-baseline", "estimate_plan_baseline", plans,
                  params(path_text("plan_key")),
                  "Sets an approximate fully-agentic baseline on a plan, derived from the plan's structure."));
    t.push_back(R(65, "POST", "/deterministic-plans/{plan_key}/measure-baseline", "measure_plan_baseline", plans,
                  params(path_text("plan_key"), body()),
                  "Measures a plan's fully-agentic baseline with one real fully-agentic run."));
    t.push_back(R(66, "POST", "/deterministic-plans/ai-assist", "ai_assist_deterministic_plan", plans, params(body()),
                  "Proposes plan changes from a natural-language request."));

    // API tools: the fixed GET paths go ahead of the catch-all tool-key paths.
    const Param tool_key = path_text("tool_key");
    t.push_back(R(67, "GET", "/api-tools", "list_api_tools", tools,
                  params(query_text("search"), window("_start", 0), window("_end", 500)),
                  "Lists all discovered API tools, paginated and searchable, disabled and orphaned tools included, so "
                  "that admins can manage them."));
    // Out of number order on purpose: route 68 accepts slashes in its key, so if it came first, a
    // GET of /api-tools/check-usage/abc would arrive there with the key "check-usage/abc".
    t.push_back(R(74, "GET", "/api-tools/check-usage/{tool_key:path}", "check_api_tool_usage", tools, params(tool_key),
                  "Whether any plan references a given tool key."));
    // Takes every GET below /api-tools/ that no earlier row has claimed, so a new fixed GET path
    // there belongs above this row. The candidate routes are not affected, because
    // /api-tools-candidates does not begin with /api-tools/.
    t.push_back(R(68, "GET", "/api-tools/{tool_key:path}", "get_api_tool", tools, params(tool_key),
                  "One API tool's full metadata."));
    t.push_back(R(69, "PATCH", "/api-tools/{tool_key:path}", "update_api_tool", tools, params(tool_key, body()),
                  "Updates an API tool's enabled flag and its allowed roles."));
    t.push_back(R(70, "PUT", "/api-tools/{tool_key:path}", "update_api_tool_full", tools, params(tool_key, body()),
                  "A full update of an existing tool's editable metadata fields, naming the writable fields: "
                  "http_method, path, summary, description, module, enabled, allowed_roles, parameters, "
                  "request_body, response_type, output_fields, base_url and auth."));
    // No POST route uses the tool_key pattern, so this one and the fixed POST paths after it
    // (bulk-create, bulk, refresh, test, discover) need no special place. The order matters for
    // GET.
    t.push_back(R(71, "POST", "/api-tools", "create_api_tool", tools, params(body()),
                  "Creates a new API tool directly in the registry, for hand-made external tools and the "
                  "single-operation import from an OpenAPI document, with the field set of _API_TOOL_CREATE_FIELDS "
                  "and an optional tool key."));
    t.push_back(R(72, "POST", "/api-tools/bulk-create", "bulk_create_api_tools", tools, params(body()),
                  "Creates API tools in bulk from selected operations of an OpenAPI document, each shaped like a single "
                  "creation payload."));
    // The key may contain slashes, as in the other rows that share the tool_key parameter. Any
    // DELETE below /api-tools/ ends up here.
    t.push_back(R(73, "DELETE", "/api-tools/{tool_key:path}", "delete_api_tool", tools, params(tool_key),
                  "Deletes a hand-made API tool; auto-discovered tools cannot be deleted, only disabled, and plan "
                  "dependencies are checked first."));
    t.push_back(R(75, "POST", "/api-tools/bulk", "bulk_update_api_tools", tools, params(body()),
                  "Enables or disables API tools in bulk; tools that still need configuration are reported as blocked "
                  "instead of being enabled."));
    t.push_back(R(76, "POST", "/api-tools/refresh", "refresh_api_tools", tools, {},
                  "Forces a rescan of all modules and regenerates the registry."));
    t.push_back(R(77, "GET", "/api-tools-candidates", "list_candidate_api_tools", candidates,
                  params(query_text("search"), query_text("category"), query_text("source_type")),
                  "Lists the pre-configured candidate tools of the shipped catalog, optionally filtered by a search "
                  "text, a category and a source type."));
    // Registered before route 78 for the same reason as route 74 before 68: otherwise "categories"
    // would be read as the key of a candidate tool.
    t.push_back(R(80, "GET", "/api-tools-candidates/categories", "get_candidate_categories", candidates, {},
                  "The distinct category values of all candidates."));
    t.push_back(R(78, "GET", "/api-tools-candidates/{tool_key:path}", "get_candidate_api_tool", candidates,
                  params(tool_key), "One candidate tool's full metadata by its key."));
    // A POST, so the GET pattern of route 78 does not answer it even though "promote" would fit as
    // a key.
    t.push_back(R(79, "POST", "/api-tools-candidates/promote", "promote_candidate_api_tools", candidates, params(body()),
                  "Promotes one or more candidate tools into the registry and reports the promoted, skipped and "
                  "not-found keys."));
    t.push_back(R(81, "POST", "/api-tools/test", "test_api_tool", tools, params(body()),
                  "Tests a tool by sending a real HTTP request to its endpoint: a GET always, a mutating method only "
                  "when confirmed."));
    t.push_back(R(82, "POST", "/api-tools/discover", "discover_api_endpoint", tools, params(body()),
                  "Discovers an endpoint's parameters and metadata from its URL, trying several strategies in order."));
    // All three inputs are optional in the declaration, so the handler has to deal with a request
    // that brings none or both sources. Each of them asks route_notes for the same 400 text, which
    // appears once because a text already present is not added again.
    t.push_back(R(83, "POST", "/api-tools/discover-spec", "discover_api_spec", tools,
                  params(form_text("spec_url"), form_text("http_method"), upload("file")),
                  "Imports tool definitions from an OpenAPI 3.0 or 3.1 document given by URL or uploaded as a JSON or "
                  "YAML file."));
    // Marks the import route just added, which with route 2 makes the two asynchronous handlers of
    // the table. It must stay directly below its row.
    t.back().is_async = true;

    // Dashboard, reporting, console and personalization.
    t.push_back(R(84, "GET", "/dashboard-chart-panels", "list_dashboard_chart_panels", dashboard, {},
                  "The engine's dashboard chart panels, each a chart that can be added as a cell to the host's "
                  "dashboard page."));
    // The one admin route between 83 and 89: admin_route names 85 separately, while its neighbours
    // 84 and 86 to 88 are open.
    t.push_back(R(85, "POST", "/dashboard-seed-charts", "seed_dashboard_charts", dashboard, params(body()),
                  "Adds the engine's reporting chart cells to the host's dashboard, with an optional tab name and "
                  "panel selection."));
    t.push_back(R(86, "GET", "/nlchat/{nl_chat_eid}/dashboard-sentences", "list_nlchat_dashboard_sentences", dashboard,
                  params(path_int("nl_chat_eid"), session()),
                  "Lists a chat's NL Sentences (eid and display title) for the multi-select of the \"Add to "
                  "Dashboard\" panel."));
    t.push_back(R(87, "POST", "/nlsentence/add-to-dashboard", "add_nlsentences_to_dashboard", dashboard,
                  params(body(), session()),
                  "Adds the results of one or more NL Sentences as chart cells to one or more dashboard tabs."));
    // `page` is a required resource key in text form here, not the page number of the same name
    // that picker adds.
    t.push_back(R(88, "GET", "/reporting-page-config", "get_reporting_page_config", reportingtag,
                  params(query_required("page", "Resource key for the reporting page")),
                  "Seeds when needed and returns the grid configuration and chart metadata of a reporting page."));
    // From this number on every route needs the Admin role, the plain reads of the console
    // included.
    t.push_back(R(89, "GET", "/ai-config/ini", "get_ai_config_ini", ai, {},
                  "Returns the console's settings with their current values and metadata."));
    t.push_back(R(90, "PUT", "/ai-config/ini", "update_ai_config_ini", ai, params(body()),
                  "Updates console settings in the host's own copy of the settings file."));
    // `refresh` is the one flag declared with plain set to true; results_only of route 3 passes
    // false. Both are off by default.
    t.push_back(R(91, "GET", "/ai-config/models/{provider}", "get_ai_config_models", ai,
                  params(path_text("provider"), query_bool("refresh", true)),
                  "Returns the model ids of an LLM or reasoning-model provider: fetched live when the provider "
                  "supports it and credentials are configured, else its static suggestion list; it fails only for an "
                  "unknown provider."));
    t.push_back(R(92, "GET", "/ai-config/synonyms/{locale}", "get_synonyms", ai, params(path_text("locale")),
                  "Returns the rows of a locale's synonyms file."));
    t.push_back(R(93, "PUT", "/ai-config/synonyms/{locale}", "update_synonyms", ai, params(path_text("locale"), body()),
                  "Overwrites the host's synonyms file of a locale."));
    t.push_back(R(94, "GET", "/ai-config/classification", "get_classification", ai, {},
                  "The entity and attribute types used to classify words by their content, with the application's "
                  "entity types and their attributes to choose from."));
    t.push_back(R(95, "PUT", "/ai-config/classification", "update_classification", ai, params(body()),
                  "Overwrites the host's two classification files."));
    t.push_back(R(96, "GET", "/ai-config/dbconnectors", "list_dbconnectors", ai, params(session()),
                  "Lists all configured external DB connectors with summary fields."));
    // The empty braces stand for no description, and the 1 is the minimum length, so an empty
    // `term` is not a valid request.
    t.push_back(R(97, "GET", "/ai-config/entity-type-fields", "list_entity_type_fields", ai,
                  params(query_required("term", {}, 1), session()),
                  "The fields of every table named by `term` that the native parser can answer against, for the "
                  "type-ahead of the synonyms editor."));
    // The pattern is anchored at both ends: "entity_type" and "attribute" pass, "entity_types"
    // does not. The 0 before it sets no minimum length and is there to reach the pattern argument.
    t.push_back(R(98, "GET", "/ai-config/schema-names", "list_schema_names", ai,
                  params(query_required("kind", {}, 0, "^(entity_type|attribute)$"), session()),
                  "Every entity type name or attribute name that the native parser can answer against, for the "
                  "type-ahead of the synonyms editor."));
    t.push_back(R(99, "GET", "/ai-config/plans-summary", "plans_summary", ai, {},
                  "Summary figures of the deterministic plans."));
    t.push_back(R(100, "GET", "/ai-config/api-tools-summary", "api_tools_summary", ai, {},
                  "Summary figures of the API-tools manager."));
    // Takes the same parameters as the reporting routes but is not one of the rows in the array
    // above: it lies in the admin range, while 44 to 63 are open.
    t.push_back(R(101, "GET", "/ai-skellan/summary", "ai_skellan_summary", ai, reporting(),
                  "One combined summary of the four reporting sources: native-query savings, answer confidence, plan "
                  "savings and the execution overview."));
    t.push_back(R(102, "GET", "/personalization-summary/business-rules", "personalization_business_rules_summary",
                  perso, {}, "Summary figures of the business rules section."));
    t.push_back(R(103, "GET", "/personalization-summary/journeys", "personalization_journeys_summary", perso, {},
                  "Summary figures of the user journeys section."));
    t.push_back(R(104, "GET", "/personalization-summary/pageconfig", "personalization_pageconfig_summary", perso, {},
                  "Summary figures of the page configuration section."));
    t.push_back(R(105, "GET", "/personalization-summary/templates", "personalization_templates_summary", perso, {},
                  "Summary figures of the template builder section."));
    // Tagged with the connector routes but placed last, since rows stand in number order. It is a
    // POST without a body, so the document gets a 403 and a 404 from route_notes but no 400.
    t.push_back(R(106, "POST", "/dbconnector/{connector_id}/test-connection", "test_db_connector_connection", dbc,
                  params(path_int("connector_id"), session()), "Tests the connection to a DB connector's database."));
    // The one summary set by hand, on the row just added. check_route_table reports a summary on
    // any other route.
    t.back().summary = "Test database connection";
    return t;
}

}  // namespace

// Both ends of each range count: 43 needs the Admin role and 44 does not. The open routes are 1 to
// 25, 44 to 63, 84 and 86 to 88. Any number outside the ranges, such as a new 107, gives false, so
// a new admin route must be added here to be restricted.
bool admin_route(int n) {
    // Enrichment writes, plans, API tools, dashboard seeding, the console and the connection test.
    return (n >= 26 && n <= 43) || (n >= 64 && n <= 83) || n == 85 || (n >= 89 && n <= 106);
}

// The table is built on the first call and kept until the program ends, so the reference and the
// views in its rows stay valid. The language guarantees that threads arriving together during the
// first call wait for one build.
const std::vector<Route>& route_table() {
    static const std::vector<Route> table = build();
    return table;
}

// Compares a table with the facts it must keep and returns one text per deviation; an empty list
// means that none was found. It goes on after a problem, so one call shows them all. The totals
// are written out as numbers, so adding a route means changing them too.
std::vector<std::string> check_route_table(const std::vector<Route>& routes) {
    std::vector<std::string> problems;
    auto fail = [&](int n, const std::string& what) { problems.push_back("route " + std::to_string(n) + ": " + what); };

    // Registration order: by number, with 74 ahead of 68 and 80 ahead of 78.
    std::vector<int> expected;
    // Builds the expected sequence by leaving out 74 and 80 at their own place and putting them in
    // earlier. Around them it reads 67, 74, 68 up to 73, 75, 76, 77, 80, 78, 79, 81.
    for (int n = 1; n <= 106; ++n) {
        if (n == 74 || n == 80) continue;
        if (n == 68) expected.push_back(74);
        if (n == 78) expected.push_back(80);
        expected.push_back(n);
    }
    std::vector<int> actual;
    for (const Route& r : routes) actual.push_back(r.n);
    // Compares the complete sequences, so a missing, repeated or swapped number gives this one
    // message, without saying which route is out of place.
    if (actual != expected) problems.push_back("routes are not in registration order");

    // Handlers are registered by name, so two routes with one name could not be told apart. The
    // set spans the whole table, unlike `seen` below, which starts empty for each route.
    std::set<std::string_view> names;
    std::map<std::string_view, int> methods;
    int sessions = 0, langs = 0;
    for (const Route& r : routes) {
        if (!names.insert(r.handler).second) fail(r.n, "handler name used twice");
        // A method seen for the first time starts at 0. One that is not expected at all, such as
        // "HEAD", adds a key of its own and so makes the comparison with `want` fail.
        ++methods[r.method];
        if (r.tag.empty()) fail(r.n, "no tag");
        // Works in both directions: routes 62 and 63 must have no description and every other
        // route must have one. Giving 62 a text is reported just like removing the text of route
        // 61.
        if (r.description.empty() != (r.n == 62 || r.n == 63)) fail(r.n, "description");
        if (!r.summary.empty() && r.n != 106) fail(r.n, "summary");
        if (r.status != 0 && r.n != 9) fail(r.n, "status code");
        // Rows made by R() agree by construction. The check matters for a flag changed after that,
        // or for a table put together in another way.
        if (r.admin != admin_route(r.n)) fail(r.n, "access");
        std::set<std::string_view> seen;
        bool had_body = false;
        // Runs by index because the session rule depends on the position of the parameter in the
        // list.
        for (std::size_t i = 0; i < r.params.size(); ++i) {
            const Param& p = r.params[i];
            if (!seen.insert(p.name).second) fail(r.n, "parameter " + std::string(p.name) + " twice");
            if (p.kind == Kind::session) {
                ++sessions;
                // The session must sit at the last index: in a list of five parameters i has to be
                // 4, so that i + 1 equals the size.
                if (i + 1 != r.params.size()) fail(r.n, "session is not the last parameter");
            }
            // Counted by name, whatever the kind or type, so renaming the parameter in one route
            // shows up as a wrong total at the end.
            if (p.name == "lang") ++langs;
            // Catches an integer path parameter whose name path_int does not know. Without a
            // record, route_notes would silently leave out its 404.
            if (p.kind == Kind::path && p.type == Type::integer && p.record.empty()) {
                fail(r.n, "integer path parameter " + std::string(p.name) + " names no record");
            }
            if (p.kind == Kind::path) {
                // The braces are part of the searched text, so a parameter "eid" is not found
                // inside "{nl_chat_eid}". Both spellings are tried because either one declares the
                // parameter, as with {plan_key} and {tool_key:path}.
                std::string plain = "{" + std::string(p.name) + "}";
                std::string conv = "{" + std::string(p.name) + ":path}";
                if (r.path.find(plain) == std::string_view::npos && r.path.find(conv) == std::string_view::npos) {
                    fail(r.n, "path parameter " + std::string(p.name) + " not in the path");
                }
            }
            // Form fields and uploads have kinds of their own and are not counted, so route 83 may
            // have three of them.
            if (p.kind == Kind::body) {
                if (had_body) fail(r.n, "two bodies");
                had_body = true;
            }
        }
    }
    if (routes.size() != 106) problems.push_back("expected 106 routes, got " + std::to_string(routes.size()));
    // The five figures add up to the 106 routes. The maps must be equal in keys and counts, so a
    // route changed from PUT to PATCH is found although the total stays the same.
    const std::map<std::string_view, int> want{{"GET", 66}, {"POST", 23}, {"PUT", 6}, {"PATCH", 5}, {"DELETE", 6}};
    if (methods != want) problems.push_back("method counts");
    // Counts the parameters of the session kind over all rows. A route that gains or loses its
    // session needs this figure changed in the same step.
    if (sessions != 30) problems.push_back("expected 30 routes with a session, got " + std::to_string(sessions));
    // The 30 are the twenty reporting routes, route 101, the four content and chart routes 1 to 4,
    // and the five suggestion routes 17 to 21.
    if (langs != 30) problems.push_back("expected 30 routes with lang, got " + std::to_string(langs));
    return problems;
}

}  // namespace kestrum::pelmar
