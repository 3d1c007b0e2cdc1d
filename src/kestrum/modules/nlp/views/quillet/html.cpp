// The show-page markup: editable sentence fields, the error card, the language-model notice, the
// sentence list marker, and the repair of line-break tags inside script blocks.
#include <cctype>
#include <cstring>

#include "kestrum/native/html_text.hpp"
#include "quillet.hpp"

namespace kestrum::quillet {

using kestrum::native::html_escape_into;
using kestrum::native::html_escaped;

// Builds the field as one string; compact turns the column into a row, drops the label and shrinks
// the text area to one line. value goes in as escaped text area content, so markup typed by a user
// shows as text.
std::string editable_field_html(std::string_view eid, std::string_view attr, std::string_view label,
                                std::string_view value, bool compact) {
    // Both placeholders are escaped once, at the first call, and shared by later calls.
    static const std::string ask_placeholder = html_escaped("Ask in natural language\u2026");
    static const std::string follow_up_placeholder = html_escaped("Add a follow up question (LLM specific)\u2026");
    // An attr other than nl_sentence gets the follow-up wording. Both choices are statics, so the
    // reference binds without a copy.
    const std::string& placeholder = attr == "nl_sentence" ? ask_placeholder : follow_up_placeholder;
    std::string out;
    // Only a size hint: escaping can lengthen the value, and the string then grows by itself.
    out.reserve(1600 + value.size());
    out += "<style>.dw-editable-input::placeholder{color:var(--dw-input-placeholder,#9aa7b5);opacity:1;}"
           ".dw-editable-input--compact{height:36px;overflow-y:hidden;transition:height .15s ease, border-color .15s "
           "ease, box-shadow .15s ease;resize:none;}.dw-editable-input--compact:focus{height:84px;overflow-y:auto;}"
           "</style><div class=\"dw-editable-field\" style=\"min-width:0;display:flex;flex-direction:";
    out += compact ? "row" : "column";
    out += ";";
    if (compact) out += "align-items:center;";
    out += "\">";
    if (!compact) {
        out += "<label style=\"display:block;font-size:12px;font-weight:600;color:var(--dw-text-tertiary,#6b7280);"
               "margin:0 0 4px 4px;text-align:left;\">";
        // An empty label falls back to the attribute name, so a full-size field still has a
        // visible caption.
        html_escape_into(out, label.empty() ? attr : label);
        out += "</label>";
    }
    out += "<textarea class=\"dw-editable-input";
    if (compact) out += " dw-editable-input--compact";
    out += "\" data-eid=\"";
    out += eid;
    out += "\" data-attr=\"";
    out += attr;
    out += "\" rows=\"";
    out += compact ? "1" : "3";
    out += "\" placeholder=\"";
    out += placeholder;
    // Only the minimum height is set inline. A compact field's height stays in the class rules,
    // because an inline height would win over the focus rule that opens it from 36px to 84px.
    out += "\" style=\"width:100%;flex:1 1 auto;min-width:0;box-sizing:border-box;min-height:";
    out += compact ? "36px" : "84px";
    out += ";resize:";
    out += compact ? "none" : "vertical";
    out += ";border:1px solid var(--dw-border,#dbe3ef);border-radius:20px;padding:";
    out += compact ? "4px 8px" : "14px 18px";
    out += ";font-family:inherit;font-size:15px;line-height:1.5;background:var(--dw-bg-secondary,#f5fbff);"
           "color:var(--dw-text-primary,#0f172a);box-shadow:0 1px 4px rgba(15,23,42,0.06);outline:none;"
           "transition:border-color .15s ease, box-shadow .15s ease;\">";
    html_escape_into(out, value);
    out += "</textarea></div>";
    return out;
}

std::string fields_row_html(std::string_view eid, std::string_view nl_sentence, std::string_view nl_asks_sentence,
                            bool compact) {
    // The 7fr and 3fr shares divide what is left after the 6px gap: a 1006px row gives columns of
    // 700px and 300px.
    std::string out =
        "<div style=\"margin:0 0 6px;display:grid;align-items:start;grid-template-columns:7fr 3fr;gap:6px;width:100%;\">";
    out += editable_field_html(eid, "nl_sentence", "NL Sentence", nl_sentence, compact);
    out += editable_field_html(eid, "nl_asks_sentence", "Asks Sentence", nl_asks_sentence, compact);
    out += "</div>";
    return out;
}

std::string error_card_html(std::string_view translated_message) {
    std::string out =
        "<div class=\"dw-sentence-error-card\" style=\"margin:0 0 14px;padding:14px 18px;border:1px solid "
        "var(--dw-border,#dbe3ef);border-left:3px solid #d4380d;border-radius:8px;background:var(--dw-bg-secondary,"
        "#f5fbff);color:var(--dw-text-primary,#0f172a);\">";
    html_escape_into(out, translated_message);
    out += "</div>";
    return out;
}

std::string model_notice_html(std::string_view filled_notice) {
    std::string out =
        "<div style=\"padding:10px 14px;margin:8px 0;border-radius:6px;background:#fff8e1;border:1px solid "
        "#f0c36d;color:#7a5b00;font-size:0.9em\">\u23f3 ";
    html_escape_into(out, filled_notice);
    out += "</div>";
    return out;
}

// Eids 12 and 15 are written as 12,15 after the colon; an empty list still yields the marker, with
// nothing after the colon.
std::string sentence_list_marker(const std::vector<std::string>& eids) {
    std::string out = "<!--dw-nlchat-sentences:";
    for (std::size_t i = 0; i < eids.size(); ++i) {
        if (i) out += ",";
        out += eids[i];
    }
    out += "-->";
    return out;
}

namespace {

// Works on bytes and ignores the locale: S (83) becomes s (115), while the bytes of multi-byte
// UTF-8 characters pass through unchanged.
inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only the text is folded, so word must already be lower case; a capital in word would never
// match.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower_ascii(text[at + i]) != word[i]) return false;
    }
    return true;
}

// Where `word` (lower case, starting with '<') occurs from `from` on, ASCII letters in any case.
std::size_t find_ci(std::string_view text, std::size_t from, std::string_view word) {
    // A plain loop: answers are dense with tags, where a library search restarting at every '<'
    // costs more than it saves.
    const char* data = text.data();
    // The bound stops the scan where word no longer fits, so a from at or past the end gives npos
    // without reading a byte.
    for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
        if (data[at] == '<' && starts_with_ci(text, at, word)) return at;
    }
    return std::string_view::npos;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes from
// 0x80 up would be as signed chars.
bool ascii_word(unsigned char c) { return std::isalnum(c) || c == '_'; }

// Letters that Python's case-insensitive matching takes for the ASCII letters of "script":
// U+017F (long s), U+0130 and U+0131 (dotted and dotless i).
bool has_case_folding_lookalikes(std::string_view text) {
    // In UTF-8 the three characters are C5 BF, C4 B0 and C4 B1, so two lead bytes cover them. The
    // whole text is scanned, not just its tags: one dotless i in an answer is enough to send the
    // page to the Python patterns.
    for (unsigned char lead : {0xc4, 0xc5}) {
        const char* p = text.data();
        const char* end = p + text.size();
        while ((p = static_cast<const char*>(std::memchr(p, lead, static_cast<std::size_t>(end - p)))) != nullptr) {
            if (p + 1 < end) {
                const auto b = static_cast<unsigned char>(p[1]);
                if ((lead == 0xc5 && b == 0xbf) || (lead == 0xc4 && (b == 0xb0 || b == 0xb1))) return true;
            }
            ++p;
        }
    }
    return false;
}

// The content of one script block with its line-break tags as line feeds.
void replace_breaks(std::string& out, std::string_view content) {
    // Text before i is already written out; at is the next '<' and j reads ahead through a
    // possible tag. For an a, a br tag with a space and a slash, then a b, at is 1, j moves from 4
    // to 6, and i restarts at 7.
    std::size_t i = 0;
    while (i < content.size()) {
        std::size_t at = i;
        while (at < content.size() && content[at] != '<') ++at;
        if (at == content.size()) break;
        if (starts_with_ci(content, at, "<br")) {
            std::size_t j = at + 3;
            while (j < content.size()) {
                // The length is in bytes, so a space character of several bytes is skipped whole.
                std::size_t n = kestrum::native::python_space_at(content.substr(j));
                if (n == 0) break;
                j += n;
            }
            // At most one slash, directly before the closing bracket, as in _DW_BR_TAG_RE; a br
            // tag with attributes therefore stays as it is.
            if (j < content.size() && content[j] == '/') ++j;
            if (j < content.size() && content[j] == '>') {
                out.append(content.substr(i, at - i));
                out += '\n';
                i = j + 1;
                continue;
            }
        }
        // Not a break tag: only the text up to and including this '<' is copied, so a real break
        // tag starting right behind it is still found.
        out.append(content.substr(i, at + 1 - i));
        i = at + 1;
    }
    out.append(content.substr(i));
}

}  // namespace

// Does by hand what _DW_SCRIPT_BLOCK_RE and _DW_BR_TAG_RE do together, so a change to either
// pattern must be made here too. When handled comes back false the returned string is empty and
// means nothing; the caller must start again from the original text.
std::string repair_script_line_breaks(std::string_view html, bool& handled) {
    handled = true;
    if (has_case_folding_lookalikes(html)) {
        handled = false;
        return {};
    }
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;        // copied up to here
    std::size_t search = 0;     // next place a block may start
    while (true) {
        std::size_t start = find_ci(html, search, "<script");
        if (start == std::string_view::npos) break;
        std::size_t after = start + 7;
        if (after < html.size()) {
            const auto next = static_cast<unsigned char>(html[after]);
            if (next >= 0x80) {
                handled = false;  // a word boundary before a non-ASCII character: Python decides
                return {};
            }
            // A longer name, such as script followed by s or an underscore, is another tag. Only
            // search moves on; pos stays, so the skipped text is copied with the next block or the
            // tail.
            if (ascii_word(next)) {
                search = start + 1;
                continue;
            }
        }
        std::size_t open_end = html.find('>', after);
        if (open_end == std::string_view::npos) break;  // no later block can close its tag either
        // The nearest closing tag ends the block, like the lazy group of the pattern; a second
        // opening tag before it counts as content.
        std::size_t close = find_ci(html, open_end + 1, "</script>");
        if (close == std::string_view::npos) break;
        out.append(html.substr(pos, open_end + 1 - pos));
        replace_breaks(out, html.substr(open_end + 1, close - open_end - 1));
        // The 9 characters of the closing tag are copied from the input, which keeps their letter
        // case.
        out.append(html.substr(close, 9));
        pos = search = close + 9;
    }
    // Copies what follows the last complete block, or the whole text when there was none.
    out.append(html.substr(pos));
    return out;
}

namespace {

std::string arg_text(const py::handle& value) { return text_of(value); }

}  // namespace

void bind_html(py::module_& m) {
    py::module_ re = py::module_::import("re");
    // Compiled when the module loads and looked up by name in repair_with_patterns. The three
    // groups are opening tag, content and closing tag; the s flag lets the content span lines.
    m.attr("_DW_SCRIPT_BLOCK_RE") = re.attr("compile")(R"((?is)(<script\b[^>]*>)(.*?)(</script>))");
    m.attr("_DW_BR_TAG_RE") = re.attr("compile")(R"((?i)<br\s*/?>)");

    m.def(
        "_editable_sentence_field",
        [](py::object eid, py::object attr, py::object label, py::object value, bool compact) {
            // None and other false values, such as an empty string or 0, become empty text. A true
            // value that is not a string, such as 5, makes the cast below throw.
            const bool empty_value = value.is_none() || !PyObject_IsTrue(value.ptr());
            const bool empty_label = label.is_none() || !PyObject_IsTrue(label.ptr());
            return editable_field_html(arg_text(eid), arg_text(attr), empty_label ? "" : py::cast<std::string>(label),
                                       empty_value ? "" : py::cast<std::string>(value), compact);
        },
        py::arg("eid"), py::arg("attr"), py::arg("label"), py::arg("value"), py::arg("compact") = false,
        "The HTML of one editable sentence field (a text area tagged with data-eid and data-attr).");
    m.def(
        "_editable_fields_row",
        [](py::object eid, py::object nl_sentence, py::object nl_asks_sentence, bool compact) {
            auto text = [](const py::object& v) {
                return v.is_none() || !PyObject_IsTrue(v.ptr()) ? std::string() : py::cast<std::string>(v);
            };
            return fields_row_html(arg_text(eid), text(nl_sentence), text(nl_asks_sentence), compact);
        },
        py::arg("eid"), py::arg("nl_sentence"), py::arg("nl_asks_sentence"), py::arg("compact") = false,
        "The row of a sentence's two editable fields, the sentence 70% and the follow-up ask 30% wide.");
    // Both arguments are accepted but unused: the card shows one general message, and the
    // exception's details do not reach the page. The message is translated at each call.
    m.def(
        "_render_sentence_error_card",
        [](py::object /*eid*/, py::object /*exc*/) { return error_card_html(translate(kErrorMessage)); },
        py::arg("eid"), py::arg("exc"),
        "The card that stands in for the answer of a sentence whose answering raised.");
    m.def(
        "_repair_plotly_script_line_breaks", [](py::object view_html) -> py::object {
            // repair reads None as empty text, so None has to be returned before it to stay None.
            if (view_html.is_none()) return view_html;
            return py::str(repair(view_html));
        },
        py::arg("view_html"), "Line-break tags inside script blocks become line feeds; others stay.");
}

namespace {

// Whether the text holds both "<br" and "<script" (the tests as written, lower case).
bool needs_repair(std::string_view text) {
    // A cheap filter that spares most of the work on pages without both. memmem takes explicit
    // lengths, so the view needs no terminating zero.
    return memmem(text.data(), text.size(), "<br", 3) != nullptr &&
           memmem(text.data(), text.size(), "<script", 7) != nullptr;
}

// Declared ahead because repair and repair_view call it before its definition below.
std::string repair_with_patterns(const std::string& text);

}  // namespace

// The repaired text; empty and None come back as they are (handled by the caller of the binding).
std::string repair(const py::object& view_html) {
    const std::string text = view_html.is_none() ? std::string() : py::cast<std::string>(view_html);
    if (!needs_repair(text)) return text;
    bool handled = false;
    std::string out = repair_script_line_breaks(text, handled);
    if (handled) return out;
    return repair_with_patterns(text);
}

py::object repair_view(const py::object& view_html) {
    // An instance of a str subclass, or another type, takes the copying path and comes back as a
    // plain str.
    if (!PyUnicode_CheckExact(view_html.ptr())) return py::str(repair(view_html));
    Py_ssize_t size = 0;
    // The bytes belong to the str object, so the view made of them is valid only while view_html
    // is alive; no copy is made for a page that needs no repair.
    const char* data = PyUnicode_AsUTF8AndSize(view_html.ptr(), &size);
    // Text that UTF-8 cannot hold, such as a lone surrogate, ends up here.
    if (data == nullptr) {
        PyErr_Clear();  // the cast below reports it as it always has
        return py::str(repair(view_html));
    }
    const std::string_view text(data, static_cast<std::size_t>(size));
    if (!needs_repair(text)) return view_html;  // nothing to change: the same text object
    bool handled = false;
    std::string out = repair_script_line_breaks(text, handled);
    if (handled) return py::str(out);
    return py::str(repair_with_patterns(std::string(text)));
}

namespace {

// Python's sub calls replace for each script block; the outer groups go back unchanged and only
// the content has its break tags replaced.
std::string repair_with_patterns(const std::string& text) {
    py::object block_re = state("_DW_SCRIPT_BLOCK_RE");
    py::object br_re = state("_DW_BR_TAG_RE");
    py::cpp_function replace([br_re](py::object match) {
        // Scripts are full of braces and backslashes. format does not interpret braces inside the
        // inserted values, and sub takes a function's result literally, whereas a replacement
        // string would have its backslashes processed.
        return py::str("{}{}{}").format(match.attr("group")(1), br_re.attr("sub")("\n", match.attr("group")(2)),
                                        match.attr("group")(3));
    });
    return py::cast<std::string>(block_re.attr("sub")(replace, py::str(text)));
}

}  // namespace

}  // namespace kestrum::quillet
