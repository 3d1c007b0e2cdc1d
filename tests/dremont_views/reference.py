"""A plain-Python form of the table and list widgets' markup, written from their description: the
oracle of the differential tests and the reference of the table benchmark."""
from __future__ import annotations

import decimal
import html
import math
import re

import markdown

BLOCK = re.compile(r"(?m)^ {0,3}(#{1,6}\s|[-*+]\s|\d+[.)]\s|>|```)")
INLINE = re.compile(r"\*\*[^*\n]+\*\*|__[^_\n]+__|\[[^\]\n]+\]\([^)\s]+\)|`[^`\n]+`")
SAFE_HREF = re.compile(r"^(https?:|mailto:|/|#|\.)", re.IGNORECASE)
HREF = re.compile(r"""href\s*=\s*["']([^"']+)["']""", re.IGNORECASE)
UNQUOTED_HREF = re.compile(r"""href\s*=\s*([^\s"'>]+)""", re.IGNORECASE)
TAG = re.compile(r"<[^>]+>")
QUOTED_HREF = re.compile(r'href="([^"]*)"')


def esc(text) -> str:
    return html.escape(str(text), quote=True)


def is_anchor(value) -> bool:
    return isinstance(value, str) and value.strip().lower().startswith("<a ")


def is_trusted(value) -> bool:
    from markupsafe import Markup

    return isinstance(value, Markup)


def text_of(value) -> str:
    return html.unescape(TAG.sub("", "" if not value else str(value))).strip()


def anchor_meta(value):
    text = ("" if not value else str(value)).strip()
    if not is_anchor(text):
        return None, None
    m = HREF.search(text)
    href = m.group(1).strip() if m else None
    return href, (text_of(text) or href)


def cell_html(value) -> str:
    if value is None:
        return ""
    if is_anchor(value):
        if is_trusted(value):
            return str(value)
        href, label = anchor_meta(value)
        label = label or ""
        if href is None:
            m = UNQUOTED_HREF.search(str(value).strip())
            href = m.group(1) if m else None
        if href is not None:
            target = html.unescape(href).strip()
            if SAFE_HREF.match(target):
                return f'<a href="{esc(target)}">{esc(label)}</a>'
        return esc(label)
    return esc(value)


def _neutralise(match):
    return match.group(0) if SAFE_HREF.match(html.unescape(match.group(1)).strip()) else 'href="#"'


def markdown_cell_html(value) -> str:
    if not (isinstance(value, str) and (BLOCK.search(value) or INLINE.search(value))) or is_anchor(value):
        return cell_html(value)
    md = markdown.Markdown(extensions=["sane_lists", "nl2br", "fenced_code"])
    md.preprocessors.deregister("html_block")
    md.inlinePatterns.deregister("html")
    out = QUOTED_HREF.sub(_neutralise, md.convert(value))
    out = out.replace("<a href=", '<a target="_blank" rel="noopener noreferrer" href=')
    return f'<div class="dw-md">{out}</div>'


def number_of(value):
    if value is None or isinstance(value, bool):
        return None
    if isinstance(value, (int, float, decimal.Decimal)):
        try:
            f = float(value)
        except OverflowError:
            return None
        return f if math.isfinite(f) else None
    if is_anchor(value):
        return None
    text = str(value).strip()
    if not text:
        return None
    text = text.replace(",", "").replace("$", "").replace("%", "")
    if text.startswith("(") and text.endswith(")"):
        text = "-" + text[1:-1]
    try:
        f = float(text)
    except ValueError:
        return None
    return f if math.isfinite(f) else None


def numeric_columns(columns, rows):
    found = {}
    for c in columns:
        non_empty, numbers = 0, []
        for r in rows:
            v = r.get(c)
            if v is None or v == "":
                continue
            non_empty += 1
            n = number_of(v)
            if n is not None:
                numbers.append(n)
        if non_empty and numbers and len(numbers) / non_empty >= 0.8:
            found[c] = max(abs(n) for n in numbers)
    return found


def table_markup(widget_id, columns, rows, display_columns=None, translate=lambda t: t,
                 base_style="", placeholder=None) -> str:
    """The table widget up to its script element."""
    labels = display_columns if display_columns and len(display_columns) == len(columns) else columns
    numeric = numeric_columns(columns, rows)
    head = []
    for i, label in enumerate(labels):
        head.append(
            f'<th><div class="dw-header-cell"><button type="button" class="dw-sort-btn" data-col-index="{i}">'
            f'<span class="dw-sort-label">{esc(translate(str(label)))}</span><span class="dw-sort-indicator">'
            f'<span class="dw-sort-up"></span><span class="dw-sort-down"></span></span></button>'
            f'<button type="button" class="dw-filter-btn" data-col-index="{i}" title="{esc(translate("Filter"))}">'
            f'<svg class="dw-filter-icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M2 3h12L9.5 8v4l-3 1V8L2 3z">'
            f'</path></svg></button><div class="dw-filter-popover" data-col-index="{i}"><div class="dw-col-filter-options" '
            f'data-col-index="{i}"></div><button type="button" class="dw-filter-clear" data-col-index="{i}">'
            f'{esc(translate("Clear"))}</button></div></div></th>')
    body = []
    for r in rows:
        cells = []
        for c in columns:
            raw = r.get(c, "")
            content = markdown_cell_html(raw)
            plain = text_of(raw)
            n = number_of(raw)
            if c in numeric and n is not None:
                top = numeric[c]
                ratio = 0 if top <= 0 else min(1, abs(n) / top)
                content = (f'<div class="dw-numeric-cell"><div class="dw-numeric-bar" style="width:{ratio * 100:.2f}%;">'
                           f'</div><span class="dw-numeric-text">{content}</span></div>')
            sort_value = plain.lower() if n is None else repr(n)
            cells.append(f'<td data-filter-value="{esc(plain.lower())}" data-filter-raw="{esc(plain)}" '
                         f'data-sort-value="{esc(sort_value)}" data-sort-type="{"text" if n is None else "number"}">'
                         f'{content}</td>')
        body.append("<tr>" + "".join(cells) + "</tr>")
    ph = placeholder or translate("Search table rows...")
    return (f'<div id="{widget_id}" style="{base_style}"><div class="dw-toolbar"><input type="text" class="dw-search" '
            f'placeholder="{esc(ph)}" /></div><div class="dw-table-wrap"><table class="dw-table"><thead>'
            f'<tr class="dw-header-row">{"".join(head)}</tr></thead><tbody>{"".join(body)}</tbody></table></div>'
            f'<div class="dw-pagination"><button type="button" class="dw-prev">{esc(translate("Prev"))}</button>'
            f'<span class="dw-page-info"></span><button type="button" class="dw-next">{esc(translate("Next"))}</button>'
            f'<select class="dw-page-size"><option value="10">10</option><option value="20">20</option>'
            f'<option value="50">50</option><option value="100">100</option></select></div>')


def list_markup(widget_id, columns, rows, display_columns=None, translate=lambda t: t, base_style="") -> str:
    """The list widget up to its script element."""
    labels = display_columns if display_columns and len(display_columns) == len(columns) else columns
    items = []
    for r in rows:
        values = [r.get(c, "") for c in columns]
        titles = [i for i, v in enumerate(values) if is_anchor(v)]
        if titles:
            details = [i for i in range(len(columns)) if i not in titles]
        else:
            titles = [0] if columns else []
            details = list(range(1, len(columns)))
        pieces, search = [], []
        for i in titles:
            pieces.append(markdown_cell_html(values[i]))
            search.append(text_of(values[i]))
        fields = []
        for i in details:
            t = text_of(values[i])
            if not t:
                continue
            label = labels[i] if i < len(labels) else columns[i]
            fields.append(f'<div class="dw-list-field"><span class="dw-list-label">{esc(translate(str(label)))}</span>'
                          f'<span class="dw-list-value">{markdown_cell_html(values[i])}</span></div>')
            search.append(t)
        title = " ".join(p for p in pieces if p) or "&nbsp;"
        item = (f'<li class="dw-list-item" data-search="{esc(" ".join(search).lower())}">'
                f'<div class="dw-list-title">{title}</div>')
        if fields:
            item += f'<div class="dw-list-details">{"".join(fields)}</div>'
        items.append(item + "</li>")
    return (f'<div id="{widget_id}" style="{base_style}"><div class="dw-toolbar"><input type="text" class="dw-search" '
            f'placeholder="{esc(translate("Search list rows..."))}" /></div><ul class="dw-list">{"".join(items)}</ul>'
            f'<div class="dw-pagination"><button type="button" class="dw-prev">{esc(translate("Prev"))}</button>'
            f'<span class="dw-page-info"></span><button type="button" class="dw-next">{esc(translate("Next"))}</button>'
            f'<select class="dw-page-size"><option value="10">10</option><option value="20">20</option>'
            f'<option value="50">50</option><option value="100">100</option></select></div>')
