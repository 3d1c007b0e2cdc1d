"""What loading the suggestion modules binds, and what it leaves to the calls."""
import json
import os
import subprocess
import sys

LAZY = ["kestrum.modules.nlp.nlp_chat_logic.sorvik", "kestrum.modules.nlp.nlp_chat_logic.quavel",
        "kestrum.modules.nlp.nlp_agentic_logic.fennick", "kestrum.modules.nlp.nlp_agentic_logic.hovand",
        "kestrum.modules.nlp.nlp_chat_logic.grellin", "kestrum.modules.exception_alert.models",
        "app.modules.common.models", "corvane_framework.models", "html"]

FUNCTIONS = [
    "_resolve_suggestion_locale", "native_syntax_reference_snippet", "_load_synonyms_df", "_load_synonym_vocabulary",
    "_llm_timeout_seconds", "_run_with_timeout", "_llm_and_availability", "_llm_and_availability_for_suggestion_methods",
    "_documents_capability_is_available", "_tool_requires_unsuppliable_input", "_load_actionable_tools",
    "_extract_referenced_tables", "_resolve_max_dbconnectors_considered", "_connector_grounding_context",
    "_parse_json_suggestions", "_sanitize_suggestions", "generate_chat_page_suggestions",
    "generate_native_syntax_alternative", "_is_degenerate_repetition", "render_native_syntax_alternative_html",
    "_exception_alert_candidate_sentences", "_exception_alert_candidates_for_model",
    "_exception_alert_candidates_for_object", "_split_budget", "_resolve_method_shares", "_pk_field_for_prompt",
    "_pluralize_model_label", "_distinct_terms_for_keyword_type", "_synonym_candidates", "_random_synonym_for_term",
    "_first_synonym_for_term", "_prefer_non_timestamped_model_columns", "_select_related_models_via_forward_chaining",
    "_build_one_native_syntax_sentence", "_generate_native_syntax_suggestions",
    "_generate_deterministic_plan_suggestions", "generate_model_list_suggestions", "generate_model_show_suggestions",
    "generate_dbconnector_show_data_suggestions", "_resolve_alert_affected_record",
    "generate_exceptionalert_show_suggestions", "generate_dashboard_tab_suggestions"]


def test_loading_binds_its_names_and_imports_no_call_time_neighbour():
    code = ("import json, sys\n"
            "import kestrum.modules.nlp.nlp_agentic_logic.kelvane as k\n"
            "import kestrum.modules.nlp.nlp_agentic_logic.tarrow as t\n"
            "names = [n for n in vars(k) if not n.startswith('__')]\n"
            f"print(json.dumps({{'loaded': [m for m in {LAZY!r} if m in sys.modules], 'names': names,\n"
            "  'same_label': k._display_label is t._display_label, 'reference': k._NATIVE_SYNTAX_REFERENCE}))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    found = json.loads(out.stdout.strip().splitlines()[-1])
    assert found["loaded"] == [] and found["same_label"] is True and found["reference"] is None
    names = found["names"]
    assert [n for n in names if n in FUNCTIONS] == FUNCTIONS
    bound = ["json", "os", "random", "re", "threading", "Optional", "pd", "select", "dw_log", "dw_obtain_config", "_",
             "_as_identified_entity", "_display_label", "_ConnectorEntity"]
    assert [n for n in names if n in bound] == bound
    assert names.index("_TOOL_NAME_LEAK_PATTERN") == names.index("_parse_json_suggestions") + 1
    assert names.index("_NATIVE_SUGGESTION_ACTION_TERMS") == names.index("_pk_field_for_prompt") + 1
    assert names.index("_pluralize_model_label") == names.index("_FALLBACK_CHART_NOUN") + 1
    assert names.index("_TIMESTAMPED_MODEL_FIELD_NAMES") == names.index("_first_synonym_for_term") + 1
    assert names.index("_resolve_suggestion_locale") == names.index("_LOCALE_LANGUAGE_NAMES") + 15


def test_constants(kelvane):
    assert kelvane._SUPPORTED_NLP_LOCALES == {"en", "es"}
    assert kelvane._LOCALE_LANGUAGE_NAMES == {"en": "English", "es": "Spanish"}
    assert kelvane._TOOL_NAME_LEAK_PATTERN.pattern == r"\b(?:GET|POST|PUT|PATCH|DELETE)\s+/\S+|__[a-z][a-z0-9-]*\b"
    assert len(kelvane._TOOL_NAME_LEAK_PATTERN.pattern) == 58 and len(kelvane._UNRESOLVABLE_PAGE_CONTEXT_PATTERN.pattern) == 121
    assert kelvane._DESCENDING_LIMIT_TERMS == {"first", "top", "better"}
    assert kelvane._FALLBACK_DIRECTION_WORD == {"descending": "descending", "ascending": "ascending"}
    assert (kelvane._FALLBACK_GROUP_WORD, kelvane._FALLBACK_ORDERING_VERB, kelvane._FALLBACK_CONJUNCTION,
            kelvane._FALLBACK_CHART_NOUN) == ("grouping", "ordering", "and", "chart")
    assert kelvane._TIMESTAMPED_MODEL_FIELD_NAMES == {"created_at", "updated_at"}


def test_the_modules_read_their_own_namespace_not_a_stand_in(kelvane, tarrow, monkeypatch):
    import types

    from suggestions_support import KELVANE, TARROW

    monkeypatch.setitem(sys.modules, KELVANE, types.ModuleType(KELVANE))
    monkeypatch.setitem(sys.modules, TARROW, types.ModuleType(TARROW))
    assert kelvane._sanitize_suggestions([{"category": "x", "text": "see this record"}]) == []
    assert len(kelvane.native_syntax_reference_snippet()) == 2283
    assert tarrow._connector_display_label("film_id", None) == "Film id"
    monkeypatch.setattr(tarrow, "dw_pretty_df_column_names", lambda names: ["replaced"])
    assert tarrow._connector_display_label("film_id", None) == "replaced"
