// The table check of model-written SQL: tokens under each lexical reading of the dialect (the lexer the
// mutability scan uses), then the table references of the statement with the scope of its WITH names.
#include "read_check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrum/native/sql_text.hpp"

namespace kestrum::quavel::read_check {

namespace st = native::sql_text;

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Token {
    enum class Kind : std::uint8_t { word, quoted, string, punct };
    Kind kind = Kind::punct;
    std::string text;   // a word as written, the name or text of a quoted run, one punctuation character
    std::string lower;  // a word's ASCII lower-case form
    bool opaque = false;  // a quoted name with escapes in it (U&"..."), which is never taken for a table
};

bool word_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
}

bool space_char(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<Token> tokens_of(std::string_view sql, const st::LexicalRules& rules) {
    std::vector<Token> out;
    for (const st::Lexeme& x : st::lex(sql, rules)) {
        switch (x.kind) {
            case st::LexemeKind::comment:
                break;
            case st::LexemeKind::string:
                out.push_back({Token::Kind::string, st::quoted_text(x), {}, false});
                break;
            case st::LexemeKind::identifier:
                out.push_back({Token::Kind::quoted, st::quoted_text(x), {}, x.quote == 'U'});
                break;
            case st::LexemeKind::code: {
                const std::string_view code = x.raw;
                std::size_t i = 0;
                while (i < code.size()) {
                    const auto c = static_cast<unsigned char>(code[i]);
                    if (space_char(c)) {
                        ++i;
                    } else if (word_char(c)) {
                        std::size_t j = i;
                        while (j < code.size() && word_char(static_cast<unsigned char>(code[j]))) ++j;
                        std::string w(code.substr(i, j - i));
                        out.push_back({Token::Kind::word, w, ascii_lower(w), false});
                        i = j;
                    } else {
                        out.push_back({Token::Kind::punct, std::string(1, code[i]), {}, false});
                        ++i;
                    }
                }
                break;
            }
        }
    }
    return out;
}

bool is_mysql(const std::string& dialect) { return dialect == "mysql" || dialect == "mariadb"; }
bool is_known(const std::string& dialect) { return dialect == "sqlite" || dialect == "postgresql" || is_mysql(dialect); }

// Set-returning functions that read no table, which a FROM list may call.
bool table_function_allowed(const std::string& name) {
    static const std::array<std::string_view, 24> allowed{
        "json_each", "json_tree", "jsonb_each", "json_each_text", "jsonb_each_text", "json_array_elements",
        "jsonb_array_elements", "json_array_elements_text", "jsonb_array_elements_text", "json_to_recordset",
        "jsonb_to_recordset", "json_populate_recordset", "jsonb_populate_recordset", "json_to_record",
        "jsonb_to_record", "jsonb_path_query", "generate_series", "generate_subscripts", "unnest",
        "regexp_matches", "regexp_split_to_table", "string_to_table", "json_table", "xmltable"};
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// Functions that read a table, a whole schema or database, or a file, named by a text or given an SQL
// text to run: PostgreSQL's XML export and text-search statistics, dblink, file and large-object access,
// MySQL's LOAD_FILE, SQLite's file, page and pragma functions.
bool reads_by_name(const std::string& name) {
    static const std::array<std::string_view, 12> exact{
        "ts_stat", "ts_rewrite", "load_file", "load_extension", "readfile", "writefile", "edit",
        "fts3_tokenizer", "sqlite_dbpage", "dbstat", "loread", "lowrite"};
    static const std::array<std::string_view, 11> prefixes{
        "query_to_", "table_to_", "schema_to_", "database_to_", "cursor_to_", "dblink", "pg_read_", "pg_ls_",
        "pg_stat_file", "lo_", "pragma_"};
    if (std::find(exact.begin(), exact.end(), name) != exact.end()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// The functions whose brackets hold a FROM that is no FROM list: EXTRACT(YEAR FROM d), SUBSTRING(s FROM 2),
// TRIM(LEADING 'x' FROM s), OVERLAY(s PLACING t FROM 2), POSITION.
bool from_operator_function(const std::string& name) {
    return name == "extract" || name == "substring" || name == "substr" || name == "trim" || name == "overlay" ||
           name == "position";
}

class Reader {
public:
    Reader(std::vector<Token> tokens, const Schema& schema) : t_(std::move(tokens)), n_(t_.size()), schema_(schema) {
        postgres_ = schema.dialect == "postgresql";
        mysql_ = is_mysql(schema.dialect);
        // SQLite reads "x IN name" as a look-up in that table; a dialect not known is read as SQLite too.
        in_table_ = schema.dialect == "sqlite" || !is_known(schema.dialect);
        for (const std::string& name : schema.tables) tables_.insert(stored_key(name));
        if (schema.default_schema) default_schema_ = stored_key(*schema.default_schema);
    }

    std::string run() {
        pair_brackets();
        if (!refusal_.empty()) return refusal_;
        find_with_names();
        scan_level(0, n_, false, false);
        return refusal_;
    }

private:
    struct WithName {
        std::string key;
        std::size_t from, to;  // the tokens where the name stands for the WITH query
    };

    bool punct(std::size_t k, char c) const {
        return k < n_ && t_[k].kind == Token::Kind::punct && t_[k].text.size() == 1 && t_[k].text[0] == c;
    }
    bool keyword(std::size_t k, std::string_view w) const {
        return k < n_ && t_[k].kind == Token::Kind::word && t_[k].lower == w;
    }
    bool name_token(std::size_t k) const {
        // SQLite takes a string literal for a name where a name is expected; elsewhere it is an error.
        return k < n_ && (t_[k].kind == Token::Kind::word || t_[k].kind == Token::Kind::quoted ||
                          t_[k].kind == Token::Kind::string);
    }
    bool starts_query(std::size_t k) const {
        return keyword(k, "select") || keyword(k, "with") || keyword(k, "values") || keyword(k, "table");
    }

    // The name's form for comparing, by the database's rules: PostgreSQL folds unquoted names to lower
    // case and keeps quoted ones; MySQL and MariaDB compare as written unless lower_case_table_names is
    // set; SQLite (and any other database) compares without regard to case.
    std::string key(const Token& x) const {
        if (postgres_) return x.kind == Token::Kind::word ? ascii_lower(x.text) : x.text;
        if (mysql_ && schema_.case_sensitive_names) return x.text;
        return ascii_lower(x.text);
    }
    std::string stored_key(const std::string& name) const {
        if (postgres_ || (mysql_ && schema_.case_sensitive_names)) return name;
        return ascii_lower(name);
    }

    void pair_brackets() {
        match_.assign(n_, npos);
        enclosing_.assign(n_, npos);
        std::vector<std::size_t> open;
        for (std::size_t k = 0; k < n_; ++k) {
            if (punct(k, ')')) {
                if (open.empty()) return refuse("the brackets of the query do not pair");
                match_[open.back()] = k;
                open.pop_back();
            }
            // A bracket belongs to the level outside it.
            enclosing_[k] = open.empty() ? npos : open.back();
            if (punct(k, '(')) open.push_back(k);
        }
        if (!open.empty()) refuse("the brackets of the query do not pair");
    }

    // WITH [RECURSIVE] name [(columns)] AS [[NOT] MATERIALIZED] (query) [, ...] at the start of the
    // statement or of a bracketed query. A name stands for its query from after that query (from its
    // own brackets under RECURSIVE) to the end of the level that holds the WITH; a WITH this does not
    // read to the end names nothing further.
    void find_with_names() {
        for (std::size_t k = 0; k < n_; ++k) {
            if (!keyword(k, "with") || !(k == 0 || punct(k - 1, '('))) continue;
            const std::size_t level_end = enclosing_[k] == npos ? n_ : match_[enclosing_[k]];
            std::size_t j = k + 1;
            const bool recursive = keyword(j, "recursive");
            if (recursive) ++j;
            while (name_token(j)) {
                const std::string name = key(t_[j]);
                const bool opaque = t_[j].opaque;
                ++j;
                if (punct(j, '(')) j = match_[j] + 1;
                if (!keyword(j, "as")) break;
                ++j;
                if (keyword(j, "not")) ++j;
                if (keyword(j, "materialized")) ++j;
                if (!punct(j, '(')) break;
                const std::size_t open = j, close = match_[j];
                if (!opaque) with_names_.push_back({name, recursive ? open : close, level_end});
                j = close + 1;
                if (!punct(j, ',')) break;
                ++j;
            }
        }
    }

    void refuse(std::string why) {
        if (refusal_.empty()) refusal_ = std::move(why);
    }

    void check_function(std::size_t k) {
        const std::string name = ascii_lower(t_[k].text);
        if (reads_by_name(name))
            refuse("the function " + t_[k].text + " reads tables or files by name and may not be used");
    }

    // One bracket level, tokens [b, e). `from_list`: the level is a bracketed FROM list, which starts
    // with a table; `operator_brackets`: the brackets of EXTRACT and its kin, whose FROM lists nothing.
    void scan_level(std::size_t b, std::size_t e, bool from_list, bool operator_brackets) {
        bool in_from = from_list, at_table = from_list;
        for (std::size_t k = b; k < e && refusal_.empty(); ++k) {
            if (at_table) {
                at_table = false;
                k = table_reference(k, e);
                continue;
            }
            const Token& x = t_[k];
            if (punct(k, '(')) {
                brackets(k);
                k = match_[k];
                continue;
            }
            if (x.kind == Token::Kind::quoted && punct(k + 1, '(')) check_function(k);
            if (x.kind != Token::Kind::word) {
                if (in_from && punct(k, ',')) at_table = true;
                continue;
            }
            if (punct(k + 1, '(')) check_function(k);
            const std::string& w = x.lower;
            if (w == "from") {
                const bool distinct_from = keyword(k - 1, "distinct") && (keyword(k - 2, "is") || keyword(k - 2, "not"));
                if (!operator_brackets && !distinct_from) in_from = at_table = true;
            } else if (w == "join" || (w == "straight_join" && !keyword(k - 1, "select")) ||
                       (w == "apply" && (keyword(k - 1, "cross") || keyword(k - 1, "outer")))) {
                // (SELECT STRAIGHT_JOIN is MySQL's join-order hint, CROSS/OUTER APPLY a lateral join.)
                in_from = at_table = true;
            } else if (w == "table") {
                at_table = true;
            } else if (w == "in" && in_table_ && !punct(k + 1, '(')) {
                at_table = true;
            } else if (w == "where" || w == "group" || w == "having" || w == "order" || w == "limit" ||
                       w == "select" || w == "values" || w == "into") {
                // Words no dialect takes for a table's alias: the FROM list has ended.
                in_from = false;
            } else if (w == "window" && name_token(k + 1) && keyword(k + 2, "as") && punct(k + 3, '(')) {
                in_from = false;
            }
        }
        if (at_table) refuse("a table name is missing in the query");
    }

    void brackets(std::size_t k) {
        const std::size_t close = match_[k];
        const bool query = starts_query(k + 1);
        const bool op = !query && k > 0 && t_[k - 1].kind == Token::Kind::word && from_operator_function(t_[k - 1].lower);
        scan_level(k + 1, close, false, op);
    }

    // The table reference at k ([LATERAL | ONLY] then a bracketed query or FROM list, a function call,
    // or a name with its qualifiers); returns the index of its last token.
    std::size_t table_reference(std::size_t k, std::size_t e) {
        std::size_t j = k;
        while (j < e && (keyword(j, "lateral") || keyword(j, "only"))) ++j;
        if (j >= e) {
            refuse("a table name is missing in the query");
            return e;
        }
        if (punct(j, '(')) {
            const std::size_t close = match_[j];
            scan_level(j + 1, close, !starts_query(j + 1), false);
            return close;
        }
        if (!name_token(j)) {
            refuse("the table reference at '" + t_[j].text + "' cannot be read");
            return j;
        }
        std::vector<std::size_t> chain{j};
        while (j + 2 < e && punct(j + 1, '.') && name_token(j + 2)) {
            j += 2;
            chain.push_back(j);
        }
        if (punct(j + 1, '.')) {
            refuse("the table reference at '" + t_[j].text + "' cannot be read");
            return j;
        }
        if (punct(j + 1, '(') && j + 1 < e) {
            const std::string fn = ascii_lower(t_[j].text);
            if (chain.size() != 1 || t_[j].kind == Token::Kind::string || !table_function_allowed(fn))
                refuse("the function " + shown(chain) + " may not be used as a table");
            else
                scan_level(j + 2, match_[j + 1], false, false);
            return match_[j + 1];
        }
        check_table(chain);
        return j;
    }

    std::string shown(const std::vector<std::size_t>& chain) const {
        std::string out;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            if (i) out += ".";
            out += t_[chain[i]].text;
        }
        return out;
    }

    void check_table(const std::vector<std::size_t>& chain) {
        for (std::size_t k : chain)
            if (t_[k].opaque) return refuse("the table " + shown(chain) + " is not in the answering schema");
        if (chain.size() == 1) {
            const std::size_t at = chain[0];
            const Token& x = t_[at];
            // MySQL's FROM DUAL is no table.
            if (mysql_ && x.kind == Token::Kind::word && x.lower == "dual") return;
            const std::string name = key(x);
            for (const WithName& w : with_names_)
                if (w.key == name && w.from < at && at < w.to) return;
            if (tables_.count(name)) return;
        } else if (chain.size() == 2) {
            // Only the default schema's own tables, never a WITH name.
            if (default_schema_ && key(t_[chain[0]]) == *default_schema_ && tables_.count(key(t_[chain[1]]))) return;
        }
        refuse("the table " + shown(chain) + " is not in the answering schema");
    }

    std::vector<Token> t_;
    std::size_t n_;
    const Schema& schema_;
    bool postgres_ = false, mysql_ = false, in_table_ = false;
    std::set<std::string> tables_;
    std::optional<std::string> default_schema_;
    std::vector<std::size_t> match_, enclosing_;
    std::vector<WithName> with_names_;
    std::string refusal_;
};

}  // namespace

std::string shape_refusal(const std::string& sql, const std::string& dialect) {
    for (const st::LexicalRules& rules : st::dialect_readings(dialect)) {
        const std::vector<Token> toks = tokens_of(sql, rules);
        if (toks.empty()) return "the query is empty";
        for (const Token& t : toks)
            if (t.kind == Token::Kind::punct && t.text == ";") return "only one statement may be run";
        if (toks[0].kind != Token::Kind::word || (toks[0].lower != "select" && toks[0].lower != "with"))
            return "only a SELECT or WITH query may be run";
    }
    return "";
}

bool changes_data(const std::string& sql, const std::string& dialect) {
    for (const st::LexicalRules& rules : st::dialect_readings(dialect)) {
        // Words with other than ASCII letters keep no upper-case form: no database reads them as a keyword.
        const st::Words words = st::clause_words(st::blank_literals_and_comments(sql, rules));
        if (st::keyword_mutability(words).mutating || st::statement_mutability(words).mutating) return true;
    }
    return false;
}

std::string table_refusal(const std::string& sql, const Schema& schema) {
    for (const st::LexicalRules& rules : st::dialect_readings(schema.dialect)) {
        std::string why = Reader(tokens_of(sql, rules), schema).run();
        if (!why.empty()) return why;
    }
    return "";
}

}  // namespace kestrum::quavel::read_check
