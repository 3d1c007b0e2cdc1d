// An agent's database request answered by SQL the chat model writes: its first statement only, checked
// to be one read-only query over the answering schema, run in a read-only transaction that is rolled
// back (bounded in time and rows), regenerated after an empty or failing result, with a fallback executor.
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "agent_tools.hpp"

namespace kestrum::quavel {

namespace {

constexpr std::size_t kAnswerLimit = 10000;
constexpr long kRowLimit = 10000;
constexpr int kTimeoutSeconds = 30;

std::string strip(const std::string& s) {
    // str.strip() on the text, by Python.
    return py::str(py::str(s).attr("strip")()).cast<std::string>();
}

py::str first_sql_statement(const std::string& query_text) {
    py::object re = loaded_module("re");
    py::object text = py::str(query_text).attr("strip")();
    py::object flags_fence = re.attr("IGNORECASE") | re.attr("DOTALL");
    py::object fence = re.attr("search")("```(?:sql)?\\s*(.*?)```", text, flags_fence);
    if (!fence.is_none()) {
        text = fence.attr("group")(1).attr("strip")();
    } else {
        py::object m = re.attr("search")("^\\s*(SELECT|WITH|INSERT|UPDATE|DELETE)\\b", text,
                                          re.attr("IGNORECASE") | re.attr("MULTILINE"));
        if (m.is_none()) m = re.attr("search")("\\b(SELECT|WITH|INSERT|UPDATE|DELETE)\\b", text, re.attr("IGNORECASE"));
        if (!m.is_none()) text = text[py::slice(m.attr("start")(), py::none(), py::none())].attr("strip")();
    }
    py::object first = text.attr("split")(";").cast<py::list>()[0].attr("strip")();
    if (truthy(first)) return py::str(first + py::str(";"));
    return py::str(text);
}

// ---- the read-only check (plain C++ over the statement text) ----

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct Token {
    std::string text;  // identifiers unquoted, keywords lower-cased
    bool word = false;
    bool quoted_identifier = false;
};

// Words, quoted identifiers and single punctuation; string literals and comments are skipped.
std::vector<Token> tokens_of(const std::string& sql) {
    std::vector<Token> out;
    std::size_t i = 0, n = sql.size();
    auto is_word = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(sql[i]);
        if (std::isspace(c)) {
            ++i;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            std::size_t e = sql.find("*/", i + 2);
            i = e == std::string::npos ? n : e + 2;
        } else if (c == '\'') {
            ++i;
            while (i < n) {
                if (sql[i] == '\'' && i + 1 < n && sql[i + 1] == '\'') i += 2;
                else if (sql[i] == '\'') break;
                else ++i;
            }
            ++i;
            out.push_back({"'", false, false});
        } else if (c == '"' || c == '`' || c == '[') {
            char close = c == '[' ? ']' : static_cast<char>(c);
            std::size_t e = sql.find(close, i + 1);
            if (e == std::string::npos) e = n;
            out.push_back({sql.substr(i + 1, e - i - 1), true, true});
            i = e + 1;
        } else if (is_word(c)) {
            std::size_t j = i;
            while (j < n && is_word(static_cast<unsigned char>(sql[j]))) ++j;
            out.push_back({lower(sql.substr(i, j - i)), true, false});
            i = j;
        } else {
            out.push_back({std::string(1, static_cast<char>(c)), false, false});
            ++i;
        }
    }
    return out;
}

const std::set<std::string>& clause_words() {
    static const std::set<std::string> words{"where", "group", "order", "having", "limit", "offset", "union",
                                             "intersect", "except", "join", "inner", "left", "right", "full",
                                             "cross", "natural", "on", "using", "window", "fetch", "for", "as",
                                             "select", "from", "lateral", "outer", "straight_join"};
    return words;
}

// The reason the statement may not run, or "" when it may: one SELECT or WITH statement, not mutating,
// over the allowed tables (and its own WITH names) only.
std::string refusal(const std::string& sql, const std::set<std::string>& allowed, bool check_tables) {
    std::string body = strip(sql);
    while (!body.empty() && (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back())))) body.pop_back();
    std::vector<Token> toks = tokens_of(body);
    if (toks.empty()) return "the query is empty";
    for (const Token& t : toks)
        if (!t.word && t.text == ";") return "only one statement may be run";
    if (!toks[0].word || toks[0].quoted_identifier || (toks[0].text != "select" && toks[0].text != "with"))
        return "only a SELECT or WITH query may be run";
    py::tuple mutable_check = dep("executable_command_is_mutable")(body).cast<py::tuple>();
    if (truthy(mutable_check[0])) return "the query would change data";
    if (!check_tables) return "";
    std::set<std::string> own_names;
    for (std::size_t i = 0; i + 1 < toks.size(); ++i)
        if (toks[i].word && (toks[i + 1].text == "as" || toks[i + 1].text == "(") &&
            (i == 0 || toks[i - 1].text == "with" || toks[i - 1].text == "," || toks[i - 1].text == "recursive"))
            own_names.insert(lower(toks[i].text));
    auto table_at = [&](std::size_t& i) -> std::string {
        // [schema .] name; a subquery "(" is not a table.
        if (i >= toks.size() || !toks[i].word) return "";
        std::string name = toks[i].text;
        while (i + 2 < toks.size() && toks[i + 1].text == "." && toks[i + 2].word) {
            i += 2;
            name = toks[i].text;
        }
        return lower(name);
    };
    for (std::size_t i = 0; i < toks.size(); ++i) {
        if (!toks[i].word || toks[i].quoted_identifier) continue;
        if (toks[i].text != "from" && toks[i].text != "join") continue;
        std::size_t j = i + 1;
        while (true) {
            std::string name = table_at(j);
            if (name.empty()) break;
            if (clause_words().count(name) && !toks[j].quoted_identifier) break;
            if (!own_names.count(name) && !allowed.count(name)) return "the table " + name + " is not in the answering schema";
            ++j;
            // an alias, then a comma for another table of the same FROM list
            if (j < toks.size() && toks[j].word && !toks[j].quoted_identifier && toks[j].text == "as") ++j;
            if (j < toks.size() && toks[j].word && !(clause_words().count(toks[j].text) && !toks[j].quoted_identifier)) ++j;
            if (toks[i].text == "from" && j < toks.size() && toks[j].text == ",") {
                ++j;
                continue;
            }
            break;
        }
    }
    return "";
}

// The answering schema's tables of the connector, lower-cased: the entity types of its schema that are
// tables of the engine's database.
std::set<std::string> answering_tables(const py::object& connector, const py::object& engine, py::list& real_names) {
    std::set<std::string> in_db;
    py::object inspector = loaded_module("sqlalchemy").attr("inspect")(engine);
    for (py::handle t : inspector.attr("get_table_names")()) {
        in_db.insert(lower(text_of(t)));
    }
    std::set<std::string> allowed;
    try {
        py::tuple schema = dep("grellin_data_model_for_answering")(connector).cast<py::tuple>();
        py::object types = schema[0];
        if (py::list(types.attr("columns")).contains("ENTITY_TYPE_NAME"))
            for (py::handle name : types[py::str("ENTITY_TYPE_NAME")].attr("tolist")()) {
                std::string l = lower(text_of(name));
                if (in_db.count(l)) allowed.insert(l);
            }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (allowed.empty()) allowed = in_db;
    for (py::handle t : inspector.attr("get_table_names")())
        if (allowed.count(lower(text_of(t)))) real_names.append(t);
    return allowed;
}

// Gives a pooled connection back as the pool handed it out: writable, without the query's time limit (the
// SQLite progress handler, the MySQL/MariaDB session limit), then closed. Runs whether the query ran or failed.
void restore_and_close(const py::object& conn, const std::string& dialect, bool mariadb) {
    conn.attr("rollback")();
    if (dialect == "sqlite") {
        conn.attr("connection").attr("driver_connection").attr("set_progress_handler")(py::none(), 0);
        conn.attr("exec_driver_sql")("PRAGMA query_only = OFF");
    }
    if (dialect == "mysql" || dialect == "mariadb") {
        conn.attr("exec_driver_sql")("SET SESSION TRANSACTION READ WRITE");
        conn.attr("exec_driver_sql")(mariadb ? "SET SESSION max_statement_time = 0" : "SET SESSION max_execution_time = 0");
    }
    conn.attr("close")();
}

// Runs the query in a read-only transaction that is rolled back, at most kTimeoutSeconds and kRowLimit rows.
py::object read_only_frame(const py::object& engine, const std::string& sql) {
    const std::string dialect = text_of(engine.attr("dialect").attr("name"));
    const bool mariadb =
        dialect == "mariadb" || truthy(attr_or(engine.attr("dialect"), "is_mariadb", py::bool_(false)));
    py::object conn = engine.attr("connect")();
    py::object frame;
    try {
        py::object raw = conn.attr("connection").attr("driver_connection");
        if (dialect == "sqlite") {
            conn.attr("exec_driver_sql")("PRAGMA query_only = ON");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
            raw.attr("set_progress_handler")(
                py::cpp_function([deadline] { return std::chrono::steady_clock::now() > deadline ? 1 : 0; }), 10000);
        } else if (dialect == "postgresql") {
            conn.attr("exec_driver_sql")("SET TRANSACTION READ ONLY");
            conn.attr("exec_driver_sql")("SET LOCAL statement_timeout = " + std::to_string(kTimeoutSeconds * 1000));
        } else if (dialect == "mysql" || dialect == "mariadb") {
            conn.attr("rollback")();
            conn.attr("exec_driver_sql")("SET SESSION TRANSACTION READ ONLY");
            conn.attr("exec_driver_sql")(mariadb ? "SET SESSION max_statement_time = " + std::to_string(kTimeoutSeconds)
                                                 : "SET SESSION max_execution_time = " + std::to_string(kTimeoutSeconds * 1000));
        }
        py::object result = conn.attr("exec_driver_sql")(sql);
        py::list keys = py::list(result.attr("keys")());
        py::list rows;
        for (py::handle row : result.attr("fetchmany")(kRowLimit)) rows.append(py::tuple(py::reinterpret_borrow<py::object>(row)));
        frame = loaded_module("pandas").attr("DataFrame").attr("from_records")(rows, py::arg("columns") = keys);
    } catch (...) {
        try {
            restore_and_close(conn, dialect, mariadb);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing a read-only query connection");
        }
        throw;
    }
    restore_and_close(conn, dialect, mariadb);
    return frame;
}

py::tuple ask_via_sql_chain(const py::object& self, const py::object& llm_request, const py::object& database_name,
                            const py::object& db_connector_eids) {
    py::object client = dep("obtain_chat_llm")().cast<py::tuple>()[0];
    py::object connector = connector_for_name(self, database_name, db_connector_eids);
    py::object engine = dep("dw_obtain_db")(connector);
    py::object query = py::str(""), answer = py::str("");
    long counter = 0;
    if (engine.is_none() || !truthy(engine)) return py::make_tuple(query, answer, counter);

    py::list table_names;
    std::set<std::string> allowed = answering_tables(connector, engine, table_names);
    py::object wrapper = loaded_module("langchain_community.utilities").attr("SQLDatabase")(
        engine, py::arg("include_tables") = table_names, py::arg("sample_rows_in_table_info") = 0);
    py::object chain = loaded_module("langchain_classic.chains").attr("create_sql_query_chain")(client, wrapper);
    py::object writer = chain.attr("__or__")(loaded_module("langchain_core.runnables").attr("RunnableLambda")(
        own("_first_sql_statement")));
    py::object fallback = loaded_module("langchain_community.tools").attr("QuerySQLDatabaseTool")(py::arg("db") = wrapper);
    const long bound = py::int_(loaded_module(kCalvet).attr("get_too_low_answering_confidence_retries")()).cast<long>();
    const std::string request = text_of(llm_request);
    std::string note;
    bool have_note = false;
    while (true) {
        std::string question = request;
        if (have_note)
            question += "\n\nIMPORTANT: a previous attempt generated this SQL query, which failed:\n" + note +
                        "\nGenerate a different, corrected SQL query. If a column name (e.g. 'id') is ambiguous because more "
                        "than one joined table has it, qualify it with its table alias. If a needed column already exists "
                        "directly on the main table, do not add an unnecessary join to reach it via a foreign key -- that "
                        "foreign key may be NULL and an INNER JOIN through it would silently drop matching rows.";
        py::dict input;
        input["question"] = question;
        query = writer.attr("invoke")(input);
        const std::string sql = text_of(query);
        std::string executable = sql;
        while (!executable.empty() && executable.back() == ';') executable.pop_back();
        try {
            std::string refused = refusal(sql, allowed, true);
            if (!refused.empty()) {
                PyErr_SetString(PyExc_PermissionError, ("Refused: " + refused + ".").c_str());
                throw py::error_already_set();
            }
            py::object df = read_only_frame(engine, executable);
            if (py::len(df) > 0) {
                answer = py::str(result_markdown(df));
                break;
            }
            answer = own("SQL_TOOL_NO_RESULTS_ANSWER_TEXT");
            if (counter >= bound) break;
            ++counter;
            log_coloured(1, "YELLOW",
                         py::str("  \U0001F501 Query returned 0 rows (attempt " + std::to_string(counter) + "/" +
                                 std::to_string(bound) +
                                 ") -- regenerating SQL and retrying, treating an empty result as suspicious-but-possibly-correct."));
            note = sql + "\nThis query executed successfully but returned 0 rows.";
            have_note = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            const std::string error = text_of(e.value());
            if (counter >= bound) {
                log(1, py::str("Direct pandas execution failed after " + std::to_string(counter) +
                               " retries, falling back to QuerySQLDataBaseTool: " + error));
                // The fallback runs only a statement that passes the same check.
                std::string refused = refusal(sql, allowed, true);
                if (!refused.empty()) answer = py::str("Error: Refused: " + refused + ".");
                else answer = fallback.attr("invoke")(query);
                break;
            }
            ++counter;
            log_coloured(1, "YELLOW", py::str("  \U0001F501 Query raised an error (attempt " + std::to_string(counter) + "/" +
                                              std::to_string(bound) + ") -- regenerating SQL and retrying. Error: " + error));
            note = sql + "\nThis query raised this error: " + error;
            have_note = true;
        }
    }
    if (py::len(py::str(answer)) > kAnswerLimit) answer = query;
    return py::make_tuple(query, answer, counter);
}

}  // namespace

void bind_sql_chain(py::module_& m) {
    m.def("_first_sql_statement", &first_sql_statement, py::arg("query_text"),
          "The first SQL statement of a model's reply (inside a code fence, from its first statement keyword), "
          "ending in one ';'.");
    m.def("_sql_refusal",
          [](const std::string& sql, const std::vector<std::string>& tables) {
              std::set<std::string> allowed;
              for (const auto& t : tables) allowed.insert(lower(t));
              return refusal(sql, allowed, true);
          },
          py::arg("sql"), py::arg("tables"),
          "Why the statement may not run against those tables (\"\" when it may): one read-only SELECT or WITH "
          "query over them.");
    m.def("ask_to_answer_query_requests_via_llm_via_QuerySQLDataBaseTool", &ask_via_sql_chain, py::arg("self"),
          py::arg("llm_request"), py::arg("database_name"), py::kw_only(), py::arg("db_connector_eids") = py::none(),
          "(SQL query, answer text, regenerations): the request answered by SQL the chat model writes, run read-only "
          "and regenerated after an empty or failing result.");
}

}  // namespace kestrum::quavel
