"""The module tables: the chat field map, the console settings, the classification files, the
discovery vocabulary and patterns, and the dashboard and reporting grids."""
import collections
import re

import pytest

PROVIDERS = "watsonx, openai, ollama, anthropic, deepseek, qwen, kimi, gemini, mistral, azure_openai, bedrock"


def test_chat_field_map_and_languages(pelmar):
    field_map = pelmar.NLCHAT_TO_NLSENTENCE_FIELD_MAP
    assert isinstance(field_map, collections.OrderedDict)
    assert list(field_map.items()) == [
        ("show_nl_chat_composition", "show_nl_sentence_composition"), ("show_results_context", "show_results_context"),
        ("nl_chat_view_type", "nl_sentence_view_type"), ("nl_chat_name", "nl_sentence_name"),
        ("nl_chat_language", "nl_sentence_language"), ("large_row_threshold", "large_row_threshold"),
        ("nl_chat_large_results_view_type", "nl_sentence_large_results_view_type"),
        ("maximum_chart_columns", "maximum_chart_columns"), ("row_limit", "row_limit")]
    assert pelmar._SUPPORTED_LANGUAGES == frozenset({"en", "es"})
    assert isinstance(pelmar._SUPPORTED_LANGUAGES, frozenset)


def test_console_settings_table_rules(pelmar):
    rows = pelmar._AI_CONFIG_KEYS
    assert len(rows) == 88
    assert all(list(r) == ["section", "key", "type", "subsection", "label", "tooltip"] for r in rows)
    assert all(isinstance(v, str) for r in rows for v in r.values())
    assert collections.Counter(r["section"] for r in rows) == {"nlp": 73, "LLM": 12, "documents": 3}
    assert list(dict.fromkeys(r["section"] for r in rows)) == ["nlp", "LLM", "documents"]
    assert collections.Counter(r["type"] for r in rows) == {"bool": 31, "int": 25, "float": 14, "string": 17,
                                                            "multiline": 1}
    assert len({r["key"] for r in rows}) == 88 and len({r["label"] for r in rows}) == 88
    subsections = [r["subsection"] for r in rows]
    spans = {"native": (1, 11), "deterministic": (12, 24), "agentic": (25, 37), "llm": (38, 58),
             "suggestions": (59, 74), "all_methods": (75, 84), "datasets": (85, 88)}
    assert subsections == [name for name, (a, b) in spans.items() for _ in range(a, b + 1)]
    llm = [(r["key"], r["subsection"]) for r in rows if r["section"] == "LLM"]
    assert [k for k, _ in llm] == ["lrm_type", "lrm_model", "llm_type", "llm_model", "llm_temperature", "watsonx_url",
                                   "watsonx_project_id", "azure_endpoint", "azure_api_version", "azure_deployment",
                                   "aws_region", "llm_verbose"]
    assert [s for _, s in llm] == ["agentic", "agentic"] + ["llm"] * 10
    keys = [r["key"] for r in rows]
    assert "use_langGraph_agent" in keys and "answer_asks_about_results_with_LLM_engine" in keys
    assert rows[34]["type"] == rows[35]["type"] == "string"  # the two monetary rates


@pytest.mark.parametrize("n, field, text", [
    (33, "tooltip", f"Long Reasoning Model provider ({PROVIDERS})"),
    (43, "tooltip", f"Generative LLM provider ({PROVIDERS})"),
    (46, "label", "watsonx URL"),
    (46, "tooltip", "Only used when LLM/LRM type = watsonx. Falls back to the WATSONX_URL environment variable when "
                    "blank."),
    (47, "label", "watsonx project ID"),
    (47, "tooltip", "Found in your watsonx project's \"Manage\" tab. Only used when LLM/LRM type = watsonx. Falls back "
                    "to the WATSONX_PROJECT_ID environment variable when blank."),
    (48, "tooltip", "Only used when LLM/LRM type = azure_openai (e.g., https://your-resource.openai.azure.com/)"),
    (1, "label", "Answer via native NL engine"),
    (60, "tooltip", "Show the collapsible \"Suggest me what to ask\" right-side panel on the NLChat page"),
    (88, "key", "named_dataset_summarize_row_threshold"),
])
def test_console_rows_byte_exact(pelmar, n, field, text):
    assert pelmar._AI_CONFIG_KEYS[n - 1][field] == text


def test_console_texts_keep_their_dashes(pelmar):
    rows = pelmar._AI_CONFIG_KEYS
    assert "Web Speech API \u2014 no audio leaves the client" in rows[58]["tooltip"]
    assert "JSON files (<database_alias>.json) -- descriptions" in rows[10]["tooltip"]
    assert "hybrid, PandasAI, direct LLM, and so on." in rows[75]["tooltip"]
    assert [n for n, r in enumerate(rows, 1) if "--" in r["tooltip"]] == [11, 12, 13, 17, 25, 50, 51, 76, 78]
    assert sum("\u2014" in r["tooltip"] for r in rows) == 1


def test_synonym_locales_and_classification_files(pelmar):
    assert pelmar._SUPPORTED_SYNONYM_LANGUAGES == ["en", "es"]
    files = pelmar._CLASSIFICATION_FILES
    assert list(files) == ["entity_types", "attribute_types"]
    stem, column, header = files["entity_types"]
    assert (stem, column, len(header)) == ("entity_types_classification", "entity_type_name", 8)
    assert header[0] == "# entity_types_classification -- content-based entity classification for this app."
    assert header[4] == '# by its CONTENT (e.g. "Find the anti flu" -> the Itemhierarchy whose description'
    stem, column, header = files["attribute_types"]
    assert (stem, column, len(header)) == ("attribute_types_classification", "attribute_type_name", 6)
    assert header[-1] == "# Edited from the AI Management Console. Lines starting with '#' are ignored."
    assert all(line.startswith("#") for _, _, lines in files.values() for line in lines)
    assert all(isinstance(v, tuple) and isinstance(v[2], tuple) for v in files.values())


def test_api_tool_fields_and_known_resources(pelmar):
    assert pelmar._API_TOOL_CREATE_FIELDS == (
        "http_method", "path", "base_url", "summary", "description", "module", "enabled", "allowed_roles",
        "parameters", "request_body", "response_type", "output_fields", "auth")
    known = pelmar._KNOWN_RESOURCES
    assert isinstance(known, frozenset) and len(known) == 35
    assert {"users", "v1", "latest", "admin", "settings"} <= known and "customers" not in known
    assert all(w == w.lower() for w in known)


@pytest.mark.parametrize("name, text, matches", [
    ("_RE_UUID", "123E4567-E89B-12D3-A456-426614174000", True),
    ("_RE_UUID", "123e4567-e89b-12d3-a456-426614174000", True),
    ("_RE_UUID", "123e4567e89b12d3a456426614174000", False),
    ("_RE_NUMERIC", "-12.5", True),
    ("_RE_NUMERIC", "42", True),
    ("_RE_NUMERIC", "\u0664\u0662", True),  # Unicode digits, as Python's \d
    ("_RE_NUMERIC", "1e5", False),
    ("_RE_NUMERIC", "+3", False),
    ("_RE_NUMERIC", ".5", False),
    ("_RE_NUMERIC", "4.", False),
    ("_RE_DATE", "2024-13-45", True),
    ("_RE_DATE", "2024-1-5", False),
    ("_RE_NUMERIC", "2024-01-15", False),  # a date segment is no number
    ("_RE_DATE", "2024-01-15", True),
])
def test_discovery_patterns(pelmar, name, text, matches):
    pattern = getattr(pelmar, name)
    assert isinstance(pattern, re.Pattern)
    assert bool(pattern.match(text)) == matches


def test_dashboard_panels(pelmar, declared_get_paths):
    panels = pelmar._DASHBOARD_CHART_PANELS
    assert len(panels) == 10
    assert all(list(p) == ["model", "chart_title", "chart_url", "source_type", "source_page"] for p in panels)
    assert all(p["model"].startswith("kestrum:chart:") and p["source_type"] == "plotly_chart" for p in panels)
    assert panels[4]["chart_title"] == "Answers Confidence by DB \u00d7 Method Type"
    assert panels[5]["chart_title"] == "Answers Confidence by DB \u00d7 Answering Method"
    assert [p["source_page"] for p in panels] == (["/answers-calvet"] * 6 + ["/nl-analytical-queries-reporting"] * 2
                                                  + ["/deterministic-plans?tab=savings"] * 2)
    assert all(p["chart_url"].removeprefix("/api") in declared_get_paths for p in panels)


def test_reporting_grids(pelmar, declared_get_paths):
    cells, meta = pelmar._PAGE_CHART_CELLS, pelmar._PAGE_CHART_META
    pages = ["__answers_calvet__", "__nl_analytical_queries_reporting__", "__deterministic_plans_savings__"]
    assert list(cells) == list(meta) == pages
    for page in pages:
        ids = [c["id"] for c in cells[page]]
        assert list(meta[page]) == ids and len(set(ids)) == len(ids)
        positions = [(c["row"], c["col"]) for c in cells[page]]
        assert positions == sorted(set(positions)) and {c for _, c in positions} == {0, 1}
        for cell in cells[page]:
            assert list(cell) == ["id", "html_style", "min_width", "max_width", "min_height", "max_height", "row", "col"]
            assert cell["html_style"] == "" and all(cell[k] is None for k in list(cell)[2:6])
        assert all(list(m) == ["chart_url", "chart_title"] for m in meta[page].values())
        assert all(m["chart_url"].removeprefix("/api") in declared_get_paths for m in meta[page].values())
    assert max(c["row"] for c in cells[pages[0]]) == 2 and len(cells[pages[1]]) == len(cells[pages[2]]) == 2
    assert meta[pages[2]]["det-savings-by-month"]["chart_url"] == "/api/deterministic-plans-savings-chart"
    assert meta[pages[0]]["confidence-by-database-method-type"]["chart_title"] == "By DB x Method Type"
    panel_names = [p["model"].removeprefix("kestrum:chart:") for p in pelmar._DASHBOARD_CHART_PANELS]
    assert panel_names[:6] == [c["id"] for c in cells[pages[0]]]
    assert pelmar._PREFS_LAYOUT_TYPE == "ReportingLayoutGrid"


@pytest.fixture(scope="module")
def declared_get_paths():
    import kestrum.modules.nlp.pelmar as pelmar

    return {r.path for r in pelmar.router.routes if hasattr(r, "methods") and "GET" in r.methods}


def _data():
    import json
    import pathlib

    import kestrum.modules.nlp.pelmar as pelmar

    path = pathlib.Path(pelmar.__file__).parent / "pelmar" / "tables.json"
    return json.loads(path.read_text(encoding="utf-8"))


def _duplicate_key(d):
    d["ai_config_keys"][5]["key"] = d["ai_config_keys"][4]["key"]


def _subsection_back(d):
    d["ai_config_keys"][40]["subsection"] = "native"


def _cell_clash(d):
    d["page_chart_cells"]["__answers_calvet__"][1]["col"] = 0


def _caption_missing(d):
    d["page_chart_meta"]["__nl_analytical_queries_reporting__"].pop("nl-savings-by-action-type")


def _panel_prefix(d):
    d["dashboard_chart_panels"][0]["model"] = "chart:confidence-by-month"


def _settings_short(d):
    d["ai_config_keys"].pop()


@pytest.mark.parametrize("mutate, problem", [
    (_duplicate_key, "key twice"), (_subsection_back, "subsection out of order"), (_cell_clash, "taken position"),
    (_caption_missing, "captions do not match"), (_panel_prefix, "panel model"), (_settings_short, "expected 88"),
])
def test_the_tables_rules_are_checked_at_load(pelmar, mutate, problem):
    data = _data()
    assert pelmar._check_tables(data) == []
    mutate(data)
    problems = pelmar._check_tables(data)
    assert len(problems) >= 1 and any(problem in p for p in problems), problems


def test_the_module_tables_are_the_data_file(pelmar):
    data = _data()
    assert pelmar._AI_CONFIG_KEYS == data["ai_config_keys"]
    assert pelmar._PAGE_CHART_CELLS == data["page_chart_cells"]
    assert pelmar._DASHBOARD_CHART_PANELS == data["dashboard_chart_panels"]
