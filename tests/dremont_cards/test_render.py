"""The card views renderer: grid layout as tables or carousels, flipping cards with their header
bar, badges and support back, the caller's render function, settings read at each call, and
failures that end the call without a fragment."""
from __future__ import annotations

import itertools
import math
import re

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from . import reference
from .conftest import Sentence


def preamble(view=None):
    return (dremont.DW_CSS_VARS_ROOT + dremont.dw_render_flipping_card_styles(view)
            + dremont.dw_render_flipping_card_resizing_scripts(view) + dremont.dw_render_carousel_styles(view))


def cards(*cells, **values):
    views = []
    for n, cell in enumerate(cells):
        dremont.dw_append_view_content(
            views, sentence_ask_text=values.get("ask", f"Ask {n}"), element_to_render_as_view=f"<p>answer {n}</p>",
            element_support_content=values.get("support", f"<td>Rows : {n}</td>"), row_column=cell,
            answer_confidence=values.get("confidence"), consumed_output_tokens=values.get("consumed"))
    return views


def body(html):
    return html[len(preamble()):]


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, content, view_content=None, complete_nl_ask_sentence_text=None):
        self.calls.append((dict(content), view_content, complete_nl_ask_sentence_text))
        return "[" + "|".join(f"{k}={v}" for k, v in content.items()) + "]"


def test_an_empty_list_renders_only_the_style_and_script_blocks(settings, sentence):
    html = dremont.dw_render_views(None, sentence, [])
    assert html == preamble() and "<table" not in html


LAYOUTS = [
    [[1, 1]], [[1, 1], [1, 2], [2, 1]], [[1, 1], [1, 3]], [[1, 2], [1, 2], [2, 2]], [[2, 1], [0, 1], [1, -1]],
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("style", ["tabular", "rows with carousel", "bare"])
@pytest.mark.parametrize("flipping, with_function, buttons", [(True, False, True), (True, True, False), (False, True, True),
                                                              (False, False, True)])
def test_matches_the_python_form(settings, catalogue, layout, style, flipping, with_function, buttons):
    catalogue.update({"Rows": "Lignes", "File view": "Vue", "Support": "Appui", " 📚 ": " ⟲ "})
    views = cards(*layout, confidence=0.72, consumed=30)
    views[0]["sentence_ask_text"] = ""
    views[-1]["element_to_render_as_view"] = ""
    views[-1]["element_to_render_type"] = "CSV" if len(views) > 2 else "HTML"
    kwargs = dict(render_using_flipping_cards=flipping, render_style=style, include_view_buttons=buttons,
                  view_initialization_actions=["optimize card", "maximize card"])
    ours, theirs = Recorder(), Recorder()
    got = dremont.dw_render_views(None, Sentence(), views, ours if with_function else None, **kwargs)
    want = reference.render_views(dremont, None, Sentence(), views, theirs if with_function else None, **kwargs)
    assert got == want
    assert ours.calls == theirs.calls


class Text(str):
    pass


# Texts of the caller's that reach the page as they are: ASCII, Latin-1, the BMP, astral planes, a
# lone surrogate, a str subclass, and the empty text, beside translated (non-ASCII) labels.
CALLER_TEXTS = ["<p>plain</p>", "<p>Müller · Zürich</p>", "<p>東京 — 報告</p>", "<p>😀 ok</p>", "<p>\ud800 lone</p>",
                Text("<p>Größe</p>"), ""]


@pytest.mark.parametrize("text", CALLER_TEXTS)
@pytest.mark.parametrize("style, with_function", [("tabular", False), ("tabular", True), ("rows with carousel", True)])
@pytest.mark.parametrize("kept", [True, False])
def test_caller_texts_pass_through_unchanged(settings, catalogue, monkeypatch, text, style, with_function, kept):
    monkeypatch.setattr(dremont, "_card_texts_kept", kept)
    catalogue.update({"Support": "Appui é", "Rows": "Lignes ü"})
    views = cards([1, 1], [1, 2], support=f"<td>Rows : 2</td>{text}")
    views[0]["element_to_render_as_view"] = text
    views[1]["html_format_to_render"] = "padding: 2px; " + text

    def echo(content, view_content=None, complete_nl_ask_sentence_text=None):
        return text + str(content.get("answer_view_content")) + text

    kwargs = dict(render_style=style)
    got = dremont.dw_render_views(None, Sentence(), views, echo if with_function else None, **kwargs)
    want = reference.render_views(dremont, None, Sentence(), views, echo if with_function else None, **kwargs)
    assert got == want and type(got) is str
    assert text in got

def test_card_ids_of_eid_42(settings):
    views = cards([1, 1], [1, 1], [2, 1], [1, 2])
    html = dremont.dw_render_views(None, Sentence(eid=42), views)
    assert 'id="cardContainer420001203"' in html and 'id="myCard420001203"' in html
    assert 'onclick="flipCard(420001203)"' in html and "optimizeCardSizeInViewPort(420001203);" in html
    assert re.findall(r'id="myCard(\d+)"', html) == ["420001100", "420001101", "420001203", "420002102"]


def test_card_ids_need_64_bits(settings):
    html = dremont.dw_render_views(None, Sentence(eid=987654321), cards([2, 3]))
    assert f'id="myCard{987654321 * 10_000_000 + 2000 + 300}"' in html
    html = dremont.dw_render_views(None, Sentence(eid=10**15), cards([1, 1]))
    assert f'id="myCard{10**22 + 1100}"' in html


def test_a_missing_cell_gets_a_spacer(settings, sentence):
    html = body(dremont.dw_render_views(None, sentence, cards([1, 1], [1, 3])))
    assert html.count("<table") == 1
    first, spacer, second = html.index("cardContainer420001100"), html.index("min-width:10px"), html.index("myCard420001301")
    assert first < spacer < second
    assert '<td style="min-width:10px; vertical-align: top;"></td>' in html


def test_carousel_rows(settings, catalogue, sentence):
    catalogue.update({"File view": "Vue fichier", "Previous Slide": "Précédente", "Next Slide": "Suivante"})
    views = cards([1, 1], [1, 1], [1, 2], [2, 1], ask="")
    views[1]["sentence_ask_text"] = 'Say "hi" & <go>'
    html = body(dremont.dw_render_views(None, sentence, views, render_style="rows with carousel"))
    first_row, second_row = html.split("</table>")[:2]
    assert first_row.count('class="carousel-slide"') == 3 and second_row.count('class="carousel-slide"') == 1
    assert 'data-slide-label="Vue fichier 1"' in first_row and 'data-slide-label="Vue fichier 3"' in first_row
    assert 'data-slide-label="Say &quot;hi&quot; &amp; &lt;go&gt;"' in first_row
    assert first_row.count("carousel-nav-button") == 2 and "carousel-nav-button" not in second_row
    assert 'aria-label="Précédente"> &lt; </button>' in first_row and 'aria-label="Suivante"> &gt; </button>' in first_row
    assert first_row.count('id="carousel-track"') == 1 and "data-carousel" in second_row


def test_back_of_cards_setting_is_read_at_each_call(settings, sentence):
    views = cards([1, 1], support="<p>Rows: 7</p>")
    assert "<h4>📚 Support </h4><div><p>Rows: 7</p></div>" in dremont.dw_render_views(None, sentence, views)
    settings.set("[views]\nshow_back_of_cards = false\n")
    html = dremont.dw_render_views(None, sentence, views)
    assert '<div class="back"><div class="back-content"></div></div>' in html and "Rows: 7" not in html
    settings.set("[views]\nshow_back_of_cards = maybe\n")
    with pytest.raises(ValueError):
        dremont.dw_render_views(None, sentence, views)
    settings.set("[views]\nother = 1\n")
    assert "<h4>" in dremont.dw_render_views(None, sentence, views)
    assert settings.reads == 4


def test_thresholds_are_read_at_each_call(settings, sentence):
    views = cards([1, 1], confidence=0.8)
    assert "dw-indicator-green" in dremont.dw_render_views(None, sentence, views)
    settings.set("[nlp]\nanswer_confidence_medium_threshold = 0.81\n")
    assert "dw-indicator-nongreen" in dremont.dw_render_views(None, sentence, views)


def test_support_labels_and_buttons_are_translated(settings, catalogue, sentence):
    catalogue.update({"Rows": "Lignes", "Support": "Appui", " ➖ ": " − ", "Confidence": "Confiance"})
    html = dremont.dw_render_views(None, sentence, cards([1, 1], support='<td style="flex: row">Rows : 3</td>',
                                                         confidence=0.5))
    assert '<h4>📚 Appui </h4><div><td style="flex: row">Lignes : 3</td></div>' in html
    assert 'onclick="reduceCardWidth(420001100)"> − </button>' in html and 'title="Confiance: 50%"' in html


def test_header_bar_and_badges(settings, sentence):
    views = cards([1, 1], confidence=0.4, consumed=20000)
    html = dremont.dw_render_views(None, sentence, views)
    header = html[html.index('<div class="dw-card-header">'):html.index('<div class="card"')]
    assert re.findall(r'onclick="(\w+)\(420001100\)"', header) == [
        "reduceCardWidth", "increaseCardWidth", "optimizeCardSizeInViewPort", "maximizeCardSize",
        "minimizeCardSize", "flipCard"]
    assert header.endswith(dremont.render_answer_indicator_badges(views[0], reference.thresholds(None)) + "</div>")
    assert header.count("dw-indicator-nongreen") == 2
    html = dremont.dw_render_views(None, sentence, views, include_view_buttons=False)
    assert "dw-card-header" not in body(html) and "dw-answer-indicator" not in body(html)


def test_render_function_receives_the_card_mappings(settings, catalogue, sentence):
    catalogue.update({"No results found for this ask. (9).": "Aucun résultat (9)."})
    views = cards([1, 1], [1, 2])
    views[1]["element_to_render_as_view"] = ""
    fn = Recorder()
    dremont.dw_render_views(None, sentence, views, fn)
    assert fn.calls == [
        ({"sentence_ask_text": "Ask 0", "answer_view_content": "<p>answer 0</p>"}, "", sentence.nl_sentence),
        ({"sentence_ask_text": "Ask 1", "answer_view_content": "Aucun résultat (9)."}, "", sentence.nl_sentence),
    ]
    fn = Recorder()
    html = body(dremont.dw_render_views(None, sentence, views, fn, render_using_flipping_cards=False))
    assert fn.calls[1] == ({"answer_view_content": "", "steps_view_content": "<td>Rows : 0</td>"}, "",
                           sentence.nl_sentence)
    assert fn.calls[2][0] == {"sentence_ask_text": "Ask 1", "answer_view_content": ""}
    assert "cardContainer" not in html and html.count("<td style=\"border-radius: 16px") == 2


def test_only_html_fronts_are_shown(settings, sentence):
    views = cards([1, 1])
    views[0]["element_to_render_type"] = "csv"
    html = body(dremont.dw_render_views(None, sentence, views))
    assert '<td style="border-radius: 16px; vertical-align: top; width: 100%; min-width: 500px; padding: 2px;"></td>' in html
    html = body(dremont.dw_render_views(None, sentence, views, render_style="rows with carousel"))
    assert '<div class="carousel-slide" data-slide-label="Ask 0" style="width: 100%; min-width: 500px; padding: 2px;"></div>' in html


def test_replaced_module_functions_are_honoured(settings, sentence, monkeypatch):
    monkeypatch.setattr(dremont, "_localize_support_content_labels", lambda content: "<i>localised</i>")
    monkeypatch.setattr(dremont, "render_answer_indicator_badges", lambda card, th: f"<b>{sorted(th)[0]}</b>")
    seen = []
    monkeypatch.setattr(dremont, "dw_render_flipping_card_initialization_scripts",
                        lambda view=None, id_unique_suffix=None, actions=None: seen.append(id_unique_suffix) or "<s/>")
    html = dremont.dw_render_views(None, sentence, cards([1, 1]))
    assert "<div><i>localised</i></div>" in html and "<b>confidence_high</b></div>" in html and html.endswith("<s/></td></tr></table>")
    assert seen == [420001100] and type(seen[0]) is int


def test_replaced_blocks_and_thresholds_are_honoured(settings, sentence, monkeypatch):
    for n, name in enumerate(["dw_render_flipping_card_styles", "dw_render_flipping_card_resizing_scripts",
                              "dw_render_carousel_styles"]):
        monkeypatch.setattr(dremont, name, lambda view, n=n: f"<block{n} é/>")
    resolve = dremont._resolve_answer_indicator_thresholds
    monkeypatch.setattr(dremont, "_resolve_answer_indicator_thresholds",
                        lambda config: dict(resolve(config), confidence_high=0.1))
    html = dremont.dw_render_views(None, sentence, cards([1, 1], confidence=0.5))
    assert html.startswith(dremont.DW_CSS_VARS_ROOT + "<block0 é/><block1 é/><block2 é/><table")
    assert "dw-indicator-green" in html


@pytest.mark.parametrize(
    "break_it, error",
    [
        (lambda views: views[1].pop("row_column"), KeyError),
        (lambda views: views[1].pop("html_format_to_render"), KeyError),
        (lambda views: views[1].update(answer_confidence="0.9"), TypeError),
        (lambda views: views[1].update(row_column=[1.0, 1]), TypeError),
        (lambda views: views[1].update(row_column=None), TypeError),
        (lambda views: views[1].update(row_column=[1]), IndexError),
        (lambda views: views[1].update(element_to_render_as_view=42), TypeError),
    ],
)
def test_bad_cards_end_the_call(settings, sentence, page, break_it, error):
    views = cards([1, 1], [1, 2])
    break_it(views)
    with pytest.raises(error):
        dremont.dw_render_views(page, sentence, views)
    assert page.written == []


def test_a_nan_confidence_renders_a_red_badge(settings, sentence):
    html = dremont.dw_render_views(None, sentence, cards([1, 1], [1, 2], confidence=math.nan))
    assert html.count('class="dw-answer-indicator dw-indicator-nongreen" title="Confidence: n/a"') == 2


def test_settings_from_the_hosts_file(workdir, sentence):
    (workdir / "dw_config.ini").write_text("[views]\nshow_back_of_cards = no\n", encoding="utf-8")
    html = dremont.dw_render_views(None, sentence, cards([1, 1]))
    assert '<div class="back-content"></div>' in html


def back_shown(sentence):
    return "<h4>" in dremont.dw_render_views(None, sentence, cards([1, 1]))


@pytest.mark.parametrize("direct", [True, False])
def test_the_hosts_files_and_overrides_are_checked_at_each_call(workdir, sentence, monkeypatch, direct):
    import os

    from corvane_framework.utils import _log

    monkeypatch.setattr(dremont, "_host_settings_direct", direct)
    ini = workdir / "dw_config.ini"
    assert back_shown(sentence)
    for n, value in enumerate(["no", "yes", "no"]):
        ini.write_text(f"[views]\nshow_back_of_cards = {value}\n", encoding="utf-8")
        os.utime(ini, ns=(10**18 + n, 10**18 + n))
        assert back_shown(sentence) == (value == "yes")
    monkeypatch.setenv("LLM_PROVIDER", "from the environment")
    assert not back_shown(sentence)
    assert _log._memo.get("nlp", "llm_provider") == "from the environment"
    (workdir / "config").mkdir()
    (workdir / "config" / "dw_config.ini").write_text("[views]\nshow_back_of_cards = yes\n", encoding="utf-8")
    ini.unlink()
    assert back_shown(sentence)
    elsewhere = workdir / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "dw_config.ini").write_text("[views]\nshow_back_of_cards = no\n", encoding="utf-8")
    monkeypatch.chdir(elsewhere)
    assert not back_shown(sentence)
    monkeypatch.setattr(_log, "_config_files", lambda: [str(workdir / "config" / "dw_config.ini")])
    assert back_shown(sentence)


def test_the_view_changes_nothing(settings, sentence, page):
    views = cards([1, 1], [2, 2])
    assert dremont.dw_render_views(page, sentence, views) == dremont.dw_render_views(None, sentence, views)
    assert page.written == []
