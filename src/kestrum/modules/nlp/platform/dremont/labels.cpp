// Support-content labels in the request's language. Panel labels ("Rows:", "SQL Query:") and a
// few technical field names written by the answering steps are replaced by their translations.
//
// Matching follows Python's re with IGNORECASE on str patterns, for the two pattern forms used:
//   label:  (^|[>\s]) LABEL (\s*:)        field: (^|[>\s]) NAME (\s*[:=])   then  \b NAME \b
// Letters match case-insensitively through the interpreter's own simple lower-case mapping, plus
// the two folds re adds for ASCII letters ("ı" for i, "ſ" for s); \s and \b use the interpreter's
// Unicode whitespace and alphanumeric tables.
//
// Only the text a reader sees is rewritten: text outside tags and comments, and outside pre, code,
// script and style elements. A word in an attribute, a CSS declaration or a shown SQL statement
// stays as written. Each text run is matched on its own, its start standing for the start of the
// content.
#include "cards.hpp"

#include <Python.h>

namespace kestrum::dremont::cards {

const std::array<const char*, kPanelLabelCount> kPanelLabels = {
    "Support", "Details", "Summary", "Query", "SQL Query", "Rows", "Columns", "Filters",
    "Result", "Results", "Error", "Errors", "Warning", "Execution time", "Steps", "Explanation"};

const std::array<const char*, kFieldNameCount> kFieldNames = {
    "row", "sequence", "view_id", "shown_by_default", "html_formats_to_render", "view_query_string",
    "executed sql", "executed_sql"};

const std::array<const char*, kFieldNameCount> kFieldNameTexts = {
    "row", "sequence", "view_id", "shown_by_default", "html_formats_to_render", "view_query_string",
    "executed SQL", "executed SQL"};

namespace {

// ---- UTF-8 ----------------------------------------------------------------------------------

// The code point at `i` and its length in bytes. Malformed bytes stand for themselves.
inline char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if ((b0 & 0xE0) == 0xC0) {
        int c1 = cont(1);
        if (c1 >= 0) {
            length = 2;
            return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
        }
    } else if ((b0 & 0xF0) == 0xE0) {
        int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
        if (c2 >= 0) {
            length = 3;
            return (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
        }
    } else if ((b0 & 0xF8) == 0xF0) {
        int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
        if (c3 >= 0) {
            length = 4;
            return (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
        }
    }
    length = 1;
    return b0;
}

// The start of the code point that ends just before `i` (i > 0).
inline std::size_t previous_start(std::string_view s, std::size_t i) {
    std::size_t j = i - 1;
    std::size_t steps = 0;
    while (j > 0 && steps < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) {
        --j;
        ++steps;
    }
    std::size_t length = 0;
    decode_at(s, j, length);
    return j + length == i ? j : i - 1;
}

// ---- character classes (the interpreter's tables, as re uses them) --------------------------

inline bool is_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

inline bool is_word(char32_t c) {
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
    return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

inline char32_t to_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(_PyUnicode_ToLowercase(static_cast<Py_UCS4>(c)));
}

// Whether content character `c` matches the pattern's ASCII character `p` under IGNORECASE.
inline bool matches_char(char32_t c, char p) {
    const bool cased = (p >= 'a' && p <= 'z') || (p >= 'A' && p <= 'Z');
    if (!cased) return c == static_cast<unsigned char>(p);
    const char32_t lo = static_cast<char32_t>(p | 0x20);
    const char32_t cl = to_lower(c);
    if (cl == lo) return true;
    return (lo == 'i' && cl == 0x131) || (lo == 's' && cl == 0x17F);
}

// The end of `literal` matched at `i`, or npos.
inline std::size_t match_literal(std::string_view s, std::size_t i, std::string_view literal) {
    for (char p : literal) {
        if (i >= s.size()) return std::string_view::npos;
        std::size_t length = 0;
        const char32_t c = decode_at(s, i, length);
        if (!matches_char(c, p)) return std::string_view::npos;
        i += length;
    }
    return i;
}

inline bool word_before(std::string_view s, std::size_t i) {
    if (i == 0) return false;
    std::size_t length = 0;
    return is_word(decode_at(s, previous_start(s, i), length));
}

inline bool word_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return false;
    std::size_t length = 0;
    return is_word(decode_at(s, i, length));
}

// After `i`: optional whitespace, then one of `terminators`. Returns the end, or npos.
inline std::size_t match_separator(std::string_view s, std::size_t i, std::string_view terminators) {
    while (i < s.size()) {
        std::size_t length = 0;
        const char32_t c = decode_at(s, i, length);
        if (!is_space(c)) break;
        i += length;
    }
    if (i < s.size() && terminators.find(s[i]) != std::string_view::npos) return i + 1;
    return std::string_view::npos;
}

// The byte that starts a non-ASCII character folding onto the ASCII letter `lower` ("İ" and "ı"
// onto i, "ſ" onto s, the Kelvin sign onto k), or 0.
inline unsigned char folding_lead_byte(char lower) {
    switch (lower) {
        case 'i': return 0xC4;
        case 's': return 0xC5;
        case 'k': return 0xE2;
        default: return 0;
    }
}

// Could a match of a literal whose first character is `lower`/`lead` start at byte `b`?
inline bool may_start(unsigned char b, char lower, unsigned char lead) {
    return (b | 0x20) == static_cast<unsigned char>(lower) || (lead && b == lead);
}

// re.sub of `(^|[>\s])LITERAL(\s*[terminators])` within one text run. Candidates are the places
// where the literal's first letter stands; a match also needs the run's start or a '>' or
// whitespace character just before it, outside the previous match.
std::string replace_labels(std::string_view s, std::string_view literal, std::string_view terminators,
                           std::string_view replacement, bool& changed) {
    std::string out;
    changed = false;
    const char lower = static_cast<char>(literal[0] | 0x20);
    const unsigned char lead = folding_lead_byte(lower);
    std::size_t copied = 0;
    std::size_t last_end = 0;
    for (std::size_t p = 0; p < s.size(); ++p) {
        if (!may_start(static_cast<unsigned char>(s[p]), lower, lead)) continue;
        if (p > 0) {
            const std::size_t q = previous_start(s, p);
            if (q < last_end) continue;
            std::size_t length = 0;
            const char32_t c = decode_at(s, q, length);
            if (!(c == '>' || is_space(c))) continue;
        }
        const std::size_t end = match_literal(s, p, literal);
        if (end == std::string_view::npos) continue;
        const std::size_t sep_end = match_separator(s, end, terminators);
        if (sep_end == std::string_view::npos) continue;
        out.append(s.substr(copied, p - copied));
        out.append(replacement);
        out.append(s.substr(end, sep_end - end));
        copied = last_end = sep_end;
        changed = true;
        p = sep_end - 1;
    }
    if (!changed) return {};
    out.append(s.substr(copied));
    return out;
}

// re.sub of `\bLITERAL\b` within one text run.
std::string replace_words(std::string_view s, std::string_view literal, std::string_view replacement,
                          bool& changed) {
    std::string out;
    changed = false;
    const char lower = static_cast<char>(literal[0] | 0x20);
    const unsigned char lead = folding_lead_byte(lower);
    const bool first_word = is_word(static_cast<unsigned char>(literal.front()));
    const bool last_word = is_word(static_cast<unsigned char>(literal.back()));
    std::size_t copied = 0;
    for (std::size_t p = 0; p < s.size(); ++p) {
        if (!may_start(static_cast<unsigned char>(s[p]), lower, lead)) continue;
        if (word_before(s, p) == first_word) continue;
        const std::size_t end = match_literal(s, p, literal);
        if (end == std::string_view::npos || word_at(s, end) == last_word) continue;
        out.append(s.substr(copied, p - copied));
        out.append(replacement);
        copied = end;
        changed = true;
        p = end - 1;
    }
    if (!changed) return {};
    out.append(s.substr(copied));
    return out;
}

// The ASCII letters (any case) a run holds, and whether it holds other characters: a literal one
// of whose letters is absent cannot match, unless a folding character may stand for it.
struct RunProfile {
    std::uint32_t letters = 0;
    bool non_ascii = false;
};

RunProfile profile_of(std::string_view s) {
    RunProfile p;
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) {
            p.non_ascii = true;
            continue;
        }
        const unsigned char l = b | 0x20;
        if (l >= 'a' && l <= 'z') p.letters |= 1u << (l - 'a');
    }
    return p;
}

bool may_hold(const RunProfile& p, std::string_view literal) {
    for (char ch : literal) {
        const unsigned char l = static_cast<unsigned char>(ch) | 0x20;
        if (l < 'a' || l > 'z') continue;
        if (p.letters & (1u << (l - 'a'))) continue;
        if (p.non_ascii && folding_lead_byte(static_cast<char>(l))) continue;
        return false;
    }
    return true;
}

// ---- the text a reader sees -----------------------------------------------------------------

inline bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool name_is(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != wanted[i]) return false;
    }
    return true;
}

// The end of a tag that starts at `i` ('<'): the character after its '>' outside quoted values.
std::size_t tag_end(std::string_view s, std::size_t i) {
    char quote = 0;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        const char c = s[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            // Quotes open a value only after '=' (possibly with blanks between).
            std::size_t k = j;
            while (k > i && (s[k - 1] == ' ' || s[k - 1] == '\t' || s[k - 1] == '\n' || s[k - 1] == '\r')) --k;
            if (k > i && s[k - 1] == '=') quote = c;
        } else if (c == '>') {
            return j + 1;
        }
    }
    return s.size();
}

// The position of the case-insensitive `</name` at or after `i`, or the end.
std::size_t find_closing(std::string_view s, std::size_t i, std::string_view name) {
    for (std::size_t j = s.find("</", i); j != std::string_view::npos; j = s.find("</", j + 1)) {
        if (j + 2 + name.size() > s.size()) break;
        if (name_is(s.substr(j + 2, name.size()), name)) {
            const std::size_t after = j + 2 + name.size();
            if (after >= s.size() || !ascii_alpha(s[after])) return j;
        }
    }
    return s.size();
}

// Walks `html`, copying markup to `out` and handing every text run to `visit(text, out)` when it
// is visible text (outside pre, code, script and style); other runs are copied as they are.
template <class Visit>
void split_markup(std::string_view html, std::string& out, Visit&& visit) {
    int pre = 0, code = 0;
    std::size_t text_start = 0;
    std::size_t i = 0;
    auto flush_text = [&](std::size_t end) {
        if (end <= text_start) return;
        std::string_view text = html.substr(text_start, end - text_start);
        if (pre > 0 || code > 0) {
            out.append(text);
        } else {
            visit(text, out);
        }
    };
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
        const char next = html[lt + 1];
        const bool opens_markup = ascii_alpha(next) || next == '!' || next == '?' ||
                                  (next == '/' && lt + 2 < html.size() && ascii_alpha(html[lt + 2]));
        if (!opens_markup) {
            i = lt + 1;  // a '<' that belongs to the text
            continue;
        }
        flush_text(lt);
        std::size_t end;
        if (html.compare(lt, 4, "<!--") == 0) {
            const std::size_t close = html.find("-->", lt + 4);
            end = close == std::string_view::npos ? html.size() : close + 3;
            out.append(html.substr(lt, end - lt));
        } else if (next == '!' || next == '?') {
            end = tag_end(html, lt);
            out.append(html.substr(lt, end - lt));
        } else {
            const bool closing = next == '/';
            const std::size_t name_start = lt + (closing ? 2 : 1);
            std::size_t name_end = name_start;
            while (name_end < html.size() &&
                   (ascii_alpha(html[name_end]) || (html[name_end] >= '0' && html[name_end] <= '9') ||
                    html[name_end] == '-' || html[name_end] == ':')) {
                ++name_end;
            }
            const std::string_view name = html.substr(name_start, name_end - name_start);
            end = tag_end(html, lt);
            out.append(html.substr(lt, end - lt));
            if (closing) {
                if (name_is(name, "pre") && pre > 0) --pre;
                if (name_is(name, "code") && code > 0) --code;
            } else if (name_is(name, "script") || name_is(name, "style")) {
                // Raw text up to the element's end tag, never rewritten.
                const std::size_t close = find_closing(html, end, name_is(name, "script") ? "script" : "style");
                out.append(html.substr(end, close - end));
                end = close;
            } else if (name_is(name, "pre")) {
                ++pre;
            } else if (name_is(name, "code")) {
                ++code;
            }
        }
        i = text_start = end;
    }
    flush_text(html.size());
}

// One replacement pass: a label form (terminators ":" or ":=") or, with no terminators, the
// whole-word form.
struct Pass {
    std::string_view literal;
    std::string_view terminators;
    std::string_view replacement;
};

std::vector<Pass> passes_of(const LabelTranslations& tr) {
    std::vector<Pass> passes;
    passes.reserve(kPanelLabelCount + 2 * kFieldNameCount);
    for (std::size_t k = 0; k < kPanelLabelCount; ++k) passes.push_back({kPanelLabels[k], ":", tr.labels[k]});
    for (std::size_t k = 0; k < kFieldNameCount; ++k) {
        passes.push_back({kFieldNames[k], ":=", tr.fields[k]});
        passes.push_back({kFieldNames[k], "", tr.fields[k]});
    }
    return passes;
}

// Applies one pass to a run; returns false (and leaves `next` alone) when nothing matched.
bool apply_pass(const Pass& pass, std::string_view run, std::string& next) {
    bool changed = false;
    std::string replaced = pass.terminators.empty()
                               ? replace_words(run, pass.literal, pass.replacement, changed)
                               : replace_labels(run, pass.literal, pass.terminators, pass.replacement, changed);
    if (changed) next.swap(replaced);
    return changed;
}

// All passes over each visible run. Replacements never open markup here (the caller checks that
// no translation holds a '<'), so the runs are the same for every pass.
std::string localize_runs(std::string_view html, const std::vector<Pass>& passes) {
    std::string out;
    out.reserve(html.size() + html.size() / 16);
    std::string run, next;
    split_markup(html, out, [&](std::string_view text, std::string& sink) {
        bool any = false;
        RunProfile profile = profile_of(text);
        for (const Pass& pass : passes) {
            if (!may_hold(profile, pass.literal)) continue;
            if (apply_pass(pass, any ? std::string_view(run) : text, next)) {
                run.swap(next);
                any = true;
                profile = profile_of(run);
            }
        }
        sink.append(any ? std::string_view(run) : text);
    });
    return out;
}

// The exact order of whole-content passes when a translation brings markup of its own: the
// content is split again before each pass.
std::string localize_pass_by_pass(std::string_view html, const std::vector<Pass>& passes) {
    std::string current(html), out, next;
    for (const Pass& pass : passes) {
        out.clear();
        split_markup(current, out, [&](std::string_view text, std::string& sink) {
            sink.append(apply_pass(pass, text, next) ? std::string_view(next) : text);
        });
        current.swap(out);
    }
    return current;
}

}  // namespace

std::string localize_labels(std::string_view html, const LabelTranslations& tr) {
    if (html.empty()) return {};
    bool markup_in_translations = false;
    for (const auto& t : tr.labels) markup_in_translations |= t.find('<') != std::string::npos;
    for (const auto& t : tr.fields) markup_in_translations |= t.find('<') != std::string::npos;
    const std::vector<Pass> passes = passes_of(tr);
    if (markup_in_translations) return localize_pass_by_pass(html, passes);
    return localize_runs(html, passes);
}

LabelTranslations fetch_label_translations() {
    LabelTranslations out;
    auto fetch = [](const char* text) {
        py::object t = translate(text);
        return concat_text(t);
    };
    for (std::size_t k = 0; k < kPanelLabelCount; ++k) out.labels[k] = fetch(kPanelLabels[k]);
    for (std::size_t k = 0; k < kFieldNameCount; ++k) out.fields[k] = fetch(kFieldNameTexts[k]);
    return out;
}

void bind_labels(py::module_& m) {
    m.def(
        "_localize_support_content_labels",
        [](py::object content) -> py::str {
            if (content.is_none()) return py::str("");
            std::string text = str_utf8(content);
            if (text.empty()) return py::str("");
            const LabelTranslations tr = fetch_label_translations();
            std::string out;
            {
                py::gil_scoped_release release;
                out = localize_labels(text, tr);
            }
            return to_py(out);
        },
        py::arg("content"),
        "The support content with its panel labels and field names in the request's language. Only the "
        "visible text is rewritten (not tags, comments, pre, code, script or style).");
}

}  // namespace kestrum::dremont::cards
