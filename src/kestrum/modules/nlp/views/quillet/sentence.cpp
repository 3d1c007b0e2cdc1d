// One NL Sentence answered on its own: fresh answering state, the delimit context of the sentences
// before it in its chat, its editable fields unless only the results are asked for.
#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "quillet.hpp"

namespace kestrum::quillet {

using namespace pybind11::literals;

namespace {

py::object delimit_before(py::object sentence, py::object connector) {
    py::object eid = kestrum::native::getattr_or(sentence, "eid", py::none());
    if (eid.is_none()) return py::list();
    py::object own = py::int_(eid);
    py::object session = open_session();
    try {
        py::object select = kestrum::native::import_attr("sqlalchemy", "select");
        py::object link = models("has_nl_sentence");
        py::object first = session.attr("execute")(select(link).attr("where")(eq(link.attr("eid_to"), own)))
                               .attr("scalars")()
                               .attr("first")();
        py::object result = py::list();
        if (!first.is_none()) {
            py::list preceding = chat_sentences(session, first.attr("eid_from"), own);
            result = pipeline().attr("collect_delimit_SVO_structures_of_sentences")(preceding, connector);
        }
        session.attr("close")();
        return result;
    } catch (...) {
        session.attr("close")();
        throw;
    }
}

std::string sentence_content(py::object sentence, bool results_only, py::object target_entities) {
    std::string view;
    if (!results_only) view += editable_row(sentence, false);
    py::object config = kestrum::native::import_attr("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config")();
    AnsweringSettings settings = read_answering_settings(config);
    py::object obtain = kestrum::native::import_attr("kestrum.modules.nlp.platform.tamberl", "dw_obtain_db_connector");
    py::object connector = obtain(sentence, settings.default_database_name)[py::int_(0)];
    const bool agents = read_agent_switch(config);
    py::object registry =
        kestrum::native::import_attr("kestrum.modules.nlp.nlp_chat_logic.jaspel", "NamedDatasetRegistry")();
    py::list sro;
    py::object tools = agents ? build_agent_tools(sentence, registry) : py::object(py::none());
    try {
        try {
            AnswerSlot slot;
            py::object delimit = state("_delimit_svo_structures_before_nlsentence_in_its_nlchat")(sentence, connector);
            py::object result = pipeline().attr("parse_and_execute_actions_for_all_sentences")(
                sentence, sentence, "execute_dw_commands"_a = true, "LLM_VuvedEdizIrid"_a = registry,
                "agent_tools"_a = tools, "SRO_sentence_schemas_in_all_ask_sentences"_a = sro,
                "DbConnector_entity"_a = connector, "target_entities"_a = target_entities,
                "SVO_sub_sentences_structures_to_append_to_sentences"_a = delimit);
            view += text_of(result[py::int_(0)]);
        } catch (py::builtin_exception& e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object eid = kestrum::native::getattr_or(sentence, "eid", py::none());
        if (eid.is_none()) eid = py::str("");
        state("dw_log")(1, "An error has occurred answering NLSentence", eid, "in get_nlsentence_custom_view_content:",
                        e.value());
        demote_confidence(eid, py::none());
        view += error_card_html(translate(kErrorMessage));
    }
    return repair(py::str(view));
}

// What the process keeps of a chat between its answers outside the page's own state: the texts its
// follow-ups are searched under (vinsk, by the chat's eid) and the agents' conversation memories (quavel,
// by ("chat:<eid>", user)). Both stores are bounded; a deleted chat's entries are dropped at once. Only
// modules already loaded are looked at: one not loaded keeps nothing.
void forget_chat_state(const py::object& chat_eid) {
    if (chat_eid.is_none()) return;
    PyObject* modules = PyImport_GetModuleDict();
    auto loaded = [&](const char* name) -> py::object {
        PyObject* found = PyDict_GetItemString(modules, name);  // borrowed
        return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
    };
    py::object vinsk = loaded("kestrum.modules.nlp.nlp_chat_logic.vinsk");
    if (!vinsk.is_none()) {
        py::object by_chat = py::getattr(vinsk, "_reused_texts_by_chat", py::none());
        if (!by_chat.is_none()) by_chat.attr("pop")(chat_eid, py::none());
    }
    py::object quavel = loaded("kestrum.modules.nlp.nlp_chat_logic.quavel");
    if (!quavel.is_none()) {
        py::object memories = py::getattr(quavel, "langchain_agent_memories", py::none());
        if (PyDict_Check(memories.ptr())) {
            py::object chat_key = py::str("chat:") + py::str(chat_eid);
            py::list keys(memories);  // a copy: the dict is changed below
            for (py::handle key : keys) {
                if (PyTuple_Check(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) >= 1 &&
                    py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(key.ptr(), 0)).equal(chat_key))
                    memories.attr("pop")(key, py::none());
            }
        }
    }
}

}  // namespace

void bind_sentence(py::module_& m) {
    m.def(
        "get_nlsentence_custom_view_content",
        [](py::object nl_sentence_entity, py::object results_only, py::object target_entities) {
            return sentence_content(std::move(nl_sentence_entity), PyObject_IsTrue(results_only.ptr()) == 1,
                                    std::move(target_entities));
        },
        py::arg("nl_sentence_entity"), py::arg("results_only") = false, py::arg("target_entities") = py::none(),
        "The HTML of one NL Sentence answered on its own: its editable fields (unless results_only) and its answer.");
    m.def("_delimit_svo_structures_before_nlsentence_in_its_nlchat", &delimit_before, py::arg("nl_sentence_entity"),
          py::arg("db_connector_entity"),
          "The delimit SVO structures the sentences before this one in its NL Chat leave, in answering order.");
    m.def("_forget_nlchat_state", &forget_chat_state, py::arg("nl_chat_eid"),
          "Drops what the process keeps of a chat between its answers (the follow-up texts and the agents' "
          "conversation memories); called when the chat is deleted.");
    m.def(
        "_demote_confidence_on_failure",
        [](py::object eid, py::object session) { demote_confidence(eid, session); }, py::arg("eid"),
        py::arg("session") = py::none(),
        "Sets the confidence of the sentence's newest stored answer to 0.0 after a failed answer; never raises.");
}

}  // namespace kestrum::quillet
