// An agent's database request answered by SQL the chat model writes: its first statement only, checked
// to be one read-only query over the answering schema, run in a read-only transaction that is rolled
// back (bounded in time and rows), regenerated after an empty or failing result, with a fallback executor.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "agent_tools.hpp"
#include "read_check.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Counted in characters, since it is compared with the length of a Python str.
constexpr std::size_t kAnswerLimit = 10000;
constexpr long kRowLimit = 10000;
// In seconds; read_only_frame multiplies it by 1000 for the settings that take milliseconds.
constexpr int kTimeoutSeconds = 30;

std::string strip(const std::string& s) {
    // str.strip() on the text, by Python.
    return py::str(py::str(s).attr(KS("strip"))()).cast<std::string>();
}

// Cuts a model's reply down to one statement: the fenced block if there is one, else the text from
// the first statement keyword, then the part before the first ';'. A fenced "SELECT 1; SELECT 2;"
// gives "SELECT 1;".
py::str first_sql_statement(const std::string& query_text) {
    py::object re = loaded_module("re");
    py::object text = py::str(query_text).attr(KS("strip"))();
    py::object flags_fence = re.attr(KS("IGNORECASE")) | re.attr(KS("DOTALL"));
    py::object fence = re.attr(KS("search"))("```(?:sql)?\\s*(.*?)```", text, flags_fence);
    if (!fence.is_none()) {
        text = fence.attr(KS("group"))(1).attr(KS("strip"))();
    } else {
        // A keyword at the start of a line is tried first, because prose may hold one of these
        // words. In "Here is a query with totals:" followed by a line "SELECT 1", the looser
        // search below would start at "with".
        py::object m = re.attr(KS("search"))("^\\s*(SELECT|WITH|INSERT|UPDATE|DELETE)\\b", text,
                                          re.attr(KS("IGNORECASE")) | re.attr(KS("MULTILINE")));
        if (m.is_none()) m = re.attr(KS("search"))("\\b(SELECT|WITH|INSERT|UPDATE|DELETE)\\b", text, re.attr(KS("IGNORECASE")));
        if (!m.is_none()) text = text[py::slice(m.attr(KS("start"))(), py::none(), py::none())].attr(KS("strip"))();
    }
    // split returns at least one element even for empty text, so index 0 exists. When nothing
    // stands before the first ';', the text is returned as it is, without an added ';'.
    py::object first = text.attr(KS("split"))(";").cast<py::list>()[0].attr(KS("strip"))();
    if (truthy(first)) return py::str(first + py::str(";"));
    return py::str(text);
}

// ---- the read-only check ----

std::string lower(std::string s) {
    // Changes ASCII letters only. The bytes of multi-byte UTF-8 characters are left alone, so
    // names that differ in the case of an accented letter stay different.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The reason the statement may not run, or "" when it may: one SELECT or WITH statement, not mutating,
// over the allowed tables (and its own WITH names in their scope) only, under every reading of the dialect.
std::string refusal(const std::string& sql, const read_check::Schema& schema) {
    // The trailing semicolons and spaces go first, so the ';' that first_sql_statement adds is not
    // part of what the checks read.
    std::string body = strip(sql);
    while (!body.empty() && (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back())))) body.pop_back();
    std::string why;
    {
        // The shape check is plain C++ on C++ strings, so other Python threads may run meanwhile.
        // The inner scope ends the release before dep() below, which needs the GIL again.
        py::gil_scoped_release release;
        why = read_check::shape_refusal(body, schema.dialect);
    }
    if (!why.empty()) return why;
    // Two mutability checks run, this Python scan and then changes_data, which applies its rules
    // under the dialect's readings. One hit in either refuses the statement.
    py::tuple mutable_check = dep("executable_command_is_mutable")(body).cast<py::tuple>();
    if (truthy(mutable_check[0])) return "the query would change data";
    // Held until the function returns; nothing after this line may touch a Python object.
    py::gil_scoped_release release;
    if (read_check::changes_data(body, schema.dialect)) return "the query would change data";
    return read_check::table_refusal(body, schema);
}

// What the statement may read: the answering schema's tables of the connector (the entity types of its
// schema that are tables of the engine's database, all of them when it names none), in the default
// schema, under the dialect's rules for names. An entity type names the table spelt as it is, else the
// one table whose name differs from it in case only (where two do, it names neither). `real_names` gets
// those tables as the database names them.
read_check::Schema answering_schema(const py::object& connector, const py::object& engine, py::list& real_names) {
    py::object inspector = loaded_module("sqlalchemy").attr(KS("inspect"))(engine);
    py::list db_tables = py::list(inspector.attr(KS("get_table_names"))());
    std::vector<std::string> db_names;
    for (py::handle t : db_tables) db_names.push_back(text_of(t));
    std::set<std::string> allowed;
    try {
        py::tuple schema = dep("grellin_data_model_for_answering")(connector).cast<py::tuple>();
        py::object types = schema[0];
        if (py::list(types.attr(KS("columns"))).contains("ENTITY_TYPE_NAME"))
            for (py::handle type_name : types[py::str("ENTITY_TYPE_NAME")].attr(KS("tolist"))()) {
                const std::string name = text_of(type_name);
                // An exact match wins before case is looked at. With tables Orders and orders, the
                // type name orders allows just that one.
                if (std::find(db_names.begin(), db_names.end(), name) != db_names.end()) {
                    allowed.insert(name);
                    continue;
                }
                std::vector<std::string> near;
                for (const std::string& t : db_names)
                    if (lower(t) == lower(name)) near.push_back(t);
                // With the single table Orders, the type name ORDERS allows Orders. With both
                // Orders and orders it matches two and allows neither.
                if (near.size() == 1) allowed.insert(near[0]);
            }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (allowed.empty()) allowed.insert(db_names.begin(), db_names.end());
    read_check::Schema out;
    py::object dialect = engine.attr(KS("dialect"));
    out.dialect = text_of(dialect.attr(KS("name")));
    if (out.dialect == "mysql" || out.dialect == "mariadb") {
        // lower_case_table_names as the dialect read it from the server: 0 keeps names as written.
        py::object casing = attr_or(dialect, "_casing", py::int_(0));
        out.case_sensitive_names = casing.is_none() || py::int_(casing).cast<long>() == 0;
    }
    // The prompt's table list and the checker's set are filled in the same pass, so the model is
    // shown the same tables that the check lets through. The names come from the database, not
    // from the entity types.
    for (py::handle t : db_tables)
        if (allowed.count(text_of(t))) {
            real_names.append(t);
            out.tables.insert(text_of(t));
        }
    py::object default_schema = inspector.attr(KS("default_schema_name"));
    if (!default_schema.is_none()) out.default_schema = text_of(default_schema);
    return out;
}

// Gives a pooled connection back as the pool handed it out: writable, without the query's time limit (the
// SQLite progress handler, the MySQL/MariaDB session limit), then closed. Runs whether the query ran or failed.
void restore_and_close(const py::object& conn, const std::string& dialect, bool mariadb) {
    // Ends the query's transaction first. On PostgreSQL this is the whole clean-up, because SET
    // TRANSACTION and SET LOCAL last no longer than the transaction.
    conn.attr(KS("rollback"))();
    if (dialect == "sqlite") {
        // The handler sits on the driver connection, which the pool reuses. Left in place, its
        // passed deadline would interrupt later queries of other callers.
        conn.attr(KS("connection")).attr(KS("driver_connection")).attr(KS("set_progress_handler"))(py::none(), 0);
        conn.attr(KS("exec_driver_sql"))("PRAGMA query_only = OFF");
    }
    if (dialect == "mysql" || dialect == "mariadb") {
        // Session settings outlive a rollback, so they are put back by hand. A limit of 0 means no
        // limit in both servers.
        conn.attr(KS("exec_driver_sql"))("SET SESSION TRANSACTION READ WRITE");
        conn.attr(KS("exec_driver_sql"))(mariadb ? "SET SESSION max_statement_time = 0" : "SET SESSION max_execution_time = 0");
    }
    conn.attr(KS("close"))();
}

// Runs the query in a read-only transaction that is rolled back, at most kTimeoutSeconds and kRowLimit rows.
py::object read_only_frame(const py::object& engine, const std::string& sql) {
    const std::string dialect = text_of(engine.attr(KS("dialect")).attr(KS("name")));
    // The engine's dialect may be named mysql while the server is MariaDB, so the flag is looked
    // at too. It chooses between two variables with different names and units.
    const bool mariadb =
        dialect == "mariadb" || truthy(attr_or(engine.attr(KS("dialect")), "is_mariadb", py::bool_(false)));
    py::object conn = engine.attr(KS("connect"))();
    py::object frame;
    try {
        // The progress handler is a method of the sqlite3 connection itself, which lies beneath
        // SQLAlchemy's wrapper.
        py::object raw = conn.attr(KS("connection")).attr(KS("driver_connection"));
        if (dialect == "sqlite") {
            conn.attr(KS("exec_driver_sql"))("PRAGMA query_only = ON");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
            // SQLite calls this about every 10000 virtual machine instructions, and a nonzero
            // result interrupts the statement. The deadline is fixed before the query starts and
            // also covers the fetching of rows, since SQLite computes them as they are read.
            raw.attr(KS("set_progress_handler"))(
                py::cpp_function([deadline] { return std::chrono::steady_clock::now() > deadline ? 1 : 0; }), 10000);
        } else if (dialect == "postgresql") {
            conn.attr(KS("exec_driver_sql"))("SET TRANSACTION READ ONLY");
            // Without a unit PostgreSQL reads the number as milliseconds: 30 seconds is sent as
            // 30000.
            conn.attr(KS("exec_driver_sql"))("SET LOCAL statement_timeout = " + std::to_string(kTimeoutSeconds * 1000));
        } else if (dialect == "mysql" || dialect == "mariadb") {
            // SET SESSION TRANSACTION affects the transactions that follow, not one already open,
            // so an open one is ended here and the query starts in a read-only one.
            conn.attr(KS("rollback"))();
            conn.attr(KS("exec_driver_sql"))("SET SESSION TRANSACTION READ ONLY");
            // max_statement_time counts seconds and gets 30; max_execution_time counts
            // milliseconds and gets 30000.
            conn.attr(KS("exec_driver_sql"))(mariadb ? "SET SESSION max_statement_time = " + std::to_string(kTimeoutSeconds)
                                                 : "SET SESSION max_execution_time = " + std::to_string(kTimeoutSeconds * 1000));
        }
        // exec_driver_sql hands the text to the driver without SQLAlchemy's parsing of bind
        // parameters, so a colon inside a literal is left as it is.
        py::object result = conn.attr(KS("exec_driver_sql"))(sql);
        py::list keys = py::list(result.attr(KS("keys"))());
        py::list rows;
        // Rows past kRowLimit are not fetched and no error is raised: a query with 12000 rows
        // gives a frame of 10000. Each row becomes a plain tuple for from_records.
        for (py::handle row : result.attr(KS("fetchmany"))(kRowLimit)) rows.append(py::tuple(py::reinterpret_borrow<py::object>(row)));
        // Passing the columns keeps their names even when there are no rows. The frame is complete
        // before the connection is given back.
        frame = loaded_module("pandas").attr(KS("DataFrame")).attr(KS("from_records"))(rows, py::arg("columns") = keys);
    } catch (...) {
        try {
            restore_and_close(conn, dialect, mariadb);
        } catch (py::error_already_set& e) {
            // A failure while cleaning up is only reported, so that the throw below passes on the
            // query's own error, which the caller puts into the next prompt.
            e.discard_as_unraisable("closing a read-only query connection");
        }
        throw;
    }
    // Outside the try block, so a failure here reaches the caller as an error instead of starting
    // a second clean-up.
    restore_and_close(conn, dialect, mariadb);
    return frame;
}

// Asks the model for SQL, checks it, runs it and asks again while the result is empty or an error,
// up to a configured number of regenerations. Returns the last statement, the answer text and the
// number of regenerations.
py::tuple ask_via_sql_chain(const py::object& self, const py::object& llm_request, const py::object& database_name,
                            const py::object& db_connector_eids) {
    py::object client = dep("obtain_chat_llm")().cast<py::tuple>()[0];
    py::object connector = connector_for_name(self, database_name, db_connector_eids);
    py::object engine = dep("dw_obtain_db")(connector);
    py::object query = py::str(""), answer = py::str("");
    long counter = 0;
    // With no usable engine the result is two empty strings and 0, before a prompt is sent.
    if (engine.is_none() || !truthy(engine)) return py::make_tuple(query, answer, counter);

    py::list table_names;
    const read_check::Schema allowed = answering_schema(connector, engine, table_names);
    // include_tables limits the schema text in the prompt to the allowed tables, and 0 sample rows
    // keeps table contents out of it.
    py::object wrapper = loaded_module("langchain_community.utilities").attr(KS("SQLDatabase"))(
        engine, py::arg("include_tables") = table_names, py::arg("sample_rows_in_table_info") = 0);
    py::object chain = loaded_module("langchain_classic.chains").attr(KS("create_sql_query_chain"))(client, wrapper);
    // Equivalent to chain | RunnableLambda(...) in Python, so invoke returns the trimmed statement
    // and not the model's raw reply.
    py::object writer = chain.attr(KS("__or__"))(loaded_module("langchain_core.runnables").attr(KS("RunnableLambda"))(
        own("_first_sql_statement")));
    py::object fallback = loaded_module("langchain_community.tools").attr(KS("QuerySQLDatabaseTool"))(py::arg("db") = wrapper);
    // Counts regenerations, not attempts: a bound of 2 allows three statements. Empty results and
    // errors draw on the same counter.
    const long bound = py::int_(loaded_module(kCalvet).attr(KS("get_too_low_answering_confidence_retries"))()).cast<long>();
    const std::string request = text_of(llm_request);
    std::string note;
    bool have_note = false;
    while (true) {
        // Rebuilt from the request in each round, so the prompt carries the latest failure and
        // does not grow with earlier ones.
        std::string question = request;
        if (have_note)
            question += "\n\nIMPORTANT: a previous attempt generated this SQL query, which failed:\n" + note +
                        "\nGenerate a different, corrected SQL query. If a column name (e.g. 'id') is ambiguous because more "
                        "than one joined table has it, qualify it with its table alias. If a needed column already exists "
                        "directly on the main table, do not add an unnecessary join to reach it via a foreign key -- that "
                        "foreign key may be NULL and an INNER JOIN through it would silently drop matching rows.";
        py::dict input;
        input["question"] = question;
        query = writer.attr(KS("invoke"))(input);
        const std::string sql = text_of(query);
        std::string executable = sql;
        while (!executable.empty() && executable.back() == ';') executable.pop_back();
        try {
            // The check gets the statement with its ';', and the run below gets it without;
            // refusal drops the trailing semicolons itself, so both concern the same query.
            std::string refused = refusal(sql, allowed);
            if (!refused.empty()) {
                // Raised as a Python exception so that a refusal takes the same path as a database
                // error: it is counted, and its reason goes into the note for the next attempt.
                PyErr_SetString(PyExc_PermissionError, ("Refused: " + refused + ".").c_str());
                throw py::error_already_set();
            }
            py::object df = read_only_frame(engine, executable);
            if (py::len(df) > 0) {
                answer = py::str(result_markdown(df));
                break;
            }
            // Set before the bound is tested, so when the last attempt is also empty this text is
            // what the caller gets.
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
            // KeyboardInterrupt and SystemExit are not subclasses of Exception, so they leave the
            // loop instead of causing a retry.
            if (!e.matches(PyExc_Exception)) throw;
            const std::string error = text_of(e.value());
            if (counter >= bound) {
                log(1, py::str("Direct pandas execution failed after " + std::to_string(counter) +
                               " retries, falling back to QuerySQLDataBaseTool: " + error));
                // The fallback runs only a statement that passes the same check.
                std::string refused = refusal(sql, allowed);
                if (!refused.empty()) answer = py::str("Error: Refused: " + refused + ".");
                else answer = fallback.attr(KS("invoke"))(query);
                // Reached with the fallback's output or a refusal as the answer; neither is tried
                // again.
                break;
            }
            ++counter;
            log_coloured(1, "YELLOW", py::str("  \U0001F501 Query raised an error (attempt " + std::to_string(counter) + "/" +
                                              std::to_string(bound) + ") -- regenerating SQL and retrying. Error: " + error));
            note = sql + "\nThis query raised this error: " + error;
            have_note = true;
        }
    }
    // Exactly 10000 characters are kept; from 10001 the answer is replaced by the SQL statement,
    // whichever path produced it, so it is not cut off in the middle.
    if (py::len(py::str(answer)) > kAnswerLimit) answer = query;
    return py::make_tuple(query, answer, counter);
}

}  // namespace

void bind_sql_chain(py::module_& m) {
    // ask_via_sql_chain fetches this function by its module name for the chain, so the name here
    // and the one there must agree.
    m.def("_first_sql_statement", &first_sql_statement, py::arg("query_text"),
          "The first SQL statement of a model's reply (inside a code fence, from its first statement keyword), "
          "ending in one ';'.");
    // Runs the same refusal function as the chain, with the schema built from the arguments
    // instead of from a live engine. Passing None as default_schema leaves the default schema
    // unknown.
    m.def("_sql_refusal",
          [](const std::string& sql, const std::vector<std::string>& tables, const std::string& dialect,
             const std::optional<std::string>& default_schema, bool case_sensitive_names) {
              read_check::Schema schema;
              schema.dialect = dialect;
              schema.tables.insert(tables.begin(), tables.end());
              schema.default_schema = default_schema;
              schema.case_sensitive_names = case_sensitive_names;
              return refusal(sql, schema);
          },
          py::arg("sql"), py::arg("tables"), py::kw_only(), py::arg("dialect") = "sqlite",
          py::arg("default_schema") = "main", py::arg("case_sensitive_names") = false,
          "Why the statement may not run against those tables of the default schema (\"\" when it may): one "
          "read-only SELECT or WITH query over them, read as the dialect reads it.");
    // db_connector_eids is keyword-only and may be left out; it is passed on unchanged to
    // connector_for_name.
    m.def("ask_to_answer_query_requests_via_llm_via_QuerySQLDataBaseTool", &ask_via_sql_chain, py::arg("self"),
          py::arg("llm_request"), py::arg("database_name"), py::kw_only(), py::arg("db_connector_eids") = py::none(),
          "(SQL query, answer text, regenerations): the request answered by SQL the chat model writes, run read-only "
          "and regenerated after an empty or failing result.");
}

}  // namespace kestrum::quavel
