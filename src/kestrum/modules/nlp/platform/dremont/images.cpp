// Image items of result rows and the image and gallery views.
#include <map>
#include <set>
#include <vector>

#include "cells.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "text.hpp"
#include "widget_support.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

// Turns result rows into image items, each with an image address, an optional link and a label,
// and renders them either as a plain column of images or as a searchable, paged gallery. Both
// views get their items from collect_dashboard_image_items, which tries several sources per row in
// a fixed order and drops rows without an image. Labels and addresses stay unescaped in the items
// and are escaped when the markup is built. The card helpers give pieces of one widget that must
// be joined in order: opening, cards, pager, then the script, which looks up the elements before
// it as soon as it runs.
py::object extract_row_eid_candidate(py::handle row, py::handle sql_columns);
py::object extract_text_label_candidate(py::handle value);
py::object extract_image_url_candidate(py::handle value);
py::object normalize_gallery_image_url(py::handle url);
bool is_image_record_like(py::handle row);
bool record_has_data_like(py::handle row);
std::string public_base_url();

namespace {

// Asks the row's keys() and not the row itself, since "in" on a tuple-like row would search its
// values. A negative result means that the comparison raised.
bool has_key(py::handle row, const char* key) {
    int r = PySequence_Contains(py::reinterpret_borrow<py::object>(row).attr(KS("keys"))().ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// None, empty text and zero all count as no value, so an id of 0 is passed over like a missing
// one.
bool empty_value(const py::object& v) { return v.is_none() || !truthy(v); }

// Asks the database at most once per id and cache. A missing or blank description and a failed
// query are both kept as None, so they are not tried again for later rows with the same id.
py::object file_description(py::object file_eid, std::map<std::string, py::object>& cache) {
    if (file_eid.is_none()) return py::none();
    std::string key = str_utf8(file_eid);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    py::object result = py::none();
    try {
        py::object engine = kestrum::native::import_name("kestrum.modules.nlp.platform.db", "get_engine")();
        py::object session = state("Session")(engine);
        py::object value = py::none();
        try {
            py::dict params;
            params["eid"] = file_eid;
            py::object row = session.attr(KS("execute"))(
                state("text")("SELECT cw_description FROM cw_file WHERE cw_eid = :eid"), params).attr(KS("first"))();
            if (!row.is_none()) value = row[py::int_(0)];
        } catch (...) {
            // Closes the session before the error goes on to the outer handler, so a failed query
            // does not hold on to its connection.
            session.attr(KS("close"))();
            throw;
        }
        session.attr(KS("close"))();
        std::string t = value.is_none() ? std::string() : text::strip(str_utf8(value));
        if (!t.empty()) result = to_py(t);
    } catch (py::error_already_set& e) {
        // Ordinary errors cost just the caption, not the whole view; KeyboardInterrupt and
        // SystemExit are not subclasses of Exception and go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        result = py::none();
    }
    cache[key] = result;
    return result;
}

}  // namespace

// For each row it settles the link, file id, label and image address in that order, since the
// later steps fall back on the file id found earlier. A row gives at most one item.
py::list collect_dashboard_image_items(py::object sql_columns, py::object sql_rows) {
    py::list items;
    // Both live for one call: the keys of items already added, and the file descriptions already
    // looked up.
    std::set<std::string> seen;
    std::map<std::string, py::object> cache;
    py::object none = py::none();
    // Matches labels such as "File 12" in any case, which say no more than the id and are worth a
    // database lookup.
    py::object generic = py::module_::import("re").attr(KS("compile"))(R"re(File\s+\d+)re",
                                                                   py::module_::import("re").attr(KS("IGNORECASE")));
    py::list columns(sql_columns);
    for (py::handle c : columns)
        if (!PyUnicode_Check(c.ptr())) throw py::type_error("column names must be texts");
    size_t row_idx = 0;
    for (py::handle row : py::list(sql_rows)) {
        // Counted before any row is skipped, so a fallback label names the row's place in the
        // result, from 1, and not its place among the images.
        ++row_idx;
        std::vector<py::object> values;
        for (py::handle c : columns) values.push_back(cells::row_value(row, c, none));
        py::object show_url = none;
        // The first cell, in column order, whose anchor has a target gives the link.
        for (auto& v : values) {
            py::tuple meta = cells::extract_anchor_meta(v);
            if (!meta[0].is_none() && truthy(meta[0])) {
                show_url = meta[0];
                break;
            }
        }
        py::object file_id = none;
        // The more specific name wins: a row with both file_eid and eid is taken as the file of
        // file_eid. The wider search over the row runs just when none of the three gives an id.
        for (const char* key : {"file_eid", "eid", "id"}) {
            py::object eid = cells::coerce_eid(cells::row_value(row, py::str(key), none));
            if (!empty_value(eid)) {
                file_id = eid;
                break;
            }
        }
        if (file_id.is_none()) file_id = extract_row_eid_candidate(row, columns);
        // Without an anchor the link is built from the id: 42 gives /file/show/42.
        if (empty_value(show_url) && !file_id.is_none()) show_url = to_py("/file/show/" + str_utf8(file_id));
        // caption
        std::vector<py::object> candidates;
        // The order of the candidates is their priority: columns with "description" in their name,
        // then the usual title columns, then every cell value. The first one that gives a text is
        // the label.
        for (auto item : py::reinterpret_borrow<py::object>(row).attr(KS("items"))()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (cells::lower(str_utf8(kv[0])).find("description") != std::string::npos) candidates.push_back(kv[1]);
        }
        for (const char* key : {"description", "data_description", "data_name", "title", "_label", "name"})
            candidates.push_back(cells::row_value(row, py::str(key), none));
        for (auto& v : values) candidates.push_back(v);
        std::string label;
        for (auto& cand : candidates) {
            py::object l = extract_text_label_candidate(cand);
            if (!empty_value(l)) {
                label = str_utf8(l);
                break;
            }
        }
        // Runs for a missing or generic label when the file id is known. Without a stored
        // description a label like "File 12" stays as it is.
        if ((label.empty() || !generic.attr(KS("fullmatch"))(to_py(text::strip(label))).is_none()) && !file_id.is_none()) {
            py::object d = file_description(file_id, cache);
            if (!empty_value(d)) label = str_utf8(d);
        }
        // Last resort, so that no item is without a label: a row with id 42 becomes "File 42", and
        // the third row without an id "File 3".
        if (label.empty())
            label = "File " + (!empty_value(file_id) ? str_utf8(file_id) : std::to_string(row_idx));
        py::object image_url = none;
        std::vector<py::object> url_candidates;
        // Columns named for an address come before the other cells, so an address that merely
        // occurs in some text is used just when these give none.
        for (const char* key : {"image_url", "img_url", "content_url", "url", "src"})
            url_candidates.push_back(cells::row_value(row, py::str(key), none));
        for (auto& v : values) url_candidates.push_back(v);
        for (auto& cand : url_candidates) {
            py::object u = extract_image_url_candidate(cand);
            if (!empty_value(u)) {
                image_url = u;
                break;
            }
        }
        if (empty_value(image_url) && !file_id.is_none()) {
            bool is_image = is_image_record_like(row), has_data = record_has_data_like(row);
            // With a data_format or data_name column the row must look like an image and have data
            // before an address is made up for it. A row with neither column cannot be judged that
            // way and gets the address from its id alone: 42 gives /file/42/content.
            if ((is_image && has_data) || (!has_key(row, "data_format") && !has_key(row, "data_name")))
                image_url = to_py("/file/" + str_utf8(file_id) + "/content");
        }
        if (empty_value(image_url)) continue;
        image_url = normalize_gallery_image_url(image_url);
        // Tested again because normalizing may leave nothing; such a row is dropped like one
        // without an address.
        if (empty_value(image_url)) continue;
        // A show link taken from a cell is kept only when it is a safe target.
        if (!empty_value(show_url)) {
            // Unescaped and stripped before the test, so what is tested is the very text that is
            // stored and later escaped once for the page. A refused target removes just the link;
            // the image stays.
            std::string s = text::strip(cells::unescape(str_utf8(show_url)));
            show_url = cells::safe_href(s) ? py::object(to_py(s)) : py::object(none);
        }
        // Id, address and label together make the key, so the same image under two captions is
        // kept twice, while repeated rows, as a join gives them, collapse into the first.
        std::string dedupe = (file_id.is_none() ? std::string() : str_utf8(file_id)) + "|" + str_utf8(image_url) + "|" + label;
        if (!seen.insert(dedupe).second) continue;
        py::dict item;
        item["image_url"] = image_url;
        // An empty link is stored as None, so users of the items have one form of "no link" to
        // test for.
        item["show_url"] = empty_value(show_url) ? py::object(none) : show_url;
        item["label"] = to_py(label);
        items.append(item);
    }
    return items;
}

// Escapes the address itself, so callers must pass it unescaped or it would be escaped twice.
std::string image_tag_html(py::handle image_url, const std::string& style) {
    // One-shot reload from the application's public address when an image of the page's own
    // origin fails to load (the address is a JavaScript literal inside an escaped attribute).
    std::string base = public_base_url();
    // The flag on the element is set before the new address, so a second failure does not start a
    // loop. With an empty base nothing is reloaded, and images of other origins are left alone.
    // Only the path is carried over: /file/42/content?x=1 is asked of the public address as
    // /file/42/content. The script's own strings use single quotes because it stands in a
    // double-quoted attribute.
    std::string fallback =
        "if(this.dataset.fallbackTried!=='1'){this.dataset.fallbackTried='1';var b=" + widgets::js_attribute_literal(base) +
        ";if(b){if(this.src.indexOf(window.location.origin+'/')===0){this.src=b+new window.URL(this.src).pathname;}}}";
    return "<img src=\"" + html_escape(str_utf8(image_url)) + "\" onerror=\"" + fallback + "\" style=\"" + style + "\" />";
}

std::string render_image_view_html(py::object sql_columns, py::object sql_rows) {
    std::string images;
    for (py::handle item : collect_dashboard_image_items(sql_columns, sql_rows)) {
        std::string tag = image_tag_html(item["image_url"], "width:100%;height:auto;max-width:100%;object-fit:contain;display:block;");
        py::object show = item["show_url"];
        // An item without a link is shown as the bare image, and its label is then not shown at
        // all.
        if (!empty_value(show))
            images += "<a href=\"" + html_escape(str_utf8(show)) + "\" title=\"" + html_escape(str_utf8(item["label"])) +
                      "\" style=\"display:block;\">" + tag + "</a>";
        else
            images += tag;
    }
    // Reached both for an empty result and when every row was dropped for want of an image
    // address.
    if (images.empty()) return "No images found for this ask.";
    return "<div style=\"" + str_utf8(state("DASHBOARD_WIDGET_BASE_STYLE")) +
           "display:flex;flex-direction:column;gap:8px;width:100%;\">" + images + "</div>";
}

namespace {

// Reads config["views"][key] as a whole number: "200" and "+200" give 200, while blank text, a
// lone sign, "180px" and a missing key give the fallback.
long setting_int(const py::object& config, const char* key, long fallback) {
    try {
        std::string v = text::strip(str_utf8(config[py::str("views")][py::str(key)]));
        if (v.empty()) return fallback;
        size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
        if (i == v.size()) return fallback;
        // Checked digit by digit because std::stol stops at the first other character and would
        // read "180px" as 180.
        for (size_t k = i; k < v.size(); ++k)
            if (v[k] < '0' || v[k] > '9') return fallback;
        return std::stol(v);
    } catch (py::error_already_set& e) {
        // Only failed lookups mean "not set"; any other Python error goes on to the caller.
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_LookupError)) throw;
        return fallback;
    } catch (std::exception&) {
        // Digits too many for a long make std::stol throw out_of_range, which ends here and gives
        // the fallback.
        return fallback;
    }
}

// The pager script of the gallery and primary widgets (cards found by one attribute).
constexpr const char* kCardPagerScript = R"JS((function(){
var root=document.getElementById(__WID__);
if(!root){return;}
var T_PAGE=__PAGE__,T_OF=__OF__,T_ROWS=__ROWS__;
function first(s){return root.querySelector(s);}
var search=first('.dw-search'),sizeSel=first('.dw-page-size'),prevBtn=first('.dw-prev'),nextBtn=first('.dw-next'),info=first('.dw-page-info');
var cards=Array.prototype.slice.call(root.querySelectorAll('[__ATTR__]'));
var frames=Array.prototype.slice.call(root.querySelectorAll('iframe.dw-primary-embed'));
var page=1;
function resizeEmbed(f){var oldH=f.style.height;try{var max=parseInt(f.getAttribute('data-max-height')||'0',10);if(!(max>0)){max=0;}
if(max>0){f.style.maxHeight=max+'px';}f.style.height='1px';
var doc=f.contentDocument||(f.contentWindow&&f.contentWindow.document);
if(!doc||!doc.documentElement){if(oldH){f.style.height=oldH;}else{f.style.height='';}return;}
var b=doc.body,d=doc.documentElement;
var h=Math.max(b?b.scrollHeight:0,b?b.clientHeight:0,b?b.offsetHeight:0,d.scrollHeight||0,d.clientHeight||0,d.offsetHeight||0);
if(h>0){f.style.height=(max>0?Math.min(h,max):h)+'px';}else if(oldH){f.style.height=oldH;}else{f.style.height='240px';}}
catch(e){if(f.style.height==='1px'){f.style.height=oldH&&oldH!=='1px'?oldH:'';}}}
function scheduleResize(f){if(!f){return;}resizeEmbed(f);[120,450,1000,2200,4200,7000].forEach(function(t){setTimeout(function(){resizeEmbed(f);},t);});}
frames.forEach(function(f){f.addEventListener('load',function(){scheduleResize(f);});
try{if(f.contentDocument&&f.contentDocument.readyState==='complete'){scheduleResize(f);}}catch(e){}});
function visible(){var q=(search?search.value:'').toLowerCase().trim();if(q===''){return cards;}
return cards.filter(function(c){return (c.getAttribute('data-label')||'').indexOf(q)>=0||(c.textContent||'').toLowerCase().indexOf(q)>=0;});}
function render(){var size=parseInt(sizeSel&&sizeSel.value?sizeSel.value:'10',10);if(!(size>0)){size=10;}
var shown=visible();var pages=Math.max(1,Math.ceil(shown.length/size));if(page>pages){page=pages;}
cards.forEach(function(c){c.style.display='none';});
shown.slice((page-1)*size,page*size).forEach(function(c){c.style.display='';var f=c.querySelector('iframe.dw-primary-embed');if(f){scheduleResize(f);}});
if(info){info.textContent=T_PAGE+' '+page+' '+T_OF+' '+pages+' ('+shown.length+' '+T_ROWS+')';}
if(prevBtn){prevBtn.disabled=page<=1;}if(nextBtn){nextBtn.disabled=page>=pages;}}
if(search){search.addEventListener('input',function(){page=1;render();});}
if(sizeSel){sizeSel.addEventListener('change',function(){page=1;render();});}
if(prevBtn){prevBtn.addEventListener('click',function(){if(page>1){page-=1;render();}});}
if(nextBtn){nextBtn.addEventListener('click',function(){page+=1;render();});}
render();
})();)JS";

}  // namespace

// The attribute marks the cards to page through and must be the one written on each card, or the
// script finds none. With 23 matching cards and a page size of 10 there are 3 pages; a page number
// past the end is pulled back to the last one when a search or a larger size leaves fewer.
std::string card_pager_script(const std::string& id, const char* attribute) {
    // The id and the translated words go in as JavaScript literals, quotes included, so the
    // script's template has no quotes around their placeholders; the attribute name stands inside
    // a selector and goes in bare.
    std::string script = widgets::fill_placeholders(
        kCardPagerScript, {{"__ATTR__", attribute},
                           {"__PAGE__", widgets::js_literal(translate("Page"))},
                           {"__OF__", widgets::js_literal(translate("of"))},
                           {"__ROWS__", widgets::js_literal(translate("rows"))},
                           {"__WID__", widgets::js_literal(id)}});
    return "<script>" + script + "</script>";
}

// The search box, grid and pager markup shared by the gallery and primary widgets.
std::string card_widget_open(const std::string& id, const std::string& search, const std::string& grid_class,
                             const std::string& grid_style) {
    // The colours are fallbacks inside var(), used where the page does not define the --dw-*
    // properties.
    const std::string border = str_utf8(state("DASHBOARD_BORDER")), primary = str_utf8(state("DASHBOARD_TEXT_PRIMARY"));
    // Leaves two elements open, the widget and its grid. card_widget_pager closes the grid, and
    // the caller closes the widget. The search text is inserted as it is and must come escaped.
    return "<div id=\"" + id + "\" style=\"" + str_utf8(state("DASHBOARD_WIDGET_BASE_STYLE")) +
           "\"><div style=\"display:flex;gap:8px;align-items:center;margin-bottom:8px;\"><input type=\"text\" "
           "class=\"dw-search\" placeholder=\"" + search +
           "\" style=\"padding:6px;min-width:260px;border:1px solid var(--dw-border," + border +
           ");border-radius:8px;color:var(--dw-text-primary," + primary +
           ");background:var(--dw-input-bg,#fff);\" /></div><div class=\"" + grid_class + "\" style=\"" + grid_style + "\">";
}

std::string card_widget_pager(const std::string& prev, const std::string& next) {
    const std::string border = str_utf8(state("DASHBOARD_BORDER")), secondary = str_utf8(state("DASHBOARD_TEXT_SECONDARY"));
    // Begins by closing the grid that card_widget_open left open, so it must follow the last card.
    // The class names are those the pager script looks for, and the first option, 10, is also the
    // size the script falls back to. Both button texts must come escaped.
    return "</div><div style=\"display:flex;gap:8px;align-items:center;margin-top:8px;\"><button type=\"button\" "
           "class=\"dw-prev\">" + prev + "</button><span class=\"dw-page-info\"></span><button type=\"button\" "
           "class=\"dw-next\">" + next + "</button><select class=\"dw-page-size\" style=\"padding:6px;border:1px solid "
           "var(--dw-border," + border + ");border-radius:8px;color:var(--dw-text-secondary," + secondary +
           ");background:var(--dw-btn-bg,#fff);\"><option value=\"10\">10</option><option value=\"20\">20</option>"
           "<option value=\"50\">50</option><option value=\"100\">100</option></select></div>";
}

// Puts the widget's id before each selector so that its rules do not reach the rest of the page,
// nor another widget on it.
std::string brace_rules(const std::string& id, const std::vector<std::pair<std::string, std::string>>& rules) {
    std::string out = "<style>";
    for (const auto& [sel, decl] : rules) {
        std::string selector;
        size_t start = 0;
        // Each selector of a comma list needs the id of its own: ".dw-prev, .dw-next" with id w1
        // becomes "#w1 .dw-prev, #w1 .dw-next". Prefixing the list once would leave the second
        // selector open to the whole page. The split is at every comma, so a selector with a comma
        // inside brackets does not fit here.
        while (true) {
            size_t comma = sel.find(',', start);
            std::string part = sel.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            while (!part.empty() && part.front() == ' ') part.erase(0, 1);
            if (!selector.empty()) selector += ", ";
            selector += "#" + id + " " + part;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        out += selector + " { " + decl + " }";
    }
    return out + "</style>";
}

// Unlike the image view it has no message for an empty result: the search box and pager are still
// drawn, and the script reports page 1 of 1 with 0 rows.
std::string render_gallery_html(py::object sql_columns, py::object sql_rows) {
    // One id ties the parts together: it goes on the outer element, into the script's lookup and
    // before each style rule.
    std::string id = widgets::widget_id("dw_dash_gallery_");
    py::object config = state("dw_obtain_config")();
    // Sizes in pixels, used when the configuration has no usable number; the width also sets the
    // card's width in the rules below.
    long width = setting_int(config, "image_width", 180), length = setting_int(config, "image_length", 140);
    std::string cards;
    for (py::handle item : collect_dashboard_image_items(sql_columns, sql_rows)) {
        std::string tag = image_tag_html(item["image_url"], "width:" + std::to_string(width) + "px;height:" +
                                                                std::to_string(length) + "px;object-fit:contain;display:block;");
        py::object show = item["show_url"];
        std::string label = str_utf8(item["label"]);
        bool linked = !empty_value(show);
        std::string show_e = linked ? html_escape(str_utf8(show)) : std::string();
        // Image and caption are linked separately to the same target, or both left unlinked.
        std::string image_html = linked ? "<a href=\"" + show_e + "\">" + tag + "</a>" : tag;
        std::string caption = linked ? "<a href=\"" + show_e + "\">" + html_escape(label) + "</a>" : html_escape(label);
        // The label is stored in lower case because the script lowers the typed text and compares
        // it with this attribute as it stands; a label with capitals would not match here.
        cards += "<div class=\"dw-gallery-card\" data-gallery-item data-label=\"" + html_escape(cells::lower(label)) + "\">" +
                 image_html + "<div class=\"dw-gallery-label\">" + caption + "</div></div>";
    }
    const std::string secondary = str_utf8(state("DASHBOARD_TEXT_SECONDARY")), tone_text = str_utf8(state("DASHBOARD_TONE_TEXT"));
    std::string out = card_widget_open(id, html_escape(translate_utf8("Search gallery items...")), "dw-gallery-grid",
                                       "display:flex;flex-wrap:wrap;gap:16px;background-color:var(--dw-bg,#fff);");
    out += cards;
    out += card_widget_pager(html_escape(translate_utf8("Prev")), html_escape(translate_utf8("Next")));
    // Must come after the cards and the pager: the script runs as soon as the browser reads it,
    // collects its elements once and shows the first page right away.
    out += card_pager_script(id, "data-gallery-item");
    out += brace_rules(id, {
        {".dw-gallery-card", "width: " + std::to_string(width) + "px; background:var(--dw-card-bg,#fff); border-radius:8px;"},
        {".dw-gallery-label", "margin-top: 8px; text-align: center; font-size: 13px; background-color:var(--dw-card-bg,#fff); color:var(--dw-text-secondary," + secondary + ");"},
        {".dw-gallery-label a, .dw-gallery-label a:visited", "color:" + tone_text + "; text-decoration:none; font-weight:600;"},
        {".dw-prev, .dw-next", "border:1px solid var(--dw-border-secondary,#d1d5db); background:var(--dw-btn-bg,#fff); border-radius:8px; padding:4px 10px; cursor:pointer; color:var(--dw-text-secondary," + secondary + ");"},
        {"*", "font-family: inherit !important;"},
    });
    // Closes the outer element opened by card_widget_open.
    out += "</div>";
    return out;
}

// The HTML functions return UTF-8 std::string, so they are bound through lambdas that make Python
// texts of them with to_py; the item collector already returns a Python list and is bound
// directly.
void bind_images(py::module_& m) {
    m.def("_collect_dashboard_image_items", &collect_dashboard_image_items, py::arg("sql_columns"), py::arg("sql_rows"),
          "At most one image item (image_url, show_url, label) per row, de-duplicated, in row order.");
    m.def("_dashboard_image_tag_html",
          [](py::object url, py::object style) { return to_py(image_tag_html(url, str_utf8(style))); },
          py::arg("image_url"), py::arg("style"), "One image element that reloads itself once from the public address.");
    m.def("_render_image_view_html", [](py::object c, py::object r) { return to_py(render_image_view_html(c, r)); },
          py::arg("sql_columns"), py::arg("sql_rows"), "Every image of the rows at full width, one below the other.");
    m.def("_render_searchable_paginated_gallery_html",
          [](py::object c, py::object r) { return to_py(render_gallery_html(c, r)); }, py::arg("sql_columns"),
          py::arg("sql_rows"), "A searchable, paginated grid of thumbnails with captions and links.");
}

}  // namespace kestrum::dremont
