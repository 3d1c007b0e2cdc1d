// LLM token usage of a block of work: the usage-metadata totals of the chat models, else the
// token-usage records that plain-completion clients report, read by a fallback handler that a context
// variable attaches to every run configured inside the block.
#include "savings.hpp"

#include "kestrum/native/py_bridge.hpp"

#include <pybind11/eval.h>

#include <array>
#include <utility>

namespace kestrum::nodrin::savings {

namespace {

// The token-count conventions, tried in this order: (input key, output key).
constexpr std::array<std::pair<const char*, const char*>, 5> kKeyPairs{{
    {"input_tokens", "output_tokens"},
    {"prompt_tokens", "completion_tokens"},
    {"input_token_count", "generated_token_count"},
    {"prompt_token_count", "candidates_token_count"},
    {"prompt_eval_count", "eval_count"},
}};

// The first convention of which a record has either key (its input key, its output key), or -1.
int deciding_pair(const std::array<std::pair<bool, bool>, 5>& present) {
    for (std::size_t i = 0; i < present.size(); ++i) {
        // One key of the pair is enough: a record with only completion_tokens is decided as index
        // 1.
        if (present[i].first || present[i].second) return static_cast<int>(i);
    }
    return -1;
}

bool has_key(py::handle mapping, const char* key) {
    py::str k(key);
    // Plain dicts take the direct lookup; other mappings go through Python's "in". Either returns
    // -1 with an exception pending on failure.
    int r = PyDict_Check(mapping.ptr()) ? PyDict_Contains(mapping.ptr(), k.ptr())
                                        : PySequence_Contains(mapping.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::tuple zero_pair() { return py::make_tuple(0, 0); }

}  // namespace

// (input, output) of one usage record; (0, 0) for anything unusable.
py::tuple extract_tokens_from_usage_dict(py::object usage_dict) {
    try {
        if (!is_mapping(usage_dict)) return zero_pair();
        std::array<std::pair<bool, bool>, 5> present{};
        for (std::size_t i = 0; i < kKeyPairs.size(); ++i) {
            present[i] = {has_key(usage_dict, kKeyPairs[i].first), has_key(usage_dict, kKeyPairs[i].second)};
        }
        // Presence decides, not the value. A record holding input_tokens 0 and prompt_tokens 50 is
        // read by the first pair, and prompt_tokens is ignored. Reading a single pair also keeps a
        // record that states its usage in two conventions from being counted twice.
        int pair = deciding_pair(present);
        if (pair < 0) return zero_pair();
        // Either key of the pair may be absent; lenient_count() then receives None.
        py::object in = lenient_count(get_or_none(usage_dict, kKeyPairs[pair].first));
        py::object out = lenient_count(get_or_none(usage_dict, kKeyPairs[pair].second));
        return py::make_tuple(in, out);
    } catch (py::error_already_set& e) {
        // Errors raised by a record's own methods end in (0, 0), while KeyboardInterrupt and
        // SystemExit go on.
        if (!e.matches(PyExc_Exception)) throw;
        return zero_pair();
    }
}

namespace {

py::object add(py::handle left, py::handle right) {
    PyObject* r = PyNumber_Add(left.ptr(), right.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_nonzero(py::handle count) { return truthy(count); }

// The fallback handler's end of an LLM run: the first candidate record with a non-zero count is added.
void legacy_on_llm_end(py::object self, py::object response, py::kwargs) {
    // The handler runs inside the caller's LLM run, so an unexpected response shape is swallowed
    // here and costs a measurement, not the run.
    try {
        py::list candidates;
        py::object llm_output = py::getattr(response, "llm_output", py::none());
        if (is_mapping(llm_output)) {
            // A nested token_usage record is taken in place of its container; without one,
            // llm_output itself is tried as the record.
            if (has_key(llm_output, "token_usage")) {
                candidates.append(llm_output[py::str("token_usage")]);
            } else {
                candidates.append(llm_output);
            }
        }
        py::object generations = py::getattr(response, "generations", py::none());
        if (truthy(generations)) {
            // The generations are a list of lists: one group per prompt, each holding that
            // prompt's candidates.
            for (py::handle group : generations) {
                if (!truthy(group)) continue;
                for (py::handle generation : group) {
                    py::object info = py::getattr(generation, "generation_info", py::none());
                    if (is_mapping(info)) candidates.append(info);
                }
            }
        }
        // Stops at the first record with a count, because clients may report the same usage in
        // both places. With 12 and 5 in llm_output and again in a generation's info, the counters
        // grow by 12 and 5, not by 24 and 10.
        for (py::handle candidate : candidates) {
            py::tuple counts = extract_tokens_from_usage_dict(py::reinterpret_borrow<py::object>(candidate));
            if (is_nonzero(counts[0]) || is_nonzero(counts[1])) {
                // Read and written with the GIL held throughout: runs ending on other threads wait.
                self.attr("input_tokens") = add(self.attr("input_tokens"), counts[0]);
                self.attr("output_tokens") = add(self.attr("output_tokens"), counts[1]);
                return;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void legacy_init(py::object self) {
    // super() without arguments needs a class body, which this function lacks, so the class is
    // fetched by name and passed explicitly.
    py::object cls = state("_LegacyLLMTokenUsageCallbackHandler");
    py::module_::import("builtins").attr("super")(cls, self).attr("__init__")();
    // Set on the instance, so each capture block counts from zero in a handler of its own.
    self.attr("input_tokens") = 0;
    self.attr("output_tokens") = 0;
}

// The class is created at run time because its base comes from langchain_core, which may not be
// installed; bind_token_capture() calls this only after the import has succeeded.
py::object make_handler_class(const py::object& base) {
    py::module_ builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__module__"] = py::str(kModuleName);
    ns["__qualname__"] = py::str("_LegacyLLMTokenUsageCallbackHandler");
    ns["__doc__"] = py::str(
        "Adds up the token-usage records that plain-completion LLM clients report (in the LLM output or in "
        "a generation's info), one record per run.");
    py::object cls = builtins.attr("type")("_LegacyLLMTokenUsageCallbackHandler", py::make_tuple(base), ns);
    // pybind11 takes any function named __init__ for a constructor of its own types, so the
    // constructor is a Python shim over the C++ body.
    py::dict shim_globals;
    shim_globals["__builtins__"] = builtins;
    shim_globals["__name__"] = py::str(kModuleName);
    // The shim finds the C++ body through these globals, which the function keeps alive for as
    // long as the class uses it.
    shim_globals["_legacy_handler_init"] = py::cpp_function(&legacy_init, py::name("_legacy_handler_init"));
    py::exec(R"(
def __init__(self):
    _legacy_handler_init(self)
)",
             shim_globals);
    py::object init = shim_globals["__init__"];
    init.attr("__qualname__") = py::str("_LegacyLLMTokenUsageCallbackHandler.__init__");
    py::setattr(cls, "__init__", init);
    py::setattr(cls, "on_llm_end",
                py::cpp_function(&legacy_on_llm_end, py::name("on_llm_end"), py::is_method(cls), py::arg("response"),
                                 py::doc("Adds the run's first non-zero token-usage record to the counters.")));
    return cls;
}

// One block of capture_token_usage().
struct TokenCapture {
    // The same dict object is handed out on entry and filled on exit, which is how the variable of
    // the with statement comes to show the totals.
    py::dict usage;
    // Never set back, so each object serves a single block.
    bool entered = false;
    bool measuring = false;  // the usage-metadata callback was obtained
    // None when the fallback machinery is unavailable; fill_totals() then has only the usage
    // metadata to go by.
    py::object handler = py::none();
    py::object var = py::none();
    // Not None exactly while the handler is set in the context variable. Resetting with it
    // restores the previous value, so after a nested block the outer block's handler is active
    // again.
    py::object var_token = py::none();
    // The bound exit method of the metadata callback, kept from entry so that capture_exit() can
    // close it.
    py::object metadata_exit = py::none();
    py::object metadata_handler = py::none();

    TokenCapture() {
        // Both keys exist from the start, so code that reads them inside the block, or after a
        // failed measurement, gets 0 and not a KeyError.
        usage["input_tokens"] = 0;
        usage["output_tokens"] = 0;
    }
};

py::object capture_enter(TokenCapture& self) {
    if (self.entered) {
        native::raise_python(PyExc_RuntimeError, "a token capture block is entered once");
    }
    // Set before anything can fail, so an entry that raised cannot be tried again on the same
    // object.
    self.entered = true;
    py::object get_callback;
    try {
        get_callback = py::module_::import("langchain_core.callbacks").attr("get_usage_metadata_callback");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return self.usage;  // nothing to measure with: the totals stay 0
    }
    // The flag is true only when the class, the variable and the hook are all in place, so the
    // lookups below need no checks of their own.
    if (truthy(state("_LEGACY_TOKEN_CAPTURE_AVAILABLE"))) {
        self.handler = state("_LegacyLLMTokenUsageCallbackHandler")();
        self.var = state("_legacy_llm_token_usage_var");
        // From here on, runs configured in this context pick up the handler through the hook
        // registered in bind_token_capture().
        self.var_token = self.var.attr("set")(self.handler);
    }
    try {
        py::object context = get_callback();
        py::object type = py::type::of(context);
        py::object enter = type.attr("__enter__");
        // Looked up on the type, as the with statement does.
        self.metadata_exit = type.attr("__exit__").attr("__get__")(context, type);
        self.metadata_handler = enter(context);
    } catch (py::error_already_set&) {
        // The block does not run: the fallback handler is not left active.
        if (!self.var_token.is_none()) {
            try {
                self.var.attr("reset")(self.var_token);
            } catch (py::error_already_set& e) {
                // A failing reset is dropped so that the caller sees the original error, rethrown
                // below.
                if (!e.matches(PyExc_Exception)) throw;
            }
            self.var_token = py::none();
        }
        throw;
    }
    // Set only once the callback has been entered; capture_exit() takes it as leave to use
    // metadata_handler and metadata_exit.
    self.measuring = true;
    return self.usage;
}

// The usage metadata has priority and the fallback counters replace it only when both sums are 0.
// They are not added together, since a run seen by both would count twice.
void fill_totals(TokenCapture& self) {
    py::object in = py::int_(0);
    py::object out = py::int_(0);
    py::object per_model = self.metadata_handler.attr("usage_metadata");
    // Holds one record per model name. Models with 100/20 and 50/5 tokens give 150 and 25, and the
    // fallback is then not consulted.
    if (truthy(per_model)) {
        for (py::handle entry : per_model.attr("values")()) {
            in = add(in, lenient_count(get_or_none(entry, "input_tokens")));
            out = add(out, lenient_count(get_or_none(entry, "output_tokens")));
        }
    }
    py::int_ zero(0);
    if (in.equal(zero) && out.equal(zero) && !self.handler.is_none()) {
        in = self.handler.attr("input_tokens");
        out = self.handler.attr("output_tokens");
    }
    // Written only after all the reading is done, so an error on the way leaves both totals at
    // their initial 0.
    self.usage["input_tokens"] = in;
    self.usage["output_tokens"] = out;
}

py::object capture_exit(TokenCapture& self, py::object exc_type, py::object exc, py::object traceback) {
    // Covers entry without langchain_core as well as a second exit. False lets an exception from
    // the block carry on.
    if (!self.measuring) return py::bool_(false);
    self.measuring = false;
    try {
        // Has to run before the handlers are released below, since it reads both of them. A
        // failure is logged and does not replace the outcome of the block.
        fill_totals(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string reason = error_text(e);
        try {
            log_line("⚠️ Token usage capture failed: " + reason, "YELLOW");
        } catch (py::error_already_set& e2) {
            // Even a failing log call must not stop the cleanup that follows.
            if (!e2.matches(PyExc_Exception)) throw;
        }
    }
    if (!self.var_token.is_none()) {
        try {
            // ContextVar.reset raises ValueError when the block is left in another context than it
            // was entered in; that is ignored so that the metadata callback still gets closed.
            self.var.attr("reset")(self.var_token);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        self.var_token = py::none();
    }
    // Moved to a local first, so the object has let go of its callbacks even if closing raises.
    py::object close = self.metadata_exit;
    self.metadata_exit = py::none();
    self.metadata_handler = py::none();
    self.handler = py::none();
    // The callback's own answer is returned, so it decides, as in any with statement, whether an
    // exception from the block is suppressed.
    return close(exc_type, exc, traceback);
}

}  // namespace

void bind_token_capture(py::module_& m) {
    // Built from the same table that the C++ code reads, so the two agree; rebinding the Python
    // attribute does not change the extraction.
    py::list pairs;
    for (const auto& [in, out] : kKeyPairs) pairs.append(py::make_tuple(in, out));
    m.attr("_TOKEN_USAGE_KEY_PAIRS") = py::tuple(pairs);

    // The fallback machinery: any failure leaves the module usable with the usage metadata alone.
    m.attr("_LEGACY_TOKEN_CAPTURE_AVAILABLE") = false;
    // Keeps a variable that is already there if the binding runs again on the same module, and
    // otherwise makes sure that the name exists even when the steps below fail.
    if (!py::hasattr(m, "_legacy_llm_token_usage_var")) m.attr("_legacy_llm_token_usage_var") = py::none();
    try {
        py::object context_var = py::module_::import("contextvars").attr("ContextVar");
        py::object base = py::module_::import("langchain_core.callbacks.base").attr("BaseCallbackHandler");
        py::object register_hook = py::module_::import("langchain_core.tracers.context").attr("register_configure_hook");
        m.attr("_LegacyLLMTokenUsageCallbackHandler") = make_handler_class(base);
        // The default None means that outside a capture block the hook finds no handler to attach.
        py::object var = context_var("legacy_llm_token_usage_callback", py::arg("default") = py::none());
        m.attr("_legacy_llm_token_usage_var") = var;
        // The second argument marks the handler as inheritable, so child runs of a chain report to
        // it too.
        register_hook(var, true);
        // Comes last: if any step above raises, the flag stays false and capture_enter() leaves
        // the fallback out.
        m.attr("_LEGACY_TOKEN_CAPTURE_AVAILABLE") = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }

    // Bound without a constructor, so Python code obtains an instance only through
    // capture_token_usage().
    py::class_<TokenCapture>(m, "_TokenUsageCapture",
                             "One capture_token_usage() block: entering gives the usage mapping, leaving fills it.")
        .def("__enter__", &capture_enter)
        .def("__exit__", &capture_exit, py::arg("exc_type"), py::arg("exc"), py::arg("traceback"));
    // Returns a new object per call, as the single-use rule in capture_enter() requires.
    m.def(
        "capture_token_usage", [] { return TokenCapture(); },
        "Measures the LLM tokens of the block: `with capture_token_usage() as usage:` and, after the block, "
        "usage['input_tokens'] and usage['output_tokens'].");
    m.def("_extract_tokens_from_usage_dict", &extract_tokens_from_usage_dict, py::arg("usage_dict"),
          "(input tokens, output tokens) of one usage record, by the first convention it uses; (0, 0) for "
          "anything unusable.");
}

}  // namespace kestrum::nodrin::savings
