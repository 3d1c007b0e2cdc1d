// The parser's entry: an NL Sentence's text cut into the sentences to answer (segmenter, explain
// rewrites, lines, intents); each sentence replays or reuses its stored NL Answer or is parsed into SVO
// sub-sentences with an HTML account of the parse. One result item per sentence.
//
// The texts a follow-up sentence is searched under ("Summarize them. for [<earlier text>]") come from
// the earlier sentences of the same chat: a list of its most recent texts per chat, the chats kept in
// a bounded map, most recently used last. The lookup is handed a copy.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/native/html_text.hpp"
#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

constexpr py::ssize_t kReusedTextsPerChat = 50;
constexpr py::ssize_t kChatsKept = 1000;

py::object sentence_language(const py::object& entity) {
    py::object lang = py::getattr(entity, KS("nl_sentence_language"), py::none());
    if (lang.is_none() || (py::isinstance<py::str>(lang) && py::len(lang) == 0)) return py::str("en");
    return lang;
}

// The look of the record `key` as a DBAPI cursor of `dialect` runs it: (its SQL, its parameters), or
// nothing when it cannot run so (native::plain_execution_form, native::plain_parameters). Per statement:
// (dialect, its form on that dialect or None); a few are kept.
std::optional<std::pair<py::object, py::object>> plain_link_look(const py::object& statement,
                                                                 const py::object& dialect, const py::object& key) {
    py::dict forms = self_module().attr(KS("_chat_link_forms"));
    py::object form;
    PyObject* kept = PyDict_GetItemWithError(forms.ptr(), statement.ptr());
    if (kept == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (kept != nullptr && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 2 && PyTuple_GET_ITEM(kept, 0) == dialect.ptr()) {
        form = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 1));
    } else {
        form = native::plain_execution_form(statement, dialect, py::make_tuple("record_key"));
        if (py::len(forms) >= 16) forms.attr(KS("clear"))();
        forms[statement] = py::make_tuple(dialect, form);
    }
    if (form.is_none()) return std::nullopt;
    py::dict values;
    values["record_key"] = key;
    py::object parameters = native::plain_parameters(form, values);
    if (parameters.is_none()) return std::nullopt;
    return std::make_pair(py::object(form[py::int_(0)]), parameters);
}

// Whether the link table has a row of the record, read on the session's own connection's DBAPI cursor
// (its transaction, so its flushed rows too) without the Connection's execution and result objects,
// while that is all Connection.execute would do there: SQLite (a failed read leaves the transaction as
// it was), a connection in its session's transaction with no execution options and no event listeners,
// an engine that reads plainly (native::engine_reads_plainly), a compiled statement that passes its
// values through their bind processors only. Nothing when it cannot run so or failed on the way: the
// caller then executes the statement, which meets the same failure and reports it.
std::optional<bool> plain_link_row(const py::object& connection, const py::object& statement, const py::object& key) {
    if (!native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_chat_link_plain_reads").ptr(), true))
        return std::nullopt;
    try {
        py::object engine = connection.attr(KS("engine"));
        py::object dialect = engine.attr(KS("dialect"));
        if (!py::str(dialect.attr(KS("name"))).equal(py::str("sqlite"))) return std::nullopt;
        if (PyObject_IsTrue(py::getattr(connection, KS("_has_events"), py::bool_(true)).ptr()) != 0 ||
            PyObject_IsTrue(py::getattr(engine, KS("_has_events"), py::bool_(true)).ptr()) != 0 ||
            PyObject_IsTrue(py::getattr(connection, KS("_execution_options"), py::bool_(true)).ptr()) != 0 ||
            !py::bool_(connection.attr(KS("in_transaction"))()) || !native::engine_reads_plainly(engine))
            return std::nullopt;
        std::optional<std::pair<py::object, py::object>> look = plain_link_look(statement, dialect, key);
        if (!look) return std::nullopt;
        py::object cursor = connection.attr(KS("connection")).attr(KS("cursor"))();
        py::object rows;
        try {
            cursor.attr(KS("execute"))(look->first, look->second);
            rows = cursor.attr(KS("fetchall"))();
        } catch (...) {
            cursor.attr(KS("close"))();
            throw;
        }
        cursor.attr(KS("close"))();
        return py::len(rows) > 0;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// Whether the link table has a row of the record, read for a session in no transaction on a DBAPI
// connection checked out of its engine's pool and given back at once, without beginning the session's
// transaction: the session would see the database as it stands, as that connection does, and its
// transaction would only hold the connection until the host's pool had the session give it back. Only
// while nothing would tell: no listener of the session's transaction events, a SQLite engine (not a
// caller's connection) that reads plainly (native::engine_reads_plainly), a look that passes its value
// through its bind processor only. Nothing when it cannot run so or failed on the way: the caller then
// reads through the session's connection.
std::optional<bool> sessionless_link_row(const py::object& session, const py::object& mapper,
                                         const py::object& statement, const py::object& key) {
    if (!native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_chat_link_sessionless").ptr(), true))
        return std::nullopt;
    try {
        if (!py::getattr(session, KS("_transaction"), py::bool_(true)).is_none()) return std::nullopt;
        py::object dispatch = session.attr(KS("dispatch"));
        for (const char* event : {"after_transaction_create", "after_transaction_end", "after_begin", "before_commit",
                                  "after_commit", "after_rollback", "after_soft_rollback"})
            if (native::event_listener_count(dispatch.attr(event)) != 0) return std::nullopt;
        py::object bind = session.attr(KS("get_bind"))(py::arg("mapper") = mapper);
        py::module_ engine_module = imported("sqlalchemy.engine");
        if (!py::isinstance(bind, engine_module.attr(KS("Engine")))) return std::nullopt;
        py::object dialect = bind.attr(KS("dialect"));
        if (!py::str(dialect.attr(KS("name"))).equal(py::str("sqlite")) || !native::engine_reads_plainly(bind))
            return std::nullopt;
        std::optional<std::pair<py::object, py::object>> look = plain_link_look(statement, dialect, key);
        if (!look) return std::nullopt;
        py::object rows = native::plain_fetchall(bind, look->first, look->second);
        if (rows.is_none()) return std::nullopt;
        return py::len(rows) > 0;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// Whether the record's chats, not loaded yet, are known to be none without the lazy load: a persistent
// record of a session with no pending change, loaded without options, whose relationship is a plain
// many-to-many (one key column equal to one link-table column) loaded lazily, with no ORM execution
// hooks and no SQL echo. The link table is then asked for one row of the record; with none, the
// lazy load's query (an inner join through it, flushing nothing) finds no chat either, and the
// relationship is set to the empty list as the lazy load would set it.
bool known_to_have_no_chats(const py::object& entity) {
    static const char* const kChats = "nlchat_parents";
    PyObject* modules = PyImport_GetModuleDict();
    if (!modules || !PyDict_GetItem(modules, KS("sqlalchemy.orm").ptr())) return false;  // not an ORM record
    py::module_ orm_attributes = imported("sqlalchemy.orm.attributes");
    py::object state;
    try {
        state = orm_attributes.attr(KS("instance_state"))(entity);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (!py::bool_(state.attr(KS("persistent"))) || py::len(state.attr(KS("load_options"))) != 0) return false;
    if (py::dict(state.attr(KS("dict"))).contains(kChats)) return false;  // loaded already
    py::object session = state.attr(KS("session"));
    if (session.is_none() || !py::hasattr(session, KS("_is_clean")) || !py::bool_(session.attr(KS("_is_clean"))()))
        return false;
    if (py::len(session.attr(KS("dispatch")).attr(KS("do_orm_execute"))) != 0) return false;
    py::object mapper = state.attr(KS("mapper"));
    py::object relationship = mapper.attr(KS("relationships")).attr(KS("get"))(kChats);
    if (relationship.is_none()) return false;
    // Per relationship (fixed once its mapper is configured): the look's statement, or None for one
    // that is not a plain many-to-many loaded lazily. A few are kept.
    py::dict looks = self_module().attr(KS("_chat_link_looks"));
    py::object statement = looks.attr(KS("get"))(relationship, py::ellipsis());
    if (statement.is(py::ellipsis())) {
        statement = py::none();
        py::list pairs = relationship.attr(KS("synchronize_pairs"));
        py::list keys = mapper.attr(KS("primary_key"));
        if (!relationship.attr(KS("secondary")).is_none() && py::object(relationship.attr(KS("lazy"))).equal(py::str("select")) &&
            py::len(pairs) == 1 && py::len(keys) == 1) {
            py::object key_column = py::tuple(pairs[0])[0], link_column = py::tuple(pairs[0])[1];
            if (key_column.is(keys[0]) &&
                py::bool_(relationship.attr(KS("primaryjoin")).attr(KS("compare"))(key_column.attr(KS("__eq__"))(link_column)))) {
                py::module_ sa = imported("sqlalchemy");
                statement = sa.attr(KS("select"))(sa.attr(KS("literal_column"))("1"))
                                .attr(KS("select_from"))(relationship.attr(KS("secondary")))
                                .attr(KS("where"))(link_column.attr(KS("__eq__"))(sa.attr(KS("bindparam"))("record_key")))
                                .attr(KS("limit"))(1);
            }
        }
        if (py::len(looks) >= 16) looks.attr(KS("clear"))();
        looks[relationship] = statement;
    }
    if (statement.is_none()) return false;
    py::object identity = state.attr(KS("key"));
    if (identity.is_none()) return false;
    py::tuple values = py::tuple(identity)[1];
    if (py::len(values) != 1 || values[0].is_none()) return false;
    py::object link_mapper = relationship.attr(KS("mapper"));
    std::optional<bool> linked = sessionless_link_row(session, link_mapper, statement, values[0]);
    if (linked) {
        if (*linked) return false;
        orm_attributes.attr(KS("set_committed_value"))(entity, kChats, py::list());
        return true;
    }
    py::dict bind_arguments;
    bind_arguments["mapper"] = link_mapper;
    py::object connection = session.attr(KS("connection"))(py::arg("bind_arguments") = bind_arguments);
    if (PyObject_IsTrue(py::getattr(connection, KS("_echo"), py::bool_(true)).ptr()) != 0) return false;
    linked = plain_link_row(connection, statement, values[0]);
    if (!linked) {
        py::dict parameters;
        parameters["record_key"] = values[0];
        linked = !connection.attr(KS("execute"))(statement, parameters).attr(KS("first"))().is_none();
    }
    if (*linked) return false;
    orm_attributes.attr(KS("set_committed_value"))(entity, kChats, py::list());
    return true;
}

void log_unread_chats(const py::object& error) {
    log(1, "parse_NL_sentence_into_SVO_structures: the chats of the sentence cannot be read:", error);
}

// The chat whose texts a sentence sees: its first parent chat, or the entity itself when it is a chat.
// A record whose chats cannot be read (detached from its session) has none: its texts are its call's own.
// The line that says so is logged now, or, with `failure`, left there (the error) for the caller to log.
py::object chat_of(const py::object& entity, py::object* failure = nullptr) {
    if (entity.is_none()) return py::none();
    try {
        if (native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_chat_link_check").ptr(), true) &&
            known_to_have_no_chats(entity))
            return py::none();
        py::object parents = entity.attr(KS("nlchat_parents"));
        if (!parents.is_none()) {
            for (py::handle chat : parents) return py::reinterpret_borrow<py::object>(chat);
            return py::none();
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) {
            // no chats at all: a chat itself, or another record
        } else if (!e.matches(PyExc_Exception)) {
            throw;
        } else {
            if (failure) *failure = e.value();
            else log_unread_chats(e.value());
            return py::none();
        }
    }
    if (py::cast<std::string>(py::type::of(entity).attr(KS("__name__"))) == "NLChat") return entity;
    return py::none();
}

// The chat's list of reused texts (a fresh one when the sentence has no chat); the map is bounded.
py::list chat_reused_texts(const py::object& entity, py::object* failure = nullptr) {
    py::object chat = chat_of(entity, failure);
    py::object eid = chat.is_none() ? py::none() : py::getattr(chat, KS("eid"), py::none());
    if (eid.is_none()) return py::list();
    py::object by_chat = state("_reused_texts_by_chat");  // an OrderedDict: eid -> list
    // One operation each, so calls in other threads never see a half-made entry.
    py::object known = by_chat.attr(KS("pop"))(eid, py::none());
    py::list texts = known.is_none() ? py::list() : py::reinterpret_borrow<py::list>(known);
    by_chat[eid] = texts;  // now the most recently used
    while (py::len(by_chat) > kChatsKept) by_chat.attr(KS("popitem"))(py::arg("last") = false);
    return texts;
}

void remember(const py::object& texts, const py::object& text, bool bounded) {
    texts.attr(KS("append"))(text);
    if (bounded && py::len(texts) > kReusedTextsPerChat)
        texts.attr(KS("__delitem__"))(py::reinterpret_steal<py::object>(
            PySlice_New(nullptr, py::int_(py::len(texts) - kReusedTextsPerChat).ptr(), nullptr)));
}

// Adds texts to the reused texts of the record's chat, as parsing sentences of that chat adds them; a
// record with no chat has no list to add to.
void remember_reused_texts(const py::object& entity, const py::object& texts) {
    py::list kept = chat_reused_texts(entity);
    for (py::handle text : texts) remember(kept, py::reinterpret_borrow<py::object>(text), true);
}

py::object nl_answer_action_to_execute(const py::object& nl_answer) {
    try {
        py::object raw = py::getattr(nl_answer, KS("action_to_execute"), py::none());
        if (raw.is_none()) raw = py::str("");
        py::object decoded = imported("json").attr(KS("loads"))(raw);
        if (PyDict_Check(decoded.ptr())) return py::none();
        return decoded[py::int_(0)];
    } catch (py::error_already_set&) {
        return py::none();
    }
}

bool has_text(const py::object& value) { return !value.is_none() && py::len(value) > 0; }

// The lines of one segment: split at line breaks when one stands inside it, each cleaned; comment,
// quoted, empty and full-stop-only lines dropped.
void collect_lines(const py::object& segment, py::list& lines) {
    py::list candidates;
    py::object trimmed = segment.attr(KS("strip"))("\r\n");
    if (py::bool_(trimmed.attr(KS("__contains__"))("\n"))) {
        for (py::handle line : segment.attr(KS("splitlines"))())
            if (py::len(py::reinterpret_borrow<py::object>(line).attr(KS("strip"))()) > 0) candidates.append(line);
    } else {
        candidates.append(segment);
    }
    for (py::handle raw : candidates) {
        py::object line =
            py::reinterpret_borrow<py::object>(raw).attr(KS("replace"))("\r", "").attr(KS("replace"))("\n", "").attr(KS("strip"))();
        if (py::len(line.attr(KS("strip"))(".")) == 0) continue;
        if (py::bool_(line.attr(KS("startswith"))(py::make_tuple("#", "'", "\"")))) continue;
        lines.append(line);
    }
}

// The sub-sentence records as JSON tables, tokens left out.
// The converter's HTML of a decoded JSON value made of texts and lists only (html.escape(quote=True) texts,
// lists as items, an empty list as nothing); false for any other value.
bool json_table_value(std::string& out, PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) {
            PyErr_Clear();
            return false;
        }
        native::html_escape_into(out, std::string_view(data, static_cast<size_t>(size)));
        return true;
    }
    if (!PyList_CheckExact(value)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(value);
    if (n == 0) return true;
    out += "<ul>";
    for (Py_ssize_t i = 0; i < n; ++i) {
        out += "<li>";
        if (!json_table_value(out, PyList_GET_ITEM(value, i))) return false;
        out += "</li>";
    }
    out += "</ul>";
    return true;
}

// The converter's table of an object of named values (texts and lists only), as json2html.convert gives it
// for the object's JSON text with its default attributes; nothing for other values.
std::optional<std::string> json_table(const std::vector<std::pair<std::string, PyObject*>>& values) {
    std::string out = "<table border=\"1\">";
    for (const auto& [name, value] : values) {
        out += "<tr><th>";
        native::html_escape_into(out, name);
        out += "</th><td>";
        if (!json_table_value(out, value)) return std::nullopt;
        out += "</td></tr>";
    }
    out += "</table>";
    return out;
}

// The converter and record class the module loaded with, and whether that converter writes the tables
// json_table writes (checked once on a sample when the module loads).
struct StructureWriter {
    PyObject* converter = nullptr;
    PyObject* convert = nullptr;  // the converter's class's convert
    PyObject* dumps = nullptr;
    PyObject* record_class = nullptr;
    PyObject* my_copy = nullptr;
    bool usable = false;
};

StructureWriter& structure_writer() {
    static StructureWriter* writer = [] {
        auto* w = new StructureWriter();  // never destroyed: it holds Python objects
        try {
            py::module_ m = self_module();
            py::object converter = m.attr(KS("json2html"));
            py::object convert = py::type::of(converter).attr(KS("convert"));
            py::object dumps = imported("json").attr(KS("dumps"));
            py::object cls = m.attr(KS("SVO_sub_sentence_class"));
            w->my_copy = py::object(cls.attr(KS("__dict__"))["my_copy"]).release().ptr();
            w->converter = converter.release().ptr();
            w->convert = convert.release().ptr();
            w->dumps = dumps.release().ptr();
            w->record_class = cls.release().ptr();
            // A sample of every kind of value the records hold.
            py::list inner, nested, outer;
            inner.append("q&\"<x>'");
            inner.append(py::list());
            nested.append(inner);
            nested.append(py::str("\u00e9\U0001F600"));
            outer.append(nested);
            py::dict sample;
            sample["type"] = "a<b>";
            sample["empty"] = py::list();
            sample["texts"] = outer;
            sample["k&'"] = "";
            std::vector<std::pair<std::string, PyObject*>> values;
            for (auto item : sample) values.emplace_back(py::cast<std::string>(item.first), item.second.ptr());
            std::optional<std::string> mine = json_table(values);
            py::object theirs = py::reinterpret_borrow<py::object>(w->converter)
                                    .attr(KS("convert"))(py::arg("json") = py::reinterpret_borrow<py::object>(w->dumps)(sample));
            w->usable = mine && PyUnicode_Check(theirs.ptr()) && py::cast<std::string>(theirs) == *mine;
        } catch (py::error_already_set&) {
            w->usable = false;
        }
        return w;
    }();
    return *writer;
}

// The table of one record written here, or nothing when it is not certain to be the converter's.
std::optional<std::string> direct_structure_table(const StructureWriter& w, const py::handle& record) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(record.ptr())) != w.record_class) return std::nullopt;
    PyObject* members = reinterpret_cast<PyTypeObject*>(w.record_class)->tp_dict;
    if (!members || PyDict_GetItem(members, KS("my_copy").ptr()) != w.my_copy) return std::nullopt;
    static const char* const kRecordFields[] = {"type", "nl_sentence_text", "nl_sub_sentence_text", "subject_tokens",
                                                "subjects", "verb_tokens", "verbs", "object_tokens", "objects",
                                                "subject_modifiers", "object_modifiers"};
    py::list empty;
    std::vector<py::object> held;
    std::vector<std::pair<std::string, PyObject*>> values;
    for (const char* name : kRecordFields) {
        const std::string_view n(name);
        if (n.size() > 7 && n.substr(n.size() - 7) == "_tokens") {
            values.emplace_back(name, empty.ptr());
            continue;
        }
        held.push_back(record.attr(native::interned(name)));
        values.emplace_back(name, held.back().ptr());
    }
    return json_table(values);
}

bool structure_writer_applies(const StructureWriter& w) {
    if (!w.usable) return false;
    if (!native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_structure_tables_direct").ptr(), true))
        return false;
    py::object converter = state("json2html");
    if (converter.ptr() != w.converter || state("SVO_sub_sentence_class").ptr() != w.record_class) return false;
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(converter.ptr()));
    PyObject* members = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    if (!members || PyDict_GetItem(members, KS("convert").ptr()) != w.convert) return false;
    PyObject* own = PyObject_GetAttrString(converter.ptr(), "__dict__");
    if (!own) {
        PyErr_Clear();
    } else {
        const bool shadowed = PyDict_Check(own) && PyDict_GetItem(own, KS("convert").ptr()) != nullptr;
        Py_DECREF(own);
        if (shadowed) return false;
    }
    return imported("json").attr(KS("dumps")).ptr() == w.dumps;
}

std::string structure_tables(const py::list& structures) {
    std::string html = "<br><br><h3>Syntactic Structure</h3><hr>";
    const StructureWriter& writer = structure_writer();
    const bool direct = structure_writer_applies(writer);
    py::object dumps = imported("json").attr(KS("dumps"));
    py::object convert = state("json2html").attr(KS("convert"));
    py::object fields_of = imported("dataclasses").attr(KS("fields"));
    for (py::handle record : structures) {
        if (direct) {
            std::optional<std::string> table = direct_structure_table(writer, record);
            if (table) {
                html += "<br><br><hr>";
                html += *table;
                continue;
            }
        }
        py::object copy = record.attr(KS("my_copy"))();
        copy.attr(KS("subject_tokens")) = py::list();
        copy.attr(KS("object_tokens")) = py::list();
        copy.attr(KS("verb_tokens")) = py::list();
        py::dict values;
        for (py::handle field : fields_of(copy)) {
            py::object name = field.attr(KS("name"));
            values[name] = copy.attr(name);
        }
        html += "<br><br><hr>";
        html += py::str(convert(py::arg("json") = dumps(values)));
    }
    return html;
}

py::tuple parse_sentences(const py::object& self, const py::object& entity, const py::object& doc_to_parse_text,
                          const py::object& redis_db, const py::object& schema_entity_attributes,
                          py::object use_db_query, bool include_dbpedia, const py::object& reused_texts_arg) {
    py::object config = call_settings();
    if (use_db_query.is_none())
        use_db_query = boolean_setting(config, KS("nlp"), KS("use_db_query_in_nlp_if_available"));
    const bool use_stored = py::bool_(use_db_query);

    // The parse details are written while a caller shows them, and while the lines the tokens table logs
    // are printed; without either, nothing reads them.
    const bool details_shown =
        py::bool_(py::object(self_module().attr(KS("_parse_details_shown")).attr(KS("get"))()));
    DetailsLeftOut details_left_out(!details_shown && !log_to(2));

    py::list items;
    py::object pipeline = py::none(), locale = py::none();
    py::list line_list;
    if (py::bool_(doc_to_parse_text)) line_list.append(doc_to_parse_text);
    py::tuple split = state("split_lines_to_parse")(entity, line_list, doc_to_parse_text, locale, pipeline,
                                                    include_dbpedia, redis_db, schema_entity_attributes);
    locale = split[0];
    pipeline = split[1];

    py::list lines;
    for (py::handle segment : py::object(split[2])) {
        collect_lines(py::reinterpret_borrow<py::object>(segment), lines);
        LogRun printed(1);
        printed("");
        printed(rule(79));
        printed("Sentences that will be parsed and executed");
        for (py::handle line : lines) printed(line);
        printed(rule(79));
        printed("");
    }
    // The chat's texts are looked up before the intent split and its parse, next to the host's storing of
    // the sentence: what the look reads of the record, its session and the pool is still at hand there,
    // where after the parse all of it is read back from memory (about 300 us a look, 100 before it).
    // Nothing the split reads or writes is the look's: the link rows and the chats' lists. A line saying
    // the chats cannot be read is logged where the look stood, after the split's lines.
    const bool chat_list = reused_texts_arg.is_none();
    const bool look_first =
        chat_list && native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_chat_look_first").ptr(), true);
    py::object unread_chats;
    py::object reused_texts = look_first ? py::object(chat_reused_texts(entity, &unread_chats)) : reused_texts_arg;
    py::object sentences =
        state("split_sentences_by_intent")(self, entity, lines, redis_db, schema_entity_attributes, use_db_query);
    if (unread_chats) log_unread_chats(unread_chats);
    if (chat_list && !look_first) reused_texts = chat_reused_texts(entity);

    py::module_ lurrow = imported("kestrum.modules.nlp.nlp_chat_logic.lurrow");
    py::module_ oskarn = imported("kestrum.modules.nlp.nlp_chat_logic.oskarn");
    py::object synonyms = py::none(), colloquial_rows = py::none();
    bool synonyms_loaded = false;
    py::object html_escape_fn = imported("html").attr(KS("escape"));

    for (py::handle item : sentences) {
        py::object sentence = py::reinterpret_borrow<py::object>(item);
        py::object answer = py::none();
        if (use_stored) {
            py::list dialects;
            dialects.append("SQL");
            dialects.append("ORM SQL");
            py::object searched = chat_list ? py::object(py::list(reused_texts)) : reused_texts;
            answer = state("obtain_existing_db_query_for_sentence")(
                self, entity, sentence, py::arg("search_in_reused_sentence_texts") = searched,
                py::arg("db_query_dialect") = dialects);
        }
        const bool has_query = !answer.is_none() && has_text(answer.attr(KS("db_query_string")));
        bool replay = false;
        if (!answer.is_none() && !has_query) {
            py::object content = answer.attr(KS("nl_answer_content_json"));
            replay = !content.is_none() && py::len(content.attr(KS("strip"))()) > 0;
        }
        remember(reused_texts, (has_query || replay) ? py::object(answer.attr(KS("nl_answer_description"))) : sentence,
                 chat_list);

        std::string html = "<h5>" + std::string(py::str(html_escape_fn(sentence))) + "</h5>";
        py::list structures;
        long long included = 0;
        const bool parse = has_query ? py::object(state("nl_answer_action_to_execute")(answer)).equal(py::str("delimit"))
                                     : !replay;

        py::object colloquial = py::none();
        if (!synonyms_loaded) {
            py::object synonyms_locale = locale.is_none() ? sentence_language(entity) : locale;
            synonyms = take_synonyms_table(synonyms_locale, redis_db);
            if (synonyms.is_none())
                synonyms = imported("kestrum.modules.nlp.nlp_chat_logic.grellin")
                               .attr(KS("initialize_synonyms"))(synonyms_locale, redis_db, py::arg("cache_synonyms") = true);
            colloquial_rows = lurrow.attr(KS("colloquial_term_rows"))(synonyms);
            synonyms_loaded = true;
        }
        if (py::len(colloquial_rows) > 0 &&
            (parse || py::bool_(lurrow.attr(KS("may_contain_lurrow"))(sentence, colloquial_rows)))) {
            py::tuple set_up = state("initialize_nlp")(entity, redis_db, schema_entity_attributes, include_dbpedia);
            pipeline = set_up[0];
            locale = set_up[1];
            colloquial = lurrow.attr(KS("build_sentence_context"))(sentence, synonyms, pipeline,
                                                                py::arg("parse_interpretations") = parse);
        }

        py::object sentence_doc = py::none();
        if (parse) {
            py::tuple set_up = state("initialize_nlp")(entity, redis_db, schema_entity_attributes, include_dbpedia);
            pipeline = set_up[0];
            locale = set_up[1];
            py::object text = colloquial.is_none() ? sentence : py::object(colloquial.attr(KS("replaced_text")));
            // The entity linker sends text out only while this is set, and only for a sentence asking for it.
            py::object linking = state("dbpedia_linking");
            py::object linking_token = include_dbpedia ? linking.attr(KS("set"))(true) : py::none();
            try {
                py::object sanitized = state("sanitize_sentence_for_parsing")(text);
                // With the entity linker on, the parse is not the split's: it links while it runs.
                if (!include_dbpedia) sentence_doc = take_sentence_parse(pipeline, sanitized);
                if (sentence_doc.is_none()) sentence_doc = pipeline(sanitized);
                sentence_doc = keep_names_whole(pipeline, sentence_doc);
                // A sentence that opens with a plural noun the tagger took for a verb's third person, with
                // no subject ("tracks not in the Rock genre"): no request opens so, and after an article
                // the noun is read as one.
                if (opens_with_noun_read_as_verb(sentence_doc)) {
                    sanitized = py::str("the ") + py::str(sanitized);
                    sentence_doc = keep_names_whole(pipeline, pipeline(sanitized));
                }
                // A compound noun after a preposition whose first word the tagger took for a verb with the
                // second as its object ("ordered by hire date"): a preposition takes no bare verb, and after
                // an article the two words are read as the one noun they are.
                const long misread = noun_after_preposition_read_as_verb(sentence_doc);
                if (misread >= 0) {
                    py::str whole(sanitized);
                    py::object head = whole[py::slice(py::int_(0), py::int_(misread), py::none())];
                    py::object tail = whole[py::slice(py::int_(misread), py::none(), py::none())];
                    sanitized = py::str(head) + py::str("the ") + py::str(tail);
                    sentence_doc = keep_names_whole(pipeline, pipeline(sanitized));
                }
                py::object doc_token = oskarn.attr(KS("set_matching_sentence_doc"))(sentence_doc);
                py::tuple extracted;
                try {
                    extracted = state("transform_sentence_corpus_into_SVO_structure")(
                        pipeline, py::list(), "", sentence_doc, "Sentence", "", included, py::str(html));
                } catch (...) {
                    oskarn.attr(KS("reset_matching_sentence_doc"))(doc_token);
                    throw;
                }
                oskarn.attr(KS("reset_matching_sentence_doc"))(doc_token);
                structures = extracted[0];
                html = py::str(extracted[2]);
                included = py::cast<long long>(extracted[4]);
            } catch (...) {
                if (!linking_token.is_none()) linking.attr(KS("reset"))(linking_token);
                throw;
            }
            if (!linking_token.is_none()) linking.attr(KS("reset"))(linking_token);
            if (parse_details_written()) html += structure_tables(structures);
        }

        py::dict result;
        result["sentence_doc_as_html"] = parse_details_written() ? py::str(html) : py::str("");
        result["SVO_structure_text"] = py::str("");
        result["sentence_text"] = sentence;
        result["SVO_sub_sentences_structures_in_a_sentence"] = structures;
        result["existing_NLAnswer_entity"] = answer;
        result["replay_existing_NLAnswer"] = py::bool_(replay);
        result["colloquial_context"] = colloquial;
        result["sentence_doc"] = sentence_doc;
        items.append(result);

        LogRun ended(1);
        ended("");
        ended(rule(64));
        ended("END OF ROOT SENTENCE ___________________________________________");
        ended("sub_sentences_included :", included);
        ended.at(2, "SVO_sub_sentences_structures :", structures);
        ended(rule(64));
    }
    return py::make_tuple(items, pipeline, locale);
}

py::tuple parse_NL_sentence_into_SVO_structures(const py::object& self, const py::object& entity,
                                                const py::object& doc_to_parse_text, const py::object& redis_db,
                                                const py::object& schema_entity_attributes,
                                                const py::object& use_db_query, bool include_dbpedia,
                                                const py::object& reused_texts_arg) {
    py::object parses = state("_sentence_parses");
    py::object token = parses.attr(KS("set"))(py::dict());
    py::tuple result;
    try {
        // The parse reads a lone surrogate of the text as U+FFFD: every step of it has the text in UTF-8.
        result = parse_sentences(self, entity, with_utf8_form(doc_to_parse_text), redis_db, schema_entity_attributes,
                                 use_db_query, include_dbpedia, reused_texts_arg);
    } catch (...) {
        parses.attr(KS("reset"))(token);
        throw;
    }
    parses.attr(KS("reset"))(token);
    return result;
}

}  // namespace

void keep_sentence_parse(const py::object& pipeline, const py::object& text, const py::object& doc) {
    if (!PyUnicode_Check(text.ptr())) return;
    py::object kept = state("_sentence_parses").attr(KS("get"))();
    if (kept.is_none()) return;
    kept[text] = py::make_tuple(pipeline, doc);
}

namespace {

// grellin's own initialize_synonyms, with its log lines dropped by the host's dw_log now.
bool synonyms_reader_is_quiet(const py::module_& grellin) {
    py::object reader = py::getattr(grellin, KS("initialize_synonyms"), py::none());
    if (!PyCFunction_Check(reader.ptr())) return false;
    py::object where = py::getattr(reader, KS("__module__"), py::none());
    if (!PyUnicode_Check(where.ptr()) || py::cast<std::string>(where) != "kestrum.modules.nlp.nlp_chat_logic.grellin")
        return false;
    return native::host_log_drops(py::getattr(grellin, KS("dw_log"), py::none()), 1);
}

constexpr const char* kSynonymsKey = "synonyms table";

// The key of a kept table, or None when the store cannot be a key.
py::object synonyms_key(const py::object& locale, const py::object& redis_db) {
    py::tuple key = py::make_tuple(kSynonymsKey, locale, redis_db);
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();
        return py::none();
    }
    return std::move(key);
}

}  // namespace

py::object call_settings() {
    py::object read = imported("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_obtain_config"));
    py::object kept = state("_sentence_parses").attr(KS("get"))();
    if (kept.is_none()) return read();
    py::tuple key = py::make_tuple("settings", read);
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();
        return read();
    }
    py::object found = kept.attr(KS("get"))(key);
    if (!found.is_none()) return found;
    py::object settings = read();
    kept[key] = settings;
    return settings;
}

void keep_synonyms_table(const py::object& locale, const py::object& redis_db, const py::object& table) {
    py::object kept = state("_sentence_parses").attr(KS("get"))();
    if (kept.is_none() || !PyUnicode_Check(locale.ptr())) return;
    py::module_ grellin = native::loaded_module("kestrum.modules.nlp.nlp_chat_logic.grellin");
    if (!synonyms_reader_is_quiet(grellin) ||
        !native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", table))
        return;
    py::object key = synonyms_key(locale, redis_db);
    if (!key.is_none()) kept[key] = table;
}

py::object take_synonyms_table(const py::object& locale, const py::object& redis_db) {
    py::object kept = state("_sentence_parses").attr(KS("get"))();
    if (kept.is_none() || !PyUnicode_Check(locale.ptr())) return py::none();
    py::object key = synonyms_key(locale, redis_db);
    if (key.is_none()) return key;
    py::object table = kept.attr(KS("pop"))(key, py::none());
    if (table.is_none()) return table;
    py::module_ grellin = native::loaded_module("kestrum.modules.nlp.nlp_chat_logic.grellin");
    if (!synonyms_reader_is_quiet(grellin) ||
        !native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", table))
        return py::none();
    return table;
}

bool opens_with_noun_read_as_verb(const py::object& doc) {
    if (doc.is_none() || py::len(doc) < 2) return false;
    py::object first = doc[py::int_(0)];
    if (!py::str(first.attr(KS("tag_"))).equal(py::str("VBZ")) || !py::str(first.attr(KS("dep_"))).equal(py::str("ROOT")))
        return false;
    std::string word = py::cast<std::string>(py::str(first.attr(KS("lower_"))));
    if (word.size() < 4 || word.back() != 's') return false;
    for (py::handle child : first.attr(KS("children"))) {
        std::string dep = py::cast<std::string>(py::str(child.attr(KS("dep_"))));
        if (dep == "nsubj" || dep == "nsubjpass" || dep == "expl" || dep == "dobj") return false;
    }
    return true;
}

long noun_after_preposition_read_as_verb(const py::object& doc) {
    if (doc.is_none()) return -1;
    const Py_ssize_t n = py::len(doc);
    for (Py_ssize_t i = 1; i + 1 < n; ++i) {
        py::object token = doc[py::int_(i)];
        if (!py::str(token.attr(KS("tag_"))).equal(py::str("VB"))) continue;
        const std::string dep = py::cast<std::string>(py::str(token.attr(KS("dep_"))));
        if (dep != "pobj" && dep != "pcomp") continue;
        py::object head = token.attr(KS("head"));
        if (!py::str(head.attr(KS("tag_"))).equal(py::str("IN")) ||
            py::cast<Py_ssize_t>(head.attr(KS("i"))) != i - 1)
            continue;
        py::object next = doc[py::int_(i + 1)];
        const std::string tag = py::cast<std::string>(py::str(next.attr(KS("tag_"))));
        if ((tag == "NN" || tag == "NNS") && py::str(next.attr(KS("dep_"))).equal(py::str("dobj")) &&
            py::cast<Py_ssize_t>(next.attr(KS("head")).attr(KS("i"))) == i)
            return py::cast<long>(token.attr(KS("idx")));
    }
    return -1;
}

namespace {

bool letter_word(const py::handle& token) { return py::bool_(token.attr(KS("is_alpha"))); }

// A word that opens with a capital letter ("Let", "Rock").
bool capitalised_word(const py::handle& token) {
    if (!letter_word(token)) return false;
    py::str text(token.attr(KS("text")));
    return Py_UNICODE_ISUPPER(PyUnicode_READ_CHAR(text.ptr(), 0));
}

bool lower_case_word(const py::handle& token) {
    if (!letter_word(token)) return false;
    py::str text(token.attr(KS("text")));
    return Py_UNICODE_ISLOWER(PyUnicode_READ_CHAR(text.ptr(), 0));
}

}  // namespace

py::object keep_names_whole(const py::object& pipeline, const py::object& doc) {
    if (doc.is_none() || pipeline.is_none() || !py::hasattr(pipeline, KS("make_doc")) || !py::hasattr(doc, KS("retokenize")))
        return doc;
    const Py_ssize_t n = py::len(doc);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> runs;
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object token = doc[py::int_(i)];
        if (!capitalised_word(token) || !lower_case_word(doc[py::int_(i - 1)])) continue;
        Py_ssize_t end = i + 1;
        while (end < n && capitalised_word(doc[py::int_(end)])) ++end;
        bool clause = false;
        for (Py_ssize_t k = i; k < end && !clause; ++k) {
            const std::string pos = py::cast<std::string>(py::str(doc[py::int_(k)].attr(KS("pos_"))));
            clause = pos == "VERB" || pos == "AUX" || pos == "PRON" || pos == "DET" || pos == "ADP" ||
                     pos == "SCONJ" || pos == "CCONJ" || pos == "PART";
        }
        if (end - i >= 2 && clause) runs.emplace_back(i, end);
        i = end - 1;
    }
    if (runs.empty()) return doc;
    py::object made = pipeline.attr(KS("make_doc"))(doc.attr(KS("text")));
    if (py::len(made) != n) return doc;
    py::object retokenizing = made.attr(KS("retokenize"))();
    py::object retokenizer = retokenizing.attr(KS("__enter__"))();
    try {
        for (const auto& [from, to] : runs)
            retokenizer.attr(KS("merge"))(made[py::slice(from, to, 1)]);
    } catch (py::error_already_set& e) {
        retokenizing.attr(KS("__exit__"))(e.type(), e.value(), e.trace());
        throw;
    }
    retokenizing.attr(KS("__exit__"))(py::none(), py::none(), py::none());
    py::object parsed = pipeline(made);
    Py_ssize_t removed = 0;
    for (const auto& [from, to] : runs) {
        const Py_ssize_t at = from - removed;
        py::object name = parsed[py::int_(at)];
        name.attr(KS("tag_")) = py::str("NNP");
        name.attr(KS("pos_")) = py::str("PROPN");
        removed += to - from - 1;
        // A name right after a noun names that noun's record ("the album Come Taste The Band"): hung
        // elsewhere, it becomes the noun's apposition, unless the noun already hangs from it.
        if (at == 0) continue;
        py::object before = parsed[py::int_(at - 1)];
        const std::string pos = py::cast<std::string>(py::str(before.attr(KS("pos_"))));
        if (pos != "NOUN" && pos != "PROPN") continue;
        if (py::cast<Py_ssize_t>(name.attr(KS("head")).attr(KS("i"))) == at - 1) continue;
        bool below = false;
        for (py::object up = before;;) {
            const Py_ssize_t i = py::cast<Py_ssize_t>(up.attr(KS("i")));
            if (i == at) {
                below = true;
                break;
            }
            py::object head = up.attr(KS("head"));
            if (py::cast<Py_ssize_t>(head.attr(KS("i"))) == i) break;
            up = head;
        }
        if (below) continue;
        name.attr(KS("head")) = before;
        name.attr(KS("dep_")) = py::str("appos");
    }
    return parsed;
}

py::object take_sentence_parse(const py::object& pipeline, const py::object& text) {
    if (!PyUnicode_Check(text.ptr())) return py::none();
    py::object kept = state("_sentence_parses").attr(KS("get"))();
    if (kept.is_none()) return py::none();
    py::object found = kept.attr(KS("pop"))(text, py::none());
    if (found.is_none()) return py::none();
    py::tuple pair = py::reinterpret_borrow<py::tuple>(found);
    if (!py::object(pair[0]).is(pipeline)) return py::none();
    return pair[1];
}

namespace {

py::object token_texts_key(const py::object& text) { return py::make_tuple("token texts re-parse", text); }

// A loaded spaCy pipeline (a Language): only its batches are known to annotate each text as its call does.
bool is_language(const py::object& pipeline) {
    PyObject* module = native::module_if_loaded(KS("spacy.language"));
    if (module == nullptr) return false;
    py::object language = py::getattr(py::handle(module), KS("Language"), py::none());
    if (!PyType_Check(language.ptr())) return false;
    const int r = PyObject_IsInstance(pipeline.ptr(), language.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Language.pipeline as spaCy loaded it (held for the process), or null when it was not a property then.
PyObject* g_language_pipeline = nullptr;

// The pipeline's (name, component) pairs as its `pipeline` property lists them: read from its component
// list and its disabled names while that property is Language's own as loaded (its list, without the
// frozen copy and error text the property makes), else from the property.
std::vector<py::tuple> active_components(const py::object& pipeline) {
    std::vector<py::tuple> out;
    bool direct = g_language_pipeline != nullptr &&
                  native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_pipeline_components_direct").ptr(), true);
    if (direct) direct = _PyType_Lookup(Py_TYPE(pipeline.ptr()), KS("pipeline").ptr()) == g_language_pipeline;
    py::object components, disabled;
    if (direct) {
        components = py::getattr(pipeline, KS("_components"), py::none());
        disabled = py::getattr(pipeline, KS("_disabled"), py::none());
        direct = PyList_CheckExact(components.ptr()) && PyAnySet_CheckExact(disabled.ptr());
    }
    if (direct) {
        const Py_ssize_t n = PyList_GET_SIZE(components.ptr());
        for (Py_ssize_t i = 0; i < n && direct; ++i) {
            PyObject* pair = PyList_GET_ITEM(components.ptr(), i);
            if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
                direct = false;
                break;
            }
            const int off = PySet_Contains(disabled.ptr(), PyTuple_GET_ITEM(pair, 0));
            if (off < 0) throw py::error_already_set();
            if (off == 0) out.push_back(py::reinterpret_borrow<py::tuple>(pair));
        }
        if (direct) return out;
        out.clear();
    }
    for (py::handle pair : pipeline.attr(KS("pipeline"))) out.push_back(py::reinterpret_borrow<py::tuple>(pair));
    return out;
}

// A type attribute's text, or "" when it has none.
std::string type_text(py::handle type, const py::handle& name) {
    py::object value = py::getattr(type, name, py::str(""));
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data != nullptr) return std::string(data, static_cast<size_t>(size));
        PyErr_Clear();
    }
    return py::str(value);
}

// Whether a batch of the pipeline costs no more per text than its calls: spaCy's own components, and
// a few-shot classifier only where it reads nothing of the document but its text (a sentence model, or
// a single class). The classifier's pipeline-vector model re-runs the pipeline for a document it gets in
// a batch.
bool batches_cheaply(const py::object& pipeline) {
    for (const py::tuple& pair : active_components(pipeline)) {
        py::object proc = pair[1];
        py::handle type = py::type::handle_of(proc);
        if (type_text(type, KS("__module__")).rfind("spacy.", 0) == 0) continue;
        if (type_text(type, KS("__name__")) != "ClassyClassifier") return false;
        py::object model = py::getattr(proc, KS("model"), py::none());
        py::object data = py::getattr(proc, KS("data"), py::none());
        if (!PyUnicode_Check(model.ptr()) || data.is_none()) return false;
        if (std::string(py::str(model)) == "spacy" && py::len(data) > 1) return false;
    }
    return true;
}

bool batching(const py::object& pipeline, const py::object& kept) {
    return !kept.is_none() && is_language(pipeline) &&
           native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_token_texts_reparse_batched").ptr(), true) &&
           batches_cheaply(pipeline);
}

}  // namespace

py::object parse_with_token_texts_reparse(const py::object& pipeline, const py::object& text) {
    py::object kept = state("_sentence_parses").attr(KS("get"))();
    if (!PyUnicode_Check(text.ptr()) || !batching(pipeline, kept)) return pipeline(text);
    std::string joined;
    for (py::handle token : pipeline.attr(KS("make_doc"))(text)) {
        joined += std::string(py::str(token.attr(KS("text"))));
        joined += ' ';
    }
    py::str again(joined);
    if (again.equal(text)) return pipeline(text);
    py::list texts;
    texts.append(text);
    texts.append(again);
    py::list docs = py::list(pipeline.attr(KS("pipe"))(texts));
    kept[token_texts_key(again)] = py::make_tuple(pipeline, docs[1]);
    return docs[0];
}

std::optional<std::pair<py::object, py::object>> parse_cut_parts(const py::object& pipeline, const std::string& root,
                                                                 const std::string& tail) {
    py::object kept = state("_sentence_parses").attr(KS("get"))();
    if (!batching(pipeline, kept)) return std::nullopt;
    py::str tail_text(tail);
    py::list texts;
    texts.append(py::str(root));
    texts.append(tail_text);
    texts.append(tail_text);
    py::list docs = py::list(pipeline.attr(KS("pipe"))(texts));
    kept[token_texts_key(tail_text)] = py::make_tuple(pipeline, docs[2]);
    return std::make_pair(py::object(docs[0]), py::object(docs[1]));
}

py::object classified_document(const py::object& pipeline, const py::object& text) {
    if (!is_language(pipeline) ||
        !native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_token_classes_alone").ptr(), true))
        return pipeline(text);
    // spaCy's components (and their subclasses) that set neither doc.cats nor an extension: left out of a call
    // that reads the classes.
    static const char* const kAnnotators[] = {"Tok2Vec", "Tagger", "DependencyParser", "AttributeRuler",
                                              "Lemmatizer", "EntityRecognizer", "SentenceRecognizer",
                                              "Morphologizer"};
    py::list others;
    std::optional<py::module_> pipes;
    for (const py::tuple& named : active_components(pipeline)) {
        py::handle type = py::type::handle_of(named[1]);
        const std::string where = type_text(type, KS("__module__"));
        const std::string kind = type_text(type, KS("__name__"));
        if (kind == "ClassyClassifier") {
            if (!batches_cheaply(pipeline)) return pipeline(text);  // its vector is read from the annotations
            continue;
        }
        bool annotator = false;
        if (where.rfind("spacy.", 0) == 0) {
            if (!pipes) pipes = py::module_::import("spacy.pipeline");
            for (const char* name : kAnnotators) {
                py::object cls = py::getattr(*pipes, name, py::none());
                if (!PyType_Check(cls.ptr())) continue;
                const int r = PyObject_IsInstance(named[1].ptr(), cls.ptr());
                if (r < 0) throw py::error_already_set();
                annotator = annotator || r == 1;
            }
        }
        if (!annotator) return pipeline(text);
        others.append(named[0]);
    }
    if (!py::len(others)) return pipeline(text);
    return pipeline(text, py::arg("disable") = others);
}

py::object parse_token_texts(const py::object& pipeline, const std::string& text) {
    py::str joined(text);
    py::object kept = state("_sentence_parses").attr(KS("get"))();
    if (!kept.is_none()) {
        py::object found = kept.attr(KS("pop"))(token_texts_key(joined), py::none());
        if (!found.is_none() && py::object(py::reinterpret_borrow<py::tuple>(found)[0]).is(pipeline))
            return py::reinterpret_borrow<py::tuple>(found)[1];
    }
    return pipeline(joined);
}

void bind_entry(py::module_& m) {
    m.def("_keep_names_whole", &keep_names_whole, py::arg("pipeline"), py::arg("doc"),
          "The parse with each run of capitalised words the tagger read as a clause one proper noun token "
          "(parsed again), else the same document.");
    m.attr(KS("_reused_texts_by_chat")) = py::module_::import("collections").attr(KS("OrderedDict"))();
    m.attr(KS("REUSED_TEXTS_PER_CHAT")) = kReusedTextsPerChat;
    // False reads a sentence's chats always through the relationship's lazy load (the link-table check is
    // tested against it).
    m.attr(KS("_chat_link_check")) = true;
    m.attr(KS("_chat_link_looks")) = py::dict();
    // False runs the look through Connection.execute (the read on the connection's DBAPI cursor is tested
    // against it).
    m.attr(KS("_chat_link_plain_reads")) = true;
    m.attr(KS("_chat_link_forms")) = py::dict();
    // False reads the look of a sentence whose session is in no transaction through the session's
    // connection too (the read on a pooled connection of its engine is tested against it).
    m.attr(KS("_chat_link_sessionless")) = true;
    // False looks the sentence's chats up after the intent split (the look before it is checked against it).
    m.attr(KS("_chat_look_first")) = true;
    // False has json2html convert each record's JSON text (the tables written here are checked against it).
    m.attr(KS("_structure_tables_direct")) = true;
    // Per call of the entry: sentence text -> (pipeline, document) parsed by the intent split.
    // False parses a sentence's text and its re-parse from its token texts in two calls of the pipeline
    // (the batch is checked against them).
    m.attr(KS("_token_texts_reparse_batched")) = true;
    // False lists a pipeline's components through its `pipeline` property (the list read from its
    // components and disabled names is checked against it).
    m.attr(KS("_pipeline_components_direct")) = true;
    {
        py::object language = py::module_::import("spacy.language").attr(KS("Language"));
        if (PyType_Check(language.ptr())) {
            PyObject* own = PyDict_GetItem(reinterpret_cast<PyTypeObject*>(language.ptr())->tp_dict, KS("pipeline").ptr());
            if (own != nullptr && PyObject_TypeCheck(own, &PyProperty_Type)) {
                Py_INCREF(own);
                g_language_pipeline = own;
            }
        }
    }
    m.def(
        "_active_components",
        [](const py::object& pipeline) {
            py::list out;
            for (const py::tuple& pair : active_components(pipeline)) out.append(pair);
            return out;
        },
        py::arg("pipeline"), "The pipeline's (name, component) pairs as its pipeline property lists them.");
    // False runs the whole pipeline over a token's text whose classes the tokens table shows (the classes
    // read with the annotators left out are checked against it).
    m.attr(KS("_token_classes_alone")) = true;
    // False while the caller does not show the parse details (sentence_doc_as_html) of the parses it asks
    // for: they are then left out, unless the tokens table's log lines are printed.
    m.attr(KS("_parse_details_shown")) =
        py::module_::import("contextvars").attr(KS("ContextVar"))("vinsk_parse_details_shown", py::arg("default") = true);
    m.attr(KS("_sentence_parses")) =
        py::module_::import("contextvars").attr(KS("ContextVar"))("vinsk_sentence_parses", py::arg("default") = py::none());
    m.def("_remember_reused_texts", &remember_reused_texts, py::arg("entity"), py::arg("texts"),
          "Adds the texts, in order, to the reused texts of the record's chat (bounded as the parse keeps them).");
    m.def("nl_answer_action_to_execute", &nl_answer_action_to_execute, py::arg("nl_answer"),
          "The action a stored NL Answer was answered with (the first element of its action_to_execute "
          "JSON array), or None when it cannot be read.");
    m.def("parse_NL_sentence_into_SVO_structures", &parse_NL_sentence_into_SVO_structures, py::arg("self"),
          py::arg("entity"), py::arg("doc_to_parse_text"), py::arg("redis_db"), py::arg("schema_entity_attributes"),
          py::arg("use_db_query_in_nlp_if_available") = py::none(), py::arg("include_dbpedia") = false,
          py::arg("sentences_text_to_parse_for_all_sentences") = py::none(),
          "(items, pipeline, locale): one item per sentence of the text, each a dict of sentence_doc_as_html, "
          "SVO_structure_text, sentence_text, SVO_sub_sentences_structures_in_a_sentence, "
          "existing_NLAnswer_entity, replay_existing_NLAnswer, colloquial_context and sentence_doc. Without a "
          "list of reused texts, the texts of the sentence's chat are searched and added to.");
}

}  // namespace kestrum::vinsk
