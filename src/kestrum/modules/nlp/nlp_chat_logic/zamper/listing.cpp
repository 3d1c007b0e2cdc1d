// list_models: the models of one provider, live (fresh or from the six-hour cache) or suggested.
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "zamper.hpp"

namespace kestrum::zamper {

namespace {

using py::arg;

// Builds a Python dataclass at load time. The order of the fields is the order of the
// constructor's arguments, on which the positional calls in list_models depend, and the two fields
// without a default must come first or dataclasses raises.
py::object make_result_type(const py::module_& m) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::module_ builtins = py::module_::import("builtins");
    py::object field = dataclasses.attr("field");
    py::list fields;
    fields.append(py::make_tuple("provider", builtins.attr("str")));
    fields.append(py::make_tuple("source", builtins.attr("str")));
    // A factory gives each result its own list; dataclasses refuses a plain list as a default.
    fields.append(py::make_tuple("models", builtins.attr("list"), field(arg("default_factory") = builtins.attr("list"))));
    fields.append(py::make_tuple("note", py::module_::import("typing").attr("Optional")[builtins.attr("str")],
                                 field(arg("default") = py::none())));
    py::dict ns;
    ns["__doc__"] = "The models of one provider, where they came from (live or fallback) and why.";
    py::object made = dataclasses.attr("make_dataclass")("ModelListResult", fields, arg("namespace") = ns);
    // pickle finds a class by its __module__ and name, so the class has to carry the name of the
    // module that holds it.
    made.attr("__module__") = native::module_name(m);
    return made;
}

// Looks `_` up at each call, so a note is translated when the result is built and not at import.
py::object translate(const char* text) { return state("_")(text); }

// A new list of the items (py::list of a list would be the same list).
py::list list_copy(py::handle items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (!copy) throw py::error_already_set();
    // PySequence_List returns a new reference, so it is stolen; borrowing it would leak the list.
    return py::reinterpret_steal<py::list>(copy);
}

py::object now() { return py::module_::import("time").attr("time")(); }

// The failure text with every occurrence of the key masked (an empty key masks nothing).
std::string masked(std::string text, const py::object& api_key) {
    if (api_key.is_none()) return text;
    std::string key = py::str(api_key);
    if (key.empty()) return text;
    // The search goes on after the three asterisks just written. With key "ab", "xabyab" becomes
    // "x***yab", the search resumes at 4 and the result is "x***y***". Without the +3, a key of
    // "*" would match its own mask and loop forever.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) text.replace(at, key.size(), "***");
    return text;
}

// An unknown provider raises KeyError; a known one that can't be listed gets the fallback result
// with a note. The cache is tried before the API key is looked up, so a fresh entry is served
// without needing a key.
py::object list_models(const py::object& provider, const py::object& force_refresh) {
    std::string normalised;
    if (!provider.is_none() && py::bool_(provider)) normalised = py::str(py::str(provider).attr("strip")().attr("lower")());
    py::str id(normalised);
    if (!state("PROVIDER_REGISTRY").contains(id)) {
        native::raise_python(PyExc_KeyError, "Unknown provider '" + std::string(py::str(provider)) + "'");
    }
    py::object spec = state("get_provider_spec")(id);
    py::object result_type = state("ModelListResult");
    // Built up front because three later exits return it, each after setting its own note.
    py::object fallback = result_type(id, "fallback", py::list(spec.attr("static_models")));

    py::object fetcher = state("_LIST_MODELS_FNS").attr("get")(id);
    if (!py::bool_(spec.attr("supports_live_model_listing")) || fetcher.is_none()) {
        fallback.attr("note") = translate("Live model list unavailable for this provider; showing suggested models.");
        return fallback;
    }
    py::object cache = state("_MODEL_LIST_CACHE");
    py::object lock = state("_MODEL_LIST_CACHE_LOCK");
    // force_refresh skips the cache read alone; a successful fetch is still stored below.
    if (!py::bool_(force_refresh)) {
        py::object entry;
        // The lock covers the dict access and not the HTTP request, so a slow provider doesn't
        // block the others. Two callers may therefore fetch the same list at once, and the later
        // store wins. Both the normal and the error path must release it, or the next caller would
        // wait forever.
        lock.attr("acquire")();
        try {
            entry = cache.attr("get")(id);
        } catch (...) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
        if (!entry.is_none()) {
            py::tuple pair = entry;
            // An entry is (models, time stored). With 21600 seconds to live, a list stored at 1000
            // is served at 22599 (age 21599) and fetched again at 22600.
            double age = py::float_(now()).cast<double>() - pair[1].cast<double>();
            // The caller gets a list of its own: what it does to it never reaches the cached one.
            if (age < state("_CACHE_TTL_SECONDS").cast<double>()) return result_type(id, "live", list_copy(pair[0]));
        }
    }
    py::object api_key = py::none();
    if (py::bool_(spec.attr("requires_api_key"))) {
        py::tuple found = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.sorvik").attr("obtain_llm_api_key")(id);
        if (!py::bool_(found[1])) {
            fallback.attr("note") = translate("Live model list unavailable: no API key configured for this provider.");
            return fallback;
        }
        api_key = found[0];
    }
    py::object config = state("dw_obtain_config")();
    py::object models;
    try {
        models = fetcher(api_key, config);
        // Raised inside the try, so an empty answer takes the same path as a failed request and is
        // not cached.
        if (!py::bool_(models)) native::raise_python(PyExc_ValueError, "empty model list");
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception and must pass through.
        if (!e.matches(PyExc_Exception)) throw;
        // The error text may quote the key, so it is masked before it is logged. The note shown to
        // the user is a fixed text without the error.
        std::string text = masked(py::str(e.value()), api_key);
        state("dw_log")(1, "Model listing for provider '" + normalised + "' failed, falling back to suggested models: " + text,
                        arg("text_color") = "YELLOW");
        fallback.attr("note") = translate("Live model list unavailable right now; showing suggested models.");
        return fallback;
    }
    lock.attr("acquire")();
    try {
        // The time is taken after the fetch, so the age counts from the arrival of the list.
        // Failures store nothing, so the next call tries the provider again.
        cache[id] = py::make_tuple(list_copy(models), now());
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return result_type(id, "live", list_copy(models));
}

}  // namespace

// The module as importing it gives it (its sys.modules entry once loaded).
py::object state(const char* name) { return native::loaded_module(kModuleName).attr(name); }

void bind_listing(py::module_& m) {
    m.attr("ModelListResult") = make_result_type(m);
    // In seconds: 6 * 3600 = 21600.
    m.attr("_CACHE_TTL_SECONDS") = 21600;
    m.attr("_HTTP_TIMEOUT_SECONDS") = 10;
    m.attr("_MODEL_LIST_CACHE") = py::dict();
    m.attr("_MODEL_LIST_CACHE_LOCK") = py::module_::import("threading").attr("Lock")();

    // The keys must be in lower case, since list_models looks up the trimmed, lower-cased id. A
    // provider missing here gets its suggested models.
    py::dict fns;
    fns["openai"] = m.attr("_fetch_openai_models");
    fns["watsonx"] = m.attr("_fetch_watsonx_models");
    fns["anthropic"] = m.attr("_fetch_anthropic_models");
    fns["ollama"] = m.attr("_fetch_ollama_models");
    py::object make = m.attr("_make_openai_compatible_fetch");
    fns["deepseek"] = make("deepseek_base_url", "https://api.deepseek.com/v1");
    fns["qwen"] = make("qwen_base_url", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1");
    fns["kimi"] = make("kimi_base_url", "https://api.moonshot.ai/v1");
    fns["gemini"] = m.attr("_fetch_gemini_models");
    fns["mistral"] = m.attr("_fetch_mistral_models");
    m.attr("_LIST_MODELS_FNS") = fns;

    m.def("list_models", &list_models, arg("provider"), arg("force_refresh") = false,
          "The models of a provider: live (six-hour cache) or the suggested ones, with a note saying why.");
}

}  // namespace kestrum::zamper
