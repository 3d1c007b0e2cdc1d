// Recording an answer of an NL Sentence as an NLAnswer: one record per sentence, language, dialect and
// action, linked to its sentence and its DB connector, stamped with its confidence and datasets.
#include <optional>
#include <vector>

#include "kestrum/native/direct_record.hpp"
#include "kestrum/native/own_session.hpp"
#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/recorded_answer.hpp"
#include "ostrin.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::ostrin {

py::object json_dumps_text(const py::object& json, const py::object& value);  // records.cpp

namespace {

// The re module and its sub as this module bound them at load: while they are still the ones it
// holds, a query's runs of spaces and tabs are collapsed here (see one_line_query).
PyObject* g_loaded_re = nullptr;
PyObject* g_loaded_re_sub = nullptr;

bool re_sub_as_loaded(const py::object& re) {
    if (g_loaded_re == nullptr || re.ptr() != g_loaded_re) return false;
    PyObject* sub = PyObject_GetAttr(re.ptr(), KS("sub").ptr());
    if (sub == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool same = sub == g_loaded_re_sub;
    Py_DECREF(sub);
    return same;
}

// re.sub("[ \t]+", " ", text.replace("\r", " ").replace("\n", " ")).strip() of the text of a query:
// its line breaks, spaces and tabs, each run of them one space, written directly (they are ASCII, and
// UTF-8 puts no ASCII byte inside another character) while `re` is the module as loaded; through re.sub
// otherwise, or for a text UTF-8 cannot hold (a lone surrogate).
py::object one_line_query(const py::object& db_query_string, const py::object& re) {
    py::str text = py::str(db_query_string);
    if (re_sub_as_loaded(re)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8 != nullptr) {
            std::string out;
            out.reserve(size_t(size));
            bool in_run = false;
            for (Py_ssize_t i = 0; i < size; ++i) {
                char c = utf8[i];
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                    if (!in_run) out.push_back(' ');
                    in_run = true;
                } else {
                    out.push_back(c);
                    in_run = false;
                }
            }
            PyObject* joined = PyUnicode_DecodeUTF8(out.data(), Py_ssize_t(out.size()), nullptr);
            if (joined == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(joined).attr(KS("strip"))();
        }
        PyErr_Clear();
    }
    return re.attr(KS("sub"))("[ \t]+", " ", text.attr(KS("replace"))("\r", " ").attr(KS("replace"))("\n", " "))
        .attr(KS("strip"))();
}

// Find, check and insert of a recording run under one lock, so two recordings of one answer do not
// both insert.
py::object recording_lock() {
    static PyObject* lock = [] {
        PyObject* l = py::module_::import("threading").attr(KS("Lock"))().release().ptr();
        return l;
    }();
    return py::reinterpret_borrow<py::object>(lock);
}

// The recording lock of one recording, taken when its steps have their connection in hand (never while
// waiting for one: a thread that holds the lock and waits for the pool would stall every recorder) and
// given back once, at the latest when the recording ends.
class RecordingLock {
public:
    RecordingLock() = default;
    RecordingLock(const RecordingLock&) = delete;
    RecordingLock& operator=(const RecordingLock&) = delete;
    ~RecordingLock() {
        if (held_) {
            try {
                release();
            } catch (py::error_already_set&) {
            }
        }
    }
    void take() {
        if (held_) return;
        recording_lock().attr(KS("acquire"))();
        held_ = true;
    }
    void release() {
        if (!held_) return;
        held_ = false;
        recording_lock().attr(KS("release"))();
    }

private:
    bool held_ = false;
};

py::object type_record(py::handle entity) {
    if (entity.is_none() || !py::hasattr(entity, KS("related"))) return py::none();
    py::object rset = entity.attr(KS("related"))("is_instance_of", "subject");
    if (rset.is_none()) return py::none();
    py::object rowcount = py::getattr(rset, KS("rowcount"), py::int_(0));
    if (rowcount.is_none() || !(py::cast<long>(rowcount) > 0)) return py::none();
    return rset.attr(KS("get_entity"))(0, 0);
}

bool named_nlsentence(py::handle record) {
    if (record.is_none()) return false;
    py::object n = py::getattr(record, KS("name"), py::none());
    return PyUnicode_Check(n.ptr()) && py::cast<std::string>(n) == "NLSentence";
}

py::object first_record(py::handle rset) {
    if (rset.is_none()) return py::none();
    py::object rows = py::getattr(rset, KS("rset"), py::none());
    if (rows.is_none() || py::len(rows) == 0) return py::none();
    py::object row = rows[py::int_(0)];
    if (PyTuple_Check(row.ptr()) || PyList_Check(row.ptr())) return row[py::int_(0)];
    return row;
}

long row_count(py::handle rset) {
    if (rset.is_none()) return 0;
    py::object rows = py::getattr(rset, KS("rset"), py::none());
    if (!rows.is_none()) return long(py::len(rows));
    py::object c = py::getattr(rset, KS("rowcount"), py::int_(0));
    return c.is_none() ? 0 : py::cast<long>(c);
}

// A new answer of a sentence and its link to the sentence, stored in one transaction: other sessions
// see both or neither. The steps share one session; the answer is flushed for its eid, the link is
// checked and added, and one commit stores them. A link check that fails rolls the session back: the
// answer is then stored alone, as its own step. Gives the stored answer, or None when nothing was
// stored.
template <class Make, class Run, class RunAlone>
py::object insert_linked_answer(Make& make_answer, const py::object& sentence_eid, const py::object& interpreted,
                                const py::object& select, Run& run_in, RunAlone& run, Logger& log) {
    py::tuple got = native::loaded_module("kestrum.modules.nlp.platform.tamberl").attr(KS("_get_session"))();
    py::object session = got[0];
    py::object record = py::none();
    bool stored_alone = false;
    try {
        auto [inserted_ok, inserted] = run_in(make_answer(), "insert_dbquery_orm", session, false);
        if (inserted_ok && row_count(inserted) > 0) record = first_record(inserted);
        if (!record.is_none()) {
            session.attr(KS("flush"))();
            py::object link_check = select(interpreted).attr(KS("where"))(
                interpreted.attr(KS("eid_from")).attr(KS("__eq__"))(sentence_eid),
                interpreted.attr(KS("eid_to")).attr(KS("__eq__"))(record.attr(KS("eid"))));
            auto [link_ok, links] = run_in(link_check, "check_nlsentence_dbquery_association_orm", session, false);
            if (link_ok && row_count(links) == 0)
                run_in(interpreted(py::arg("eid_from") = sentence_eid, py::arg("eid_to") = record.attr(KS("eid"))),
                       "associate_dbquery_to_nlsentence_orm", session, false);
            stored_alone = !link_ok;
        }
        if (stored_alone) {
            session.attr(KS("close"))();
            auto [alone_ok, alone] = run(make_answer(), "insert_dbquery_orm");
            return alone_ok && row_count(alone) > 0 ? first_record(alone) : py::object(py::none());
        }
        session.attr(KS("commit"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            session.attr(KS("close"))();
            throw;
        }
        try {
            session.attr(KS("rollback"))();
        } catch (py::error_already_set&) {
        }
        log(1, e.value());
        log(1, "An error has occurred while storing a new answer and its link to the sentence.");
        record = py::none();
    }
    session.attr(KS("close"))();
    return record;
}

// A new record written directly as cls(**fields) writes it (see native::direct_record), or an empty object.
py::object direct_record(const py::object& cls, const py::dict& fields) {
    return native::direct_record(cls, fields, PyModule_GetDict(module().ptr()));
}

// cls(**fields), written directly where direct_record applies.
py::object new_record(const py::object& cls, const py::dict& fields) {
    py::object made = direct_record(cls, fields);
    if (made) return made;
    return cls(**fields);
}

// The executor this module bound at load: while the module (and tamberl) still call that one, the
// recording steps may run without it.
PyObject* g_loaded_execute = nullptr;

// True while a sentence's first answer may be stored by direct_first_answer: the executor is the one
// bound at load, here and in tamberl (whose executor the confidence stamp uses), and no receiver
// listens to the save signal the executor would send for the inserted records.
bool direct_recording_available() {
    if (g_loaded_execute == nullptr || name("dw_execute_orm").ptr() != g_loaded_execute) return false;
    try {
        py::module_ tamberl = native::loaded_module("kestrum.modules.nlp.platform.tamberl");
        if (tamberl.attr(KS("dw_execute_orm")).ptr() != g_loaded_execute) return false;
        py::object signal = tamberl.attr(KS("pre_save"));
        if (!py::type::of(signal).is(tamberl.attr(KS("SimpleSignal")))) return false;
        return py::len(signal.attr(KS("_receivers"))) == 0;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The statements of the direct path, built once for the model classes they name (kept in the module's
// `_direct_recording_statements` with those classes; built again when a class is no longer the one
// they were made of): the statement objects then carry their cache keys, and SQLAlchemy finds their
// compiled form without a new statement to build and key on every answer.
struct DirectStatements {
    py::object any_link;        // the sentence's first link, the sentence's eid bound as "sentence_eid"
    py::object the_link;        // the link row of a sentence and an answer, bound as "eid_from" and "eid_to"
    py::object answer_insert;   // the answer's row, its values given at execution
    py::object link_insert;     // the link's row, likewise
    py::object connector_link;  // the answer's link to its DB connector, likewise
    py::object links_of;        // the answer's links to DB connectors, its eid bound as "eid_from"
    py::object eid_key;         // the key of the answer table's eid column
};

DirectStatements direct_statements(const py::object& NLAnswer, const py::object& interpreted,
                                   const py::object& select, const py::object& connects) {
    py::module_& m = module();
    PyObject* kept = PyDict_GetItemString(PyModule_GetDict(m.ptr()), "_direct_recording_statements");
    if (kept != nullptr && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 11 &&
        PyTuple_GET_ITEM(kept, 0) == NLAnswer.ptr() && PyTuple_GET_ITEM(kept, 1) == interpreted.ptr() &&
        PyTuple_GET_ITEM(kept, 2) == select.ptr() && PyTuple_GET_ITEM(kept, 3) == connects.ptr()) {
        auto item = [&](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, i)); };
        return DirectStatements{item(4), item(5), item(6), item(7), item(8), item(9), item(10)};
    }
    py::object bindparam = native::loaded_module("sqlalchemy").attr(KS("bindparam"));
    py::object sentence_eid = bindparam("sentence_eid");
    DirectStatements made{
        select(interpreted.attr(KS("eid"))).attr(KS("where"))(interpreted.attr(KS("eid_from")).attr(KS("__eq__"))(sentence_eid))
            .attr(KS("limit"))(1),
        select(interpreted).attr(KS("where"))(
            interpreted.attr(KS("eid_from")).attr(KS("__eq__"))(bindparam("eid_from")),
            interpreted.attr(KS("eid_to")).attr(KS("__eq__"))(bindparam("eid_to"))),
        NLAnswer.attr(KS("__table__")).attr(KS("insert"))(), interpreted.attr(KS("__table__")).attr(KS("insert"))(),
        connects.attr(KS("__table__")).attr(KS("insert"))(),
        select(connects).attr(KS("where"))(connects.attr(KS("eid_from")).attr(KS("__eq__"))(bindparam("eid_from"))),
        NLAnswer.attr(KS("__table__")).attr(KS("c")).attr(KS("eid")).attr(KS("key"))};
    m.attr(KS("_direct_recording_statements")) =
        py::make_tuple(NLAnswer, interpreted, select, connects, made.any_link, made.the_link, made.answer_insert,
                       made.link_insert, made.connector_link, made.links_of, made.eid_key);
    return made;
}

// The host's own allocate_eids (a function of its models module): a replacement gets every entity row.
bool host_allocate_eids(const py::object& models) {
    py::object fn = py::getattr(models, KS("allocate_eids"), py::none());
    if (!PyFunction_Check(fn.ptr())) return false;
    PyObject* globals = PyFunction_GET_GLOBALS(fn.ptr());
    return globals == PyModule_GetDict(models.ptr()) &&
           py::str("allocate_eids").equal(py::getattr(fn, KS("__qualname__"), py::none()));
}

// The cursor form of a recording statement for the caller's value names (see native::plain_execution_form),
// kept in the module's `_direct_recording_forms` by (statement, dialect, names), the statement and the
// dialect held; at most 16 forms (all made anew past that). None when the statement cannot run plainly.
py::object recording_form(const py::object& statement, const py::object& dialect, const py::tuple& names) {
    py::module_& m = module();
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
    PyObject* kept = PyDict_GetItemString(ns.ptr(), "_direct_recording_forms");
    py::object key = py::make_tuple(statement, dialect, names);
    if (kept != nullptr && PyDict_Check(kept)) {
        PyObject* form = PyDict_GetItemWithError(kept, key.ptr());
        if (form != nullptr) return py::reinterpret_borrow<py::object>(form);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object form = native::plain_execution_form(statement, dialect, names);
    py::dict forms = (kept != nullptr && PyDict_Check(kept) && PyDict_GET_SIZE(kept) < 16)
                         ? py::reinterpret_borrow<py::dict>(kept)
                         : py::dict();
    forms[key] = form;
    if (kept == nullptr || forms.ptr() != kept) ns["_direct_recording_forms"] = forms;
    return form;
}

enum class Direct { kStored, kAnswered, kNotStored };

struct DirectOutcome {
    Direct what;
    py::object record;              // the stored answer (kStored)
    bool stamped;                   // stored with its confidence values
    bool connector_linked = false;  // stored with its link to the DB connector
};

// corvane_framework.orm's insert_values as this module found it at load.
PyObject* g_loaded_insert_values = nullptr;

// insert_values(record) of the host's ORM, its loop over the columns _insert_columns gives written here
// while insert_values is the one found at load and the module's `_direct_insert_values` is on: the same
// dict (each set value by column key, None for a column without a default of its own, None in all when a
// value is an SQL expression: it has __clause_element__ or is a ClauseElement); through insert_values
// otherwise.
py::object record_insert_values(const py::object& record) {
    py::module_ orm = native::loaded_module("corvane_framework.orm");
    py::object insert_values = orm.attr(KS("insert_values"));
    if (g_loaded_insert_values == nullptr || insert_values.ptr() != g_loaded_insert_values ||
        !native::switch_on(PyModule_GetDict(module().ptr()), KS("_direct_insert_values").ptr(), false))
        return insert_values(record);
    py::object columns = orm.attr(KS("_insert_columns"))(py::type::of(record));
    if (columns.is_none()) return columns;
    PyObject** dict_slot = _PyObject_GetDictPtr(record.ptr());
    if (!PyList_CheckExact(columns.ptr()) || dict_slot == nullptr || *dict_slot == nullptr ||
        !PyDict_CheckExact(*dict_slot))
        return insert_values(record);
    PyObject* state = *dict_slot;
    py::object clause_element = orm.attr(KS("sa")).attr(KS("sql")).attr(KS("ClauseElement"));
    py::dict values;
    py::list kept = py::reinterpret_borrow<py::list>(columns);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.ptr()); ++i) {
        PyObject* column = PyList_GET_ITEM(kept.ptr(), i);
        if (!PyTuple_CheckExact(column) || PyTuple_GET_SIZE(column) != 4) return insert_values(record);
        PyObject* key = PyTuple_GET_ITEM(column, 0);
        PyObject* column_key = PyTuple_GET_ITEM(column, 1);
        PyObject* value = PyDict_GetItemWithError(state, key);
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (value == nullptr || value == Py_None) {
            int evaluates_none = PyObject_IsTrue(PyTuple_GET_ITEM(column, 3));
            if (evaluates_none < 0) throw py::error_already_set();
            if (evaluates_none) {
                if (value != nullptr && PyDict_SetItem(values.ptr(), column_key, Py_None) < 0)
                    throw py::error_already_set();
            } else {
                int defaulted = PyObject_IsTrue(PyTuple_GET_ITEM(column, 2));
                if (defaulted < 0) throw py::error_already_set();
                if (!defaulted && PyDict_SetItem(values.ptr(), column_key, Py_None) < 0) throw py::error_already_set();
            }
            continue;
        }
        // Texts, integers, floats and booleans of the built-in types are no SQL expression.
        if (!PyUnicode_CheckExact(value) && !PyLong_CheckExact(value) && !PyFloat_CheckExact(value) &&
            !PyBool_Check(value)) {
            // hasattr's lookup, without an AttributeError made for a value that has none.
            PyObject* clause = nullptr;
            int found = _PyObject_LookupAttr(value, KS("__clause_element__").ptr(), &clause);
            if (found < 0) throw py::error_already_set();
            if (found > 0) {
                Py_DECREF(clause);
                return py::none();
            }
            int is_clause = PyObject_IsInstance(value, clause_element.ptr());
            if (is_clause < 0) throw py::error_already_set();
            if (is_clause) return py::none();
        }
        if (PyDict_SetItem(values.ptr(), column_key, value) < 0) throw py::error_already_set();
    }
    return values;
}

// The values of the answer row: insert_values of the new answer, with its confidence values when the stamp
// can be merged into the insert (None when insert_values does not apply).
py::object answer_row_values(const py::object& answer, const py::object& answer_confidence,
                             const py::object& answering_method_type, const py::object& answering_method,
                             bool& stamped) {
    stamped = false;
    py::object values = record_insert_values(answer);
    if (values.is_none()) return values;
    // The stored-answer lookup's key of the description, which the model's flush listener would fill:
    // in the row and in the record the recording hands back.
    if (values.contains("nl_answer_description_key")) {
        // sys.modules[the model class's module], read directly (a missing entry is the KeyError it raises).
        py::object module_name = py::type::of(answer).attr(KS("__module__"));
        PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name.ptr());
        if (found == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, module_name.ptr());
            throw py::error_already_set();
        }
        py::object models = py::reinterpret_borrow<py::object>(found);
        py::object key = models.attr(KS("answer_text_key"))(values.attr(KS("get"))("nl_answer_description"));
        values["nl_answer_description_key"] = key;
        answer.attr(KS("__dict__"))["nl_answer_description_key"] = key;
    }
    if (!answer_confidence.is_none()) {
        py::object merged = native::loaded_module("kestrum.modules.nlp.nlp_agentic_logic.calvet")
                                .attr(KS("_merged_confidence_values"))(answer_confidence, answering_method_type,
                                                                   answering_method);
        if (!merged.is_none()) {
            values.attr(KS("update"))(merged);
            stamped = true;
        }
    }
    return values;
}

// A stored first answer's outcome: the answer detached with its identity, as the executor's session
// leaves the answer it stored.
DirectOutcome stored_answer(const py::object& answer, const py::object& eid, bool stamped) {
    answer.attr(KS("eid")) = eid;
    native::loaded_module_by_key(KS("sqlalchemy.orm"), "sqlalchemy.orm").attr(KS("make_transient_to_detached"))(answer);
    return DirectOutcome{Direct::kStored, answer, stamped};
}

// The link row of a sentence and its answer.
py::dict link_row(const py::object& sentence_eid, const py::object& answer_eid) {
    py::dict link;
    link[KS("eid_from")] = sentence_eid;
    link[KS("eid_to")] = answer_eid;
    return link;
}

// direct_first_answer's steps on a pooled DBAPI connection of the host's SQLite engine, while that is all
// its Connection would do (nothing observes the engine's executions or transactions, see
// native::engine_reads_plainly; the host's allocate_eids; every statement's plain cursor form): the same
// statements with the same parameters (each through its type's bind processor), in the driver's same
// implicit transaction with one commit, the connection given back to the pool as a Connection's close gives
// it. nullopt when these steps do not apply (nothing was read or written: the Connection's steps follow);
// else the outcome as direct_first_answer gives it.
//
// A later answer (`first` false: the sentence has answers, none of them this one) is stored with the rows
// and the one commit of insert_linked_answer's session: its entity row, its row, then its link to the
// sentence unless that link is found already, committed; no answer is looked for first, and the confidence
// stamp and the connector link follow as their own steps, as they follow that session (the caller passes
// None for both).
std::optional<DirectOutcome> plain_first_answer(const py::object& engine, const DirectStatements& statements,
                                                const py::object& NLAnswer, const py::object& entity_eid,
                                                const py::dict& fields, bool insert,
                                                const py::object& answer_confidence,
                                                const py::object& answering_method_type,
                                                const py::object& answering_method, const py::object& connector_eid,
                                                RecordingLock& lock, bool first = true) {
    py::object dialect = engine.attr(KS("dialect"));
    if (!native::pysqlite_dialect(dialect)) return std::nullopt;
    py::module_ models = native::loaded_module_by_key(KS("corvane_framework.models"), "corvane_framework.models");
    py::object entity_insert = py::getattr(models, KS("_INSERT_ENTITY"), py::none());
    py::object creator_of = py::getattr(models, KS("entity_creator"), py::none());
    if (entity_insert.is_none() || creator_of.is_none() || !host_allocate_eids(models)) return std::nullopt;
    py::object link_form = first ? recording_form(statements.any_link, dialect, py::make_tuple("sentence_eid"))
                                 : recording_form(statements.the_link, dialect, py::make_tuple("eid_from", "eid_to"));
    py::object entity_form = recording_form(entity_insert, dialect, py::make_tuple("type", "creator"));
    py::object link_insert_form =
        recording_form(statements.link_insert, dialect, py::make_tuple("eid_from", "eid_to"));
    if (link_form.is_none() || entity_form.is_none() || link_insert_form.is_none()) return std::nullopt;
    py::object connector_link_form = py::none();
    if (!connector_eid.is_none()) {
        connector_link_form = recording_form(statements.connector_link, dialect, py::make_tuple("eid_from", "eid_to"));
        if (connector_link_form.is_none()) return std::nullopt;
    }
    if (!native::engine_reads_plainly(engine)) return std::nullopt;
    // The pool gives the connection back as after a Connection's close but that it rolls back first (a
    // Connection tells it the transaction has ended): nothing may tell the two apart, no reset listener
    // and no pool log.
    if (!native::pool_gives_back_plainly(engine)) return std::nullopt;
    native::PooledConnection held(engine);
    try {
        lock.take();
    } catch (...) {
        held.give_back();
        throw;
    }
    DirectOutcome outcome{Direct::kNotStored, py::none(), false};
    py::object cursor;
    const py::object dbapi = held.dbapi();  // what the cursor, commit and rollback are called on
    auto give_back = [&](bool roll_back) {
        if (cursor) cursor.attr(KS("close"))();
        if (roll_back) dbapi.attr(KS("rollback"))();
        held.give_back();
    };
    try {
        cursor = dbapi.attr(KS("cursor"))();
        py::object execute = cursor.attr(KS("execute"));
        py::dict sentence;
        sentence[KS("sentence_eid")] = entity_eid;
        if (first) execute(link_form[py::int_(0)], native::plain_parameters(link_form, sentence));
        if (first && !cursor.attr(KS("fetchone"))().is_none()) {
            give_back(true);
            outcome.what = Direct::kAnswered;
            return outcome;
        }
        if (!insert) {
            give_back(true);
            outcome.what = Direct::kStored;
            return outcome;
        }
        py::object answer = new_record(NLAnswer, fields);
        bool stamped = false;
        py::object values =
            answer_row_values(answer, answer_confidence, answering_method_type, answering_method, stamped);
        const py::object& eid_key = statements.eid_key;
        py::object answer_form = py::none();
        if (!values.is_none() && PyDict_CheckExact(values.ptr())) {
            values[eid_key] = py::none();  // its place among the keys; the eid is set below
            answer_form = recording_form(statements.answer_insert, dialect, py::tuple(values));
        }
        if (answer_form.is_none()) {
            // insert_values does not apply (the executor's steps follow, as on a Connection), or the
            // insert cannot run plainly (the Connection's steps follow): nothing was written.
            give_back(true);
            if (values.is_none()) return outcome;
            lock.release();  // the Connection's steps take their connection, then the lock again
            return std::nullopt;
        }
        py::dict entity_row;
        entity_row[KS("type")] = py::type::of(answer).attr(KS("__name__"));
        entity_row[KS("creator")] = creator_of();
        execute(entity_form[py::int_(0)], native::plain_parameters(entity_form, entity_row));
        py::object eid = py::int_(cursor.attr(KS("lastrowid")));
        values[eid_key] = eid;
        py::dict link = link_row(entity_eid, eid);
        execute(answer_form[py::int_(0)], native::plain_parameters(answer_form, values));
        bool linked = false;  // a later answer's link found already (its row left as it is)
        if (!first) {
            execute(link_form[py::int_(0)], native::plain_parameters(link_form, link));
            linked = !cursor.attr(KS("fetchone"))().is_none();
        }
        if (!linked) execute(link_insert_form[py::int_(0)], native::plain_parameters(link_insert_form, link));
        if (!connector_eid.is_none()) {
            py::dict connector_link = link_row(eid, connector_eid);
            execute(connector_link_form[py::int_(0)], native::plain_parameters(connector_link_form, connector_link));
        }
        dbapi.attr(KS("commit"))();
        give_back(false);
        DirectOutcome stored = stored_answer(answer, eid, stamped);
        stored.connector_linked = !connector_eid.is_none();
        return stored;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        try {
            give_back(true);
        } catch (py::error_already_set&) {
        }
        return DirectOutcome{Direct::kNotStored, py::none(), false};
    }
}

// A later answer of a sentence (it has answers, none of them this one) on plain_first_answer's steps (see
// there) while the executor's steps need not run (direct_recording_available) and the module's
// `_plain_later_answers` is on: the stored answer (detached with its identity, as the session leaves it),
// or nullopt when these steps do not apply or failed (nothing written, rolled back: insert_linked_answer
// follows).
std::optional<py::object> plain_later_answer(const py::object& NLAnswer, const py::object& interpreted,
                                             const py::object& select, const py::object& connects,
                                             const py::object& entity_eid, const py::dict& fields,
                                             RecordingLock& lock) {
    if (!native::switch_on(PyModule_GetDict(module().ptr()), KS("_plain_later_answers").ptr(), false))
        return std::nullopt;
    if (entity_eid.is_none() || !direct_recording_available()) return std::nullopt;
    try {
        DirectStatements statements = direct_statements(NLAnswer, interpreted, select, connects);
        py::object engine = native::loaded_module("corvane_framework.db").attr(KS("get_engine"))();
        std::optional<DirectOutcome> plain = plain_first_answer(engine, statements, NLAnswer, entity_eid, fields,
                                                                true, py::none(), py::none(), py::none(),
                                                                py::none(), lock, false);
        lock.take();  // given back when a form could not run: insert_linked_answer runs under it
        if (!plain || plain->what != Direct::kStored || plain->record.is_none()) return std::nullopt;
        return plain->record;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        lock.take();
        return std::nullopt;
    }
}

// The link of an answer stored by plain_later_answer to its DB connector, as the executor's two steps store
// it after the answer's commit (the answer's links read; none found: the link inserted, committed), on a
// pooled DBAPI connection of the host's SQLite engine while those steps need not run (see
// plain_first_answer): true when stored; false when these steps do not apply or the answer has a link
// already (nothing written: the executor's steps follow, and move a link found).
bool plain_connector_link(const py::object& NLAnswer, const py::object& interpreted, const py::object& select,
                          const py::object& connects, const py::object& answer_eid, const py::object& connector_eid) {
    try {
        if (!direct_recording_available()) return false;
        DirectStatements statements = direct_statements(NLAnswer, interpreted, select, connects);
        py::object engine = native::loaded_module("corvane_framework.db").attr(KS("get_engine"))();
        py::object dialect = engine.attr(KS("dialect"));
        if (!native::pysqlite_dialect(dialect)) return false;
        py::object links_form = recording_form(statements.links_of, dialect, py::make_tuple("eid_from"));
        py::object insert_form = recording_form(statements.connector_link, dialect, py::make_tuple("eid_from", "eid_to"));
        if (links_form.is_none() || insert_form.is_none() || !native::engine_reads_plainly(engine)) return false;
        if (!native::pool_gives_back_plainly(engine)) return false;
        native::PooledConnection held(engine);
        py::object cursor;
        const py::object dbapi = held.dbapi();  // what the cursor, commit and rollback are called on
        try {
            cursor = dbapi.attr(KS("cursor"))();
            py::dict answer;
            answer["eid_from"] = answer_eid;
            cursor.attr(KS("execute"))(links_form[py::int_(0)], native::plain_parameters(links_form, answer));
            if (!cursor.attr(KS("fetchone"))().is_none()) {
                cursor.attr(KS("close"))();
                dbapi.attr(KS("rollback"))();
                held.give_back();
                return false;
            }
            cursor.attr(KS("execute"))(insert_form[py::int_(0)],
                                   native::plain_parameters(insert_form, link_row(answer_eid, connector_eid)));
            dbapi.attr(KS("commit"))();
            cursor.attr(KS("close"))();
            held.give_back();
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            try {
                if (cursor) cursor.attr(KS("close"))();
                dbapi.attr(KS("rollback"))();
                held.give_back();
            } catch (py::error_already_set&) {
            }
            return false;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// A sentence's first answer, stored on one connection in one transaction: the check that no answer is
// linked to the sentence yet, the answer's entity row, the answer (with its confidence values when the
// stamp can be merged into the insert) and its link, then one commit. The rows are those the executor's
// steps write (the values of a flush of the same answer object; see corvane_framework.orm.insert_values),
// and other sessions see the answer and its link together, as with the executor. kAnswered: the
// sentence has answers (nothing written; the search for one to update follows). kNotStored: the
// direct path does not apply or failed, everything is rolled back and the executor's steps run instead.
DirectOutcome direct_first_answer(const py::object& NLAnswer, const py::object& interpreted, const py::object& select,
                                  const py::object& connects, const py::object& entity_eid, const py::dict& fields,
                                  bool insert, const py::object& answer_confidence,
                                  const py::object& answering_method_type, const py::object& answering_method,
                                  const py::object& connector_eid, RecordingLock& lock) {
    DirectOutcome outcome{Direct::kNotStored, py::none(), false};
    py::object connection;
    py::object transaction;
    try {
        DirectStatements statements = direct_statements(NLAnswer, interpreted, select, connects);
        py::object engine = native::loaded_module("corvane_framework.db").attr(KS("get_engine"))();
        std::optional<DirectOutcome> plain = plain_first_answer(engine, statements, NLAnswer, entity_eid, fields, insert,
                                                                answer_confidence, answering_method_type,
                                                                answering_method, connector_eid, lock);
        if (plain) return *plain;
        connection = engine.attr(KS("connect"))();
        transaction = connection.attr(KS("begin"))();
        lock.take();
        py::dict sentence;
        sentence["sentence_eid"] = entity_eid;
        if (!connection.attr(KS("execute"))(statements.any_link, sentence).attr(KS("first"))().is_none()) {
            transaction.attr(KS("rollback"))();
            connection.attr(KS("close"))();
            outcome.what = Direct::kAnswered;
            return outcome;
        }
        if (!insert) {
            transaction.attr(KS("rollback"))();
            connection.attr(KS("close"))();
            outcome.what = Direct::kStored;
            return outcome;
        }
        py::object answer = new_record(NLAnswer, fields);
        bool stamped = false;
        py::object values =
            answer_row_values(answer, answer_confidence, answering_method_type, answering_method, stamped);
        if (values.is_none()) {
            transaction.attr(KS("rollback"))();
            connection.attr(KS("close"))();
            return outcome;
        }
        py::list types;
        types.append(py::type::of(answer).attr(KS("__name__")));
        py::object eid = native::loaded_module("corvane_framework.models")
                             .attr(KS("allocate_eids"))(connection, types)[py::int_(0)];
        values[statements.eid_key] = eid;
        connection.attr(KS("execute"))(statements.answer_insert, values);
        py::dict link = link_row(entity_eid, eid);
        connection.attr(KS("execute"))(statements.link_insert, link);
        if (!connector_eid.is_none()) connection.attr(KS("execute"))(statements.connector_link, link_row(eid, connector_eid));
        transaction.attr(KS("commit"))();
        connection.attr(KS("close"))();
        DirectOutcome stored = stored_answer(answer, eid, stamped);
        stored.connector_linked = !connector_eid.is_none();
        return stored;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (connection) {
            try {
                if (transaction) transaction.attr(KS("rollback"))();
            } catch (py::error_already_set&) {
            }
            try {
                connection.attr(KS("close"))();
            } catch (py::error_already_set&) {
            }
        }
        return DirectOutcome{Direct::kNotStored, py::none(), false};
    }
}

// The engine of the plain lookups of a later answer, while a read on a pooled DBAPI connection of the
// host's SQLite engine is all the executor's session would do with their statements: the executor is the
// one bound at load (direct_recording_available), no session event of the host's session class has a
// listener, the engine and its pool are observed by nothing (see plain_first_answer). An empty object
// otherwise, or while the module's `_plain_answer_lookup` is off.
py::object plain_lookup_engine(const py::object& entity_eid) {
    if (!native::switch_on(PyModule_GetDict(module().ptr()), KS("_plain_answer_lookup").ptr(), false))
        return py::object();
    if (entity_eid.is_none() || !direct_recording_available()) return py::object();
    py::object session_class = native::loaded_module("corvane_framework.orm").attr(KS("Session"));
    py::object dispatch = native::probe_session(session_class).attr(KS("dispatch"));
    for (const char* event : {"do_orm_execute", "after_transaction_create", "after_transaction_end", "after_begin",
                              "before_commit", "after_commit", "after_soft_rollback", "after_rollback"}) {
        if (native::event_listener_count(dispatch.attr(native::interned(event))) != 0) return py::object();
    }
    py::object engine = native::loaded_module("corvane_framework.db").attr(KS("get_engine"))();
    py::object dialect = engine.attr(KS("dialect"));
    if (!native::pysqlite_dialect(dialect)) return py::object();
    if (!native::engine_reads_plainly(engine)) return py::object();
    if (!native::pool_gives_back_plainly(engine)) return py::object();
    return engine;
}

// The executor's statements of a later answer's lookups with named values (its records only): the search
// for an answer to update and the duplicate check, built once for the model classes and kept in the
// module's `_plain_lookup_statements` (built again for other classes).
std::pair<py::object, py::object> plain_lookup_statements(const py::object& NLAnswer, const py::object& interpreted,
                                                          const py::object& select) {
    py::module_& m = module();
    PyObject* kept = PyDict_GetItemString(PyModule_GetDict(m.ptr()), "_plain_lookup_statements");
    if (kept != nullptr && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 5 &&
        PyTuple_GET_ITEM(kept, 0) == NLAnswer.ptr() && PyTuple_GET_ITEM(kept, 1) == interpreted.ptr() &&
        PyTuple_GET_ITEM(kept, 2) == select.ptr()) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 3)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 4))};
    }
    py::object bindparam = native::loaded_module("sqlalchemy").attr(KS("bindparam"));
    py::object answer_eid = NLAnswer.attr(KS("eid"));
    auto column_is = [&](const char* column) { return NLAnswer.attr(column).attr(KS("__eq__"))(bindparam(column)); };
    auto of_sentence = [&](py::object statement) {
        return statement.attr(KS("join"))(interpreted, interpreted.attr(KS("eid_to")).attr(KS("__eq__"))(answer_eid))
            .attr(KS("where"))(interpreted.attr(KS("eid_from")).attr(KS("__eq__"))(bindparam("sentence_eid")));
    };
    py::object find = of_sentence(select(NLAnswer).attr(KS("where"))(
        column_is("nl_answer_name"), column_is("nl_sentence_language"), column_is("db_query_dialect"),
        column_is("action_to_execute"), column_is("nl_answer_labels")));
    py::object check = of_sentence(select(NLAnswer).attr(KS("where"))(
        column_is("nl_sentence"), column_is("nl_sentence_language"), column_is("db_query_dialect"),
        column_is("action_to_execute")));
    m.attr(KS("_plain_lookup_statements")) = py::make_tuple(NLAnswer, interpreted, select, find, check);
    return {find, check};
}

// The rows of one lookup statement read plainly (see plain_lookup_engine) with the answer's fields and its
// sentence's eid as values; None when the statement cannot run plainly or the read failed.
py::object plain_lookup_rows(const py::object& engine, const py::object& statement, const py::tuple& names,
                             const py::dict& fields, const py::object& entity_eid) {
    py::object form = recording_form(statement, engine.attr(KS("dialect")), names);
    if (form.is_none()) return py::none();
    PyObject* copied = PyDict_Copy(fields.ptr());  // the fields are the new answer's: left as they are
    if (copied == nullptr) throw py::error_already_set();
    py::dict values = py::reinterpret_steal<py::dict>(copied);
    values["sentence_eid"] = entity_eid;
    py::object params = native::plain_parameters(form, values);
    if (params.is_none()) return py::none();
    return native::plain_fetchall(engine, form[py::int_(0)], params);
}

// The answer of a plain row of the search: the record the executor's session loads of it, detached as
// its close leaves it (each column's value through its type's result processor, the record made with
// them and detached with its identity, as though loaded). An empty object when the row does not match
// the statement's columns or a listener would see the load.
py::object answer_of_row(const py::object& NLAnswer, const py::object& statement, const py::object& dialect,
                         const py::object& row) {
    py::object mapper = native::loaded_module("sqlalchemy").attr(KS("inspect"))(NLAnswer);
    if (native::event_listener_count(mapper.attr(KS("class_manager")).attr(KS("dispatch")).attr(KS("load"))) != 0) return py::object();
    py::list columns(statement.attr(KS("selected_columns")));
    if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) != Py_ssize_t(py::len(columns))) return py::object();
    py::dict values;
    for (Py_ssize_t i = 0; i < Py_ssize_t(py::len(columns)); ++i) {
        py::object column = columns[size_t(i)];
        py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row.ptr(), i));
        py::object process = column.attr(KS("type")).attr(KS("_cached_result_processor"))(dialect, py::none());
        if (!process.is_none()) value = process(value);
        values[mapper.attr(KS("get_property_by_column"))(column).attr(KS("key"))] = value;
    }
    py::object answer = new_record(NLAnswer, values);
    native::loaded_module("sqlalchemy.orm").attr(KS("make_transient_to_detached"))(answer);
    return answer;
}

// The search for an answer to update of a later answer, read plainly (see plain_lookup_engine): nullopt
// when the read does not apply or failed (nothing read that counts: the executor's steps run); None when
// it finds none; else the first answer found, as the executor's session gives it.
std::optional<py::object> plain_found_answer(const py::object& engine, const py::object& NLAnswer,
                                             const py::object& find, const py::object& entity_eid,
                                             const py::dict& fields) {
    py::object rows = plain_lookup_rows(
        engine, find,
        py::make_tuple("nl_answer_name", "nl_sentence_language", "db_query_dialect", "action_to_execute",
                       "nl_answer_labels", "sentence_eid"),
        fields, entity_eid);
    if (rows.is_none() || !PyList_Check(rows.ptr())) return std::nullopt;
    if (PyList_GET_SIZE(rows.ptr()) == 0) return py::object(py::none());
    py::object answer =
        answer_of_row(NLAnswer, find, engine.attr(KS("dialect")), py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rows.ptr(), 0)));
    if (!answer) return std::nullopt;
    return answer;
}

// The duplicate check of a later answer whose search found none, read plainly (see plain_lookup_engine):
// true when it finds none, false when it finds one (the executor's step then runs and gives it), nullopt
// when the read does not apply or failed.
std::optional<bool> plain_check_finds_nothing(const py::object& engine, const py::object& check,
                                              const py::object& entity_eid, const py::dict& fields) {
    py::object rows = plain_lookup_rows(
        engine, check,
        py::make_tuple("nl_sentence", "nl_sentence_language", "db_query_dialect", "action_to_execute", "sentence_eid"),
        fields, entity_eid);
    if (rows.is_none()) return std::nullopt;
    return py::len(rows) == 0;
}

}  // namespace

py::object insert_nl_answer_and_associate_connector(
    py::object self, py::object entity, py::object nl_sentence, py::object locale, py::object db_query_string,
    py::object db_query_dialect, py::object connector, py::object action_to_execute, py::object action_specifics,
    py::object nl_answer_labels, py::object insert_db_query, py::object content_json, py::object answer_confidence,
    py::object answering_method_type, py::object answering_method, py::object published, py::object consumed) {
    Logger log;
    py::object query_text = one_line_query(db_query_string, name("re"));
    py::object sentence_text =
        py::str(nl_sentence).attr(KS("replace"))("\r", "").attr(KS("replace"))("\n", "").attr(KS("strip"))();
    py::object type_rec = type_record(entity);
    bool is_nlsentence = named_nlsentence(type_rec);
    if (!is_nlsentence && !entity.is_none()) {
        is_nlsentence = py::cast<std::string>(py::type::of(entity).attr(KS("__name__"))) == "NLSentence";
        py::object table = py::getattr(entity, KS("__tablename__"), py::none());
        is_nlsentence = is_nlsentence || (PyUnicode_Check(table.ptr()) && py::cast<std::string>(table) == "dw_nlsentence");
    }
    py::object record = py::none();
    py::object json = name("json");
    if (py::len(sentence_text) == 0) return py::none();
    // Nothing is recorded for a sentence deleted while it was being answered: the answer stops here.
    py::object stop_if_deleted =
        native::loaded_module("kestrum.modules.nlp.nlp_agentic_logic.calvet").attr(KS("stop_if_answered_nlsentence_deleted"));
    stop_if_deleted();
    std::string dialect = PyUnicode_Check(db_query_dialect.ptr()) ? py::cast<std::string>(db_query_dialect) : "";
    py::list action_pair;
    action_pair.append(action_to_execute);
    action_pair.append(action_specifics);
    py::object action_json = json_dumps_text(json, action_pair);
    py::object labels_json = json_dumps_text(json, nl_answer_labels);
    if (dialect == "RQL") {
        py::dict params;
        params["nl_answer_name"] = sentence_text;
        params["nl_sentence"] = sentence_text;
        params["nl_sentence_language"] = locale;
        params["db_query_text"] = query_text;
        params["db_query_dialect"] = db_query_dialect;
        params["action_to_execute"] = action_json;
        params["nl_answer_labels"] = labels_json;
        params["entity_eid"] = py::getattr(entity, KS("eid"), py::none());
        params["nl_answer_content_json"] = content_json;
        std::string only_same = named_nlsentence(type_rec)
                                    ? ", NL_SENTENCE is NLSentence , NL_SENTENCE eid %(entity_eid)s , NL_SENTENCE is_interpreted_as DBQUERY "
                                    : "";
        std::string statement =
            "SET   DBQUERY nl_answer_name %(nl_answer_name)s , DBQUERY nl_sentence %(nl_sentence)s , DBQUERY "
            "nl_answer_description %(nl_sentence)s , DBQUERY nl_sentence_language %(nl_sentence_language)s , DBQUERY "
            "db_query_dialect %(db_query_dialect)s , DBQUERY db_query_string %(db_query_text)s , DBQUERY "
            "action_to_execute %(action_to_execute)s , DBQUERY nl_answer_labels %(nl_answer_labels)s , DBQUERY "
            "nl_answer_content_json %(nl_answer_content_json)s    WHERE   DBQUERY is NLAnswer , DBQUERY nl_answer_name "
            "%(nl_answer_name)s , DBQUERY nl_sentence_language %(nl_sentence_language)s , DBQUERY db_query_dialect "
            "%(db_query_dialect)s , DBQUERY action_to_execute %(action_to_execute)s , DBQUERY nl_answer_labels "
            "%(nl_answer_labels)s " +
            only_same;
        // The engine runs no RQL: this raises its not-implemented failure before anything is written.
        name("dw_execute_rql")(entity, entity, statement, params, "update_db_query_rset", "");
        return py::none();
    }
    if (dialect != "ORM SQL" && dialect != "SQL") {
        log(1, "Currenly only ORM SQL and RQL are inserted when needed, no SQL supported yet.");
        return py::none();
    }
    py::object nostell = native::loaded_module("kestrum.modules.nlp.platform.nostell");
    py::object NLAnswer = nostell.attr(KS("NLAnswer"));
    py::object connects = nostell.attr(KS("connects_via_db_connection"));
    py::object interpreted = native::loaded_module("kestrum.modules.nlp.models").attr(KS("is_interpreted_as"));
    py::object select = name("select");
    py::object sa = native::loaded_module("sqlalchemy");
    py::object execute = name("dw_execute_orm");
    // The steps read only the result records: no table is built of them.
    py::object records_only = native::loaded_module("kestrum.modules.nlp.platform.tamberl").attr(KS("_records_only"));
    auto run_in = [&](py::object command, const char* label, py::object session, bool commit) {
        py::object mark = records_only.attr(KS("set"))(true);
        py::tuple r;
        try {
            r = execute(self, entity, command, py::arg("orm_command_parameters") = py::dict(),
                        py::arg("dw_log_message") = label, py::arg("max_retries") = 1,
                        py::arg("readable_df_values_with_entity_names") = false, py::arg("session") = session,
                        py::arg("commit_session") = commit);
        } catch (...) {
            records_only.attr(KS("reset"))(mark);
            throw;
        }
        records_only.attr(KS("reset"))(mark);
        bool ok = py::bool_(r[4]);
        return std::make_pair(ok, py::object(r[0]));
    };
    auto run = [&](py::object command, const char* label) { return run_in(command, label, py::none(), true); };
    py::object entity_eid = py::getattr(entity, KS("eid"), py::none());
    py::object answer_eid = NLAnswer.attr(KS("eid"));
    // Records of this sentence only (an NL Sentence), or records linked to no sentence (anything else).
    auto restrict = [&](py::object statement) {
        if (is_nlsentence)
            return statement.attr(KS("join"))(interpreted, interpreted.attr(KS("eid_to")).attr(KS("__eq__"))(answer_eid))
                .attr(KS("where"))(interpreted.attr(KS("eid_from")).attr(KS("__eq__"))(entity_eid));
        py::object linked = sa.attr(KS("exists"))().attr(KS("where"))(interpreted.attr(KS("eid_to")).attr(KS("__eq__"))(answer_eid));
        return statement.attr(KS("where"))(sa.attr(KS("not_"))(linked));
    };
    py::dict fields;
    fields["nl_answer_name"] = sentence_text;
    fields["nl_sentence"] = sentence_text;
    fields["nl_answer_description"] = sentence_text;
    fields["nl_sentence_language"] = locale;
    fields["db_query_dialect"] = db_query_dialect;
    fields["db_query_string"] = query_text;
    fields["action_to_execute"] = action_json;
    fields["nl_answer_labels"] = labels_json;
    fields["nl_answer_content_json"] = content_json;
    auto update_record = [&](py::object existing) -> py::object {
        py::object statement = sa.attr(KS("update"))(NLAnswer)
                                   .attr(KS("where"))(answer_eid.attr(KS("__eq__"))(existing.attr(KS("eid"))))
                                   .attr(KS("values"))(**fields);
        return run(statement, "update_existing_dbquery_orm").first ? existing : py::object(py::none());
    };
    bool confidence_stamped = false;  // stored with the answer by the direct path
    bool inserted = false;            // the record is one this call inserted (not one found and updated)
    bool connector_linked = false;    // its link to the DB connector stored with it by the direct path
    bool later_plainly = false;       // a later answer stored by plain_later_answer
    // The DB connector the answer is linked to (its eid), or None.
    py::object connector_eid = connector.is_none() ? py::object(py::none()) : py::getattr(connector, KS("eid"), py::none());
    if (!connector_eid.is_none() && !py::bool_(connector_eid)) connector_eid = py::none();
    {
        RecordingLock lock;
        bool answered_before = false;  // the direct path found the sentence answered
        auto insert_new = [&]() {
            if (is_nlsentence) {
                // Only after a look that found the sentence answered: a first answer the direct path could
                // not store is left to the session's steps.
                std::optional<py::object> plain =
                    answered_before ? plain_later_answer(NLAnswer, interpreted, select, connects, entity_eid,
                                                         fields, lock)
                                    : std::nullopt;
                auto make_answer = [&]() { return NLAnswer(**fields); };
                later_plainly = plain.has_value();
                record = plain ? *plain
                               : insert_linked_answer(make_answer, entity_eid, interpreted, select, run_in, run, log);
            } else {
                py::object fresh = NLAnswer(**fields);
                auto [inserted_ok, rows] = run(fresh, "insert_dbquery_orm");
                if (inserted_ok && row_count(rows) > 0) record = first_record(rows);
            }
            inserted = !record.is_none();
        };
        try {
            // A sentence that no answer is linked to yet has nothing to find or update: one look at
            // its links stands for both searches.
            bool unanswered = false;
            Direct direct = Direct::kNotStored;
            if (is_nlsentence && !entity_eid.is_none() && direct_recording_available()) {
                // A first answer is stored with its link to the connector, in the same transaction: no
                // other link of the new answer can exist to look for.
                DirectOutcome outcome = direct_first_answer(NLAnswer, interpreted, select, connects, entity_eid, fields,
                                                            py::bool_(insert_db_query), answer_confidence,
                                                            answering_method_type, answering_method, connector_eid,
                                                            lock);
                direct = outcome.what;
                answered_before = direct == Direct::kAnswered;
                record = outcome.record;
                confidence_stamped = outcome.stamped;
                connector_linked = outcome.connector_linked && !record.is_none();
                inserted = direct == Direct::kStored && !record.is_none();
            }
            // The executor's steps below take a short session each, under the lock.
            if (direct != Direct::kStored) lock.take();
            // kAnswered: the sentence has answers, searched for one to update below.
            if (direct == Direct::kNotStored && is_nlsentence) {
                py::object any_link = select(interpreted.attr(KS("eid")))
                                          .attr(KS("where"))(interpreted.attr(KS("eid_from")).attr(KS("__eq__"))(entity_eid))
                                          .attr(KS("limit"))(1);
                auto [any_ok, any] = run(any_link, "check_nlsentence_has_dbqueries_orm");
                unanswered = any_ok && row_count(any) == 0;
            }
            if (direct == Direct::kStored) {
            } else if (unanswered) {
                if (py::bool_(insert_db_query)) insert_new();
            } else {
                auto check_then_store = [&]() {
                    py::object check = restrict(select(NLAnswer).attr(KS("where"))(
                        NLAnswer.attr(KS("nl_sentence")).attr(KS("__eq__"))(sentence_text),
                        NLAnswer.attr(KS("nl_sentence_language")).attr(KS("__eq__"))(locale),
                        NLAnswer.attr(KS("db_query_dialect")).attr(KS("__eq__"))(db_query_dialect),
                        NLAnswer.attr(KS("action_to_execute")).attr(KS("__eq__"))(action_json)));
                    auto [check_ok, duplicates] = run(check, "check_duplicate_dbquery_orm");
                    if (check_ok && row_count(duplicates) > 0) {
                        // The same answer with other labels: updated, not dropped.
                        record = update_record(first_record(duplicates));
                    } else if (check_ok && py::bool_(insert_db_query)) {
                        insert_new();
                    }
                };
                // The sentence's records read plainly while the executor's sessions would only read them.
                std::optional<py::object> plain_found;
                py::object engine;
                std::pair<py::object, py::object> plain_statements;
                if (direct == Direct::kAnswered && is_nlsentence) {
                    try {
                        engine = plain_lookup_engine(entity_eid);
                        if (engine) {
                            plain_statements = plain_lookup_statements(NLAnswer, interpreted, select);
                            plain_found = plain_found_answer(engine, NLAnswer, plain_statements.first, entity_eid,
                                                             fields);
                        }
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        plain_found.reset();
                    }
                }
                if (plain_found && !plain_found->is_none()) {
                    record = update_record(*plain_found);
                } else if (plain_found) {
                    std::optional<bool> nothing;
                    try {
                        nothing = plain_check_finds_nothing(engine, plain_statements.second, entity_eid, fields);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        nothing.reset();
                    }
                    if (nothing.value_or(false)) {
                        // No answer alike either: a new one, as below.
                        if (py::bool_(insert_db_query)) insert_new();
                    } else {
                        check_then_store();
                    }
                } else {
                    py::object find = restrict(select(NLAnswer).attr(KS("where"))(
                        NLAnswer.attr(KS("nl_answer_name")).attr(KS("__eq__"))(sentence_text),
                        NLAnswer.attr(KS("nl_sentence_language")).attr(KS("__eq__"))(locale),
                        NLAnswer.attr(KS("db_query_dialect")).attr(KS("__eq__"))(db_query_dialect),
                        NLAnswer.attr(KS("action_to_execute")).attr(KS("__eq__"))(action_json),
                        NLAnswer.attr(KS("nl_answer_labels")).attr(KS("__eq__"))(labels_json)));
                    auto [found_ok, found] = run(find, "find_existing_dbquery_for_update");
                    if (found_ok && row_count(found) > 0) {
                        record = update_record(first_record(found));
                    } else {
                        check_then_store();
                    }
                }
            }
        } catch (...) {
            lock.release();
            throw;
        }
        lock.release();
    }
    // A later answer stored plainly: its connector link likewise (a commit of its own, as the executor's).
    if (!connector_linked && later_plainly && !record.is_none() && !connector_eid.is_none())
        connector_linked = plain_connector_link(NLAnswer, interpreted, select, connects, record.attr(KS("eid")),
                                                connector_eid);
    if (!connector_linked && !record.is_none()) {
        if (!connector_eid.is_none()) {
            py::object link_check = select(connects).attr(KS("where"))(
                connects.attr(KS("eid_from")).attr(KS("__eq__"))(record.attr(KS("eid"))));
            auto [link_ok, links] = run(link_check, "check_dbquery_dbconnector_association_orm");
            if (link_ok && row_count(links) == 0) {
                run(connects(py::arg("eid_from") = record.attr(KS("eid")), py::arg("eid_to") = connector_eid),
                    "associate_dbconnector_to_dbquery_orm");
            } else if (link_ok) {
                // The command now comes from this connector: its link moves with it.
                py::object link = first_record(links);
                if (!link.is_none() && !py::getattr(link, KS("eid_to"), py::none()).equal(connector_eid))
                    run(sa.attr(KS("update"))(connects)
                            .attr(KS("where"))(connects.attr(KS("eid_from")).attr(KS("__eq__"))(record.attr(KS("eid"))))
                            .attr(KS("values"))(py::arg("eid_to") = connector_eid),
                        "move_dbquery_dbconnector_association_orm");
            }
        }
    }
    // A deletion of the sentence that came while this answer was being stored: the new answer goes too.
    if (!record.is_none()) stop_if_deleted(record.attr(KS("eid")));
    if (!record.is_none()) {
        native::recorded_answer::mark_inserted(record, inserted);
        py::object eid = record.attr(KS("eid"));
        if (confidence_stamped) {
            try {
                native::loaded_module("kestrum.modules.nlp.nlp_agentic_logic.calvet")
                    .attr(KS("_confidence_stamped"))(eid, answer_confidence, answering_method);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
            }
        } else if (!answer_confidence.is_none()) {
            try {
                native::loaded_module("kestrum.modules.nlp.nlp_agentic_logic.calvet")
                    .attr(KS("stamp_nlanswer_confidence"))(eid, py::arg("answer_confidence") = answer_confidence,
                                                       py::arg("answering_method_type") = answering_method_type,
                                                       py::arg("answering_method") = answering_method);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
            }
        }
        bool any_published = !published.is_none() && py::len(published) > 0;
        bool any_consumed = !consumed.is_none() && py::len(consumed) > 0;
        if (any_published || any_consumed) {
            try {
                native::loaded_module("kestrum.modules.nlp.nlp_chat_logic.jaspel")
                    .attr(KS("stamp_nlanswer_datasets"))(eid, py::arg("published_dataset_names") = published,
                                                     py::arg("consumed_dataset_names") = consumed);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
            }
        }
    }
    return record;
}

void bind_answer_recording(py::module_& m) {
    using py::arg;
    g_loaded_execute = name("dw_execute_orm").ptr();
    Py_INCREF(g_loaded_execute);  // kept for the life of the process, as the module is
    g_loaded_re = name("re").release().ptr();  // likewise
    g_loaded_re_sub = py::object(py::reinterpret_borrow<py::object>(g_loaded_re).attr(KS("sub"))).release().ptr();
    native::remember_loaded_construction();
    m.attr(KS("_plain_later_answers")) = true;
    m.attr(KS("_plain_answer_lookup")) = true;
    m.attr(KS("_kept_record_fields")) = true;
    m.attr(KS("_direct_insert_values")) = true;
    try {
        g_loaded_insert_values =
            py::object(native::loaded_module("corvane_framework.orm").attr(KS("insert_values"))).release().ptr();  // kept
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // without it every row's values come from insert_values
    }
    define("_record_insert_values",
           py::cpp_function([](py::object record) { return record_insert_values(record); },
                            py::name("_record_insert_values"), py::scope(m), arg("record")));
    define("_direct_record",
           py::cpp_function(
               [](py::object cls, py::dict fields) -> py::object {
                   py::object made = direct_record(cls, fields);
                   return made ? made : py::object(py::none());
               },
               py::name("_direct_record"), py::scope(m), arg("cls"), arg("fields")));
    define("insert_nl_answer_and_associate_connector",
           py::cpp_function(&insert_nl_answer_and_associate_connector,
                            py::name("insert_nl_answer_and_associate_connector"), py::scope(m), arg("self"),
                            arg("entity"), arg("nl_sentence"), arg("locale"), arg("db_query_string") = "",
                            arg("db_query_dialect") = name("native_data_access_dialect"),
                            arg("DbConnector_entity") = py::none(), arg("action_to_execute") = "query",
                            arg("action_specifics") = py::list(), arg("nl_answer_labels") = py::list(),
                            arg("insert_db_query") = true, arg("nl_answer_content_json") = "",
                            arg("answer_confidence") = py::none(), arg("answering_method_type") = py::none(),
                            arg("answering_method") = py::none(), arg("published_dataset_names") = py::none(),
                            arg("consumed_dataset_names") = py::none()));
}

}  // namespace kestrum::ostrin
