// Readers of SQL text for the result views: the primary entity of a legacy-style statement, the
// primary-key columns of the tables it reads, and the function that wraps a selected column.
#include "sql_text.hpp"

#include "cells.hpp"
#include "text.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

// Turns the text of a SQL statement into facts for display: which models own its primary-key
// columns, which cw_ table stands for the row, and which function a selected column went through.
// Table names found by a regex lead, through a model lookup and SQLAlchemy's inspect, to the key
// columns. Aliased SELECT items are found by compiled patterns or, in ASCII text, by hand-written
// scanners. Patterns, table names and mapper keys sit in process-wide statics, while a SELECT list
// sits in memos the caller owns, refilled when the statement's text changes.
py::list split_select_columns(const std::string& clause);

namespace {

py::module_ re() { return py::module_::import("re"); }

// A flag of 0 leaves the match case-sensitive unless the pattern itself opens with (?i).
py::object compile_sql_pattern(const char* pattern, bool ignore_case) {
    return re().attr(KS("compile"))(py::str(pattern), ignore_case ? re().attr(KS("IGNORECASE")) : py::int_(0));
}

// One heap object holds these and is never deleted, so no static destructor drops a Python
// reference after the interpreter has shut down.
struct SqlPatterns {
    py::object table_names, primary_fallback, select, as_alias;
};

const SqlPatterns& sql_patterns() {
    static SqlPatterns* p = [] {
        auto* q = new SqlPatterns();
        // The optional quotes stay outside group 1, so JOIN "cw_Site" s yields cw_Site. FROM
        // followed by a parenthesis doesn't match, so a subquery contributes only the tables named
        // inside it.
        q->table_names = compile_sql_pattern(R"re((?:FROM|JOIN)\s+['"`]?([a-zA-Z][a-zA-Z0-9_]*)['"`]?)re", true);
        q->primary_fallback = compile_sql_pattern(R"re(FROM\s+cw_([a-zA-Z0-9_]+))re", true);
        // Compiled directly because the helper has no way to pass DOTALL, which lets the list run
        // across line breaks.
        q->select = re().attr(KS("compile"))(py::str(R"re((?i)SELECT\s+(.+?)\s+FROM\b)re"), re().attr(KS("DOTALL")));
        // The closing $ ties the alias to the end of the item: in CAST(x AS int) AS n the inner AS
        // fails at the parenthesis, and n is the alias.
        q->as_alias = compile_sql_pattern(R"re((?i)\bAS\s+"?([\w ]+?)"?\s*$)re", false);
        return q;
    }();
    return *p;
}

std::string statement_text(py::handle sql) { return cells::text_or_empty(sql); }

}  // namespace

namespace {

// The lower-cased primary-key column names of a mapper, as read from it: a mapper's key columns are
// fixed when it is made. Kept per mapper object for the rendering's fast path (a few dozen at most).
py::list mapper_key_names(const py::object& mapper, bool kept) {
    // The dict owns a reference to each mapper it holds, so a mapper's address can't pass to a new
    // object while its entry stands.
    static auto* names = new py::dict();  // mapper -> tuple of names
    // Only what hashes by identity is kept (a hash of its own could raise or tell apart nothing).
    kept = kept && Py_TYPE(mapper.ptr())->tp_hash == PyBaseObject_Type.tp_hash;
    if (kept) {
        // This lookup tells a missing key from a failure. A hit is copied into a new list, so a
        // caller that changes its list leaves the kept tuple as it was.
        PyObject* hit = PyDict_GetItemWithError(names->ptr(), mapper.ptr());
        if (hit != nullptr) return py::list(py::reinterpret_borrow<py::object>(hit));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::list keys;
    for (py::handle column : mapper.attr(KS("primary_key"))) keys.append(py::str(column.attr(KS("name"))).attr(KS("lower"))());
    if (kept) {
        // Emptying the whole dict at 64 entries bounds it without tracking age; a mapper that was
        // dropped is simply read again.
        if (py::len(*names) >= 64) names->clear();
        (*names)[mapper] = py::tuple(keys);
    }
    return keys;
}

}  // namespace

namespace {

// The table names a statement's FROM and JOIN clauses name, in the order the pattern finds them (a
// leading "cw_" dropped): a function of the statement's text, kept per text (256 texts at most, then
// emptied). A copy is handed out: the lookups made with the names may run other threads' renders.
std::vector<std::string> statement_table_names(const std::string& sql) {
    static auto* kept = new std::unordered_map<std::string, std::vector<std::string>>();
    if (auto hit = kept->find(sql); hit != kept->end()) return hit->second;
    std::vector<std::string> names;
    for (py::handle match : sql_patterns().table_names.attr(KS("finditer"))(to_py(sql))) {
        std::string name = utf8(match.attr(KS("group"))(1));
        // The prefix is compared in lower case and the rest keeps its case, so cw_Asset and
        // CW_Asset both give Asset. A table named twice stays in the list twice.
        if (name.size() >= 3 && cells::lower(name.substr(0, 3)) == "cw_") name.erase(0, 3);
        names.push_back(std::move(name));
    }
    if (kept->size() >= 256) kept->clear();
    // The regex calls above run Python code, so another thread may have stored this text
    // meanwhile; emplace then leaves the existing entry in place.
    kept->emplace(sql, names);
    return names;
}

}  // namespace

// Walks the tables in statement order and maps each key name to its table's model. An empty
// statement gives an empty dict, and a table for which obtain returns None adds nothing.
py::dict build_pk_col_to_model_from_sql(py::object sql_statement, const ModelLookup& obtain, bool kept_keys) {
    py::dict result;
    std::string sql = statement_text(sql_statement);
    if (sql.empty()) return result;
    py::object inspect = kestrum::native::loaded_module("sqlalchemy").attr(KS("inspect"));
    for (const std::string& name : statement_table_names(sql)) {
        py::object model = obtain(name);
        if (model.is_none()) continue;
        py::list keys;
        // A Python error while inspecting the model or reading its key leads to a choice by
        // attribute: id first, then eid, and no entry when the model has neither.
        try {
            keys = mapper_key_names(inspect(model), kept_keys);
        } catch (py::error_already_set&) {
            keys = py::list();
            if (py::hasattr(model, KS("id"))) keys.append("id");
            else if (py::hasattr(model, KS("eid"))) keys.append("eid");
        }
        // Tables sharing a key name overwrite one another: in FROM cw_a JOIN cw_b, both keyed on
        // id, the entry for id ends as the model of b.
        for (py::handle key : keys) result[key] = model;
    }
    return result;
}

py::dict build_pk_col_to_model_from_sql(py::object sql_statement) {
    // The lookup function is fetched on each call, and passing false means the mappers' keys are
    // read afresh too.
    py::object obtain = state("dw_obtain_model_by_name");
    return build_pk_col_to_model_from_sql(
        sql_statement, [&](const std::string& name) { return obtain(to_py(name)); }, false);
}

// Prefers the cw_ table whose alias is the first column, and otherwise takes the first cw_ table
// that follows a FROM. For a column eid0, with or without double quotes, FROM cw_Asset AS eid0
// gives asset. An empty statement or column gives None at once.
py::object parse_primary_resource_from_sql(py::object sql_statement, py::object first_column_name) {
    std::string sql = statement_text(sql_statement);
    std::string column = text::strip(cells::text_or_empty(first_column_name));
    while (!column.empty() && column.front() == '"') column.erase(0, 1);
    while (!column.empty() && column.back() == '"') column.pop_back();
    if (sql.empty() || column.empty()) return py::none();
    py::str psql = to_py(sql);
    // Escaping makes a dot or parenthesis in the column name match only itself, and the closing \b
    // below keeps the column eid from matching the alias eid0.
    py::object escaped = re().attr(KS("escape"))(to_py(column));
    py::object with_alias = re().attr(KS("compile"))(
        py::str(R"re(FROM\s+cw_([a-zA-Z0-9_]+)\s+as\s+)re") + py::str(escaped) + py::str(R"re(\b)re"), re().attr(KS("IGNORECASE")));
    // The order matters: the alias pattern can reach a FROM further on in the text, while the
    // fallback settles for the first one.
    for (const py::object& pattern : {with_alias, sql_patterns().primary_fallback}) {
        py::object m = pattern.attr(KS("search"))(psql);
        if (!m.is_none() && truthy(m.attr(KS("group"))(1))) return m.attr(KS("group"))(1).attr(KS("lower"))();
    }
    return py::none();
}

// Finds the first SELECT item whose alias equals col, ignoring case and outer spaces, then tests
// the expression before it for a leading function call. Whenever a step finds nothing the result
// is an empty string, so it can be appended to a label as it is.
std::string aggregate_label_suffix(py::handle col, py::handle sql_statement) {
    std::string sql = cells::text_or_empty(sql_statement), column = cells::text_or_empty(col);
    if (sql.empty() || column.empty()) return std::string();
    // The alias pattern accepts spaces inside an alias but no line breaks, so an alias broken over
    // two lines is found only after this replacement.
    for (char& c : sql)
        if (c == '\n' || c == '\r') c = ' ';
    py::object m = sql_patterns().select.attr(KS("search"))(to_py(sql));
    if (m.is_none()) return std::string();
    py::object wanted = to_py(column).attr(KS("strip"))().attr(KS("lower"))();
    for (py::handle piece_obj : split_select_columns(utf8(m.attr(KS("group"))(1)))) {
        py::str piece = piece_obj.attr(KS("strip"))();
        py::object am = sql_patterns().as_alias.attr(KS("search"))(piece);
        if (am.is_none()) continue;
        if (!am.attr(KS("group"))(1).attr(KS("strip"))().attr(KS("lower"))().equal(wanted)) continue;
        // What stands before AS is the expression: SUM(x) AS total leaves SUM(x).
        py::object expr = piece[py::slice(py::int_(0), am.attr(KS("start"))(), py::none())].attr(KS("strip"))();
        py::object fm = state("_LEADING_SQL_FUNCTION_CALL_RE").attr(KS("match"))(expr);
        // The first item with the wanted alias settles the answer; later items with the same alias
        // aren't tried.
        if (fm.is_none()) return std::string();
        return " (" + str_utf8(state("_")(fm.attr(KS("group"))(1).attr(KS("lower"))())) + ")";
    }
    return std::string();
}

namespace {

// A prefix test only: callers check what follows the word. The argument lower must already be in
// lower case, since just the text is folded, and text that ends too early gives false, so a
// position at the end is allowed.
bool word_at(std::string_view text, std::size_t at, const char* lower) {
    for (std::size_t k = 0; lower[k]; ++k) {
        if (at + k >= text.size()) return false;
        char c = text[at + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[k]) return false;
    }
    return true;
}

// The first match of the SELECT pattern (SELECT, case aside, spaces, the shortest text that spaces and
// a whole word FROM follow) in ASCII text: the text between.
std::optional<std::string_view> ascii_select_list(std::string_view text) {
    const std::size_t n = text.size();
    // Traced on SELECT a, b FROM t: the list starts at 7, the space at 9 is passed over because b
    // follows it, and the space at 11 has FROM behind it, so the result is the 4 characters from 7
    // to 10.
    for (std::size_t i = 0; i + 6 < n; ++i) {
        if (!word_at(text, i, "select") || !text::is_ascii_space(text[i + 6])) continue;
        std::size_t start = i + 6;
        while (start < n && text::is_ascii_space(text[start])) ++start;
        for (std::size_t e = start + 1; e < n; ++e) {
            if (!text::is_ascii_space(text[e])) continue;
            std::size_t f = e;
            while (f < n && text::is_ascii_space(text[f])) ++f;
            // A word character after FROM rules the match out, so a column called from_date
            // doesn't end the list.
            if (word_at(text, f, "from") && (f + 4 == n || !text::is_ascii_word(text[f + 4])))
                return text.substr(start, e - start);
        }
    }
    return std::nullopt;
}

// The first match of the quoted-alias pattern (a word AS, case aside, spaces, an optional double quote,
// the shortest run of word characters and spaces that an optional double quote and only spaces to the
// end follow) in ASCII text, tried in the order the regex tries it (the spaces longest first, the
// opening quote taken first): where it starts and its run.
bool ascii_quoted_alias(std::string_view text, std::size_t& start, std::string_view& alias) {
    const std::size_t n = text.size();
    auto alias_char = [](char c) { return text::is_ascii_word(c) || c == ' '; };
    // True when nothing but spaces remains from this position, with or without one closing quote
    // before them.
    auto rest_matches = [&](std::size_t at) {
        if (at < n && text[at] == '"' && text::only_ascii_spaces(text.substr(at + 1))) return true;
        return text::only_ascii_spaces(text.substr(at));
    };
    // Traced on SUM(x) AS "Total": AS is at 7, one space follows at 9, the quote at 10 is taken,
    // and the run from 11 first fits at 16, where the closing quote ends the text. The start is 7
    // and the alias is Total.
    for (std::size_t i = 0; i + 2 < n; ++i) {
        // An AS inside a longer word, as in CAST, is skipped here.
        if (i > 0 && text::is_ascii_word(text[i - 1])) continue;
        if (!word_at(text, i, "as")) continue;
        const std::size_t j = i + 2;
        std::size_t spaces = 0;
        while (j + spaces < n && text::is_ascii_space(text[j + spaces])) ++spaces;
        // At least one space must be taken. Stopping at 1 also keeps the unsigned count from
        // wrapping below zero.
        for (std::size_t taken = spaces; taken >= 1; --taken) {
            const std::size_t at = j + taken;
            for (int quote = 1; quote >= 0; --quote) {
                if (quote && (at >= n || text[at] != '"')) continue;
                const std::size_t from = at + static_cast<std::size_t>(quote);
                // The bound is tested before the character is read. As the run grows by one
                // character at a time, the first fit is the shortest, which leaves trailing spaces
                // outside the alias.
                for (std::size_t end = from + 1; end <= n && alias_char(text[end - 1]); ++end) {
                    if (!rest_matches(end)) continue;
                    start = i;
                    alias = text.substr(from, end - from);
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

// The reference returned is memo itself, so its contents last only until the next refill. A
// statement with no SELECT list is remembered as well, with read true, select false and no pieces,
// and isn't scanned again.
const SelectList& read_select_list(const std::string& statement, SelectList& memo) {
    if (memo.read && memo.sql == statement) return memo;
    memo = SelectList();
    memo.sql = statement;
    memo.read = true;
    std::string sql = statement;
    for (char& c : sql)
        if (c == '\n' || c == '\r') c = ' ';
    std::string clause;
    // In Python's regexes \s, \w and case folding cover Unicode, which the byte scanner doesn't,
    // so text with other characters goes to the pattern.
    if (text::is_ascii(sql) && kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()),
                                                      KS("_ascii_alias_scan").ptr(), true)) {
        std::optional<std::string_view> found = ascii_select_list(sql);
        if (!found) return memo;
        clause = std::string(*found);
    } else {
        py::object m = sql_patterns().select.attr(KS("search"))(to_py(sql));
        if (m.is_none()) return memo;
        clause = utf8(m.attr(KS("group"))(1));
    }
    memo.select = true;
    for (py::handle piece_obj : split_select_columns(clause)) memo.pieces.push_back(piece_obj.attr(KS("strip"))());
    return memo;
}

// Refills out completely, taking the list through list_memo so that one already split for the same
// text is used again. Items without an alias get no entry, so aliased may be shorter than pieces.
void read_select_aliases(const std::string& statement, SelectAliases& out, SelectList& list_memo) {
    out = SelectAliases();
    out.sql = statement;
    out.read = true;
    const SelectList& list = read_select_list(statement, list_memo);
    if (!list.select) return;
    out.select = true;
    const bool direct = kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()),
                                                   KS("_ascii_alias_scan").ptr(), true);
    for (const py::object& piece_obj : list.pieces) {
        py::str piece = py::reinterpret_borrow<py::str>(piece_obj);
        // Tested per item, not per statement: one accented alias sends only its own item to the
        // regex.
        if (direct && PyUnicode_IS_ASCII(piece.ptr())) {
            // For an ASCII string the length in characters is the length in bytes. The view points
            // into the string's own buffer, which piece keeps alive for this pass of the loop.
            const std::string_view text(static_cast<const char*>(PyUnicode_DATA(piece.ptr())),
                                        static_cast<std::size_t>(PyUnicode_GET_LENGTH(piece.ptr())));
            std::size_t start = 0;
            std::string_view alias;
            if (!ascii_quoted_alias(text, start, alias)) continue;
            out.aliased.emplace_back(to_py(text::ascii_lower(text::ascii_strip(alias))),
                                     to_py(std::string(text::ascii_strip(text.substr(0, start)))));
            continue;
        }
        py::object am = sql_patterns().as_alias.attr(KS("search"))(piece);
        if (am.is_none()) continue;
        out.aliased.emplace_back(am.attr(KS("group"))(1).attr(KS("strip"))().attr(KS("lower"))(),
                                 piece[py::slice(py::int_(0), am.attr(KS("start"))(), py::none())].attr(KS("strip"))());
    }
}

std::string aggregate_label_suffix(py::handle col, py::handle sql_statement, SelectAliases& memo, SelectList& list) {
    std::string sql = cells::text_or_empty(sql_statement), column = cells::text_or_empty(col);
    if (sql.empty() || column.empty()) return std::string();
    // Several columns of one statement share a single read; a different text causes a new one.
    if (!memo.read || memo.sql != sql) read_select_aliases(sql, memo, list);
    if (!memo.select) return std::string();
    py::object wanted = to_py(column).attr(KS("strip"))().attr(KS("lower"))();
    for (const auto& [alias, expr] : memo.aliased) {
        if (!alias.equal(wanted)) continue;
        py::object fm = state("_LEADING_SQL_FUNCTION_CALL_RE").attr(KS("match"))(expr);
        if (fm.is_none()) return std::string();
        return " (" + str_utf8(state("_")(fm.attr(KS("group"))(1).attr(KS("lower"))())) + ")";
    }
    return std::string();
}

void bind_sql_text(py::module_& m) {
    // Compiles the patterns while the module is being set up, so later calls find them ready.
    sql_patterns();
    m.def("_build_pk_col_to_model_from_sql", py::overload_cast<py::object>(&build_pk_col_to_model_from_sql),
          py::arg("sql_statement"),
          "Lower-cased primary-key column name -> host model, for the tables after FROM or JOIN.");
    m.def("_parse_primary_resource_from_sql", &parse_primary_resource_from_sql, py::arg("sql_statement"),
          py::arg("first_column_name"), "The entity type of the cw_ table aliased as the first column, or None.");
    m.def("_aggregate_label_suffix_for_column",
          [](py::object col, py::object sql) { return to_py(aggregate_label_suffix(col, sql)); }, py::arg("col"),
          py::arg("sql_statement"), "\" (<function>)\" when the column was selected through a function call.");
}

}  // namespace kestrum::dremont
