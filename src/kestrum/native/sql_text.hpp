#pragma once
// Text-level tools for RQL and SQL commands: word cutting with Python's whitespace rules, bracket
// levels, clause extraction at one level, section tables, comma splitting within levels, select-list
// column names and the mutability scan. Plain C++ over UTF-8 strings: no Python objects, safe to run
// without the GIL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::native::sql_text {

// ---- Python-compatible string helpers (UTF-8) ----

// True for the code points Python's str.isspace() accepts (the separators of str.split()).
bool is_py_space(char32_t cp);
// str.split() without arguments.
std::vector<std::string> split_ws(std::string_view s);
// str.strip() without arguments.
std::string_view strip_ws(std::string_view s);
// str.replace(from, to), every occurrence, left to right; an empty `from` inserts `to` around every
// code point, as Python does.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool is_ascii(std::string_view s);
std::string ascii_upper(std::string_view s);
std::string join(const std::vector<std::string>& words, std::string_view sep);

// ---- words with their upper-case forms ----

// The words of a text and, for each, its upper-case form. Upper-case forms of ASCII words are filled
// in here; the positions in `unicode_words` hold words with non-ASCII characters, whose upper-case
// form the caller fills in with the interpreter's own str.upper (Unicode case mapping can change the
// length and even produce ASCII from non-ASCII, e.g. U+0131 -> "I").
struct Words {
    std::vector<std::string> words;
    std::vector<std::string> upper;
    std::vector<std::size_t> unicode_words;
};

Words make_words(std::vector<std::string> words);

// Strip the text, put one space on each side of every "(", ")" and ",", and cut it at whitespace.
Words clause_words(std::string_view text);

// ---- clauses at one level ----

struct ClauseQuery {
    std::string keyword;
    long long base_level = 0;
    long long level_offset = 0;
    std::vector<std::string> delimiters;
    bool modifiers_separately = true;
    std::vector<std::string> split_chars{","};
    std::vector<std::string> start_chars{"("};
    std::vector<std::string> end_chars{")"};
};

struct Clause {
    std::vector<std::string> modifiers;
    std::string keyword_with_modifiers;
    std::string text;
    std::vector<std::string> words;
};

inline constexpr std::string_view kSubClause = "__SUB_CLAUSE_";

// Delimiters used when the caller gives none, for the keywords that have them.
std::optional<std::vector<std::string>> default_delimiters(std::string_view keyword);

// The clause text: words joined by single spaces, brackets and commas re-spaced, line breaks before
// commas and before the keywords BEING, UNION, EXISTS, WHERE, GROUPBY and ORDERBY.
std::string clause_text(const std::vector<std::string>& words);

// All clauses of `query.keyword` at `query.base_level`, in order of appearance. `query.delimiters`
// must already be resolved (defaults applied, the keyword itself checked for). With `last_only`, only
// the last clause is returned (the section table needs no other), which saves building the others.
std::vector<Clause> obtain_clauses(const Words& words, const ClauseQuery& query, bool last_only = false);

// ---- section table ----

struct SectionRow {
    const char* keyword;
    long long offset;
    bool modifiers_separately;
    std::vector<std::string> delimiters;
};

inline constexpr std::size_t kSectionCount = 14;
const std::array<SectionRow, kSectionCount>& section_table();

using Sections = std::array<std::optional<std::string>, kSectionCount>;

// The words of a command for the section scan: views into the text (cut as clause_words cuts it) and
// one code per word, telling the brackets, the comma and the section keywords (by their upper-case
// form) from every other word. The codes of the words in `unicode_words` (words with non-ASCII
// characters) are left for the caller to set from the interpreter's str.upper, with section_code.
struct SectionTokens {
    std::vector<std::string_view> words;
    std::vector<std::uint8_t> codes;
    std::vector<std::size_t> unicode_words;
};

SectionTokens section_tokens(std::string_view text);
// The code of a word from its upper-case form.
std::uint8_t section_code(std::string_view upper);

// The last clause text of each section keyword of the table, or nothing. `words` are the clause words
// of the (stripped) command.
Sections parse_sections(const Words& words);
Sections parse_sections(const SectionTokens& tokens);
// Index of a keyword in the section table, or -1.
int section_index(std::string_view keyword);

// ---- splitting within levels ----

std::vector<std::string> split_within_levels(std::string_view text, const std::vector<long long>& levels,
                                             const std::vector<std::string>& split_chars,
                                             const std::vector<std::string>& start_chars,
                                             const std::vector<std::string>& end_chars);

// ---- names and variables ----

// Column names or aliases of the select list of an SQL text already turned to lower case. Nothing
// when the text holds "select" but no "from" after it.
std::optional<std::vector<std::string>> select_list_names(std::string_view lowered_sql);

// ^[a-zA-Z_][a-zA-Z0-9_]*$ with Python's `$` (which also matches before one final line feed).
bool is_variable_name(std::string_view word);

// ---- lexical readings ----

// How a dialect cuts a command into code, string literals, quoted identifiers and comments. Dialects
// disagree on backslash escapes, on "#" and "--" comments, on comments that nest or run, and on what
// quotes a name, so a text that hides code from one reading may hide nothing from another.
struct LexicalRules {
    bool backslash_in_single = false;          // '...' takes backslash escapes
    bool backslash_in_double = false;          // "..." takes backslash escapes
    bool escape_strings = false;               // E'...' takes backslash escapes (PostgreSQL)
    bool hash_comments = false;                // "#" starts a comment to the end of the line
    bool dash_comment_needs_space = false;     // "--" is a comment only before white space or a control character
    bool executable_comments = false;          // /*! ... */ is run as code (after an optional version number)
    bool mariadb_executable_comments = false;  // /*M! ... */ is run as code as well
    bool nested_comments = false;              // /* ... */ nests
    bool dollar_quotes = false;                // $tag$ ... $tag$ quotes a string (the tag empty or a name)
    bool dollar_in_words = false;              // a "$" continues a word, so no $tag$ starts right after one
    bool backtick_identifiers = true;          // `...` quotes a name
    bool bracket_identifiers = false;          // [...] quotes a name
    bool unicode_identifiers = false;          // U&"..." quotes a name with escapes in it (PostgreSQL)
};

// The two readings of the mutability scan: standard SQL, and MySQL's (backslash escapes inside
// quotes, "#" comments, "--" a comment only before white space, /*! ... */ run as code).
LexicalRules scan_rules(bool mysql_rules);
// The way each database reads a command: "sqlite", "postgresql" (with standard_conforming_strings on
// and off), "mysql" and "mariadb" (with and without backslash escapes in each kind of quote, /*M! */ run
// as code); for any other name, all of these and the standard reading.
std::vector<LexicalRules> dialect_readings(std::string_view dialect);

enum class LexemeKind : std::uint8_t { code, comment, string, identifier };

struct Lexeme {
    LexemeKind kind = LexemeKind::code;
    // The opening of a string or quoted identifier: ' " ` [ or $ (a dollar-quoted string), E for
    // E'...' and U for U&"..." or U&'...'.
    char quote = 0;
    std::string_view raw;  // the lexeme as written (a view into the command)
};

// The lexemes of a command, in order; the text of an executable comment comes as its own lexemes
// between two comment lexemes (its opening and its closing).
std::vector<Lexeme> lex(std::string_view sql, const LexicalRules& rules);
// The name or text a quoted lexeme stands for: its quotes taken off and doubled quotes made single
// (backslash escapes are left as written).
std::string quoted_text(const Lexeme& lexeme);

// ---- mutability ----

// The command with comments removed, literals and quoted identifiers emptied and ";" spaced out, so
// that its words can be scanned for keywords. `mysql_rules` reads it the MySQL way (scan_rules).
std::string blank_literals_and_comments(std::string_view sql, bool mysql_rules);
std::string blank_literals_and_comments(std::string_view sql, const LexicalRules& rules);

struct Mutability {
    bool mutating = false;
    std::string command_type;
};

// The section-table rule over the words of the command: INSERT, SET and DELETE sections, then UPDATE,
// CREATE, ALTER, DROP and RENAME as words outside brackets.
Mutability keyword_mutability(const Words& words);

// Statements the section-table rule does not see: data-changing statements in a WITH clause,
// TRUNCATE, REPLACE, MERGE, GRANT, REVOKE, COPY, CALL, EXEC and EXECUTE at the start of a statement,
// and SELECT ... INTO.
Mutability statement_mutability(const Words& words);

}  // namespace kestrum::native::sql_text
