/*
 * Reads commands and SQL as text, in two ways. The word readers cut a text at whitespace and
 * brackets, then walk the words with a bracket level to cut out clauses and sections or to spot
 * data-changing keywords. The lexer cuts SQL into code, comments, strings and quoted identifiers
 * under a set of dialect rules, and blank_literals_and_comments turns its output into text that
 * can be cut into words without meeting literal contents. Section tokens and lexemes are views
 * into the caller's text, which must outlive them. The only shared state is constant tables built
 * on first use.
 */
#include "kestrum/native/sql_text.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrum::native::sql_text {

namespace {

// One code point of a valid UTF-8 text at `i`; `len` gets its byte length.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    // The lead byte gives the length. A sequence cut off by the end of the text is taken as one
    // byte, so nothing is read past the end and a scan that adds `len` always moves forward.
    std::size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    if (i + n > s.size()) n = 1;
    len = n;
    if (n == 1) return c;
    // Keeps the payload bits of the lead byte, then appends six bits per continuation byte. For C3
    // A9, n is 2 and the mask 0x1F: 0x03 shifted by six, with 0x29 added, gives 0xE9.
    char32_t cp = c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A small set of texts with a quick rejection by length and first byte: most words of a command are
// neither keywords nor brackets, and the clause walk asks about every word several times.
class TokenSet {
public:
    explicit TokenSet(const std::vector<std::string>& items) : items_(items) {
        for (const auto& t : items_) {
            // An empty text has no first byte to index, so it is recorded in a flag of its own.
            if (t.empty()) {
                has_empty_ = true;
                continue;
            }
            // One bit per length. Lengths of 63 and more share the top bit, which keeps the shift
            // below 64; contains() must fold lengths the same way.
            lengths_ |= t.size() < 64 ? (std::uint64_t{1} << t.size()) : (std::uint64_t{1} << 63);
            first_[static_cast<unsigned char>(t[0])] = true;
        }
    }
    bool contains(std::string_view v) const {
        if (v.empty()) return has_empty_;
        const std::uint64_t bit = v.size() < 64 ? (std::uint64_t{1} << v.size()) : (std::uint64_t{1} << 63);
        // Passing this test proves nothing yet: with "UNION" in the set, "UNTIL" has the same
        // length and first letter and is only turned away by the full comparison below.
        if (!(lengths_ & bit) || !first_[static_cast<unsigned char>(v[0])]) return false;
        return std::find(items_.begin(), items_.end(), v) != items_.end();
    }

private:
    // Held by reference, so the list must outlive the set and stay unchanged, or the length and
    // first-byte filters no longer match it.
    const std::vector<std::string>& items_;
    std::uint64_t lengths_ = 0;
    bool first_[256] = {};
    bool has_empty_ = false;
};

bool contains(const std::vector<long long>& list, long long value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The whitespace that Python's str.split() and str.strip() recognise, which is wider than ASCII:
// the separators 0x1C to 0x1F, the no-break space and the ideographic space count, while the
// zero-width space U+200B does not.
bool is_py_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Runs of whitespace act as one separator and never give an empty word: " a  b " becomes "a" and
// "b", and an empty or blank text gives an empty list.
std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0, start = 0, len = 0;
    bool in_word = false;
    while (i < s.size()) {
        const char32_t cp = decode(s, i, len);
        if (is_py_space(cp)) {
            if (in_word) out.emplace_back(s.substr(start, i - start));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = i;
        }
        i += len;
    }
    if (in_word) out.emplace_back(s.substr(start));
    return out;
}

// Returns a view into `s`, so the result lives no longer than the text behind it. The backward
// walk stops at `i`, where the forward walk ended, so a blank text gives an empty view.
std::string_view strip_ws(std::string_view s) {
    std::size_t i = 0, len = 0;
    while (i < s.size()) {
        const char32_t cp = decode(s, i, len);
        if (!is_py_space(cp)) break;
        i += len;
    }
    std::size_t end = s.size();
    // Walk back over whole code points: continuation bytes are 10xxxxxx.
    while (end > i) {
        std::size_t start = end - 1;
        while (start > i && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const char32_t cp = decode(s, start, len);
        if (!is_py_space(cp)) break;
        end = start;
    }
    return s.substr(i, end - i);
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    // An empty `from` matches before each code point and at the end, as in Python's str.replace:
    // "ab" with "-" becomes "-a-b-". Stepping by code point keeps `to` from landing inside a
    // multi-byte character.
    if (from.empty()) {
        out.reserve(s.size() + (s.size() + 1) * to.size());
        out.append(to);
        std::size_t i = 0, len = 0;
        while (i < s.size()) {
            decode(s, i, len);
            out.append(s.substr(i, len));
            out.append(to);
            i += len;
        }
        return out;
    }
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // The search goes on behind the match in the source text, so matches do not overlap and
        // inserted text is not searched again: replacing "aa" by "b" in "aaa" gives "ba".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    std::size_t total = 0;
    for (const auto& w : words) total += w.size() + sep.size();
    out.reserve(total);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out.append(sep);
        out.append(words[i]);
    }
    return out;
}

Words make_words(std::vector<std::string> words) {
    Words w;
    w.upper.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (is_ascii(words[i])) {
            w.upper.push_back(ascii_upper(words[i]));
        } else {
            // `upper` must stay parallel to `words`, so a non-ASCII word gets an empty placeholder
            // here and its position goes into unicode_words. While the placeholder stays empty,
            // the word equals no section keyword.
            w.upper.emplace_back();
            w.unicode_words.push_back(i);
        }
    }
    // Moved only now, because the loop above still reads the words.
    w.words = std::move(words);
    return w;
}

// Brackets and commas become words of their own even when written tight: "f(a,b)" is cut into f (
// a , b ), which is what the level counting in the clause walks relies on.
Words clause_words(std::string_view text) {
    const std::string_view stripped = strip_ws(text);
    std::string padded;
    padded.reserve(stripped.size() + stripped.size() / 4);
    for (char c : stripped) {
        if (c == '(' || c == ')' || c == ',') {
            padded.push_back(' ');
            padded.push_back(c);
            padded.push_back(' ');
        } else {
            padded.push_back(c);
        }
    }
    return make_words(split_ws(padded));
}

std::optional<std::vector<std::string>> default_delimiters(std::string_view keyword) {
    if (keyword == "ANY") return std::vector<std::string>{"ORDERBY", "GROUPBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"};
    if (keyword == "WHERE") return std::vector<std::string>{"WITH", "HAVING", "UNION"};
    if (keyword == "BEING") return std::vector<std::string>{"HAVING"};
    if (keyword == kSubClause || keyword == "UNION" || keyword == "EXISTS") return std::vector<std::string>{")"};
    return std::nullopt;
}

// The order of the steps matters: brackets and commas are pulled tight first, then line breaks go
// in. The words WHERE id IN ( 1 , 2 ) are joined with blanks, become "WHERE id IN(1,2 )", and end
// as a line break, "WHERE id IN(1", a line break and ",2 )". The last bracket keeps its blank
// because none follows it.
std::string clause_text(const std::vector<std::string>& words) {
    std::string text = join(words, " ");
    text = replace_all(text, " ( ", "(");
    text = replace_all(text, " ) ", ")");
    text = replace_all(text, " , ", ",");
    text = replace_all(text, ",", "\n,");
    for (const char* kw : {"BEING", "UNION", "EXISTS", "WHERE", "GROUPBY", "ORDERBY"})
        text = replace_all(text, kw, std::string("\n") + kw);
    return text;
}

namespace {

// Builds the text that ties a clause to the condition before it. For the keyword EXISTS, no
// modifiers give "AND EXISTS", the lone modifier NOT gives "AND NOT EXISTS", and the modifiers x
// OR NOT give "OR NOT EXISTS", with everything before the last connective dropped.
std::string keyword_with_modifiers(const ClauseQuery& q, const std::vector<std::string>& modifiers) {
    if (!q.modifiers_separately) return q.keyword;
    if (modifiers.empty()) return "AND " + q.keyword;
    // With a connective among the modifier words, the clause joins the condition by the last
    // connective, followed by whatever stands between it and the keyword ("OR EXISTS",
    // "AND NOT EXISTS").
    std::size_t last = modifiers.size();
    for (std::size_t i = 0; i < modifiers.size(); ++i)
        if (modifiers[i] == "AND" || modifiers[i] == "OR") last = i;
    if (last == modifiers.size()) return "AND " + join(modifiers, " ") + " " + q.keyword;
    std::string out = modifiers[last];
    for (std::size_t i = last + 1; i < modifiers.size(); ++i) out += " " + modifiers[i];
    return out + " " + q.keyword;
}

}  // namespace

// One pass over the words with a bracket level. The keyword at the base level opens a clause, and
// a delimiter or the last word at that level closes it. With `last_only` each closed clause
// replaces the one before, so at most one is returned. `w.upper` must be as long as `w.words`.
std::vector<Clause> obtain_clauses(const Words& w, const ClauseQuery& q, bool last_only) {
    // Clause and modifier words are kept as positions into `w` while walking; texts are made only for
    // the clauses returned.
    using Positions = std::vector<std::size_t>;
    std::vector<Clause> result;
    Positions last_words, last_modifiers;
    long long level = q.base_level;
    // Words are collected from this level inwards. An offset of 0 takes the clause's own level
    // with all brackets inside it; a positive offset keeps only what stands that many brackets
    // deeper.
    const long long target = q.base_level + q.level_offset;
    std::string_view previous;
    bool in_section = false, closed = false, collecting = false;
    Positions modifiers, clause;
    const std::size_t n = w.words.size();
    const bool sub_clause = q.keyword == kSubClause;
    const TokenSet starts(q.start_chars), ends(q.end_chars), splits(q.split_chars), delimiters(q.delimiters);

    auto texts = [&](const Positions& positions) {
        std::vector<std::string> out;
        out.reserve(positions.size());
        for (std::size_t p : positions) out.push_back(w.words[p]);
        return out;
    };
    auto make_clause = [&](const Positions& words, const Positions& mods) {
        Clause c;
        c.modifiers = texts(mods);
        c.keyword_with_modifiers = keyword_with_modifiers(q, c.modifiers);
        c.words = texts(words);
        c.text = clause_text(c.words);
        return c;
    };

    for (std::size_t i = 0; i < n; ++i) {
        const std::string& word = w.words[i];
        const std::string& up = w.upper[i];
        const bool is_keyword = up == q.keyword;
        // A sub-clause has no need of a keyword to open it: a text that begins with an opening
        // bracket is in the section from its first word.
        if (sub_clause && i == 0 && starts.contains(word)) in_section = true;
        // The level rises on the word after an opening bracket and falls on the closing bracket
        // itself, so both brackets count as outer words. For a ( b ) the levels are 0, 0, 1, 0
        // from a base of 0.
        if (starts.contains(previous)) ++level;
        if (ends.contains(word)) --level;
        if (level == q.base_level) {
            if (q.modifiers_separately) {
                // Modifiers are the words between a split word and the keyword. With the comma as
                // split word, ", OR NOT EXISTS" collects OR and NOT, and the keyword ends the
                // collecting. A keyword right behind the comma has no modifiers.
                if (splits.contains(previous)) {
                    modifiers.clear();
                    collecting = true;
                    if (!is_keyword) modifiers.push_back(i);
                } else if (collecting && !is_keyword) {
                    modifiers.push_back(i);
                }
            }
            if (is_keyword) {
                // A keyword met again before a delimiter starts the clause afresh: WHERE a WHERE b
                // keeps only the second part. Clearing `closed` also lets a later clause with the
                // same keyword be stored.
                clause.clear();
                collecting = false;
                closed = false;
                in_section = true;
            }
        }
        const bool is_delimiter = delimiters.contains(up);
        if (in_section && level >= target) {
            // A delimiter belongs to what follows and is left out, except for a closing bracket,
            // which stays so that a bracketed clause keeps both ends. The keyword itself is left
            // out when modifiers are kept apart, since keyword_with_modifiers carries it then.
            if (!is_delimiter) {
                if (!(is_keyword && q.modifiers_separately)) clause.push_back(i);
            } else if (ends.contains(word)) {
                clause.push_back(i);
            }
        }
        // `closed` guards against storing a clause twice: `clause` still holds its words after
        // this step, and the next delimiter at this level would add them again. If a bracket is
        // left open, the last word is not at the base level and does not close the clause.
        if (level == q.base_level && (is_delimiter || i + 1 == n) && !closed) {
            if (!clause.empty()) {
                if (last_only) {
                    last_words = clause;
                    last_modifiers = modifiers;
                } else {
                    result.push_back(make_clause(clause, modifiers));
                }
            }
            modifiers.clear();
            collecting = false;
            in_section = false;
            closed = true;
        }
        // A view into `w.upper`, valid because the words are not changed during the walk.
        previous = up;
    }
    if (last_only && !last_words.empty()) result.push_back(make_clause(last_words, last_modifiers));
    return result;
}

// The position of a row is part of the contract: section_index returns it, parse_sections files
// its result under it, and the word codes are kFirstKeyword plus it. Moving a row therefore
// changes all three together, and a new row needs a larger kSectionCount. Built once, on the first
// call.
const std::array<SectionRow, kSectionCount>& section_table() {
    static const std::array<SectionRow, kSectionCount> table = [] {
        const std::vector<std::string> any_like{"GROUPBY", "ORDERBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"};
        return std::array<SectionRow, kSectionCount>{{
            {"DISTINCT", 0, false, {"ANY"}},
            {"ANY", 0, false, any_like},
            {"SET", 0, false, any_like},
            {"DELETE", 0, false, any_like},
            {"INSERT", 0, false, any_like},
            {"GROUPBY", 0, false, {"ORDERBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"}},
            {"ORDERBY", 0, false, {"LIMIT", "WHERE", "WITH", "HAVING", "UNION"}},
            {"LIMIT", 0, false, {"WHERE", "WITH", "HAVING", "UNION"}},
            {"WHERE", 0, false, {"WITH", "HAVING", "UNION"}},
            {"EXISTS", 0, true, {")"}},
            {"WITH", 0, false, {"BEING"}},
            {"BEING", 0, false, {"HAVING"}},
            {"HAVING", 0, false, {"UNION"}},
            // No delimiters of its own: the default for UNION applies.
            {"UNION", 0, false, {")"}},
        }};
    }();
    return table;
}

// Gives -1 for a keyword without a row, so a caller that uses the result as an index must pass a
// keyword from the table or test it first.
int section_index(std::string_view keyword) {
    const auto& table = section_table();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (keyword == table[i].keyword) return static_cast<int>(i);
    return -1;
}

// ---- the section scan ----
//
// The fourteen sections are found by fourteen walks over the words. Each walk only asks whether a word
// is a bracket, the comma, its keyword or one of its delimiters, so the words are classified once into
// small codes and the walks compare codes; texts are made for the last clause of each section only.

namespace {

// The first four codes are fixed, and section keywords follow in table order: DISTINCT is 4, ANY
// 5, WHERE 12. A code doubles as a bit position in the delimiter masks.
enum : std::uint8_t { kOtherWord = 0, kOpenBracket = 1, kCloseBracket = 2, kCommaWord = 3, kFirstKeyword = 4 };
static_assert(kFirstKeyword + kSectionCount <= 32, "codes index a 32-bit mask");

std::uint8_t code_of_ascii(std::string_view word) {
    if (word.size() == 1) {
        if (word[0] == '(') return kOpenBracket;
        if (word[0] == ')') return kCloseBracket;
        if (word[0] == ',') return kCommaWord;
        return kOtherWord;
    }
    // Section keywords are 3 to 8 letters long.
    if (word.size() < 3 || word.size() > 8) return kOtherWord;
    // The length test above is also what keeps this buffer in bounds; an eight-letter word such as
    // DISTINCT fills it completely.
    char upper[8];
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view up(upper, word.size());
    // Views of the keywords in the static table, which lives until the program ends, so they stay
    // valid.
    static const std::array<std::string_view, kSectionCount> keywords = [] {
        std::array<std::string_view, kSectionCount> k;
        for (std::size_t r = 0; r < kSectionCount; ++r) k[r] = section_table()[r].keyword;
        return k;
    }();
    for (std::size_t r = 0; r < kSectionCount; ++r)
        if (keywords[r].size() == up.size() && keywords[r][0] == up[0] && up == keywords[r])
            return static_cast<std::uint8_t>(kFirstKeyword + r);
    return kOtherWord;
}

std::uint32_t code_mask(const std::vector<std::string>& texts) {
    std::uint32_t mask = 0;
    for (const auto& t : texts) {
        const std::uint8_t code = section_code(t);
        // Bit 0 must stay clear: it stands for ordinary words, and with it set each of them would
        // end a section. The list holding only "BEING" gives bit 15, from code 4 plus row 11.
        if (code != kOtherWord) mask |= std::uint32_t{1} << code;
    }
    return mask;
}

}  // namespace

std::uint8_t section_code(std::string_view upper) {
    // An upper-case form is its own upper-case form: the ASCII classification applies to it as it is.
    return code_of_ascii(upper);
}

SectionTokens section_tokens(std::string_view text) {
    // The cut of clause_words (strip, space out "(", ")" and ",", split at whitespace), without
    // copying: brackets and commas are words of their own, whitespace ends a word.
    SectionTokens t;
    t.words.reserve(text.size() / 4 + 1);
    std::size_t i = 0, start = 0, len = 0;
    bool in_word = false, non_ascii = false;
    // Ends the current word at `end` and adds exactly one code for it, which keeps `codes`
    // parallel to `words`. A word with non-ASCII characters is coded as an ordinary word and its
    // position noted, since its upper-case form is not worked out here.
    auto finish = [&](std::size_t end) {
        t.words.push_back(text.substr(start, end - start));
        if (non_ascii) {
            t.unicode_words.push_back(t.words.size() - 1);
            t.codes.push_back(kOtherWord);
        } else {
            t.codes.push_back(code_of_ascii(t.words.back()));
        }
        in_word = non_ascii = false;
    };
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            len = 1;
            if (byte == '(' || byte == ')' || byte == ',') {
                // A pending word is finished before the bracket or comma becomes a word: in "a(b"
                // the "(" at position 1 first ends "a", then is added itself, and "b" is added at
                // the end of the text.
                if (in_word) finish(i);
                start = i;
                in_word = true;
                finish(i + 1);
            } else if (is_py_space(byte)) {
                if (in_word) finish(i);
            } else if (!in_word) {
                in_word = true;
                start = i;
            }
        } else {
            const char32_t cp = decode(text, i, len);
            if (is_py_space(cp)) {
                if (in_word) finish(i);
            } else {
                if (!in_word) {
                    in_word = true;
                    start = i;
                }
                // The flag covers the whole word, so one non-ASCII character anywhere in it is
                // enough. Non-ASCII whitespace does not set it, as it only ends a word.
                non_ascii = true;
            }
        }
        i += len;
    }
    if (in_word) finish(text.size());
    return t;
}

// The same walk as obtain_clauses from base level 0, keeping only the last clause of each section.
// ANY a WHERE b has the codes 5, 0, 12, 0: the ANY walk collects "ANY a" and is closed by WHERE,
// and the WHERE walk collects "WHERE b" and is closed by the last word. `words` and `codes` must
// have the same length.
Sections parse_sections(const SectionTokens& t) {
    Sections out;
    const auto& table = section_table();
    const std::size_t n = t.codes.size();
    std::vector<std::uint32_t> clause, last;
    for (std::size_t r = 0; r < table.size(); ++r) {
        const SectionRow& row = table[r];
        const std::uint8_t keyword = static_cast<std::uint8_t>(kFirstKeyword + r);
        const std::uint32_t delimiters = code_mask(row.delimiters);
        const bool separately = row.modifiers_separately;
        const long long target = row.offset;
        long long level = 0;
        std::uint8_t previous = kOtherWord;
        bool in_section = false, closed = false;
        clause.clear();
        last.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t code = t.codes[i];
            const bool is_keyword = code == keyword;
            if (previous == kOpenBracket) ++level;
            if (code == kCloseBracket) --level;
            if (level == 0 && is_keyword) {
                clause.clear();
                closed = false;
                in_section = true;
            }
            // The shift is defined because the codes stay below 32, as the static_assert above
            // demands.
            const bool is_delimiter = (delimiters >> code) & 1U;
            if (in_section && level >= target) {
                if (!is_delimiter) {
                    if (!(is_keyword && separately)) clause.push_back(static_cast<std::uint32_t>(i));
                } else if (code == kCloseBracket) {
                    clause.push_back(static_cast<std::uint32_t>(i));
                }
            }
            if (level == 0 && (is_delimiter || i + 1 == n) && !closed) {
                // Nothing joins the clause before the next keyword clears it: keep it by swapping.
                if (!clause.empty()) last.swap(clause);
                in_section = false;
                // Needed for the swap as well: `clause` may now hold an older clause, and a
                // further delimiter would swap it back in place of the newer one.
                closed = true;
            }
            previous = code;
        }
        // A section that was not found, or that closed without any words, stays without a value
        // instead of holding an empty text.
        if (!last.empty()) {
            std::vector<std::string> words;
            words.reserve(last.size());
            for (std::uint32_t p : last) words.emplace_back(t.words[p]);
            out[r] = clause_text(words);
        }
    }
    return out;
}

// Rebuilds section tokens from words already cut. The tokens view into `words` and are used only
// within this call. A word whose upper-case form is empty gets the code of an ordinary word.
Sections parse_sections(const Words& words) {
    SectionTokens t;
    t.words.reserve(words.words.size());
    t.codes.reserve(words.words.size());
    for (std::size_t i = 0; i < words.words.size(); ++i) {
        t.words.emplace_back(words.words[i]);
        t.codes.push_back(section_code(words.upper[i]));
    }
    return parse_sections(t);
}

// Cuts the text at split words whose bracket level is in `levels`; text outside brackets is level
// 1. With the comma as split word and level 1, "a, f(b, c)" gives "a" and "f(b,c )": the second
// comma is at level 2 and stays. The texts are rebuilt from words, so the original spacing is
// lost.
std::vector<std::string> split_within_levels(std::string_view text, const std::vector<long long>& levels,
                                             const std::vector<std::string>& split_chars,
                                             const std::vector<std::string>& start_chars,
                                             const std::vector<std::string>& end_chars) {
    std::vector<const std::string*> all;
    for (const auto* list : {&split_chars, &start_chars, &end_chars})
        for (const auto& c : *list) all.push_back(&c);

    std::string padded(text);
    // Each marker is surrounded by blanks so that split_ws returns it as a word of its own.
    for (const std::string* c : all) padded = replace_all(padded, *c, " " + *c + " ");
    const std::vector<std::string> words = split_ws(padded);

    long long level = 1;
    std::vector<std::vector<std::string>> segments;
    std::vector<std::string> current;
    bool last_was_split = false;
    for (const auto& word : words) {
        // Here both brackets count as inner words, unlike in the clause walks: the level rises
        // before the opening bracket is looked at and falls only after the closing one.
        if (contains(start_chars, word)) ++level;
        last_was_split = contains(split_chars, word) && contains(levels, level);
        if (last_was_split) {
            segments.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(word);
        }
        if (contains(end_chars, word)) --level;
    }
    // A split word at the very end does not open another segment: "a," gives just "a". In between,
    // empty segments are kept, so "a,,b" gives three, and an empty text gives one empty segment.
    if (!last_was_split) segments.push_back(std::move(current));

    std::vector<std::string> out;
    out.reserve(segments.size());
    for (const auto& seg : segments) {
        std::string s = join(seg, " ");
        for (const std::string* c : all) s = replace_all(s, " " + *c + " ", *c);
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::vector<std::string>> select_list_names(std::string_view lowered_sql) {
    std::string sql(lowered_sql);
    // Line breaks become blanks so that the search for " as " also finds an alias written on a
    // line of its own.
    std::replace(sql.begin(), sql.end(), '\n', ' ');
    std::replace(sql.begin(), sql.end(), '\r', ' ');
    std::vector<std::string> names;
    const std::size_t select = sql.find("select");
    if (select == std::string::npos) return names;
    // "select(.+?)from": at least one character, up to the first "from" after it.
    const std::size_t body = select + 6;
    const std::size_t from = body + 1 <= sql.size() ? sql.find("from", body + 1) : std::string::npos;
    if (from == std::string::npos) return std::nullopt;
    const std::string_view list = std::string_view(sql).substr(body, from - body);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // The last " as " in the piece wins, so "cast(x as int) as n" gives "n".
        const std::size_t as = piece.rfind(" as ");
        if (as != std::string_view::npos) piece = piece.substr(as + 4);
        std::string name(strip_ws(piece));
        std::replace(name.begin(), name.end(), ' ', '_');
        names.push_back(std::move(name));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return names;
}

bool is_variable_name(std::string_view word) {
    // One trailing line break is ignored, as "$" in a Python regular expression does; a word that
    // was only a line break is then empty and refused.
    if (!word.empty() && word.back() == '\n') word.remove_suffix(1);
    if (word.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(word.front())) return false;
    return std::all_of(word.begin() + 1, word.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// ---- lexical readings ----

namespace {

// All bytes from 0x80 up count as word characters, so a non-ASCII letter does not end a word
// halfway through its bytes.
bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// End of a quoted run that opened at `i` with `quote`; a doubled quote stands for itself, and with
// `backslash` a backslash escapes the next character. An unterminated run ends the text.
std::size_t quoted_end(std::string_view s, std::size_t i, char quote, bool backslash) {
    // Returns the position behind the closing quote. In 'it''s' the quotes at 3 and 4 are skipped
    // as a pair, and the one at 6 ends the run, giving 7. A skip of two may step past the end; the
    // loop then stops and the text length is returned.
    std::size_t j = i + 1;
    while (j < s.size()) {
        if (backslash && s[j] == '\\') {
            j += 2;
            continue;
        }
        if (s[j] == quote) {
            if (j + 1 < s.size() && s[j + 1] == quote) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return s.size();
}

// End of a line comment that starts at `i`: the line break stays code.
std::size_t line_end(std::string_view s, std::size_t i) {
    const std::size_t eol = s.find('\n', i);
    return eol == std::string_view::npos ? s.size() : eol;
}

// End of a block comment that opened at `i` ("/*"), nested ones counted when the rules nest them.
std::size_t block_comment_end(std::string_view s, std::size_t i, bool nested) {
    if (!nested) {
        const std::size_t close = s.find("*/", i + 2);
        return close == std::string_view::npos ? s.size() : close + 2;
    }
    std::size_t depth = 1, j = i + 2;
    while (j < s.size()) {
        if (s[j] == '/' && j + 1 < s.size() && s[j + 1] == '*') {
            ++depth;
            j += 2;
        } else if (s[j] == '*' && j + 1 < s.size() && s[j + 1] == '/') {
            j += 2;
            if (--depth == 0) return j;
        } else {
            ++j;
        }
    }
    return s.size();
}

// Appends lexemes to `out` in text order. Whatever no rule claims stays in the code run that began
// at `code_start`, and that run is written out just before the next lexeme. The raw parts leave no
// gaps: put together, they give the input again.
void lex_into(std::vector<Lexeme>& out, std::string_view s, const LexicalRules& r) {
    std::size_t i = 0, code_start = 0;
    auto flush_code = [&](std::size_t end) {
        if (end > code_start) out.push_back({LexemeKind::code, 0, s.substr(code_start, end - code_start)});
    };
    auto emit = [&](LexemeKind kind, char quote, std::size_t end) {
        // The code before the lexeme goes out first, while `i` still marks where the lexeme
        // begins.
        flush_code(i);
        out.push_back({kind, quote, s.substr(i, end - i)});
        i = code_start = end;
    };
    // Whether the character before `at` continues a word, so that a prefix or a "$" there starts nothing.
    auto in_word = [&](std::size_t at) {
        // Keeps the last letter of a word from being read as a prefix: in date'x' the e stands
        // before a quote, but it follows a t, so no escape string starts there.
        return at > 0 && (ident_char(s[at - 1]) || (r.dollar_in_words && s[at - 1] == '$'));
    };
    while (i < s.size()) {
        const char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == '-' && next == '-') {
            const char after = i + 2 < s.size() ? s[i + 2] : '\0';
            // Under rules that need a space, "5--1" is arithmetic and stays code. The cast matters
            // where char is signed: bytes from 0x80 up would be negative and pass as blanks.
            if (!r.dash_comment_needs_space || after == '\0' || static_cast<unsigned char>(after) <= ' ') {
                emit(LexemeKind::comment, 0, line_end(s, i));
                continue;
            }
        }
        if (r.hash_comments && c == '#') {
            emit(LexemeKind::comment, 0, line_end(s, i));
            continue;
        }
        if (c == '/' && next == '*') {
            std::size_t body = std::string_view::npos;
            if (r.executable_comments && i + 2 < s.size() && s[i + 2] == '!') body = i + 3;
            else if (r.mariadb_executable_comments && i + 3 < s.size() && s[i + 2] == 'M' && s[i + 3] == '!')
                body = i + 4;
            if (body != std::string_view::npos) {
                // Run as code: the text after an optional version number, up to the closing "*/".
                const std::size_t close = s.find("*/", i + 2);
                const std::size_t body_end = close == std::string_view::npos ? s.size() : close;
                const std::size_t end = close == std::string_view::npos ? s.size() : close + 2;
                while (body < body_end && is_digit(s[body])) ++body;
                emit(LexemeKind::comment, 0, body);
                if (body < body_end) lex_into(out, s.substr(body, body_end - body), r);
                out.push_back({LexemeKind::comment, 0, s.substr(body_end, end - body_end)});
                i = code_start = end;
                continue;
            }
            emit(LexemeKind::comment, 0, block_comment_end(s, i, r.nested_comments));
            continue;
        }
        // Tested before the plain quote below, so that the E belongs to the literal and
        // backslashes escape in it whatever `backslash_in_single` says.
        if (r.escape_strings && (c == 'e' || c == 'E') && next == '\'' && !in_word(i)) {
            emit(LexemeKind::string, 'E', quoted_end(s, i + 1, '\'', true));
            continue;
        }
        if (r.unicode_identifiers && (c == 'u' || c == 'U') && next == '&' && i + 2 < s.size() &&
            (s[i + 2] == '"' || s[i + 2] == '\'') && !in_word(i)) {
            const char quote = s[i + 2];
            emit(quote == '"' ? LexemeKind::identifier : LexemeKind::string, 'U', quoted_end(s, i + 2, quote, false));
            continue;
        }
        if (c == '\'' || c == '"' || (c == '`' && r.backtick_identifiers)) {
            const bool backslash = c == '\'' ? r.backslash_in_single : c == '"' ? r.backslash_in_double : false;
            emit(c == '\'' ? LexemeKind::string : LexemeKind::identifier, c, quoted_end(s, i, c, backslash));
            continue;
        }
        if (c == '[' && r.bracket_identifiers) {
            // Bracketed names have no doubled form here: the first "]" ends the name.
            const std::size_t close = s.find(']', i + 1);
            emit(LexemeKind::identifier, '[', close == std::string_view::npos ? s.size() : close + 1);
            continue;
        }
        if (c == '$' && r.dollar_quotes && !in_word(i)) {
            // $tag$ ... $tag$, the tag empty or a name that does not begin with a digit.
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != '$' && ident_char(s[j]) && !(j == i + 1 && is_digit(s[j]))) ++j;
            // A "$" that opens no tag falls through and stays code, such as the parameter $1,
            // where the digit stops the tag at once.
            if (j < s.size() && s[j] == '$') {
                // The tag includes both dollar signs and is searched for as a whole, so $b$ inside
                // $a$ ... $a$ does not end the string. An empty tag is "$$".
                const std::string_view tag = s.substr(i, j - i + 1);
                const std::size_t close = s.find(tag, j + 1);
                emit(LexemeKind::string, '$', close == std::string_view::npos ? s.size() : close + tag.size());
                continue;
            }
        }
        ++i;
    }
    flush_code(s.size());
}

}  // namespace

LexicalRules scan_rules(bool mysql_rules) {
    LexicalRules r;
    r.dollar_quotes = true;
    if (mysql_rules) {
        r.backslash_in_single = r.backslash_in_double = true;
        r.hash_comments = r.dash_comment_needs_space = r.executable_comments = true;
    }
    return r;
}

// Returns each way the text might be read, because server settings decide whether a backslash
// escapes inside quotes. SQLite gets one reading, PostgreSQL two, MySQL and MariaDB four. A name
// that is none of these gets all of them plus the general scan, eight in total.
std::vector<LexicalRules> dialect_readings(std::string_view dialect) {
    std::vector<LexicalRules> out;
    const bool any = dialect != "sqlite" && dialect != "postgresql" && dialect != "mysql" && dialect != "mariadb";
    if (dialect == "sqlite" || any) {
        LexicalRules r;
        r.bracket_identifiers = true;
        out.push_back(r);
    }
    if (dialect == "postgresql" || any) {
        // With standard_conforming_strings off, PostgreSQL takes backslash escapes in plain '...'
        // strings too, so both settings are covered.
        for (bool backslash : {false, true}) {
            LexicalRules r;
            r.backslash_in_single = backslash;
            r.escape_strings = r.nested_comments = r.dollar_quotes = r.dollar_in_words = true;
            r.unicode_identifiers = true;
            r.backtick_identifiers = false;
            out.push_back(r);
        }
    }
    if (dialect == "mysql" || dialect == "mariadb" || any) {
        // Single and double quotes vary independently, which makes four combinations.
        for (bool single : {true, false})
            for (bool dbl : {true, false}) {
                LexicalRules r;
                r.backslash_in_single = single;
                r.backslash_in_double = dbl;
                r.hash_comments = r.dash_comment_needs_space = true;
                r.executable_comments = r.mariadb_executable_comments = true;
                out.push_back(r);
            }
    }
    if (any) out.push_back(scan_rules(false));
    return out;
}

std::vector<Lexeme> lex(std::string_view sql, const LexicalRules& rules) {
    std::vector<Lexeme> out;
    lex_into(out, sql, rules);
    return out;
}

// Gives the content of a string or identifier without its quotes; other kinds come back unchanged.
// In a name written "a""b" the doubled quote becomes one, giving a"b.
std::string quoted_text(const Lexeme& x) {
    std::string_view raw = x.raw;
    if (x.kind != LexemeKind::string && x.kind != LexemeKind::identifier) return std::string(raw);
    if (x.quote == '$') {
        // Length of the opening tag: for $t$ab$t$ the second dollar sign is at 2, so the tag takes
        // 3 characters. The closing tag is removed only if present, since an unterminated string
        // ends without one.
        const std::size_t tag = raw.find('$', 1) + 1;
        std::string_view inner = raw.substr(tag);
        const std::string_view tag_text = raw.substr(0, tag);
        if (inner.size() >= tag_text.size() && inner.substr(inner.size() - tag_text.size()) == tag_text)
            inner.remove_suffix(tag_text.size());
        return std::string(inner);
    }
    // After the prefix is dropped, raw[0] is the opening quote, which the code below depends on.
    if (x.quote == 'E') raw.remove_prefix(1);
    if (x.quote == 'U') raw.remove_prefix(2);
    if (raw.empty()) return {};
    const char open = raw[0];
    const char close = open == '[' ? ']' : open;
    raw.remove_prefix(1);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t j = 0; j < raw.size(); ++j) {
        if (raw[j] == close) {
            if (close != ']' && j + 1 < raw.size() && raw[j + 1] == close) {
                out.push_back(close);
                ++j;
                continue;
            }
            break;
        }
        out.push_back(raw[j]);
    }
    return out;
}

// ---- mutability ----

std::string blank_literals_and_comments(std::string_view s, bool mysql) {
    return blank_literals_and_comments(s, scan_rules(mysql));
}

// Keeps the code and removes what literals and comments contain, so that words inside them cannot
// pass for keywords: 'a;b' becomes '' with blanks around it.
std::string blank_literals_and_comments(std::string_view s, const LexicalRules& rules) {
    std::string out;
    out.reserve(s.size() + 16);
    for (const Lexeme& x : lex(s, rules)) {
        switch (x.kind) {
            case LexemeKind::code:
                for (char c : x.raw) {
                    // Spaced out so that a split at whitespace makes ";" a word of its own, the
                    // form statement_mutability looks for.
                    if (c == ';') out.append(" ; ");
                    else out.push_back(c);
                }
                break;
            case LexemeKind::comment:
                out.push_back(' ');
                break;
            case LexemeKind::string:
            case LexemeKind::identifier:
                if (x.quote == '$') {
                    out.append(" '' ");
                } else {
                    out.push_back(' ');
                    out.push_back(x.raw[0]);
                    out.push_back(x.raw[0]);
                    out.push_back(' ');
                }
                break;
        }
    }
    return out;
}

namespace {

// Bracket level of each word, counted the way the clause parser counts it: a bracket belongs to the
// outer level, the words after an opening bracket to the inner one.
std::vector<long long> word_levels(const Words& w) {
    std::vector<long long> levels(w.words.size());
    long long level = 0;
    std::string_view previous;
    for (std::size_t i = 0; i < w.words.size(); ++i) {
        if (previous == "(") ++level;
        if (w.words[i] == ")") --level;
        levels[i] = level;
        previous = w.upper[i];
    }
    return levels;
}

}  // namespace

// Reports the first keyword in the order of the list below, not of the text: UPDATE t SET x is
// reported as SET, because SET is listed before UPDATE.
Mutability keyword_mutability(const Words& w) {
    const Sections sections = parse_sections(w);
    const std::vector<long long> levels = word_levels(w);
    auto outside_brackets = [&](std::string_view kw) {
        for (std::size_t i = 0; i < w.words.size(); ++i)
            if (levels[i] == 0 && w.upper[i] == kw) return true;
        return false;
    };
    auto has_section = [&](std::string_view kw) {
        // The index is used unchecked, so this may only be asked about keywords in the section
        // table, as INSERT, SET and DELETE are.
        const auto& s = sections[static_cast<std::size_t>(section_index(kw))];
        return s.has_value() && !s->empty();
    };
    for (const char* kw : {"INSERT", "SET", "UPDATE", "DELETE", "CREATE", "ALTER", "DROP", "RENAME"}) {
        const std::string_view k(kw);
        // The other keywords have no row in the section table and are looked up directly among the
        // words at level 0.
        const bool found = (k == "INSERT" || k == "SET" || k == "DELETE") ? has_section(k) : outside_brackets(k);
        if (found) return {true, kw};
    }
    return {};
}

// Works on words and knows nothing of quotes, so a literal left in the text can match by its
// contents; blanking the text first avoids that. It first looks at commands with a WITH, then at
// the start of each statement.
Mutability statement_mutability(const Words& w) {
    const std::vector<long long> levels = word_levels(w);
    const std::size_t n = w.words.size();

    // Data-changing statements inside a WITH clause: the first word of a bracketed group (or the word
    // after a group, for the main statement of a nested WITH) in a command that has a WITH.
    bool has_with = false;
    for (const auto& u : w.upper) has_with = has_with || u == "WITH";
    if (has_with) {
        // Starts at 1 because the word before is inspected. WITH t AS ( DELETE matches behind the
        // opening bracket, WITH t AS ( SELECT 1 ) UPDATE behind the closing one.
        for (std::size_t i = 1; i < n; ++i) {
            const std::string& u = w.upper[i];
            if ((u == "INSERT" || u == "UPDATE" || u == "DELETE" || u == "MERGE") &&
                (w.upper[i - 1] == "(" || w.upper[i - 1] == ")"))
                return {true, u};
        }
    }

    // Commands recognised at the start of a statement: the first word outside brackets, the word after
    // a ";" and the word after a closing bracket (a WITH clause before the statement).
    static const std::vector<std::string> commands{"TRUNCATE", "REPLACE", "MERGE", "GRANT", "REVOKE",
                                                   "COPY",     "CALL",    "EXEC",  "EXECUTE"};
    bool at_start = true;
    bool select_seen = false;
    for (std::size_t i = 0; i < n; ++i) {
        // Words inside brackets are skipped without touching the state. The brackets themselves
        // are at level 0, so a closing one still marks a possible statement start.
        if (levels[i] != 0) continue;
        const std::string& u = w.upper[i];
        // Position decides: in SELECT REPLACE ( a , b , c ) the word follows SELECT and is taken
        // for a function, not a command.
        if (at_start && contains(commands, u)) return {true, u};
        if (u == "SELECT") select_seen = true;
        // INTO counts only after a SELECT in the same statement; the flag is cleared at each ";"
        // so that a SELECT does not affect the next statement.
        if (u == "INTO" && select_seen) return {true, "SELECT INTO"};
        if (u == ";") select_seen = false;
        at_start = u == ";" || u == ")";
    }
    return {};
}

}  // namespace kestrum::native::sql_text
