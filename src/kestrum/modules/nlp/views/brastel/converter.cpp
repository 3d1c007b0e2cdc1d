// The direct syntax conversion of RQL into SQL text for the legacy layout (cw_eid keys, eid_from /
// eid_to relation tables): sections, WHERE triplets, the variable map, the bracketed sub-queries,
// the selection, FROM, WHERE, GROUP BY and ORDER BY, and the write statements.
#include <algorithm>
#include <set>

#include "brastel.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/sql_literals.hpp"
#include "kestrum/native/sql_text.hpp"

namespace kestrum::brastel::core {

namespace st = native::sql_text;

namespace {

// Gives the position of a keyword's section in the vector that Converter::sections() returns.
// Compound keywords are one word here (GROUPBY, ORDERBY), unlike the SQL words written out later.
int idx(std::string_view keyword) { return st::section_index(keyword); }

// An absent section and one with empty text both count as not present, so a caller that passes
// this test may read the text without looking at the optional again. The index is not
// range-checked: the vector has to be one made by sections().
bool present(const std::vector<std::optional<std::string>>& sections, std::string_view keyword) {
    const auto& s = sections[static_cast<std::size_t>(idx(keyword))];
    return s && !s->empty();
}

// The reference points into the caller's vector, or to the static empty string when the section is
// absent, so the vector has to outlive it. The static is what makes returning a reference possible
// for an absent section.
const std::string& section(const std::vector<std::optional<std::string>>& sections, std::string_view keyword) {
    static const std::string empty;
    const auto& s = sections[static_cast<std::size_t>(idx(keyword))];
    return s ? *s : empty;
}

// Cuts at single blanks and keeps empty pieces: "a  b" gives "a", "" and "b". An empty text gives
// one empty piece, so the result has at least one element; where_triplets() reads w[0] on the
// strength of that.
std::vector<std::string> split_blank(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t blank = text.find(' ', from);
        out.emplace_back(text.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from));
        if (blank == std::string_view::npos) break;
        from = blank + 1;
    }
    return out;
}

std::string upper_ascii(std::string_view s) { return st::ascii_upper(s); }

std::string underscores(std::size_t n) { return std::string(n, '_'); }

// The function name of a selection is written into the SQL as the query spells it, so this list
// decides which names may get there. The match ignores ASCII case.
bool is_aggregate(std::string_view f) {
    for (std::string_view a : {"COUNT", "SUM", "AVG", "MIN", "MAX"})
        if (ascii_word_equal_ci(f, a)) return true;
    return false;
}

// A single- or double-quoted text; its content with doubled quotes read as one.
std::optional<std::string> unquoted(std::string_view v) {
    // One quote character alone would be both the first and the last character, so two characters
    // are the least that can be a quoted text.
    if (v.size() < 2) return std::nullopt;
    const char q = v.front();
    if ((q != '\'' && q != '"') || v.back() != q) return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == q) {
            // A doubled quote counts as a pair only if its second half is not the closing quote.
            // 'it''s' gives it's, but in 'a'' the quote after a would pair with the last
            // character, so the text is refused.
            if (i + 2 < v.size() && v[i + 1] == q) {
                out += q;
                ++i;
                continue;
            }
            return std::nullopt;  // a quote that closes the text before its end
        }
        out += v[i];
    }
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) { return st::join(items, sep); }

// Words that are operators or values of a comparison, never variables.
bool is_reserved_value_word(std::string_view word) {
    for (std::string_view w : {"LIKE", "ILIKE", "IN", "NULL", "TRUE", "FALSE", "TODAY", "NOW"})
        if (ascii_word_equal_ci(word, w)) return true;
    return false;
}

}  // namespace

// ---- the comparison tokens ----

enum class TokenKind { quoted, number, word, symbol };

// The kind has to be tested together with the text: a quoted '(' and a real bracket both have the
// text "(", and only the kind tells them apart.
struct Token {
    TokenKind kind;
    std::string text;  // for a quoted text, its content
};

namespace {

// Reads the text once from left to right and tries quotes, then numbers, then words, then symbols.
// The comparison >= 'a''b' gives the symbol >= and the quoted text a'b. Blanks outside quotes
// separate tokens and leave no trace.
std::vector<Token> comparison_tokens(std::string_view m) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < m.size()) {
        const char c = m[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            std::string content;
            std::size_t j = i + 1;
            bool closed = false;
            // Only the quote character that opened the text can close it; the other kind is
            // ordinary content. Two in a row stand for one, and reaching the end without a closing
            // quote is an error, not a shorter value.
            while (j < m.size()) {
                if (m[j] == c) {
                    if (j + 1 < m.size() && m[j + 1] == c) {
                        content += c;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                content += m[j++];
            }
            if (!closed) throw ConversionError("Unterminated quoted value in the comparison: " + std::string(m));
            out.push_back({TokenKind::quoted, std::move(content)});
            i = j;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        // A sign belongs to a number only at the start or after a symbol, so > -5 gives the symbol
        // > and the number -5. In 3 -5 the sign follows a number and becomes a symbol of its own;
        // comparison() then refuses the tokens left over after 3.
        if (digit || ((c == '-' || c == '+') && i + 1 < m.size() && m[i + 1] >= '0' && m[i + 1] <= '9' &&
                      (out.empty() || out.back().kind == TokenKind::symbol))) {
            std::size_t j = i + 1;
            while (j < m.size() && ((m[j] >= '0' && m[j] <= '9') || m[j] == '.')) ++j;
            std::string text(m.substr(i, j - i));
            // The loop above takes any run of digits and dots, so the text is checked as a whole
            // here. The second test refuses a number that runs on into a word, such as 12ab,
            // instead of cutting it into two tokens.
            if (!native::number_literal(text) || word_run_end(m, j) != j)
                throw ConversionError("Not a number in the comparison: " + std::string(m));
            out.push_back({TokenKind::number, std::move(text)});
            i = j;
            continue;
        }
        // A word: a run of word characters.
        const std::size_t j = word_run_end(m, i);
        if (j > i) {
            out.push_back({TokenKind::word, std::string(m.substr(i, j - i))});
            i = j;
            continue;
        }
        // Two-character operators are tried before single characters, otherwise >= would come out
        // as > and =. The tokens <> and != are read whole although comparison() accepts neither,
        // so its error message names the complete operator.
        if (i + 1 < m.size()) {
            const std::string_view two = m.substr(i, 2);
            if (two == ">=" || two == "<=" || two == "<>" || two == "!=") {
                out.push_back({TokenKind::symbol, std::string(two)});
                i += 2;
                continue;
            }
        }
        const auto b = static_cast<unsigned char>(m[i]);
        // The lead byte of a UTF-8 sequence gives its length: 0xC3 >> 5 is 6, so two bytes; 0xE2
        // >> 4 is 14, so three; 0xF0 >> 3 is 30, so four. Any other byte counts as one, which
        // keeps the loop moving. A sequence cut off by the end of the text is clipped by substr().
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        out.push_back({TokenKind::symbol, std::string(m.substr(i, len))});
        i += len;
    }
    return out;
}

}  // namespace

// ---- lookups ----

Lookup lookup(std::string_view variable, const VarMap& map) {
    // The first row with the name wins. A sub-query's map starts with the rows of the query around
    // it, so these are found before rows added later. The comparison is exact, including case.
    for (const MapRow& r : map)
        if (r.variable_name == variable)
            return Lookup{r.entity_type_or_attribute_name, r.variable_type, r.subject_variable_name, r.context};
    // A name without a row comes back as itself with an empty type. Type names such as Person
    // therefore pass through lookup() unchanged, and callers recognise an unknown variable, an
    // operator or a plain value by the empty type.
    return Lookup{std::string(variable), "", "", ""};
}

// ---- sections, clauses and triplets ----

std::vector<std::optional<std::string>> Converter::sections(std::string_view rql) {
    st::SectionTokens tokens = st::section_tokens(rql);
    // Words marked as non-ASCII get their section code anew from the upper case that r_ supplies.
    // This has to happen before parse_sections(), which works from the codes.
    for (std::size_t i : tokens.unicode_words) tokens.codes[i] = st::section_code(r_.unicode_upper(tokens.words[i]));
    const st::Sections parsed = st::parse_sections(tokens);
    return std::vector<std::optional<std::string>>(parsed.begin(), parsed.end());
}

std::vector<std::string> Converter::clause_texts(std::string_view text, std::string_view keyword, long long offset,
                                                 std::vector<std::string>* keywords_with_modifiers) {
    st::Words words = st::clause_words(text);
    // The upper-case forms of the marked words are replaced before obtain_clauses() runs, since
    // the keyword search works on the prepared words and not on the raw text.
    for (std::size_t i : words.unicode_words) words.upper[i] = r_.unicode_upper(words.words[i]);
    st::ClauseQuery query;
    query.keyword = std::string(keyword);
    query.level_offset = offset;
    if (auto d = st::default_delimiters(keyword)) query.delimiters = *d;
    std::vector<std::string> out;
    for (const st::Clause& c : st::obtain_clauses(words, query)) {
        out.push_back(c.text);
        // Pushed in step with the clause text, so entry k of this list belongs to entry k of the
        // result. The caller may pass null when it has no use for the modifiers.
        if (keywords_with_modifiers) keywords_with_modifiers->push_back(c.keyword_with_modifiers);
    }
    return out;
}

std::vector<Triplet> Converter::where_triplets(const std::optional<std::string>& where) {
    std::vector<Triplet> out;
    if (!where || where->empty()) return out;
    std::string text = *where;
    // A leading WHERE keyword (as written, in upper case) goes.
    std::size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\n' || text[p] == '\t' || text[p] == '\r' ||
                               text[p] == '\f' || text[p] == '\v'))
        ++p;
    // The boundary tests keep a longer word that merely begins with WHERE from being cut. The
    // blanks before the keyword go with it, as the erase starts at 0.
    if (text.compare(p, 5, "WHERE") == 0 && is_word_boundary(text, p) && is_word_boundary(text, p + 5))
        text.erase(0, p + 5);
    // Commas inside brackets do not end a statement, so X age IN (1, 2) stays one part and
    // comparison() gets its whole list.
    for (const std::string& part : st::split_within_levels(text, {1}, {","}, {"("}, {")"})) {
        // Parts that hold a sub-query are no triplets; find_sub_clauses() picks those up from the
        // full query text.
        if (contains_whole_word_ci(part, "EXISTS") || contains_whole_word_ci(part, "UNION")) continue;
        const std::vector<std::string> w = split_blank(st::strip_ws(part));
        Triplet t;
        // An empty part between two commas still gives a triplet, with its fields empty.
        // check_variables() and the WHERE loop of convert() both skip such a triplet.
        t.subject = w[0];
        if (w.size() > 1) t.relation = py_lower(w[1], r_);
        if (w.size() > 2) {
            // The object is also the first word of the modifiers. X age >= 30 gives the object >=
            // and the modifiers ">= 30"; X name N ILIKE 'a%' gives the object N and the modifiers
            // "N ILIKE 'a%'". Joining with the same single blank the text was split at restores
            // runs of blanks inside a value.
            t.object = w[2];
            t.modifiers = join(std::vector<std::string>(w.begin() + 2, w.end()), " ");
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Resolves both ends of a triplet through the map and changes the triplet on the way: the optional
// marker is moved from the name into a flag. Callers that still need the triplet as written hand
// in a copy, as the FROM and WHERE loops do.
SvoNames Converter::svo_names(Triplet& t, const VarMap& map) {
    SvoNames n;
    n.relation = t.relation;
    t.subject_is_optional = !t.subject.empty() && t.subject.back() == '?';
    if (t.subject_is_optional) t.subject.pop_back();
    t.object_is_optional = !t.object.empty() && t.object.back() == '?';
    if (t.object_is_optional) t.object.pop_back();
    const Lookup s = lookup(t.subject, map);
    n.subject_name = s.name;
    n.subject_type = s.type;
    const Lookup o = lookup(t.object, map);
    // The object name is set only for an object the map knows. For an operator or a value the name
    // and type stay empty; convert() finds that case by its own lookup, and sentence() leaves such
    // a statement out.
    n.object_type = o.type;
    if (o.type == "entity_type") {
        n.object_name = o.name;
    } else if (o.type == "entity_attribute") {
        n.object_name = o.name;
        n.modifiers = t.modifiers;
    }
    return n;
}

// ---- the variable map ----

VarMap Converter::map_variables(const std::vector<Triplet>& triplets,
                                const std::vector<std::optional<std::string>>& secs, VarMap map) {
    // Without a WHERE section there is nothing to learn from, and the map goes back as it came,
    // with any outer rows in it.
    if (!present(secs, "WHERE")) return map;
    auto has_row = [&](const std::string& v) {
        return std::any_of(map.begin(), map.end(), [&](const MapRow& r) { return r.variable_name == v; });
    };
    // The order of the statements counts, because a triplet is read with the rows that earlier
    // ones added. In X is Person, X name N the second statement finds X as a Person and can look
    // up name on that type.
    for (const Triplet& t : triplets) {
        // Operators, quoted values and reserved words bind nothing. If NULL in X name NULL were
        // taken for a variable, it would get an attribute row, and the WHERE loop would then write
        // no IS NULL condition for it.
        if (!st::is_variable_name(t.object) || is_reserved_value_word(t.object)) continue;
        std::string subject_type = lookup(t.subject, map).name;
        if (auto matched = r_.subject_entity_type(subject_type)) subject_type = *matched;
        std::string subject_side, object_side;
        bool found = false;
        // A type statement needs no relation search: the object names the type for both sides. X
        // is Person gives X a row with the type Person, and Person a row that maps to itself.
        if (t.relation == "is" || t.relation == "is_instance_of") {
            const std::string v = lookup(t.object, map).name;
            subject_type = subject_side = object_side = v;
            found = true;
        } else {
            const std::string s = (subject_type.empty() || subject_type == " ") ? "*" : subject_type;
            const Lookup ol = lookup(t.object, map);
            // An object whose entity type is not known yet is searched for as "*", and the row
            // that is found then supplies its type.
            const std::string o = ol.type == "entity_type" ? ol.name : "*";
            RelationSearch res = r_.relation(s, t.relation, o);
            if (!res.found) res = r_.relation(o, t.relation, s);
            found = res.found;
            // With several matching rows, the sides of the last one are kept.
            for (const auto& [subject_row, object_row] : res.rows) {
                subject_side = subject_row;
                object_side = object_row;
            }
        }
        if (found) {
            // A name that already has a row gets no second entity row, so the type found first
            // stays, including one inherited from an outer query. Attribute rows below are added
            // without this test.
            const bool subject_known = has_row(t.subject);
            const bool object_known = has_row(t.object);
            if (!subject_known) map.push_back({t.subject, t.subject, subject_side, "entity_type", "inner_scope"});
            if (!object_known) map.push_back({t.subject, t.object, object_side, "entity_type", "inner_scope"});
        }
        if (auto attribute = r_.attribute(subject_type, t.relation))
            map.push_back({t.subject, t.object, py_lower(*attribute, r_), "entity_attribute", "inner_scope"});
    }
    return map;
}

std::string Converter::column_of_attribute_variable(const std::string& variable, const VarMap& map) {
    // The last attribute row of the variable decides here, while lookup() takes the first row of a
    // name.
    const MapRow* last = nullptr;
    for (const MapRow& r : map)
        if (r.variable_name == variable && r.variable_type == "entity_attribute") last = &r;
    if (!last) throw ConversionError("'" + variable + "' is neither a value nor an attribute variable");
    // Goes from the variable to its owner and on to the owner's type. With the rows X as Person
    // and N as name of X, the variable N becomes "X." followed by the column that r_ gives for
    // name on Person.
    const std::string owner_type = lookup(last->subject_variable_name, map).name;
    const auto column = r_.column(owner_type, last->entity_type_or_attribute_name);
    if (!column)
        throw ConversionError("The attribute variable " + variable + " names no column: " + owner_type + "." +
                              last->entity_type_or_attribute_name);
    return last->subject_variable_name + "." + *column;
}

// Puts the owning column in place of each attribute variable that occurs in the text as a whole
// word. A variable bound several times is listed once.
std::string Converter::replace_variables(std::string_view text, const VarMap& map) {
    std::vector<std::pair<std::string, std::string>> table;
    for (const MapRow& r : map) {
        if (r.variable_type != "entity_attribute") continue;
        if (std::none_of(table.begin(), table.end(), [&](const auto& e) { return e.first == r.variable_name; }))
            table.emplace_back(r.variable_name, std::string());
    }
    std::string out(text);
    for (auto& [variable, value] : table) {
        // Replacing the word with nothing and comparing serves as the test for its presence. A
        // variable that is not in the text is never resolved, so one without a column raises no
        // error here.
        if (replace_whole_word(out, variable, "") == out) continue;  // not in the text
        value = column_of_attribute_variable(variable, map);
        out = replace_whole_word(out, variable, value);
    }
    return out;
}

// ---- values ----

std::string Converter::value_literal(const std::string& model, const std::string& attribute, const Token& token,
                                     const VarMap& map) {
    // The token kind decides before the spelling does: a quoted 'TODAY' is formatted as text,
    // while the bare word TODAY is the date. Formatting for the column's type is left to
    // r_.format_value().
    switch (token.kind) {
        case TokenKind::quoted:
            return r_.format_value(model, attribute, token.text);
        case TokenKind::number:
            return r_.format_value(model, attribute, token.text);
        case TokenKind::word: {
            const std::string up = upper_ascii(token.text);
            // Returned bare and unformatted, because comparison() recognises this exact text and
            // writes IS NULL for it.
            if (ascii_word_equal_ci(token.text, "NULL")) return "NULL";
            if (ascii_word_equal_ci(token.text, "TRUE") || ascii_word_equal_ci(token.text, "FALSE"))
                return r_.format_value(model, attribute, up);
            if (ascii_word_equal_ci(token.text, "TODAY")) return r_.format_value(model, attribute, "today()");
            if (ascii_word_equal_ci(token.text, "NOW")) return r_.format_value(model, attribute, "now");
            // Tried after the reserved words, so none of them can be taken for a variable. A word
            // that is neither falls out of the switch and is refused as no value.
            if (st::is_variable_name(token.text)) return column_of_attribute_variable(token.text, map);
            break;
        }
        case TokenKind::symbol:
            break;
    }
    throw ConversionError("Not a value: " + token.text);
}

// Writes one condition on the column that the relation word names on the subject's type. The
// modifiers hold an optional operator and one value: X age >= 30 gives X.column >= value, and X
// name 'Ann', without an operator, gives an equality.
std::string Converter::comparison(const Triplet& t, const SvoNames& n, const VarMap& map) {
    const std::string& attribute = t.relation;
    const auto column = r_.column(n.subject_name, attribute);
    if (!column) throw ConversionError("'" + attribute + "' is no attribute of " + n.subject_name + " (" + t.subject +
                                       " " + attribute + " " + t.modifiers + ")");
    const std::vector<Token> tokens = comparison_tokens(t.modifiers);
    std::size_t i = 0;
    std::string op = "=";
    bool word_operator = false;
    if (!tokens.empty()) {
        const Token& first = tokens[0];
        // Other symbols are not consumed, so i stays 0 and the symbol is then read as the value;
        // value_literal() refuses it there.
        if (first.kind == TokenKind::symbol &&
            (first.text == ">=" || first.text == "<=" || first.text == ">" || first.text == "<" || first.text == "=")) {
            op = first.text;
            i = 1;
        } else if (first.kind == TokenKind::word) {
            for (std::string_view w : {"LIKE", "ILIKE", "IN"}) {
                if (ascii_word_equal_ci(first.text, w)) {
                    // The operator is taken from the list and not from the query, so like in any
                    // case is written as LIKE and the tests on op below can compare exactly.
                    op = std::string(w);
                    word_operator = true;
                    i = 1;
                }
            }
        }
    }
    std::string value;
    if (op == "IN") {
        if (i >= tokens.size() || tokens[i].text != "(" || tokens[i].kind != TokenKind::symbol)
            throw ConversionError("IN needs a bracketed list: " + t.modifiers);
        ++i;
        std::vector<std::string> items;
        while (true) {
            if (i >= tokens.size()) throw ConversionError("Unclosed IN list: " + t.modifiers);
            // An item is required after the opening bracket and after a comma. IN () and IN (1,)
            // both reach value_literal() with the closing bracket, which it refuses as no value.
            items.push_back(value_literal(n.subject_name, attribute, tokens[i++], map));
            if (i >= tokens.size()) throw ConversionError("Unclosed IN list: " + t.modifiers);
            if (tokens[i].kind == TokenKind::symbol && tokens[i].text == ",") {
                ++i;
                continue;
            }
            if (tokens[i].kind == TokenKind::symbol && tokens[i].text == ")") {
                ++i;
                break;
            }
            throw ConversionError("Not a value list: " + t.modifiers);
        }
        value = "(" + join(items, ", ") + ")";
    } else {
        if (i >= tokens.size()) throw ConversionError("A comparison without a value: " + t.modifiers);
        value = value_literal(n.subject_name, attribute, tokens[i++], map);
    }
    // Whatever follows the value is an error and is not dropped, so X age 5 6 is refused instead
    // of becoming a comparison with 5.
    if (i != tokens.size()) throw ConversionError("A comparison holds one operator and one value: " + t.modifiers);
    (void)word_operator;
    const std::string target = t.subject + "." + *column;
    // In SQL a comparison with NULL by = is never true, so it has to be written as IS NULL. An IN
    // list does not come this way, as its value starts with a bracket.
    if (value == "NULL") {
        if (op != "=") throw ConversionError("NULL is compared with = only: " + t.modifiers);
        return target + " IS NULL";
    }
    // ILIKE, which not every database has, as a LIKE of both sides in lower case.
    if (op == "ILIKE") return "LOWER(" + target + ") LIKE LOWER(" + value + ")";
    return target + " " + op + " " + value;
}

// ---- sub-clauses ----

std::vector<SubClause> Converter::identify_sub_clauses(std::string_view rql, int level) {
    // convert() calls the search and the logging separately, because it uses one list of found
    // clauses for both of its cuts.
    std::vector<SubClause> out = find_sub_clauses(rql);
    log_sub_clauses(out, level);
    return out;
}

std::vector<SubClause> Converter::find_sub_clauses(std::string_view rql) {
    // The text is cut into words once for the four kinds.
    st::Words words = st::clause_words(rql);
    for (std::size_t i : words.unicode_words) words.upper[i] = r_.unicode_upper(words.words[i]);
    auto clauses_of = [&](std::string_view keyword) {
        st::ClauseQuery query;
        query.keyword = std::string(keyword);
        if (auto d = st::default_delimiters(keyword)) query.delimiters = *d;
        return st::obtain_clauses(words, query);
    };
    std::vector<SubClause> out;
    // The result is ordered by kind and not by place in the text: BEING, plain sub-clauses, UNION,
    // EXISTS. extract_found() writes the SQL in this order, so a bracketed FROM comes before the
    // unions.
    for (const st::Clause& c : clauses_of("BEING")) out.push_back({"FROM", c.text, "", "", ""});
    for (const st::Clause& c : clauses_of(st::kSubClause)) out.push_back({"", c.text, "", "", ""});
    for (const st::Clause& c : clauses_of("UNION")) out.push_back({"UNION", c.text, "", "", ""});
    for (const st::Clause& c : clauses_of("EXISTS")) out.push_back({c.keyword_with_modifiers, c.text, "", "", ""});
    for (SubClause& c : out) {
        if (!c.original.empty()) {
            // Of the clauses found one level further in, the first is the content. If there is
            // none, the content is empty.
            const std::vector<std::string> inner = clause_texts(c.original, st::kSubClause, 1);
            c.content = inner.empty() ? std::string() : inner.front();
        }
        // The body of EXISTS is a list of conditions and no full query, so it is made into one. X
        // is Person becomes Any 1 WHERE X is Person, which convert() turns into a SELECT 1.
        c.complete = c.clause_type.find("EXISTS") != std::string::npos ? "Any 1 WHERE " + c.content : c.content;
    }
    return out;
}

void Converter::log_sub_clauses(const std::vector<SubClause>& out, int level) {
    if (!out.empty() && r_.log_enabled()) {
        r_.log({""});
        r_.log({underscores(87)});
        r_.log({underscores(87)});
        r_.log({"In the recursion_level:", std::to_string(level)});
        r_.log({"Created these sub_query_clauses:"});
        for (const SubClause& c : out) {
            r_.log({underscores(83)});
            r_.log({"CLAUSE_TYPE:", c.clause_type});
            r_.log({"COMPLETE_CLAUSE_FOR_CONTENT:", c.complete});
            r_.log({underscores(83)});
        }
        r_.log({underscores(87)});
        r_.log({underscores(87)});
        r_.log({""});
    }
}

std::pair<std::string, std::string> Converter::extract_sub_queries(std::string_view rql, std::string without,
                                                                   int level, const VarMap& map) {
    return extract_found(identify_sub_clauses(rql, level), std::move(without), level, map);
}

// Converts the clauses by calling convert() one level deeper and removes their text from the
// query. The list is taken by value: the SQL is stored in the copy, so convert() can pass the same
// found clauses first for the log and then for the result.
std::pair<std::string, std::string> Converter::extract_found(std::vector<SubClause> clauses, std::string without,
                                                             int level, const VarMap& map, bool log_only) {
    std::string joined;
    // Counts only the sub-queries in FROM, so their aliases are being_1, being_2 and so on within
    // one query.
    int being = 0;
    const int inner_level = level + 1;
    for (SubClause& c : clauses) {
        if (!st::strip_ws(c.complete).empty()) {
            if (!log_only) {
                // The map given here is the one of the surrounding query, which is how a sub-query
                // can name that query's variables.
                c.sql = convert(c.complete, &map, inner_level, true);
            } else {
                // Converted for the log only, without the variables of the query around it: a sub-query
                // that names them is refused here, and its SQL is left empty. The conversion that counts
                // is made again with those variables, and its refusal is the one that is reported.
                try {
                    c.sql = convert(c.complete, &map, inner_level, true);
                } catch (const ConversionError&) {
                    c.sql.clear();
                } catch (const py::value_error&) {
                    c.sql.clear();
                } catch (py::error_already_set& e) {
                    // A ValueError raised in Python code arrives as error_already_set and is not
                    // caught as py::value_error, so it needs this branch. Other Python errors are
                    // passed on even when the conversion is only for the log.
                    if (!e.matches(PyExc_ValueError)) throw;
                    c.sql.clear();
                }
            }
            // Only the first occurrence is removed. A text from which the clause has already been
            // cut is left as it is, which is the usual case when convert() hands in the result of
            // its first cut.
            const std::size_t at = without.find(c.original);
            if (at != std::string::npos) without.erase(at, c.original.size());
        }
        // A sub-query in FROM is named, as every database but SQLite requires.
        const std::string alias = c.clause_type == "FROM" ? " as being_" + std::to_string(++being) : "";
        joined += "\n" + c.clause_type + "(" + "\n" + c.sql + ")" + alias + "\n";
    }
    if (!clauses.empty() && r_.log_enabled()) {
        r_.log({""});
        r_.log({underscores(90)});
        r_.log({underscores(90)});
        r_.log({"Created these sub_query_clause in recursion_level:", std::to_string(inner_level)});
        for (const SubClause& c : clauses) {
            r_.log({underscores(86)});
            r_.log({"CLAUSE_TYPE:", c.clause_type});
            r_.log({"COMPLETE_CLAUSE_FOR_CONTENT:"});
            r_.log({c.complete});
            r_.log({"SQL_STRING:"});
            r_.log({c.sql});
            r_.log({underscores(86)});
        }
        r_.log({underscores(90)});
        r_.log({""});
        r_.log({underscores(90)});
        r_.log({"sub_query_clauses_sql_string:", joined});
        r_.log({underscores(90)});
        r_.log({underscores(90)});
    }
    // The first string is the SQL to append, the second the RQL that remains.
    return {joined, without};
}

// ---- the conversion ----

namespace {

// A constant of the selection: a number or a quoted text, written as an SQL literal.
std::string selection_constant(const std::string& text) {
    // A number goes through only if number_literal() gives back the very same text. A quoted text
    // is read into its content and quoted again, so a double-quoted text too ends up as an SQL
    // string literal.
    if (auto number = native::number_literal(text); number && *number == text) return text;
    if (auto content = unquoted(text)) return native::quote_string_literal(*content, native::QuoteStyle::Standard);
    throw ConversionError("Not a constant of the selection: " + text);
}

std::string checked_function(const std::optional<std::string>& f) {
    // Without a function the result is empty, and the callers leave out the brackets around the
    // selected item as well.
    if (!f) return "";
    if (!is_aggregate(*f)) throw ConversionError("Unsupported function in the selection: " + *f);
    return *f;
}

// A GROUP BY or ORDER BY segment: a variable, with ASC or DESC.
void check_ordering_segment(const Segment& s, std::string_view keyword) {
    // The segment text may hold the direction, so it is split first: N and N DESC pass, while N
    // DESC M and an aggregate such as COUNT(N) are refused.
    const std::vector<std::string> w = st::split_ws(s.variable_name);
    const bool ok = !s.function && !w.empty() && w.size() <= 2 && st::is_variable_name(w[0]) &&
                    (w.size() == 1 || ascii_word_equal_ci(w[1], "ASC") || ascii_word_equal_ci(w[1], "DESC"));
    if (!ok) throw ConversionError(std::string(keyword) + " takes variables only: " + s.variable_name);
}

// The text of a section after its keyword (its first word).
std::string_view after_first_word(std::string_view text) {
    // The result is a view into the argument and usually begins with the blank after the keyword,
    // which callers strip. A text of one word gives an empty view.
    std::size_t p = 0;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    while (p < text.size() && !std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    return text.substr(p);
}

// The variable a SET statement updates: the first word of its first assignment.
std::string set_head_variable(std::string_view text) {
    // For SET X age 31, X name 'Ann' the text before the first comma is X age 31, and its first
    // word is X. A section without assignments gives an empty name, which convert() reports.
    std::string_view head = after_first_word(text);
    head = head.substr(0, head.find(','));
    head = st::strip_ws(head);
    return std::string(head.substr(0, head.find(' ')));
}

// The head of an INSERT statement (Person X), split at blanks, and what follows its colon.
struct InsertHead {
    std::vector<std::string> words;
    std::optional<std::string> assignments;  // nothing without a colon
};

// INSERT Person X: X name 'Ann' gives the words Person and X, and the assignments INSERT X name
// 'Ann'. Without a colon the whole rest counts as the head.
InsertHead insert_head(std::string_view text) {
    const std::string_view rest = after_first_word(text);
    const std::size_t colon = rest.find(':');
    InsertHead out{split_blank(st::strip_ws(rest.substr(0, colon))), std::nullopt};
    // The keyword is put in front again because variable_segments() is given section texts that
    // begin with their keyword; SET, ANY and the ordering sections are passed the same way.
    if (colon != std::string_view::npos) out.assignments = "INSERT " + std::string(rest.substr(colon + 1));
    return out;
}

// A variable is written into the SQL as an alias and as a qualifier: it must be a name (with the
// optional marker after it).
void check_variable(const std::string& word, std::string_view role) {
    std::string_view name = word;
    if (!name.empty() && name.back() == '?') name.remove_suffix(1);
    if (!st::is_variable_name(name))
        throw ConversionError("'" + word + "' is no variable name (" + std::string(role) + ")");
}

}  // namespace

// Runs on the sections before any SQL is built from them, so a malformed name is refused before it
// can become an alias or a qualifier. Missing parts, such as an INSERT without a variable, are
// passed over here and reported by convert().
void Converter::check_variables(const std::vector<std::optional<std::string>>& parsed,
                                const std::vector<Triplet>& triplets) {
    for (const Triplet& t : triplets) {
        if (t.subject.empty() && t.relation.empty()) continue;  // an empty statement between two commas
        const std::string written = t.subject + " " + t.relation + " " + t.modifiers;
        const std::string statement(st::strip_ws(written));
        check_variable(t.subject, "the subject of '" + statement + "'");
        // The object of a type statement names a type; any other object is a variable or a value,
        // and a value is read by the rules of the comparison.
        if ((t.relation == "is" || t.relation == "is_instance_of") && !t.object.empty())
            check_variable(t.object, "the object of '" + statement + "'");
    }
    if (present(parsed, "SET")) {
        const std::string& text = section(parsed, "SET");
        const std::string variable = set_head_variable(text);
        if (!variable.empty()) check_variable(variable, "the variable of SET");
        // The first word of an assignment is its variable, so it is held to the same rule as the
        // variable in the head.
        for (const Segment& a : variable_segments(text)) {
            const std::vector<std::string> w = st::split_ws(a.variable_name);
            if (!w.empty()) check_variable(w[0], "the variable of the assignment '" + a.variable_name + "'");
        }
    }
    if (present(parsed, "INSERT")) {
        const InsertHead head = insert_head(section(parsed, "INSERT"));
        if (head.words.size() >= 2) check_variable(head.words[1], "the variable of INSERT");
        if (head.assignments)
            for (const Segment& a : variable_segments(*head.assignments)) {
                const std::vector<std::string> w = st::split_ws(a.variable_name);
                if (!w.empty()) check_variable(w[0], "the variable of the assignment '" + a.variable_name + "'");
            }
    }
}

// Finds the sub-clauses, cuts them out, builds the variable map from what is left, converts the
// sub-queries with that map, and then writes the SQL in the order the language needs. Sub-queries
// come back into this method through extract_found() with level + 1, so maps grow inwards and
// errors travel outwards.
std::string Converter::convert(std::string_view rql, const VarMap* outer, int level, bool returning) {
    // Bounds the recursion, which otherwise would go as deep as the query is nested.
    if (level > kMaxNesting)
        throw ConversionError("The RQL query nests sub-queries deeper than " + std::to_string(kMaxNesting) + " levels");

    VarMap start;
    if (outer) {
        start = *outer;
        // Only the copy is marked. The FROM loop lists tables for inner_scope variables alone, so
        // a sub-query refers to the outer query's row of X and does not open X's table a second
        // time.
        for (MapRow& r : start) r.context = "outer_scope";
    }
    // First cut: the query without its sub-clauses, to learn this query's own variables. Its
    // sub-queries are converted by the second cut, which hands them this query's map.
    std::string text_without(rql);
    const std::vector<SubClause> found = find_sub_clauses(rql);
    log_sub_clauses(found, level);
    for (const SubClause& c : found) {
        if (st::strip_ws(c.complete).empty()) continue;
        const std::size_t at = text_without.find(c.original);
        if (at != std::string::npos) text_without.erase(at, c.original.size());
    }
    const auto first_sections = sections(text_without);
    // The second index is the same vector's WHERE slot, still an optional; where_triplets() gives
    // an empty list for an absent section.
    const std::vector<Triplet> first_triplets = where_triplets(first_sections[idx("WHERE")]);
    check_variables(first_sections, first_triplets);
    // The first cut also converts each sub-query with the map the call started with, for the log:
    // its SQL is dropped. Only down to the levels the conversion log shows (the conversions it makes
    // are at levels 1 to 3), since each level of it doubles the work of the levels below.
    if (!found.empty() && level <= kLoggedFirstCutLevel && r_.log_enabled())
        extract_found(found, std::string(rql), level, start, true);
    const VarMap accumulated = map_variables(first_triplets, first_sections, start);
    log_sub_clauses(found, level);
    // Uses the full map of this query, so errors raised by a sub-query are real here and leave the
    // method.
    auto [sub_sql, without] = extract_found(found, text_without, level, accumulated);

    // Without a cut in the second pass the text is the first pass's, and so are its sections.
    const bool cut_again = without != text_without;
    const auto parsed = cut_again ? sections(without) : first_sections;
    if (present(parsed, "DELETE")) throw ConversionError("DELETE statements are not converted");
    std::vector<Triplet> triplets = cut_again ? where_triplets(parsed[idx("WHERE")]) : first_triplets;
    if (cut_again) check_variables(parsed, triplets);
    // A separate copy, because INSERT adds a row for its new variable. The selection and the SET
    // values read the map without that row; FROM, WHERE and the ordering read this one.
    VarMap vmap = accumulated;
    std::string sql;
    const bool any = present(parsed, "ANY");
    const bool distinct = present(parsed, "DISTINCT");

    // Selection.
    std::vector<std::string> items;
    // With a WITH section the selected variables are columns that the sub-query in FROM already
    // provides under their own names. They are written bare, without a table or column lookup:
    // COUNT of N gives COUNT(N) as N.
    if (present(parsed, "WITH")) {
        for (const Segment& s : variable_segments(section(parsed, "ANY"))) {
            const std::string f = checked_function(s.function);
            const std::string open = f.empty() ? "" : "(", close = f.empty() ? "" : ")";
            if (st::is_variable_name(s.variable_name))
                items.push_back(f + open + s.variable_name + close + " as " + s.variable_name + " ");
            else
                items.push_back(f + open + selection_constant(s.variable_name) + close);
        }
    } else if (any) {
        for (const Segment& s : variable_segments(section(parsed, "ANY"))) {
            const std::string f = checked_function(s.function);
            const std::string open = f.empty() ? "" : "(", close = f.empty() ? "" : ")";
            const std::string& v = s.variable_name;
            if (!st::is_variable_name(v)) {
                items.push_back(f + open + selection_constant(v) + close);
                continue;
            }
            const Lookup l = lookup(v, accumulated);
            if (l.type == "entity_type") {
                // The type name is looked up once more in case it has a row of its own. A name
                // without a row comes back unchanged.
                const std::string type_name = lookup(l.name, accumulated).name;
                if (!r_.has_model(type_name))
                    throw ConversionError("The entity type " + type_name + " of " + v + " has no host model");
                // The host model's key is used where it has one, and cw_eid otherwise. The alias
                // keeps the variable's name on the result column.
                const std::string key = r_.primary_key(type_name).value_or("cw_eid");
                items.push_back(f + open + v + "." + key + close + " as " + v + " ");
            } else if (l.type == "entity_attribute") {
                // For N from X name N the subject is X: the type of X and the attribute name give
                // the column, and the item becomes X.column as N.
                const std::string owner_type = lookup(l.subject, accumulated).name;
                const auto column = r_.column(owner_type, l.name);
                if (!column) throw ConversionError("The attribute " + l.name + " of " + owner_type + " has no column");
                items.push_back(f + open + l.subject + "." + *column + close + " as " + v + " ");
            }
        }
    }
    if (!items.empty()) sql += "SELECT " + std::string(distinct ? "DISTINCT " : "") + join(items, ", ") + "\n";

    // Write statements.
    std::string set_variable;
    // The order of the tests decides the meaning: 'NULL' in quotes is text, the bare word NULL is
    // the SQL null. SET allows variables, so a bound name becomes its column; INSERT does not, so
    // a bare name there is formatted as a value.
    auto assignment_value = [&](const std::string& model, const std::string& attribute, const std::string& value,
                                bool variables) -> std::string {
        if (auto content = unquoted(value)) return r_.format_value(model, attribute, *content);
        if (st::is_variable_name(value)) {
            for (std::string_view w : {"NULL", "TRUE", "FALSE", "TODAY", "NOW"})
                if (ascii_word_equal_ci(value, w)) return value_literal(model, attribute, Token{TokenKind::word, value}, vmap);
            if (variables) return column_of_attribute_variable(value, accumulated);
        }
        return r_.format_value(model, attribute, value);
    };
    if (present(parsed, "SET")) {
        const std::string& text = section(parsed, "SET");
        set_variable = set_head_variable(text);
        std::vector<Segment> assignments = variable_segments(text);
        if (assignments.empty() || set_variable.empty()) throw ConversionError("A SET statement without assignments");
        // The type comes from the map, so the WHERE section or an outer query has to say what the
        // variable is: SET X age 31 WHERE X is Person finds X as a Person.
        const Lookup l = lookup(set_variable, accumulated);
        if (l.type != "entity_type" || !r_.has_model(l.name))
            throw ConversionError("SET names no entity variable of a host model: " + set_variable);
        std::vector<std::string> assigned;
        for (const Segment& a : assignments) {
            const std::vector<std::string> w = st::split_ws(a.variable_name);
            if (w.size() < 3) throw ConversionError("An assignment without a value: " + a.variable_name);
            // The first two words are the variable and the attribute; the rest is the value, put
            // together again because a quoted text such as 'Ann Lee' was split at its blank.
            const std::string value = join(std::vector<std::string>(w.begin() + 2, w.end()), " ");
            const auto column = r_.column(l.name, w[1]);
            if (!column) throw ConversionError("'" + w[1] + "' is no attribute of " + l.name);
            // The target column stands without a qualifier, while the value may be a qualified
            // column of another table.
            assigned.push_back(*column + " = " + assignment_value(l.name, w[1], value, true));
        }
        // Assigned and not appended, so a selection written before is replaced. The alias is the
        // RQL variable, which lets the WHERE conditions refer to the updated row as X.column.
        sql = "UPDATE  " + r_.table_name(l.name) + " as " + set_variable + "\n" + "SET \n" + join(assigned, "\n, ") + "\n";
    }
    if (present(parsed, "INSERT")) {
        const std::string& text = section(parsed, "INSERT");
        const InsertHead insert = insert_head(text);
        const std::vector<std::string>& head = insert.words;
        if (head.size() < 2) throw ConversionError("INSERT names no variable: " + text);
        const std::string& model_name = head[0];
        // The context is left empty on purpose of the test in the FROM loop: only inner_scope
        // variables get a table there, and the new row's table is already named by INSERT INTO.
        vmap.push_back({"", head[1], model_name, "entity_type", ""});
        if (!insert.assignments) throw ConversionError("An INSERT statement without assignments");
        const std::vector<Segment> assignments = variable_segments(*insert.assignments);
        if (assignments.empty()) throw ConversionError("An INSERT statement without assignments");
        if (!r_.has_model(model_name)) throw ConversionError("INSERT names no host model: " + model_name);
        std::vector<std::string> columns, values;
        for (const Segment& a : assignments) {
            const std::vector<std::string> w = st::split_ws(a.variable_name);
            if (w.size() < 3) throw ConversionError("An assignment without a value: " + a.variable_name);
            const auto column = r_.column(model_name, w[1]);
            if (!column) throw ConversionError("'" + w[1] + "' is no attribute of " + model_name);
            // Column and value are added in the same pass, so the two lists keep the same length
            // and order, which the VALUES form depends on.
            columns.push_back(*column);
            values.push_back(assignment_value(model_name, w[1],
                                              join(std::vector<std::string>(w.begin() + 2, w.end()), " "), false));
        }
        sql = "INSERT INTO " + r_.table_name(model_name) + "\n" + " (" + join(columns, "\n, ") + ")" + "\n\n" +
              "VALUES (" + join(values, "\n, ") + ")" + "\n";
    }
    const bool set = present(parsed, "SET");

    // FROM.
    std::vector<std::string> from;
    std::vector<std::pair<std::size_t, std::string>> relation_tables;
    auto add_from = [&](std::string entry) {
        // Several statements about X would otherwise list its table several times under one alias.
        // The first occurrence fixes the position.
        if (std::find(from.begin(), from.end(), entry) == from.end()) from.push_back(std::move(entry));
    };
    for (std::size_t i = 0; i < triplets.size(); ++i) {
        Triplet t = triplets[i];
        const SvoNames n = svo_names(t, vmap);
        if (n.subject_type == "entity_type" && lookup(t.subject, vmap).context == "inner_scope") {
            // An update already names the table of its own variable, so only the tables of other
            // variables are added; listing it again would bring in a second instance of the table.
            // In a selection the tables of both ends are listed.
            if ((any || (set && t.subject != set_variable)) && r_.has_model(n.subject_name))
                add_from(r_.table_name(n.subject_name) + " as " + t.subject);
        }
        if (n.object_type == "entity_type") {
            const std::string context = lookup(t.object, vmap).context;
            // A relation has a table only if its name is a host model. For a type statement or an
            // unknown relation nothing more is listed, not even the object's table.
            if (!r_.has_model(t.relation)) continue;
            if (context == "inner_scope" && (any || (set && t.object != set_variable)) && r_.has_model(n.object_name))
                add_from(r_.table_name(n.object_name) + " as " + t.object);
            const std::string table = r_.table_name(t.relation);
            add_from(table);
            // The triplet index is remembered so that the check after the WHERE loop can tell
            // which relation tables got a join condition.
            relation_tables.emplace_back(i, t.relation);
        }
    }
    if (!from.empty()) sql += "\nFROM \n" + join(from, "\n, ") + "\n";

    // WHERE.
    std::vector<std::string> conditions;
    std::set<std::size_t> joined;
    for (std::size_t i = 0; i < triplets.size(); ++i) {
        Triplet t = triplets[i];
        const SvoNames n = svo_names(t, vmap);
        const std::string object_type = lookup(t.object, vmap).type;
        // A known object that is no attribute variable makes the statement a relation between two
        // entities; an empty type means an operator or a value, handled by the next branch.
        if (object_type != "entity_attribute" && !object_type.empty()) {
            if (n.subject_name.empty() || t.object.empty() || n.object_type != "entity_type") continue;
            const std::string subject = capitalize(n.subject_name, r_);
            const std::string object = capitalize(n.object_name, r_);
            // Name, subject type and object type have to match a relation row together, all
            // without regard to case, and the first such row is used.
            for (const RelationRow& row : r_.relation_rows()) {
                if (!ascii_word_equal_ci(row.name, t.relation) && py_lower(row.name, r_) != py_lower(t.relation, r_))
                    continue;
                if (py_lower(row.subject, r_) != py_lower(subject, r_) || py_lower(row.object, r_) != py_lower(object, r_))
                    continue;
                const std::string& table = row.db_name;
                // For X works_for C this joins through the relation table: the key of X equals
                // eid_from and eid_to equals the key of C.
                conditions.push_back(t.subject + ".cw_eid = " + table + ".eid_from \n" + "and " + table +
                                     ".eid_to = " + t.object + ".cw_eid\n");
                joined.insert(i);
                break;
            }
        } else if (object_type.empty()) {
            if (t.subject.empty() && t.relation.empty()) continue;
            // A statement such as X age names an attribute but compares it with nothing. Refusing
            // it keeps a condition from vanishing, which would widen the result.
            if (t.object.empty())
                throw ConversionError("A statement without a value gives no condition: " + t.subject + " " + t.relation);
            conditions.push_back(comparison(t, n, vmap));
        } else {
            // An attribute binding (X name N) gives no condition, unless a comparison follows its
            // variable (X name N ILIKE 'a%'): that comparison is on the bound column.
            const std::vector<std::string> words = split_blank(t.modifiers);
            if (words.size() > 1) {
                Triplet rest = t;
                // The first word is the bound variable and is dropped: "N ILIKE 'a%'" becomes
                // "ILIKE 'a%'", a form that comparison() can read.
                rest.modifiers = join(std::vector<std::string>(words.begin() + 1, words.end()), " ");
                conditions.push_back(comparison(rest, n, vmap));
            }
        }
    }
    // A relation table in FROM without a join condition would combine its rows with those of the
    // other tables without restriction, so the query is refused.
    for (const auto& [i, relation] : relation_tables)
        if (!joined.count(i))
            throw ConversionError("The relation " + relation + " of '" + triplets[i].subject + " " + relation + " " +
                                  triplets[i].object + "' has no join condition between its entity types");
    // EXISTS sub-queries are joined to the conditions with AND: a query with no condition of its own
    // gets one that always holds.
    if (conditions.empty() && std::any_of(found.begin(), found.end(), [](const SubClause& c) {
            return c.clause_type.find("EXISTS") != std::string::npos && !st::strip_ws(c.complete).empty();
        }))
        conditions.push_back("1 = 1");
    if (!conditions.empty()) sql += "\nWHERE \n" + join(conditions, "\n and ") + "\n\n";

    const std::string before_sub_queries = sql;
    // Sub-query text stands after WHERE and before GROUP BY and ORDER BY. An EXISTS clause relies
    // on a condition standing just before it.
    sql += sub_sql;

    auto ordering = [&](std::string_view keyword, std::string_view sql_keyword) {
        if (!present(parsed, keyword)) return;
        std::vector<std::string> out;
        for (const Segment& s : variable_segments(section(parsed, keyword))) {
            check_ordering_segment(s, sql_keyword);
            // Looks up the whole segment. N alone is found and becomes its column; for ORDERBY N
            // DESC no row matches, so the text is written as it is and N refers to the alias given
            // in the selection.
            const Lookup l = lookup(s.variable_name, vmap);
            if (l.type == "entity_attribute") {
                const std::string owner_type = lookup(l.subject, vmap).name;
                const auto column = r_.column(owner_type, l.name);
                if (!column) throw ConversionError("The attribute " + l.name + " of " + owner_type + " has no column");
                out.push_back(l.subject + "." + *column);
            } else {
                out.push_back(s.variable_name);
            }
        }
        sql += "\n" + std::string(sql_keyword) + " " + join(out, ", ") + "\n";
    };
    // GROUP BY has to be written before ORDER BY, so the order of these two calls is fixed.
    ordering("GROUPBY", "GROUP BY");
    ordering("ORDERBY", "ORDER BY");

    // Applies to SET and INSERT only; a selection gets no such line whatever the flag says.
    if (returning && (set || present(parsed, "INSERT"))) sql += "\nRETURNING cw_eid, *";

    if (level >= 1 && level <= 3 && r_.log_enabled()) {
        const auto& where = parsed[idx("WHERE")];
        r_.log({underscores(90)});
        r_.log({"Created these SQL strings in recursion_level:", std::to_string(level)});
        r_.log({"rql_string:", std::string(rql)});
        r_.log({"rql_string_without_sub_query_clauses:"});
        r_.log({without});
        r_.log({" converted_sql_string_before_sub_queries:"});
        r_.log({before_sub_queries});
        r_.log({"sub_query_clauses_sql_string:"});
        r_.log({sub_sql});
        r_.log({" converted_sql_string:"});
        r_.log({sql});
        r_.log({"parsed_rql WHERE:"});
        r_.log({where ? *where : std::string("None")});
        r_.log({underscores(90)});
    }
    return sql;
}

// ---- the sentence wording ----

namespace {

std::string worded_modifiers(std::string text) {
    // An empty text counts as having an operator, so it stays empty and does not become "equal to
    // " with nothing after it.
    bool keyword = text.empty();
    for (std::string_view k : {">=", "<=", ">", "<", "=", "LIKE", "ILIKE"})
        if (text.find(k) != std::string::npos) keyword = true;
    if (!keyword) return "equal to " + text;
    text = st::replace_all(text, ">=", "larger or equal to");
    text = st::replace_all(text, "<=", "smaller or equal to");
    text = st::replace_all(text, ">", "larger than ");
    text = st::replace_all(text, "<", "smaller than ");
    text = st::replace_all(text, "=", "equal to ");
    text = st::replace_all(text, "ILIKE", "similar to ");
    text = st::replace_all(text, "LIKE", "equal to ");
    return text;
}

}  // namespace

// Describes a query in words, using the same sections, triplets and map as convert() but writing
// no SQL. It starts from an empty map, so it knows only the variables that this query introduces.
std::string Converter::sentence(std::string_view rql) {
    auto parsed = sections(rql);
    const std::string where =
        st::replace_all(st::replace_all(section(parsed, "WHERE"), "(", ""), ")", "");
    // The text without brackets is stored back because map_variables() checks the WHERE section
    // for presence.
    parsed[static_cast<std::size_t>(idx("WHERE"))] = where;
    const std::vector<Triplet> triplets = where_triplets(where);
    const VarMap map = map_variables(triplets, parsed, {});

    std::string scope = "all ";
    if (present(parsed, "LIMIT")) {
        const std::vector<std::string> w = st::split_ws(section(parsed, "LIMIT"));
        // Only a plain run of digits replaces the default: LIMIT 10 gives the scope 10, anything
        // else leaves "all ".
        if (w.size() > 1 && !w[1].empty() &&
            std::all_of(w[1].begin(), w[1].end(), [](char c) { return c >= '0' && c <= '9'; }))
            scope = w[1];
    }
    // A query without a selection keeps its RQL text as the start of the sentence, and the
    // grouping, ordering and conditions are added after it.
    std::string out(rql);
    if (present(parsed, "ANY")) {
        std::vector<std::string> names;
        for (const Segment& s : variable_segments(section(parsed, "ANY")))
            names.push_back(capitalize(lookup(s.variable_name, map).name, r_));
        if (!names.empty()) out = "Find " + scope + " " + join(names, ", which has the ");
    }
    if (present(parsed, "GROUPBY")) out += st::replace_all(section(parsed, "GROUPBY"), "GROUPBY", "grouping them by");
    if (present(parsed, "ORDERBY")) out += st::replace_all(section(parsed, "ORDERBY"), "ORDERBY", "ordering by");
    if (!where.empty()) {
        std::vector<std::string> elements;
        // Taken by value, since svo_names() strips the optional markers from the triplet it is
        // given.
        for (Triplet t : triplets) {
            SvoNames n = svo_names(t, map);
            std::string subject = capitalize(n.subject_name, r_);
            std::string object = n.object_name;
            std::string modifiers = n.modifiers;
            if (n.object_type == "entity_type") {
                // A relation to another entity has no comparison to put into words; only a bound
                // attribute keeps its modifiers.
                modifiers.clear();
                object = capitalize(object, r_);
            } else if (n.object_type == "entity_attribute") {
                object = py_lower(object, r_);
                modifiers = py_lower(worded_modifiers(modifiers), r_);
            }
            // A comparison with a plain value, such as X age > 30, has no object name from
            // svo_names() and is left out of the sentence.
            if (!subject.empty() && !object.empty())
                elements.push_back("which the " + subject + " " + "have the " + object + " " + modifiers + " ");
        }
        out += ", " + join(elements, ", ") + "\n\n";
    }
    return out;
}

}  // namespace kestrum::brastel::core
