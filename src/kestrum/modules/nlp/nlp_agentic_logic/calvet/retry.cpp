// The stored answers of a sentence, as the retry loop asks about them: whether it has any, the
// best confidence among them, their eids, and the clear of a failed pass's answers.
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "calvet.hpp"
#include "kestrum/native/own_session.hpp"
#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::calvet {

namespace {

py::object models() { return loaded_module("kestrum.modules.nlp.models"); }

// Runs `work(session)` in a session of its own on the host engine, closed afterwards. Any ordinary
// error is logged as `message` + the eid as passed + ": " + the error, and gives `empty`.
template <class Work>
py::object in_own_session(const char* message, const py::object& eid, const py::object& empty, Work&& work) {
    try {
        py::object session_class = loaded_module("corvane_framework.orm").attr(KS("Session"));
        py::object engine = loaded_module("corvane_framework.db").attr(KS("get_engine"))();
        py::object session = session_class(engine, py::arg("expire_on_commit") = false);
        py::object result;
        try {
            result = work(session);
        } catch (py::error_already_set&) {
            try {
                session.attr(KS("close"))();
            } catch (py::error_already_set&) {
            }
            throw;
        }
        session.attr(KS("close"))();
        return result;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, std::string(message) + loose_text(eid) + ": " + error_text(e), "YELLOW");
        return empty;
    }
}

// Runs the read `work(connection)` on a connection of its own to the host engine, closed afterwards:
// a plain read needs no ORM session. Errors as in_own_session.
template <class Work, class Plain>
py::object in_own_connection(const char* message, const py::object& eid, const py::object& empty, Work&& work,
                             Plain&& plain) {
    try {
        // The read on a pooled DBAPI connection first (its result may be None: a sentence without
        // answers has no best confidence); no result: through a Connection.
        std::optional<py::object> plain_result = plain();
        if (plain_result) return *plain_result;
        py::object engine = loaded_module("corvane_framework.db").attr(KS("get_engine"))();
        py::object connection = engine.attr(KS("connect"))();
        py::object result;
        try {
            result = work(connection);
        } catch (py::error_already_set&) {
            try {
                connection.attr(KS("close"))();
            } catch (py::error_already_set&) {
            }
            throw;
        }
        connection.attr(KS("close"))();
        return result;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, std::string(message) + loose_text(eid) + ": " + error_text(e), "YELLOW");
        return empty;
    }
}

py::object as_float(const py::object& value) {
    if (value.is_none()) return py::none();
    PyObject* f = PyNumber_Float(value.ptr());
    if (f == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

py::object load_sentence(const py::object& session, const py::object& eid) {
    py::object sentence = models().attr(KS("NLSentence"));
    py::object select = loaded_module("corvane_framework.orm").attr(KS("select"));
    py::object statement = select(sentence).attr(KS("where"))(equals(sentence.attr(KS("eid")), python_int(eid)));
    return session.attr(KS("exec"))(statement).attr(KS("first"))();
}

// The statements of the three reads below, built once for the model classes they name, the
// sentence's eid bound at execution: SQLAlchemy then finds their compiled form without a new statement
// to build and key on every call. Built again when a model class is no longer the one they were made of.
struct ReadStatements {
    py::object sentence, answer, link;  // the model classes
    py::object count;                   // the number of the sentence's links
    py::object best;                    // the best confidence of its answers
    py::object eids;                    // the eids of its answers
};

constexpr const char* kSentenceEid = "nlsentence_eid";

const ReadStatements& read_statements() {
    static ReadStatements* cached = nullptr;  // never destroyed after the interpreter is gone
    py::object m = models();
    py::object sentence = m.attr(KS("NLSentence")), answer = m.attr(KS("NLAnswer")), link = m.attr(KS("is_interpreted_as"));
    if (cached != nullptr && cached->sentence.is(sentence) && cached->answer.is(answer) && cached->link.is(link))
        return *cached;
    py::module_ sa = loaded_module("sqlalchemy");
    py::object select = sa.attr(KS("select"));
    py::object eid = sa.attr(KS("bindparam"))(kSentenceEid);
    auto* made = new ReadStatements{sentence, answer, link, py::none(), py::none(), py::none()};
    made->count = select(sa.attr(KS("func")).attr(KS("count"))())
                      .attr(KS("select_from"))(link)
                      .attr(KS("where"))(equals(link.attr(KS("eid_from")), eid));
    made->best = select(sa.attr(KS("func")).attr(KS("max"))(answer.attr(KS("answer_confidence"))))
                     .attr(KS("join"))(link, equals(link.attr(KS("eid_to")), answer.attr(KS("eid"))))
                     .attr(KS("where"))(equals(link.attr(KS("eid_from")), eid));
    // The eids of the answers the sentence's links name, read as one column: the answers themselves
    // (with their contents) are not loaded.
    made->eids = select(answer.attr(KS("eid")))
                     .attr(KS("join"))(link, equals(link.attr(KS("eid_to")), answer.attr(KS("eid"))))
                     .attr(KS("join"))(sentence, equals(sentence.attr(KS("eid")), link.attr(KS("eid_from"))))
                     .attr(KS("where"))(equals(sentence.attr(KS("eid")), eid));
    delete cached;
    cached = made;
    return *cached;
}

py::object run_read(const py::object& connection, const py::object& statement, const py::object& nlsentence_eid) {
    py::dict params;
    params[kSentenceEid] = python_int(nlsentence_eid);
    return connection.attr(KS("execute"))(statement, params);
}

// The reads below run on a pooled DBAPI connection of the engine, without the Connection and result
// objects around it, while that is all a Connection would do with them (native::engine_reads_plainly)
// and the compiled statement binds the eid as it is (no bind processor, no expansion at execution, no
// escaped names). A read that fails there gives no result: the caller then runs it through a
// Connection, which also gives its own error.

// (SQL text, parameter names in order or None for named parameters) of `statement` on `dialect`, or
// None when the compiled statement does more with its bound values than pass them on. Kept per read
// in the module's `_plain_read_forms` (or the dict it names as kept_in), with the statement and dialect
// it was made for.
py::object plain_form(const char* key, const py::object& statement, const py::object& dialect,
                      const char* kept_in = "_plain_read_forms") {
    py::object forms = state(kept_in);
    if (!PyDict_Check(forms.ptr())) return py::none();
    PyObject* kept = PyDict_GetItemString(forms.ptr(), key);
    if (kept != nullptr && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 3 &&
        PyTuple_GET_ITEM(kept, 0) == statement.ptr() && PyTuple_GET_ITEM(kept, 1) == dialect.ptr())
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 2));
    py::object form = native::plain_statement_form(statement, dialect);
    forms[key] = py::make_tuple(statement, dialect, form);
    return form;
}

py::object plain_rows_or_raise(const char* key, const py::object& statement, const py::object& nlsentence_eid);

// The rows of a read of the sentence's eid on a pooled DBAPI connection (see engine_reads_plainly), or
// nothing when it cannot run there or anything failed on the way (the read through a Connection then
// meets the same failure and reports it as it always did).
std::optional<py::object> plain_rows(const char* key, const py::object& statement, const py::object& nlsentence_eid) {
    try {
        py::object rows = plain_rows_or_raise(key, statement, nlsentence_eid);
        if (rows.is_none()) return std::nullopt;
        return rows;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// The bound name of the sentence's eid, made once for the process and kept.
PyObject* sentence_eid_name() {
    static PyObject* name = [] {
        PyObject* text = PyUnicode_InternFromString(kSentenceEid);
        if (text == nullptr) throw py::error_already_set();
        return text;
    }();
    return name;
}

bool names_sentence_eid(py::handle name) {
    if (PyUnicode_CheckExact(name.ptr())) {
        int equal = PyUnicode_Compare(name.ptr(), sentence_eid_name());
        if (equal == -1 && PyErr_Occurred()) throw py::error_already_set();
        return equal == 0;
    }
    return py::str(name).equal(py::reinterpret_borrow<py::object>(sentence_eid_name()));
}

py::object plain_rows_or_raise(const char* key, const py::object& statement, const py::object& nlsentence_eid) {
    py::object engine = loaded_module("corvane_framework.db").attr(KS("get_engine"))();
    if (!native::engine_reads_plainly(engine)) return py::none();
    py::object form = plain_form(key, statement, engine.attr(KS("dialect")));
    if (form.is_none()) return form;
    if (!PyTuple_Check(form.ptr()) || PyTuple_GET_SIZE(form.ptr()) != 2) return py::none();
    py::object eid = python_int(nlsentence_eid);
    py::object sql = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(form.ptr(), 0));
    py::object names = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(form.ptr(), 1));
    py::object params;
    if (names.is_none()) {
        py::dict named;
        if (PyDict_SetItem(named.ptr(), sentence_eid_name(), eid.ptr()) < 0) throw py::error_already_set();
        params = named;
    } else if (PyTuple_CheckExact(names.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
        py::tuple ordered(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!names_sentence_eid(PyTuple_GET_ITEM(names.ptr(), i))) return py::none();
            PyTuple_SET_ITEM(ordered.ptr(), i, eid.inc_ref().ptr());
        }
        params = ordered;
    } else {
        py::list ordered;
        for (py::handle n : names) {
            if (!names_sentence_eid(n)) return py::none();
            ordered.append(eid);
        }
        params = py::tuple(ordered);
    }
    return native::plain_fetchall(engine, sql, params);
}

// The first column of the first row (None without rows), as Result.scalar() gives it.
py::object first_value(const py::object& rows) {
    if (py::len(rows) == 0) return py::none();
    return rows[py::int_(0)][py::int_(0)];
}

bool nlsentence_has_nlanswers(py::object nlsentence_eid) {
    if (is_empty(nlsentence_eid)) return false;
    py::object result = in_own_connection(
        "⚠️ Could not check existing NLAnswers for NLSentence ", nlsentence_eid, py::bool_(false),
        [&](const py::object& connection) -> py::object {
            py::object count = run_read(connection, read_statements().count, nlsentence_eid).attr(KS("scalar"))();
            return py::bool_(truthy(count));
        },
        [&]() -> std::optional<py::object> {
            std::optional<py::object> rows = plain_rows("count", read_statements().count, nlsentence_eid);
            if (!rows) return rows;
            return py::bool_(truthy(first_value(*rows)));
        });
    return truthy(result);
}

py::object get_best_confidence_for_nlsentence(py::object nlsentence_eid) {
    if (is_empty(nlsentence_eid)) return py::none();
    return in_own_connection(
        "⚠️ Could not read best confidence for NLSentence ", nlsentence_eid, py::none(),
        [&](const py::object& connection) -> py::object {
            return as_float(run_read(connection, read_statements().best, nlsentence_eid).attr(KS("scalar"))());
        },
        [&]() -> std::optional<py::object> {
            std::optional<py::object> rows = plain_rows("best", read_statements().best, nlsentence_eid);
            if (!rows) return rows;
            return as_float(first_value(*rows));
        });
}

py::object get_nlanswer_eids_for_nlsentence(py::object nlsentence_eid, bool none_on_failure) {
    if (is_empty(nlsentence_eid)) return py::set();
    return in_own_connection("⚠️ Could not read NLAnswers for NLSentence ", nlsentence_eid,
                             none_on_failure ? py::object(py::none()) : py::object(py::set()),
                             [&](const py::object& connection) -> py::object {
                                 py::set eids;
                                 for (py::handle eid :
                                      run_read(connection, read_statements().eids, nlsentence_eid).attr(KS("scalars"))())
                                     eids.add(eid);
                                 return eids;
                             },
                             [&]() -> std::optional<py::object> {
                                 std::optional<py::object> rows =
                                     plain_rows("eids", read_statements().eids, nlsentence_eid);
                                 if (!rows) return rows;
                                 py::set eids;
                                 for (py::handle row : *rows) eids.add(row[py::int_(0)]);
                                 return eids;
                             });
}

// The clear below without an ORM session, on SQLite: while nothing listens to what the session's clear
// would fire beyond the host's own flush hooks (the eids given to new records, the entities rows of
// deleted records dropped after the flush), nothing listens to the deleted, loaded or flushed records of
// the three models, NL Answer's relationships are its two plain many-to-many links to sentences and
// connectors (no cascade of deletion), the engine reads plainly (native::engine_reads_plainly) and its
// pool gives connections back without a reset listener or a pool log. The session's clear then writes
// exactly this in its one transaction: for each answer of the sentence not kept, its link rows to
// sentences and to connectors, its row and its entities row, committed at the end.
bool clear_runs_plainly(const py::object& engine) {
    if (!native::pysqlite_dialect(engine.attr(KS("dialect"))) || !native::engine_reads_plainly(engine) ||
        !native::pool_gives_back_plainly(engine))
        return false;
    py::object host_models = loaded_module("corvane_framework.models");
    py::object own_hooks = py::dict(py::arg("before_flush") = host_models.attr(KS("_assign_eids")),
                                    py::arg("after_flush") = host_models.attr(KS("_drop_entities")));
    py::object session_class = loaded_module("corvane_framework.orm").attr(KS("Session"));
    py::object dispatch = native::probe_session(session_class).attr(KS("dispatch"));
    for (py::handle name : dispatch.attr(KS("_event_names"))) {
        py::object listeners = dispatch.attr(name);
        Py_ssize_t count = native::event_listener_count(listeners);
        if (count == 0) continue;
        py::object own = own_hooks.attr(KS("get"))(name);
        if (own.is_none() || count != 1) return false;
        bool same = false;
        for (py::handle fn : listeners) same = fn.is(own);
        if (!same) return false;
    }
    py::object m = models();
    py::object inspect = loaded_module("sqlalchemy").attr(KS("inspect"));
    for (const char* name : {"NLAnswer", "NLSentence", "DbConnector"}) {
        py::object mapper = inspect(m.attr(name));
        py::object mapper_dispatch = mapper.attr(KS("dispatch"));
        for (const char* event : {"before_delete", "after_delete"})
            if (native::event_listener_count(mapper_dispatch.attr(event)) != 0) return false;
        py::object instance_dispatch = mapper.attr(KS("class_manager")).attr(KS("dispatch"));
        for (const char* event : {"load", "refresh", "expire"})
            if (native::event_listener_count(instance_dispatch.attr(event)) != 0) return false;
    }
    py::object answer_mapper = inspect(m.attr(KS("NLAnswer")));
    py::object relationships = answer_mapper.attr(KS("relationships"));
    if (py::len(relationships) != 2) return false;
    const std::pair<const char*, const char*> links[] = {{"nl_sentences", "is_interpreted_as"},
                                                         {"db_connectors", "connects_via_db_connection"}};
    for (const auto& [key, link] : links) {
        py::object relationship = relationships.attr(KS("get"))(key);
        if (relationship.is_none()) return false;
        py::object secondary = relationship.attr(KS("secondary"));
        if (secondary.is_none() || !secondary.is(m.attr(link).attr(KS("__table__")))) return false;
        if (truthy(relationship.attr(KS("cascade")).attr(KS("delete"))) || truthy(relationship.attr(KS("passive_deletes"))) ||
            truthy(relationship.attr(KS("viewonly"))))
            return false;
    }
    return true;
}

// The statements of the plain clear, built once for the tables they name (again for other tables), one
// eid bound at execution.
struct ClearStatements {
    py::object sentence_table, answer_table, entities, interpreted, connects;  // the tables
    py::object sentence;      // whether the sentence is stored
    py::object doubled;       // whether one of the answer's links is stored twice (or without its other end)
    py::object links_to;      // the answer's link rows to sentences
    py::object connects_of;   // its link rows to connectors
    py::object answer;        // its row
    py::object entity;        // its entities row
};

constexpr const char* kAnswerEid = "nlanswer_eid";

const ClearStatements& clear_statements() {
    static ClearStatements* cached = nullptr;  // never destroyed after the interpreter is gone
    py::object m = models();
    py::object sentence_table = m.attr(KS("NLSentence")).attr(KS("__table__"));
    py::object answer_table = m.attr(KS("NLAnswer")).attr(KS("__table__"));
    py::object entities = loaded_module("corvane_framework.models").attr(KS("entities_table"));
    py::object interpreted = m.attr(KS("is_interpreted_as")).attr(KS("__table__"));
    py::object connects = m.attr(KS("connects_via_db_connection")).attr(KS("__table__"));
    if (cached != nullptr && cached->sentence_table.is(sentence_table) && cached->answer_table.is(answer_table) &&
        cached->entities.is(entities) && cached->interpreted.is(interpreted) && cached->connects.is(connects))
        return *cached;
    py::module_ sa = loaded_module("sqlalchemy");
    py::object select = sa.attr(KS("select")), del = sa.attr(KS("delete")), func = sa.attr(KS("func"));
    py::object sentence_eid = sa.attr(KS("bindparam"))(kSentenceEid);
    py::object answer_eid = sa.attr(KS("bindparam"))(kAnswerEid);
    auto column = [](const py::object& table, const char* name) { return table.attr(KS("c")).attr(name); };
    auto* made = new ClearStatements{sentence_table, answer_table, entities, interpreted, connects};
    made->sentence = select(sa.attr(KS("literal_column"))("1"))
                         .attr(KS("select_from"))(sentence_table)
                         .attr(KS("where"))(equals(column(sentence_table, "eid"), sentence_eid));
    // Counted per link table: its rows of the answer beside their distinct other ends (a missing end
    // is not counted among them).
    py::object doubled_links = select(func.attr(KS("count"))() - func.attr(KS("count"))(column(interpreted, "eid_from").attr(KS("distinct"))()))
                                   .attr(KS("where"))(equals(column(interpreted, "eid_to"), answer_eid))
                                   .attr(KS("scalar_subquery"))();
    py::object doubled_connects = select(func.attr(KS("count"))() - func.attr(KS("count"))(column(connects, "eid_to").attr(KS("distinct"))()))
                                      .attr(KS("where"))(equals(column(connects, "eid_from"), answer_eid))
                                      .attr(KS("scalar_subquery"))();
    made->doubled = select(doubled_links + doubled_connects);
    made->links_to = del(interpreted).attr(KS("where"))(equals(column(interpreted, "eid_to"), answer_eid));
    made->connects_of = del(connects).attr(KS("where"))(equals(column(connects, "eid_from"), answer_eid));
    made->answer = del(answer_table).attr(KS("where"))(equals(column(answer_table, "eid"), answer_eid));
    made->entity = del(entities).attr(KS("where"))(equals(column(entities, "eid"), answer_eid));
    delete cached;
    cached = made;
    return *cached;
}

// The cursor parameters of a plain form (see plain_form) whose every bound name is `name`, all given
// `value`; None when the form names anything else.
py::object one_value_parameters(const py::object& form, const char* name, const py::object& value) {
    if (!PyTuple_Check(form.ptr()) || PyTuple_GET_SIZE(form.ptr()) != 2) return py::none();
    py::object names = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(form.ptr(), 1));
    py::str wanted(name);
    if (names.is_none()) {
        py::dict named;
        named[wanted] = value;
        return named;
    }
    py::list ordered;
    for (py::handle n : names) {
        if (!py::str(n).equal(wanted)) return py::none();
        ordered.append(value);
    }
    return py::tuple(ordered);
}

// The answers deleted by the plain clear (nullopt when it cannot run so, or when anything failed on the
// way: rolled back, nothing written; the session's clear then runs and reports what it meets).
std::optional<py::object> plain_clear(const py::object& nlsentence_eid, const py::set& keep) {
    py::object engine = loaded_module("corvane_framework.db").attr(KS("get_engine"))();
    py::object sentence_eid;
    std::vector<std::pair<const char*, py::object>> forms;
    try {
        if (!clear_runs_plainly(engine)) return std::nullopt;
        sentence_eid = python_int(nlsentence_eid);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    py::object dialect = engine.attr(KS("dialect"));
    const ClearStatements& statements = clear_statements();
    py::object sentence_form, answers_form, doubled_form;
    std::vector<py::object> write_forms;
    try {
        sentence_form = plain_form("sentence", statements.sentence, dialect, "_plain_clear_forms");
        answers_form = plain_form("answers", read_statements().eids, dialect, "_plain_clear_forms");
        doubled_form = plain_form("doubled", statements.doubled, dialect, "_plain_clear_forms");
        const std::pair<const char*, const py::object*> writes[] = {{"links", &statements.links_to},
                                                                    {"connects", &statements.connects_of},
                                                                    {"answer", &statements.answer},
                                                                    {"entity", &statements.entity}};
        for (const auto& [key, statement] : writes)
            write_forms.push_back(plain_form(key, *statement, dialect, "_plain_clear_forms"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    if (sentence_form.is_none() || answers_form.is_none() || doubled_form.is_none()) return std::nullopt;
    for (const py::object& form : write_forms)
        if (form.is_none()) return std::nullopt;
    py::object raw;
    try {
        raw = engine.attr(KS("raw_connection"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    py::object cursor;
    auto run = [&](const py::object& form, const char* name, const py::object& value) -> py::object {
        py::object parameters = one_value_parameters(form, name, value);
        if (parameters.is_none()) throw std::out_of_range("a plain form names another value");
        cursor.attr(KS("execute"))(form[py::int_(0)], parameters);
        return cursor;
    };
    auto give_back = [&](bool ordinary_only) {
        auto quietly = [&](const py::object& target, const char* method) {
            try {
                target.attr(method)();
            } catch (py::error_already_set& e) {
                if (ordinary_only && !e.matches(PyExc_Exception)) throw;
            }
        };
        if (cursor) quietly(cursor, "close");
        quietly(raw, "rollback");
        quietly(raw, "close");
    };
    try {
        cursor = raw.attr(KS("cursor"))();
        py::list doomed;
        if (py::len(run(sentence_form, kSentenceEid, sentence_eid).attr(KS("fetchall"))()) != 0) {
            for (py::handle row : run(answers_form, kSentenceEid, sentence_eid).attr(KS("fetchall"))()) {
                py::object eid = row[py::int_(0)];
                if (!keep.contains(eid)) doomed.append(eid);
            }
        }
        for (py::handle eid : doomed) {
            py::object counted = run(doubled_form, kAnswerEid, py::reinterpret_borrow<py::object>(eid)).attr(KS("fetchall"))();
            if (py::len(counted) != 1 || !py::int_(0).equal(counted[py::int_(0)][py::int_(0)])) {
                // A link stored twice: the session's flush meets it (and reports it) as it always did.
                give_back(true);
                return std::nullopt;
            }
        }
        for (py::handle eid : doomed)
            for (const py::object& form : write_forms)
                run(form, kAnswerEid, py::reinterpret_borrow<py::object>(eid));
        if (!doomed.empty()) raw.attr(KS("commit"))();
        // Done: what the closes meet no longer changes the outcome.
        try {
            cursor.attr(KS("close"))();
            raw.attr(KS("close"))();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return py::int_(py::len(doomed));
    } catch (py::error_already_set& e) {
        give_back(false);
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    } catch (std::out_of_range&) {
        give_back(false);
        return std::nullopt;
    }
}

py::object clear_nlanswers_for_nlsentence(py::object nlsentence_eid, py::object keep_nlanswer_eids) {
    py::set keep;
    if (!keep_nlanswer_eids.is_none()) {
        PyObject* s = PySet_New(keep_nlanswer_eids.ptr());
        if (s == nullptr) throw py::error_already_set();
        keep = py::reinterpret_steal<py::set>(s);
    }
    if (is_empty(nlsentence_eid)) return py::int_(0);
    if (std::optional<py::object> cleared = plain_clear(nlsentence_eid, keep)) return *cleared;
    return in_own_session(
        "⚠️ Could not clear NLAnswers for NLSentence ", nlsentence_eid, py::int_(0),
        [&](const py::object& session) -> py::object {
            py::object sentence = load_sentence(session, nlsentence_eid);
            if (sentence.is_none()) return py::int_(0);
            py::list doomed;
            py::list doomed_eids;
            for (py::handle answer : sentence.attr(KS("nl_answers"))) {
                py::object eid = answer.attr(KS("eid"));
                if (keep.contains(eid)) continue;
                doomed.append(answer);
                doomed_eids.append(eid);
            }
            for (py::handle answer : doomed) session.attr(KS("delete"))(answer);
            session.attr(KS("flush"))();
            if (!doomed_eids.empty()) {
                // The link records of the deleted answers go with them, whichever relationships
                // the models declare.
                py::module_ sa = loaded_module("sqlalchemy");
                for (const char* link_name : {"is_interpreted_as", "connects_via_db_connection"}) {
                    py::object link = models().attr(link_name);
                    const char* column = std::string(link_name) == "is_interpreted_as" ? "eid_to" : "eid_from";
                    session.attr(KS("execute"))(
                        sa.attr(KS("delete"))(link).attr(KS("where"))(link.attr(column).attr(KS("in_"))(doomed_eids)));
                }
            }
            session.attr(KS("commit"))();
            return py::int_(py::len(doomed));
        });
}

}  // namespace

void bind_retry(py::module_& m) {
    // Read name -> (statement, dialect, (SQL text, parameter names) or None): see plain_form.
    m.attr(KS("_plain_read_forms")) = py::dict();
    // The same for the plain clear's statements (see plain_clear), by statement name.
    m.attr(KS("_plain_clear_forms")) = py::dict();
    m.def("nlsentence_has_nlanswers", &nlsentence_has_nlanswers, py::arg("nlsentence_eid"),
          "True when an is_interpreted_as record starts at the sentence.");
    m.def("get_best_confidence_for_nlsentence", &get_best_confidence_for_nlsentence, py::arg("nlsentence_eid"),
          "The highest stored confidence among the sentence's answers, or None.");
    m.def("get_nlanswer_eids_for_nlsentence", &get_nlanswer_eids_for_nlsentence, py::arg("nlsentence_eid"),
          py::kw_only(), py::arg("none_on_failure") = false,
          "The eids of the sentence's answers; a failed read gives the empty set, or None with none_on_failure.");
    m.def("clear_nlanswers_for_nlsentence", &clear_nlanswers_for_nlsentence, py::arg("nlsentence_eid"),
          py::arg("keep_nlanswer_eids") = py::none(),
          "Deletes the sentence's answers except those in keep_nlanswer_eids; returns how many were deleted.");
}

}  // namespace kestrum::calvet
