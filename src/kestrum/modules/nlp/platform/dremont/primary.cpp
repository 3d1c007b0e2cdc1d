// The primary view: each object a query returned as a card embedding its own show page.
#include <cmath>

#include "cells.hpp"
#include "text.hpp"
#include "widget_support.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

py::object parse_primary_resource_from_sql(py::object sql_statement, py::object first_column_name);
py::object parse_primary_id_from_href(py::handle href);
std::string card_pager_script(const std::string& id, const char* attribute);
std::string card_widget_open(const std::string& id, const std::string& search, const std::string& grid_class,
                             const std::string& grid_style);
std::string card_widget_pager(const std::string& prev, const std::string& next);
std::string brace_rules(const std::string& id, const std::vector<std::pair<std::string, std::string>>& rules);

py::list build_primary_items(py::object sql_columns, py::object sql_rows, py::object sql_statement) {
    py::list items;
    py::list columns(sql_columns);
    if (py::len(columns) == 0) return items;
    py::object first = columns[0];
    if (first.is_none() || (PyUnicode_Check(first.ptr()) && !truthy(first))) return items;
    py::object resource = parse_primary_resource_from_sql(sql_statement, first);
    py::module_ re = py::module_::import("re");
    py::object embedded = re.attr(KS("compile"))(R"re(/embedded/([a-zA-Z0-9_]+)/show/\d+)re", re.attr(KS("IGNORECASE")));
    py::object plain = re.attr(KS("compile"))(R"re(/([a-zA-Z0-9_]+)/show/\d+)re", re.attr(KS("IGNORECASE")));
    py::object none = py::none();
    for (py::handle row : py::list(sql_rows)) {
        py::object raw = cells::row_value(row, first, none);
        if (raw.is_none() || text::strip(str_utf8(raw)).empty()) continue;
        py::tuple meta = cells::extract_anchor_meta(raw);
        py::object href = meta[0], anchor_label = meta[1];
        py::object eid = href.is_none() ? cells::coerce_eid(raw) : parse_primary_id_from_href(href);
        if (eid.is_none()) continue;
        std::string label;
        if (!anchor_label.is_none() && truthy(anchor_label)) label = str_utf8(anchor_label);
        else label = cells::extract_text_from_html(raw);
        if (label.empty()) label = str_utf8(eid);
        std::string item_resource;
        if (!href.is_none()) {
            for (const py::object& p : {embedded, plain}) {
                py::object m = p.attr(KS("search"))(href);
                if (!m.is_none() && truthy(m.attr(KS("group"))(1))) {
                    item_resource = cells::lower(utf8(m.attr(KS("group"))(1)));
                    break;
                }
            }
        }
        if (item_resource.empty() && !resource.is_none()) item_resource = str_utf8(resource);
        if (item_resource.empty()) continue;
        std::string id = str_utf8(eid);
        py::dict item;
        item["label"] = to_py(label);
        item["show_url"] = to_py("/" + item_resource + "/show/" + id);
        item["embedded_show_url"] = to_py("/embedded/" + item_resource + "/show/" + id);
        items.append(item);
    }
    return items;
}

namespace {

long max_height(py::object value) {
    const long fallback = 2520;
    if (value.is_none()) return fallback;
    long result = fallback;
    try {
        py::object n;
        if (PyUnicode_Check(value.ptr())) {
            n = py::module_::import("builtins").attr(KS("int"))(value.attr(KS("strip"))());
        } else {
            n = py::module_::import("builtins").attr(KS("int"))(value);
        }
        result = n.cast<long>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback;
    } catch (py::cast_error&) {
        return fallback;
    }
    return result > 0 ? result : fallback;
}

std::string field(py::handle item, const char* key) {
    py::object v = py::reinterpret_borrow<py::object>(item).attr(KS("get"))(key);
    if (v.is_none() || !truthy(v)) return std::string();
    return str_utf8(v);
}

}  // namespace

std::string render_primary_html(py::object primary_items, py::object primary_max_height_px) {
    std::string id = widgets::widget_id("dw_dash_primary_");
    std::string tooltip = html_escape(translate_utf8("Open show page"));
    long height = max_height(primary_max_height_px);
    std::string h = std::to_string(height);
    std::string cards;
    for (py::handle item : py::list(primary_items)) {
        std::string label = html_escape(field(item, "label"));
        std::string show = field(item, "show_url");
        std::string embedded = field(item, "embedded_show_url");
        std::string src = html_escape(!embedded.empty() ? embedded : show);
        // The show address as a JavaScript string literal that needs no escaping in the attribute.
        std::string show_js = widgets::js_attribute_literal(show, '"');
        cards += "<div class=\"dw-primary-card\" data-primary-item><div style=\"display:flex;justify-content:space-between;align-items:center;margin-bottom:6px;\"><div class=\"dw-primary-label\">" +
                 label + "</div><button type=\"button\" class=\"dw-open-show-btn\" title=\"" + tooltip + "\" aria-label=\"" + tooltip +
                 "\" onclick='window.open(" + show_js + ", \"_blank\", \"noopener,noreferrer\"); return false;'><span aria-hidden=\"true\" class=\"dw-open-show-icon\">\xE2\x86\x97</span></button></div><iframe title=\"" +
                 label + "\" src=\"" + src + "\" class=\"dw-primary-embed\" data-max-height=\"" + h +
                 "\" style=\"width:100%;max-height:" + h + "px;border:0;\"></iframe></div>";
    }
    const std::string border = str_utf8(state("DASHBOARD_BORDER")), secondary = str_utf8(state("DASHBOARD_TEXT_SECONDARY")),
                      softer = str_utf8(state("DASHBOARD_TONE_SOFTER")), soft = str_utf8(state("DASHBOARD_TONE_SOFT")),
                      solid = str_utf8(state("DASHBOARD_TONE_SOLID")), tone_text = str_utf8(state("DASHBOARD_TONE_TEXT"));
    std::string out = card_widget_open(id, html_escape(translate_utf8("Search primary objects...")), "dw-primary-grid",
                                       "display:flex;flex-wrap:wrap;gap:12px;");
    out += cards;
    out += card_widget_pager(html_escape(translate_utf8("Prev")), html_escape(translate_utf8("Next")));
    out += card_pager_script(id, "data-primary-item");
    out += brace_rules(id, {
        {".dw-primary-card", "width: 100%; border: 1px solid var(--dw-border," + border + "); border-radius: 8px; padding: 10px; background: var(--dw-card-bg,#fff); box-shadow: 0 8px 20px -16px rgba(37,99,235,.35); color: var(--dw-text-primary,#0f172a);"},
        {".dw-primary-label", "font-weight: 600; color:var(--dw-text-secondary," + secondary + ");"},
        {".dw-open-show-btn", "width: 30px; height: 30px; border: 1px solid var(--dw-border," + border + "); border-radius: 8px; background: var(--dw-tone-softer," + softer + "); color: " + tone_text + "; display: inline-flex; align-items: center; justify-content: center; cursor: pointer;"},
        {".dw-open-show-btn:hover", "background: var(--dw-tone-soft," + soft + "); border-color:" + solid + ";"},
        {".dw-open-show-icon", "font-size: 14px; line-height: 1;"},
        {".dw-prev, .dw-next", "border:1px solid var(--dw-border-secondary,#d1d5db); background:var(--dw-btn-bg,#fff); border-radius:8px; padding:4px 10px; cursor:pointer; color:var(--dw-text-secondary," + secondary + ");"},
    });
    out += "</div>";
    return out;
}

void bind_primary(py::module_& m) {
    m.def("_build_primary_items", &build_primary_items, py::arg("sql_columns"), py::arg("sql_rows"),
          py::arg("sql_statement"), "One primary item (label, show_url, embedded_show_url) per row naming an object.");
    m.def("_render_searchable_paginated_primary_html",
          [](py::object items, py::object h) { return to_py(render_primary_html(items, h)); }, py::arg("primary_items"),
          py::arg("primary_max_height_px") = py::none(),
          "Cards embedding each object's show page, with search, paging and embed sizing.");
}

}  // namespace kestrum::dremont
