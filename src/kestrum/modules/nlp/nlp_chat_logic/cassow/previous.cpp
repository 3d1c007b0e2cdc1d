// The previous sentence's schemas without the option an apply sentence replaces: one deep copy of
// the list, so an element reached from several places stays one object, then the copy is stripped.
#include "cassow.hpp"

#include <string>

namespace kestrum::cassow {

namespace {

py::list keyword_types(std::initializer_list<const char*> names) {
    py::list types;
    for (const char* name : names) types.append(name);
    return types;
}

// None or any other value that is not a str matches no action; previous_SRO_schemas_without_option
// then returns a plain deep copy.
bool is_action(const py::object& action, const char* name) {
    return PyUnicode_Check(action.ptr()) && PyUnicode_CompareWithASCIIString(action.ptr(), name) == 0;
}

// The word test flips with the action. For apply_order the order_type words go and the rest stay;
// for any other action only order_type and attribute_aggregate_modifier words stay. So a group of
// one order_type word and one word of neither type keeps just the second under apply_order, and
// just the first under apply_filter.
py::list modifier_groups_without(const py::object& modifier_groups, const py::object& apply_action,
                                 const py::object& locale, const py::object& synonyms_df) {
    py::list result;
    py::list limit_types = keyword_types({"limit_operand"});
    py::list order_types = keyword_types({"order_type"});
    py::list kept_types = keyword_types({"order_type", "attribute_aggregate_modifier"});
    bool apply_order = is_action(apply_action, "apply_order");
    for (py::handle group : modifier_groups) {
        py::list words;
        if (PyList_Check(group.ptr())) {
            words = py::reinterpret_borrow<py::list>(group);
        } else {
            // A bare word is handled as a group of one, and comes out as a one-word list if it is
            // kept.
            words.append(group);
        }
        bool limit_group = false;
        for (py::handle word : words) {
            // One limit word protects its whole group, order words included, so the search stops
            // at the first.
            if (is_keyword(py::reinterpret_borrow<py::object>(word), limit_types, locale, synonyms_df)) {
                limit_group = true;
                break;
            }
        }
        if (limit_group) {
            result.append(group);  // the same object, with whatever it holds
            continue;
        }
        py::list kept;
        for (py::handle word : words) {
            py::object w = py::reinterpret_borrow<py::object>(word);
            bool keep = apply_order ? !is_keyword(w, order_types, locale, synonyms_df)
                                    : is_keyword(w, kept_types, locale, synonyms_df);
            if (keep) kept.append(w);
        }
        // A group left without words is dropped, as is one that was empty from the start, so the
        // result can be shorter than the input.
        if (!kept.empty()) result.append(kept);
    }
    return result;
}

// Writes to the elements in place, so it must be given elements of the deep copy only. An element
// reached twice is stripped twice, which changes nothing more as long as the keyword lookups
// answer the same.
void strip_modifiers(const py::object& element_lists, const char* field, const py::object& apply_action,
                     const py::object& locale, const py::object& synonyms_df) {
    // Goes through the module attribute instead of calling the C++ function directly, so a
    // replacement set on the module is used.
    py::object strip = py::module_::import(kModuleName).attr("_modifier_groups_without");
    for (py::handle elements : element_lists) {
        for (py::handle element : elements) {
            element.attr(field) = strip(element.attr(field), apply_action, locale, synonyms_df);
        }
    }
}

// Keeps the outer length and empties each entry: three entries become three separate empty lists,
// so code that indexes by position still finds its slot.
py::list emptied(const py::object& entries) {
    py::list out;
    for (std::size_t i = 0, n = py::len(entries); i < n; ++i) out.append(py::list());
    return out;
}

// Each action touches different fields: apply_group empties the groups and leaves modifiers alone,
// apply_filter strips modifiers only, and apply_order empties the orders and strips modifiers too.
// The caller's schemas stay unchanged because each write lands on the copy.
py::list previous_SRO_schemas_without_option(const py::object& previous_SRO_schemas, const py::object& apply_action,
                                             const py::object& locale, const py::object& synonyms_df) {
    py::list copied = py::module_::import("copy").attr("deepcopy")(py::list(previous_SRO_schemas));
    bool apply_order = is_action(apply_action, "apply_order");
    bool apply_group = is_action(apply_action, "apply_group");
    bool apply_filter = is_action(apply_action, "apply_filter");
    for (py::handle schema : copied) {
        if (apply_order) schema.attr("sentence_schema_orders") = emptied(schema.attr("sentence_schema_orders"));
        if (apply_group) schema.attr("sentence_schema_groups") = emptied(schema.attr("sentence_schema_groups"));
        if (apply_order || apply_filter) {
            py::list entity_lists;
            py::object subjects = schema.attr("sentence_schema_subjects");
            py::object objects = schema.attr("sentence_schema_objects");
            // Subjects and objects are lists of element lists. Their inner lists are gathered
            // here, by reference, so one strip_modifiers call covers both and still writes to the
            // copied elements.
            for (py::handle list : subjects) entity_lists.append(list);
            for (py::handle list : objects) entity_lists.append(list);
            strip_modifiers(entity_lists, "schema_entity_type_modifiers", apply_action, locale, synonyms_df);
            strip_modifiers(schema.attr("sentence_schema_attributes"), "schema_attribute_modifiers", apply_action,
                            locale, synonyms_df);
        }
    }
    return copied;
}

}  // namespace

void bind_previous(py::module_& m) {
    m.def("previous_SRO_schemas_without_option", &previous_SRO_schemas_without_option,
          py::arg("previous_SRO_schemas"), py::arg("apply_action"), py::arg("locale"), py::arg("synonyms_df"),
          "A deep copy of the previous sentence's schemas without the option the apply action replaces.");
    // strip_modifiers fetches this function by its Python name, so renaming it here means renaming
    // it there.
    m.def("_modifier_groups_without", &modifier_groups_without, py::arg("modifier_groups"), py::arg("apply_action"),
          py::arg("locale"), py::arg("synonyms_df"),
          "One element's modifier groups without what the apply action replaces; limit groups stay as they are.");
}

}  // namespace kestrum::cassow
