// Apply actions and their recognition: the constants, the tests for an apply action and the apply
// verb, and the main sub-sentence without the objects that name the option.
#include "cassow.hpp"

#include <vector>

namespace kestrum::cassow {

namespace {

// Entry i here pairs with entry i of kApplyOptions: bind_apply joins the two by index, so
// "apply_group" maps to "group". Keep both arrays in the same order; a new entry also needs the
// loop bound of 3 there raised.
constexpr const char* kApplyActions[] = {"apply_order", "apply_group", "apply_filter"};
constexpr const char* kApplyOptions[] = {"order", "group", "filter"};

// A value that is not a str, None included, gives false instead of raising. The match is exact and
// case-sensitive, so "Apply_Order" is not an apply action.
bool is_apply_option_action(const py::object& action) {
    if (!PyUnicode_Check(action.ptr())) return false;
    for (const char* key : kApplyActions)
        if (PyUnicode_CompareWithASCIIString(action.ptr(), key) == 0) return true;
    return false;
}

// An entry may hold several keywords separated by whitespace: "name apply_group" splits into
// "name" and "apply_group", and the second is returned. The first match in list order wins, so
// later apply actions are ignored. Each entry needs a split() method; a None entry raises.
py::object apply_action_named_by(const py::object& objects_keywords) {
    for (py::handle keywords : objects_keywords) {
        for (py::handle keyword : keywords.attr("split")()) {
            // Takes its own reference, so the returned string outlives the temporary list that
            // split() made.
            py::object candidate = py::reinterpret_borrow<py::object>(keyword);
            if (is_apply_option_action(candidate)) return candidate;
        }
    }
    return py::none();
}

// A None or empty verb is looked up as "". The keywords string must be exactly "apply"; a result
// that holds further words does not count.
bool is_apply_verb(const py::object& verb, const py::object& locale, const py::object& synonyms_df) {
    py::object text = (verb.is_none() || !PyObject_IsTrue(verb.ptr())) ? py::str("") : verb.attr("lower")();
    py::list types;
    types.append("action_to_execute");
    py::object keywords = keywords_in(locale, text, types, synonyms_df, nullptr);
    return PyUnicode_Check(keywords.ptr()) && PyUnicode_CompareWithASCIIString(keywords.ptr(), "apply") == 0;
}

// Collects the positions of the objects to keep, then cuts the parallel lists by the same
// positions so that they stay aligned. With three objects of which the second names the action,
// kept_positions is 0 and 2, and object_tokens keeps its entries 0 and 2.
py::object without_option_objects(const py::object& sub_sentence, const py::object& apply_action,
                                  const py::object& locale, const py::object& synonyms_df) {
    py::object copy = sub_sentence.attr("my_copy")();
    py::list types;
    types.append("object_modifier");
    py::object objects = sub_sentence.attr("objects");
    std::vector<std::size_t> kept_positions;
    std::size_t position = 0;
    for (py::handle object : objects) {
        py::object text = py::str(object).attr("lower")();
        py::object keywords = keywords_in(locale, text, types, synonyms_df, nullptr);
        // The whole keywords string is compared, so an object whose string holds the action next
        // to other words is kept.
        if (!keywords.equal(apply_action)) kept_positions.push_back(position);
        ++position;
    }
    // Builds a new list that holds the same entry objects, not copies of them.
    auto kept = [&](const py::object& parallel) {
        py::list entries;
        py::list all(parallel);
        for (std::size_t i : kept_positions) entries.append(all[i]);
        return entries;
    };
    // The full count, before anything is dropped, is what tells whether a parallel list lines up
    // with the objects.
    std::size_t object_count = py::len(objects);
    // Only new lists are assigned: the copy shares its lists with the given sub-sentence.
    copy.attr("objects") = kept(objects);
    for (const char* parallel_name : {"object_tokens", "object_modifiers"}) {
        py::object parallel = sub_sentence.attr(parallel_name);
        // A list of another length cannot be matched by position, so the copy keeps it as it was.
        if (py::len(parallel) == object_count) copy.attr(parallel_name) = kept(parallel);
    }
    return copy;
}

}  // namespace

// A null threshold leaves the argument out of the call, so identify_keywords applies its own
// default. The function is looked up at each call, so a replacement set on its module takes
// effect. Only the first item of its result is used.
py::object keywords_in(const py::object& locale, const py::object& text, const py::object& keyword_types,
                       const py::object& synonyms_df, const py::object* threshold) {
    py::object identify_keywords = py::module_::import(kOstrinModule).attr("identify_keywords");
    py::object found = threshold == nullptr
                           ? identify_keywords(locale, text, py::arg("include_keyword_types") = keyword_types,
                                               py::arg("synonyms_df") = synonyms_df)
                           : identify_keywords(locale, text, py::arg("match_probability_threshold") = *threshold,
                                               py::arg("include_keyword_types") = keyword_types,
                                               py::arg("synonyms_df") = synonyms_df);
    return found[py::int_(0)];
}

// Looks the word up at a threshold of 100. A result of "" or " " means no keyword was found, and a
// result that is not a str is judged by its truthiness.
bool is_keyword(const py::object& word, const py::object& keyword_types, const py::object& locale,
                const py::object& synonyms_df) {
    py::object text = py::str(word).attr("lower")();
    py::object strictest = py::int_(100);
    py::object keywords = keywords_in(locale, text, keyword_types, synonyms_df, &strictest);
    if (!PyUnicode_Check(keywords.ptr())) return PyObject_IsTrue(keywords.ptr()) == 1;
    return PyUnicode_CompareWithASCIIString(keywords.ptr(), "") != 0 &&
           PyUnicode_CompareWithASCIIString(keywords.ptr(), " ") != 0;
}

void bind_apply(py::module_& m) {
    py::dict options;
    for (int i = 0; i < 3; ++i) options[kApplyActions[i]] = kApplyOptions[i];
    m.attr("APPLY_OPTION_OF_ACTION") = options;
    m.attr("APPLY_ACTION") = "apply";
    m.attr("APPLY_FALLBACK_ACTION") = "query";

    m.def("is_apply_option_action", &is_apply_option_action, py::arg("action_to_execute"),
          "True for \"apply_order\", \"apply_group\" and \"apply_filter\" exactly.");
    m.def("apply_action_named_by", &apply_action_named_by, py::arg("objects_keywords"),
          "The first apply action among the objects' keywords, or None.");
    m.def("_is_keyword", &is_keyword, py::arg("word"), py::arg("keyword_types"), py::arg("locale"),
          py::arg("synonyms_df"), "Whether the word is a keyword of one of the types (strictest match).");
    m.def("is_apply_verb", &is_apply_verb, py::arg("verb"), py::arg("locale"), py::arg("synonyms_df"),
          "Whether the verb is \"apply\" or one of its synonyms.");
    m.def("without_option_objects", &without_option_objects, py::arg("SVO_sub_sentence"), py::arg("apply_action"),
          py::arg("locale"), py::arg("synonyms_df"),
          "A copy of the sub-sentence without the objects that name the apply action.");
}

}  // namespace kestrum::cassow
