#pragma once
// Whether a statement the chat model wrote is one query that reads the answering schema's tables
// only. The statement is cut into tokens under each lexical reading of the database's dialect, and it
// passes only when every reading passes: a text that one reading takes for a comment or a literal
// while the database runs it cannot hide a table. Plain C++, no Python objects.
#include <optional>
#include <set>
#include <string>

namespace kestrum::quavel::read_check {

struct Schema {
    // The engine dialect's name: sqlite, postgresql, mysql, mariadb; any other is read every way.
    std::string dialect;
    // MySQL/MariaDB with lower_case_table_names = 0: table and schema names compare as written.
    bool case_sensitive_names = false;
    // The tables the statement may read, as the database names them, in the default schema.
    std::set<std::string> tables;
    // The schema an unqualified name resolves to (the only qualifier that passes), when known.
    std::optional<std::string> default_schema;
};

// Why the statement is not one SELECT or WITH statement ("" when it is): empty, more than one
// statement, or another kind of statement, under any reading of the dialect.
std::string shape_refusal(const std::string& sql, const std::string& dialect);

// Whether the statement changes data under some reading of the dialect, by the mutability scan's rules
// (the scan itself reads standard SQL and MySQL's way only).
bool changes_data(const std::string& sql, const std::string& dialect);

// Why the statement reads more than the allowed tables ("" when it does not): a table of its FROM
// lists, JOINs, TABLE queries (and SQLite's "x IN table") that is neither an allowed table, in the
// default schema when qualified, nor a WITH name in scope; a function in a FROM list that is not a
// known set-returning function; a function that reads tables or files by a name or an SQL text.
std::string table_refusal(const std::string& sql, const Schema& schema);

}  // namespace kestrum::quavel::read_check
