// The one entry that answers an NL Sentence, and its retry of the whole attempt while the best
// confidence recorded for the sentence stays below the threshold.
#include <string>

#include "quavel.hpp"

namespace kestrum::quavel {

namespace {

// Takes one sentence through nested layers, each undoing its own state on the way out. entry
// registers a watch for deletion, answer_watched prepares the lists and sets the per-answer
// variables, with_retries repeats the attempt while its confidence is too low, and run_attempt
// makes a single attempt. The caller's SVO list is never handed to an attempt: attempts get
// copies, and the final structures are written back into it at the end. The steps between layers
// run either as a direct C++ call or through the Python name, as own_direct decides.
bool greater_or_equal(const py::handle& a, const py::handle& b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    // A negative result means that the comparison itself raised; the pending Python error has to
    // be thrown here, not read as false.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// None gives an empty list. The copy is shallow: the list is new, its items are shared with the
// original.
py::object list_copy(const py::object& items) {
    py::list copy;
    if (!items.is_none()) {
        for (py::handle item : items) copy.append(item);
    }
    return copy;
}

// Both branches give the attempt a new copy of chat_delimit, so additions or removals made by one
// attempt do not carry over into the next. The other lists are passed as they are and stay shared
// between attempts. A parameter added to one branch must be added to the other.
py::object run_attempt(const py::object& self, const py::object& entity, const py::object& parse,
                       const py::object& execute, const py::object& render, const py::object& reuse,
                       const py::object& lake, const py::object& agent_tools, const py::object& sro_all,
                       const py::object& connector, const py::object& via_dw, const py::object& targets,
                       const py::object& chat_delimit) {
    if (own_direct(OwnFunction::attempt))
        return as_python_call([&]() -> py::object {
            return attempt_call(self, entity, parse, execute, render, reuse, lake, agent_tools, sro_all, connector,
                                via_dw, targets, list_copy(chat_delimit));
        });
    return own("_parse_and_execute_actions_for_all_sentences_once")(
        self, entity, py::arg("parse_dw_commands") = parse, py::arg("execute_dw_commands") = execute,
        py::arg("render_dw_commands_results") = render, py::arg("reuse_existing_db_query_sentences") = reuse,
        py::arg("LLM_VuvedEdizIrid") = lake, py::arg("agent_tools") = agent_tools,
        py::arg("SRO_sentence_schemas_in_all_ask_sentences") = sro_all, py::arg("DbConnector_entity") = connector,
        py::arg("answer_asks_via_dw") = via_dw, py::arg("target_entities") = targets,
        py::arg("chat_delimit_SVO_structures") = list_copy(chat_delimit));
}

py::object with_retries(py::object self, py::object entity, py::object parse, py::object execute, py::object render,
                        py::object reuse, py::object lake, py::object agent_tools, py::object sro_all,
                        py::object connector, py::object via_dw, py::object targets, py::object chat_delimit) {
    auto attempt = [&] {
        return run_attempt(self, entity, parse, execute, render, reuse, lake, agent_tools, sro_all, connector, via_dw,
                           targets, chat_delimit);
    };
    // Without execution, or for an entity that is not an NL Sentence, there is one attempt and the
    // confidence settings are not even read.
    if (!truthy(execute) || !is_nl_sentence(entity)) return attempt();

    py::object threshold = calvet("get_too_low_answering_confidence_threshold")();
    py::object max_retries = calvet("get_too_low_answering_confidence_retries")();
    py::object eid = attr_or_none(entity, "eid");
    // A sentence that already has answers gets a single attempt. With zero retries the loop never
    // reaches clear_nlanswers_for_nlsentence, so the earlier answers are not cleared.
    if (truthy(calvet("nlsentence_has_nlanswers")(eid))) max_retries = py::int_(0);
    long retries_done = 0;
    calvet("set_current_answer_retries")(0);
    py::object result;
    while (true) {
        // What this attempt appends to the caller's SRO list is withdrawn when it is retried, so that
        // the list stays aligned with the kept attempt's SVO structures.
        py::ssize_t sro_start = sro_all.is_none() ? 0 : py::len(sro_all);
        result = attempt();
        py::object best = calvet("get_best_confidence_for_nlsentence")(eid);
        // No recorded confidence leaves nothing to compare, so the attempt is kept.
        if (best.is_none()) break;
        if (greater_or_equal(best, threshold)) break;
        // The limit counts retries, not attempts. With a maximum of 2, a threshold of 0.6 and
        // confidences of 0.3, 0.5 and 0.4, the tests are 0 >= 2, 1 >= 2 and 2 >= 2, so three
        // attempts run and the third is returned although the second scored higher.
        if (greater_or_equal(py::int_(retries_done), max_retries)) break;
        std::string line = "🔁 NLSentence " + std::string(py::str(eid)) + " answer confidence " +
                           std::string(py::str(best)) + " is below the " + std::string(py::str(threshold)) +
                           " threshold -- retrying the whole answering process (" + std::to_string(retries_done + 1) +
                           "/" + std::string(py::str(max_retries)) + ").";
        log_coloured(1, "YELLOW", py::str(line));
        // The rejected attempt's answers must go before the next one starts, or the best
        // confidence would still count them.
        calvet("clear_nlanswers_for_nlsentence")(eid);
        if (!sro_all.is_none() && py::len(sro_all) > sro_start) {
            // Deleted in place, because the caller holds this same list. If it had 2 items before
            // the attempt and 5 after, items 2 to 4 go and the first 2 stay.
            sro_all.attr(KS("__delitem__"))(py::slice(sro_start, py::len(sro_all), 1));
        }
        retries_done += 1;
        calvet("set_current_answer_retries")(retries_done);
    }
    calvet("set_current_answer_retries")(0);
    return result;
}

py::object answer_watched(py::object self, py::object entity, py::object parse, py::object execute,
                          py::object render, py::object reuse, py::object lake, py::object agent_tools,
                          py::object sro_all, py::object connector, py::object via_dw, py::object targets,
                          py::object caller_delimit) {
    // The bound default of these three is one module object shared by all calls, so each goes
    // through fresh_list before an attempt can append to it.
    lake = fresh_list(lake);
    agent_tools = fresh_list(agent_tools);
    sro_all = fresh_list(sro_all);
    py::object chat_delimit = list_copy(caller_delimit);
    py::object var = own("_delimit_SVO_structures_var");
    // The settings files are checked once per answer (tamberl's settings scope), when tamberl has one.
    py::object settings_begin = attr_or_none(loaded_module(kTamberl), "_begin_settings_answer");
    py::object settings_var = attr_or_none(loaded_module(kTamberl), "_dw_config_answer_var");
    py::object settings_token = py::none();
    // The scope is opened only when the variable is there too, since the token can be given back
    // only through it.
    if (!settings_begin.is_none() && !settings_var.is_none()) settings_token = settings_begin();
    py::object token;
    try {
        token = var.attr(KS("set"))(list_copy(chat_delimit));
    } catch (py::error_already_set&) {
        // finish is not in force yet, so a failure to set the variable has to close the settings
        // scope here.
        if (!settings_token.is_none()) settings_var.attr(KS("reset"))(settings_token);
        throw;
    }
    // Runs after success and after a Python error alike. Each path, including a failure inside it,
    // ends by resetting the settings variable when a scope was opened.
    auto finish = [&] {
        try {
            if (!caller_delimit.is_none()) {
                py::object items = own("_last_answered_delimit_SVO_structures")();
                // Assigning to the full slice replaces the contents and keeps the list object, so
                // the caller sees the result through its own reference.
                caller_delimit.attr(KS("__setitem__"))(py::slice(py::none(), py::none(), py::none()), items);
            }
            var.attr(KS("reset"))(token);
        } catch (py::error_already_set&) {
            if (!settings_token.is_none()) settings_var.attr(KS("reset"))(settings_token);
            throw;
        }
        if (!settings_token.is_none()) settings_var.attr(KS("reset"))(settings_token);
    };
    py::object result;
    try {
        if (own_direct(OwnFunction::with_retries)) {
            result = as_python_call([&] {
                return with_retries_call(self, entity, parse, execute, render, reuse, lake, agent_tools, sro_all,
                                         connector, via_dw, targets, chat_delimit);
            });
        } else {
            result = own("_parse_and_execute_actions_for_all_sentences_with_retries")(
                self, entity, parse, execute, render, reuse, lake, agent_tools, sro_all, connector, via_dw, targets,
                chat_delimit);
        }
    } catch (py::error_already_set&) {
        // The caller's list and both variables are settled before the error goes on. Should finish
        // itself raise, its error takes the place of this one.
        finish();
        throw;
    }
    finish();
    return result;
}

// The answer of a stored NL Sentence watches it: once another request deletes it, the answer stops
// at its next step (calvet's NLSentenceDeleted reaches the caller).
py::object entry(py::object self, py::object entity, py::object parse, py::object execute, py::object render,
                 py::object reuse, py::object lake, py::object agent_tools, py::object sro_all, py::object connector,
                 py::object via_dw, py::object targets, py::object caller_delimit) {
    py::object token = calvet("watch_answered_nlsentence")(entity);
    py::object result;
    try {
        result = answer_watched(self, entity, parse, execute, render, reuse, lake, agent_tools, sro_all, connector,
                                via_dw, targets, caller_delimit);
        // A deletion that came while its last answer was being stored: that answer goes too.
        if (!token.is_none()) calvet("stop_if_answered_nlsentence_deleted")();
    } catch (...) {
        calvet("unwatch_answered_nlsentence")(token);
        throw;
    }
    calvet("unwatch_answered_nlsentence")(token);
    return result;
}

}  // namespace

// Gives the retry loop a name outside the unnamed namespace; the direct branch of answer_watched
// comes through here.
py::object with_retries_call(py::object self, py::object entity, py::object parse, py::object execute,
                             py::object render, py::object reuse, py::object lake, py::object agent_tools,
                             py::object sro_all, py::object connector, py::object via_dw, py::object targets,
                             py::object chat_delimit) {
    return with_retries(std::move(self), std::move(entity), std::move(parse), std::move(execute), std::move(render),
                        std::move(reuse), std::move(lake), std::move(agent_tools), std::move(sro_all),
                        std::move(connector), std::move(via_dw), std::move(targets), std::move(chat_delimit));
}

void bind_entry(py::module_& m) {
    // Fetched once at binding and used as the default of three parameters, so the module must
    // already hold _DEFAULT_LIST.
    py::object fresh = m.attr(KS("_DEFAULT_LIST"));
    m.def("parse_and_execute_actions_for_all_sentences", &entry, py::arg("self"), py::arg("entity"),
          py::arg("parse_dw_commands") = true, py::arg("execute_dw_commands") = true,
          py::arg("render_dw_commands_results") = true, py::arg("reuse_existing_db_query_sentences") = py::none(),
          py::arg("LLM_VuvedEdizIrid") = fresh, py::arg("agent_tools") = fresh,
          py::arg("SRO_sentence_schemas_in_all_ask_sentences") = fresh, py::arg("DbConnector_entity") = py::none(),
          py::arg("answer_asks_via_dw") = py::none(), py::arg("target_entities") = py::none(),
          py::arg("SVO_sub_sentences_structures_to_append_to_sentences") = py::none(),
          "Answers an NL Sentence: every ask of its text, by every answering method, retried while its "
          "confidence stays too low. Returns (view HTML, SRO schemas, SVO structures, SRO schemas, dataset lake, "
          "command dialect, DB connector).");
    // answer_watched calls this name with positional arguments, so the order of the parameters is
    // part of the contract and must match that call.
    m.def("_parse_and_execute_actions_for_all_sentences_with_retries", &with_retries, py::arg("self"),
          py::arg("entity"), py::arg("parse_dw_commands"), py::arg("execute_dw_commands"),
          py::arg("render_dw_commands_results"), py::arg("reuse_existing_db_query_sentences"),
          py::arg("LLM_VuvedEdizIrid"), py::arg("agent_tools"), py::arg("SRO_sentence_schemas_in_all_ask_sentences"),
          py::arg("DbConnector_entity"), py::arg("answer_asks_via_dw"), py::arg("target_entities"),
          py::arg("chat_delimit_SVO_structures"),
          "The retry loop around the answering attempt; returns the kept attempt's result.");
    // Has to come after the def, which creates the name passed here.
    keep_bound(m, OwnFunction::with_retries, "_parse_and_execute_actions_for_all_sentences_with_retries");
}

}  // namespace kestrum::quavel
