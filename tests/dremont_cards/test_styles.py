"""The card style and script blocks as text: the per-card initialisation calls, and the names the
card HTML and the scripts share."""
from __future__ import annotations

import re

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

init = dremont.dw_render_flipping_card_initialization_scripts


def test_optimize_card_by_default():
    text = init(None, 420001203)
    calls = re.findall(r"\w+\([^()]*\)", text.replace("function ()", ""))
    assert calls.count("optimizeCardSizeInViewPort(420001203)") == 4
    assert re.findall(r"}, (\d+)\)", text) == ["0", "200", "700"]
    assert text.startswith("<script>optimizeCardSizeInViewPort(420001203);") and text.count("<script>") == 1
    assert "minimize" not in text and "maximize" not in text


@pytest.mark.parametrize(
    "actions, expected",
    [
        (["minimize card", "maximize card"], "<script>minimizeCardSize(7);</script><script>maximizeCardSize(7);</script>"),
        (("maximize card", "minimize card"), "<script>minimizeCardSize(7);</script><script>maximizeCardSize(7);</script>"),
        ([], ""),
        (["Optimize card", "optimize"], ""),
        ({"maximize card"}, "<script>maximizeCardSize(7);</script>"),
    ],
)
def test_actions(actions, expected):
    assert init(view=None, id_unique_suffix=7, actions=actions) == expected


def test_blocks_survive_running_again():
    scripts = dremont.dw_render_flipping_card_resizing_scripts(None)
    assert "var CARD_HEIGHT_SAFETY_MARGIN_PX = 10;" in scripts
    assert not re.search(r"\b(let|const)\s+CARD_HEIGHT_SAFETY_MARGIN_PX", scripts)
    assert "Math.max(..." not in scripts and ".apply(" not in scripts
    for name in ("isCardFlipped", "getMaxContentWidth", "getMaxContentHeight", "maximizeCardSize", "minimizeCardSize",
                 "optimizeCardSizeInViewPort", "increaseCardWidth", "reduceCardWidth", "flipCard"):
        assert f"function {name}(" in scripts
    carousel = dremont.dw_render_carousel_styles(None)
    assert "function initCarousel(root)" in carousel and "function runCarouselInit()" in carousel
    assert "getElementById('carousel-track')" not in carousel and "querySelector('.carousel-track')" in carousel


def test_blocks_name_the_theme_variables_with_fallbacks():
    text = dremont.dw_render_flipping_card_styles(None) + dremont.dw_render_carousel_styles(None)
    used = set(re.findall(r"var\((--dw-[\w-]+)", text))
    assert used <= set(re.findall(r"(--dw-[\w-]+):", dremont.DW_CSS_VARS_ROOT))
    assert not re.search(r"var\(--dw-[\w-]+\)", text)  # every use names a fallback
    assert ".dw-answer-indicator.dw-indicator-nongreen" in text and ".card.is-flipped" in text
