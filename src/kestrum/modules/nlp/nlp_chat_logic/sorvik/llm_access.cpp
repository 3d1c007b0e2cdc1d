// The configured provider's LLM clients: the chat and PandasAI clients are built once per process and
// kept in this module's namespace (their presence is the cache test); reasoning clients are built per call.
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

const std::string kRule67(67, '_');

// Looked up in the module namespace on each call, so a name rebound there takes effect at the next
// use; an absent name raises KeyError.
py::object ns_get(const char* name) { return namespace_dict()[name]; }

// dw_log(1, values..., text_color=colour): errors reach the caller.
template <class... Values>
void log_line(const char* colour, Values&&... values) {
    py::object dw_log = ns_get("dw_log");
    // Without a colour the keyword is left out altogether, so dw_log's own default for text_color
    // applies.
    if (colour) {
        dw_log(1, std::forward<Values>(values)..., py::arg("text_color") = colour);
    } else {
        dw_log(1, std::forward<Values>(values)...);
    }
}

// Levels are set on loggers found by name, which hold for the whole process, not just for the
// client about to be built. getLogger creates a missing logger, so none of these libraries has to
// be imported first. Only the reasoning path asks for httpx as well; the chat path leaves its
// level as it is.
void quiet_client_loggers(bool with_httpx) {
    py::module_ logging = py::module_::import("logging");
    py::object get = logging.attr(KS("getLogger"));
    get("openai").attr(KS("setLevel"))(logging.attr(KS("WARNING")));
    get("ibm_watsonx_ai").attr(KS("setLevel"))(logging.attr(KS("ERROR")));
    get("httpcore").attr(KS("setLevel"))(logging.attr(KS("WARNING")));
    if (with_httpx) get("httpx").attr(KS("setLevel"))(logging.attr(KS("WARNING")));
}

// The config is kept whole beside the three values because the client factories take it as their
// last argument. All four stay Python objects, so a factory receives the temperature in whatever
// type the config holds.
struct LlmSettings {
    py::object config, type, model, temperature;
};

// Section LLM read by item access: a missing section or key raises KeyError to the caller.
LlmSettings read_chat_settings() {
    py::object config = ns_get("dw_obtain_config")();
    py::object section = config[py::str("LLM")];
    return {config, section[py::str("llm_type")], section[py::str("llm_model")], section[py::str("llm_temperature")]};
}

// True for Exception and its subclasses only. KeyboardInterrupt and SystemExit derive from
// BaseException directly, so the handlers that test this rethrow them instead of turning them into
// a failed result.
bool is_ordinary_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::tuple obtain_llm_api_key(const py::object& llm_type) {
    log_line(nullptr, "Obtaining LLM API Key for LLM of type:", llm_type);
    log_line(nullptr, kRule67);
    py::object spec = ns_get("get_provider_spec")(llm_type);
    // A provider that needs no key counts as found with None for the key, so callers testing the
    // flag go on to build its client.
    if (!py::bool_(spec.attr(KS("requires_api_key")))) return py::make_tuple(py::none(), true);
    py::object environ = py::module_::import("os").attr(KS("environ"));
    // The primary variable comes first, then the aliases in the provider's order; the first one
    // present in the environment wins.
    py::list candidates;
    py::object primary = spec.attr(KS("api_key_env_var"));
    candidates.append(primary);
    for (auto alias : spec.attr(KS("api_key_env_var_aliases"))) candidates.append(alias);
    for (auto name : candidates) {
        // os.environ raises TypeError when asked about a key that is not a string, so a provider
        // without a primary variable must be skipped here, not looked up.
        if (name.is_none()) continue;
        if (environ.contains(name)) return py::make_tuple(environ[name], true);
    }
    std::string message = "Cannot find an environment variable " + std::string(py::str(primary)) + " containing the " +
                          std::string(py::str(spec.attr(KS("label")))) +
                          " API Key string, please set it in the Operating System environment.";
    log_line(nullptr, message);
    return py::make_tuple(py::none(), false);
}

// The cached client and its flag, or nothing when the cache names are absent (a removal between the
// two reads counts as absent, so the caller rebuilds).
bool cached(const char* client_name, const char* flag_name, py::object& client, py::object& flag) {
    py::dict ns = namespace_dict();
    // None cannot mark absence here, since it is a valid cached client: it is stored when no key
    // was found. Ellipsis is never stored by the builders, so getting it back means the name is
    // not there.
    py::object missing = py::module_::import("builtins").attr(KS("Ellipsis"));
    client = ns.attr(KS("get"))(client_name, missing);
    if (client.is(missing)) return false;
    flag = ns.attr(KS("get"))(flag_name, missing);
    return !flag.is(missing);
}

py::tuple obtain_chat_llm() {
    // Settings are read even when the client is cached, so a missing LLM section raises on every
    // call. A changed model or temperature does not rebuild a cached client; both names, or either
    // one, must be removed from the namespace for that.
    LlmSettings s = read_chat_settings();
    py::object client, flag;
    if (!cached("chat_llm", "_chat_llm_got_api_key", client, flag)) {
        log_line(nullptr, "");
        log_line(nullptr, kRule67);
        log_line("BLUE", "Obtaining Chat LLM of type:", s.type, s.model);
        log_line(nullptr, kRule67);
        quiet_client_loggers(false);
        py::tuple key = obtain_llm_api_key(s.type);
        flag = key[1];
        if (py::bool_(flag)) {
            py::object spec = ns_get("get_provider_spec")(s.type);
            client = spec.attr(KS("chat_factory"))(s.model, s.temperature, key[0], s.config);
        } else {
            // The failure is cached like a success: later calls return None and a false flag
            // without searching the environment again.
            client = py::none();
        }
        py::dict ns = namespace_dict();
        // The flag goes in before the client, while cached() reads the client first. A thread that
        // finds a newly stored client therefore finds its flag too.
        ns["_chat_llm_got_api_key"] = flag;
        ns["chat_llm"] = client;
    }
    // Read back so that overlapping builds return the client stored last; the local one serves if
    // the name was removed in the meantime.
    py::object current = namespace_dict().attr(KS("get"))("chat_llm", client);
    return py::make_tuple(current, flag, s.type);
}

py::tuple obtain_chat_lrm() {
    py::object config = ns_get("dw_obtain_config")();
    py::object section = config[py::str("LLM")];
    py::object lrm_type = section[py::str("lrm_type")];
    py::object lrm_model = section[py::str("lrm_model")];
    log_line(nullptr, "");
    log_line(nullptr, kRule67);
    log_line("BLUE", "Obtaining Chat LRM of type: " + std::string(py::str(lrm_type)) + " | Model: " +
                         std::string(py::str(lrm_model)));
    log_line(nullptr, kRule67);
    quiet_client_loggers(true);
    // Config and key lookup stand outside the try, so their errors reach the caller; only failures
    // from here on become a (None, false, type) result.
    py::tuple key = obtain_llm_api_key(lrm_type);
    try {
        py::object registry = ns_get("PROVIDER_REGISTRY");
        // The normalised name, for example " OpenAI " made "openai", only decides whether the
        // warning is logged. The spec itself is fetched with lrm_type as configured.
        py::object normalised = py::str(lrm_type).attr(KS("strip"))().attr(KS("lower"))();
        if (!registry.contains(normalised)) {
            log_line("YELLOW", "Unknown LRM type '" + std::string(py::str(lrm_type)) + "', defaulting to OpenAI.");
        }
        py::object spec = ns_get("get_provider_spec")(lrm_type);
        py::object factory = spec.attr(KS("lrm_factory"));
        if (factory.is_none()) factory = spec.attr(KS("chat_factory"));
        // The temperature is fixed at 0.2 here; llm_temperature from the config is not used. The
        // factory also runs when no key was found, with None as the key, and key[1] tells the
        // caller so.
        py::object client = factory(lrm_model, 0.2, key[0], config);
        return py::make_tuple(client, key[1], lrm_type);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        std::string text = py::str(e.value());
        log_line("RED", "❌ Critical Error initializing LRM: " + text);
        return py::make_tuple(py::none(), false, lrm_type);
    }
}

py::tuple obtain_pandasai_llm() {
    LlmSettings s = read_chat_settings();
    py::object client, flag;
    if (!cached("pandasai_llm", "_pandasai_llm_got_api_key", client, flag)) {
        log_line("BLUE", "Obtaining pandasai LLM of type:", s.type, s.model);
        log_line(nullptr, kRule67);
        py::tuple key = obtain_llm_api_key(s.type);
        py::object spec = ns_get("get_provider_spec")(s.type);
        py::object factory = spec.attr(KS("pandasai_factory"));
        // Both a key and a PandasAI factory are needed; lacking either leads to the OpenAI
        // fallback, but only a missing factory logs the warning below.
        if (py::bool_(key[1]) && !factory.is_none()) {
            client = factory(s.model, s.temperature, key[0], s.config);
            flag = py::bool_(true);
        } else {
            if (factory.is_none()) {
                log_line("YELLOW", "PandasAI has no client for provider '" + std::string(py::str(s.type)) +
                                       "' -- falling back to OpenAI for PandasAI answering if available.");
            }
            // When llm_type is already openai and its key was missing, this repeats the same
            // lookup and ends with None and false.
            py::tuple openai_key = obtain_llm_api_key(py::str("openai"));
            if (py::bool_(openai_key[1])) {
                py::object openai = ns_get("PROVIDER_REGISTRY")[py::str("openai")];
                // The configured model name belongs to the other provider, so the module's
                // fallback name replaces it; temperature and config are still passed on.
                client = openai.attr(KS("pandasai_factory"))(ns_get("_PANDASAI_FALLBACK_MODEL"), s.temperature,
                                                         openai_key[0], s.config);
                flag = py::bool_(true);
            } else {
                client = py::none();
                flag = py::bool_(false);
            }
        }
        py::dict ns = namespace_dict();
        ns["_pandasai_llm_got_api_key"] = flag;
        ns["pandasai_llm"] = client;
    }
    py::object current = namespace_dict().attr(KS("get"))("pandasai_llm", client);
    return py::make_tuple(current, flag);
}

py::object ask_the_llm(const py::object& llm_ask) {
    // Outside the try: a config or factory error reaches the caller, whereas a failed invoke gives
    // an empty text. A None client ends there too, because None has no invoke attribute.
    py::tuple chat = obtain_chat_llm();
    py::object answer;
    try {
        py::object result = chat[0].attr(KS("invoke"))(llm_ask);
        // A result without a content attribute, such as a plain string, is itself the answer.
        answer = py::hasattr(result, KS("content")) ? py::object(result.attr(KS("content"))) : result;
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        py::object error = e.value();
        log_line(nullptr, "An exception occurred in execute_info_type_commands info_about_concept.");
        log_line(nullptr, error);
        answer = py::str("");
    }
    log_line(nullptr, answer);
    return answer;
}

}  // namespace

void bind_llm_access(py::module_& m) {
    m.attr(KS("_PANDASAI_FALLBACK_MODEL")) = "gpt-4o-mini";
    m.def("obtain_llm_api_key", &obtain_llm_api_key, py::arg("llm_type") = "openai",
          "The provider's credential from the environment: (key or None, found).");
    m.def("obtain_chat_llm", &obtain_chat_llm,
          "The configured chat client, built once per process: (client or None, found, llm_type).");
    m.def("obtain_chat_lrm", &obtain_chat_lrm,
          "A new reasoning client of the configured provider: (client or None, found, lrm_type).");
    m.def("obtain_pandasai_llm", &obtain_pandasai_llm,
          "The PandasAI client, built once per process (falling back to OpenAI): (client or None, usable).");
    // The agent tool: the function under the LangChain tool decorator bound at load (the docstring's
    // signature line names its parameter), and the module's tool list holding it.
    m.def("ask_the_llm", &ask_the_llm, py::arg("llm_ask"),
          "Ask the configured chat LLM a question and return the text of its answer (\"\" on failure).");
    // The order matters: the plain function must be bound before the decorator can take it, and
    // the tool then replaces it under the same name. The list below holds that same tool object.
    py::object ask_tool = m.attr(KS("tool"))(m.attr(KS("ask_the_llm")));
    m.attr(KS("ask_the_llm")) = ask_tool;
    py::list tools;
    tools.append(ask_tool);
    m.attr(KS("nlp_tools")) = tools;
}

}  // namespace kestrum::sorvik
