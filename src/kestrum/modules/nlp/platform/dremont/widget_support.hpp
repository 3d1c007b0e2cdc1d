#pragma once
// Pieces shared by the dashboard widgets: widget ids, texts for script literals, the toolbar and
// pagination markup.
#include <string>
#include <utility>
#include <vector>

#include "dremont.hpp"

namespace kestrum::dremont::widgets {

// prefix + random.randint(1, 10000000), from the module's `random` (tests seed it).
std::string widget_id(const std::string& prefix);

// A JavaScript string literal of a text: JSON with "</" written "<\/" so that no text can close
// the script element.
std::string js_literal(py::handle text);
std::string js_literal(const std::string& utf8_text);
// js_literal's text written here, character by character as json.dumps writes a text (ASCII only:
// quotes, backslashes and the short control escapes as such, every other character outside the
// printable ASCII range as \uXXXX, lower-case hex, pairs of surrogates above U+FFFF), without the call
// into the json module. `text` is a str.
std::string js_literal_direct(py::handle text);

// A JavaScript string literal delimited by `quote` (' or "), holding no ampersand, angle bracket
// or quote of the other kind (written as \u escapes): it fits unescaped into an HTML attribute
// delimited by the other quote, and into a script element.
std::string js_attribute_literal(const std::string& utf8_text, char quote = '\'');

// The search toolbar and the pager (escaped texts in, markup out).
std::string toolbar(const std::string& placeholder_escaped);
std::string pagination(const std::string& prev_escaped, const std::string& next_escaped);

// One style rule: its selectors (each written after "#<widget id> ") and declarations.
struct Rule {
    std::vector<std::string> selectors;
    std::string declarations;
};
// "<style>" + "#id sel, #id sel2 { decls }"... + "</style>"
std::string style_block(const std::string& widget_id, const std::vector<Rule>& rules);

// Replaces every occurrence of `key` in `text`.
void replace_all(std::string& text, const std::string& key, const std::string& value);

// The template with its placeholders filled in one pass, left to right: a value is never searched
// again, so a value (a translation, say) that holds a placeholder's text stays as it is.
std::string fill_placeholders(const std::string& text,
                              const std::vector<std::pair<std::string, std::string>>& holes);

}  // namespace kestrum::dremont::widgets
