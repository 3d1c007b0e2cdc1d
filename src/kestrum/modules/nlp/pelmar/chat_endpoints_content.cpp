// Routes 1 to 4: the chat and sentence content, whole or streamed, and the sentence chart tile.
#include <pybind11/eval.h>

#include "chat_endpoints.hpp"
#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::chat {

using namespace pybind11::literals;

namespace {

// The body of the streamed chat route. Each step of the driver's sequence runs on a worker thread
// (anyio 4 hands the request's context to it); the end marker keeps exhaustion out of the loop. A
// step that fails is logged with its traceback and the body ends with the error card; whatever way
// the body ends (the client gone included), the driver's sequence is closed, which closes its session.
constexpr const char* kGenerate = R"PY(
async def _generate(make_stream):
    stream = make_stream()
    marker = object()
    try:
        while True:
            try:
                chunk = await _anyio.to_thread.run_sync(next, stream, marker)
            except Exception as error:
                _pelmar.dw_log(1, "stream_nlchat_content: the NL Chat stream failed:", error)
                _pelmar.dw_log(1, _traceback.format_exc())
                try:
                    card = _importlib.import_module(_SHOW_PAGES)._render_sentence_error_card(None, error)
                except Exception:
                    return
                yield card
                return
            if chunk is marker:
                return
            yield chunk
    finally:
        close = getattr(stream, "close", None)
        if close is not None:
            close()
)PY";

// Ends the session's transaction through the host's give_back_connection (a host without one: nothing).
void give_back_connection(const py::object& session) {
    py::object host_db = py::module_::import("corvane_framework.db");
    py::object give_back = kestrum::native::getattr_or(host_db, "give_back_connection", py::none());
    if (!give_back.is_none()) give_back(session);
}

py::object lookup_chat(const py::object& session, const py::object& eid) {
    py::object chat = first_by_eid(session, attr("NLChat"), eid);
    if (chat.is_none()) http_error(404, "NLChat not found");
    return chat;
}

// True for the error an answer stops with when its sentence was deleted while it ran.
bool sentence_deleted(py::error_already_set& e) {
    return e.matches(kestrum::native::import_attr("kestrum.modules.nlp.nlp_agentic_logic.calvet", "NLSentenceDeleted"));
}

constexpr const char* kDeletedWhileAnswered = "NLSentence was deleted while it was being answered";

// A sentence stored before its text was bounded (or by a way that does not bound it) is not answered:
// an answer's work grows with its sentence's length. 422 naming the limit (and the sentence, in a chat).
void check_stored_sentence(const py::handle& sentence, bool name_it) {
    for (const char* field : {"nl_sentence", "nl_asks_sentence"}) {
        py::object text = kestrum::native::getattr_or(sentence, field, py::none());
        if (!name_it) {
            check_sentence_length(field, text);
            continue;
        }
        const std::string named = "NLSentence " + text_of(sentence.attr("eid")) + ": " + field;
        check_sentence_length(named.c_str(), text);
    }
}

py::object lookup_chat_to_answer(const py::object& session, const py::object& eid) {
    py::object chat = lookup_chat(session, eid);
    for (py::handle sentence : chat.attr("has_nl_sentence")) check_stored_sentence(sentence, true);
    return chat;
}

py::object lookup_sentence(const py::object& session, const py::object& eid) {
    py::object sentence = first_by_eid(session, attr("NLSentence"), eid);
    if (sentence.is_none()) http_error(404, "NLSentence not found");
    check_stored_sentence(sentence, false);
    return sentence;
}

py::object set_locale(const py::object& lang, const py::object& request) {
    return attr("set_request_locale")(attr("_resolve_request_locale")(lang, request));
}

py::dict get_nlchat_content(py::object nl_chat_eid, py::object request, py::object lang,
                            py::object target_entity_type, py::object target_entity_id, py::object session) {
    py::object chat = lookup_chat_to_answer(session, nl_chat_eid);
    LocaleGuard guard(set_locale(lang, request));
    attr("_set_request_user")(request);
    py::object targets = attr("_resolve_target_entities")(target_entity_type, target_entity_id, session);
    py::object html = attr("get_nlchat_custom_view_content")(chat, session, "target_entities"_a = targets);
    py::dict out;
    out["html"] = html;
    return out;
}

py::object stream_nlchat_content(py::object nl_chat_eid, py::object request, py::object lang,
                                 py::object target_entity_type, py::object target_entity_id, py::object session) {
    py::object chat = lookup_chat_to_answer(session, nl_chat_eid);
    set_locale(lang, request);  // kept for the whole stream: the steps run in this request's context
    attr("_set_request_user")(request);
    py::object targets = attr("_resolve_target_entities")(target_entity_type, target_entity_id, session);
    // The request's session holds no pooled connection while the body streams: the answers take theirs.
    give_back_connection(session);
    py::cpp_function make_stream([chat, session, targets]() {
        return attr("get_nlchat_custom_view_content_stream")(chat, session, "target_entities"_a = targets);
    });
    py::dict headers;
    headers["Cache-Control"] = "no-cache";
    headers["X-Accel-Buffering"] = "no";
    return attr("StreamingResponse")(attr("_generate_chat_chunks")(make_stream), "media_type"_a = "text/html",
                                     "headers"_a = headers);
}

py::dict get_nlsentence_content(py::object nl_sentence_eid, py::object request, py::object results_only,
                                py::object lang, py::object target_entity_type, py::object target_entity_id,
                                py::object session) {
    py::object sentence = lookup_sentence(session, nl_sentence_eid);
    py::object html;
    {
        LocaleGuard guard(set_locale(lang, request));
        attr("_set_request_user")(request);
        try {
            py::object targets = attr("_resolve_target_entities")(target_entity_type, target_entity_id, session);
            html = attr("get_nlsentence_custom_view_content")(sentence, session, "results_only"_a = results_only,
                                                              "target_entities"_a = targets);
        } catch (py::error_already_set& e) {
            if (sentence_deleted(e)) http_error(404, kDeletedWhileAnswered);
            if (!e.matches(PyExc_NotImplementedError)) throw;
            html = py::str(not_available_placeholder(sentence));
        }
    }
    py::dict out;
    out["html"] = html;
    out["title"] = kestrum::native::import_attr("builtins", "getattr")(sentence, "title", py::none());
    return out;
}

py::dict get_nlsentence_chart(py::object nl_sentence_eid, py::object request, py::object lang, py::object session) {
    py::object sentence = lookup_sentence(session, nl_sentence_eid);
    py::object html;
    {
        LocaleGuard guard(set_locale(lang, request));
        attr("_set_request_user")(request);
        try {
            html = attr("get_nlsentence_custom_view_content")(sentence, session, "results_only"_a = true);
        } catch (py::error_already_set& e) {
            if (sentence_deleted(e)) http_error(404, kDeletedWhileAnswered);
            if (!e.matches(PyExc_NotImplementedError)) throw;
            html = py::str(not_available_placeholder(sentence));
        }
    }
    py::dict out;
    out["chart_html"] = html;
    return out;
}

}  // namespace

void bind_content(py::module_& m) {
    py::dict scope;
    scope["__name__"] = kestrum::native::module_name(m);
    scope["_anyio"] = py::module_::import("anyio");
    py::module_::import("anyio.to_thread");
    scope["_traceback"] = py::module_::import("traceback");
    scope["_importlib"] = py::module_::import("importlib");
    scope["_pelmar"] = m;
    std::string name = kestrum::native::module_name(m);
    scope["_SHOW_PAGES"] = name.substr(0, name.rfind('.')) + ".views.quillet";
    py::exec(py::str(kGenerate), scope);
    m.attr("_generate_chat_chunks") = scope["_generate"];

    py::object reg = m.attr("_register_handler");
    reg("get_nlchat_content",
        py::cpp_function(&get_nlchat_content, py::arg("nl_chat_eid"), py::arg("request"), py::arg("lang"),
                         py::arg("target_entity_type"), py::arg("target_entity_id"),
                         py::arg("session")));
    reg("stream_nlchat_content",
        py::cpp_function(&stream_nlchat_content, py::arg("nl_chat_eid"), py::arg("request"),
                         py::arg("lang"), py::arg("target_entity_type"),
                         py::arg("target_entity_id"), py::arg("session")));
    reg("get_nlsentence_content",
        py::cpp_function(&get_nlsentence_content, py::arg("nl_sentence_eid"), py::arg("request"),
                         py::arg("results_only"), py::arg("lang"),
                         py::arg("target_entity_type"), py::arg("target_entity_id"),
                         py::arg("session")));
    reg("get_nlsentence_chart",
        py::cpp_function(&get_nlsentence_chart, py::arg("nl_sentence_eid"), py::arg("request"),
                         py::arg("lang"), py::arg("session")));
}

}  // namespace kestrum::pelmar::chat
