"""The card and carousel scripts in headless Chromium: flipping and sizing a card, moving a
carousel, blocks inserted twice, and which header items show without hovering."""
from __future__ import annotations

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from .browser import Chromium, PageServer, chromium_path
from .conftest import Sentence

# Transitions off: the tests read sizes and positions right after each step.
PAGE = ('<!doctype html><html><head><meta charset="utf-8"><style>*, *::before, *::after '
        '{ transition: none !important; }</style></head><body style="margin:0">{body}</body></html>')


@pytest.fixture(scope="module")
def browser():
    executable = chromium_path()
    if not executable:
        pytest.skip("Chromium is not installed")
    chromium = Chromium(executable)
    server = PageServer()
    chromium.server = server
    yield chromium
    server.close()
    chromium.close()


@pytest.fixture
def open_page(browser):
    pages = []

    def open_(name, body, width=1000, height=800):
        page = browser.page(width, height)
        pages.append(page)
        # The cards size themselves again 0, 200 and 700 ms after insertion: let those timers run first.
        page.open(browser.server.add(f"/{name}.html", PAGE.replace("{body}", body)), settle_ms=800)
        return page

    yield open_
    for page in pages:
        assert page.exceptions() == []
        page.send("Page.close")


def one_card(eid=1, **values):
    views = []
    dremont.dw_append_view_content(
        views, sentence_ask_text="Tall answer",
        element_to_render_as_view='<div style="height:700px; width:900px; background:#eee">tall</div>',
        element_support_content="<p>Rows: 1</p>", **values)
    return dremont.dw_render_views(None, Sentence(eid=eid), views)


def card_state(page, card_id):
    return page.run(f"""(() => {{
        const c = document.getElementById('cardContainer{card_id}');
        const card = document.getElementById('myCard{card_id}');
        return {{flipped: card.classList.contains('is-flipped'),
                 back: getComputedStyle(card.querySelector('.back')).display,
                 width: c.style.getPropertyValue('--card-width'),
                 height: c.style.getPropertyValue('--card-height'),
                 cardWidth: card.offsetWidth, boxWidth: c.getBoundingClientRect().width}};
    }})()""")


def click(page, selector):
    page.run(f"document.querySelector({selector!r}).click()")


def test_flip_and_size_buttons(settings, open_page):
    page = open_page("card", one_card(), width=1000, height=800)
    cid = 10001100
    state = card_state(page, cid)
    # sized at insertion for the viewport: min(700, 0.8 * 800) + header 24 + margin 10
    assert state == {**state, "flipped": False, "back": "none", "height": "674px", "width": ""}

    click(page, f'[onclick="flipCard({cid})"]')
    state = card_state(page, cid)
    assert state["flipped"] and state["back"] == "block"
    click(page, f'[onclick="flipCard({cid})"]')
    assert card_state(page, cid)["flipped"] is False

    width = card_state(page, cid)["cardWidth"]
    click(page, f'[onclick="increaseCardWidth({cid})"]')
    state = card_state(page, cid)
    assert float(state["width"][:-2]) == pytest.approx(width * 1.30, abs=0.01)
    assert state["boxWidth"] == pytest.approx(width * 1.30 + 2, abs=0.5)  # the container's border around it
    click(page, f'[onclick="reduceCardWidth({cid})"]')
    assert float(card_state(page, cid)["width"][:-2]) == pytest.approx(state["cardWidth"] / 1.30, abs=0.01)

    # the face itself counts among the measured elements: the width never drops below the card's
    face = page.run(f"document.querySelector('#myCard{cid} .front').offsetWidth")
    click(page, f'[onclick="maximizeCardSize({cid})"]')
    state = card_state(page, cid)
    assert (state["height"], state["width"]) == ("734px", f"{max(900, face)}px")
    click(page, f'[onclick="minimizeCardSize({cid})"]')
    state = card_state(page, cid)
    assert (state["height"], state["width"]) == ("534px", "300px")
    click(page, f'[onclick="optimizeCardSizeInViewPort({cid})"]')
    state = card_state(page, cid)
    assert (state["height"], state["width"]) == ("674px", "300px")  # the width is left alone
    # the measured face is put back as it was
    assert page.run(f"(() => {{ const s = document.querySelector('#myCard{cid} .front').style;"
                    " return [s.display, s.visibility]; })()") == ["", ""]


def test_sizing_inside_a_scrolling_panel(settings, open_page):
    body = '<div style="height:400px; overflow-y:auto; padding:10px">' + one_card() + "</div>"
    page = open_page("panel", body, width=1000, height=800)
    # the panel's content box offers 400 px, of which the header takes 24
    assert card_state(page, 10001100)["height"] == f"{400 - 24 + 24 + 10}px"


def carousel(eid, labels):
    views = []
    for n, label in enumerate(labels):
        dremont.dw_append_view_content(views, sentence_ask_text=label, element_to_render_as_view=f"<p>{label}</p>",
                                       row_column=[1, n + 1])
    return dremont.dw_render_views(None, Sentence(eid=eid), views, render_style="rows with carousel")


def carousel_state(page, index=0):
    return page.run(f"""(() => {{
        const root = document.querySelectorAll('[data-carousel]')[{index}];
        const prev = root.querySelector('.carousel-prev-button');
        const next = root.querySelector('.carousel-next-button');
        const slide = root.querySelector('.carousel-slide');
        const viewport = root.querySelector('.carousel-viewport');
        const b = (el) => ({{shown: el.style.display, visible: getComputedStyle(el).display !== "none", disabled: el.disabled, title: el.title,
                              label: el.getAttribute('aria-label')}});
        return {{prev: b(prev), next: b(next), transform: root.querySelector('.carousel-track').style.transform,
                 width: slide.offsetWidth, viewport: viewport.clientWidth,
                 initialized: root.dataset.carouselInitialized}};
    }})()""")


def shift(state, k):
    return f"translateX({-k * state['width']}px)" if k else "translateX(0px)"


def test_a_three_slide_carousel(settings, open_page):
    page = open_page("carousel", carousel(1, ["A", "B", "C"]), width=1000)
    state = carousel_state(page)
    assert state["width"] == state["viewport"] > 0 and state["initialized"] == "1"
    assert state["transform"] == shift(state, 0)
    assert state["prev"] == {"shown": "none", "visible": False, "disabled": True, "title": "", "label": ""}
    assert state["next"] == {"shown": "inline-block", "visible": True, "disabled": False, "title": "B", "label": "B"}

    click(page, ".carousel-next-button")
    state = carousel_state(page)
    assert state["transform"] == shift(state, 1)
    assert (state["prev"]["title"], state["next"]["title"]) == ("A", "C")
    assert state["prev"]["shown"] == state["next"]["shown"] == "inline-block"

    click(page, ".carousel-next-button")
    state = carousel_state(page)
    assert state["transform"] == shift(state, 2)
    assert state["next"]["shown"] == "none" and state["next"]["disabled"] and state["prev"]["title"] == "B"
    click(page, ".carousel-next-button")  # on the last slide: stays
    assert carousel_state(page)["transform"] == shift(state, 2)

    old_width = state["width"]
    page.resize(700, 800)
    page.run("new Promise(r => setTimeout(r, 100))")
    state = carousel_state(page)
    assert 0 < state["width"] < old_width and state["width"] == state["viewport"]
    assert state["transform"] == shift(state, 2)
    click(page, ".carousel-prev-button")
    assert carousel_state(page)["transform"] == shift(state, 1)


def test_blocks_inserted_twice_keep_working(settings, open_page):
    body = carousel(1, ["A", "B"]) + one_card(eid=2) + carousel(3, ["C", "D"])
    page = open_page("twice", body)
    for index in (0, 1):
        state = carousel_state(page, index)
        assert state["initialized"] == "1" and state["next"]["title"] == ["B", "D"][index]
    # one listener per button: one click moves one slide
    page.run("document.querySelectorAll('.carousel-next-button')[1].click()")
    assert carousel_state(page, 1)["transform"] == shift(carousel_state(page, 1), 1)
    assert carousel_state(page, 0)["transform"] == "translateX(0px)"
    click(page, '[onclick="flipCard(20001100)"]')
    assert card_state(page, 20001100)["flipped"]
    assert page.run("CARD_HEIGHT_SAFETY_MARGIN_PX") == 10
    assert page.console_errors() == []


def test_a_card_taken_out_before_its_timers_ran_logs_nothing(settings, open_page):
    # as when the chat page streams its answers again: its content is replaced at once
    page = open_page("replaced", '<div id="chat">' + one_card() + "</div>"
                     "<script>document.getElementById('chat').remove();</script>")
    assert page.run("document.getElementById('myCard10001100') === null")
    assert page.console_errors() == []


def test_missing_cards_are_reported_on_the_console(settings, open_page):
    page = open_page("missing", one_card())
    page.run("flipCard(999); increaseCardWidth(999); reduceCardWidth(999); maximizeCardSize(999)")
    assert page.console_errors() == [
        "CardElement not found.", "CardElement not found.", "FacingSize element not found.",  # flip, then size
        "CardElement not found.", "front not found.",
        "CardElement not found.", "FacingSize element not found.",
    ]


def test_only_worrying_badges_show_without_hovering(settings, open_page):
    body = '<div style="width:600px">' + one_card(answer_confidence=0.9, consumed_output_tokens=20000) + "</div>"
    page = open_page("badges", body, width=1000, height=800)

    def opacities():
        return page.run("""(() => ({
            green: getComputedStyle(document.querySelector('.dw-indicator-green')).opacity,
            other: getComputedStyle(document.querySelector('.dw-indicator-nongreen')).opacity,
            buttons: getComputedStyle(document.querySelector('.dw-card-buttons')).opacity,
        }))()""")

    page.hover(900, 700)
    assert opacities() == {"green": "0", "other": "1", "buttons": "0"}
    box = page.run("(() => { const r = document.querySelector('.dw-card-header').getBoundingClientRect();"
                   " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
    page.hover(*box)
    assert opacities() == {"green": "1", "other": "1", "buttons": "1"}
    page.hover(900, 700)
    assert opacities()["green"] == "0"
