// The request context of the chat handlers (locale, user, host-page record), the sentence language
// helpers, settings propagation, record checks and conversions, and the paging core.
#include <algorithm>

#include <vector>

#include "chat_endpoints.hpp"
#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/html_text.hpp"
#include "kestrum/native/key_ranges.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::chat {

using namespace pybind11::literals;

namespace {

// Set once by set_module and read by mod() and attr(), which dereference it without a check, so
// set_module has to run before any other function here that reaches the module.
py::module_* g_module = nullptr;
std::string g_models_module;

bool truthy(const py::handle& v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

// Keeps a heap copy of the module that is never freed, so no static destructor touches a Python
// object at exit. The models module is taken as a sibling: a module named "pkg.sub.chat" gives
// "pkg.sub.models".
void set_module(py::module_& m) {
    g_module = new py::module_(m);
    std::string name = kestrum::native::module_name(m);
    g_models_module = name.substr(0, name.rfind('.')) + ".models";
}

py::module_& mod() { return *g_module; }
// Looks the name up on the Python module at each call, so a value replaced there, as a test may
// do, takes effect at the next use. Helpers called through attr() rather than directly in C++ rely
// on this.
py::object attr(const char* name) { return g_module->attr(name); }

// The context is copied here, in the caller, before the call is handed over. The invoke then sees
// the caller's context variables wherever the timeout helper runs it, and changes it makes to them
// stay in the copy.
py::object timed_llm_invoke(const py::object& llm, const py::object& messages) {
    py::object context = py::module_::import("contextvars").attr("copy_context")();
    py::object call = py::module_::import("functools").attr("partial")(context.attr("run"), llm.attr("invoke"), messages);
    return attr("kelvane").attr("_run_with_timeout")(call, "LLM call");
}
py::object record_model(const char* name) { return kestrum::native::import_attr(g_models_module.c_str(), name); }

// Builds the Python exception, makes it the current Python error and throws error_already_set,
// which picks that error up. It never returns, so code after a call may count on the checked
// condition.
void http_error(int status, const py::object& detail) {
    py::object error = attr("HTTPException")("status_code"_a = status, "detail"_a = detail);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void http_error(int status, const std::string& detail) { http_error(status, py::str(detail)); }

// Raises FastAPI's request validation error for one member of the body. The location is prefixed
// with "body": the parts "modules" and 2 give ("body", "modules", 2), which names the third entry
// of that list.
void invalid_member(const std::vector<py::object>& location, const std::string& message) {
    py::list loc;
    loc.append("body");
    for (const py::object& part : location) loc.append(part);
    // The refused value stays out of the answer: a text with no UTF-8 form cannot be written in it.
    py::dict error;
    error["type"] = "value_error";
    error["loc"] = py::tuple(loc);
    error["msg"] = message;
    py::list errors;
    errors.append(error);
    py::object validation_error = kestrum::native::import_attr("fastapi.exceptions", "RequestValidationError")(errors);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(validation_error.ptr())), validation_error.ptr());
    throw py::error_already_set();
}

// Anything that is not a text counts as fine, so callers can pass values of any type. The failed
// conversion leaves a Python error set, which must be cleared before returning or it would surface
// in a later, unrelated call.
bool has_utf8_form(const py::handle& text) {
    if (!PyUnicode_Check(text.ptr())) return true;
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr) return true;
    PyErr_Clear();  // a lone surrogate
    return false;
}

py::object translated(const char* english) { return attr("_")(english); }

// Returns the comparison's result as an object instead of a bool. With a SQLAlchemy column on one
// side that result is the SQL condition itself, which a conversion to bool would destroy.
py::object eq(const py::handle& a, const py::handle& b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object select(const py::handle& what) { return attr("select")(what); }

std::string text_of(const py::handle& value) {
    if (value.is_none()) return {};
    return py::cast<std::string>(py::str(value));
}

namespace {

// The statement of one record by eid, built once per record class and select function (both read
// at each call) with the eid as a named parameter: SQLAlchemy then reuses its cache key and compiled
// form on every request.
py::object eid_statement(const py::object& select_fn, const py::object& model) {
    // Each entry owns a reference to all three objects. The lookup compares addresses only, and
    // holding the references keeps an address from being reused by another class while its entry
    // exists.
    struct Entry {
        PyObject* select_fn;
        PyObject* model;
        PyObject* statement;
    };
    static std::vector<Entry>* made = new std::vector<Entry>();
    for (const Entry& e : *made) {
        if (e.select_fn == select_fn.ptr() && e.model == model.ptr()) {
            return py::reinterpret_borrow<py::object>(e.statement);
        }
    }
    py::object param = kestrum::native::import_attr("sqlalchemy", "bindparam")("dw_record_eid");
    py::object statement = select_fn(model).attr("where")(eq(model.attr("eid"), param));
    if (made->size() >= 64) {  // record classes made afresh (tests) do not pile up
        std::vector<Entry> old;
        // The entries are swapped out before their references are dropped: a Py_DECREF can run
        // Python code that comes back into this function, which then finds an empty, valid list.
        // The whole cache goes at once, so the pairs still in use are simply built again.
        old.swap(*made);
        for (const Entry& e : old) {
            Py_DECREF(e.statement);
            Py_DECREF(e.model);
            Py_DECREF(e.select_fn);
        }
    }
    made->push_back({select_fn.inc_ref().ptr(), model.inc_ref().ptr(), statement.inc_ref().ptr()});
    return statement;
}

}  // namespace

// Returns the record or None. A key outside the column's range is answered with None before any
// SQL is sent, since a database driver may raise on such a number instead of finding nothing.
py::object first_by_eid(const py::object& session, const py::object& model, const py::object& eid) {
    if (!fits_key(session, model, eid)) return py::none();
    // Only exact ints take the cached statement. Booleans, int subclasses and other types go
    // through a statement built for this one call, where SQLAlchemy sees the value itself.
    if (PyLong_CheckExact(eid.ptr())) {
        py::dict params;
        params["dw_record_eid"] = eid;
        return session.attr("execute")(eid_statement(attr("select"), model), params).attr("scalars")().attr("first")();
    }
    py::object statement = select(model).attr("where")(eq(model.attr("eid"), eid));
    return session.attr("execute")(statement).attr("scalars")().attr("first")();
}

// Checks the range of ints only; every other type passes. A caller that needs the range enforced
// for a number such as 2.0 has to convert it to an int first.
bool fits_key(const py::object& session, const py::object& model, const py::object& key) {
    if (!PyLong_Check(key.ptr())) return true;
    return kestrum::native::fits_record_key(model, key, kestrum::native::session_dialect(session, model));
}

// Looks up through session.get, which can answer from the session's identity map without a query,
// whereas first_by_eid always executes a statement for a key in range.
py::object get_by_key(const py::object& session, const py::object& model, const py::object& key) {
    if (!fits_key(session, model, key)) return py::none();
    return session.attr("get")(model, key);
}

void LocaleGuard::reset_now() {
    if (done_) return;
    // Marked before the call, so if the reset raises, the destructor does not try the same token a
    // second time.
    done_ = true;
    attr("reset_request_locale")(token_);
}

// Covers the paths where reset_now was not reached, such as an exception in a handler. A
// destructor must not throw, so a Python error here is reported as unraisable and dropped.
LocaleGuard::~LocaleGuard() {
    if (done_) return;
    try {
        attr("reset_request_locale")(token_);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("resetting the request locale");
    }
}

bool may_write(const py::object& record) {
    return truthy(kestrum::native::import_attr("corvane_framework.auth", "can_write")(record));
}

// A sentence that belongs to chats is judged by them: one writable chat is enough, even if the
// others are read-only. Only a sentence without any chat is judged on its own record.
bool may_write_sentence(const py::object& sentence) {
    py::list chats(sentence.attr("nlchat_parents"));
    if (py::len(chats) == 0) return may_write(sentence);
    for (py::handle chat : chats) {
        if (may_write(py::reinterpret_borrow<py::object>(chat))) return true;
    }
    return false;
}

void require_write_chat(const py::object& chat) {
    if (!may_write(chat)) http_error(403, "Not allowed to change this NLChat");
}

void require_write_sentence(const py::object& sentence) {
    if (!may_write_sentence(sentence)) http_error(403, "Not allowed to change this NLSentence");
}

// Turns a request body into values ready to set on a record. Keys that are not columns, primary
// keys, server-set columns and names in `skip` are dropped silently, not refused, so the result
// can be smaller than the payload or empty. No record is touched here, so a refusal leaves nothing
// half assigned.
py::dict assignable_values(const py::object& model, const py::dict& payload, const std::vector<std::string>& skip) {
    py::object inspect = kestrum::native::import_attr("sqlalchemy", "inspect");
    py::object coerce = kestrum::native::import_attr("corvane_framework.crud", "_coerce");
    // The asker, the creation date and the other stamps are the server's to set.
    py::object server_set = kestrum::native::import_attr("corvane_framework.crud", "server_set_column");
    py::dict columns;
    for (py::handle column : inspect(model).attr("columns")) {
        if (truthy(column.attr("primary_key")) || truthy(server_set(column))) continue;
        std::string key = py::cast<std::string>(column.attr("key"));
        if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
        columns[py::str(key)] = column;
    }
    py::dict out;
    py::object dialect = py::none();  // the host's, read at the first value (integers are checked against it)
    for (auto [key, value] : payload) {
        if (!py::isinstance<py::str>(key) || !columns.contains(key)) continue;
        // A text with no UTF-8 form (a lone surrogate, which JSON lets through) cannot be stored.
        if (!has_utf8_form(value)) invalid_member({py::reinterpret_borrow<py::object>(key)}, kNoUtf8Form);
        try {
            if (dialect.is_none()) dialect = kestrum::native::session_dialect(py::none(), model);
            out[key] = coerce(columns[key], value, dialect);
        } catch (py::error_already_set& e) {
            // A value the column cannot take becomes a 400. Other Python errors pass through
            // unchanged, so a failure unrelated to the input is not blamed on the client.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            std::string message = py::cast<std::string>(py::str(e.value()));
            const std::string name = py::cast<std::string>(key);
            // Puts the field name in front unless the message has it already: "invalid date" for a
            // key `start` becomes "start: invalid date".
            if (message.find(name) == std::string::npos) message = name + ": " + message;
            http_error(400, message);
        }
    }
    // Runs on the converted values, so the length measured is that of the text about to be stored.
    check_sentence_lengths(out);
    return out;
}

// Read from the configuration at each call, so a changed setting applies without a restart. A text
// such as " 500 " gives 500, while "abc" or a value without strip() falls back to 2000. Zero and
// negative numbers are returned as they are; check_sentence_length takes them as no limit.
long long max_sentence_characters() {
    constexpr long long kDefault = 2000;
    try {
        py::object text = attr("dw_obtain_config")().attr("get")("nlp", "max_sentence_characters",
                                                                 "fallback"_a = std::to_string(kDefault));
        return py::cast<long long>(py::module_::import("builtins").attr("int")(text.attr("strip")()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
        return kDefault;
    } catch (py::cast_error&) {
        return kDefault;  // beyond 64 bits
    }
}

void check_sentence_length(const char* field, const py::handle& text) {
    if (!PyUnicode_Check(text.ptr())) return;
    // Counts code points, not UTF-8 bytes, so an accented letter stored as one code point counts
    // once. With a limit of 2000, a text of 2000 passes and one of 2001 is refused with 422.
    const long long length = PyUnicode_GET_LENGTH(text.ptr());
    const long long limit = max_sentence_characters();
    if (limit > 0 && length > limit) {
        http_error(422, std::string(field) + " is longer than the " + std::to_string(limit) +
                            " characters allowed (it has " + std::to_string(length) + ")");
    }
}

void check_sentence_lengths(const py::dict& values) {
    for (const char* field : {"nl_sentence", "nl_asks_sentence"}) {
        if (values.contains(field)) check_sentence_length(field, values[field]);
    }
}

// Builds the answer form of a record from its mapped columns; relationships are not included. A
// field declared with repr=False is left out, so that flag decides here whether a column reaches
// the client. A class without `model_fields` gives all its columns.
py::dict column_values(const py::object& record) {
    py::object model = py::type::of(record);
    py::object fields = kestrum::native::getattr_or(model, "model_fields", py::dict());
    py::dict out;
    for (py::handle column : kestrum::native::import_attr("sqlalchemy", "inspect")(model).attr("columns")) {
        py::object key = column.attr("key");
        if (py::isinstance<py::dict>(fields) && py::dict(fields).contains(key)) {
            py::object info = py::dict(fields)[key];
            if (!truthy(kestrum::native::getattr_or(info, "repr", py::bool_(true)))) continue;
        }
        out[key] = record.attr(key);
    }
    return out;
}

std::string not_available_placeholder(const py::object& sentence) {
    std::string label;
    // The title wins over the name, and an empty title falls through to the name. With neither,
    // the sentence ends in a plain full stop.
    for (const char* name : {"title", "name"}) {
        py::object value = kestrum::native::getattr_or(sentence, name, py::none());
        if (!value.is_none() && truthy(value)) {
            label = text_of(value);
            break;
        }
    }
    std::string out =
        "<div style=\"padding:8px 12px;border:1px dashed #d9d9d9;border-radius:6px;color:#8c8c8c;font-size:13px;\">"
        "Natural Language results are not available yet";
    if (label.empty()) {
        out += ".";
    } else {
        out += " for \u201c";
        // The label is text entered by users and goes into markup, so it must be escaped; the rest
        // of the string is fixed.
        kestrum::native::html_escape_into(out, label);
        out += "\u201d.";
    }
    out += "</div>";
    return out;
}

// Returns positions in the caller's list, not the items. The match is an exact substring test, so
// the caller must lower-case both keys and needle. Keys "b", "a", "a" at 0, 1, 2 give 1, 2, 0:
// equal keys keep their order, which keeps pages consistent between requests.
std::vector<py::ssize_t> filter_and_sort(std::vector<PageItem> items, const std::string& needle) {
    if (!needle.empty()) {
        std::erase_if(items, [&](const PageItem& item) { return item.key.find(needle) == std::string::npos; });
    }
    // Byte order of UTF-8 is code-point order, as Python compares texts.
    std::stable_sort(items.begin(), items.end(), [](const PageItem& a, const PageItem& b) { return a.key < b.key; });
    std::vector<py::ssize_t> order;
    order.reserve(items.size());
    for (const PageItem& item : items) order.push_back(item.index);
    return order;
}

namespace {

void set_request_user(py::object request) {
    try {
        py::object environ = py::module_::import("os").attr("environ");
        const std::string switch_value = py::cast<std::string>(environ.attr("get")("CORVANE_AUTH_DISABLED", ""));
        const bool auth_off = switch_value == "1" || switch_value == "true" || switch_value == "True";
        py::object user = kestrum::native::getattr_or(request.attr("state"), "user", py::none());
        const bool empty = user.is_none() || !truthy(user);
        // The "dev" name only fills a missing user; a user set on the request is kept even when
        // authentication is switched off. Without a user and without the switch the function
        // returns and leaves the context variable as it was.
        if (auth_off && empty) {
            py::dict dev;
            dev["username"] = "dev";
            user = dev;
        } else if (empty) {
            return;
        }
        py::object mapping = kestrum::native::import_attr("collections.abc", "Mapping");
        py::object username = py::isinstance(user, mapping) ? user.attr("get")("username", "") : py::str(user);
        if (username.is_none() || !truthy(username)) return;
        attr("calvet").attr("_current_request_user").attr("set")(username);
    } catch (py::error_already_set& e) {
        // Ordinary Python errors are swallowed, since a missing user name must not fail the
        // request. Those outside Exception, such as KeyboardInterrupt, still go through.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (py::builtin_exception&) {
    }
}

py::object resolve_request_locale(py::object lang, py::object request) {
    if (!lang.is_none() && truthy(lang)) return lang;
    if (request.is_none()) return py::none();
    py::object header = request.attr("headers").attr("get")("accept-language");
    if (header.is_none() || !truthy(header)) return py::none();
    return attr("resolve_locale_from_accept_language")(header);
}

py::object resolve_target_entities(py::object target_entity_type, py::object target_entity_id, py::object session) {
    // The type is tested for being empty, the id only for None, so an id of 0 is still looked up.
    if (target_entity_type.is_none() || !truthy(target_entity_type) || target_entity_id.is_none()) return py::none();
    py::object model = attr("dw_obtain_model_by_name")(target_entity_type);
    // Connectors hold credentials: never a record a page is scoped to.
    if (model.is_none() || model.is(record_model("DbConnector"))) {
        attr("dw_log")(1, "_resolve_target_entities: unknown target_entity_type '" + text_of(target_entity_type) + "'");
        return py::none();
    }
    py::object row = get_by_key(session, model, target_entity_id);
    if (row.is_none()) {
        attr("dw_log")(1, "_resolve_target_entities: " + text_of(target_entity_type) + " " + text_of(target_entity_id) +
                              " not found");
        return py::none();
    }
    py::list out;
    out.append(row);
    return out;
}

// Keys of the payload are chat field names, and the map gives the matching sentence field;
// unmapped keys are ignored. When nothing maps, it returns two empty results without a query. The
// rows are only added to the session, so the caller must commit, and can do so together with its
// own change to the chat.
py::tuple apply_nlchat_settings(py::object session, py::object nl_chat_eid, py::object payload) {
    py::dict updates;
    py::list eids;
    if (payload.is_none() || !truthy(payload)) return py::make_tuple(updates, eids);
    py::dict field_map = attr("NLCHAT_TO_NLSENTENCE_FIELD_MAP");
    for (py::handle key : payload) {
        if (field_map.contains(key)) updates[field_map[key]] = payload[key];
    }
    if (py::len(updates) == 0) return py::make_tuple(updates, eids);
    py::object sentence = attr("NLSentence");
    py::object link = attr("has_nl_sentence");
    py::object statement = select(sentence)
                               .attr("join")(link, eq(link.attr("eid_to"), sentence.attr("eid")))
                               .attr("where")(eq(link.attr("eid_from"), nl_chat_eid));
    for (py::handle row : session.attr("execute")(statement).attr("scalars")().attr("all")()) {
        for (auto [name, value] : updates) py::setattr(row, name, value);
        session.attr("add")(row);
        eids.append(row.attr("eid"));
    }
    return py::make_tuple(updates, eids);
}

py::object supported_or_en(const py::object& code) {
    py::object supported = attr("_SUPPORTED_LANGUAGES");
    // The lookup returns -1 with a Python error set when the code cannot be compared or hashed.
    // That counts as unsupported, and the error is cleared below before "en" is returned.
    if (PySequence_Contains(supported.ptr(), code.ptr()) == 1) return code;
    PyErr_Clear();
    return py::str("en");
}

// A language is wanted for any input, so blank text, a detector error and an unsupported result
// all end in "en". A blank text is answered before the detector is imported.
py::object detect_language_from_text(py::object text) {
    if (text.is_none()) return py::str("en");
    try {
        if (py::isinstance<py::str>(text) && !truthy(text.attr("strip")())) return py::str("en");
        py::object code = kestrum::native::import_attr("kestrum.modules.nlp.platform.tamberl", "detect_language")(text);
        return supported_or_en(code);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("en");
    }
}

// " FR " becomes "fr" and is kept if supported. Region suffixes are not cut: "en-US" becomes
// "en-us", which gives "en" unless that exact code is in the supported list.
py::object normalize_language(py::object language) {
    if (!py::isinstance<py::str>(language)) return py::str("en");
    return supported_or_en(language.attr("strip")().attr("lower")());
}

}  // namespace

// The handlers fetch some of these functions back by name through attr(), so renaming one here
// breaks those calls at run time, not at compile time.
void bind_context(py::module_& m) {
    m.def("_set_request_user", &set_request_user, py::arg("request"),
          "Puts the request's user name on the answering context (calvet's _current_request_user); never fails.");
    m.def("_resolve_request_locale", &resolve_request_locale, py::arg("lang"), py::arg("request"),
          "`lang` when given, else the locale of the Accept-Language header, else None.");
    m.def("_resolve_target_entities", &resolve_target_entities, py::arg("target_entity_type"),
          py::arg("target_entity_id"), py::arg("session"),
          "[record] of the host page the content is embedded on, or None when it cannot be resolved.");
    m.def("_apply_nlchat_settings_to_sentences", &apply_nlchat_settings, py::arg("session"), py::arg("nl_chat_eid"),
          py::arg("payload"),
          "Copies the chat settings of the payload onto the chat's sentences (not committed); "
          "returns (sentence updates, changed eids).");
    m.def("_detect_language_from_text", &detect_language_from_text, py::arg("text"),
          "The supported language of a text, \"en\" when blank, unknown or undetectable.");
    m.def("_normalize_language", &normalize_language, py::arg("language"),
          "A language code trimmed and lower-cased when supported, else \"en\".");
}

}  // namespace kestrum::pelmar::chat
