// PandasAI over the chat's named datasets: the adapter that lets a LangChain chat model serve PandasAI,
// and the answering method (bounded attempts, a result kind test, publishing, a recorded NL Answer).
#include <string>

#include "agent_tools.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// ---- LangChainAdapter -------------------------------------------------------------------------------

void adapter_init(py::object self, py::object langchain_llm) {
    // Stored straight in the instance dict before the base initialiser runs, so the model is
    // already in place if that initialiser uses the adapter. adapter_call reads it back as an
    // ordinary attribute.
    self.attr(KS("__dict__"))[py::str("_langchain_llm")] = langchain_llm;
    loaded_module("pandasai.llm").attr(KS("LLM")).attr(KS("__init__"))(self);
}

// Joins the non-empty parts with newlines and sends them as one prompt. An instruction "Sum sales"
// with no context and the suffix "Be brief" becomes two lines; a None or empty part adds no blank
// line.
py::object adapter_call(py::object self, py::object instruction, py::object context, py::object suffix) {
    py::object prompt = py::str(instruction);
    if (!context.is_none() && truthy(context)) prompt = prompt + py::str("\n") + py::str(context);
    if (!suffix.is_none() && truthy(suffix)) prompt = prompt + py::str("\n") + py::str(suffix);
    py::object llm = self.attr(KS("_langchain_llm"));
    // Chat models return a message whose content is the text, while plain text models return a
    // string without that attribute, hence the str fallback. Models lacking invoke are called
    // through the older predict.
    if (py::hasattr(llm, KS("invoke"))) {
        py::object result = llm.attr(KS("invoke"))(prompt);
        if (py::hasattr(result, KS("content"))) return result.attr(KS("content"));
        return py::str(result);
    }
    return llm.attr(KS("predict"))(prompt);
}

void bind_adapter(py::module_& m) {
    // The adapter is assembled as a Python class at run time because its base is a Python class,
    // not a type bound through pybind11.
    py::object builtins = loaded_module("builtins");
    py::object base = loaded_module("pandasai.llm").attr(KS("LLM"));
    // Kept on the module because answer_pandasai looks it up to decide whether a client needs
    // wrapping.
    m.attr(KS("LLM")) = base;
    py::dict body;
    body["__module__"] = kModuleName;
    body["__doc__"] = "Custom adapter for PandasAI 3.0+ to wrap a LangChain LLM\nwithout extra dependencies.";
    // A built-in function object does not bind self when read from an instance, so functions
    // placed in the class body go through as_method. The property below needs no such wrapping, as
    // it passes self to its getter.
    body["__init__"] = as_method(py::cpp_function(&adapter_init, py::name("_adapter_init"), py::arg("self"),
                                                  py::arg("langchain_llm")));
    body["type"] = builtins.attr(KS("property"))(py::cpp_function([](py::object) { return py::str("langchain"); },
                                                              py::name("type"), py::arg("self")));
    body["call"] = as_method(py::cpp_function(&adapter_call, py::name("call"), py::arg("self"), py::arg("instruction"),
                                              py::arg("context") = py::none(), py::arg("suffix") = py::none()));
    // new_class hands over an empty namespace to fill. The lambda holds its own reference to the
    // dict, so the entries outlive this function's local variable.
    py::object fill = py::cpp_function([body](py::dict ns) { ns.attr(KS("update"))(body); }, py::arg("ns"));
    // new_class also works out the metaclass from the base, which a direct call to type would not
    // do for a base with a custom one.
    m.attr(KS("LangChainAdapter")) =
        loaded_module("types").attr(KS("new_class"))("LangChainAdapter", py::make_tuple(base), py::dict(), fill);
}

// ---- the answering method --------------------------------------------------------------------------

bool is_frame(const py::object& v) {
    // The test for a pandas frame comes first, so pandasai is looked up only for values that are
    // not one.
    return py::isinstance(v, loaded_module("pandas").attr(KS("DataFrame"))) ||
           py::isinstance(v, loaded_module("pandasai").attr(KS("SmartDataframe")));
}

// Runs in stages: reuse of a stored answer, attempts with the model, a test of the result,
// publishing, bookkeeping and recording. is_answer decides whether the later stages publish and
// record, and is returned as the second element. A stored answer or an empty input returns early,
// before any model client is obtained.
py::tuple answer_pandasai(py::object self, py::object entity, py::object registry, py::object ask, bool show_answers,
                          bool shown_by_default, bool reformat) {
    (void)shown_by_default;
    py::dict mapping;
    mapping["answer_view_content"] = "";
    mapping["steps_view_content"] = "";
    // This text without line breaks serves both the lookup of a stored answer and the new record,
    // so the two must stay the same for a later ask to find it. The model gets its question from
    // the original ask instead.
    py::object cleaned = ask.attr(KS("replace"))("\r", "").attr(KS("replace"))("\n", "").attr(KS("strip"))();
    py::object config = settings();
    // The setting is read as text and converted, so a value that is not a number raises here,
    // before any work is done.
    const long max_retries =
        py::int_(config.attr(KS("get"))("nlp", "pandasai_max_retries", py::arg("fallback") = "3")).cast<long>();
    const bool reuse = truthy(config.attr(KS("getboolean"))("nlp", "use_db_query_in_nlp_if_available_for_pandas_ai"));
    bool found_stored = false;
    if (!entity.is_none() && reuse) {
        py::object existing = dep("obtain_existing_db_query_for_sentence")(self, entity, cleaned);
        if (!existing.is_none()) {
            found_stored = true;
            py::tuple extracted = dep("extract_answer_from_NLAnswer")(existing);
            // A usable stored answer is returned at once with no model call. Its confidence and
            // token figures are copied from the record, with None for those it lacks.
            if (truthy(extracted[1])) {
                py::object stored = extracted[0];
                for (const char* key : {"answer_confidence", "saved_input_tokens", "saved_output_tokens",
                                        "consumed_input_tokens", "consumed_output_tokens"})
                    stored[py::str(key)] = attr_or_none(existing, key);
                return py::make_tuple(stored, true);
            }
            // A stored record without a usable answer still supplies the starting mapping.
            // found_stored stays true, which prevents a second record from being inserted at the
            // end.
            mapping = extracted[0];
        }
    }
    // An ask made only of whitespace, or a registry with no datasets, ends here with whatever
    // mapping was built so far.
    if (!truthy(cleaned) || py::len(registry) == 0) return py::make_tuple(mapping, false);

    log(1, "");
    log(1, kRule);
    log_coloured(1, "GREEN", "Answering the ask with pandasai LLM:", cleaned);
    log(1, kRule);
    log(1, "");
    py::tuple obtained = dep("obtain_pandasai_llm")().cast<py::tuple>();
    py::object client = obtained[0];
    const bool has_key = truthy(obtained[1]);
    py::object logging = loaded_module("logging");
    // Logger levels hold for the whole process, so these libraries stay at ERROR after this call
    // as well.
    for (const char* name : {"pandasai", "matplotlib", "openai", "httpcore", "ibm_watson_ai", "langsmith", "langsmith.client"})
        logging.attr(KS("getLogger"))(name).attr(KS("setLevel"))(logging.attr(KS("ERROR")));
    py::str charts = py::str(std::string("assets/") + "images/pandasai_" + "charts" + "/");
    // The path is relative, so the charts land under the process's working directory. exist_ok
    // lets repeated calls reuse the folder.
    loaded_module("os").attr(KS("makedirs"))(charts, py::arg("exist_ok") = true);
    // A client that is already a PandasAI LLM is used as it is; anything else is wrapped so that
    // its text generation can be called through the adapter.
    if (!py::isinstance(client, own("LLM"))) client = own("LangChainAdapter")(client);
    py::dict lake_config;
    lake_config["save_charts"] = true;
    lake_config["open_charts"] = false;
    lake_config["save_charts_path"] = charts;
    lake_config["verbose"] = false;
    lake_config["enforce_privacy"] = true;
    lake_config["enable_cache"] = true;
    lake_config["llm"] = client;
    lake_config["use_error_correction_framework"] = true;
    // The same number goes to the library and bounds the loop below, so it applies at two separate
    // levels.
    lake_config["max_retries"] = max_retries;
    py::object lake = loaded_module("pandasai").attr(KS("VuvedEdizirid"))(registry, py::arg("config") = lake_config);

    py::object answer = py::str("");
    py::object usage = py::dict();
    long attempts = 0;
    bool succeeded = false;
    py::object nodrin = loaded_module(kNodrin);
    py::object question = dep("text_for_llm")(ask);
    // attempts counts failures only. With a maximum of 3, two failures and then a success make
    // three calls and leave attempts at 2. Without a key, or with a maximum of 0, the loop never
    // runs and the answer stays the empty string, which the test below rejects.
    while (has_key && attempts < max_retries && !succeeded) {
        try {
            with_block(nodrin.attr(KS("capture_token_usage"))(), [&](const py::object& measured) {
                // Assigned before the chat call so that a failed attempt still leaves its usage
                // behind. Each attempt replaces the previous measurement, so the counts read later
                // belong to the last one.
                usage = measured;
                answer = lake.attr(KS("chat"))(question);
            });
            succeeded = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_coloured(1, "YELLOW",
                         "An error has occurred when trying to answer a ask with LLM. Setting answer to could not answer your ask.");
            log_coloured(1, "YELLOW", e.value());
            ++attempts;
            log_coloured(1, "YELLOW", py::str("pandasai_retries: " + std::to_string(attempts) + " of " + std::to_string(max_retries)));
        }
    }

    bool is_answer;
    // Response objects wrap the result in value. Only the type error rejects them, a missing type
    // being accepted, and the answer is unwrapped so the rest of the method sees the bare result.
    if (py::hasattr(answer, KS("value"))) {
        py::object kind = attr_or_none(answer, "type");
        is_answer = kind.is_none() || !kind.equal(py::str("error"));
        answer = answer.attr(KS("value"));
    } else if (PyUnicode_Check(answer.ptr())) {
        // A failure can also come back as ordinary text, so the error phrase is searched for even
        // after a call that did not raise. Blank text is no answer either.
        is_answer = succeeded && !truthy(answer.attr(KS("__contains__"))("because of the following error:")) &&
                    truthy(answer.attr(KS("strip"))());
    } else if (is_frame(answer)) {
        // Frames need their own branch before the general truth test, because pandas raises when a
        // DataFrame is used as a boolean. A frame with columns but no rows is not an answer.
        is_answer = succeeded && py::len(answer.attr(KS("index"))) > 0;
    } else if (PyList_Check(answer.ptr()) || PyAnySet_Check(answer.ptr())) {
        is_answer = succeeded && py::len(answer) > 0;
    } else {
        // Plain truth decides for the remaining kinds, so a bare 0 counts as no answer, while a 0
        // wrapped in a response object has already been accepted by the first branch.
        is_answer = succeeded && truthy(answer);
    }

    py::object published = py::none();
    py::object calvet = loaded_module(kCalvet);
    if (is_answer) {
        log(1, "");
        log(1, kRule);
        log(2, "type(answer_to_asks)", py::type::of(answer));
        log_coloured(1, "GREEN", "Answer from pandasai LLM ask:", answer);
        log(1, kRule);
        log(1, "");
        if (is_frame(answer)) {
            try {
                // A named registry returns what it published, which is used for the record below.
                // A plain list just receives the frame, and published stays None.
                if (is_named_dataset_registry(registry)) {
                    py::list columns;
                    if (py::hasattr(answer, KS("columns")))
                        for (py::handle c : answer.attr(KS("columns"))) columns.append(c);
                    py::object eid = entity.is_none() ? py::object(py::none()) : attr_or_none(entity, "eid");
                    published = registry.attr(KS("append"))(
                        answer, py::arg("source_method") = calvet.attr(KS("METHOD_PANDASAI")), py::arg("source_sentence_eid") = eid,
                        py::arg("entity_type_map") = dep("infer_entity_type_map_from_registry")(registry, columns));
                } else if (PyList_Check(registry.ptr())) {
                    registry.attr(KS("append"))(answer);
                }
            } catch (py::error_already_set& e) {
                // Failing to publish is logged and the answer is still returned; published then
                // stays None, so the record names no published dataset.
                if (!e.matches(PyExc_Exception)) throw;
                log(1, py::str("Could not publish pandasai result to the dataset registry: ") + py::str(e.value()));
            }
        }
        // Without reformatting the raw result goes into the mapping, which may be a frame or
        // another object that JSON cannot hold.
        mapping["answer_view_content"] = reformat ? dep("dw_reformat_content_as_html")(answer) : answer;
    } else {
        mapping["answer_view_content"] = translate("Sorry, I could not understand your ask.");
    }
    if (show_answers) {
        // The display form is composed for the log only: the pipeline never asks for it.
        py::object shown = dep("compose_view_content_for_nl_sentence")(ask);
        log(2, "pandasai answer view:", shown);
    }
    const long long in_tokens = token_count(usage, "input_tokens");
    const long long out_tokens = token_count(usage, "output_tokens");
    // Computed only now because it also takes the mapping, whose answer_view_content must already
    // be set.
    py::object confidence = calvet.attr(KS("compute_pandasai_confidence"))(answer, mapping);
    double pct = py::float_(confidence).cast<double>() * 100.0;
    py::dict support;
    support[translate("Answer Confidence")] =
        py::str(loaded_module("builtins").attr(KS("round"))(pct, 1)) + py::str("%");
    support[translate("Retries")] = calvet.attr(KS("get_current_answer_retries"))();
    support[translate("Answering Method")] = calvet.attr(KS("METHOD_PANDASAI"));
    support[translate("Answering Method Type")] = calvet.attr(KS("METHOD_TYPE_PROBABILISTIC"));
    support[translate("Input Tokens Consumed")] = in_tokens;
    support[translate("Output Tokens Consumed")] = out_tokens;
    // Savings are zero on this path, since an answer reused from the store has already returned
    // with its own figures.
    support[translate("Input Tokens Saved")] = 0;
    support[translate("Output Tokens Saved")] = 0;
    // The steps are formatted as HTML whatever reformat says; that switch affects only the answer
    // itself.
    mapping["steps_view_content"] = py::str("<br>") + py::str(dep("dw_reformat_content_as_html")(support)) + py::str("<br>");
    mapping["answer_confidence"] = confidence;
    mapping["saved_input_tokens"] = 0;
    mapping["saved_output_tokens"] = 0;
    mapping["consumed_input_tokens"] = in_tokens;
    mapping["consumed_output_tokens"] = out_tokens;

    // A new record needs an entity to belong to, an accepted answer and no stored record found
    // earlier for the same text.
    if (!entity.is_none() && is_answer && !found_stored) {
        py::object published_names = py::none();
        if (!published.is_none() && truthy(published)) {
            py::list one;
            one.append(published);
            published_names = one;
        }
        py::object consumed = py::none();
        if (is_named_dataset_registry(registry)) {
            py::list names;
            // The result was appended to this registry above, so its own name is left out of the
            // inputs. With sales, staff and a published result_1, the consumed names are sales and
            // staff.
            for (py::handle n : registry.attr(KS("names"))())
                if (published.is_none() || !published.equal(n)) names.append(n);
            consumed = names;
        }
        // Turning unknown values into text with str lets a mapping that holds a raw frame be
        // serialised instead of raising.
        py::object json_text = loaded_module("json").attr(KS("dumps"))(mapping, py::arg("default") = loaded_module("builtins").attr(KS("str")));
        py::object record = dep("insert_nl_answer_and_associate_connector")(
            self, entity, py::arg("nl_sentence") = cleaned, py::arg("locale") = entity.attr(KS("nl_sentence_language")),
            py::arg("nl_answer_content_json") = json_text,
            py::arg("answer_confidence") = calvet.attr(KS("compute_pandasai_confidence"))(answer, mapping),
            py::arg("answering_method_type") = calvet.attr(KS("METHOD_TYPE_PROBABILISTIC")),
            py::arg("answering_method") = calvet.attr(KS("METHOD_PANDASAI")), py::arg("published_dataset_names") = published_names,
            py::arg("consumed_dataset_names") = consumed);
        // Savings are stamped only when at least one token count is positive, so a run without
        // measured usage leaves no baseline of zeros.
        if (!record.is_none() && (in_tokens > 0 || out_tokens > 0)) {
            try {
                py::dict savings;
                // The baseline is this run's own consumption, which is why the saved counts beside
                // it are zero.
                savings["baseline_input_tokens"] = in_tokens;
                savings["baseline_output_tokens"] = out_tokens;
                savings["saved_input_tokens"] = 0;
                savings["saved_output_tokens"] = 0;
                savings["baseline_source"] = nodrin.attr(KS("BASELINE_SOURCE_MEASURED"));
                nodrin.attr(KS("stamp_nlanswer_savings"))(attr_or_none(record, "eid"), py::arg("plan_name") = py::none(),
                                                      py::arg("execution_mode") = nodrin.attr(KS("EXECUTION_MODE_PANDASAI")),
                                                      py::arg("savings") = savings, py::arg("consumed_input_tokens") = in_tokens,
                                                      py::arg("consumed_output_tokens") = out_tokens);
            } catch (py::error_already_set& e) {
                // The NL Answer has already been inserted, so an ordinary failure to stamp its
                // savings is dropped and the caller still gets the answer.
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    return py::make_tuple(mapping, is_answer);
}

}  // namespace

void bind_pandasai(py::module_& m) {
    // This loads pandasai.llm while the module is being bound, so a missing package shows up then
    // and not at the first ask.
    bind_adapter(m);
    m.def("parse_and_answer_NL_asks_via_pandasai", &answer_pandasai, py::arg("self"), py::arg("entity"),
          py::arg("LLM_VuvedEdizIrid"), py::arg("nl_asks_sentence"), py::arg("show_answers") = false,
          py::arg("shown_by_default") = true, py::arg("reformat_answers_as_HTML") = true,
          "(answer result mapping, found): the ask answered by PandasAI over the chat's datasets, with a confidence "
          "by result kind, a published DataFrame result and a recorded NL Answer.");
}

}  // namespace kestrum::quavel
