// Support content and badge numbers of a native (SVO/SRO) answer, and the trust rule for an empty
// native result. Entries are read from the schemas once; the HTML and the filter test run over plain
// strings.
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/native/missing_modules.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

constexpr const char* kVarrick = "kestrum.modules.nlp.nlp_agentic_logic.varrick";

py::list groups_of(const py::object& schema, const char* field) {
    py::object value = attr_or(schema, field, py::none());
    if (value.is_none()) return py::list();
    return py::list(value);
}

// value > 0 by the interpreter's rich comparison: a value whose __gt__ gives NotImplemented is asked
// the reflected question, and one that cannot be compared with 0 raises TypeError.
bool positive(const py::object& value) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) > 0.0;
    int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::dict entry(py::object svo, py::object name, py::object label, py::object probability) {
    py::dict e;
    e["svo_name"] = svo;
    e["schema_name"] = name;
    e["schema_label"] = label;
    e["match_probability"] = probability;
    return e;
}

bool has_where(const py::object& schema) {
    py::object command = attr_or(schema, "sentence_executable_command", py::none());
    if (command.is_none() || !truthy(command)) return false;
    return str_utf8(py::str(command).attr(KS("upper"))()).find("WHERE") != std::string::npos;
}

py::list extract(py::object schemas) {
    py::list out;
    for (auto schema_h : schemas) {
        py::object schema = py::reinterpret_borrow<py::object>(schema_h);
        for (const char* field : {"sentence_schema_subjects", "sentence_schema_objects"}) {
            for (auto group : groups_of(schema, field)) {
                for (auto element : group) {
                    // Each field read once: a missing probability reads as None.
                    py::object p = attr_or(element, "match_probability", py::none());
                    if (p.is_none() || !positive(p)) continue;
                    py::object name = element.attr(KS("schema_entity_type_name"));
                    py::object svo = attr_or(element, "svo_name", name);
                    out.append(entry(svo, name, element.attr(KS("schema_entity_type_label")), p));
                }
            }
        }
        for (auto group : groups_of(schema, "sentence_schema_attributes")) {
            for (auto element : group) {
                py::object p = attr_or(element, "match_probability", py::none());
                if (p.is_none() || !positive(p)) continue;
                py::object attribute = element.attr(KS("schema_attribute_name"));
                py::object svo = attr_or(element, "svo_name", py::none());
                if (svo.is_none() || !truthy(svo)) svo = attribute;
                std::string name = str_utf8(element.attr(KS("schema_attribute_subject_name"))) + "." + str_utf8(attribute);
                out.append(entry(svo, to_py(name), element.attr(KS("schema_attribute_label")), p));
            }
        }
        auto zero_entries = [&](const char* field) {
            for (auto group : groups_of(schema, field))
                for (auto term : group)
                    out.append(entry(py::reinterpret_borrow<py::object>(term), py::none(), py::none(), py::int_(0)));
        };
        zero_entries("sentence_schema_unmatched_svo_terms");
        if (!has_where(schema)) zero_entries("sentence_schema_modifier_consumed_svo_terms");
    }
    return out;
}

// The savings pair of an eligible action; (0, 0) and not eligible while the savings reports are absent.
bool savings_for(const py::object& action, py::object& saved_in, py::object& saved_out) {
    saved_in = py::int_(0);
    saved_out = py::int_(0);
    if (action.is_none() || !truthy(action)) return false;
    // A savings-report module set as this module's `varrick` (a replacement) is used as it is. Else a
    // module already imported (or put in sys.modules) is used at once. One the import system did not
    // find stays missing while nothing it would look at again has changed and sys.modules has no entry
    // for it: the import is not tried again (kept in the module's `_missing_modules`, module name ->
    // import state).
    py::object varrick = late_replacement("varrick");
    if (varrick.is_none()) {
        PyObject* loaded = PyImport_GetModule(native::interned(kVarrick).ptr());
        if (loaded == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (loaded != nullptr && loaded != Py_None) {
            varrick = py::reinterpret_steal<py::object>(loaded);
        } else {
            PyObject* kept = PyDict_GetItemString(namespace_dict().ptr(), "_missing_modules");
            // Inside an answer the folders are looked at once: while the record still holds the import state
            // the answer's first look found there, the module stays missing for the rest of the answer (one
            // put in place during an answer is found by the next), as the files read once per answer are.
            py::object answer_memo = loaded == nullptr ? native::answer_file_memo() : py::object(py::none());
            Py_XDECREF(loaded);
            py::tuple memo_key = py::make_tuple(native::interned("missing module"), native::interned(kVarrick));
            if (!answer_memo.is_none() && kept != nullptr && PyDict_Check(kept)) {
                PyObject* seen = PyDict_GetItemWithError(answer_memo.ptr(), memo_key.ptr());
                if (seen == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (seen != nullptr && PyTuple_Check(seen) && PyTuple_GET_SIZE(seen) == 2 &&
                    PyTuple_GET_ITEM(seen, 0) == kept) {
                    PyObject* state = PyDict_GetItemWithError(kept, native::interned(kVarrick).ptr());
                    if (state == nullptr && PyErr_Occurred()) throw py::error_already_set();
                    if (state != nullptr && state == PyTuple_GET_ITEM(seen, 1)) return false;
                }
            }
            native::missing_modules::Lookup lookup(kVarrick, py::reinterpret_borrow<py::object>(kept ? kept : Py_None));
            if (lookup.known_missing()) {
                if (!answer_memo.is_none() && kept != nullptr && PyDict_Check(kept)) {
                    PyObject* state = PyDict_GetItemWithError(kept, native::interned(kVarrick).ptr());
                    if (state == nullptr && PyErr_Occurred()) throw py::error_already_set();
                    if (state != nullptr) {
                        py::tuple seen = py::make_tuple(py::reinterpret_borrow<py::object>(kept),
                                                        py::reinterpret_borrow<py::object>(state));
                        if (PyDict_SetItem(answer_memo.ptr(), memo_key.ptr(), seen.ptr()) < 0) throw py::error_already_set();
                    }
                }
                return false;
            }
            try {
                varrick = import_now(kVarrick);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ModuleNotFoundError)) throw;
                lookup.keep_if_missing(e);
                return false;
            }
        }
    }
    if (!truthy(varrick.attr(KS("SAVINGS_ELIGIBLE_ACTIONS")).attr(KS("__contains__"))(action))) return false;
    py::tuple pair = varrick.attr(KS("get_estimate_for_action"))(action);
    saved_in = pair[0];
    saved_out = pair[1];
    return true;
}

// The support content this module composed last and what its savings part was made from (kept for the
// process, never destroyed).
struct LastComposed {
    py::object content;
    SavingsAsked savings;
};
LastComposed& last_composed() {
    static auto* kept = new LastComposed();
    return *kept;
}

// Same type and equal value: a number that prints the same in the savings table.
bool same_value(const py::object& a, const py::object& b) {
    if (!a || !b) return !a && !b;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object native_confidence(const py::object& probability, const py::object& entries) {
    return bound("calvet").attr(KS("compute_native_svo_sro_confidence"))(probability, entries);
}

struct Row {
    std::string svo, name, label, percent;
};

// An entry key as an interned str, made once (its hash is cached with it).
PyObject* entry_key(const char* key) {
    PyObject* text = PyUnicode_InternFromString(key);
    if (!text) throw py::error_already_set();
    return text;
}

PyObject* key_object(const char* key) {
    static PyObject* const svo = entry_key("svo_name");
    static PyObject* const name = entry_key("schema_name");
    static PyObject* const label = entry_key("schema_label");
    static PyObject* const probability = entry_key("match_probability");
    std::string_view k(key);
    if (k == "svo_name") return svo;
    if (k == "schema_name") return name;
    if (k == "schema_label") return label;
    return probability;
}

PyObject* entry_value(const py::handle& e, const char* key) {
    PyObject* value = PyDict_GetItemWithError(e.ptr(), key_object(key));
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The text form of one entry field (a missing key reads as the empty text).
std::string cell_text(const py::handle& e, const char* key) {
    PyObject* value = entry_value(e, key);
    if (value == nullptr) return "";
    if (PyUnicode_Check(value)) return utf8(value);
    if (value == Py_None) return "None";
    return str_utf8(value);
}

// str(round(min(score, 100.0), 1)) of an entry's score (missing reads as 0): integers print without a
// decimal part, reals and the cap with one decimal.
std::string percent_cell(const py::handle& e) {
    PyObject* value = entry_value(e, "match_probability");
    if (value == nullptr) return "0";
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return n > 100 ? "100.0" : std::to_string(n);
        PyErr_Clear();
        if (overflow > 0) return "100.0";
    } else if (PyFloat_CheckExact(value)) {
        double x = PyFloat_AS_DOUBLE(value);
        if (x > 100.0) return "100.0";
        if (std::isfinite(x) && std::fabs(x) < 1e15) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.1f", x);
            return buffer;
        }
    }
    py::object shown = builtin("round")(builtin("min")(py::reinterpret_borrow<py::object>(value), py::float_(100.0)), 1);
    return str_utf8(shown);
}

// The support content; `confidence_out`, when given, gets the confidence the content shows.
py::str compose_with(const py::object& connector, const py::object& probability, const py::object& entries,
                     const py::object& action, const SavingsAsked* asked, py::object* confidence_out = nullptr) {
    py::list list = entries.is_none() ? py::list() : py::list(entries);
    // Plain data first.
    std::string answered = tr_utf8("Answered from this database: ");
    std::string database;
    if (!connector.is_none()) {
        database = str_utf8(connector.attr(KS("database_name"))) + " (" + str_utf8(connector.attr(KS("database_alias"))) + ")";
    } else {
        database = tr_utf8("Application's own Database");
    }
    std::string interpretations = str_utf8(bound("lurrow").attr(KS("render_interpretations_html"))());
    py::object confidence = native_confidence(probability, entries.is_none() ? py::object(py::none()) : py::object(list));
    if (confidence_out) *confidence_out = confidence;
    py::object rounded = builtin("round")(confidence.attr(KS("__mul__"))(100), 1);
    std::string percent = str_utf8(py::str("{:.1f}").attr(KS("format"))(rounded));
    std::string retries = str_utf8(bound("calvet").attr(KS("get_current_answer_retries"))());
    std::vector<Row> rows;
    rows.reserve(py::len(list));
    for (auto item : list) {
        if (!PyDict_Check(item.ptr())) throw py::type_error("a per-entity probability entry must be a dict");
        rows.push_back({cell_text(item, "svo_name"), cell_text(item, "schema_name"), cell_text(item, "schema_label"),
                        percent_cell(item)});
    }
    std::string labels[4];
    if (!rows.empty()) {
        labels[0] = tr_utf8("SVO Term");
        labels[1] = tr_utf8("Schema Entity");
        labels[2] = tr_utf8("Locale Label");
        labels[3] = tr_utf8("Match %");
    }
    SavingsAsked now = asked ? *asked : ask_savings(action);
    const py::object &saved_in = now.saved_in, &saved_out = now.saved_out;
    const bool savings = now.eligible;
    std::string savings_html;
    // The savings table is made by the answer-content converter; until that converter is bound the
    // content goes without it (the badge numbers still carry the savings), as the native rung's info
    // cards do.
    PyObject* reformat = savings ? PyDict_GetItemString(namespace_dict().ptr(), "dw_reformat_content_as_html") : nullptr;
    if (reformat != nullptr) {
        py::object calvet = bound("calvet");
        py::dict table;
        table[tr("Answering Method")] = calvet.attr(KS("METHOD_NATIVE_SVO_SRO"));
        table[tr("Answering Method Type")] = calvet.attr(KS("METHOD_TYPE_DETERMINISTIC"));
        table[tr("Input Tokens Consumed")] = 0;
        table[tr("Output Tokens Consumed")] = 0;
        table[tr("Input Tokens Saved")] = saved_in;
        table[tr("Output Tokens Saved")] = saved_out;
        savings_html = str_utf8(py::reinterpret_borrow<py::object>(reformat)(table));
    }
    std::string confidence_label = tr_utf8("Confidence: ");
    std::string retries_label = tr_utf8("Retries: ");

    // Then the markup.
    std::string out;
    out.reserve(1024 + rows.size() * 400);
    out += "<p><p>";
    html_escape_append(out, answered);
    html_escape_append(out, database);
    out += "</p>";
    out += interpretations;
    if (rows.size() >= 3)
        out += "<!-- CONFIDENCE-V2 pe_len=" + std::to_string(rows.size()) + " confidence=" + percent + "% -->";
    out += "<p>";
    html_escape_append(out, confidence_label);
    out += percent + "%</p><p>";
    html_escape_append(out, retries_label);
    html_escape_append(out, retries);
    out += "</p>";
    if (!rows.empty()) {
        out += "<table style=\"margin-top:8px; border-collapse:collapse; width:100%; font-size:0.85em;\">"
               "<tr style=\"background-color:#f0f0f0;\">";
        for (int i = 0; i < 3; ++i) {
            out += "<th style=\"padding:4px 8px; border:1px solid #ddd; text-align:left;\">";
            html_escape_append(out, labels[i]);
            out += "</th>";
        }
        out += "<th style=\"padding:4px 8px; border:1px solid #ddd; text-align:right;\">";
        html_escape_append(out, labels[3]);
        out += "</th></tr>";
        for (const Row& row : rows) {
            out += "<tr>";
            for (const std::string* text : {&row.svo, &row.name, &row.label}) {
                out += "<td style=\"padding:4px 8px; border:1px solid #ddd;\">";
                html_escape_append(out, *text);
                out += "</td>";
            }
            out += "<td style=\"padding:4px 8px; border:1px solid #ddd; text-align:right;\">";
            html_escape_append(out, row.percent);
            out += "%</td></tr>";
        }
        out += "</table>";
    }
    out += savings_html;
    out += "<hr></p>";
    py::str content = to_py(out);
    // Only the module's own converter's table is known to be the pair's alone.
    bool own_table = !savings || is_own_reformat(reformat);
    last_composed() = own_table ? LastComposed{content, now} : LastComposed{};
    return content;
}

py::str compose_reference(py::object connector, py::object probability, py::object entries, py::object action) {
    return compose_with(connector, probability, entries, action, nullptr);
}

// The entry reader, the composer and the badge numbers as bound at load, and the confidence they use
// (owned for the life of the process).
struct OwnSupportMakers {
    PyObject* extract = nullptr;
    PyObject* compose = nullptr;
    PyObject* badge = nullptr;
    PyObject* confidence = nullptr;
} g_own_support;

py::tuple badge_metrics(py::object probability, py::object entries, py::object action) {
    py::object confidence = native_confidence(probability, entries);
    py::object saved_in, saved_out;
    savings_for(action, saved_in, saved_out);
    return py::make_tuple(confidence, saved_in, saved_out, 0, 0);
}

bool zero_row_trustworthy(py::object schemas, py::object probability) {
    py::list list(schemas);
    py::list entries = extract(list);
    py::object confidence = native_confidence(probability, entries);
    py::object threshold = bound("calvet").attr(KS("get_zero_row_delegation_max_confidence"))();
    if (truthy(confidence.attr(KS("__lt__"))(threshold))) return false;
    for (auto item : entries) {
        py::dict e = py::reinterpret_borrow<py::dict>(item);
        py::object p = e.contains("match_probability") ? py::object(e["match_probability"]) : py::object(py::int_(0));
        if (truthy(p.attr(KS("__le__"))(0))) return false;
    }
    for (auto schema : list) {
        py::object command = attr_or(schema, "sentence_executable_command", py::none());
        std::string lowered = (command.is_none() || !truthy(command)) ? std::string()
                                                                      : str_utf8(py::str(command).attr(KS("lower"))());
        for (auto group : groups_of(py::reinterpret_borrow<py::object>(schema),
                                    "sentence_schema_modifier_consumed_svo_terms")) {
            for (auto term : group) {
                py::list words = py::str(term).attr(KS("lower"))().attr(KS("split"))();
                for (auto word : words)
                    if (lowered.find(utf8(word)) == std::string::npos) return false;
            }
        }
    }
    return true;
}

}  // namespace

bool native_support_made(const py::object& schemas, const py::object& connector, const py::object& probability,
                         const py::object& action, bool with_metrics, py::object& reference, py::object& metrics) {
    const OwnSupportMakers& own = g_own_support;
    if (own.badge == nullptr || !native::switch_on(namespace_dict().ptr(), KS("_native_support_direct").ptr(), true))
        return false;
    if (bound("_extract_per_entity_probabilities").ptr() != own.extract ||
        bound("_compose_database_reference_content").ptr() != own.compose ||
        (with_metrics && bound("compute_native_answer_badge_metrics").ptr() != own.badge) ||
        attr_or(bound("calvet"), "compute_native_svo_sro_confidence", py::none()).ptr() != own.confidence)
        return false;
    py::list entries = extract(schemas);
    py::object confidence;
    reference = compose_with(connector, probability, entries, action, nullptr, &confidence);
    if (!with_metrics) {
        metrics = py::none();
        return true;
    }
    // The badge numbers ask the savings estimate again, as their own call does.
    py::object saved_in, saved_out;
    savings_for(action, saved_in, saved_out);
    metrics = py::make_tuple(confidence, saved_in, saved_out, 0, 0);
    return true;
}

SavingsAsked ask_savings(const py::object& action) {
    SavingsAsked out;
    out.eligible = savings_for(action, out.saved_in, out.saved_out);
    return out;
}

bool same_savings(const SavingsAsked& a, const SavingsAsked& b) {
    return a.eligible == b.eligible && same_value(a.saved_in, b.saved_in) && same_value(a.saved_out, b.saved_out);
}

SavingsAsked savings_of_support(const py::object& content, bool& made) {
    const LastComposed& last = last_composed();
    made = last.content && content.is(last.content);
    return made ? last.savings : SavingsAsked{};
}

py::str compose_support_content(const py::object& connector, const py::object& probability,
                                const py::object& entries, const py::object& action, const SavingsAsked& asked) {
    return compose_with(connector, probability, entries, action, &asked);
}

void bind_native_support(py::module_& m) {
    // Modules the import system did not find, with what it looked at (see savings_for).
    m.attr(KS("_missing_modules")) = py::dict();
    m.def("_extract_per_entity_probabilities", &extract, py::arg("SRO_sentence_schemas_for_one_sentence"),
          "One match entry per matched, unmatched or unapplied term of the sentence's schemas.");
    m.def("_compose_database_reference_content", &compose_reference, py::arg("DbConnector_entity"),
          py::arg("SRO_to_SVO_match_probability"), py::arg("per_entity_probabilities") = py::none(),
          py::arg("action_to_execute") = py::none(),
          "The back-of-card support content of a native answer: database, interpretations, confidence, matches.");
    m.def("compute_native_answer_badge_metrics", &badge_metrics, py::arg("SRO_to_SVO_match_probability"),
          py::arg("per_entity_probabilities") = py::none(), py::arg("action_to_execute") = py::none(),
          "(confidence, saved input, saved output, consumed input, consumed output) of a native answer.");
    m.def("native_zero_row_result_is_trustworthy", &zero_row_trustworthy,
          py::arg("SRO_sentence_schemas_for_one_sentence"), py::arg("SRO_to_SVO_match_probability"),
          "Whether an empty native result is kept (a complete, confident parse) rather than delegated.");
    m.def("composed_command_has_where_clause", &has_where, py::arg("sro_schema"),
          "Whether the schema's composed command contains WHERE.");
    g_own_support = {py::object(m.attr(KS("_extract_per_entity_probabilities"))).release().ptr(),
                     py::object(m.attr(KS("_compose_database_reference_content"))).release().ptr(),
                     py::object(m.attr(KS("compute_native_answer_badge_metrics"))).release().ptr(),
                     py::object(m.attr(KS("calvet")).attr(KS("compute_native_svo_sro_confidence"))).release().ptr()};
    // False: a native card's support content and badge numbers go through the module's functions.
    m.attr(KS("_native_support_direct")) = true;
}

}  // namespace kestrum::sorvik
