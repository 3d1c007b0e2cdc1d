// The searchable paginated table widget: every row in the page at once; its script searches,
// filters by column values, sorts on one or several columns and pages in the browser.
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

#include "cells.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "text.hpp"
#include "widget_support.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

using widgets::Rule;
using widgets::style_block;

namespace {

constexpr const char* kFont =
    "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, 'Noto Sans', sans-serif";
// These colours, except kToneSolid, go into the rules as the fallback of a CSS variable, as in
// var(--dw-border,#dbe3ef), so a host page that defines the variable overrides them. kToneSolid is
// written straight into its rules, so no variable changes the focus, hover and active accents.
constexpr const char* kBorder = "#dbe3ef";
constexpr const char* kTextPrimary = "#0f172a";
constexpr const char* kTextSecondary = "#475569";
constexpr const char* kToneSolid = "#2563eb";
constexpr const char* kToneSoft = "#dbeafe";
constexpr const char* kToneSofter = "#eff6ff";

// Makes a std::string of a literal so that the + chains below compile: two plain char pointers
// cannot be added.
std::string S(const char* a) { return a; }

// Pairs selector lists with their declarations; style_block turns them into one block tied to a
// widget id. The class names are a contract with the page script and with the markup of
// render_table_html: dw-filter-popover is hidden until the script adds the class open, and the
// arrows light up when it adds active. A renamed class has to change in all these places. No rule
// may hold the byte 0x01, at which table_style_parts cuts the text.
std::vector<Rule> table_rules() {
    const std::string border = S(kBorder), primary = S(kTextPrimary), secondary = S(kTextSecondary),
                      solid = S(kToneSolid), soft = S(kToneSoft), softer = S(kToneSofter);
    return {
        {{"*"}, "box-sizing:border-box; font-family:" + S(kFont) + " !important; font-size:12px !important;"},
        {{".dw-toolbar"}, "margin-bottom:10px;"},
        {{".dw-search"}, "width:100%; padding:6px 8px; border:1px solid var(--dw-border," + border +
                             "); border-radius:8px; line-height:1.4; color:var(--dw-text-primary," + primary +
                             "); background:var(--dw-input-bg,#fff);"},
        {{".dw-search:focus"}, "outline:none; border-color:" + solid + "; box-shadow:0 0 0 2px rgba(37,99,235,.12);"},
        {{".dw-table-wrap"}, "overflow:auto; background:var(--dw-bg,#fff); border:1px solid var(--dw-border," + border +
                                 "); border-radius:8px;"},
        {{".dw-table"}, "width:100%; border-collapse:separate; border-spacing:0; background:var(--dw-bg,#fff); line-height:1.45;"},
        {{".dw-table thead tr.dw-header-row th"},
         "position:sticky; top:0; z-index:2; background:linear-gradient(135deg, var(--dw-tone-soft," + soft +
             ") 0%, var(--dw-tone-softer," + softer + ") 100%); color:var(--dw-text-secondary," + secondary +
             "); border-bottom:1px solid var(--dw-border," + border + "); padding:0; text-align:left;"},
        {{".dw-header-cell"}, "position:relative; display:flex; align-items:center; gap:6px; padding:4px 6px;"},
        {{".dw-table tbody td"}, "border-bottom:1px solid var(--dw-border-cell,#eef2f7); padding:7px 8px; vertical-align:middle; color:var(--dw-text-primary," +
                                     primary + ");"},
        {{".dw-table tbody td a", ".dw-table tbody td a:visited", ".dw-table tbody td a:hover", ".dw-table tbody td a:active"},
         "color:inherit !important; text-decoration:none !important; font:inherit !important; line-height:inherit !important;"},
        {{".dw-table tbody td a.dw-entity-link", ".dw-table tbody td a.dw-entity-link:visited",
          ".dw-table tbody td a.dw-entity-link:active"},
         "color:var(--dw-text-link,#1677ff) !important; text-decoration:none !important; cursor:pointer !important;"},
        {{".dw-table tbody td a.dw-entity-link:hover"},
         "color:var(--dw-text-link,#1677ff) !important; text-decoration:underline !important;"},
        {{".dw-table tbody tr:last-child td"}, "border-bottom:none;"},
        {{".dw-sort-btn"}, "flex:1; min-width:0; display:flex; gap:6px; align-items:center; justify-content:space-between; border:none; background:transparent; padding:4px 2px; cursor:pointer; color:inherit; font-weight:600; text-align:left;"},
        {{".dw-sort-label"}, "overflow:hidden; text-overflow:ellipsis; white-space:nowrap;"},
        {{".dw-sort-indicator"}, "display:inline-flex; flex-direction:column; align-items:center; justify-content:center; min-width:12px; gap:2px; user-select:none;"},
        {{".dw-sort-up", ".dw-sort-down"}, "width:0; height:0; display:block; border-left:4px solid transparent; border-right:4px solid transparent; opacity:.55;"},
        {{".dw-sort-up"}, "border-bottom:5px solid var(--dw-sort-arrow,#9ca3af);"},
        {{".dw-sort-down"}, "border-top:5px solid var(--dw-sort-arrow,#9ca3af);"},
        {{".dw-sort-up.active"}, "border-bottom-color:" + solid + "; opacity:1;"},
        {{".dw-sort-down.active"}, "border-top-color:" + solid + "; opacity:1;"},
        {{".dw-filter-btn"}, "width:22px; height:22px; border:1px solid var(--dw-border-secondary,#d1d5db); border-radius:8px; background:var(--dw-btn-bg,#fff); display:inline-flex; align-items:center; justify-content:center; cursor:pointer; padding:0;"},
        {{".dw-filter-btn:hover"}, "border-color:" + solid + ";"},
        {{".dw-filter-btn.active"}, "border-color:" + solid + "; background:var(--dw-tone-softer," + softer + ");"},
        {{".dw-filter-icon"}, "width:12px; height:12px; fill:var(--dw-filter-icon,#6b7280);"},
        {{".dw-filter-btn.active .dw-filter-icon"}, "fill:" + solid + ";"},
        {{".dw-filter-popover"}, "display:none; position:absolute; right:0; top:30px; z-index:10; min-width:180px; background:var(--dw-filter-popover-bg,#fff); border:1px solid var(--dw-border-secondary,#d1d5db); border-radius:8px; box-shadow:0 8px 20px var(--dw-filter-popover-shadow,rgba(17,24,39,.16)); padding:8px; font-weight:400; color:var(--dw-text-primary," +
                                     primary + ");"},
        {{".dw-filter-popover.open"}, "display:block;"},
        {{".dw-col-filter-options"}, "max-height:360px; overflow:auto; border:1px solid var(--dw-border-secondary,#d1d5db); border-radius:8px; padding:8px; font-weight:400;"},
        {{".dw-filter-option"}, "display:flex; align-items:center; gap:12px; font-size:24px; padding:8px; cursor:pointer; font-weight:400; line-height:1.2;"},
        {{".dw-filter-option:hover"}, "background:var(--dw-tone-softer," + softer + "); border-radius:8px;"},
        {{".dw-filter-option input"}, "margin:0; transform:none;"},
        {{".dw-filter-option span"}, "white-space:nowrap; overflow:hidden; text-overflow:ellipsis; font-weight:400;"},
        {{".dw-filter-clear"}, "margin-top:8px; width:100%; border:1px solid var(--dw-border-secondary,#d1d5db); border-radius:8px; background:var(--dw-btn-bg,#fff); padding:5px 6px; font-size:12px; cursor:pointer; color:var(--dw-text-secondary," +
                                   secondary + ");"},
        {{".dw-numeric-cell"}, "position:relative; min-height:22px;"},
        {{".dw-md"}, "font-size:12px; line-height:1.45; white-space:normal; min-width:220px;"},
        {{".dw-md > :first-child"}, "margin-top:0;"},
        {{".dw-md > :last-child"}, "margin-bottom:0;"},
        {{".dw-md h1", ".dw-md h2", ".dw-md h3", ".dw-md h4", ".dw-md h5", ".dw-md h6"}, "font-size:13px; font-weight:600; margin:6px 0 2px;"},
        {{".dw-md p"}, "margin:2px 0 4px;"},
        {{".dw-md ul", ".dw-md ol"}, "margin:2px 0 4px; padding-left:18px;"},
        {{".dw-md blockquote"}, "margin:4px 0; padding-left:8px; border-left:3px solid var(--dw-border,#dbe3ef); color:var(--dw-text-secondary,#475569);"},
        {{".dw-md code"}, "font-family:monospace; font-size:11px;"},
        {{".dw-numeric-bar"}, "position:absolute; left:0; top:2px; bottom:2px; background:var(--dw-numeric-bar,rgba(37,99,235,.16)); border-radius:8px;"},
        {{".dw-numeric-text"}, "position:relative; display:block; text-align:right; padding-right:2px; font-variant-numeric:tabular-nums;"},
        {{".dw-pagination"}, "display:flex; gap:8px; align-items:center; margin-top:10px;"},
        {{".dw-prev", ".dw-next"}, "border:1px solid var(--dw-border-secondary,#d1d5db); background:var(--dw-btn-bg,#fff); border-radius:8px; padding:4px 10px; cursor:pointer; color:var(--dw-text-secondary," +
                                       secondary + ");"},
        {{".dw-prev:disabled", ".dw-next:disabled"}, "opacity:.5; cursor:not-allowed;"},
        {{".dw-page-size"}, "padding:4px 6px; border:1px solid var(--dw-border-secondary,#d1d5db); border-radius:8px; background:var(--dw-btn-bg,#fff); color:var(--dw-text-secondary," +
                                secondary + ");"},
        {{"tr.dw-no-results td"}, "color:var(--dw-no-results,#6b7280); text-align:center; padding:14px;"},
    };
}

// The page script of the table (the widget id and the texts are JavaScript literals).
constexpr const char* kTableScript = R"JS((function(){
var root=document.getElementById(__WID__);
if(!root){return;}
var T_NOMATCH=__NOMATCH__,T_PAGE=__PAGE__,T_OF=__OF__,T_ROWS=__ROWS__;
function all(c){return Array.prototype.slice.call(root.getElementsByClassName(c));}
var search=all('dw-search')[0],sizeSel=all('dw-page-size')[0],prevBtn=all('dw-prev')[0],nextBtn=all('dw-next')[0],info=all('dw-page-info')[0];
var body=root.getElementsByTagName('tbody')[0];
var rows=Array.prototype.slice.call(body.rows);
var position=new Map();rows.forEach(function(r,i){position.set(r,i);});
var sortBtns=all('dw-sort-btn'),filterBtns=all('dw-filter-btn'),popovers=all('dw-filter-popover'),optionBoxes=all('dw-col-filter-options'),clearBtns=all('dw-filter-clear');
var page=1,keys=[];
function cellOf(r,n){return r.children[n]||null;}
function rawText(r,n){var c=cellOf(r,n);if(!c){return '';}var v=c.getAttribute('data-filter-raw')||'';if(v===''){v=c.textContent||'';}return v.trim();}
function sortValue(r,n){var c=cellOf(r,n);if(!c){return {num:false,v:''};}
var t=c.getAttribute('data-sort-type')||'text',v=c.getAttribute('data-sort-value')||'';
if(t==='number'){var x=Number(v);if(v.trim()===''||!isFinite(x)){x=0;}return {num:true,v:x};}
return {num:false,v:v.toLowerCase()};}
function compareValues(a,b){if(a.num!==b.num){return a.num?-1:1;}if(a.v===b.v){return 0;}return a.v>b.v?1:-1;}
var collator=new Intl.Collator(undefined,{numeric:true,sensitivity:'base'});
optionBoxes.forEach(function(box,n){var seen=new Set(),texts=[];
rows.forEach(function(r){var t=rawText(r,n);if(t===''||seen.has(t)){return;}seen.add(t);texts.push(t);});
texts.sort(function(a,b){return collator.compare(a,b);});
texts.forEach(function(t){var label=document.createElement('label');label.className='dw-filter-option';
var box2=document.createElement('input');box2.type='checkbox';box2.className='dw-col-filter-checkbox';box2.value=t;
var span=document.createElement('span');span.textContent=t;label.appendChild(box2);label.appendChild(span);box.appendChild(label);});});
function selected(n){var box=optionBoxes[n];if(!box){return [];}var out=[];
Array.prototype.forEach.call(box.getElementsByClassName('dw-col-filter-checkbox'),function(cb){if(cb.checked){var v=(cb.value||'').trim();if(v!==''){out.push(v);}}});return out;}
function passing(){var q=(search?search.value:'').toLowerCase().trim();var chosen=[];
for(var n=0;n<optionBoxes.length;n++){var s=selected(n);if(s.length){chosen.push([n,s]);}}
return rows.filter(function(r){if(q!==''&&(r.textContent||'').toLowerCase().indexOf(q)<0){return false;}
for(var i=0;i<chosen.length;i++){if(chosen[i][1].indexOf(rawText(r,chosen[i][0]))<0){return false;}}return true;});}
function sorted(list){if(!keys.length){return list;}return list.slice().sort(function(a,b){
for(var i=0;i<keys.length;i++){var k=keys[i],c=compareValues(sortValue(a,k[0]),sortValue(b,k[0]));if(c!==0){return c>0?k[1]:-k[1];}}
return position.get(a)-position.get(b);});}
function render(){var size=parseInt(sizeSel&&sizeSel.value?sizeSel.value:'10',10);if(!(size>0)){size=10;}
var list=sorted(passing());var pages=Math.max(1,Math.ceil(list.length/size));if(page>pages){page=pages;}
var visible=list.slice((page-1)*size,(page-1)*size+size);
while(body.firstChild){body.removeChild(body.firstChild);}
if(!visible.length){var tr=document.createElement('tr');tr.className='dw-no-results';var td=document.createElement('td');
td.colSpan=Math.max(1,sortBtns.length);td.textContent=T_NOMATCH;tr.appendChild(td);body.appendChild(tr);}
else{visible.forEach(function(r){body.appendChild(r);});}
if(info){info.textContent=T_PAGE+' '+page+' '+T_OF+' '+pages+' ('+list.length+' '+T_ROWS+')';}
if(prevBtn){prevBtn.disabled=page<=1;}if(nextBtn){nextBtn.disabled=page>=pages;}
sortBtns.forEach(function(btn,n){var up=btn.getElementsByClassName('dw-sort-up')[0],down=btn.getElementsByClassName('dw-sort-down')[0];
if(up){up.classList.remove('active');}if(down){down.classList.remove('active');}
keys.forEach(function(k){if(k[0]===n){if(k[1]===1&&up){up.classList.add('active');}if(k[1]===-1&&down){down.classList.add('active');}}});});
filterBtns.forEach(function(btn,n){btn.classList.toggle('active',selected(n).length>0);});}
function closeAll(){popovers.forEach(function(p){p.classList.remove('open');});}
if(search){search.addEventListener('input',function(){page=1;render();});}
if(sizeSel){sizeSel.addEventListener('change',function(){page=1;render();});}
filterBtns.forEach(function(btn,n){btn.addEventListener('click',function(e){e.preventDefault();e.stopPropagation();
var p=popovers[n];var wasOpen=p&&p.classList.contains('open');closeAll();if(p&&!wasOpen){p.classList.add('open');}});});
optionBoxes.forEach(function(box){box.addEventListener('change',function(e){if(e.target&&e.target.classList&&e.target.classList.contains('dw-col-filter-checkbox')){page=1;render();}});});
clearBtns.forEach(function(btn,n){btn.addEventListener('click',function(e){e.preventDefault();e.stopPropagation();
var box=optionBoxes[n];if(box){Array.prototype.forEach.call(box.getElementsByClassName('dw-col-filter-checkbox'),function(cb){cb.checked=false;});}
page=1;render();});});
document.addEventListener('click',function(e){if(!root.contains(e.target)){closeAll();}});
sortBtns.forEach(function(btn,n){btn.addEventListener('click',function(e){var additive=!!(e.ctrlKey||e.metaKey);
var at=-1;for(var i=0;i<keys.length;i++){if(keys[i][0]===n){at=i;}}var d=at>=0?keys[at][1]:0;var nd=d===0?1:(d===1?-1:0);
if(!additive){keys=nd===0?[]:[[n,nd]];}
else if(at>=0){keys.splice(at,1);if(nd!==0){keys.push([n,nd]);}}
else if(nd!==0){keys.push([n,nd]);}
page=1;render();});});
if(prevBtn){prevBtn.addEventListener('click',function(){if(page>1){page-=1;render();}});}
if(nextBtn){nextBtn.addEventListener('click',function(){page+=1;render();});}
render();
})();)JS";

// The table's style block split where the widget id goes: its rules are constants, so the block is
// written once and each table only puts its id between the parts.
const std::vector<std::string>& table_style_parts() {
    // Built on the first call and kept on the heap for the life of the process, so the returned
    // reference stays valid and no destructor runs at exit.
    static const auto* parts = [] {
        // This byte takes the place of the id when the block is written, so each spot where
        // style_block puts the id becomes a cut. It has to be a character that the rules
        // themselves do not contain.
        constexpr char kHole = '\x01';
        const std::string whole = style_block(std::string(1, kHole), table_rules());
        // The list starts with one empty part, so back() is valid before the first cut. A text
        // with k cuts gives k + 1 parts, some of which may be empty: with # for the byte, "a#b#c"
        // becomes "a", "b", "c".
        auto* out = new std::vector<std::string>(1);
        for (char c : whole) {
            if (c == kHole) out->emplace_back();
            else out->back() += c;
        }
        // Ownership passes to the static pointer, which nothing deletes.
        return out;
    }();
    return *parts;
}

void append_table_style(std::string& out, const std::string& id) {
    const auto& parts = table_style_parts();
    for (size_t i = 0; i < parts.size(); ++i) {
        // The id goes before each part but the first, which undoes the split: the parts "a", "b",
        // "c" with the id "t1" give "at1bt1c".
        if (i) out += id;
        out += parts[i];
    }
}

// The page script split at its placeholders, in the order they appear: (text before, placeholder).
struct ScriptPart {
    // Script text copied unchanged, in front of the value that hole selects.
    std::string text;
    int hole;  // index into the script's values; -1 after the last part
};

const std::vector<ScriptPart>& table_script_parts() {
    static const auto* parts = [] {
        // The position of a name here is the index of its value, so this list, the one in
        // table_script and the order of script_values in render_table_html must agree. The order
        // in the script itself is free, since the search below takes whichever name comes next.
        static constexpr const char* kHoles[] = {"__NOMATCH__", "__PAGE__", "__OF__", "__ROWS__", "__WID__"};
        auto* out = new std::vector<ScriptPart>();
        const std::string script = kTableScript;
        size_t from = 0;
        for (;;) {
            // npos is the largest size_t and also what find returns for a missing name, so a
            // missing name fails at < best. When no name is left, which stays -1 and the loop
            // ends.
            size_t best = std::string::npos;
            int which = -1;
            for (int h = 0; h < 5; ++h) {
                size_t at = script.find(kHoles[h], from);
                if (at < best) best = at, which = h;
            }
            if (which < 0) break;
            // The script names __WID__ first, so the first part is the text up to
            // "getElementById(" with hole 4, and the next one ends at "T_NOMATCH=" with hole 0.
            // Five placeholders give six parts with the tail.
            out->push_back({script.substr(from, best - from), which});
            // The search goes on behind the placeholder's name, which is thereby left out of both
            // neighbouring parts.
            from = best + std::char_traits<char>::length(kHoles[which]);
        }
        // The tail behind the last placeholder; -1 tells table_script to add no value after it.
        out->push_back({script.substr(from), -1});
        return out;
    }();
    return *parts;
}

// The page script with its placeholders filled in one pass: a value that holds a placeholder's text
// (a translation, say) is written as it is. `direct` walks the script split once at its placeholders.
std::string table_script(const std::string (&values)[5], bool direct) {
    // Both ways put the same five values into the same text; this one hands the names and values
    // to fill_placeholders on each call and does not use the stored split.
    if (!direct) {
        static constexpr const char* kHoles[] = {"__NOMATCH__", "__PAGE__", "__OF__", "__ROWS__", "__WID__"};
        std::vector<std::pair<std::string, std::string>> holes;
        for (int h = 0; h < 5; ++h) holes.emplace_back(kHoles[h], values[h]);
        return widgets::fill_placeholders(kTableScript, holes);
    }
    std::string script;
    // The 256 bytes are room for the five values; longer translations only make the string grow
    // again.
    script.reserve(std::char_traits<char>::length(kTableScript) + 256);
    for (const auto& part : table_script_parts()) {
        script += part.text;
        if (part.hole >= 0) script += values[part.hole];
    }
    return script;
}

// What the second phase of render_table_html needs of one value, so that it can write the page
// without going back to the Python object. The empty flag is stored because the numeric column
// rule counts the non-empty cells, and that is a matter of the original value.
struct PreparedCell {
    cells::Cell cell;
    bool empty;  // None or ""
};

// Turns a share from 0 to 1 into the percentage of a bar's width, with two decimals: 0.375 gives
// "37.50" and 1.0 gives "100.00". The caller adds the % sign and caps the ratio at 1, so the
// buffer has ample room.
std::string width_text(double ratio) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ratio * 100.0);
    return buf;
}

// The module's own _identify_numeric_column_max_abs, as bound at load (owned for the process).
PyObject* g_own_numeric_max_abs = nullptr;

// Tells by object identity whether the function now in the module's dictionary is the one that was
// bound at load. It is looked up again on each call, so a replacement made from Python at run time
// takes effect with the next table. Needs the GIL.
bool numeric_columns_are_own() {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(self_module().ptr()),
                                              KS("_identify_numeric_column_max_abs").ptr());
    // A null result has two meanings: the name is missing, which is no error and gives false
    // below, or the lookup failed with an exception set, which must be passed on.
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // The null test keeps a missing name from matching the global while that still holds its
    // initial null.
    return found != nullptr && found == g_own_numeric_max_abs;
}

}  // namespace

// Works in two phases. With the GIL held it reads the columns, rows, labels, translations and
// settings into C++ strings and numbers; then it releases the GIL and writes the page from those
// alone. sql_columns are the keys by which values are read from the rows, while display_columns
// only change the header texts.
std::string render_table_html(py::object sql_columns, py::object sql_rows, py::object widget_prefix,
                               py::object search_placeholder, py::object display_columns) {
    std::string id = widgets::widget_id(str_utf8(widget_prefix) + "_");
    // py::list keeps an argument that is a list already and copies another iterable into a new
    // list. The rows and columns can therefore be counted first and walked again later, even when
    // the caller passed a generator.
    py::list columns(sql_columns), rows(sql_rows);
    const size_t ncols = py::len(columns), nrows = py::len(rows);
    py::list labels = columns;
    if (!display_columns.is_none() && truthy(display_columns)) {
        py::list given(display_columns);
        // Display names count only if there is one for each column, because the header loop reads
        // header_labels by column index. With three columns and two names the SQL names are shown.
        if (py::len(given) == ncols) labels = given;
    }
    std::vector<std::string> header_labels;
    // A label becomes text first, then goes through the module's translation function and is
    // escaped last, so the header loop can append it as it is. Translating after the escaping
    // would look up a different text.
    for (py::handle label : labels) header_labels.push_back(html_escape(str_utf8(state("_")(py::str(label)))));
    // False: the script's placeholders replaced one by one, the style block written rule by rule, the
    // header buttons' texts translated for each column and the script's literals written by json.dumps.
    const bool direct = kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()),
                                                   KS("_table_widget_direct").ptr(), true);
    std::vector<std::string> filter_titles, clear_texts;
    // Without columns neither branch asks for these two translations, and both vectors stay empty.
    if (direct && ncols > 0) {
        // The same two texts for every column: translated once for the table.
        filter_titles.assign(ncols, html_escape(translate_utf8("Filter")));
        clear_texts.assign(ncols, html_escape(translate_utf8("Clear")));
    } else {
        for (size_t i = 0; i < ncols; ++i) {
            filter_titles.push_back(html_escape(translate_utf8("Filter")));
            clear_texts.push_back(html_escape(translate_utf8("Clear")));
        }
    }
    // A text given by the caller is used untranslated; None or an empty one falls back to the
    // translated default. It is still unescaped here and gets its escaping where the toolbar is
    // written.
    std::string placeholder = (!search_placeholder.is_none() && truthy(search_placeholder))
                                  ? str_utf8(search_placeholder)
                                  : translate_utf8("Search table rows...");
    std::string prev = html_escape(translate_utf8("Prev")), next = html_escape(translate_utf8("Next"));
    // Gives a complete JavaScript literal. The script has its placeholders without quotes, as in
    // T_PAGE=__PAGE__, so a bare text put there would break the script.
    auto literal = [direct](const py::object& text) {
        return direct ? widgets::js_literal_direct(text) : widgets::js_literal(text);
    };
    // The order is that of kHoles: index 0 is the text for no matches, index 4 the widget id. The
    // id goes in without HTML escaping because getElementById compares it with the attribute's
    // decoded value, while the div below carries the escaped form.
    const std::string script_values[5] = {literal(translate("No matching rows")), literal(translate("Page")),
                                          literal(translate("of")), literal(translate("rows")), literal(to_py(id))};
    std::string script = table_script(script_values, direct);
    // Read now, since the module state can be reached only while the GIL is held.
    std::string base_style = str_utf8(state("DASHBOARD_WIDGET_BASE_STYLE"));

    // Each grid entry names its prepared cell. While `direct`, the cells of one exact str text (a column of
    // repeated categories) share the cell prepared for its first one: a plain str's cell is made of its
    // text alone.
    std::vector<PreparedCell> prepared;
    // Indexes into prepared, row after row: the cell in row r and column c is at r * ncols + c, so
    // with three columns row 2, column 1 is entry 7. Each pass of the inner loop below must add
    // exactly one entry, or all later cells shift.
    std::vector<size_t> grid;
    // One cell for each place is the upper bound; shared texts need fewer.
    prepared.reserve(nrows * ncols);
    grid.reserve(nrows * ncols);
    // Maps a text's UTF-8 bytes to the index of its prepared cell. The keys are copies and so do
    // not depend on the lifetime of the Python objects. The map spans all columns, so equal texts
    // in different columns share a cell as well.
    std::unordered_map<std::string, size_t> by_text;
    py::str empty_text("");
    // One cache for the whole table, handed to each prepare call.
    cells::MarkdownCache markdown;
    for (py::handle row : rows) {
        for (py::handle column : columns) {
            py::object value = cells::row_value(row, column, empty_text);
            // Only None and a str of length zero are empty. A text of blanks is not, and so it
            // counts among the non-empty cells when the share of numbers is worked out.
            bool empty = value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
            Py_ssize_t size = 0;
            const char* data = nullptr;
            // Only an exact str is shared. An instance of a str subclass may behave differently
            // from another one with the same characters, and values of other types, such as the
            // number 1 beside the text "1", are prepared one by one below.
            if (direct && PyUnicode_CheckExact(value.ptr())) {
                data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
                // The failed conversion leaves a Python exception pending, which has to be cleared
                // before the next Python call is made.
                if (data == nullptr) PyErr_Clear();  // a text that is no UTF-8 (lone surrogates): prepared alone
            }
            if (data != nullptr) {
                // prepared.size() is the index the new cell will get, so it must be taken before
                // the push_back. For a text seen before, try_emplace leaves the map alone and
                // returns the older index: "open", "closed", "open" gives two prepared cells and
                // the grid 0, 1, 0.
                auto [at, added] = by_text.try_emplace(std::string(data, static_cast<size_t>(size)), prepared.size());
                if (added) prepared.push_back({cells::prepare(value, &markdown), empty});
                grid.push_back(at->second);
                continue;
            }
            // The index is noted before the cell is added; in the other order it would point one
            // past the cell.
            grid.push_back(prepared.size());
            prepared.push_back({cells::prepare(value, &markdown), empty});
        }
    }

    // Numeric columns and the largest absolute value of each: a replaced _identify_numeric_column_max_abs
    // is asked; the module's own is worked out below from the prepared cells (the same rule over the
    // same numbers, without reading the rows again).
    std::vector<std::optional<double>> column_max(ncols);
    // Asked while the GIL is held; the code below that runs without it uses only the stored
    // answer.
    const bool own_numeric = numeric_columns_are_own();
    if (!own_numeric) {
        // The result is used as a mapping from column to largest absolute value. A column it does
        // not contain keeps an empty column_max, and its cells are written without bars.
        py::object found = state("_identify_numeric_column_max_abs")(columns, rows);
        for (size_t c = 0; c < ncols; ++c) {
            py::object column = columns[c];
            if (!py::bool_(found.attr(KS("__contains__"))(column))) continue;
            // py::float_ first, so that an int or another value that Python can turn into a float
            // is accepted too.
            column_max[c] = py::cast<double>(py::float_(found[column]));
        }
    }

    // Declared outside the block so that the finished text outlives it and is returned with the
    // GIL held again.
    std::string out;
    {
        // From here to the end of the block no Python object may be touched or have its reference
        // count changed; whatever is needed from Python has to be fetched above. The destructor
        // takes the GIL back, also when an exception leaves the block, and so before the py
        // objects of this function are destroyed.
        py::gil_scoped_release release;
        // numeric columns: at least 80 % of the non-empty cells read as numbers
        for (size_t c = 0; c < ncols && own_numeric; ++c) {
            // Skipped altogether when a replaced function has already filled column_max, whose
            // answer then stands even for columns this rule would judge otherwise.
            size_t non_empty = 0, numbers = 0;
            double max_abs = 0;
            for (size_t r = 0; r < nrows; ++r) {
                const auto& pc = prepared[grid[r * ncols + c]];
                if (pc.empty) continue;
                ++non_empty;
                if (!pc.cell.number) continue;
                // The first number sets the maximum and later ones can only raise it; the sign
                // does not matter, so -7 and 3 give 7.
                max_abs = numbers == 0 ? std::fabs(*pc.cell.number) : std::max(max_abs, std::fabs(*pc.cell.number));
                ++numbers;
            }
            // With ten rows of which two are empty, seven numbers make 7 / 8 = 0.875 and the
            // column is numeric; six make 0.75 and it is not. Exactly 0.8, such as 4 of 5, is
            // enough. The test of non_empty comes first and keeps a column of empty cells from
            // dividing by zero.
            if (non_empty && numbers && static_cast<double>(numbers) / static_cast<double>(non_empty) >= 0.8)
                column_max[c] = max_abs;
        }
        // An estimate of 160 bytes a cell plus a fixed part; it only saves reallocations and sets
        // no limit.
        out.reserve(4096 + grid.size() * 160);
        out += "<div id=\"" + html_escape(id) + "\" style=\"" + base_style + "\">";
        out += widgets::toolbar(html_escape(placeholder));
        out += "<div class=\"dw-table-wrap\"><table class=\"dw-table\"><thead><tr class=\"dw-header-row\">";
        for (size_t i = 0; i < ncols; ++i) {
            // The script pairs header elements by their position among elements of the same class,
            // so sort button n, popover n and clear button n must belong to column n. Each header
            // cell therefore has to hold one of each, even if a column had nothing to filter. The
            // options box is left empty: the script fills it with the distinct texts of the
            // column.
            std::string n = std::to_string(i);
            out += "<th><div class=\"dw-header-cell\"><button type=\"button\" class=\"dw-sort-btn\" data-col-index=\"" + n +
                   "\"><span class=\"dw-sort-label\">" + header_labels[i] +
                   "</span><span class=\"dw-sort-indicator\"><span class=\"dw-sort-up\"></span><span class=\"dw-sort-down\"></span></span></button>"
                   "<button type=\"button\" class=\"dw-filter-btn\" data-col-index=\"" + n + "\" title=\"" + filter_titles[i] +
                   "\"><svg class=\"dw-filter-icon\" viewBox=\"0 0 16 16\" aria-hidden=\"true\"><path d=\"M2 3h12L9.5 8v4l-3 1V8L2 3z\"></path></svg></button>"
                   "<div class=\"dw-filter-popover\" data-col-index=\"" + n + "\"><div class=\"dw-col-filter-options\" data-col-index=\"" + n +
                   "\"></div><button type=\"button\" class=\"dw-filter-clear\" data-col-index=\"" + n + "\">" + clear_texts[i] +
                   "</button></div></div></th>";
        }
        out += "</tr></thead><tbody>";
        // All rows are written in the order given. When the script starts it remembers that order,
        // uses it to settle ties in sorting, and then keeps just the rows of the current page in
        // the body.
        for (size_t r = 0; r < nrows; ++r) {
            out += "<tr>";
            for (size_t c = 0; c < ncols; ++c) {
                const auto& cell = prepared[grid[r * ncols + c]].cell;
                out += "<td data-filter-value=\"";
                html_escape_append(out, cell.plain_lower);
                out += "\" data-filter-raw=\"";
                // The script reads this attribute both to list a column's filter choices and to
                // test rows against the ticked ones. When it is empty, the script takes the
                // visible text of the cell instead.
                html_escape_append(out, cell.plain);
                out += "\" data-sort-value=\"";
                // The sort key the script compares. Numbers are written with float_repr and read
                // back with Number(), where a form like 1e+16 is valid; inf and nan are not finite
                // numbers there and sort as 0. Texts are compared in lower case, and in ascending
                // order numbers come before texts.
                html_escape_append(out, cell.number ? text::float_repr(*cell.number) : cell.plain_lower);
                out += cell.number ? "\" data-sort-type=\"number\">" : "\" data-sort-type=\"text\">";
                // Both conditions matter: a text such as "n/a" in a numeric column gets no bar,
                // and neither does a number in a column that is mostly text.
                if (column_max[c] && cell.number) {
                    double max_abs = *column_max[c];
                    // The bar is relative to the column's largest absolute value: -50 in a column
                    // with the maximum 200 gives 0.25 and a width of 25.00 %. A maximum of 0 gives
                    // empty bars instead of a division by zero, and the cap matters when a
                    // replaced function reports a maximum smaller than a cell. Infinity over
                    // infinity is NaN, for which std::min returns its first argument, a full bar.
                    double ratio = max_abs > 0 ? std::min(1.0, std::fabs(*cell.number) / max_abs) : 0.0;
                    out += "<div class=\"dw-numeric-cell\"><div class=\"dw-numeric-bar\" style=\"width:" + width_text(ratio) +
                           "%;\"></div><span class=\"dw-numeric-text\">" + cell.html + "</span></div>";
                } else {
                    // cell.html is markup already and goes in unescaped, unlike the plain texts in
                    // the attributes above.
                    out += cell.html;
                }
                out += "</td>";
            }
            out += "</tr>";
        }
        out += "</tbody></table></div>";
        out += widgets::pagination(prev, next);
        // The script runs as soon as the browser has parsed it and looks up its elements at once,
        // so it has to follow the toolbar, the table and the pagination. The styles may come later
        // because the script measures no layout.
        out += "<script>" + script + "</script>";
        // Both branches write the rules of table_rules for this id; the first joins the parts
        // stored at load, the second builds the rules anew.
        if (direct) append_table_style(out, id);
        else out += style_block(id, table_rules());
        out += "</div>";
    }
    return out;
}

// Called while the module is being set up. It must run after _identify_numeric_column_max_abs has
// been added to the module, because reading a missing attribute throws.
void bind_table(py::module_& m) {
    m.attr(KS("_table_widget_direct")) = true;
    // release() gives up the wrapper without dropping its reference, so the function object stays
    // alive even after Python code replaces the attribute. Its address can then not be reused by
    // another object, which makes the pointer comparison in numeric_columns_are_own reliable.
    g_own_numeric_max_abs = py::object(m.attr(KS("_identify_numeric_column_max_abs"))).release().ptr();
    // Called only to fill the two static splits at load, so that the first table does not have to
    // build them.
    table_style_parts();
    table_script_parts();
    m.def("_render_searchable_paginated_table_html",
          [](py::object c, py::object r, py::object p, py::object s, py::object d) {
              return to_py(render_table_html(c, r, p, s, d));
          },
          py::arg("sql_columns"), py::arg("sql_rows"), py::arg("widget_prefix") = "dw_dash_table",
          py::arg("search_placeholder") = py::none(), py::arg("display_columns") = py::none(),
          "One self-contained searchable, sortable, filterable, paginated table of the rows.");
}

}  // namespace kestrum::dremont
