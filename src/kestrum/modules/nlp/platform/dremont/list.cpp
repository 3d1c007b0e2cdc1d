// The searchable paginated list widget: one item per row, led by its linked object(s), the other
// columns beneath as label and value pairs.
#include <vector>

#include "cells.hpp"
#include "text.hpp"
#include "widget_support.hpp"

namespace kestrum::dremont {

using widgets::Rule;

namespace {

// The `.dw-list*` and `.dw-md` selectors have to agree with the class names render_list_html
// writes, and `.dw-no-results` with the row kListScript creates. The colon after a label comes
// from the `:after` rule, so the markup must not add one of its own.
std::vector<Rule> list_rules() {
    return {
        {{"*"}, "box-sizing:border-box; font-family:inherit;"},
        {{".dw-toolbar"}, "margin-bottom:10px;"},
        {{".dw-search"}, "width:100%; padding:6px 8px; border:1px solid var(--dw-border,#dbe3ef); border-radius:8px; line-height:1.4; color:var(--dw-text-primary,#0f172a); background:var(--dw-input-bg,#fff);"},
        {{".dw-search:focus"}, "outline:none; border-color:#2563eb; box-shadow:0 0 0 2px rgba(37,99,235,.12);"},
        {{".dw-list"}, "list-style:none; margin:0; padding:0; display:flex; flex-direction:column; gap:8px;"},
        {{".dw-list-item"}, "border:1px solid var(--dw-border,#dbe3ef); border-radius:8px; padding:10px 12px; background:var(--dw-bg,#fff);"},
        {{".dw-list-title"}, "display:flex; flex-wrap:wrap; gap:10px 16px; font-size:13px; font-weight:600; color:var(--dw-text-primary,#0f172a);"},
        {{".dw-list-details"}, "margin-top:6px; display:flex; flex-wrap:wrap; gap:4px 18px;"},
        {{".dw-list-field"}, "display:flex; gap:6px; font-size:12px;"},
        {{".dw-list-label"}, "color:var(--dw-text-secondary,#475569); font-weight:500;"},
        {{".dw-list-label:after"}, "content:':';"},
        {{".dw-list-value"}, "color:var(--dw-text-primary,#0f172a);"},
        {{".dw-md"}, "font-size:12px; line-height:1.45; white-space:normal; min-width:220px;"},
        {{".dw-md > :first-child"}, "margin-top:0;"},
        {{".dw-md > :last-child"}, "margin-bottom:0;"},
        {{".dw-md h1", ".dw-md h2", ".dw-md h3", ".dw-md h4", ".dw-md h5", ".dw-md h6"}, "font-size:13px; font-weight:600; margin:6px 0 2px;"},
        {{".dw-md p"}, "margin:2px 0 4px;"},
        {{".dw-md ul", ".dw-md ol"}, "margin:2px 0 4px; padding-left:18px;"},
        {{".dw-md blockquote"}, "margin:4px 0; padding-left:8px; border-left:3px solid var(--dw-border,#dbe3ef); color:var(--dw-text-secondary,#475569);"},
        {{".dw-md code"}, "font-family:monospace; font-size:11px;"},
        {{".dw-no-results"}, "list-style:none; color:var(--dw-no-results,#6b7280); text-align:center; padding:14px;"},
        {{".dw-pagination"}, "display:flex; gap:8px; align-items:center; margin-top:10px;"},
        {{".dw-prev", ".dw-next"}, "border:1px solid var(--dw-border-secondary,#d1d5db); background:var(--dw-btn-bg,#fff); border-radius:8px; padding:4px 10px; cursor:pointer; color:var(--dw-text-secondary,#475569);"},
        {{".dw-prev:disabled", ".dw-next:disabled"}, "opacity:.5; cursor:not-allowed;"},
        {{".dw-page-size"}, "padding:4px 6px; border:1px solid var(--dw-border-secondary,#d1d5db); border-radius:8px; background:var(--dw-btn-bg,#fff); color:var(--dw-text-secondary,#475569);"},
    };
}

// Filters and pages in the browser over rows that are all in the markup already; draw() hides
// every item, then shows one slice of the matches. With 23 matches and size 10 there are 3 pages,
// and page 3 shows items 20 to 22 counted from 0. The next button adds to `page` unchecked because
// draw() clamps it to the last page, and a new query or size goes back to page 1. `items` is
// collected once at the start, so the "no match" row added later is never counted or filtered.
constexpr const char* kListScript = R"JS((function(){
var root=document.getElementById(__WID__);
if(!root){return;}
var T_NOMATCH=__NOMATCH__,T_PAGE=__PAGE__,T_OF=__OF__,T_ROWS=__ROWS__;
function first(c){return root.getElementsByClassName(c)[0];}
var search=first('dw-search'),sizeSel=first('dw-page-size'),prevBtn=first('dw-prev'),nextBtn=first('dw-next'),info=first('dw-page-info'),list=first('dw-list');
var items=Array.prototype.slice.call(list.getElementsByClassName('dw-list-item'));
var page=1,noResults=null;
function passing(){var q=(search?search.value:'').toLowerCase().trim();if(q===''){return items;}
return items.filter(function(it){return (it.getAttribute('data-search')||'').indexOf(q)>=0;});}
function draw(){var size=parseInt(sizeSel&&sizeSel.value?sizeSel.value:'10',10);if(!(size>0)){size=10;}
var shown=passing();var pages=Math.max(1,Math.ceil(shown.length/size));if(page>pages){page=pages;}var start=(page-1)*size;
items.forEach(function(it){it.style.display='none';});
shown.slice(start,start+size).forEach(function(it){it.style.display='';});
if(!shown.length){if(!noResults){noResults=document.createElement('li');noResults.className='dw-no-results';noResults.textContent=T_NOMATCH;list.appendChild(noResults);}noResults.style.display='';}
else if(noResults){noResults.style.display='none';}
if(info){info.textContent=T_PAGE+' '+page+' '+T_OF+' '+pages+' ('+shown.length+' '+T_ROWS+')';}
if(prevBtn){prevBtn.disabled=page<=1;}if(nextBtn){nextBtn.disabled=page>=pages;}}
if(search){search.addEventListener('input',function(){page=1;draw();});}
if(sizeSel){sizeSel.addEventListener('change',function(){page=1;draw();});}
if(prevBtn){prevBtn.addEventListener('click',function(){if(page>1){page-=1;draw();}});}
if(nextBtn){nextBtn.addEventListener('click',function(){page+=1;draw();});}
draw();
})();)JS";

// Both strings are finished HTML: the output loop concatenates them without escaping anything
// further.
struct Field {
    std::string label_escaped;
    std::string html;
};

// Holds only C++ strings, no Python objects, so that items can be read while the GIL is released.
struct Item {
    std::vector<std::string> title_pieces;
    std::vector<Field> fields;
    std::string search;  // lower-cased, escaped
};

}  // namespace

// Works in two phases: first everything that needs Python (cell values, markdown, translations,
// the base style) is turned into C++ strings, then the page is put together from those without the
// GIL. With no rows the widget is still complete, and the script shows its "no match" text.
std::string render_list_html(py::object sql_columns, py::object sql_rows, py::object display_columns) {
    std::string id = widgets::widget_id("dw_dash_list_");
    std::string placeholder = html_escape(translate_utf8("Search list rows..."));
    py::list columns(sql_columns), rows(sql_rows);
    const size_t ncols = py::len(columns);
    py::list labels = columns;
    // Display names are taken all or none: given 2 names for 3 columns, the column names label
    // every field. Values are still looked up by `columns`, so labels change only what is shown.
    if (!display_columns.is_none() && truthy(display_columns)) {
        py::list given(display_columns);
        if (py::len(given) == ncols) labels = given;
    }
    std::vector<Item> items;
    py::str empty_text("");
    // One cache serves the title and detail cells of all rows in this call.
    cells::MarkdownCache markdown;
    for (py::handle row : rows) {
        std::vector<py::object> values;
        std::vector<bool> anchors;
        for (py::handle column : columns) {
            values.push_back(cells::row_value(row, column, empty_text));
            anchors.push_back(cells::looks_like_anchor_html(values.back()));
        }
        // Column indexes, not values, so that a detail can find its label too. The split is made
        // per row: a column may lead one row and be a detail in another.
        std::vector<size_t> titles, details;
        for (size_t i = 0; i < ncols; ++i)
            if (anchors[i]) titles.push_back(i);
        // With three columns and a link only in the second, titles is {1} and details {0, 2}; with
        // no link at all, the first column leads, giving {0} and {1, 2}. Each column lands in
        // exactly one of the two lists.
        if (!titles.empty()) {
            for (size_t i = 0; i < ncols; ++i)
                if (!anchors[i]) details.push_back(i);
        } else if (ncols > 0) {
            titles.push_back(0);
            for (size_t i = 1; i < ncols; ++i) details.push_back(i);
        }
        Item item;
        std::vector<std::string> search_pieces;
        for (size_t i : titles) {
            item.title_pieces.push_back(cells::render_markdown_cell_html(values[i], &markdown));
            // Matching works on the cell's extracted text, while the title shows its rendered
            // HTML.
            search_pieces.push_back(cells::extract_text_from_html(values[i]));
        }
        for (size_t i : details) {
            std::string plain = cells::extract_text_from_html(values[i]);
            // A detail without text is left out whole, so no label stands without a value and the
            // search text gains no empty piece.
            if (plain.empty()) continue;
            py::object label = i < py::len(labels) ? py::object(labels[i]) : py::object(columns[i]);
            // The label goes through `str()` first because a column name need not be a string, and
            // is escaped after translation so that characters brought in by the translation are
            // covered too.
            item.fields.push_back({html_escape(str_utf8(state("_")(py::str(label)))),
                                   cells::render_markdown_cell_html(values[i], &markdown)});
            // Only the value is searchable; typing a label's name does not find the row.
            search_pieces.push_back(plain);
        }
        std::string joined;
        // Pieces are joined by one space, so "Ada Li" and "42" become "Ada Li 42" and a query such
        // as "li 42" can match across two cells.
        for (size_t k = 0; k < search_pieces.size(); ++k) joined += (k ? " " : "") + search_pieces[k];
        // Lower-cased because the script lower-cases the query and compares with a plain indexOf.
        // The escaping is for the attribute only: "R&D" is written as "r&amp;d", and getAttribute
        // gives the script "r&d" again.
        item.search = html_escape(cells::lower(joined));
        items.push_back(std::move(item));
    }
    std::string prev = html_escape(translate_utf8("Prev")), next = html_escape(translate_utf8("Next"));
    // The script has no quotes around its placeholders, so each value must arrive as a complete
    // JavaScript literal.
    std::string script = widgets::fill_placeholders(
        kListScript, {{"__WID__", widgets::js_literal(id)},
                      {"__NOMATCH__", widgets::js_literal(translate("No matching rows"))},
                      {"__PAGE__", widgets::js_literal(translate("Page"))},
                      {"__OF__", widgets::js_literal(translate("of"))},
                      {"__ROWS__", widgets::js_literal(translate("rows"))}});
    std::string base_style = str_utf8(state("DASHBOARD_WIDGET_BASE_STYLE"));

    std::string out;
    {
        // Nothing in this block may touch a Python object or call translate or state; such values
        // have to be fetched above it. The GIL is taken back at the closing brace, also when an
        // exception leaves the block.
        py::gil_scoped_release release;
        out += "<div id=\"" + id + "\" style=\"" + base_style + "\">";
        out += widgets::toolbar(placeholder);
        out += "<ul class=\"dw-list\">";
        for (const auto& item : items) {
            std::string title;
            for (const auto& piece : item.title_pieces) {
                // Skipping empty pieces avoids stray separators: "A", "" and "B" give "A B".
                if (piece.empty()) continue;
                if (!title.empty()) title += " ";
                title += piece;
            }
            // The non-breaking space keeps the title line from collapsing when the row has no
            // visible title.
            if (title.empty()) title = "&nbsp;";
            out += "<li class=\"dw-list-item\" data-search=\"" + item.search + "\"><div class=\"dw-list-title\">" + title + "</div>";
            if (!item.fields.empty()) {
                out += "<div class=\"dw-list-details\">";
                for (const auto& f : item.fields)
                    out += "<div class=\"dw-list-field\"><span class=\"dw-list-label\">" + f.label_escaped +
                           "</span><span class=\"dw-list-value\">" + f.html + "</span></div>";
                out += "</div>";
            }
            out += "</li>";
        }
        out += "</ul>";
        out += widgets::pagination(prev, next);
        // Placed after the list and the pagination because the script looks its elements up as
        // soon as it runs; ahead of the list, `list` would be undefined and the script would stop
        // with an error.
        out += "<script>" + script + "</script>";
        out += widgets::style_block(id, list_rules());
        out += "</div>";
    }
    return out;
}

void bind_list(py::module_& m) {
    m.def("_render_searchable_paginated_list_html",
          [](py::object c, py::object r, py::object d) { return to_py(render_list_html(c, r, d)); },
          py::arg("sql_columns"), py::arg("sql_rows"), py::arg("display_columns") = py::none(),
          "One self-contained searchable, paginated list of the rows, each led by its linked object.");
}

}  // namespace kestrum::dremont
