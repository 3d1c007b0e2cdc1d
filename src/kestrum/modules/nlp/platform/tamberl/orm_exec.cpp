// ORM execution: statements, model instances and query specifications run through an ORM session
// of the host database and come back in the executors' five-value result. Also the entry points
// this port refuses and the module's lazy `engine` attribute.
#include "orm_exec.hpp"

#include <string>

#include "entities.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::tamberl::orm_exec {

using entities::is_list_or_tuple;
using entities::is_ordinary_error;
using entities::isinstance_of;
using entities::truthy;

namespace {

py::object pandas() { return LOADED_MODULE("pandas"); }

// Wraps the SQL in SQLAlchemy's text(), which reads `:name` as a bound parameter; the timeout
// statements below pass their values that way instead of writing them into the SQL.
py::object sa_text(const char* sql) { return LOADED_MODULE("sqlalchemy").attr(KS("text"))(sql); }

// A SQLAlchemy result row has both attributes, a named tuple only `_fields`. Either is enough for
// from_rows to spread the row over columns instead of treating it as one value.
bool has_row_shape(const py::handle& row) { return py::hasattr(row, KS("_mapping")) || py::hasattr(row, KS("_fields")); }

// The values of one row as a tuple: list and tuple items, a result row's values, or the value alone.
py::tuple row_tuple(const py::handle& row) {
    if (is_list_or_tuple(row)) return py::tuple(py::reinterpret_borrow<py::object>(row));
    if (py::hasattr(row, KS("_mapping"))) return py::tuple(row.attr(KS("_mapping")).attr(KS("values"))());
    if (py::hasattr(row, KS("_fields"))) return py::tuple(py::reinterpret_borrow<py::object>(row));
    // A lone value becomes a tuple of one, so 7 gives (7,) and a model instance gives (instance,).
    return py::make_tuple(row);
}

// True for an empty sequence as well, so an empty list given as the command takes the add_all
// path: nothing is added, the row count is 0 and the call succeeds.
bool all_model_instances(const py::handle& items, const py::object& sqlmodel) {
    for (py::handle item : items) {
        if (!isinstance_of(item, sqlmodel)) return false;
    }
    return true;
}

// Per-call helpers that see the call's preferred column names.
struct FrameBuilder {
    py::object pd;
    py::object sql_column_names;

    // None and an empty list both mean that the caller named no columns.
    bool has_names() const { return !sql_column_names.is_none() && truthy(sql_column_names); }

    // The empty table; without column names a copy of one kept for the process (building a frame
    // costs about five copies of an empty one).
    py::object empty() const {
        if (has_names()) return pd.attr(KS("DataFrame"))(py::arg("columns") = py::list(sql_column_names));
        // Plain pointers that own a reference for the life of the process, so no static destructor
        // touches Python objects after the interpreter has ended. Owning the class too keeps its
        // address from being reused, which the pointer comparison below relies on.
        static PyObject* template_class = nullptr;
        static PyObject* template_frame = nullptr;
        py::object frame_class = pd.attr(KS("DataFrame"));
        if (template_frame == nullptr || template_class != frame_class.ptr()) {
            // Built before the old pair is dropped: if the constructor raises, the kept template
            // and its class stay as they were. A different DataFrame class on pandas leads here
            // again and replaces both.
            py::object fresh = frame_class(py::arg("columns") = py::list());
            Py_XDECREF(template_frame);
            Py_XDECREF(template_class);
            template_frame = fresh.release().ptr();
            template_class = frame_class.release().ptr();
        }
        // Callers get a copy because dw_execute_orm may assign new column labels to the table it
        // returns; on the shared template that would show up in later empty results.
        return py::reinterpret_borrow<py::object>(template_frame).attr(KS("copy"))();
    }

    // Tries `model_dump` first, then `dict`, the newer and older pydantic spellings, and falls
    // back to the instance's `__dict__`.
    static py::object model_to_dict(const py::handle& instance) {
        if (py::hasattr(instance, KS("model_dump"))) return instance.attr(KS("model_dump"))();
        if (py::hasattr(instance, KS("dict"))) return instance.attr(KS("dict"))();
        py::dict out;
        py::dict attributes = instance.attr(KS("__dict__"));
        for (auto item : attributes) {
            // Drops names that begin with an underscore, such as SQLAlchemy's
            // `_sa_instance_state`, which are bookkeeping and not columns. Keys that are not
            // strings are kept.
            if (PyUnicode_Check(item.first.ptr()) && item.first.cast<std::string>().rfind('_', 0) == 0) continue;
            out[item.first] = item.second;
        }
        return std::move(out);
    }

    // Turns fetched rows into a DataFrame. The first row alone decides the shape: a model instance
    // gives one record per row, a tuple or result row gives positional columns, and anything else
    // is handed to pandas as a list of values. Column names come from the caller first, then from
    // the result's keys, and otherwise pandas numbers the columns.
    py::object from_rows(const py::object& rows, const py::object& result_keys, const py::object& sqlmodel) const {
        if (rows.is_none() || !truthy(rows)) {
            if (has_names()) return pd.attr(KS("DataFrame"))(py::arg("columns") = py::list(sql_column_names));
            if (!result_keys.is_none() && truthy(result_keys))
                return pd.attr(KS("DataFrame"))(py::arg("columns") = py::list(result_keys));
            return pd.attr(KS("DataFrame"))(py::arg("columns") = py::list());
        }
        py::object first = rows[py::int_(0)];
        // Here the columns are the field names of the records, so neither the caller's names nor
        // the result keys are used.
        if (isinstance_of(first, sqlmodel)) {
            py::list records;
            for (py::handle row : rows) records.append(model_to_dict(row));
            return pd.attr(KS("DataFrame"))(records);
        }
        if (is_list_or_tuple(first) || has_row_shape(first)) {
            std::vector<py::tuple> tuples;
            // The widest row sets the number of columns, and shorter rows are filled with None at
            // the end: (1, 2, 3) and (4,) give width 3, and the second becomes (4, None, None).
            size_t width = 0;
            for (py::handle row : rows) {
                tuples.push_back(row_tuple(row));
                width = std::max(width, py::len(tuples.back()));
            }
            py::list data;
            for (auto& t : tuples) {
                if (py::len(t) < width) {
                    py::list padded(t);
                    while (py::len(padded) < width) padded.append(py::none());
                    data.append(py::tuple(padded));
                } else {
                    data.append(t);
                }
            }
            py::object columns = py::none();
            // Names are used only when their number equals the width. With rows of width 3, two
            // caller names are passed over; three result keys would then be taken, and with no
            // fitting list the columns are numbered 0, 1, 2.
            if (has_names() && py::len(sql_column_names) == width) {
                columns = py::list(sql_column_names);
            } else if (!result_keys.is_none() && truthy(result_keys) && py::len(result_keys) == width) {
                columns = py::list(result_keys);
            }
            return pd.attr(KS("DataFrame"))(data, py::arg("columns") = columns);
        }
        return pd.attr(KS("DataFrame"))(rows, py::arg("columns") = has_names() ? py::object(py::list(sql_column_names)) : py::object(py::none()));
    }
};

// Gives the record plain tuples instead of result rows. Model instances stay as they are, which
// lets the event loop at the end of dw_execute_orm still recognise them; anything that is not a
// list is returned untouched.
py::object normalize_rset_rows(const py::object& rows, const py::object& sqlmodel) {
    if (!PyList_Check(rows.ptr())) return rows;
    py::list out;
    for (py::handle row : rows) {
        if (isinstance_of(row, sqlmodel)) {
            out.append(row);
        } else {
            out.append(row_tuple(row));
        }
    }
    return std::move(out);
}

// (mutating, command type). A text statement carries its SQL in its text, so it is judged by
// that text: a text UPDATE is mutating and gets committed like any other change.
py::tuple command_mutability(const py::object& command) {
    py::tuple answer = state("_orm_command_is_mutable")(command);
    // A positive first answer is final. Only a negative one goes on to the text check, and if that
    // finds no change either, the first answer is returned.
    if (truthy(answer[0])) return answer;
    py::object text_clause = py::module_::import("sqlalchemy.sql.expression").attr(KS("TextClause"));
    if (isinstance_of(command, text_clause)) {
        py::tuple by_text = state("executable_command_is_mutable")(py::str(command));
        if (truthy(by_text[0])) return by_text;
    }
    return answer;
}

// A statement timeout for the command about to run. Only PostgreSQL knows statement_timeout; it
// is set with SET LOCAL, so it belongs to the current transaction and ends with it, and it is put
// back to its previous value once the command has run, so the caller's session (and the pooled
// connection behind it) never keeps it after the call.
struct StatementTimeout {
    // Becomes true only after the old value has been read and the new one set, so restore does
    // nothing when request returned early or failed halfway.
    bool active = false;
    py::object previous;

    // Reads the current setting before changing it, since restore needs the old value. Other
    // dialects return before any SQL is sent. An ordinary error, for example a timeout that does
    // not convert to an integer, is swallowed and the command goes on without a timeout from here.
    void request(const py::object& session, const py::object& timeout_ms) {
        try {
            py::object bind = session.attr(KS("get_bind"))();
            if (!py::str(bind.attr(KS("dialect")).attr(KS("name"))).equal(py::str("postgresql"))) return;
            py::dict values;
            values["timeout_ms"] = py::int_(timeout_ms);
            previous = session.attr(KS("exec"))(sa_text("SELECT current_setting('statement_timeout')")).attr(KS("scalar"))();
            session.attr(KS("exec"))(sa_text("SET LOCAL statement_timeout = :timeout_ms"), py::arg("params") = values);
            active = true;
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
        }
    }

    void restore(const py::object& session) {
        if (!active) return;
        // Cleared first, so a second call has nothing to restore even if the statement below
        // fails.
        active = false;
        try {
            py::dict values;
            values["previous"] = previous;
            // The third argument, true, makes the value local to the transaction, as SET LOCAL
            // does, so putting the old value back does not turn it into a session-wide setting.
            session.attr(KS("exec"))(sa_text("SELECT set_config('statement_timeout', :previous, true)"),
                                 py::arg("params") = values);
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
        }
    }
};

// The cache key of a statement (its structure without the bound values), or None when it has none.
py::object statement_cache_key(const py::object& command) {
    // Only a missing attribute means that there is no key, as for a dictionary or a list; any
    // other error raised by the lookup is passed on.
    PyObject* generate = PyObject_GetAttrString(command.ptr(), "_generate_cache_key");
    if (generate == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object key = py::reinterpret_steal<py::object>(generate)();
    if (key.is_none()) return key;
    // SQLAlchemy's cache key pairs the structure with the bound parameters, and only the structure
    // is taken: `id = 1` and `id = 2` written with bound values get the same key, which suits a
    // text that shows only parameter names.
    return key.attr(KS("key"));
}

// str(statement), the SQL text of a statement or anything else. A statement that stringifies with the
// default dialect is compiled with one such dialect kept for the process: str() makes a fresh one per
// call, which adapts every bound type again (milliseconds per statement); the text is the same. The
// text names the bound parameters, never their values, so statements of one cache key share one text:
// it is kept in the module's `_command_text_cache` (cleared when it grows past its bound).
py::object command_text_of(const py::object& command) {
    // Created at first need and never released, like the template frame above.
    static PyObject* dialect = nullptr;
    // SQLAlchemy elements carry this attribute. Model instances, lists and specifications do not,
    // and are rendered by plain str().
    PyObject* kind = PyObject_GetAttrString(command.ptr(), "stringify_dialect");
    if (kind == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::str(command);
    }
    py::object stringify = py::reinterpret_steal<py::object>(kind);
    // An element that asks for another dialect would read differently under the default one, so it
    // is left to str(), which picks the dialect itself.
    if (!PyUnicode_Check(stringify.ptr()) || !stringify.equal(py::str("default")) || !py::hasattr(command, KS("compile")))
        return py::str(command);
    if (dialect == nullptr)
        dialect = py::module_::import("sqlalchemy.engine.default").attr(KS("StrCompileDialect"))().release().ptr();
    py::object key = statement_cache_key(command);
    py::object cache = state("_command_text_cache");
    // Without a key, or if the module attribute no longer holds a dict, the text is compiled anew
    // and not kept.
    const bool cached = !key.is_none() && PyDict_Check(cache.ptr());
    if (cached) {
        // A null result has two meanings: the key is absent, or hashing or comparing it raised.
        // PyErr_Occurred tells them apart; the text found is borrowed from the dict and gets its
        // own reference on return.
        PyObject* text = PyDict_GetItemWithError(cache.ptr(), key.ptr());
        if (text != nullptr) return py::reinterpret_borrow<py::object>(text);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object text = py::str(command.attr(KS("compile"))(py::arg("dialect") = py::handle(dialect)));
    if (cached) {
        constexpr Py_ssize_t kBound = 1024;
        // Emptied whole before the insert, so this function never leaves more than 1024 texts:
        // with 1024 held, the next new statement clears them and is then the only entry.
        if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
        if (PyDict_SetItem(cache.ptr(), key.ptr(), text.ptr()) < 0) throw py::error_already_set();
    }
    return text;
}

// Maps a command type to the event name sent with `pre_save`. Other types give null, and the event
// loop then sends nothing.
const char* save_event(const std::string& command_type) {
    if (command_type == "SET" || command_type == "UPDATE") return "before_update_entity";
    if (command_type == "INSERT") return "before_add_entity";
    if (command_type == "DELETE") return "before_delete_entity";
    return nullptr;
}

}  // namespace

// Resolves the command to something runnable, judges whether it changes data, and then skips it,
// adds model instances to the session or executes a statement. Ordinary errors during that stage
// do not reach the caller: they leave empty rows, an empty table and success false. What follows
// works on the results in hand: rows are normalised, the table is dressed for display, the record
// is built and events are sent.
py::tuple dw_execute_orm(py::object self, py::object entity, py::object orm_query_command,
                         py::object orm_command_parameters, py::object dw_action, py::object /*dw_log_message*/,
                         py::object sql_column_names, py::object pretty_df_column_names,
                         py::object get_sql_column_names_from_rset, py::object /*max_retries*/,
                         py::object /*retries_sleep_seconds*/, py::object log_level, py::object log_sql_command,
                         py::object /*log_rset*/, py::object /*log_rset_df*/, py::object /*log_column_separator*/,
                         py::object use_db_query_if_available, py::object results_row_limit,
                         py::object readable_df_values_with_entity_names, py::object execute_command,
                         py::object execute_mutable_command, py::object timeout_ms, py::object session,
                         py::object commit_session) {
    py::object parameters = orm_command_parameters.is_none() ? py::dict() : orm_command_parameters;
    py::object sqlmodel = entities::sqlmodel_class();
    FrameBuilder frames{pandas(), sql_column_names};
    // A caller that reads only the records (and their count) sets `_records_only` for its next call,
    // which then gives the empty table in place of one built from them. The mark is taken here, so
    // the calls this one makes (signal handlers) build their tables as usual.
    bool tabulate = true;
    {
        py::object mark = state("_records_only");
        if (truthy(mark.attr(KS("get"))())) {
            tabulate = false;
            mark.attr(KS("set"))(false);
        }
    }
    auto table_of = [&](const py::object& rows_, const py::object& keys) {
        return tabulate ? frames.from_rows(rows_, keys, sqlmodel) : frames.empty();
    };

    py::object rows = py::none();
    py::object df;  // built below; an empty result gets its empty table at the end
    py::object rowcount = py::int_(0);
    py::object command_text = py::none();  // the text of the command run; of the one given when none ran
    bool success = false;

    if (truthy(use_db_query_if_available) && !dw_action.equal(py::str(""))) {
        state("dw_execute_query_from_db_query")(self, entity, py::arg("nl_answer_name") = dw_action,
                                                py::arg("column_names") = sql_column_names,
                                                py::arg("variables_values") = parameters);
    }

    py::tuple got = state("_get_session")(session);
    py::object orm_session = got[0];
    // Decides who closes the session: one made for this call is closed here, on the error paths
    // too, while a session passed in by the caller stays open.
    const bool created = truthy(got[1]);
    const bool commit = truthy(commit_session);

    try {
        py::object command = orm_query_command;
        // The order matters: a specification is first built into a statement, then a callable is
        // asked for its command with the session and parameters. None from either step means that
        // there is nothing to run.
        if (PyDict_Check(command.ptr())) command = state("dw_build_orm_query_from_spec")(command);
        if (PyCallable_Check(command.ptr())) command = command(orm_session, parameters);
        if (command.is_none()) {
            // Raised with the command as the caller gave it, and caught by the first test of the
            // handler below, which turns it into an unsuccessful result without a rollback or log
            // lines.
            PyErr_SetObject(state("_OrmModelUnavailable").ptr(), orm_query_command.ptr());
            throw py::error_already_set();
        }
        // Rendered before anything runs, so the record also carries the resolved command's text
        // when execution fails or is skipped.
        command_text = command_text_of(command);
        py::tuple mutability = command_mutability(command);
        const bool mutating = truthy(mutability[0]);
        if (truthy(log_sql_command)) log(log_level, "ORM command:", command_text);  // rendered once, above

        // With execute_mutable_command false, an UPDATE stops here while a SELECT still runs. A
        // skipped command returns its text with no rows, a count of 0 and success still false.
        if (!truthy(execute_command) || (mutating && !truthy(execute_mutable_command))) {
            rows = py::list();
            df = frames.empty();
        } else if (isinstance_of(command, sqlmodel)) {
            orm_session.attr(KS("add"))(command);
            // With commit_session false the instance is only added to the session and writing it
            // is left to the session's owner; the count is reported as 1 either way.
            if (commit) orm_session.attr(KS("commit"))();
            py::list one;
            one.append(command);
            rows = one;
            rowcount = py::int_(1);
            df = table_of(rows, py::none());
            success = true;
        } else if (is_list_or_tuple(command) && all_model_instances(command, sqlmodel)) {
            py::list items(command);
            orm_session.attr(KS("add_all"))(items);
            if (commit) orm_session.attr(KS("commit"))();
            rows = items;
            rowcount = py::int_(py::len(items));
            df = table_of(rows, py::none());
            success = true;
        } else {
            StatementTimeout timeout;
            // None and 0 both mean that no timeout is requested.
            if (truthy(timeout_ms)) timeout.request(orm_session, timeout_ms);
            if (truthy(parameters)) {
                try {
                    py::dict keywords(parameters);
                    // Binds the values by name. If the command does not accept them, for instance
                    // because it has no `params` method, the ordinary error is dropped and the
                    // command runs as it stands.
                    command = command.attr(KS("params"))(**keywords);
                } catch (py::error_already_set& e) {
                    if (!is_ordinary_error(e)) throw;
                }
            }
            py::object result = orm_session.attr(KS("exec"))(command);

            py::object result_keys = py::none();
            if (truthy(get_sql_column_names_from_rset)) {
                try {
                    // Some results have no keys to give, such as SQLAlchemy's scalar results or a
                    // change that returns no rows. The table then relies on the caller's names or
                    // on numbered columns.
                    result_keys = py::list(result.attr(KS("keys"))());
                } catch (py::error_already_set& e) {
                    if (!is_ordinary_error(e)) throw;
                    result_keys = py::none();
                }
            }
            py::object fetched;
            // A change without RETURNING has no rows, and SQLAlchemy raises when asked for them.
            // Both attempts then fail in the ordinary way and the result counts as an empty list,
            // not as a failed command.
            try {
                fetched = result.attr(KS("all"))();
            } catch (py::error_already_set& e) {
                if (!is_ordinary_error(e)) throw;
                try {
                    fetched = result.attr(KS("fetchall"))();
                } catch (py::error_already_set& e2) {
                    if (!is_ordinary_error(e2)) throw;
                    fetched = py::list();
                }
            }
            // Placed after the fetch, so reading the rows is still under the timeout, and before
            // the commit, because the setting belongs to this transaction. If execution raises,
            // this line is not reached and the rollback in the handler discards the setting.
            timeout.restore(orm_session);

            if (truthy(results_row_limit)) {
                // Slices as rows[:limit] after all rows have been fetched, so the limit trims what
                // is returned and not what the database reads. None and 0 mean no limit.
                py::object limit = py::reinterpret_steal<py::object>(
                    PySlice_New(nullptr, results_row_limit.ptr(), nullptr));
                if (!limit) throw py::error_already_set();
                rows = fetched[limit];
            } else {
                rows = fetched;
            }

            // For a change, the reported count is used when it is 0 or more. Drivers report -1
            // when they do not know, and then the fetched rows are counted before any limit: -1
            // with 3 returned rows gives 3, while a reported 5 stays 5.
            py::object reported = py::getattr(result, KS("rowcount"), py::none());
            if (mutating) {
                bool usable = false;
                if (!reported.is_none()) {
                    py::object at_least_zero = py::reinterpret_steal<py::object>(
                        PyObject_RichCompare(reported.ptr(), py::int_(0).ptr(), Py_GE));
                    // A count that does not compare with 0 is no count: the fetched rows are counted.
                    if (!at_least_zero) {
                        // Constructing this object takes over the pending Python error and clears
                        // it, so later Python calls do not run with an error set.
                        py::error_already_set e;
                        if (!is_ordinary_error(e)) throw e;
                    } else {
                        usable = truthy(at_least_zero);
                    }
                }
                rowcount = usable ? py::object(py::int_(reported)) : py::object(py::int_(py::len(fetched)));
            } else {
                // A read counts the rows after the limit: 25 fetched with a limit of 10 gives 10.
                rowcount = py::int_(py::len(rows));
            }
            // Only changes are committed; after a read, the transaction is left to the session's
            // owner or to the close below.
            if (mutating && commit) orm_session.attr(KS("commit"))();
            // An empty list builds no table here. The shared step after the try block gives it the
            // empty one, which has the caller's column names or none at all, not the result's
            // keys.
            if (!(PyList_Check(rows.ptr()) && py::len(rows) == 0)) df = table_of(rows, result_keys);
            success = true;
        }
    } catch (py::error_already_set& e) {
        // Tested before the ordinary errors because this class derives from Exception and would
        // otherwise be rolled back and logged like a database failure.
        if (e.matches(state("_OrmModelUnavailable"))) {
            rows = py::list();
            df = frames.empty();
            success = false;
        } else if (is_ordinary_error(e)) {
            rows = py::list();
            df = frames.empty();
            try {
                orm_session.attr(KS("rollback"))();
            } catch (py::error_already_set& e2) {
                // An ordinary failure of the rollback is ignored so that the first error still
                // gets logged. Any other is passed on, and `throw` here rethrows the rollback's
                // error, not the one that led to it.
                if (!is_ordinary_error(e2)) {
                    if (created) orm_session.attr(KS("close"))();
                    throw;
                }
            }
            log(1, e.value());
            log(1, "dw_action:", dw_action);
            log(1, "orm_query_command:", orm_query_command);
            log(1, "orm_command_parameters:", parameters);
            log(1, "An error has occurred while executing an ORM command.");
            success = false;
        } else {
            if (created) orm_session.attr(KS("close"))();
            throw;
        }
    }
    if (created) orm_session.attr(KS("close"))();

    if (rows.is_none() || (PyList_Check(rows.ptr()) && py::len(rows) == 0)) {
        rows = py::list();
        df = frames.empty();
    }
    if (!df) df = frames.empty();
    // Done after the table is built, so from_rows saw the rows as the session returned them.
    rows = normalize_rset_rows(rows, sqlmodel);
    if (truthy(pretty_df_column_names)) {
        df.attr(KS("columns")) = state("dw_pretty_df_column_names")(df.attr(KS("columns")));
    }
    if (truthy(readable_df_values_with_entity_names)) {
        df = state("replace_df_values_with_entity_names")(df, py::arg("create_entity_hyperlink") = true);
    }
    // Still None only when resolving or rendering the command failed; the record then shows the
    // text of what the caller passed, such as the printed specification.
    if (command_text.is_none()) command_text = command_text_of(orm_query_command);
    py::object record = state("DW_Rset")(rows, df, command_text, rowcount);

    // Judges the command as given, not as resolved: a dictionary specification is neither a
    // statement nor a model instance, so it answers (False, "") and sends no events.
    py::tuple original = command_mutability(orm_query_command);
    if (truthy(original[0]) && PyList_Check(rows.ptr())) {
        const std::string command_type = py::str(original[1]).cast<std::string>();
        const char* event = save_event(command_type);
        py::list row_list = rows;
        // The events go out after the command has run and any commit is done, one for each
        // returned row that holds a model instance. A failed or skipped command has no rows left
        // by now and sends none.
        for (py::handle row : row_list) {
            py::object instance = py::none();
            if (isinstance_of(row, sqlmodel)) {
                instance = py::reinterpret_borrow<py::object>(row);
            } else if (is_list_or_tuple(row) && py::len(row) > 0 && isinstance_of(row[py::int_(0)], sqlmodel)) {
                instance = row[py::int_(0)];
            } else {
                continue;
            }
            if (event == nullptr) continue;
            state("pre_save").attr(KS("send"))(py::arg("sender") = instance.attr(KS("__class__")),
                                           py::arg("instance") = instance, py::arg("event") = event);
        }
    }
    return py::make_tuple(record, df, py::none(), py::none(), success);
}

}  // namespace kestrum::tamberl::orm_exec

namespace kestrum::tamberl {

// Creates the exception class, the text cache and the context variable as module attributes,
// because dw_execute_orm and its helpers look them up by name when they run.
void bind_orm_exec(pybind11::module_& m) {
    using namespace orm_exec;
    // PyErr_NewException requires a dotted name; the part before the last dot becomes the class's
    // `__module__`.
    std::string qualified = std::string(kModuleName) + "._OrmModelUnavailable";
    py::object unavailable =
        py::reinterpret_steal<py::object>(PyErr_NewException(qualified.c_str(), PyExc_Exception, nullptr));
    if (!unavailable) throw py::error_already_set();
    unavailable.attr(KS("__doc__")) =
        "A query specification names a model or table that is not a persisted model table.";
    m.attr(KS("_OrmModelUnavailable")) = unavailable;
    // SQL text of ORM statements by cache key (see command_text_of).
    m.attr(KS("_command_text_cache")) = py::dict();
    // Set by a caller whose next dw_execute_orm call should build no table (see dw_execute_orm).
    m.attr(KS("_records_only")) = LOADED_MODULE("contextvars")
                                  .attr(KS("ContextVar"))("kestrum_orm_records_only", py::arg("default") = false);

    // With these defaults a change is executed and committed. Passing execute_mutable_command as
    // false gives the text of a change without running it.
    m.def("dw_execute_orm", &dw_execute_orm, py::arg("self"), py::arg("entity"), py::arg("orm_query_command"),
          py::arg("orm_command_parameters") = py::none(), py::arg("dw_action") = "",
          py::arg("dw_log_message") = "", py::arg("sql_column_names") = py::none(),
          py::arg("pretty_df_column_names") = false, py::arg("get_sql_column_names_from_rset") = true,
          py::arg("max_retries") = py::none(), py::arg("retries_sleep_seconds") = py::none(),
          py::arg("log_level") = 2, py::arg("log_sql_command") = false, py::arg("log_rset") = false,
          py::arg("log_rset_df") = false, py::arg("log_column_separator") = "|",
          py::arg("use_db_query_if_available") = true, py::arg("results_row_limit") = py::none(),
          py::arg("readable_df_values_with_entity_names") = true, py::arg("execute_command") = true,
          py::arg("execute_mutable_command") = true, py::arg("timeout_ms") = py::none(),
          py::arg("session") = py::none(), py::arg("commit_session") = true,
          "Runs an ORM command (statement, model instance(s), callable or query specification) through an "
          "ORM session of the host database. Returns (DW_Rset, DataFrame, None, None, success).");

    // Accepts any arguments, so a call of whatever shape gets NotImplementedError rather than a
    // TypeError about its signature; the next function does the same.
    m.def(
        "create_entity_instance",
        [](py::args, py::kwargs) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "Entity creation is not supported in the Corvane NLP port.");
            throw py::error_already_set();
        },
        "Not supported: always raises NotImplementedError.");
    m.def(
        "obtain_entity_instance",
        [](py::args, py::kwargs) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError,
                            "Entity instance lookup is not supported in the Corvane NLP port.");
            throw py::error_already_set();
        },
        "Not supported: always raises NotImplementedError.");

    // Unknown module attributes: `engine` is the host's engine, asked for at each read.
    m.def(
        "__getattr__",
        [](py::object name) -> py::object {
            // Python calls a module's `__getattr__` only when the normal lookup finds nothing, so
            // `engine` must not be stored on the module: a stored value would be returned from
            // then on without asking the host.
            if (PyUnicode_Check(name.ptr()) && name.cast<std::string>() == "engine") {
                return py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
            }
            std::string message = "module " + py::repr(py::str(kModuleName)).cast<std::string>() +
                                  " has no attribute " + py::repr(name).cast<std::string>();
            // It has to be AttributeError, since hasattr() and getattr() with a default treat only
            // that type as a missing name.
            PyErr_SetString(PyExc_AttributeError, message.c_str());
            throw py::error_already_set();
        },
        py::arg("name"));
    remember_loaded_module_getattr(m);
}

}  // namespace kestrum::tamberl
