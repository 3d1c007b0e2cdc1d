"""A plain-Python form of the card renderer, the support labels pass and the badges.

The tests check the native renderer against it on many layouts; the benchmark measures both side
by side. It takes the module's constants and the three style blocks from the native module (fixed
texts) and does the rest itself.
"""
from __future__ import annotations

import html as html_lib
import math
import re

PANEL_LABELS = [
    "Support", "Details", "Summary", "Query", "SQL Query", "Rows", "Columns", "Filters",
    "Result", "Results", "Error", "Errors", "Warning", "Execution time", "Steps", "Explanation",
]
FIELD_NAMES = [
    ("row", "row"), ("sequence", "sequence"), ("view_id", "view_id"), ("shown_by_default", "shown_by_default"),
    ("html_formats_to_render", "html_formats_to_render"), ("view_query_string", "view_query_string"),
    ("executed sql", "executed SQL"), ("executed_sql", "executed SQL"),
]
_LABEL_RES = [re.compile(r"(?i)(^|[>\s])" + re.escape(label) + r"(\s*:)") for label in PANEL_LABELS]
_FIELD_RES = [
    (re.compile(r"(?i)(^|[>\s])" + re.escape(name) + r"(\s*[:=])"), re.compile(r"(?i)\b" + re.escape(name) + r"\b"))
    for name, _text in FIELD_NAMES
]
_NAME = re.compile(r"[A-Za-z0-9:-]*")


def _ascii_alpha(c: str) -> bool:
    return ("a" <= c <= "z") or ("A" <= c <= "Z")


def _tag_end(s: str, i: int) -> int:
    quote = ""
    j = i + 1
    n = len(s)
    while j < n:
        c = s[j]
        if quote:
            if c == quote:
                quote = ""
        elif c in "\"'":
            k = j
            while k > i and s[k - 1] in " \t\n\r":
                k -= 1
            if k > i and s[k - 1] == "=":
                quote = c
        elif c == ">":
            return j + 1
        j += 1
    return n


def _find_closing(s: str, i: int, name: str) -> int:
    j = s.find("</", i)
    while j >= 0:
        sub = s[j + 2:j + 2 + len(name)]
        if len(sub) < len(name):
            break
        if sub.isascii() and sub.lower() == name:
            after = j + 2 + len(name)
            if after >= len(s) or not _ascii_alpha(s[after]):
                return j
        j = s.find("</", j + 1)
    return len(s)


def split_markup(s: str):
    """The content as (visible, text) pieces: visible text runs and everything else."""
    out = []
    pre = code = 0
    i = text_start = 0
    n = len(s)
    while i < n:
        lt = s.find("<", i)
        if lt < 0 or lt + 1 >= n:
            break
        nxt = s[lt + 1]
        opens = _ascii_alpha(nxt) or nxt in "!?" or (nxt == "/" and lt + 2 < n and _ascii_alpha(s[lt + 2]))
        if not opens:
            i = lt + 1
            continue
        if lt > text_start:
            out.append((pre == 0 and code == 0, s[text_start:lt]))
        if s.startswith("<!--", lt):
            close = s.find("-->", lt + 4)
            end = n if close < 0 else close + 3
            out.append((False, s[lt:end]))
        elif nxt in "!?":
            end = _tag_end(s, lt)
            out.append((False, s[lt:end]))
        else:
            closing = nxt == "/"
            name = _NAME.match(s, lt + (2 if closing else 1)).group(0)
            name = name.lower() if name.isascii() else name
            end = _tag_end(s, lt)
            out.append((False, s[lt:end]))
            if closing:
                if name == "pre" and pre:
                    pre -= 1
                if name == "code" and code:
                    code -= 1
            elif name in ("script", "style"):
                close = _find_closing(s, end, name)
                out.append((False, s[end:close]))
                end = close
            elif name == "pre":
                pre += 1
            elif name == "code":
                code += 1
        i = text_start = end
    if text_start < n:
        out.append((pre == 0 and code == 0, s[text_start:]))
    return out


def _passes(_):
    passes = []
    for rx, label in zip(_LABEL_RES, PANEL_LABELS):
        t = _(label)
        passes.append((rx, lambda m, t=t: m.group(1) + t + m.group(2)))
    for (labelled, word), (_name, text) in zip(_FIELD_RES, FIELD_NAMES):
        t = _(text)
        passes.append((labelled, lambda m, t=t: m.group(1) + t + m.group(2)))
        passes.append((word, lambda m, t=t: t))
    return passes


def localize_support_content_labels(content, _) -> str:
    if content is None:
        return ""
    content = str(content)
    if not content:
        return ""
    passes = _passes(_)
    translations = [_(label) for label in PANEL_LABELS] + [_(text) for _n, text in FIELD_NAMES]
    if any("<" in t for t in translations):
        for rx, repl in passes:
            content = "".join(rx.sub(repl, text) if visible else text for visible, text in split_markup(content))
        return content
    pieces = []
    for visible, text in split_markup(content):
        if visible:
            for rx, repl in passes:
                text = rx.sub(repl, text)
        pieces.append(text)
    return "".join(pieces)


# ---- badges ----------------------------------------------------------------------------------

COLORS = {"green": "#52c41a", "yellow": "#fadb14", "orange": "#fa8c16", "red": "#f5222d"}
BADGE_STYLE = ("height:24px; min-width:24px; padding:0 4px; border-radius:6px; display:inline-flex; "
               "align-items:center; justify-content:center; font-size:12px; line-height:1; cursor:default;")


def level(value, high, medium, low):
    if value >= high:
        return "green"
    if value >= medium:
        return "yellow"
    if value >= low:
        return "orange"
    return "red"


def _badge(lvl, title, value_text, percent, emoji):
    color = COLORS[lvl]
    cls = "dw-indicator-green" if lvl in ("green", "yellow") else "dw-indicator-nongreen"
    return (f'<span class="dw-answer-indicator {cls}" title="{title}: {value_text}' + ('%' if percent else '')
            + f'" style="{BADGE_STYLE} background:{color}40; color:{color};">{emoji}</span>')


def badges(card, th, _):
    out = ""
    confidence = card.get("answer_confidence")
    if confidence is not None:
        lvl = level(confidence, th["confidence_high"], th["confidence_medium"], th["confidence_low"])
        if isinstance(confidence, float) and math.isnan(confidence):
            out += _badge(lvl, _("Confidence"), "n/a", False, "🎯")
        else:
            out += _badge(lvl, _("Confidence"), str(round(confidence * 100)), True, "🎯")
    keys = ("saved_input_tokens", "saved_output_tokens", "consumed_input_tokens", "consumed_output_tokens")
    counts = [card.get(k) for k in keys]
    if any(c is not None for c in counts):
        si, so, ci, co = counts
        net = int(((si or 0) + (so or 0)) - ((ci or 0) + (co or 0)))
        lvl = level(net, th["tokens_high"], th["tokens_medium"], th["tokens_low"])
        out += _badge(lvl, _("Token Savings-Consumption"), format(net, ","), False, "💰")
    if not out:
        return ""
    return '<span style="display:inline-flex; align-items:center; gap:4px; margin-left:8px;">' + out + "</span>"


def thresholds(config):
    def getfloat(key, default):
        try:
            return config.getfloat("nlp", key)
        except Exception:
            return default

    def getint(key, default):
        try:
            return config.getint("nlp", key)
        except Exception:
            return default

    return {
        "confidence_high": getfloat("answer_confidence_high_threshold", 0.85),
        "confidence_medium": getfloat("answer_confidence_medium_threshold", 0.7),
        "confidence_low": getfloat("answer_confidence_low_threshold", 0.5),
        "tokens_high": getint("token_savings_consumption_high_threshold", 10000),
        "tokens_medium": getint("token_savings_consumption_medium_threshold", 0),
        "tokens_low": getint("token_savings_consumption_low_threshold", -10000),
    }


# ---- renderer --------------------------------------------------------------------------------

BUTTON_STYLE = ('style="height:20px; width:20px; min-width:20px; padding:0; border:1px solid var(--dw-btn-border, '
                '#d9d9d9); border-radius:6px; background:var(--dw-btn-bg, #fff); cursor:pointer; font-size:12px; '
                'line-height:1; display:inline-flex; align-items:center; justify-content:center; '
                'color:var(--dw-btn-text, rgba(0,0,0,0.88));"')
BUTTONS = [(" ➖ ", "reduceCardWidth"), (" ➕ ", "increaseCardWidth"), (" 〇 ", "optimizeCardSizeInViewPort"),
           (" 🗖 ", "maximizeCardSize"), (" 🗕 ", "minimizeCardSize"), (" 📚 ", "flipCard")]


def init_scripts(card_id, actions):
    out = ""
    if "optimize card" in actions:
        out += f"<script>optimizeCardSizeInViewPort({card_id});"
        for delay in (0, 200, 700):
            out += (f" setTimeout(function () {{ if (document.getElementById('myCard{card_id}')) "
                    f"optimizeCardSizeInViewPort({card_id}); }}, {delay});")
        out += "</script>"
    if "minimize card" in actions:
        out += f"<script>minimizeCardSize({card_id});</script>"
    if "maximize card" in actions:
        out += f"<script>maximizeCardSize({card_id});</script>"
    return out


def render_views(dremont, view, entity, cards, render_using_function=None, render_using_flipping_cards=True,
                 render_style="tabular", include_view_buttons=True, view_initialization_actions=("optimize card",)):
    _ = dremont._
    config = dremont.dw_obtain_config()
    show_back = config.getboolean("views", "show_back_of_cards", fallback=True)
    th = thresholds(config)
    cells = [card["row_column"] for card in cards]
    rows = max([rc[0] for rc in cells], default=0)
    columns = max([rc[1] for rc in cells], default=0)
    out = [dremont.DW_CSS_VARS_ROOT, dremont.dw_render_flipping_card_styles(view),
           dremont.dw_render_flipping_card_resizing_scripts(view), dremont.dw_render_carousel_styles(view)]
    add = out.append

    def call(content):
        return render_using_function(content, view_content="", complete_nl_ask_sentence_text=entity.nl_sentence)

    for r in range(1, rows + 1):
        add('<table style="width:100%; background: transparent; border-collapse: separate; border-spacing: 0;">')
        add('<tr style="width:100%; text-align: left; vertical-align: top;">')
        row_count = 0
        if render_style == "rows with carousel":
            add('<td style="border-radius: 14px; padding: 0;"><div class="carousel-container" data-carousel>'
                '<div class="carousel-viewport"><div class="carousel-track" id="carousel-track">')
        for c in range(1, columns + 1):
            cell_count = 0
            for i, card in enumerate(cards):
                card_id = entity.eid * 10000000 + r * 1000 + c * 100 + i
                if card["row_column"][0] != r or card["row_column"][1] != c:
                    continue
                if render_style == "tabular":
                    add('<td style="border-radius: 16px; vertical-align: top; ' + card["html_format_to_render"] + '">')
                elif render_style == "rows with carousel":
                    label = card["sentence_ask_text"] or f"{_('File view')} {i + 1}"
                    add('<div class="carousel-slide" data-slide-label="' + html_lib.escape(label, quote=True)
                        + '" style="' + card["html_format_to_render"] + '">')
                if card["element_to_render_type"] == "HTML":
                    front = card["element_to_render_as_view"]
                    if render_using_flipping_cards:
                        add(f'<div class="container" id="cardContainer{card_id}">')
                        if include_view_buttons:
                            add('<div class="dw-card-header"><div class="dw-card-buttons">')
                            for label, fn in BUTTONS:
                                add(f'<button {BUTTON_STYLE} onclick="{fn}({card_id})">{_(label)}</button>')
                            add("</div>" + badges(card, th, _) + "</div>")
                        add(f'<div class="card" id="myCard{card_id}"><div class="front">')
                        if render_using_function is None:
                            add(front)
                        else:
                            add(call({"sentence_ask_text": card["sentence_ask_text"],
                                      "answer_view_content": front or _("No results found for this ask. (9).")}))
                        add('</div><div class="back"><div class="back-content">')
                        if show_back:
                            add("<h4>📚 " + _("Support") + " </h4><div>"
                                + localize_support_content_labels(card["element_support_content"], _) + "</div>")
                        add("</div></div></div></div>")
                        add(init_scripts(card_id, view_initialization_actions))
                    elif render_using_function is None:
                        add(front)
                    else:
                        add(call({"sentence_ask_text": card["sentence_ask_text"], "answer_view_content": front}))
                if not render_using_flipping_cards and render_using_function is not None \
                        and card["element_support_content"]:
                    add(call({"answer_view_content": "", "steps_view_content": card["element_support_content"]}))
                if render_style == "tabular":
                    add("</td>")
                elif render_style == "rows with carousel":
                    add("</div>")
                cell_count += 1
                row_count += 1
            if render_style == "tabular" and cell_count == 0:
                add('<td style="min-width:10px; vertical-align: top;"></td>')
        if render_style == "rows with carousel":
            add("</div></div>")
            if row_count > 1:
                add('<button class="carousel-nav-button carousel-prev-button" aria-label="' + _("Previous Slide")
                    + '"> &lt; </button><button class="carousel-nav-button carousel-next-button" aria-label="'
                    + _("Next Slide") + '"> &gt; </button>')
            add("</div></td>")
        add("</tr></table>")
    return "".join(out)
