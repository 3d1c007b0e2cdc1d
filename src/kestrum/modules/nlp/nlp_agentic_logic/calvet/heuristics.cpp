// Confidence settings (section nlp) and the heuristics that turn an answer into a confidence.
#include "calvet.hpp"
#include "kestrum/native/config_reads.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace kestrum::calvet {

namespace {

// Looks the getter up on the module at each call, so a getter replaced from Python, or settings
// changed at run time, take effect on the next read.
py::object settings() { return state("dw_obtain_config")(); }

// Runs one settings read and swaps an ordinary Python failure for the fallback, so a missing
// section or a malformed number never reaches the caller. The fallback object is built before the
// read starts.
template <class Read>
py::object guarded(Read&& read, py::object fallback) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of being turned into a default.
        if (!e.matches(PyExc_Exception)) throw;
        return fallback;
    }
}

// config.getfloat/getint(section, option, fallback=fallback) of the settings object: from the parser's own
// dicts while it is a plain ConfigParser of the library's reads as loaded (kestrum/native/config_reads.hpp),
// else through its method.
py::object typed_setting(native::PlainConfig::Kind kind, const char* section, const char* option,
                         const py::object& fallback) {
    py::object config = settings();
    // An empty optional means the shortcut does not apply to this settings object. A Python error
    // raised by either route is left to the caller's guarded().
    if (std::optional<py::object> got =
            native::PlainConfig(config).typed(kind, native::interned(section), native::interned(option), fallback))
        return *got;
    const char* method = kind == native::PlainConfig::Kind::real ? "getfloat" : "getint";
    return config.attr(method)(section, option, py::arg("fallback") = fallback);
}

py::object setting_float(const char* section, const char* option, double fallback) {
    return typed_setting(native::PlainConfig::Kind::real, section, option, py::float_(fallback));
}

py::object setting_int(const char* section, const char* option, long fallback) {
    return typed_setting(native::PlainConfig::Kind::whole, section, option, py::int_(fallback));
}

py::object get_too_low_answering_confidence_threshold() {
    return guarded([] { return setting_float("nlp", "too_low_answering_confidence", 0.55); }, py::float_(0.55));
}

py::object get_too_low_answering_confidence_retries() {
    return guarded([] { return setting_int("nlp", "too_low_answering_confidence_retries", 1); }, py::int_(1));
}

// Two settings are tried in turn. A non-blank zero_row_delegation_max_confidence wins, so " 0.7 "
// gives 0.7; a blank one defers to answer_confidence_high_threshold. Text that is no number, such
// as "abc", raises inside the read and gives 0.85 through guarded(), without trying the second
// setting.
py::object get_zero_row_delegation_max_confidence() {
    return guarded(
        [] {
            py::object config = settings();
            py::object raw = config.attr(KS("get"))("nlp", "zero_row_delegation_max_confidence", py::arg("fallback") = "");
            py::str trimmed = py::str(raw).attr(KS("strip"))();
            if (py::len(trimmed) > 0) {
                PyObject* f = PyNumber_Float(trimmed.ptr());
                // A null result means Python has already set the error, which must be thrown here
                // for guarded() to see it. On success the call hands over a new reference, hence
                // the steal below.
                if (f == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(f);
            }
            return config.attr(KS("getfloat"))("nlp", "answer_confidence_high_threshold", py::arg("fallback") = 0.85);
        },
        py::float_(0.85));
}

py::object get_llm_default_confidence() {
    return guarded([] { return settings().attr(KS("getfloat"))("nlp", "llm_answer_default_confidence", py::arg("fallback") = 0.6); },
                   py::float_(0.6));
}

py::object get_pandasai_default_confidence() {
    return guarded([] { return settings().attr(KS("getfloat"))("nlp", "pandasai_answer_default_confidence", py::arg("fallback") = 1.0); },
                   py::float_(1.0));
}

bool is_instance(py::handle value, py::handle type) {
    int r = PyObject_IsInstance(value.ptr(), type.ptr());
    // A negative result means the check itself raised, for instance in a custom __instancecheck__,
    // so it must not be read as "no".
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// int, float or complex (or a subtype), never a bool.
bool is_number(py::handle value) {
    PyObject* v = value.ptr();
    // Python's bool is a subtype of int, so without this test True would score as a number (0.92)
    // instead of being judged by its truth.
    if (PyBool_Check(v)) return false;
    return PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v);
}

bool is_list_or_set(py::handle value) { return PyList_Check(value.ptr()) || PyAnySet_Check(value.ptr()); }

// The length of a DataFrame is its row count, so a frame that has columns but no rows counts as
// empty.
bool has_rows(py::handle frame) { return py::len(frame) > 0; }

struct ResultTypes {
    py::object data_frame;
    py::object smart_data_frame;
};

// The tier of a DataFrame, SmartDataframe, list/set, number or text; -1 when none applies.
double frame_tier(py::handle value, const ResultTypes& types, bool ask_to_df) {
    if (is_instance(value, types.data_frame)) return has_rows(value) ? 0.95 : 0.0;
    if (is_instance(value, types.smart_data_frame)) {
        if (ask_to_df && !py::hasattr(value, KS("to_df"))) return 0.0;
        py::object converted = value.attr(KS("to_df"))();
        if (ask_to_df && !is_instance(converted, types.data_frame)) return 0.0;
        return has_rows(converted) ? 0.95 : 0.0;
    }
    return -1.0;
}

// The first matching test decides, so the order matters: a frame is judged by its rows, then a
// wrapper by its type word, then by its value, and last the answer by its own kind. A wrapper of
// type "number" holding 42 passes the type words and gets 0.92 from its value, while one of type
// "error" gets 0.0 whatever it holds.
double compute_pandasai_confidence(py::object answer_to_ask, py::object /*answer_dict*/) {
    ResultTypes types{loaded_module("pandas").attr(KS("DataFrame")),
                      loaded_module("pandasai").attr(KS("SmartDataframe"))};
    double tier = frame_tier(answer_to_ask, types, true);
    if (tier >= 0.0) return tier;
    if (py::hasattr(answer_to_ask, KS("type"))) {
        py::object type = answer_to_ask.attr(KS("type"));
        bool present = truthy(type);
        // Lower-casing lets "Chart" match "chart". A None or empty type becomes an empty word,
        // matches nothing and leaves the decision to the value.
        std::string word = present ? text_of(py::str(type).attr(KS("lower"))()) : std::string();
        if (word == "chart" || word == "plot" || word == "image" || word == "figure") return 0.9;
        if (word == "error") return 0.0;
    }
    if (py::hasattr(answer_to_ask, KS("value"))) {
        py::object value = answer_to_ask.attr(KS("value"));
        tier = frame_tier(value, types, false);
        if (tier >= 0.0) return tier;
        if (is_list_or_set(value)) return py::len(value) > 0 ? 0.9 : 0.0;
        if (is_number(value)) return 0.92;
        if (PyUnicode_Check(value.ptr())) return 0.8;
    }
    if (is_number(answer_to_ask)) return 0.92;
    if (is_list_or_set(answer_to_ask)) return py::len(answer_to_ask) > 0 ? 0.9 : 0.0;
    if (PyUnicode_Check(answer_to_ask.ptr())) return 0.8;
    // Only kinds not covered above get here, such as None (0.0), True (0.9) or a wrapper whose
    // value fitted no test.
    int truth = PyObject_IsTrue(answer_to_ask.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1 ? 0.9 : 0.0;
}

double as_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a legitimate value and the error marker, so only the pending Python error tells
    // them apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// The native match confidence: the mean of the per-entity percentages (each capped at 100), or the
// aggregate percentage; 1.0 when there was nothing to match.
double native_confidence(const std::vector<double>& per_entity, bool have_entities, double aggregate) {
    if (have_entities) {
        double sum = 0.0;
        for (double p : per_entity) sum += std::min(p, 100.0);
        double mean = sum / static_cast<double>(per_entity.size());
        return std::min(mean, 100.0) / 100.0;
    }
    if (aggregate <= 0.0) return 1.0;
    return std::min(aggregate, 100.0) / 100.0;
}

// Per-entity percentages take precedence, and the aggregate is read only when they are None or
// empty. An entry without match_probability counts as 0 and pulls the mean down.
double compute_native_svo_sro_confidence(py::object SRO_to_SVO_match_probability, py::object per_entity_probabilities) {
    std::vector<double> per_entity;
    bool have_entities = !per_entity_probabilities.is_none() && truthy(per_entity_probabilities);
    if (have_entities) {
        for (py::handle entry : per_entity_probabilities) {
            per_entity.push_back(as_double(entry.attr(KS("get"))("match_probability", 0)));
        }
        // A truthy iterable can still yield nothing, as a generator may. Clearing the flag avoids
        // a division by zero, and the result is then 1.0.
        if (per_entity.empty()) have_entities = false;
        return native_confidence(per_entity, have_entities, 0.0);
    }
    return native_confidence(per_entity, false, as_double(SRO_to_SVO_match_probability));
}

}  // namespace

void bind_heuristics(py::module_& m) {
    // Done while the module loads, before typed_setting can be called, because its shortcut is
    // tied to the library's reads as loaded.
    native::remember_config_reads();
    m.def("get_too_low_answering_confidence_threshold", &get_too_low_answering_confidence_threshold,
          "The confidence under which an answer is too low ([nlp] too_low_answering_confidence, 0.55).");
    m.def("get_too_low_answering_confidence_retries", &get_too_low_answering_confidence_retries,
          "How many too-low-confidence retries are allowed ([nlp] too_low_answering_confidence_retries, 1).");
    m.def("get_zero_row_delegation_max_confidence", &get_zero_row_delegation_max_confidence,
          "The native confidence at or above which an empty native result is trusted (0.85).");
    m.def("get_llm_default_confidence", &get_llm_default_confidence,
          "The fixed confidence of direct-LLM answers ([nlp] llm_answer_default_confidence, 0.6).");
    m.def("get_pandasai_default_confidence", &get_pandasai_default_confidence,
          "A fixed PandasAI confidence ([nlp] pandasai_answer_default_confidence, 1.0).");
    m.def("compute_pandasai_confidence", &compute_pandasai_confidence, py::arg("answer_to_ask"),
          py::arg("answer_dict") = py::none(), "The confidence tier of a PandasAI result.");
    m.def("compute_native_svo_sro_confidence", &compute_native_svo_sro_confidence,
          py::arg("SRO_to_SVO_match_probability") = 0.0, py::arg("per_entity_probabilities") = py::none(),
          "The native SVO/SRO confidence (0.0 .. 1.0) from match percentages.");
}

}  // namespace kestrum::calvet
