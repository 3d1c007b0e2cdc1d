// The direct-LLM answering method: one prompt to the chat model (grounded on request in the document
// corpus and in the chat's named datasets), a structured answer with a plain-text fallback, published
// tables, a recorded NL Answer and stamped savings.
#include <string>

#include "agent_tools.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Answers one ask without tools, in a fixed sequence: replay a stored answer if there is one,
// build the prompt, call the model, publish tables, render HTML, then record the result.
// Grounding, publishing, page rendering and recording each have their own try block, so an
// ordinary Python failure in one costs that extra and not the answer. The no_answer flag ties the
// later stages together: it sets the confidence to zero and keeps the text from being recorded.
// Exceptions outside Python's Exception class, such as KeyboardInterrupt, are rethrown by these
// handlers.
constexpr const char* kSystemPrompt =
    "You are answering a natural-language question inside a data analytics chat. You do not have live access to "
    "the application's database. If the question asks for specific figures, records, names, or statistics that "
    "would require querying real data, do NOT invent, assume, or provide hypothetical/example numbers or entity "
    "names as if they were real -- clearly state that you cannot access the actual data for this request instead. "
    "Only general knowledge, definitions, explanations of methodology, or guidance the user could apply "
    "themselves are appropriate here.";
// Put in front of the exception text when both the structured and the plain call fail.
constexpr const char* kErrorAnswer = "Unfortunately, I could not answer your asks, because of the following error:";

// The cleaned text is used both to look up a stored answer and as the nl_sentence of a new record,
// so both must keep using this one form.
py::object cleaned_ask(const py::object& ask) {
    return ask.attr(KS("replace"))("\r", "").attr(KS("replace"))("\n", "").attr(KS("strip"))();
}

// The stored answer of the sentence, when reuse is on and its extraction succeeds; None otherwise.
py::object replayed_answer(const py::object& self, const py::object& entity, const py::object& cleaned) {
    if (entity.is_none()) return py::none();
    // The check compares the class name, so no import of the class is needed; a subclass with
    // another name does not qualify for replay.
    if (!py::str(py::type::of(entity).attr(KS("__name__"))).equal(py::str("NLSentence"))) return py::none();
    if (!setting_flag("nlp", "use_db_query_in_nlp_if_available")) return py::none();
    py::object existing = dep("obtain_existing_db_query_for_sentence")(self, entity, cleaned);
    if (existing.is_none()) return py::none();
    py::tuple extracted = dep("extract_answer_from_NLAnswer")(existing);
    // The second item of the extraction tells whether it succeeded. If it did not, the ask goes to
    // the model as though nothing had been stored.
    if (!truthy(extracted[1])) return py::none();
    py::object stored = extracted[0];
    // Confidence and token figures are taken from the record's own fields and overwrite whatever
    // the extracted mapping held under these keys.
    for (const char* key : {"answer_confidence", "saved_input_tokens", "saved_output_tokens", "consumed_input_tokens",
                            "consumed_output_tokens"})
        stored[py::str(key)] = attr_or_none(existing, key);
    log_coloured(1, "GREEN", py::str("Reusing the stored NLAnswer ") + py::str(attr_or_none(existing, "eid")) +
                                 py::str(" for: ") + py::str(cleaned));
    return stored;
}

// Documents are on by default: a missing option uses the fallback, and an ordinary error while
// reading the settings gives true as well.
bool documents_wanted() {
    try {
        return truthy(settings().attr(KS("getboolean"))("nlp", "direct_llm_use_documents", py::arg("fallback") = true));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

// These sentences arrive as normal strings, so only an exact comparison separates them from real
// chunks. If the retrieval wording changes, it must change here too, or the apology would be put
// into the prompt as source text.
bool is_retrieval_refusal(const py::object& text) {
    return text.equal(py::str("Sorry, I couldn't find a relevant answer in the documents.")) ||
           text.equal(py::str("Sorry, an error occurred and the document database could not be loaded or created."));
}

// Without an entity there is no chat to resolve, so the scope comes from the context variable
// instead.
py::object document_scope(const py::object& entity) {
    if (entity.is_none()) return own("_document_scope_urls_var").attr(KS("get"))();
    return dep("resolve_chat_scope")(entity).attr(KS("document_urls"));
}

// The registry argument arrives from Python under the keyword LLM_VuvedEdizIrid. A replayed answer
// returns at once, before a model is obtained, so it publishes no tables and writes no record.
py::dict answer_llm(py::object self, py::object ask, bool shown_by_default, py::object render, py::object entity,
                    py::object registry) {
    log(1, "");
    log(1, kRule);
    log_coloured(1, "GREEN", "Answering the ask with the LLM:", ask);
    log(1, kRule);
    log(1, "");
    py::object cleaned = cleaned_ask(ask);
    py::object stored = replayed_answer(self, entity, cleaned);
    if (!stored.is_none()) return stored;

    py::object llm = dep("obtain_chat_llm")().cast<py::tuple>()[0];
    py::object prompt = dep("text_for_llm")(cleaned);

    if (documents_wanted() && truthy(own("documents_capability_is_available")())) {
        try {
            // The scope is resolved inside the try block, so a failure there only leaves the
            // prompt ungrounded.
            py::object chunks = own("_retrieve_document_chunks")(cleaned, py::arg("source_urls_filter") = document_scope(entity));
            if (PyUnicode_Check(chunks.ptr()) && py::len(chunks) > 0 && !is_retrieval_refusal(chunks))
                prompt = chunks + py::str("\n\n") + prompt;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1, py::str("Could not ground direct_llm prompt in documents: ") + py::str(e.value()));
        }
    }

    const bool with_registry = is_named_dataset_registry(registry);
    // The names are copied before this run adds its own tables, so the list recorded as consumed
    // covers just the datasets that existed when the prompt was built.
    py::list consumed = with_registry ? py::list(registry.attr(KS("names"))()) : py::list();
    if (py::len(consumed) > 0) {
        try {
            py::object config = settings();
            py::object detail = config.attr(KS("get"))("nlp", "data_lake_context_detail", py::arg("fallback") = "compact");
            py::object max_rows = config.attr(KS("getint"))("nlp", "named_dataset_max_rows", py::arg("fallback") = 500);
            py::object threshold =
                config.attr(KS("getint"))("nlp", "named_dataset_summarize_row_threshold", py::arg("fallback") = 50);
            py::object summary = registry.attr(KS("summary"))(py::arg("detail") = detail, py::arg("max_rows") = max_rows,
                                                          py::arg("summarize_row_threshold") = threshold);
            // The summary goes in front of what is already there, which gives the final order:
            // dataset summary, document chunks, ask, with a blank line between them.
            if (PyUnicode_Check(summary.ptr()) && py::len(summary) > 0) prompt = summary + py::str("\n\n") + prompt;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1, py::str("Could not build dataset registry summary for the LLM prompt: ") + py::str(e.value()));
        }
    }

    py::object messages_mod = loaded_module("langchain_core.messages");
    py::list messages;
    messages.append(messages_mod.attr(KS("SystemMessage"))(kSystemPrompt));
    messages.append(messages_mod.attr(KS("HumanMessage"))(prompt));

    py::object nodrin = loaded_module(kNodrin);
    py::object calvet = loaded_module(kCalvet);
    // Starts as an empty dict so that the token counts can still be read if the call fails before
    // a capture block supplies its measurement.
    py::object usage = py::dict();
    py::object answer = py::none();
    bool no_answer = false;  // the error text, or a structured answer still reporting none
    try {
        py::object structured = llm.attr(KS("with_structured_output"))(own("RichAgentAnswer"));
        py::object bound = calvet.attr(KS("get_too_low_answering_confidence_retries"))();
        long long limit = py::int_(bound).cast<long long>();
        // The first call and its retries share one capture block. With a limit of 2 the model is
        // invoked at most three times, and the messages are the same each time.
        with_block(nodrin.attr(KS("capture_token_usage"))(), [&](const py::object& measured) {
            usage = measured;
            py::object result = structured.attr(KS("invoke"))(messages);
            answer = result.attr(KS("answer"));
            long long retries = 0;
            while (!truthy(result.attr(KS("has_answer"))) && retries < limit) {
                ++retries;
                log_coloured(1, "YELLOW",
                             py::str("  \U0001F501 direct_llm self-reported no answer found (attempt " + std::to_string(retries) +
                                     "/") + py::str(bound) + py::str(") -- retrying."));
                result = structured.attr(KS("invoke"))(messages);
                // The answer follows the latest attempt, so when the retries run out its text is
                // still shown, marked as no answer.
                answer = result.attr(KS("answer"));
            }
            no_answer = !truthy(result.attr(KS("has_answer")));
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(1, py::str("direct_llm structured output unavailable, falling back to plain text: ") + py::str(e.value()));
        // Plain text carries no has_answer flag, so a reply from the fallback counts as an answer;
        // only a second failure sets the flag again.
        no_answer = false;
        try {
            with_block(nodrin.attr(KS("capture_token_usage"))(), [&](const py::object& measured) {
                usage = measured;
                py::object result = llm.attr(KS("invoke"))(messages);
                // Chat models usually return a message object with a content field; a result
                // without one is used directly.
                answer = py::hasattr(result, KS("content")) ? py::object(result.attr(KS("content"))) : result;
            });
        } catch (py::error_already_set& e2) {
            if (!e2.matches(PyExc_Exception)) throw;
            log(1, "An error has occurred in parse_and_answer_NL_asks_for_an_ask_via_llm.");
            answer = py::str(kErrorAnswer) + py::str(e2.value());
            no_answer = true;
        }
    }
    const long long in_tokens = token_count(usage, "input_tokens");
    const long long out_tokens = token_count(usage, "output_tokens");

    py::list published;
    py::object method = calvet.attr(KS("METHOD_DIRECT_LLM"));
    // Tables are looked for only when a registry was passed and the answer is a string; a content
    // value of another type skips publishing.
    if (with_registry && PyUnicode_Check(answer.ptr())) {
        try {
            py::list collected;
            // This call is made for the tables it puts into the list, and its return value is
            // dropped. The HTML for display comes from a separate call further down.
            dep("dw_reformat_content_as_html")(answer, py::arg("collected_tables") = collected);
            py::object eid = entity.is_none() ? py::object(py::none()) : attr_or_none(entity, "eid");
            for (py::handle df : collected) {
                py::tuple replaced = dep("replace_df_values_with_rset_entity_names")(df, py::arg("return_entity_type_map") = true);
                py::object name = registry.attr(KS("append"))(replaced[0], py::arg("source_method") = method,
                                                          py::arg("source_sentence_eid") = eid,
                                                          py::arg("entity_type_map") = replaced[1]);
                // Only a non-empty name returned by the registry counts as published. If a later
                // table fails, the names gathered so far stay in the list and are still recorded.
                if (truthy(name)) published.append(name);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1, py::str("Could not publish direct-LLM table result to the dataset registry: ") + py::str(e.value()));
        }
    }

    py::object html = dep("dw_reformat_content_as_html")(answer.is_none() ? py::object(py::str("")) : answer);
    py::object view;
    try {
        py::object header = dep("render_results_details_header");
        py::object footer = dep("render_results_details_footer");
        py::str text = py::str(dep("compose_view_content_for_nl_sentence")(cleaned));
        text = text + py::str(header(self, py::arg("shown_by_default") = shown_by_default,
                                     py::arg("render_dw_commands_results") = render));
        log(2, "type(answer_to_asks)", py::type::of(answer));
        if (PyList_Check(html.ptr())) {
            Py_ssize_t i = 0;
            for (py::handle element : html) {
                const Py_ssize_t length = py::len(element);
                // The first element is open by default, and later ones only up to a length of 50.
                // Lengths of 200, 30 and 80 give open, open and closed.
                const bool shown = i == 0 || length <= 50;
                text = text + py::str("<hr><br>There is more: (" + std::to_string(length) + ") rows") +
                       py::str(header(self, py::arg("shown_by_default") = shown, py::arg("render_dw_commands_results") = render)) +
                       py::str("<br>") + py::str(element) + py::str(footer(self, py::arg("render_dw_commands_results") = render));
                ++i;
            }
        } else {
            text = text + py::str("<br><hr>") + py::str(html) + py::str("<hr>");
        }
        text = text + py::str(footer(self, py::arg("render_dw_commands_results") = render));
        // The view is assigned only once the whole page has been built, so a failure midway leaves
        // no half-finished HTML and the handler supplies the view alone.
        view = text;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The answer alone, as text: the model wrote it, so it is escaped, its line breaks kept.
        view = escaped_html(answer).attr(KS("replace"))("\n", "<br>\n");
    }

    // These labelled figures are rendered as the steps view. The mapping returned to the caller
    // repeats the token figures under fixed keys, because the labels here are translated.
    py::dict support;
    support[translate("Answering Method")] = method;
    support[translate("Answering Method Type")] = calvet.attr(KS("METHOD_TYPE_PROBABILISTIC"));
    support[translate("Retries")] = calvet.attr(KS("get_current_answer_retries"))();
    support[translate("Input Tokens Consumed")] = in_tokens;
    support[translate("Output Tokens Consumed")] = out_tokens;
    support[translate("Input Tokens Saved")] = 0;
    support[translate("Output Tokens Saved")] = 0;
    // An error text or a self-reported miss scores 0.0; any other answer gets the configured
    // default, since the model's own confidence is not read here.
    py::object confidence = no_answer ? py::object(py::float_(0.0)) : calvet.attr(KS("get_llm_default_confidence"))();
    py::dict result;
    result["answer_view_content"] = view;
    result["steps_view_content"] = py::str("<br>") + py::str(dep("dw_reformat_content_as_html")(support)) + py::str("<br>");
    result["answer_confidence"] = confidence;
    result["saved_input_tokens"] = 0;
    result["saved_output_tokens"] = 0;
    result["consumed_input_tokens"] = in_tokens;
    result["consumed_output_tokens"] = out_tokens;

    // An error text or an answer the model itself reports as none is shown but never stored for reuse.
    if (!entity.is_none() && !no_answer) {
        try {
            // Falls back to English when the sentence has no language set.
            py::object locale = attr_or_none(entity, "nl_sentence_language");
            if (!truthy(locale)) locale = py::str("en");
            py::object record = dep("insert_nl_answer_and_associate_connector")(
                self, entity, py::arg("nl_sentence") = cleaned, py::arg("locale") = locale,
                py::arg("nl_answer_content_json") = loaded_module("json").attr(KS("dumps"))(result),
                py::arg("answer_confidence") = confidence,
                py::arg("answering_method_type") = calvet.attr(KS("METHOD_TYPE_PROBABILISTIC")),
                py::arg("answering_method") = method,
                py::arg("published_dataset_names") = py::len(published) ? py::object(published) : py::object(py::none()),
                py::arg("consumed_dataset_names") = py::len(consumed) ? py::object(consumed) : py::object(py::none()));
            // Savings need a record to attach to and at least one measured token; without them
            // stamping is skipped.
            if (!record.is_none() && (in_tokens > 0 || out_tokens > 0)) {
                try {
                    py::dict savings;
                    // A direct call is its own baseline: 1200 input tokens consumed give a
                    // baseline of 1200 and a saving of 0.
                    savings["baseline_input_tokens"] = in_tokens;
                    savings["baseline_output_tokens"] = out_tokens;
                    savings["saved_input_tokens"] = 0;
                    savings["saved_output_tokens"] = 0;
                    savings["baseline_source"] = nodrin.attr(KS("BASELINE_SOURCE_MEASURED"));
                    nodrin.attr(KS("stamp_nlanswer_savings"))(attr_or_none(record, "eid"), py::arg("plan_name") = py::none(),
                                                          py::arg("execution_mode") = nodrin.attr(KS("EXECUTION_MODE_DIRECT_LLM")),
                                                          py::arg("savings") = savings,
                                                          py::arg("consumed_input_tokens") = in_tokens,
                                                          py::arg("consumed_output_tokens") = out_tokens);
                } catch (py::error_already_set& e) {
                    // The record already exists at this point, so a failed stamp is dropped
                    // without a log line and the answer is returned as usual.
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1, py::str("Could not stamp NLAnswer for direct-LLM answer: ") + py::str(e.value()));
        }
    }
    return result;
}

}  // namespace

// Only self and the ask are required. Without an entity nothing is replayed or recorded, and
// without a registry no datasets are read or published.
void bind_direct_llm(py::module_& m) {
    m.def("parse_and_answer_NL_asks_for_an_ask_via_llm", &answer_llm, py::arg("self"), py::arg("nl_asks_sentence"),
          py::arg("shown_by_default") = true, py::arg("render_dw_commands_results") = false,
          py::arg("entity") = py::none(), py::arg("LLM_VuvedEdizIrid") = py::none(),
          "Answers one ask with a single prompt to the chat model (no tools, no database access); returns the "
          "answer result mapping and records an NL Answer for the sentence.");
}

}  // namespace kestrum::quavel
