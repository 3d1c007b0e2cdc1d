// Operations on lists of SRO sentence schemas, on a sentence's element lists and on SVO structures.
#include "kestrum/native/py_bridge.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

const char* const kSix[6] = {"sentence_schema_subjects", "sentence_schema_relations", "sentence_schema_objects",
                             "sentence_schema_attributes", "sentence_schema_orders", "sentence_schema_groups"};

py::tuple append_schemas(py::object subjects, py::object relations, py::object objects, py::object attributes,
                         py::object orders, py::object groups, py::object schemas) {
    py::object targets[6] = {subjects, relations, objects, attributes, orders, groups};
    if (!schemas.is_none()) {
        for (py::handle schema : schemas) {
            py::object lists[6];
            for (int i = 0; i < 6; ++i) lists[i] = schema.attr(kSix[i]);
            for (int i = 0; i < 6; ++i)
                for (py::handle entry : lists[i])
                    for (py::handle element : entry) targets[i].attr(KS("append"))(element);
        }
    }
    return py::make_tuple(subjects, relations, objects, attributes, orders, groups);
}

bool populated(py::object schemas) {
    bool found = false;
    for (py::handle schema : schemas) {
        bool here = false;
        for (py::handle e : schema.attr(KS("sentence_schema_subjects"))) here = here || py::len(e) > 0;
        if (!here)
            for (py::handle e : schema.attr(KS("sentence_schema_objects"))) here = here || py::len(e) > 0;
        if (!here)
            for (py::handle e : schema.attr(KS("sentence_schema_attributes"))) here = here || (!e.is_none() && py::len(e) > 0);
        found = found || here;
    }
    return found;
}

bool any_command(py::object schemas) {
    if (schemas.is_none()) return false;
    for (py::handle schema : schemas) {
        py::object c = schema.attr(KS("sentence_executable_command"));
        if (c.is_none() || !py::bool_(c)) continue;
        if (py::len(py::str(c).attr(KS("strip"))()) > 0) return true;
    }
    return false;
}

py::tuple copy_elements(py::object subjects, py::object objects, py::object relations, py::object attributes) {
    try {
        py::tuple copied = name("copy").attr(KS("deepcopy"))(py::make_tuple(subjects, objects, relations, attributes));
        return py::make_tuple(py::list(copied[0]), py::list(copied[1]), py::list(copied[2]), py::list(copied[3]));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        return py::make_tuple(py::list(subjects), py::list(objects), py::list(relations), py::list(attributes));
    }
}

py::list main_texts(py::object structures) {
    py::list texts;
    for (py::handle s : structures) {
        py::object t = py::getattr(s, KS("nl_sentence_text"), py::none());
        if (t.is_none() || !py::bool_(t)) continue;
        py::object stripped = py::str(t).attr(KS("strip"))();
        if (!py::bool_(stripped) || texts.contains(stripped)) continue;
        texts.append(stripped);
    }
    return texts;
}

}  // namespace

void bind_schema_list_utilities(py::module_& m) {
    using py::arg;
    define("append_SRO_sentences_schemas_to_sentence_schema_entities",
           py::cpp_function(&append_schemas, py::name("append_SRO_sentences_schemas_to_sentence_schema_entities"),
                            py::scope(m), arg("sentence_schema_subjects"), arg("sentence_schema_relations"),
                            arg("sentence_schema_objects"), arg("sentence_schema_attributes"),
                            arg("sentence_schema_orders"), arg("sentence_schema_groups"),
                            arg("SRO_sentences_schemas_to_append_to_sentence_schema_entities")));
    define("identify_a_populated_SRO_sentence_schema",
           py::cpp_function(&populated, py::name("identify_a_populated_SRO_sentence_schema"), py::scope(m),
                            arg("SRO_sentence_schemas_in_one_sentence")));
    define("_any_executable_command", py::cpp_function(&any_command, py::name("_any_executable_command"),
                                                       py::scope(m), arg("SRO_sentence_schemas")));
    define("_copy_sentence_schema_elements",
           py::cpp_function(&copy_elements, py::name("_copy_sentence_schema_elements"), py::scope(m),
                            arg("sentence_schema_subjects"), arg("sentence_schema_objects"),
                            arg("sentence_schema_relations"), arg("sentence_schema_attributes")));
    define("_main_sentence_texts", py::cpp_function(&main_texts, py::name("_main_sentence_texts"), py::scope(m),
                                                    arg("SVO_sub_sentences_structures")));
}

}  // namespace kestrum::ostrin
