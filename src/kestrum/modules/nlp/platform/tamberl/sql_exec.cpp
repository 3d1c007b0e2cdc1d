// SQL execution: one SQL command on the host database or a registered connector, through a DB-API
// connection, returned as (DW_Rset, DataFrame, cursor, connection, success). Failures are results:
// logged, rolled back, and reported through the success flag.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_access.hpp"
#include "kestrum/native/plain_read.hpp"
#include "plain_frames.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::tamberl {

namespace {

py::object data_frame_class() { return LOADED_MODULE("pandas").attr(KS("DataFrame")); }

// A count for the record: unknown (None, negative) or zero counts are reported as 0.
py::object record_count(const py::object& count) {
    if (count.is_none() || !db::truthy(count)) return py::int_(0);
    if (PyLong_Check(count.ptr())) {
        int negative = PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        if (negative == 1) return py::int_(0);
    }
    return count;
}

bool count_unknown(const py::object& count) {
    return count.is_none() || count.equal(py::int_(-1));
}

// tamberl's own dw_obtain_config, as bound at load (owned for the life of the process).
PyObject* g_own_config = nullptr;

// Settings that tune retries; the executor makes one attempt, so they are resolved and kept for
// the callers' sake only. Reading them has no effect of its own while dw_obtain_config is tamberl's
// own (it logs nothing, and a failed read is ignored here): they are then not read.
bool retry_settings_are_read() {
    return g_own_config == nullptr || self_module().attr(KS("dw_obtain_config")).ptr() != g_own_config;
}

int setting_or(const char* key, const char* fallback, int default_value) {
    int value = default_value;
    db::catch_ordinary([&] {
        py::object config = self_module().attr(KS("dw_obtain_config"))();
        py::object text = config.attr(KS("get"))("nlp", key, py::arg("fallback") = fallback);
        value = py::cast<int>(LOADED_MODULE("builtins").attr(KS("int"))(text));
    });
    return value;
}


// tamberl's own dw_connect_to_db, as bound at load (owned for the life of the process).
PyObject* g_own_connect = nullptr;

// Idle DB-API connections of external SQLite files, kept for a later read of the same file by the same
// thread of the same process (a connection serves the thread that made it; one inherited by a forked
// process is never used or closed there) when the caller of a read gives its connection back at once: each answer's read of such a database opened the file and read its schema again. A
// connection is kept only after a read that changed nothing and left no transaction open, and only
// while its file is the one it opened, unchanged (the same device, inode, size, change and
// modification times, looked at before each reuse): any change closes it and opens the file afresh.
// Eight connections at most, all closed when a ninth would be kept; `_keep_sqlite_connections` false
// keeps none.
struct FileStamp {
    bool found = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0, changed = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const py::object& path) {
    FileStamp stamp;
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) {
        PyErr_Clear();
        return stamp;
    }
    struct stat st {};
    if (::stat(PyBytes_AS_STRING(encoded.ptr()), &st) != 0 || !S_ISREG(st.st_mode)) return stamp;
    stamp.found = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.changed = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return stamp;
}

struct KeptConnection {
    pid_t process = 0;  // a connection never serves a process forked after it was kept
    unsigned long thread = 0;
    py::object path;  // the database name as given
    FileStamp stamp;
    py::object connection;
};

constexpr std::size_t kKeptConnections = 8;

std::vector<KeptConnection>& kept_connections() {
    static auto* kept = new std::vector<KeptConnection>();  // lives as long as the module
    return *kept;
}

void close_connection_quietly(const py::object& connection) {
    db::catch_ordinary([&] { connection.attr(KS("close"))(); });
}

// A kept connection of `path` for this thread while its file is unchanged (taken out of the store);
// null when none. One whose file changed is closed.
py::object take_kept_connection(const py::object& path, const FileStamp& now) {
    auto& kept = kept_connections();
    const unsigned long thread = PyThread_get_thread_ident();
    const pid_t process = ::getpid();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->process != process || it->thread != thread || !it->path.equal(path)) continue;
        KeptConnection entry = std::move(*it);
        kept.erase(it);
        if (now.found && entry.stamp == now) return entry.connection;
        close_connection_quietly(entry.connection);
        return py::object();
    }
    return py::object();
}

// Closes every kept connection of this process (those inherited through a fork are let go unclosed).
void close_kept_connections() {
    std::vector<KeptConnection> closing;
    closing.swap(kept_connections());
    const pid_t process = ::getpid();
    for (auto& entry : closing) {
        if (entry.process == process) close_connection_quietly(entry.connection);
        else entry.connection.release();
    }
}

void keep_connection(const py::object& path, const FileStamp& stamp, const py::object& connection) {
    auto& kept = kept_connections();
    if (kept.size() >= kKeptConnections) close_kept_connections();
    kept.push_back({::getpid(), PyThread_get_thread_ident(), path, stamp, connection});
}

bool keeps_sqlite_connections() { return switch_on(KS("_keep_sqlite_connections")); }

// Whether a command is a plain query: its first word (after blanks and opening parentheses) SELECT or
// WITH. A connection is kept only after one, which sets nothing on it (no pragma, attached database or
// temporary table left behind).
bool plain_query_text(const py::object& command) {
    if (!PyUnicode_Check(command.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(command.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();  // a text that is no UTF-8 (lone surrogates): not kept
        return false;
    }
    const std::string_view text(data, static_cast<std::size_t>(size));
    std::size_t at = 0;
    while (at < text.size() && (text[at] == '(' || std::isspace(static_cast<unsigned char>(text[at])))) ++at;
    auto word = [&](const char* keyword) {
        const std::size_t n = std::strlen(keyword);
        if (text.size() - at < n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(text[at + i])) != keyword[i]) return false;
        if (at + n == text.size()) return true;
        const unsigned char next = static_cast<unsigned char>(text[at + n]);
        return !(std::isalnum(next) || next == '_' || next >= 0x80);
    };
    return word("select") || word("with");
}

struct Execution {
    py::object rows = py::none();
    py::object frame;
    py::object cursor = py::none();
    py::object connection = py::none();
    py::object count = py::int_(0);
    bool success = false;
};

// The rows of the executed command. A cursor without a result description has nothing to fetch:
// a driver that refuses to fetch then gives no rows. A fetch that fails while a result exists is a
// failure of the call.
py::object fetch_rows(const py::object& cursor, const py::object& results_row_limit) {
    try {
        if (db::truthy(results_row_limit)) return cursor.attr(KS("fetchmany"))(results_row_limit);
        return cursor.attr(KS("fetchall"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object description = py::none();
        try {
            description = cursor.attr(KS("description"));
        } catch (py::error_already_set&) {
            throw e;
        }
        if (db::truthy(description)) throw;
        return py::list();
    }
}

py::object build_frame(const py::object& cursor, const py::object& rows, const py::object& command) {
    py::object DataFrame = data_frame_class();
    py::object frame;
    py::object error = db::catch_ordinary([&] {
        py::object description = cursor.attr(KS("description"));
        py::list names;
        if (db::truthy(description)) {
            for (const auto& entry : description) names.append(entry[py::int_(0)]);
        } else {
            names = py::list(state("dw_extract_column_names_from_SQL")(command));
        }
        // Plain rows (ints, floats, texts, None) are built column by column; pandas builds the rest.
        if (plain_frames::enabled()) frame = plain_frames::frame_from_rows(DataFrame, rows, names);
        if (!frame || frame.is_none()) frame = DataFrame(rows, py::arg("columns") = names);
    });
    if (!error.is_none()) frame = DataFrame(rows);
    return frame;
}

void rollback_quietly(const py::object& connection) {
    if (connection.is_none()) return;
    // The connection goes back to the caller usable: a failed command must not leave it in an
    // aborted transaction. A rollback that fails itself changes nothing in the result.
    db::catch_ordinary([&] { connection.attr(KS("rollback"))(); });
}

py::tuple run_sql(const py::object& /*self*/, const py::object& /*entity*/,
                      const py::object& sql_query_command, const py::object& sql_command_parameters,
                      const py::object& /*dw_action*/, const py::object& /*dw_log_message*/,
                      const py::object& /*sql_column_names*/, const py::object& /*pretty_df_column_names*/,
                      const py::object& /*get_sql_column_names_from_rset*/, const py::object& max_retries,
                      const py::object& retries_sleep_seconds, const py::object& log_level,
                      const py::object& /*log_sql_command*/, const py::object& /*log_rset*/,
                      const py::object& /*log_rset_df*/, const py::object& /*log_column_separator*/,
                      const py::object& /*use_db_query_if_available*/, const py::object& results_row_limit,
                      const py::object& /*readable_df_values_with_entity_names*/,
                      const py::object& execute_command, const py::object& execute_mutable_command,
                      const py::object& DbConnector_entity, const py::object& /*timeout_ms*/,
                      const py::object& give_back_connection) {
    py::object parameters = sql_command_parameters.is_none() ? py::dict() : sql_command_parameters;
    if ((max_retries.is_none() || retries_sleep_seconds.is_none()) && retry_settings_are_read()) {
        if (max_retries.is_none()) (void)setting_or("sql_max_retries", "2", 2);
        if (retries_sleep_seconds.is_none()) (void)setting_or("sql_retries_sleep_seconds", "5", 5);
    }

    Execution run;  // its table is built from the rows; a command that gives none gets an empty one below
    // A caller that gives the connection back at once has it closed here (cursor first), or kept (see
    // kept_connections) when it is a connection of an external SQLite file opened by the module's own
    // dw_connect_to_db; it then gets None for both.
    const bool give_back = db::truthy(give_back_connection);
    py::object kept_path = py::none();
    FileStamp stamp;
    py::object changes_before = py::none();
    bool mutating = true;
    // The host database's connection of a caller that gives it back at once, while dw_connect_to_db is
    // the module's own (which gives the host engine's raw_connection()): a connection of the engine's
    // pool taken and given back as that proxy's checkout and close take and give it.
    std::optional<native::PooledConnection> pooled;
    py::object error = db::catch_ordinary([&] {
        py::object connector = db::truthy(DbConnector_entity) ? DbConnector_entity : db::app_db_connector();
        py::object connect = state("dw_connect_to_db");
        const bool own_connect = g_own_connect != nullptr && connect.ptr() == g_own_connect;
        if (give_back && own_connect && keeps_sqlite_connections()) {
            kept_path = db::sqlite_file_of(connector);
            if (!kept_path.is_none()) {
                stamp = file_stamp(kept_path);
                if (!stamp.found) kept_path = py::none();  // connecting may make the file: never kept
            }
        }
        // A kept connection is one of an external SQLite file, a pooled one the host's: never both.
        py::object taken;
        if (!kept_path.is_none()) {
            taken = take_kept_connection(kept_path, stamp);
        } else if (give_back && own_connect && db::is_local_connector(connector)) {
            pooled.emplace(db::host_engine());
            taken = pooled->dbapi();
        }
        run.connection = taken ? taken : connect(connector, py::arg("log_level") = log_level);
        if (!kept_path.is_none()) changes_before = run.connection.attr(KS("total_changes"));
        run.cursor = run.connection.attr(KS("cursor"))();

        // Decided before anything runs: a mutating command the caller withholds is not sent.
        mutating = db::truthy(state("executable_command_is_mutable")(sql_query_command)[py::int_(0)]);
        bool may_execute = db::truthy(execute_command);
        bool may_mutate = db::truthy(execute_mutable_command);
        if (mutating && !(may_execute && may_mutate)) return;

        if (db::truthy(parameters)) {
            run.cursor.attr(KS("execute"))(sql_query_command, parameters);
        } else {
            run.cursor.attr(KS("execute"))(sql_query_command);
        }
        run.count = run.cursor.attr(KS("rowcount"));
        if (!may_execute) return;  // a read that the caller does not want fetched

        run.rows = fetch_rows(run.cursor, results_row_limit);
        run.frame = build_frame(run.cursor, run.rows, sql_query_command);
        if (count_unknown(run.count) && !run.rows.is_none()) run.count = py::int_(py::len(run.rows));
        if (mutating) run.connection.attr(KS("commit"))();
        run.success = true;
    });
    if (!error.is_none()) {
        log(1, "dw_execute_sql error:", error);
        run.success = false;
        rollback_quietly(run.connection);
    }
    if (!run.frame) run.frame = data_frame_class()();

    // Which database the table came from: entity titles are looked up in the host database only
    // (replace_df_values_with_rset_entity_names reads this mark). Any falsy connector ran on the
    // host database.
    db::catch_ordinary([&] {
        run.frame.attr(KS("attrs"))["dw_host_database"] =
            db::truthy(DbConnector_entity) ? state("_is_local_connector")(DbConnector_entity) : py::bool_(true);
    });
    py::object rows = run.rows.is_none() ? py::list() : run.rows;
    py::object record = state("DW_Rset")(rows, run.frame, sql_query_command, record_count(run.count));
    if (!give_back) return py::make_tuple(record, run.frame, run.cursor, run.connection, py::bool_(run.success));

    if (!run.cursor.is_none()) close_connection_quietly(run.cursor);
    if (!run.connection.is_none()) {
        bool keep = false;
        if (!kept_path.is_none() && run.success && !mutating && !changes_before.is_none() &&
            plain_query_text(sql_query_command)) {
            db::catch_ordinary([&] {
                keep = !db::truthy(run.connection.attr(KS("in_transaction"))) &&
                       py::object(run.connection.attr(KS("total_changes"))).equal(changes_before) && file_stamp(kept_path) == stamp;
            });
        }
        if (keep) keep_connection(kept_path, stamp, run.connection);
        else if (pooled) db::catch_ordinary([&] { pooled->give_back(); });
        else close_connection_quietly(run.connection);
    }
    return py::make_tuple(record, run.frame, py::none(), py::none(), py::bool_(run.success));
}

py::tuple execute_sql(const py::object& self, const py::object& entity, const py::object& sql_query_command,
                      const py::object& sql_command_parameters, const py::object& dw_action,
                      const py::object& dw_log_message, const py::object& sql_column_names,
                      const py::object& pretty_df_column_names, const py::object& get_sql_column_names_from_rset,
                      const py::object& max_retries, const py::object& retries_sleep_seconds,
                      const py::object& log_level, const py::object& log_sql_command, const py::object& log_rset,
                      const py::object& log_rset_df, const py::object& log_column_separator,
                      const py::object& use_db_query_if_available, const py::object& results_row_limit,
                      const py::object& readable_df_values_with_entity_names, const py::object& execute_command,
                      const py::object& execute_mutable_command, const py::object& DbConnector_entity,
                      const py::object& timeout_ms) {
    return run_sql(self, entity, sql_query_command, sql_command_parameters, dw_action, dw_log_message,
                   sql_column_names, pretty_df_column_names, get_sql_column_names_from_rset, max_retries,
                   retries_sleep_seconds, log_level, log_sql_command, log_rset, log_rset_df, log_column_separator,
                   use_db_query_if_available, results_row_limit, readable_df_values_with_entity_names,
                   execute_command, execute_mutable_command, DbConnector_entity, timeout_ms, py::bool_(false));
}

// dw_execute_sql of a command with every other setting its default, for a caller that gives the cursor
// and connection back at once: they are closed here (or the connection kept, see kept_connections) and
// None is given for both.
py::tuple execute_sql_giving_back(const py::object& self, const py::object& entity,
                                  const py::object& sql_query_command, const py::object& DbConnector_entity) {
    py::object none = py::none(), no = py::bool_(false), yes = py::bool_(true), empty = py::str("");
    return run_sql(self, entity, sql_query_command, none, empty, empty, none, no, yes, none, none, py::int_(2), no,
                   no, no, py::str("|"), yes, none, yes, yes, yes, DbConnector_entity, none, yes);
}

py::tuple execute_query_from_db_query(const py::object&, const py::object&, const py::object&,
                                      const py::object&, const py::object&) {
    return py::make_tuple(py::none(), data_frame_class()(), false);
}

py::tuple connect_llm_to_db(const py::object& /*DbConnector_entity*/, const py::object& /*log_level*/) {
    py::object SQLDatabase = py::module_::import("langchain_community.utilities").attr(KS("SQLDatabase"));
    py::object OpenAI = py::module_::import("langchain_openai").attr(KS("OpenAI"));
    py::object chain_class = py::none();
    db::catch_ordinary([&] {
        chain_class = py::module_::import("langchain_experimental.sql").attr(KS("SQLDatabaseChain"));
    });
    py::object database = SQLDatabase(db::host_engine());
    py::object llm = OpenAI(py::arg("temperature") = 0);
    py::object chain = py::none();
    if (!chain_class.is_none()) {
        chain = chain_class.attr(KS("from_llm"))(llm, database, py::arg("verbose") = false);
    }
    return py::make_tuple(chain, "");
}

}  // namespace

void bind_sql_exec(py::module_& m) {
    g_own_config = py::object(m.attr(KS("dw_obtain_config"))).release().ptr();
    g_own_connect = py::object(m.attr(KS("dw_connect_to_db"))).release().ptr();
    // False: no connection of an external SQLite file kept between reads (see kept_connections).
    m.attr(KS("_keep_sqlite_connections")) = py::bool_(true);
    // False: result frames (and the entity labels' text columns) made through pandas' constructors.
    m.attr(KS("_plain_result_frames")) = py::bool_(true);
    // False: the str dtype of those frames and columns made by StringDtype's constructor at every call.
    m.attr(KS("_text_dtype_direct")) = py::bool_(true);
    // False: the blocks of those frames made by pandas' create_block_manager_from_column_arrays.
    m.attr(KS("_plain_frame_blocks")) = py::bool_(true);
    m.def("dw_execute_sql", &execute_sql, py::arg("self"), py::arg("entity"), py::arg("sql_query_command"),
          py::arg("sql_command_parameters") = py::none(), py::arg("dw_action") = "",
          py::arg("dw_log_message") = "", py::arg("sql_column_names") = py::none(),
          py::arg("pretty_df_column_names") = false, py::arg("get_sql_column_names_from_rset") = true,
          py::arg("max_retries") = py::none(), py::arg("retries_sleep_seconds") = py::none(),
          py::arg("log_level") = 2, py::arg("log_sql_command") = false, py::arg("log_rset") = false,
          py::arg("log_rset_df") = false, py::arg("log_column_separator") = "|",
          py::arg("use_db_query_if_available") = true, py::arg("results_row_limit") = py::none(),
          py::arg("readable_df_values_with_entity_names") = true, py::arg("execute_command") = true,
          py::arg("execute_mutable_command") = true, py::arg("DbConnector_entity") = py::none(),
          py::arg("timeout_ms") = py::none(),
          "Runs one SQL command; returns (DW_Rset, DataFrame, cursor, connection, success).");
    m.def("_dw_execute_sql_giving_back", &execute_sql_giving_back, py::arg("self"), py::arg("entity"),
          py::arg("sql_query_command"), py::kw_only(), py::arg("DbConnector_entity") = py::none(),
          "dw_execute_sql of the command (every other setting its default) whose cursor and connection are "
          "closed, or the connection kept for a later read of its SQLite file; None for both.");
    m.def("_kept_sqlite_connection_count", [] { return kept_connections().size(); },
          "How many idle connections of external SQLite files are kept.");
    m.def(
        "_close_kept_sqlite_connections",
        [] { close_kept_connections(); },
        "Closes every kept idle connection of an external SQLite file.");
    m.attr(KS("_own_dw_execute_sql")) = m.attr(KS("dw_execute_sql"));
    m.def("dw_execute_query_from_db_query", &execute_query_from_db_query, py::arg("self"), py::arg("entity"),
          py::arg("nl_answer_name"), py::arg("column_names"), py::arg("variables_values") = py::none(),
          "Stored queries are not reused: always (None, an empty DataFrame, False).");
    m.def(
        "dw_execute_rql",
        [](const py::args&, const py::kwargs&) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError,
                            "RQL execution is disabled in the Corvane NLP port (SQL-only branch).");
            throw py::error_already_set();
        },
        "RQL execution is disabled: always raises NotImplementedError.");
    m.def("orm_execution_supported", [] { return true; }, "The ORM execution path is available.");
    m.def("dw_connect_llm_to_db", &connect_llm_to_db, py::arg("DbConnector_entity"), py::arg("log_level") = 2,
          "(LangChain SQL database chain over the host database or None, \"\").");
}

}  // namespace kestrum::tamberl
