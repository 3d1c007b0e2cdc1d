// Routes 5 to 16: settings propagation and sentence updates, clearing answers and deleting a
// sentence, the scope pickers, a chat's scope, a new sentence in a chat.
#include <cmath>

#include "chat_endpoints.hpp"
#include "kestrum/native/html_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::chat {

using namespace pybind11::literals;

namespace {

constexpr const char* kModifiers = "kestrum.modules.nlp.nlp_chat_logic.wendle";
// The chat's scope columns are written only through the scope route, which checks their shape.
const std::vector<std::string> kScopeColumns{"scope_modules", "scope_db_connector_eids", "scope_document_urls"};

// Returns a chat that is never None, so callers use it without a check. `translate` decides
// whether the message goes through the translation function; the two scope routes ask for that,
// the others answer in English.
py::object chat_or_404(const py::object& session, const py::object& eid, bool translate) {
    py::object chat = first_by_eid(session, attr("NLChat"), eid);
    if (chat.is_none()) http_error(404, translate ? translated("NLChat not found") : py::str("NLChat not found"));
    return chat;
}

py::object sentence_or_404(const py::object& session, const py::object& eid) {
    py::object sentence = first_by_eid(session, attr("NLSentence"), eid);
    if (sentence.is_none()) http_error(404, "NLSentence not found");
    return sentence;
}

void assign(const py::object& record, const py::dict& values) {
    for (auto [key, value] : values) py::setattr(record, key, value);
}

// Reads the link table alone, so no sentence is loaded. A chat without sentences gives an empty
// list.
py::list chat_sentence_eids(const py::object& session, const py::object& nl_chat_eid) {
    py::object link = attr("has_nl_sentence");
    py::object statement = select(link.attr("eid_to")).attr("where")(eq(link.attr("eid_from"), nl_chat_eid));
    return py::list(session.attr("execute")(statement).attr("scalars")().attr("all")());
}

// ---- 5 to 7 ----

py::dict sync_nlsentence_settings(py::object nl_chat_eid, py::dict payload, py::object session) {
    py::object chat = chat_or_404(session, nl_chat_eid, false);
    require_write_chat(chat);
    // Scope keys in the payload are skipped without an error. The values are checked and converted
    // before the chat is touched.
    py::dict values = assignable_values(attr("NLChat"), payload, kScopeColumns);
    assign(chat, values);
    session.attr("add")(chat);
    // Gets the converted values, not the raw payload, so the chat and its sentences receive the
    // same data. The helper does not commit; the one commit below saves the chat and the sentences
    // together.
    py::tuple applied = attr("_apply_nlchat_settings_to_sentences")(session, nl_chat_eid, values);
    session.attr("commit")();
    py::dict out;
    out["updated_nlchat_eid"] = nl_chat_eid;
    out["synced_sentence_eids"] = applied[1];
    return out;
}

// Shared by both update routes, so permission, conversion and language detection cannot differ
// between them.
py::dict update_sentence(const py::object& session, const py::object& nl_sentence_eid, const py::dict& payload) {
    py::object sentence = sentence_or_404(session, nl_sentence_eid);
    require_write_sentence(sentence);
    py::dict values = assignable_values(attr("NLSentence"), payload);
    assign(sentence, values);
    if (payload.contains("nl_sentence")) {
        // Set after assign(), so the detected language replaces one sent in the same payload. When
        // the text is not part of the payload, no detection takes place and a language sent by the
        // client stands.
        sentence.attr("nl_sentence_language") = attr("_detect_language_from_text")(values["nl_sentence"]);
    }
    session.attr("add")(sentence);
    session.attr("commit")();
    // Reloads the row after the commit, so the answer shows what the database holds, including
    // values it set or changed itself.
    session.attr("refresh")(sentence);
    return column_values(sentence);
}

py::dict update_nlsentence_standalone(py::object nl_sentence_eid, py::dict payload, py::object session) {
    return update_sentence(session, nl_sentence_eid, payload);
}

py::dict update_nlsentence(py::object /*nl_chat_eid*/, py::object nl_sentence_eid, py::dict payload,
                           py::object session) {
    return update_sentence(session, nl_sentence_eid, payload);
}

// ---- 8 to 10 ----

py::list clear_db_queries_for_sentences(py::object session, py::object sentence_eids) {
    py::list ids;
    for (py::handle entry : sentence_eids) {
        if (entry.is_none()) continue;
        // Ints are kept, and other number types are converted with int(), so 7.0 becomes 7. Texts
        // are refused with a TypeError, even "7".
        if (PyLong_Check(entry.ptr())) {
            ids.append(entry);
        } else if (!PyUnicode_Check(entry.ptr()) && PyNumber_Check(entry.ptr())) {
            ids.append(py::int_(py::reinterpret_borrow<py::object>(entry)));
        } else {
            kestrum::native::raise_python(PyExc_TypeError, "sentence eids must be numbers, not " +
                                                               std::string(Py_TYPE(entry.ptr())->tp_name));
        }
    }
    py::list removed;
    if (py::len(ids) == 0) return removed;
    py::object sentence = attr("NLSentence");
    py::object statement = select(sentence).attr("where")(sentence.attr("eid").attr("in_")(ids));
    py::list answers;
    // An answer can hang on several of the given sentences. It is taken once, so it is deleted
    // once and counted once in the returned eids.
    py::set seen;
    for (py::handle row : session.attr("execute")(statement).attr("scalars")().attr("all")()) {
        for (py::handle answer : row.attr("nl_answers")) {
            py::object eid = answer.attr("eid");
            if (seen.contains(eid)) continue;
            seen.add(eid);
            answers.append(answer);
            removed.append(eid);
        }
    }
    if (py::len(answers) == 0) return removed;
    // The rows come back in no fixed order, so the eids are sorted to give callers a stable
    // answer.
    removed.attr("sort")();
    // The answers' link rows (to their sentences and connectors) go with them in this transaction.
    for (py::handle answer : answers) session.attr("delete")(answer);
    session.attr("commit")();
    return removed;
}

py::dict clear_nlsentence_answers(py::object nl_sentence_eid, py::object session) {
    py::object sentence = sentence_or_404(session, nl_sentence_eid);
    require_write_sentence(sentence);
    py::list one;
    one.append(nl_sentence_eid);
    // Called through the module rather than directly, so a replacement set on the Python module is
    // used here as well. The helper has committed by the time it returns.
    py::list removed = attr("_clear_db_queries_for_sentences")(session, one);
    py::dict out;
    out["nl_sentence_eid"] = nl_sentence_eid;
    out["cleared_db_query_eids"] = removed;
    out["cleared_count"] = py::len(removed);
    return out;
}

// Works from the dependents inwards: answers first, then the rows limiting the sentence, then the
// sentence itself. The helper commits on its own when it deletes answers, so the later deletes
// form a separate transaction.
void delete_nlsentence(py::object nl_sentence_eid, py::object session) {
    py::object sentence = sentence_or_404(session, nl_sentence_eid);
    require_write_sentence(sentence);
    py::list one;
    one.append(nl_sentence_eid);
    attr("_clear_db_queries_for_sentences")(session, one);
    py::object limits = attr("nlsentence_is_limited_to");
    py::object statement = select(limits).attr("where")(eq(limits.attr("eid_from"), nl_sentence_eid));
    // Each row is loaded and deleted through the session rather than by one bulk statement, so the
    // session knows of every delete it has to flush.
    for (py::handle row : session.attr("execute")(statement).attr("scalars")().attr("all")()) {
        session.attr("delete")(row);
    }
    // Its links to the chats go with it (the chats' secondary relationship).
    session.attr("delete")(sentence);
    session.attr("commit")();
}

py::dict clear_nlchat_answers(py::object nl_chat_eid, py::object session) {
    py::object chat = chat_or_404(session, nl_chat_eid, false);
    require_write_chat(chat);
    // Lists every sentence of the chat, and the answer returns that list in full, including
    // sentences that had nothing to clear.
    py::list eids = chat_sentence_eids(session, nl_chat_eid);
    py::list removed = attr("_clear_db_queries_for_sentences")(session, eids);
    py::dict out;
    out["nl_chat_eid"] = nl_chat_eid;
    out["nl_sentence_eids"] = eids;
    out["cleared_db_query_eids"] = removed;
    out["cleared_count"] = py::len(removed);
    return out;
}

// ---- 11 to 13 ----

py::dict paginate(py::object items, py::object q, py::object page, py::object page_size, py::object search_key) {
    py::list all(items);
    std::vector<PageItem> keyed;
    keyed.reserve(py::len(all));
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(all)); ++i) {
        keyed.push_back({py::cast<std::string>(search_key(all[i]).attr("lower")()), i});
    }
    std::string needle;
    // Trimmed and lower-cased like the keys, so the search ignores case. A `q` of only spaces ends
    // up empty and filters nothing.
    if (!q.is_none() && PyObject_IsTrue(q.ptr())) needle = py::cast<std::string>(q.attr("strip")().attr("lower")());
    std::vector<py::ssize_t> order = filter_and_sort(std::move(keyed), needle);
    py::list kept;
    for (py::ssize_t i : order) kept.append(all[i]);
    const long long p = py::cast<long long>(page), size = py::cast<long long>(page_size);
    const long long total = static_cast<long long>(py::len(kept));
    py::dict out;
    // Counts the items left after the filter, not those given, and is the same on every page, even
    // one past the end.
    out["total"] = py::len(kept);
    // A page past the end is empty (and a very large page number never overflows the product).
    if (p > 1 && size > 0 && p - 1 > total / size) {
        out["items"] = py::list();
        return out;
    }
    // The slice clips its end to the list, so the last page needs no special case: 20 to 30 on 25
    // items gives five.
    PyObject* slice = PySequence_GetSlice(kept.ptr(), static_cast<py::ssize_t>((p - 1) * size),
                                          static_cast<py::ssize_t>(p * size));
    if (slice == nullptr) throw py::error_already_set();
    out["items"] = py::reinterpret_steal<py::object>(slice);
    return out;
}

py::dict list_scope_option_modules(py::object q, py::object page, py::object page_size) {
    py::object modules = kestrum::native::import_attr(kModifiers, "list_available_modules")();
    // Joins id and label, so `q` can match either. It is also the sort text, so modules are
    // ordered by id first.
    py::cpp_function key([](py::handle option) { return py::str("{} {}").format(option["id"], option["label"]); });
    return attr("_paginate")(modules, q, page, page_size, key);
}

py::dict list_scope_option_document_urls(py::object q, py::object page, py::object page_size) {
    py::object text = attr("dw_obtain_config")().attr("get")("documents", "document_source_urls", "fallback"_a = "");
    py::list options;
    // The setting is one text with entries separated by commas or line breaks. It is read at each
    // request, so the picker follows the current configuration.
    for (const std::string& url : kestrum::native::split_strip(text_of(text), ",\n")) {
        py::dict option;
        option["url"] = url;
        options.append(option);
    }
    py::cpp_function key([](py::handle option) { return option["url"]; });
    return attr("_paginate")(options, q, page, page_size, key);
}

py::dict list_scope_option_module_models(py::object module_id) {
    py::set ids;
    for (py::handle option : kestrum::native::import_attr(kModifiers, "list_available_modules")()) ids.add(option["id"]);
    // The id is checked against the available modules before the lookup, so an unknown one gives a
    // 404 instead of reaching the model listing.
    if (!ids.contains(module_id)) http_error(404, translated("Module not found"));
    py::dict out;
    out["names"] = kestrum::native::import_attr(kModifiers, "list_model_names_for_module")(module_id);
    return out;
}

// ---- 14, 15 ----

py::object load_scope(const py::object& text) {
    if (text.is_none() || !PyObject_IsTrue(text.ptr())) return py::list();
    try {
        py::object value = attr("json").attr("loads")(text);
        if (!py::isinstance<py::list>(value) || py::len(value) == 0) return py::list();
        return value;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::list();
    }
}

py::dict get_nlchat_scope(py::object nl_chat_eid, py::object session) {
    py::object chat = chat_or_404(session, nl_chat_eid, true);
    py::list module_ids(load_scope(chat.attr("scope_modules")));
    py::dict labels;
    for (py::handle option : kestrum::native::import_attr(kModifiers, "list_available_modules")()) {
        labels[option["id"]] = option["label"];
    }
    py::list modules;
    for (py::handle id : module_ids) {
        py::dict entry;
        entry["id"] = id;
        // A stored module that is no longer available is still listed, with its id as the label,
        // so the user can see it and remove it.
        entry["label"] = labels.contains(id) ? py::object(labels[id]) : py::reinterpret_borrow<py::object>(id);
        modules.append(entry);
    }
    py::list connector_eids(load_scope(chat.attr("scope_db_connector_eids")));
    py::list connectors;
    // Connectors are shown from the rows found, so a stored eid whose connector has been deleted
    // drops out of the list. Only the eid and the alias are copied into the answer. An empty scope
    // needs no query.
    if (py::len(connector_eids) > 0) {
        py::object connector = record_model("DbConnector");
        py::object statement = select(connector).attr("where")(connector.attr("eid").attr("in_")(connector_eids));
        for (py::handle row : session.attr("execute")(statement).attr("scalars")().attr("all")()) {
            py::dict entry;
            entry["eid"] = row.attr("eid");
            entry["database_alias"] = row.attr("database_alias");
            connectors.append(entry);
        }
    }
    py::dict out;
    out["nl_chat_eid"] = nl_chat_eid;
    out["modules"] = modules;
    out["db_connectors"] = connectors;
    out["document_urls"] = load_scope(chat.attr("scope_document_urls"));
    return out;
}

// An integer of a JSON body: an int (booleans are none), or a number without a fraction (2.0 is 2).
bool whole_number(const py::handle& item) {
    // In Python bool is a subclass of int, so True would pass the first test without the second.
    if (PyLong_Check(item.ptr())) return !PyBool_Check(item.ptr());
    if (!PyFloat_Check(item.ptr())) return false;
    const double v = PyFloat_AS_DOUBLE(item.ptr());
    // 3.0 passes and 3.5 does not. Infinity has to be excluded by name, because trunc(inf) equals
    // inf, and it could not be converted to an int later.
    return std::isfinite(v) && std::trunc(v) == v;
}

// A scope value: a list of texts (modules, URLs) or of integers (connector eids); null, "" and []
// lift the restriction.
void check_scope_value(const char* key, const py::handle& value, bool integers) {
    if (value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0)) return;
    bool ok = PyList_Check(value.ptr());
    if (ok) {
        for (py::handle item : value) {
            ok = integers ? whole_number(item) : PyUnicode_Check(item.ptr()) != 0;
            if (!ok) break;
        }
    }
    if (!ok) http_error(400, std::string("\"") + key + "\" must be a list of " + (integers ? "integers" : "strings"));
    if (integers) return;
    py::ssize_t index = 0;
    for (py::handle item : value) {
        if (!has_utf8_form(item)) invalid_member({py::str(key), py::int_(index)}, kNoUtf8Form);
        ++index;
    }
}

// Connector eids as stored (each an int): one beyond the eid column's range on the host's database
// could never name a connector, and every later read of the scope would fail on it.
void check_connector_eids(const char* key, const py::object& eids, const py::object& session) {
    if (!PyList_Check(eids.ptr())) return;
    py::object connector = record_model("DbConnector");
    py::ssize_t index = 0;
    for (py::handle eid : eids) {
        // An eid too large at the second place is reported at ("body", key, 1), so the client can
        // tell which entry to correct.
        if (!fits_key(session, connector, py::reinterpret_borrow<py::object>(eid))) {
            invalid_member({py::str(key), py::int_(index)}, "Input should be a connector eid (an integer within the range of the eid column)");
        }
        ++index;
    }
}

// The checked list of connector eids as stored: each an int.
py::object as_integers(const py::object& value) {
    if (!PyList_Check(value.ptr())) return value;
    py::list out;
    for (py::handle item : value) {
        py::object given = py::reinterpret_borrow<py::object>(item);
        out.append(PyLong_Check(item.ptr()) ? given : py::object(py::int_(given)));
    }
    return std::move(out);
}

// Works in passes: check the shape of every value, convert and check the range, and only then
// write to the chat. A refused value in any key thus leaves the chat unchanged.
py::dict update_nlchat_scope(py::object nl_chat_eid, py::dict payload, py::object session) {
    py::object chat = chat_or_404(session, nl_chat_eid, true);
    require_write_chat(chat);
    struct Scope {
        const char* key;
        const char* column;
        bool integers;
    };
    const Scope scopes[] = {{"modules", "scope_modules", false},
                            {"db_connector_eids", "scope_db_connector_eids", true},
                            {"document_urls", "scope_document_urls", false}};
    for (const Scope& s : scopes) {
        // A key missing from the payload is left out of every pass, so its column keeps its value.
        // That differs from a key sent as null, which clears the column.
        if (payload.contains(s.key)) check_scope_value(s.key, payload[s.key], s.integers);
    }
    py::dict values;
    for (const Scope& s : scopes) {
        if (!payload.contains(s.key)) continue;
        py::object value = s.integers ? as_integers(payload[s.key]) : py::object(payload[s.key]);
        // The range test has to see the converted list: fits_key lets anything but an int pass, so
        // a float such as 1e30 would slip by before the conversion.
        if (s.integers) check_connector_eids(s.key, value, session);
        values[s.key] = value;
    }
    for (const Scope& s : scopes) {
        if (!values.contains(s.key)) continue;
        py::object value = values[s.key];
        // Null, "" and [] are all stored as NULL, so an unrestricted scope has a single stored
        // form. [4, 7] is stored as the text "[4, 7]".
        chat.attr(s.column) = PyObject_IsTrue(value.ptr()) ? attr("json").attr("dumps")(value) : py::object(py::none());
    }
    session.attr("add")(chat);
    session.attr("commit")();
    // Deletes the answers of all the chat's sentences once the new scope is saved. This happens at
    // every successful call, even when the payload names no scope key or repeats the current
    // value.
    py::list removed = attr("_clear_db_queries_for_sentences")(session, chat_sentence_eids(session, nl_chat_eid));
    py::dict out;
    out["nl_chat_eid"] = nl_chat_eid;
    // Read back from the chat rather than from the payload, so a scope sent as null is answered as
    // an empty list.
    out["modules"] = load_scope(chat.attr("scope_modules"));
    out["db_connector_eids"] = load_scope(chat.attr("scope_db_connector_eids"));
    out["document_urls"] = load_scope(chat.attr("scope_document_urls"));
    out["cleared_answer_count"] = py::len(removed);
    return out;
}

// ---- 16 ----

py::dict create_nlsentence_for_chat(py::object nl_chat_eid, py::dict payload, py::object session) {
    py::object chat = chat_or_404(session, nl_chat_eid, false);
    require_write_chat(chat);
    py::dict values;
    // Starts from the chat's settings, renamed to the sentence's fields, so a new sentence
    // inherits them. The chat's name is not inherited.
    for (auto [chat_field, sentence_field] : py::dict(attr("NLCHAT_TO_NLSENTENCE_FIELD_MAP"))) {
        if (py::cast<std::string>(chat_field) == "nl_chat_name") continue;
        values[sentence_field] = chat.attr(chat_field);
    }
    py::object model = attr("NLSentence");
    // Applied after the chat's settings, so a field sent in the payload wins over the inherited
    // one.
    for (auto [key, value] : assignable_values(model, payload)) values[key] = value;
    if (payload.contains("nl_sentence")) {
        // Comes last for the language, replacing both the chat's language and one sent with the
        // payload. Without a text in the payload the inherited or sent language stays.
        values["nl_sentence_language"] = attr("_detect_language_from_text")(values["nl_sentence"]);
    }
    // The asker is the user who adds the sentence: stamped now, so that whoever answers or views it
    // later (the stamp at answer time only fills an empty asker) is not taken for them.
    py::object user = kestrum::native::import_attr("corvane_framework.auth", "current_user")();
    if (!user.is_none()) {
        py::object username = user.attr("get")("username");
        // Written after the payload's values, so the signed-in user replaces any asker set before.
        // Without a user, or with an empty name, nothing is stamped here.
        if (!username.is_none() && kestrum::native::truthy(username)) values["dw_user_who_asked"] = py::str(username);
    }
    py::object sentence = model(**values);
    session.attr("add")(sentence);
    // The flush sends the insert without committing, which gives the sentence the eid that the
    // link row needs. The sentence and its link are then committed together, so a failure in
    // between leaves no sentence without its chat.
    session.attr("flush")();
    session.attr("add")(attr("has_nl_sentence")("eid_from"_a = nl_chat_eid, "eid_to"_a = sentence.attr("eid")));
    session.attr("commit")();
    session.attr("refresh")(sentence);
    return column_values(sentence);
}

}  // namespace

void bind_edits(py::module_& m) {
    // These two are module attributes because the handlers call them through attr(); the names
    // must match the strings used there.
    m.def("_clear_db_queries_for_sentences", &clear_db_queries_for_sentences, py::arg("session"),
          py::arg("sentence_eids"),
          "Deletes the NL Answers of the sentences with their link rows; returns their eids, ascending.");
    m.def("_paginate", &paginate, py::arg("items"), py::arg("q"), py::arg("page"), py::arg("page_size"),
          py::arg("search_key"), "Filters by `q`, sorts by the lower-cased search text (stable) and pages.");

    // Read from the module, so `_register_handler` has to be defined before bind_edits runs. The
    // routes are handed to it by name instead of being set on the module here, and their argument
    // names are part of what is registered.
    py::object reg = m.attr("_register_handler");
    reg("sync_nlsentence_settings", py::cpp_function(&sync_nlsentence_settings, py::arg("nl_chat_eid"),
                                                     py::arg("payload"), py::arg("session")));
    reg("update_nlsentence_standalone", py::cpp_function(&update_nlsentence_standalone, py::arg("nl_sentence_eid"),
                                                         py::arg("payload"), py::arg("session")));
    reg("update_nlsentence", py::cpp_function(&update_nlsentence, py::arg("nl_chat_eid"), py::arg("nl_sentence_eid"),
                                              py::arg("payload"), py::arg("session")));
    reg("clear_nlsentence_answers",
        py::cpp_function(&clear_nlsentence_answers, py::arg("nl_sentence_eid"), py::arg("session")));
    reg("delete_nlsentence", py::cpp_function(&delete_nlsentence, py::arg("nl_sentence_eid"), py::arg("session")));
    reg("clear_nlchat_answers", py::cpp_function(&clear_nlchat_answers, py::arg("nl_chat_eid"), py::arg("session")));
    reg("list_scope_option_modules",
        py::cpp_function(&list_scope_option_modules, py::arg("q"), py::arg("page"), py::arg("page_size")));
    reg("list_scope_option_document_urls",
        py::cpp_function(&list_scope_option_document_urls, py::arg("q"), py::arg("page"), py::arg("page_size")));
    reg("list_scope_option_module_models", py::cpp_function(&list_scope_option_module_models, py::arg("module_id")));
    reg("get_nlchat_scope", py::cpp_function(&get_nlchat_scope, py::arg("nl_chat_eid"), py::arg("session")));
    reg("update_nlchat_scope",
        py::cpp_function(&update_nlchat_scope, py::arg("nl_chat_eid"), py::arg("payload"), py::arg("session")));
    reg("create_nlsentence_for_chat",
        py::cpp_function(&create_nlsentence_for_chat, py::arg("nl_chat_eid"), py::arg("payload"), py::arg("session")));
}

}  // namespace kestrum::pelmar::chat
