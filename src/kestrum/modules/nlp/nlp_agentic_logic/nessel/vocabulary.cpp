// The answering-method buckets (their execution modes, labels and colours), the series keys the
// aggregations produce, the empty-state message, and the money rates and currency of the settings.
#include "nessel.hpp"

#include <array>

namespace kestrum::nessel {

namespace {

// Each row describes one way of answering, and bind_vocabulary spreads the rows over module
// attributes: the order, the execution modes, the colours and the English labels. The functions in
// between do not read this table when called; they fetch those attributes by name through state().
// The attributes must therefore be set before a label, mode or series key is asked for. The money
// functions work the same way, with the compiled-in constants as a last resort when the settings
// cannot be read.
struct Bucket {
    const char* key;
    const char* mode_constant;  // the name of its execution-mode constant
    const char* mode_module;    // the deliverable that defines it
    const char* label;
    std::array<const char*, 4> colours;  // used_in, used_out, saved_in, saved_out
};

constexpr const char* kNodrin = "nodrin";
constexpr const char* kVarrick = "varrick";

// The row order becomes _BUCKET_ORDER and so fixes the order of labels and series keys. The array
// size must match the number of rows: a size set too high still compiles and leaves rows of null
// pointers.
const std::array<Bucket, 6> kBuckets{{
    {"native", "EXECUTION_MODE_NATIVE_NL_QUERY", kVarrick, "Native SVO/SRO",
     {"#1677ff", "#69b1ff", "#0958d9", "#91caff"}},
    {"detplan", "EXECUTION_MODE_FULL_DETERMINISTIC", kNodrin, "Deterministic Plan",
     {"#52c41a", "#95de64", "#389e0d", "#b7eb8f"}},
    {"toolchain", "EXECUTION_MODE_MERRIT", kNodrin, "Deterministic Tool-Chaining",
     {"#13c2c2", "#5cdbd3", "#08979c", "#87e8de"}},
    {"hybrid", "EXECUTION_MODE_AGENTIC_PLANNER_DETERMINISTIC", kNodrin, "Hybrid (Agentic + Deterministic)",
     {"#fa8c16", "#ffc069", "#d46b08", "#ffd591"}},
    {"workflow", "EXECUTION_MODE_WORKFLOW_AGENT", kNodrin, "Probabilistic (Workflow Agent)",
     {"#722ed1", "#b37feb", "#531dab", "#d3adf7"}},
    {"direct_llm", "EXECUTION_MODE_DIRECT_LLM", kNodrin, "Direct LLM", {"#eb2f96", "#ff85c0", "#c41d7f", "#ffadd2"}},
}};

// Paired by index with Bucket::colours, so both must keep the same order. For "native", index 2
// joins "saved_in" to "#0958d9".
const std::array<const char*, 4> kRoles{"used_in", "used_out", "saved_in", "saved_out"};

// Published as module defaults, and also returned directly when reading the settings raises.
constexpr double kDefaultInputRate = 5e-7;
constexpr double kDefaultOutputRate = 1.5e-6;
constexpr const char* kDefaultCurrency = "USD";

const std::array<std::pair<const char*, const char*>, 12> kSymbols{{
    {"USD", "$"}, {"EUR", "€"}, {"GBP", "£"}, {"JPY", "¥"}, {"CNY", "¥"}, {"CHF", "CHF "},
    {"CAD", "CA$"}, {"AUD", "A$"}, {"INR", "₹"}, {"BRL", "R$"}, {"MXN", "MX$"}, {"KRW", "₩"},
}};

constexpr const char* kEmptyMessage =
    "No executions with token-savings data yet across native, deterministic, hybrid, or workflow-agent answers.";

// The reader is the name of the config method to call, "getfloat" or "get", so one helper serves
// numbers and text. Errors pass through to the caller, which picks its own default.
py::object nlp_setting(const char* reader, const char* key, py::object fallback) {
    py::object config = state("dw_obtain_config")();
    return config.attr(reader)("nlp", key, py::arg("fallback") = fallback);
}

// Both rates are read in one try block, so they stand or fall together. If the input rate reads as
// 2e-6 but the output rate raises, the result is the default pair 5e-7 and 1.5e-6, not a mix.
py::tuple get_monetary_rates() {
    try {
        py::object in = nlp_setting("getfloat", "estimate_monetary_value_per_input_token",
                                    state("_DEFAULT_MONETARY_VALUE_PER_INPUT_TOKEN"));
        py::object out = nlp_setting("getfloat", "estimate_monetary_value_per_output_token",
                                     state("_DEFAULT_MONETARY_VALUE_PER_OUTPUT_TOKEN"));
        return py::make_tuple(py::float_(in), py::float_(out));
    } catch (py::error_already_set& e) {
        // Exceptions outside Exception, such as KeyboardInterrupt, go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "⚠️ Could not read monetary rates, using defaults: " + error_text(e), "YELLOW");
        return py::make_tuple(py::float_(kDefaultInputRate), py::float_(kDefaultOutputRate));
    }
}

py::object get_monetary_currency() {
    try {
        py::object value = nlp_setting("get", "estimate_monetary_value_currency", py::str(kDefaultCurrency));
        // An empty setting is present, so the fallback does not apply to it; this line replaces it
        // with the module default. A value such as " eur " then becomes "EUR".
        if (!truthy(value)) value = state("_DEFAULT_MONETARY_VALUE_CURRENCY");
        return value.attr("strip")().attr("upper")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str(kDefaultCurrency);
    }
}

py::object get_monetary_currency_symbol() {
    // A code without an entry serves as its own symbol with a space behind it, so "SEK" gives "SEK
    // ".
    py::object code = state("get_monetary_currency")();
    py::object symbol = state("_CURRENCY_SYMBOLS").attr("get")(code);
    if (!symbol.is_none()) return symbol;
    return code + py::str(" ");
}

py::object bucket_key_for_mode(py::object mode) {
    py::dict modes = state("_BUCKET_KEY_TO_EXECUTION_MODE");
    for (auto item : modes) {
        // Compares with Python equality and returns the first match in insertion order, which is
        // the bucket order.
        if (py::reinterpret_borrow<py::object>(item.second).equal(mode)) return py::reinterpret_borrow<py::object>(item.first);
    }
    return py::none();
}

py::dict english_labels() {
    py::dict labels;
    for (const auto& b : kBuckets) labels[b.key] = b.label;
    return labels;
}

py::list series_keys_of_buckets() {
    py::list keys;
    for (py::handle bucket : state("_BUCKET_ORDER")) {
        std::string b = py::str(bucket);
        // The percent sign marks where the bucket key goes: "native" yields used_native_in,
        // used_native_out, saved_native_in and saved_native_out. Six buckets with four keys each,
        // plus the two baseline totals, make 26.
        for (const char* pattern : {"used_%_in", "used_%_out", "saved_%_in", "saved_%_out"}) {
            std::string key(pattern);
            key.replace(key.find('%'), 1, b);
            keys.append(py::str(key));
        }
    }
    keys.append("baseline_input_total");
    keys.append("baseline_output_total");
    return keys;
}

// Translates on each call, so a change of locale shows up in the labels. A bucket in the order
// without an English label raises KeyError.
py::dict labels_now() {
    py::dict english = state("_BUCKET_LABELS");
    py::object tr = state("_");
    py::dict labels;
    for (py::handle bucket : state("_BUCKET_ORDER")) labels[bucket] = tr(english[bucket]);
    return labels;
}

}  // namespace

// C++ callers go through the module attribute, the same entry point that Python callers use.
py::list series_keys() { return state("_series_keys")(); }

py::dict bucket_labels() { return state("_bucket_labels")(); }

// The module must already carry the nodrin and varrick attributes with their mode constants, as
// well as the translation function "_", because all of them are read while this runs.
void bind_vocabulary(py::module_& m) {
    py::tuple order(kBuckets.size());
    py::dict modes, colours;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        const Bucket& b = kBuckets[i];
        order[i] = py::str(b.key);
        // The execution modes are the constants of the deliverables that stamp them.
        modes[b.key] = m.attr(b.mode_module).attr(b.mode_constant);
        py::dict roles;
        for (std::size_t r = 0; r < kRoles.size(); ++r) roles[kRoles[r]] = b.colours[r];
        colours[b.key] = roles;
    }
    m.attr("_BUCKET_ORDER") = order;
    m.attr("_BUCKET_KEY_TO_EXECUTION_MODE") = modes;
    m.attr("_BUCKET_COLORS") = colours;
    m.attr("_BUCKET_LABELS") = english_labels();
    m.attr("_DEFAULT_MONETARY_VALUE_PER_INPUT_TOKEN") = kDefaultInputRate;
    m.attr("_DEFAULT_MONETARY_VALUE_PER_OUTPUT_TOKEN") = kDefaultOutputRate;
    m.attr("_DEFAULT_MONETARY_VALUE_CURRENCY") = kDefaultCurrency;
    py::dict symbols;
    for (const auto& [code, symbol] : kSymbols) symbols[code] = symbol;
    m.attr("_CURRENCY_SYMBOLS") = symbols;
    // Translated once, in the locale in force while the module loads.
    m.attr("_EMPTY_MESSAGE") = m.attr("_")(kEmptyMessage);

    m.def("get_monetary_rates", &get_monetary_rates,
          "(input rate, output rate): the configured money value of one token, defaults on a bad setting.");
    m.def("get_monetary_currency", &get_monetary_currency, "The configured ISO 4217 currency code, upper case.");
    m.def("get_monetary_currency_symbol", &get_monetary_currency_symbol, "The display symbol of that currency.");
    m.def("_bucket_labels", &labels_now, "The bucket labels in the current locale, in bucket order.");
    m.def("_bucket_key_for_mode", &bucket_key_for_mode, py::arg("execution_mode"),
          "The bucket whose execution mode equals the given one, or None.");
    m.def("_series_keys", &series_keys_of_buckets, "The 26 series keys, in bucket order (a new list).");
}

}  // namespace kestrum::nessel
