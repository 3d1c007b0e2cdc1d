"""The rendering module's load-time set-up: bound libraries and host services, constants,
patterns, the attribute hook, the results-details block and the grid helper."""
from __future__ import annotations

import importlib

import pytest

import kestrum.modules.nlp.platform.dremont as dremont


def test_host_services_are_the_hosts_own_objects():
    orrin = importlib.import_module("corvane_framework.utils.orrin")
    utils = importlib.import_module("corvane_framework.utils.tamberl")
    assert dremont._ is orrin._
    for name in ("dw_obtain_config", "dw_log", "dw_obtain_model_by_name", "_parse_entity_type_from_column",
                 "replace_query_results_with_object_labels", "dw_extract_column_names_from_SQL",
                 "dw_identify_date_period_columns", "absolute_url"):
        assert getattr(dremont, name) is getattr(utils, name), name


def test_libraries_are_bound():
    import numpy
    import pandas
    import plotly.graph_objects
    import requests

    from corvane_framework import orm

    assert dremont.np is numpy and dremont.pandas is pandas and dremont.requests is requests
    assert dremont.go is plotly.graph_objects and dremont.DataFrame is pandas.DataFrame
    assert dremont.Session is orm.Session and dremont.text is orm.text
    assert dremont.ceil(1.2) == 2 and dremont.json.dumps([1]) == "[1]"


def test_optional_libraries_fall_back():
    try:
        import colorama  # noqa: F401
    except Exception:
        assert dremont.Fore is dremont.Style
        assert dremont.Fore.RED == "" and dremont.Style.RESET_ALL == ""
        assert dremont.init(autoreset=True) is None and dremont.init(1, 2) is None
        assert type(dremont.Fore).__name__ == "_NoColor"
    try:
        from statsmodels.tsa.seasonal import seasonal_decompose  # noqa: F401
    except Exception:
        assert dremont.seasonal_decompose is None


def test_style_constants():
    stack = dremont.DYNAMIC_RESOURCE_FONT_STACK
    assert dremont.DASHBOARD_WIDGET_BASE_STYLE == (
        "background-color:var(--dw-bg,#fff);font-family:" + stack + ";font-size:14px;line-height:1.5715;")
    assert (dremont.DASHBOARD_TONE_SOLID, dremont.DASHBOARD_BORDER, dremont.DASHBOARD_TONE_TEXT) == (
        "#2563eb", "#dbe3ef", "#1e3a8a")
    assert dremont._DW_LOCAL_PLOTLY_URL == "/ext/kestrum/plotly.min.js"
    assert list(dremont._ANSWER_INDICATOR_COLORS.items()) == [
        ("green", "#52c41a"), ("yellow", "#fadb14"), ("orange", "#fa8c16"), ("red", "#f5222d")]
    assert dremont._IMAGE_EXTENSIONS == {"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg", "tif", "tiff"}


def test_theme_block():
    css = dremont.DW_CSS_VARS_ROOT
    assert len(css) == 3235 and css.count("\n") == 108
    assert css.startswith("\n<style>\n:root {\n") and css.endswith("}\n</style>\n")
    light, dark = css.split("/* Dark-mode overrides — applied via data attribute (iframes) or body class (inline) */\n")
    assert dark.startswith(":root[data-dw-dark],\nbody.dw-dark {\n")
    names = lambda part: [line.split(":")[0].strip() for line in part.splitlines() if line.startswith("  --dw-")]
    assert names(light) == names(dark) and len(names(light)) == 49
    for exact in ("  --dw-text-link: #1677FF;", "  --dw-kpi-banner-bg: #F2FFFF;", "  --dw-btn-bg: #fff;",
                  "  --dw-card-shadow: rgba(18, 47, 64, 0.10);", "  --dw-numeric-bar: rgba(37,99,235,.16);",
                  "  --dw-card-shadow: rgba(0, 0, 0, 0.30);"):
        assert exact + "\n" in css


@pytest.mark.parametrize("pattern, text, found", [
    ("_MARKDOWN_BLOCK_PATTERN", "intro\n# Title", True),
    ("_MARKDOWN_BLOCK_PATTERN", "x\n   - item", True),
    ("_MARKDOWN_BLOCK_PATTERN", "x\n2) step", True),
    ("_MARKDOWN_BLOCK_PATTERN", "x\n> quoted", True),
    ("_MARKDOWN_BLOCK_PATTERN", "#Title", False),
    ("_MARKDOWN_BLOCK_PATTERN", "    - deep", False),
    ("_MARKDOWN_INLINE_PATTERN", "a **word** b", True),
    ("_MARKDOWN_INLINE_PATTERN", "__word__", True),
    ("_MARKDOWN_INLINE_PATTERN", "[docs](/help/x)", True),
    ("_MARKDOWN_INLINE_PATTERN", "`code`", True),
    ("_MARKDOWN_INLINE_PATTERN", "a*b*c", False),
    ("_MARKDOWN_INLINE_PATTERN", "[docs](a b)", False),
    ("_MARKDOWN_INLINE_PATTERN", "**bo\nld**", False),
    ("_MARKDOWN_SAFE_HREF_PATTERN", "HTTPS://x", True),
    ("_MARKDOWN_SAFE_HREF_PATTERN", "mailto:a@b", True),
    ("_MARKDOWN_SAFE_HREF_PATTERN", "/p", True),
    ("_MARKDOWN_SAFE_HREF_PATTERN", "#frag", True),
    ("_MARKDOWN_SAFE_HREF_PATTERN", "./file", True),
    ("_MARKDOWN_SAFE_HREF_PATTERN", "javascript:alert(1)", False),
    ("_MARKDOWN_SAFE_HREF_PATTERN", "data:text/html,x", False),
    ("_MARKDOWN_SAFE_HREF_PATTERN", "ftp://x", False),
])
def test_patterns(pattern, text, found):
    assert bool(getattr(dremont, pattern).search(text)) is found


@pytest.mark.parametrize("item, name", [("  MAX(price)", "MAX"), ("count (x)", "count"), ("t1.price", None),
                                        ("(a + b)", None)])
def test_leading_function_call(item, name):
    match = dremont._LEADING_SQL_FUNCTION_CALL_RE.match(item)
    assert (match.group(1) if match else None) == name


def test_engine_is_asked_for_on_every_read(monkeypatch):
    db = importlib.import_module("kestrum.modules.nlp.platform.db")
    calls = []
    monkeypatch.setattr(db, "get_engine", lambda: calls.append(1) or f"engine{len(calls)}")
    assert (dremont.engine, dremont.engine) == ("engine1", "engine2")
    with pytest.raises(AttributeError, match=r"^module 'kestrum.modules.nlp.platform.dremont' has no attribute 'foo'$"):
        dremont.foo


class View:
    def __init__(self):
        self.written = []

    def w(self, text):
        self.written.append(text)


def test_results_details_header_and_footer():
    view = View()
    header = dremont.render_results_details_header(view)
    assert header == ('<hr><details open align="left" style="color:var(--dw-text-tertiary, #666666);">'
                      '<summary style="background-color:var(--dw-kpi-banner-bg, #E0FFFF); color:var(--dw-text-tertiary, '
                      '#666666); font-size:13px;">Show/Hide detailed results</summary>')
    assert view.written == [header]
    assert dremont.render_results_details_header(None, "", False, False, "red", "blue", 13, False) == (
        '<details align="left" style="color:var(--dw-text-tertiary, #666666);">'
        '<summary style="background-color:red; color:blue; font-size:13;"></summary>')
    assert dremont.render_results_details_header(view, "x", render_dw_commands_results=False).endswith(">x</summary>")
    assert dremont.render_results_details_footer(view) == "</details><hr><br>"
    assert dremont.render_results_details_footer(object(), render_delimiter_line=False) == "</details>"
    assert view.written == [header, "</details><hr><br>"]


def test_results_details_header_translates_at_call_time(monkeypatch):
    monkeypatch.setattr(dremont, "_", lambda text: "Détails" if text == "Show/Hide detailed results" else text)
    assert ">Détails</summary>" in dremont.render_results_details_header(None)


@pytest.mark.parametrize("sequence, columns, cell", [(0, 2, (1, 1)), (1, 2, (1, 2)), (2, 2, (2, 1)), (3, 2, (2, 2)),
                                                     (4, 3, (2, 2)), (5, 0, (3, 2)), (5, None, (3, 2)),
                                                     (-1, 2, (0, 2)), (4, -3, (3, 1)), (5, -1.5, (3, 2))])
def test_grid_position(sequence, columns, cell):
    assert dremont.dw_position_within_table_with_max_columns(sequence, columns) == cell
    assert dremont.dw_position_within_table_with_max_columns(element_sequence=sequence, max_columns=columns) == cell


@pytest.mark.parametrize("column, etype", [("HORSE__id", "horse"), ("horse_id", "horse"), ("customer_eid", "customer"),
                                           ("name", None), ("id", None)])
def test_host_entity_type_of_column(column, etype):
    assert dremont._parse_entity_type_from_column(column) == etype


def _run_python(code: str, tmp_path, extra_path=None):
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    if extra_path:
        env["PYTHONPATH"] = os.pathsep.join([str(extra_path), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_broken_optional_libraries_do_not_stop_loading(tmp_path):
    broken = tmp_path / "broken"
    for name, error in (("colorama", "RuntimeError('broken colorama')"), ("statsmodels", "ValueError('broken')")):
        (broken / name).mkdir(parents=True)
        (broken / name / "__init__.py").write_text(f"raise {error}\n")
    out = _run_python(
        "import kestrum.modules.nlp.platform.dremont as d; "
        "print(d.seasonal_decompose is None, d.Fore is d.Style, repr(d.Fore.GREEN), d.init(strip=True))",
        tmp_path, broken)
    assert out == "True True '' None"


def test_statsmodels_is_imported_at_the_first_read_of_seasonal_decompose(tmp_path):
    out = _run_python(
        "import sys\n"
        "import kestrum.modules.nlp.platform.dremont as d\n"
        "print('statsmodels' in sys.modules, 'seasonal_decompose' in vars(d))\n"
        "from statsmodels.tsa.seasonal import seasonal_decompose\n"
        "print(d.seasonal_decompose is seasonal_decompose, 'seasonal_decompose' in vars(d))\n", tmp_path)
    assert out.splitlines() == ["False False", "True True"]


def test_a_failed_mandatory_import_leaves_nothing_registered(tmp_path):
    out = _run_python(
        "import sys\n"
        "sys.modules['requests'] = None\n"
        "try:\n"
        "    import kestrum.modules.nlp.platform.dremont\n"
        "except ImportError as e:\n"
        "    print('failed', 'kestrum.modules.nlp.platform.dremont' in sys.modules)\n"
        "del sys.modules['requests']\n"
        "import kestrum.modules.nlp.platform.dremont as d\n"
        "print(d.requests.__name__)\n", tmp_path)
    assert out.splitlines() == ["failed False", "requests"]
