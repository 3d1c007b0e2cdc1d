// The intent text of an ask, whole dates inside attribute values, and the binding of the sentence's
// literal values to the declared parameter names of a plan's tools.
#include <map>
#include <set>
#include <vector>

#include "hovand.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::hovand {

namespace {


// ---- intent text

py::object extract_intent_text(py::object user_query, py::object asked_action) {
    py::object intent = get(asked_action, "intent_text");
    // A non-empty intent that is not a string still wins here, then fails the string check below,
    // so the result comes from the specifics and the user's sentence is not tried. The strip call
    // only tests for content: the text returned keeps its outer blanks.
    py::object candidate = truthy(intent) ? intent : user_query;
    if (truthy(candidate) && PyUnicode_Check(candidate.ptr()) && truthy(candidate.attr("strip")()))
        return candidate.attr("lower")();
    // An empty list joins to the empty text. A value that is not a list is turned into text as a
    // whole, so None at this point would read as "none".
    py::object specifics = get(asked_action, "action_specifics", py::list());
    if (PyList_Check(specifics.ptr())) {
        py::list parts;
        for (py::handle item : specifics) parts.append(py::str(item));
        return py::str(" ").attr("join")(parts).attr("lower")();
    }
    return py::str(specifics).attr("lower")();
}

// ---- normal forms

py::object normalize_param_text(const py::object& param_text) {
    // Underscores become blanks before the strip, so leading and trailing ones vanish too:
    // "_Due_Date_" gives "due date". Inner runs are not collapsed: "a__b" keeps two blanks.
    return py::str(param_text).attr("replace")("_", " ").attr("lower")().attr("strip")();
}

// The normal form through the bound function when it has been replaced.
py::object normal_form(const py::object& text) {
    if (module_dict().is_own("_normalize_param_text")) return normalize_param_text(text);
    return bound("_normalize_param_text")(text);
}

// ---- dates

bool is_complete_date(py::object text) {
    py::object parse = imported("dateutil.parser", "parse");
    py::object datetime = imported("datetime", "datetime");
    py::object first, second;
    try {
        py::dict a, b;
        // The two defaults differ in year, month and day, and the parser fills whatever the text
        // leaves out from its default. "March 5" therefore gives 1900-03-05 and 1901-03-05, which
        // differ, while "5 March 2024" gives the same date twice. Defaults sharing any one part
        // would let a text without that part pass.
        a["default"] = datetime(1900, 1, 1, 0, 0);
        b["default"] = datetime(1901, 2, 2, 0, 0);
        first = parse(text, **a);
        second = parse(text, **b);
    } catch (py::error_already_set& e) {
        // Text the parser can't read, or numbers out of its range, count as "not a date"; any
        // other exception goes on to the caller.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
    // Only the calendar dates are compared, so a time of day in the text has no say.
    return compare(first.attr("date")(), second.attr("date")(), Py_EQ);
}

// Runs of a value's words that can state a whole date are at most this long.
constexpr std::size_t kLongestDateRun = 8;

// Whether a word may hold a digit as the date parser reads one (any character outside ASCII may).
bool may_hold_digit(const py::handle& word) {
    if (!PyUnicode_IS_ASCII(word.ptr())) return true;
    // An ASCII string is stored with one byte per character, which is what allows reading the
    // buffer as char. The check above has to come first.
    const char* data = reinterpret_cast<const char*>(PyUnicode_DATA(word.ptr()));
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(word.ptr()); i < n; ++i)
        if (data[i] >= '0' && data[i] <= '9') return true;
    return false;
}

// Tries runs of consecutive words from the longest length down and from left to right, and returns
// the first that passes. For "due 5 March 2024" the four-word run fails on "due", then "due 5
// March" fails, and "5 March 2024" is returned.
py::object complete_date_text(py::object value_text) {
    py::list words = py::str(value_text).attr("split")();
    const std::size_t n = std::size_t(PyList_GET_SIZE(words.ptr()));
    if (n == 0) return py::none();
    // A year and a day are numbers: a run without any word that may hold a digit states no whole date.
    std::vector<int> digits_before(n + 1, 0);
    // Entry i counts the digit words among the first i words, so the count inside a run is the
    // difference of its two ends. For "due 5 March 2024" the entries are 0, 0, 1, 1, 2.
    for (std::size_t i = 0; i < n; ++i)
        digits_before[i + 1] = digits_before[i] + (may_hold_digit(PyList_GET_ITEM(words.ptr(), Py_ssize_t(i))) ? 1 : 0);
    if (digits_before[n] == 0) return py::none();
    py::object test = bound("_is_complete_date");
    const bool own_test = module_dict().is_own("_is_complete_date");
    py::str blank(" ");
    // The length is unsigned; stopping at 1 ends the loop before a decrement could wrap around.
    // Ten words give 3 runs of eight, 4 of seven and so on up to 10 of one, 52 in all, which is
    // why the cheap digit test is worth having.
    for (std::size_t length = std::min(n, kLongestDateRun); length >= 1; --length) {
        for (std::size_t start = 0; start + length <= n; ++start) {
            // The shortcut rests on how the built-in test reads dates, so a replacement test gets
            // to see the digitless runs as well, provided the value has a digit word somewhere.
            if (own_test && digits_before[start + length] == digits_before[start]) continue;
            py::object run = blank.attr("join")(words[py::slice(Py_ssize_t(start), Py_ssize_t(start + length), 1)]);
            if (truthy(test(run))) return run;
        }
    }
    return py::none();
}

// ---- name matching

py::tuple match_tool_parameter(py::object attribute_text, py::object normalized_params,
                               py::object minimum_attribute_match_score, py::object use_word_subset) {
    py::list scorers;
    scorers.append("fuzzy");
    if (truthy(use_word_subset)) scorers.append("word_subset");
    py::dict floors, margins;
    // Callers give the minimum on a 0 to 100 scale and the matcher takes fractions: 85 becomes
    // 0.85. The score is scaled back the same way before it is returned.
    floors["fuzzy"] = number_divide(minimum_attribute_match_score, py::int_(100));
    margins["word_subset"] = 1e-09;
    py::object matches =
        bound("dw_similarity_matches")(attribute_text, normalized_params, scorers, "cascade", floors, margins);
    if (!truthy(matches)) return py::make_tuple(false, py::none(), 0);
    // Only the first match is used. Its items are read by position: the matched text, the score as
    // a fraction, and the name of the scorer that found it.
    py::object first = matches[py::int_(0)];
    py::object candidate = first[py::int_(0)];
    if (text_of(first[py::int_(2)]) == "word_subset")
        log_parts(2, py::make_tuple("Tool parameter matched by its words:", attribute_text, "->", candidate));
    // Rounding to whole points means that close fractions can tie: 0.857 and 0.861 both become 86.
    // The binding below has rules for such ties.
    py::object score = builtin("round")(number_multiply(first[py::int_(1)], py::int_(100)));
    return py::make_tuple(true, candidate, score);
}

// An entry's value: a list read as its items joined with single spaces.
py::object entry_value(const py::object& entry) {
    py::object value = get(entry, "schema_attribute_value");
    if (PyList_Check(value.ptr())) {
        py::list parts;
        // Strings pass as they are and other items go through str, so [5, "March", 2024] reads as
        // "5 March 2024" and can be recognised as a date.
        for (py::handle item : value) parts.append(PyUnicode_Check(item.ptr()) ? py::reinterpret_borrow<py::object>(item) : py::str(item));
        return py::str(" ").attr("join")(parts);
    }
    return value;
}

// A set of subject names, None kept apart from the text "None".
std::string subject_key(const py::object& subject) { return subject.is_none() ? std::string("\x01") : "t" + text_of(subject); }

// A matcher's answer unpacked. The key is a normal form, not a declared name, so it has to go
// through the index before it can be used as an argument name.
struct Match {
    bool found = false;
    py::object key;
    py::object score;
};

Match read_match(const py::object& triple) {
    Match m;
    m.found = truthy(triple[py::int_(0)]);
    m.key = triple[py::int_(1)];
    m.score = triple[py::int_(2)];
    return m;
}

bool greater(const py::object& a, const py::object& b) { return compare(a, b, Py_GT); }

// Each entry first tries to bind as a date, then by name, and is otherwise kept under its own
// subject and attribute text. Entries are handled in list order, and a later one can replace an
// earlier binding.
py::dict map_attributes_to_tool_parameters(py::object attributes_values, py::object valid_params_list,
                                           py::object minimum_attribute_match_score) {
    // The normalised index: normal form -> declared name (the last wins, the first keeps its place).
    std::vector<std::string> order;
    // The map sorts its keys, so the separate order vector keeps the declared sequence for the
    // matcher. With "due_date" and then "Due Date", both normalise to "due date": one place in the
    // order, bound to "Due Date".
    std::map<std::string, std::pair<py::object, py::object>> index;  // normal form -> (normal, declared)
    py::list params_list;
    for (py::handle param : valid_params_list) {
        py::object declared = py::reinterpret_borrow<py::object>(param);
        py::object normal = normal_form(declared);
        std::string key = text_of(normal);
        auto it = index.find(key);
        if (it == index.end()) {
            order.push_back(key);
            index.emplace(key, std::make_pair(normal, declared));
        } else {
            it->second.second = declared;
        }
        // Holds each declared name, including those that share a normal form, because the date
        // branch below chooses among declared names and not among index entries.
        params_list.append(declared);
    }
    py::list normalized_list;
    for (const std::string& key : order) normalized_list.append(index.at(key).first);

    py::dict kwargs;
    kwargs["fallback"] = true;
    py::object use_word_subset = bound("dw_obtain_config")().attr("getboolean")("nlp", "tool_parameter_word_subset_match", **kwargs);

    py::dict resolved;
    std::map<std::string, py::object> resolved_scores;  // declared name (text) -> score of its latest name binding
    if (!truthy(attributes_values) || !PyList_Check(attributes_values.ptr())) return resolved;

    std::map<std::string, std::set<std::string>> subjects_by_value;
    std::vector<py::object> entries;
    for (py::handle e : attributes_values) entries.push_back(py::reinterpret_borrow<py::object>(e));
    for (const py::object& entry : entries) {
        py::object value = entry_value(entry);
        if (!truthy(value)) continue;
        // Counts the distinct subjects behind a value, over all entries before any is bound. The
        // tie rule below needs the full counts, so this can't be merged into the binding loop.
        subjects_by_value[text_of(value)].insert(subject_key(get(entry, "schema_attribute_subject_name")));
    }
    auto subject_count = [&](const std::string& value_text) -> std::size_t {
        auto it = subjects_by_value.find(value_text);
        return it == subjects_by_value.end() ? 0 : it->second.size();
    };

    py::object complete_date = bound("_complete_date_text");
    py::object match_parameter = bound("_match_tool_parameter");
    for (const py::object& entry : entries) {
        py::object attribute = get(entry, "schema_attribute_name");
        py::object subject = get(entry, "schema_attribute_subject_name");
        py::object value = entry_value(entry);
        // Entries with an empty attribute name or value bind nothing, though an entry lacking only
        // its name has already added its subject to the counts.
        if (!truthy(attribute) || !truthy(value)) continue;
        const std::string subject_attribute = text_of(subject) + " " + text_of(attribute);

        py::object date_text = complete_date(py::str(value).attr("strip")());
        if (!date_text.is_none()) {
            std::vector<py::object> date_params;
            std::vector<py::object> date_normals;
            for (py::handle param : params_list) {
                py::object declared = py::reinterpret_borrow<py::object>(param);
                py::object normal = normal_form(declared);
                bool has_date = false;
                // The comparison is by whole word: "due date" qualifies, while "update" and
                // "dates" do not.
                for (py::handle word : normal.attr("split")())
                    if (text_of(word) == "date") has_date = true;
                if (has_date) {
                    date_params.push_back(declared);
                    date_normals.push_back(normal);
                }
            }
            py::object date = py::none();
            if (!date_params.empty()) {
                try {
                    date = bound("dw_extract_date_from_any_format")(date_text);
                } catch (py::error_already_set& e) {
                    // A failed extraction is not fatal: the date stays None and the entry goes on
                    // to name matching with its value unchanged.
                    if (!e.matches(PyExc_Exception)) throw;
                    date = py::none();
                }
            }
            if (!date.is_none()) {
                // Only the date is bound, in ISO form; words around it are dropped, so "due 5
                // March 2024" becomes "2024-03-05".
                py::object formatted = date.attr("strftime")("%Y-%m-%d");
                py::object target = date_params.front();
                if (date_params.size() > 1) {
                    py::list normals;
                    for (const py::object& n : date_normals) normals.append(n);
                    // With several date parameters, the subject and attribute together choose
                    // among them. If no normal form equals the best match, the first date
                    // parameter stays the target.
                    py::object wanted = normal_form(native::py_text(subject_attribute));
                    py::object best = bound("best_text_match")(wanted, normals, 0)[py::int_(1)];
                    for (std::size_t i = 0; i < date_params.size(); ++i)
                        if (compare(date_normals[i], best, Py_EQ)) {
                            target = date_params[i];
                            break;
                        }
                }
                // No score is recorded for a date binding, so the score comparison further down
                // knows nothing of it.
                resolved[target] = formatted;
                continue;
            }
        }

        Match by_attribute = read_match(match_parameter(normal_form(attribute), normalized_list,
                                                        minimum_attribute_match_score, use_word_subset));
        // The second try adds the subject, so "number" said of "invoice" can reach a parameter
        // such as invoice_number that the bare attribute may miss.
        Match by_subject = read_match(match_parameter(normal_form(native::py_text(subject_attribute)),
                                                      normalized_list, minimum_attribute_match_score, use_word_subset));
        if (!by_attribute.found && !by_subject.found) {
            // An unmatched value is kept under a readable key instead of being lost; this key is
            // not a declared parameter name.
            resolved[native::py_text(subject_attribute)] = value;
            continue;
        }
        // The attribute alone wins only with a strictly higher score. At 90 against 90 the match
        // that includes the subject is taken.
        const Match& chosen = (by_attribute.found && (!by_subject.found || greater(by_attribute.score, by_subject.score)))
                                  ? by_attribute
                                  : by_subject;
        auto it = index.find(text_of(chosen.key));
        if (it == index.end()) {
            // A matcher that returns a key outside the list it was given ends in a KeyError, as a
            // Python dict lookup would.
            PyErr_SetObject(PyExc_KeyError, chosen.key.ptr());
            throw py::error_already_set();
        }
        py::object bound_param = it->second.second;
        const std::string param_key = repr_of(bound_param);
        auto recorded = resolved_scores.find(param_key);
        // On equal scores a value tied to one subject beats a value shared by several. If "AB12"
        // belongs only to the car and is bound at 90, then "red", said of both car and bike and
        // also scoring 90, does not replace it.
        if (resolved.contains(bound_param) && recorded != resolved_scores.end() &&
            compare(recorded->second, chosen.score, Py_EQ) && subject_count(text_of(value)) >= 2 &&
            subject_count(text_of(resolved[bound_param])) < 2)
            continue;
        // The -1 lies below the lowest score, so a first match always binds. After that an equal
        // or higher score replaces: 90 then 88 keeps the first value, 90 then 90 takes the second.
        py::object previous = recorded == resolved_scores.end() ? py::object(py::int_(-1)) : recorded->second;
        if (compare(chosen.score, previous, Py_GE)) {
            resolved[bound_param] = value;
            resolved_scores[param_key] = chosen.score;
        }
    }
    return resolved;
}

}  // namespace

void define_intent(py::module_& m) {
    m.def("extract_intent_text", &extract_intent_text, py::arg("user_query"), py::arg("asked_action"),
          "The text matched against the plans: the ask's intent, else the sentence, else its specifics, lower case.");
    module_dict().note_own("extract_intent_text", m.attr("extract_intent_text"));
}

// The recorded function object is what normal_form consults to decide between the direct C++ call
// and the module's current function, so the name here and the name there must stay the same.
void define_normalize(py::module_& m) {
    m.def("_normalize_param_text", &normalize_param_text, py::arg("param_text"),
          "The normal form of a name: underscores as blanks, lower case, stripped.");
    module_dict().note_own("_normalize_param_text", m.attr("_normalize_param_text"));
}

void define_dates(py::module_& m) {
    m.def("_is_complete_date", &is_complete_date, py::arg("text"),
          "Whether the text states a year, a month and a day.");
    module_dict().note_own("_is_complete_date", m.attr("_is_complete_date"));
    m.def("_complete_date_text", &complete_date_text, py::arg("value_text"),
          "The longest (then leftmost) run of a value's words that states a whole date, or None.");
    module_dict().note_own("_complete_date_text", m.attr("_complete_date_text"));
}

void define_binding(py::module_& m) {
    m.def("_match_tool_parameter", &match_tool_parameter, py::arg("attribute_text"), py::arg("normalized_params"),
          py::arg("minimum_attribute_match_score"), py::arg("use_word_subset"),
          "(found, matched normal form, score 0..100) of one attribute text against the parameter names.");
    m.def("map_attributes_to_tool_parameters", &map_attributes_to_tool_parameters, py::arg("attributes_values"),
          py::arg("valid_params_list"), py::arg("minimum_attribute_match_score") = 85,
          "The sentence's literal values bound to the tools' declared parameter names.");
}

}  // namespace kestrum::hovand
