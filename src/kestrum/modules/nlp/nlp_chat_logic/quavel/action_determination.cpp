// Which action an SVO sub-sentence asks for, and its action specifics: a plain C++ core over strings,
// with the keyword identification and the apply-option naming handed in as callbacks.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quavel.hpp"

namespace kestrum::quavel {

namespace {

using Words = std::vector<std::string>;

// What one identify call returns. Several keywords found in one text share a single string, so
// code that tests it has to choose between whole-entry and substring matching.
struct Keywords {
    std::string found;  // the keywords joined by single spaces, "" when none
    Words others;       // the words that are no keyword
};

// Selects the keyword type list for a lookup: action stands for action_types(), object for
// object_types().
enum class KeywordKinds { action, object };

// Everything determine needs from outside comes in here, so determine itself makes no direct
// Python call. Each function must be set, because calling an empty std::function throws
// std::bad_function_call.
struct ActionCallbacks {
    std::function<Keywords(const std::string&, KeywordKinds)> identify;
    std::function<std::string(const std::string&)> lower;
    // The apply option named by the object keywords ("" for none).
    std::function<std::string(const Words&)> apply_option_named_by;
    // When the determined action equals this text, apply_option_named_by chooses the final action.
    std::string apply_action;
};

struct ActionDetermination {
    std::string first_action;  // before the create/apply/use refinements (logged as such)
    std::string action;
    Words objects_keywords, object_modifiers_keywords, not_keyword_objects, non_keyword_object_modifiers;
    // Joins the four lists in a fixed order, keywords before plain words, and keeps duplicates.
    // Both the "use" refinement and the specifics returned to Python read this order.
    Words specifics() const {
        Words all;
        for (const Words* part :
             {&objects_keywords, &object_modifiers_keywords, &not_keyword_objects, &non_keyword_object_modifiers}) {
            all.insert(all.end(), part->begin(), part->end());
        }
        return all;
    }
};

// A lone space counts as blank just like the empty string, so neither is stored as a keyword
// entry.
bool blank_entry(const std::string& s) { return s.empty() || s == " "; }

// Compares whole entries, case included. An entry of two joined keywords such as "agent tool"
// matches neither "agent" nor "tool".
bool contains(const Words& words, const std::string& w) {
    for (const auto& x : words)
        if (x == w) return true;
    return false;
}

// Starts from the verb, then refines r.action in the order create, apply, use, with each step
// reading what the one before left. The order matters: an option named in the apply step may
// itself be "use" and is then refined once more.
ActionDetermination determine(const std::string& verb, const Words& objects,
                              const std::vector<std::vector<Words>>& object_modifiers, const ActionCallbacks& cb) {
    ActionDetermination r;
    r.action = cb.identify(cb.lower(verb), KeywordKinds::action).found;
    // A verb without an action keyword is treated as a query, and first_action records this
    // fallback too.
    if (blank_entry(r.action)) r.action = "query";
    for (const auto& object : objects) {
        Keywords k = cb.identify(object, KeywordKinds::object);
        // An object adds at most one entry here, however many keywords it holds, while its
        // remaining words are added one by one.
        if (!blank_entry(k.found)) r.objects_keywords.push_back(k.found);
        r.not_keyword_objects.insert(r.not_keyword_objects.end(), k.others.begin(), k.others.end());
    }
    for (const auto& groups : object_modifiers) {
        for (const auto& group : groups) {
            for (const auto& word : group) {
                Keywords k = cb.identify(word, KeywordKinds::object);
                if (!blank_entry(k.found)) r.object_modifiers_keywords.push_back(k.found);
                r.non_keyword_object_modifiers.insert(r.non_keyword_object_modifiers.end(), k.others.begin(),
                                                      k.others.end());
            }
        }
    }
    r.first_action = r.action;
    if (r.action == "create") {
        // Built once, on first use. The words are searched as substrings of the lowered entry, so
        // the order of the families affects the outcome.
        static const std::vector<std::pair<Words, const char*>> families = {
            {{"chart_modifier", "plot", "graph", "visualization"}, "chart"},
            {{"card", "dashboard"}, "card"},
            {{"summary", "resume", "consolidation", "summary-table"}, "summarize"},
            {{"query", "view", "table", "summary table", "editable-table"}, "query"},
            {{"decompose", "breakdown", "decomposition"}, "decompose"},
            {{"optimization", "maximization", "forecast"}, "insert"},
        };
        std::string refined;
        // Only keywords of the objects pick a family; those of the object modifiers are not looked
        // at.
        for (const auto& entry : r.objects_keywords) {
            std::string lowered = cb.lower(entry);
            for (const auto& [words, action] : families) {
                for (const auto& w : words) {
                    if (lowered.find(w) != std::string::npos) {
                        // The break leaves only the word loop, so a later family or a later object
                        // overwrites the choice. "summary table" first gives "summarize" through
                        // "summary", then "query" through "table"; the objects "chart_modifier"
                        // and "dashboard", in that order, end as "card".
                        refined = action;
                        break;
                    }
                }
            }
        }
        r.action = refined.empty() ? "query" : refined;
    }
    if (r.action == cb.apply_action) {
        std::string option = cb.apply_option_named_by(r.objects_keywords);
        r.action = option.empty() ? "query" : option;
    }
    if (r.action == "use") {
        // Taken from all four lists, so a word such as "agent" counts whether it was identified as
        // a keyword or left as a plain word.
        Words specifics = r.specifics();
        // Tested first, so specifics holding both "results" and "tool" give "agentic_action".
        if (contains(specifics, "agent") || contains(specifics, "tool")) {
            r.action = "agentic_action";
        } else if (contains(specifics, "responses") || contains(specifics, "answers") ||
                   contains(specifics, "results") || contains(specifics, "prior") || contains(specifics, "previous")) {
            r.action = "from_prior_conversation_responses_action";
        } else {
            r.action = "connect";
        }
    }
    return r;
}

std::string as_text(const py::handle& v) { return py::str(v); }

// None gives an empty list. A plain Python string would be split into single characters, so
// callers must pass a sequence of texts.
Words as_words(const py::handle& seq) {
    Words out;
    if (seq.is_none()) return out;
    for (py::handle item : seq) out.push_back(as_text(item));
    return out;
}

py::list to_list(const Words& words) {
    py::list out;
    for (const auto& w : words) out.append(py::str(w));
    return out;
}

py::list object_types() {
    py::list types;
    types.append("object_modifier");
    types.append("chart_type");
    return types;
}

// Shared by the verb lookup in determine and by the deterministic-first check, so both look for
// the same keyword type.
py::list action_types() {
    py::list types;
    types.append("action_to_execute");
    return types;
}

// The lambdas capture their Python objects by value and so hold references to them. They must be
// called, copied and destroyed with the GIL held.
ActionCallbacks python_callbacks(const py::object& locale, const py::object& synonyms_df) {
    py::object identify_keywords = neighbour(kOstrin, "identify_keywords");
    py::list objects_t = object_types(), actions_t = action_types();
    ActionCallbacks cb;
    cb.identify = [=](const std::string& text, KeywordKinds kinds) {
        py::tuple found = identify_keywords(locale, py::str(text), py::arg("include_keyword_types") =
                                                                       kinds == KeywordKinds::action ? actions_t : objects_t,
                                            py::arg("synonyms_df") = synonyms_df);
        return Keywords{as_text(found[0]), as_words(found[1])};
    };
    // Python's own lower() is used so that letters outside ASCII are lowered too, which a
    // byte-wise C++ conversion of UTF-8 would not do.
    cb.lower = [](const std::string& s) { return std::string(py::str(py::str(s).attr(KS("lower"))())); };
    py::object named_by = neighbour(kCassow, "apply_action_named_by");
    cb.apply_option_named_by = [named_by](const Words& keywords) {
        py::object option = named_by(to_list(keywords));
        return option.is_none() ? std::string() : as_text(option);
    };
    cb.apply_action = as_text(neighbour(kCassow, "APPLY_ACTION"));
    return cb;
}

py::tuple determine_action_to_execute(py::object verb, py::object objects, py::object object_modifiers,
                                      py::object locale, py::object synonyms_df) {
    Words object_texts = as_words(objects);
    std::vector<std::vector<Words>> modifiers;
    if (!object_modifiers.is_none()) {
        for (py::handle groups : object_modifiers) {
            std::vector<Words> g;
            // A group that is None becomes an empty word list and adds nothing.
            for (py::handle group : groups) g.push_back(as_words(group));
            modifiers.push_back(std::move(g));
        }
    }
    ActionDetermination r =
        determine(verb.is_none() ? std::string() : as_text(verb), object_texts, modifiers, python_callbacks(locale, synonyms_df));
    py::list specifics = to_list(r.specifics());
    // Returns the same pair as the end of the method, before the lists that serve only the log are
    // built.
    if (log_drops(1)) return py::make_tuple(py::str(r.action), specifics);
    log(1, "");
    // Logs the action before refinement; the ruled line further down shows the refined one.
    log(1, "action_to_execute", py::str(r.first_action));
    log(1, "");
    log(1, "objects", objects);
    log(1, "objects_keywords", to_list(r.objects_keywords));
    log(1, "not_keyword_objects", to_list(r.not_keyword_objects));
    log(1, "");
    log(1, "object_modifiers_keywords", to_list(r.object_modifiers_keywords));
    log(1, "non_keyword_object_modifiers", to_list(r.non_keyword_object_modifiers));
    log(1, "");
    log(1, "action_specifics", specifics);
    const std::string rule(88, '_');
    log(1, "");
    log(1, rule);
    log(1, "action_to_execute:", py::str(r.action), specifics);
    log(1, rule);
    log(1, "");
    return py::make_tuple(py::str(r.action), specifics);
}

bool answers_agentic_action_deterministically_first(py::object action_to_execute, py::object verb, py::object locale,
                                                      py::object synonyms_df) {
    // Cheapest test first: any other action is answered without reading the configuration or
    // identifying keywords.
    if (!py::str("agentic_action").equal(action_to_execute)) return false;
    py::object config = own("dw_obtain_config")();
    if (!truthy(config.attr(KS("getboolean"))("nlp", "answer_asks_via_deterministic_plan_and_execution",
                                          py::arg("fallback") = false)))
        return false;
    // None and other empty verbs are looked up as "", so the lookup is never handed None.
    py::object text = (verb.is_none() || !truthy(verb)) ? py::str("") : verb;
    py::tuple found = neighbour(kOstrin, "identify_keywords")(locale, text, py::arg("include_keyword_types") = action_types(),
                                                             py::arg("synonyms_df") = synonyms_df);
    // The found text may hold several keywords, so it is split and compared word by word. A verb
    // identified as "use" is what determine turns into "agentic_action" for agents and tools; such
    // a request returns false here.
    for (py::handle part : py::str(found[0]).attr(KS("split"))()) {
        if (as_text(part) == "use") return false;
    }
    return true;
}

}  // namespace

// Gives other source files a way to call the implementation, which has internal linkage inside the
// unnamed namespace.
py::tuple determine_call(py::object verb, py::object objects, py::object object_modifiers, py::object locale,
                         py::object synonyms_df) {
    return determine_action_to_execute(std::move(verb), std::move(objects), std::move(object_modifiers),
                                       std::move(locale), std::move(synonyms_df));
}

bool deterministic_first_call(py::object action_to_execute, py::object verb, py::object locale,
                              py::object synonyms_df) {
    return answers_agentic_action_deterministically_first(std::move(action_to_execute), std::move(verb),
                                                          std::move(locale), std::move(synonyms_df));
}

void bind_action_determination(py::module_& m) {
    m.def("determine_action_to_execute", &determine_action_to_execute, py::arg("verb"), py::arg("objects"),
          py::arg("object_modifiers"), py::arg("locale"), py::arg("synonyms_df"),
          "The action an SVO sub-sentence asks for and its action specifics: (action, specifics).");
    m.def("answers_agentic_action_deterministically_first", &answers_agentic_action_deterministically_first,
          py::arg("action_to_execute"), py::arg("verb"), py::arg("locale"), py::arg("synonyms_df"),
          "True when an agentic sub-sentence goes to the deterministic plan and tool chaining first.");
    // Comes after both defs, since it names the functions by the names they were just bound under.
    keep_bound(m, OwnFunction::determine, "determine_action_to_execute");
    keep_bound(m, OwnFunction::deterministic_first, "answers_agentic_action_deterministically_first");
}

}  // namespace kestrum::quavel
