// The schema a sentence is answered against, and the delimit structures of a chat's earlier sentences.
#include <string>

#include "answering.hpp"
#include "quavel.hpp"

namespace kestrum::quavel {

std::string connector_label(const py::object& connector) {
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = attr_or_none(connector, field);
        if (!value.is_none() && truthy(value)) return py::str(value);
    }
    return "unknown";
}

py::tuple connector_schema(const py::object& entity, const py::object& connector) {
    py::object locale = attr_or_none(entity, "nl_sentence_language");
    py::object tables = neighbour(kGrellin, "grellin_data_model_for_answering")(connector, py::arg("locale") = locale);
    py::tuple three = loaded_module("builtins").attr(KS("tuple"))(tables);
    if (three.size() != 3) throw py::value_error("the connector's schema is not three tables");
    return three;
}

py::tuple host_schema(const py::object& self, const py::object& entity, const py::object& redis_db) {
    py::object tables = neighbour(kGrellin, "grellin_data_model_in_memory_db")(self, entity, redis_db);
    return loaded_module("builtins").attr(KS("tuple"))(tables);
}

AnsweringSchema read_answering_schema(const py::object& self, const py::object& entity, const py::object& connector,
                                      const py::object& redis_db, const char* failure_text) {
    AnsweringSchema s;
    if (!connector.is_none() && truthy(connector)) {
        try {
            py::tuple three = connector_schema(entity, connector);
            s.types = three[0];
            s.attributes = three[1];
            s.relations = three[2];
            s.command_type = py::str("SQL");
            s.connector = connector;
            return s;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object err = e.value();
            log(1, py::str(std::string(failure_text) + "\"" + connector_label(connector) +
                           "\" — falling back to in-memory schema:"),
                err);
            s.failed_connector = connector;
            s.failure = err;
        }
    }
    py::tuple three = host_schema(self, entity, redis_db);
    s.types = three[0];
    s.attributes = three[1];
    s.relations = three[2];
    s.command_type = own("native_data_access_dialect");
    s.connector = py::none();
    return s;
}

namespace {

py::tuple load_answering_schema(py::object self, py::object entity, py::object connector, py::object redis_db) {
    AnsweringSchema s = read_answering_schema(self, entity, connector, redis_db, "Schema introspection failed for ");
    return py::make_tuple(s.types, s.attributes, s.relations, s.command_type, s.connector);
}

bool is_candidate(const py::handle& sub_sentence) {
    py::object type = attr_or_none(sub_sentence, "type");
    if (type.is_none()) return false;
    if (!py::str(type).attr(KS("__contains__"))("Sentence").cast<bool>()) return false;
    py::object verbs = attr_or_none(sub_sentence, "verbs");
    return !verbs.is_none() && truthy(verbs);
}

py::list collect_delimit_SVO_structures_of_sentences(py::object sentences, py::object connector) {
    py::list delimit;
    py::object synonyms_df = py::none();
    for (py::handle sentence_h : sentences) {
        py::object sentence = py::reinterpret_borrow<py::object>(sentence_h);
        py::tuple schema = own("load_answering_schema")(sentence, sentence, connector);
        py::object attributes = schema[1];
        py::tuple parsed = neighbour(kVinsk, "parse_NL_sentence_into_SVO_structures")(
            sentence, sentence, attr_or_none(sentence, "nl_sentence"), py::none(), attributes);
        py::object records = parsed[0];
        py::object locale = parsed[2];
        for (py::handle record : records) {
            py::object subs = record[py::str("SVO_sub_sentences_structures_in_a_sentence")];
            py::object stored = record[py::str("existing_NLAnswer_entity")];
            bool is_delimit = false;
            if (!stored.is_none()) {
                py::object action = neighbour(kVinsk, "nl_answer_action_to_execute")(stored);
                is_delimit = py::str("delimit").equal(action);
            } else {
                for (py::handle sub : subs) {
                    if (!is_candidate(sub)) continue;
                    if (synonyms_df.is_none()) {
                        synonyms_df = neighbour(kGrellin, "initialize_synonyms")(locale, py::none(),
                                                                                 py::arg("cache_synonyms") = true);
                    }
                    py::object verb_tokens = attr_or_none(sub, "verb_tokens");
                    py::object verb = verb_tokens.is_none() || py::len(verb_tokens) == 0
                                          ? py::object(py::str(""))  // a verbless question
                                          : py::object(verb_tokens[py::int_(0)].attr(KS("lemma_")));
                    py::object objects = attr_or_none(sub, "objects");
                    if (objects.is_none() || !truthy(objects)) objects = py::list();
                    py::object modifiers = attr_or_none(sub, "object_modifiers");
                    if (modifiers.is_none() || !truthy(modifiers)) modifiers = py::list();
                    py::tuple action = own("determine_action_to_execute")(verb, objects, modifiers, locale,
                                                                          py::arg("synonyms_df") = synonyms_df);
                    if (py::str("delimit").equal(action[0])) {
                        is_delimit = true;
                        break;
                    }
                }
            }
            if (!is_delimit) continue;
            for (py::handle sub : subs) delimit.append(sub);
            py::object context = record.attr(KS("get"))("colloquial_context");
            if (!context.is_none()) {
                for (py::handle s : context.attr(KS("SVO_structures"))) delimit.append(s);
            }
        }
    }
    return delimit;
}

}  // namespace

void bind_answering_schema(py::module_& m) {
    m.def("load_answering_schema", &load_answering_schema, py::arg("self"), py::arg("entity"),
          py::arg("DbConnector_entity"), py::arg("redis_db") = py::none(),
          "The three schema tables, the command dialect and the connector a sentence is answered against.");
    m.def("collect_delimit_SVO_structures_of_sentences", &collect_delimit_SVO_structures_of_sentences,
          py::arg("NLSentence_entities"), py::arg("DbConnector_entity") = py::none(),
          "The SVO structures of the delimit sentences among the given ones, without answering them.");
}

}  // namespace kestrum::quavel
