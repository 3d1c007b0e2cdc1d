"""The router's 106 routes as the pages and the API-tools discovery rely on them, written out
independently of the module's own table: registration order, method, path, handler, tag, the
handler's parameters (name, kind, type, default and constraints) and the route's access."""

ADMIN = set(range(26, 44)) | set(range(64, 84)) | {85} | set(range(89, 107))

# Parameter notations: (name, kind, type, default, constraints). kind: path, query, body, form,
# file, request, session. type: "integer", "string", "boolean", "object", "file". default: a value,
# None, or REQUIRED.
REQUIRED = object()


def path(name, t="integer"):
    return (name, "path", t, REQUIRED, {})


def query(name, t="string", default=None, **constraints):
    return (name, "query", t, default, constraints)


def body(name="body"):
    return (name, "body", "object", REQUIRED, {})


# An integer of the query takes 64 bits: the document states the bounds its handler is given.
INT64 = {"minimum": -2**63, "maximum": 2**63 - 1}

REQUEST = ("request", "request", None, REQUIRED, {})
SESSION = ("session", "session", None, None, {})
LANG = query("lang")
REPORT = [REQUEST, LANG, query("start_date"), query("end_date")]
PICKER = [query("q"), query("page", "integer", 1, minimum=1, maximum=2**63 - 1),
          query("page_size", "integer", 20, minimum=1, maximum=200)]


def window(end):
    return [query("search"), query("_start", "integer", 0, alias="_start", **INT64),
            query("_end", "integer", end, alias="_end", **INT64)]


CHAT_TYPE = "Model type of the host page's record this Chat is embedded on (page-embedding)."
CHAT_ID = "Eid of the host page's record this Chat is embedded on (page-embedding)."
SENT_TYPE = "Model type of the host page's record this Sentence is embedded on (page-embedding)."
SENT_ID = "Eid of the host page's record this Sentence is embedded on (page-embedding)."

G, P, U, A, D = "GET", "POST", "PUT", "PATCH", "DELETE"
NLP, DBC, PLANS, POT = "NLP", "dbconnector", "deterministic-plans", "potential-plans"
EXE, NLQ, CONF = "executions-savings", "nl-analytical-queries", "nl-answers-confidence"
TOOLS, CAND, DASH, REP, AI, PERS = ("api-tools", "api-tools-candidates", "dashboard", "reporting", "ai-management",
                                    "personalization")

ROUTES = [
    (1, G, "/nlchat/{nl_chat_eid}/custom_content", "get_nlchat_content", NLP,
     [path("nl_chat_eid"), REQUEST, LANG, query("target_entity_type", description=CHAT_TYPE),
      query("target_entity_id", "integer", description=CHAT_ID, **INT64), SESSION]),
    (2, G, "/nlchat/{nl_chat_eid}/custom_content/stream", "stream_nlchat_content", NLP,
     [path("nl_chat_eid"), REQUEST, LANG, query("target_entity_type"), query("target_entity_id", "integer", **INT64), SESSION]),
    (3, G, "/nlsentence/{nl_sentence_eid}/custom_content", "get_nlsentence_content", NLP,
     [path("nl_sentence_eid"), REQUEST, query("results_only", "boolean", False), LANG,
      query("target_entity_type", description=SENT_TYPE), query("target_entity_id", "integer", description=SENT_ID, **INT64),
      SESSION]),
    (4, G, "/nlsentence/{nl_sentence_eid}/chart", "get_nlsentence_chart", NLP,
     [path("nl_sentence_eid"), REQUEST, LANG, SESSION]),
    (5, A, "/nlchat/{nl_chat_eid}/sync_nlsentence_settings", "sync_nlsentence_settings", NLP,
     [path("nl_chat_eid"), body("payload"), SESSION]),
    (6, A, "/nlsentence/{nl_sentence_eid}", "update_nlsentence_standalone", NLP,
     [path("nl_sentence_eid"), body("payload"), SESSION]),
    (7, A, "/nlchat/{nl_chat_eid}/nlsentence/{nl_sentence_eid}", "update_nlsentence", NLP,
     [path("nl_chat_eid"), path("nl_sentence_eid"), body("payload"), SESSION]),
    (8, D, "/nlsentence/{nl_sentence_eid}/answers", "clear_nlsentence_answers", NLP, [path("nl_sentence_eid"), SESSION]),
    (9, D, "/nlsentence/{nl_sentence_eid}", "delete_nlsentence", NLP, [path("nl_sentence_eid"), SESSION]),
    (10, D, "/nlchat/{nl_chat_eid}/answers", "clear_nlchat_answers", NLP, [path("nl_chat_eid"), SESSION]),
    (11, G, "/nlchat/scope-options/modules", "list_scope_option_modules", NLP, PICKER),
    (12, G, "/nlchat/scope-options/document-urls", "list_scope_option_document_urls", NLP, PICKER),
    (13, G, "/nlchat/scope-options/modules/{module_id:path}/models", "list_scope_option_module_models", NLP,
     [path("module_id", "string")]),
    (14, G, "/nlchat/{nl_chat_eid}/scope", "get_nlchat_scope", NLP, [path("nl_chat_eid"), SESSION]),
    (15, A, "/nlchat/{nl_chat_eid}/scope", "update_nlchat_scope", NLP, [path("nl_chat_eid"), body("payload"), SESSION]),
    (16, P, "/nlchat/{nl_chat_eid}/nlsentence", "create_nlsentence_for_chat", NLP,
     [path("nl_chat_eid"), body("payload"), SESSION]),
    (17, G, "/nlchat/{nl_chat_eid}/kelvane", "get_nlchat_kelvane", NLP, [path("nl_chat_eid"), REQUEST, LANG, SESSION]),
    (18, G, "/kelvane/model/{resource}", "get_model_list_kelvane", NLP,
     [path("resource", "string"), REQUEST, LANG, SESSION]),
    (19, G, "/kelvane/object/{resource}/{pk}", "get_model_show_kelvane", NLP,
     [path("resource", "string"), path("pk", "string"), REQUEST, LANG, SESSION]),
    (20, G, "/kelvane/dashboard-tab", "get_dashboard_tab_kelvane", NLP,
     [query("models", default=REQUIRED), REQUEST, LANG, SESSION]),
    (21, G, "/kelvane/dbconnector/{connector_id}/data", "get_dbconnector_data_kelvane", NLP,
     [path("connector_id"), REQUEST, query("tables"), LANG, SESSION]),
    (22, G, "/dbconnector/{connector_id}/tables", "list_dbconnector_tables", DBC, [path("connector_id"), *PICKER, SESSION]),
    (23, G, "/dbconnector/{connector_id}/models", "list_dbconnector_models", DBC, [path("connector_id"), SESSION]),
    # The connector id is declared, as text, so that the API document names the path's parameter; it is not read.
    (24, G, "/dbconnector/{connector_id}/schema-overrides/llm-status", "dbconnector_schema_overrides_llm_status", DBC,
     [path("connector_id", "string")]),
    (25, G, "/dbconnector/{connector_id}/schema-overrides", "get_dbconnector_schema_overrides_file_info", DBC,
     [path("connector_id"), SESSION]),
    (26, P, "/dbconnector/{connector_id}/schema-overrides/scaffold", "create_dbconnector_schema_overrides_scaffold", DBC,
     [path("connector_id"), body(), SESSION]),
    (27, P, "/dbconnector/{connector_id}/schema-overrides/ai-assist", "ai_assist_dbconnector_schema_overrides", DBC,
     [path("connector_id"), body(), SESSION]),
    (28, U, "/dbconnector/{connector_id}/schema-overrides", "save_dbconnector_schema_overrides", DBC,
     [path("connector_id"), body(), SESSION]),
    (29, G, "/arvell", "list_arvell", PLANS, []),
    (30, P, "/deterministic-plans/auto-detect-mappings", "auto_detect_param_mappings", PLANS, [body()]),
    (31, P, "/deterministic-plans/tool-params", "get_tool_params", PLANS, [body()]),
    (32, G, "/deterministic-plans", "list_deterministic_plans", PLANS, window(25)),
    (33, G, "/deterministic-plans/llm-status", "deterministic_plan_llm_status", PLANS, []),
    (34, G, "/deterministic-plans/{plan_key}", "get_deterministic_plan", PLANS, [path("plan_key", "string")]),
    (35, P, "/deterministic-plans", "create_deterministic_plan", PLANS, [body()]),
    (36, U, "/deterministic-plans/{plan_key}", "update_deterministic_plan", PLANS, [path("plan_key", "string"), body()]),
    (37, D, "/deterministic-plans/{plan_key}", "delete_deterministic_plan", PLANS, [path("plan_key", "string")]),
    (38, P, "/deterministic-plans/bulk", "bulk_action_deterministic_plans", PLANS, [body()]),
    (39, G, "/potential-plans", "list_potential_plans", POT, window(25)),
    (40, G, "/potential-plans/{plan_key}", "get_potential_plan", POT, [path("plan_key", "string")]),
    (41, D, "/potential-plans/{plan_key}", "delete_potential_plan", POT, [path("plan_key", "string")]),
    (42, P, "/potential-plans/bulk", "bulk_delete_potential_plans", POT, [body()]),
    (43, P, "/potential-plans/{plan_key}/promote", "promote_potential_plan", POT, [path("plan_key", "string"), body()]),
]
for n, p, h, tag in [
        (44, "/deterministic-plans-savings-chart", "deterministic_plans_savings_chart", PLANS),
        (45, "/deterministic-plans-savings-by-plan-chart", "deterministic_plans_savings_by_plan_chart", PLANS),
        (46, "/executions-savings-chart", "executions_savings_chart", EXE),
        (47, "/executions-savings-by-plan-chart", "executions_savings_by_plan_chart", EXE),
        (48, "/executions-savings-by-method-chart", "executions_savings_by_method_chart", EXE),
        (49, "/executions-savings-summary", "executions_savings_summary", EXE),
        (50, "/deterministic-plans-savings-summary", "deterministic_plans_savings_summary", PLANS),
        (51, "/nl-analytical-queries-savings-by-month-chart", "nl_analytical_queries_savings_by_month_chart", NLQ),
        (52, "/nl-analytical-queries-savings-by-action-type-chart", "nl_analytical_queries_savings_by_action_type_chart",
         NLQ),
        (53, "/nl-answers-confidence-by-month-chart", "nl_answers_confidence_by_month_chart", CONF),
        (54, "/nl-answers-confidence-by-method-type-chart", "nl_answers_confidence_by_method_type_chart", CONF),
        (55, "/nl-answers-confidence-by-plan-chart", "nl_answers_confidence_by_plan_chart", CONF),
        (56, "/nl-answers-confidence-by-database-chart", "nl_answers_confidence_by_database_chart", CONF),
        (57, "/nl-answers-confidence-by-database-method-type-chart", "nl_answers_confidence_by_database_method_type_chart",
         CONF),
        (58, "/nl-answers-confidence-by-database-method-chart", "nl_answers_confidence_by_database_method_chart", CONF),
        (59, "/nl-analytical-queries-savings-summary", "nl_analytical_queries_savings_summary", NLQ),
        (60, "/nl-answers-confidence-summary", "nl_answers_confidence_summary", CONF),
        (61, "/deterministic-plans-confidence-summary", "deterministic_plans_confidence_summary", PLANS),
        (62, "/deterministic-plans-confidence-by-method-type-chart", "deterministic_plans_confidence_by_method_type_chart",
         PLANS),
        (63, "/deterministic-plans-confidence-by-database-method-type-chart",
         "deterministic_plans_confidence_by_database_method_type_chart", PLANS)]:
    ROUTES.append((n, G, p, h, tag, REPORT))
TOOL_KEY = path("tool_key", "string")
ROUTES += [
    (64, P, "/deterministic-plans/{plan_key}/estimate-baseline", "estimate_plan_baseline", PLANS,
     [path("plan_key", "string")]),
    (65, P, "/deterministic-plans/{plan_key}/measure-baseline", "measure_plan_baseline", PLANS,
     [path("plan_key", "string"), body()]),
    (66, P, "/deterministic-plans/ai-assist", "ai_assist_deterministic_plan", PLANS, [body()]),
    (67, G, "/api-tools", "list_api_tools", TOOLS, window(500)),
    (74, G, "/api-tools/check-usage/{tool_key:path}", "check_api_tool_usage", TOOLS, [TOOL_KEY]),
    (68, G, "/api-tools/{tool_key:path}", "get_api_tool", TOOLS, [TOOL_KEY]),
    (69, A, "/api-tools/{tool_key:path}", "update_api_tool", TOOLS, [TOOL_KEY, body()]),
    (70, U, "/api-tools/{tool_key:path}", "update_api_tool_full", TOOLS, [TOOL_KEY, body()]),
    (71, P, "/api-tools", "create_api_tool", TOOLS, [body()]),
    (72, P, "/api-tools/bulk-create", "bulk_create_api_tools", TOOLS, [body()]),
    (73, D, "/api-tools/{tool_key:path}", "delete_api_tool", TOOLS, [TOOL_KEY]),
    (75, P, "/api-tools/bulk", "bulk_update_api_tools", TOOLS, [body()]),
    (76, P, "/api-tools/refresh", "refresh_api_tools", TOOLS, []),
    (77, G, "/api-tools-candidates", "list_candidate_api_tools", CAND,
     [query("search"), query("category"), query("source_type")]),
    (80, G, "/api-tools-candidates/categories", "get_candidate_categories", CAND, []),
    (78, G, "/api-tools-candidates/{tool_key:path}", "get_candidate_api_tool", CAND, [TOOL_KEY]),
    (79, P, "/api-tools-candidates/promote", "promote_candidate_api_tools", CAND, [body()]),
    (81, P, "/api-tools/test", "test_api_tool", TOOLS, [body()]),
    (82, P, "/api-tools/discover", "discover_api_endpoint", TOOLS, [body()]),
    (83, P, "/api-tools/discover-spec", "discover_api_spec", TOOLS,
     [("spec_url", "form", "string", None, {}), ("http_method", "form", "string", None, {}),
      ("file", "file", "file", None, {})]),
    (84, G, "/dashboard-chart-panels", "list_dashboard_chart_panels", DASH, []),
    (85, P, "/dashboard-seed-charts", "seed_dashboard_charts", DASH, [body()]),
    (86, G, "/nlchat/{nl_chat_eid}/dashboard-sentences", "list_nlchat_dashboard_sentences", DASH,
     [path("nl_chat_eid"), SESSION]),
    (87, P, "/nlsentence/add-to-dashboard", "add_nlsentences_to_dashboard", DASH, [body(), SESSION]),
    (88, G, "/reporting-page-config", "get_reporting_page_config", REP,
     [query("page", default=REQUIRED, description="Resource key for the reporting page")]),
    (89, G, "/ai-config/ini", "get_ai_config_ini", AI, []),
    (90, U, "/ai-config/ini", "update_ai_config_ini", AI, [body()]),
    (91, G, "/ai-config/models/{provider}", "get_ai_config_models", AI,
     [path("provider", "string"), query("refresh", "boolean", False)]),
    (92, G, "/ai-config/synonyms/{locale}", "get_synonyms", AI, [path("locale", "string")]),
    (93, U, "/ai-config/synonyms/{locale}", "update_synonyms", AI, [path("locale", "string"), body()]),
    (94, G, "/ai-config/classification", "get_classification", AI, []),
    (95, U, "/ai-config/classification", "update_classification", AI, [body()]),
    (96, G, "/ai-config/dbconnectors", "list_dbconnectors", AI, [SESSION]),
    (97, G, "/ai-config/entity-type-fields", "list_entity_type_fields", AI,
     [query("term", default=REQUIRED, minLength=1), SESSION]),
    (98, G, "/ai-config/schema-names", "list_schema_names", AI,
     [query("kind", default=REQUIRED, pattern="^(entity_type|attribute)$"), SESSION]),
    (99, G, "/ai-config/plans-summary", "plans_summary", AI, []),
    (100, G, "/ai-config/api-tools-summary", "api_tools_summary", AI, []),
    (101, G, "/ai-skellan/summary", "ai_skellan_summary", AI, REPORT),
    (102, G, "/personalization-summary/business-rules", "personalization_business_rules_summary", PERS, []),
    (103, G, "/personalization-summary/journeys", "personalization_journeys_summary", PERS, []),
    (104, G, "/personalization-summary/pageconfig", "personalization_pageconfig_summary", PERS, []),
    (105, G, "/personalization-summary/templates", "personalization_templates_summary", PERS, []),
    (106, P, "/dbconnector/{connector_id}/test-connection", "test_db_connector_connection", DBC,
     [path("connector_id"), SESSION]),
]

CRUD_TABLES = ["has_nl_sentence", "is_interpreted_as", "connects_via_db_connection"]
CRUD_ROUTES = [(m, p) for table in CRUD_TABLES
               for m, p in [("GET", f"/{table}"), ("POST", f"/{table}"), ("GET", f"/{table}/{{id}}"),
                            ("PATCH", f"/{table}/{{id}}"), ("DELETE", f"/{table}/{{id}}")]]


def sample_url(path_template: str) -> str:
    """A request path matching the template, with valid values for its parameters."""
    import re

    return re.sub(r"\{(\w+)(:path)?\}", lambda m: "a/b" if m.group(2) else "1", path_template)


# Valid query strings of the routes whose required query parameters would otherwise answer 422.
REQUIRED_QUERY = {20: "models=Customer", 88: "page=__answers_calvet__", 97: "term=x", 98: "kind=attribute"}
