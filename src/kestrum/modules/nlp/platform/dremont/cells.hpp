#pragma once
// Cells of the result views: how a value becomes cell HTML, plain text and a number, read once at
// the boundary into plain structs the widgets assemble without the GIL.
#include <optional>
#include <string>
#include <unordered_map>

#include "dremont.hpp"

namespace kestrum::dremont::cells {

struct Cell {
    std::string html;   // cell HTML (Markdown-aware)
    std::string plain;  // plain text: tags removed, references decoded, stripped
    std::string plain_lower;
    std::optional<double> number;
};

// The value of one row under a column; `fallback` when the row has no such key. Rows must be
// mappings: anything else raises TypeError.
py::object row_value(py::handle row, py::handle column, py::handle fallback);

bool looks_like_anchor_html(py::handle value);
// A link the engine itself wrote (a markupsafe.Markup anchor): passed through unchanged.
bool is_trusted_markup(py::handle value);
py::object extract_anchor_meta(py::handle value);  // (href, label)
std::string extract_text_from_html(py::handle value);
std::string render_cell_html(py::handle value);
std::string render_markdown_cell_html(py::handle value);
// The HTML of a Markdown text by the cells' converter (sane lists, line breaks, fenced code, raw HTML
// off, unsafe link targets replaced), without the cell's wrapper: what answer texts are rendered with.
std::string markdown_to_safe_html(const std::string& source);
// The same HTML as a str, answered from the module's memo of texts converted before.
py::str markdown_to_safe_html_text(const py::str& source);
std::optional<double> try_parse_numeric_value(py::handle value);
// try_parse_numeric_value of a value known to be no number and no anchor, by its text.
std::optional<double> numeric_text_value(const std::string& text);
// The string form of a value, falsy values as the empty text.
std::string text_or_empty(py::handle value);
// str.lower() of UTF-8 text.
std::string lower(const std::string& utf8_text);
// html.unescape of UTF-8 text (only called when the text holds "&").
std::string unescape(const std::string& utf8_text);
// _MARKDOWN_SAFE_HREF_PATTERN on a text.
bool safe_href(const std::string& href);
py::object coerce_eid(py::handle raw_value);

// Markdown conversions of one rendering: one converter, reset between cells, and the HTML of each
// distinct source text remembered (the converter keeps no state across a reset).
struct MarkdownCache {
    py::object converter;
    std::unordered_map<std::string, std::string> converted;
    std::string convert(const std::string& source);
};

std::string render_markdown_cell_html(py::handle value, MarkdownCache* cache);
// Makes the helpers' cached patterns and classes (called while the module loads).
void warm_up();

Cell prepare(py::handle value, MarkdownCache* cache = nullptr);

}  // namespace kestrum::dremont::cells
