// Stored answer replay: the NL Answer recorded under a sentence text (or under the text composed with
// an earlier sentence's text), of the accepted query dialects, of the same NL Sentence when asked, and
// answered against a DB connector that the chat allows. The texts reach SQL only as bound parameters,
// matched literally (like wildcards escaped); the newest matching answer wins. Answers are found through
// the indexed key of their text (see models.answer_text_key), whatever the count of stored answers.
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

const char* const kTamberl = "kestrum.modules.nlp.platform.tamberl";
const char* const kWendle = "kestrum.modules.nlp.nlp_chat_logic.wendle";
// The escape character of the description condition; SQLite has no default one.
const char* const kLikeEscape = "\\";

py::str compose_reused_db_query_text(const py::str& dbquery_text, const py::str& reused_sentence_text) {
    return py::str(dbquery_text.attr(KS("strip"))()) + py::str(" for [") + reused_sentence_text + py::str("]");
}

// The text as a like pattern that matches only itself: the escape character, "%" and "_" escaped.
py::object literal_like_pattern(const py::object& text) {
    return text.attr(KS("replace"))(kLikeEscape, std::string(kLikeEscape) + kLikeEscape)
        .attr(KS("replace"))("%", std::string(kLikeEscape) + "%")
        .attr(KS("replace"))("_", std::string(kLikeEscape) + "_");
}

py::tuple dialect_condition(const py::object& dialect) {
    if (py::isinstance<py::list>(dialect) || py::isinstance<py::tuple>(dialect))
        return py::make_tuple("NLAnswer", "db_query_dialect", "in", py::list(dialect));
    return py::make_tuple("NLAnswer", "db_query_dialect", "==", dialect);
}

const char* const kModels = "kestrum.modules.nlp.models";

// The lookup key of a searched text, as the answers' key column holds it for their texts.
py::object text_key(const py::object& text) { return imported(kModels).attr(KS("answer_text_key"))(text); }

// The conditions every query of one lookup shares: the dialect and, with the same-sentence restriction,
// the join to the entity's sentence.
void restrict_spec(py::dict& spec, py::list& where, py::dict& parameters, const py::object& entity,
                   const py::tuple& dialect, bool restricted) {
    where.append(dialect);
    if (restricted) {
        py::dict join;
        join["left"] = "NLAnswer";
        join["rel"] = "nl_sentences";
        py::list joins;
        joins.append(join);
        spec["joins"] = joins;
        where.append(py::make_tuple("NLSentence", "eid", "==", ":entity_eid"));
        parameters["entity_eid"] = entity.attr(KS("eid"));
    }
}

// Runs a lookup query through dw_execute_orm, asking for its records only (no table of them).
py::object lookup_rset(const py::object& self, const py::object& entity, const py::dict& spec,
                       const py::dict& parameters) {
    py::module_ tamberl = imported(kTamberl);
    py::object mark = tamberl.attr(KS("_records_only"));
    mark.attr(KS("set"))(true);  // taken (and cleared) by dw_execute_orm
    py::tuple got;
    try {
        got = tamberl.attr(KS("dw_execute_orm"))(self, entity, spec, parameters, "obtain_existing_db_query_rset", "",
                                             py::arg("use_db_query_if_available") = false);
    } catch (...) {
        mark.attr(KS("set"))(false);
        throw;
    }
    mark.attr(KS("set"))(false);
    return got[0];
}

long long row_count(const py::object& rset) {
    if (rset.is_none()) return 0;
    py::object rowcount = rset.attr(KS("rowcount"));
    return rowcount.is_none() ? 0 : py::cast<long long>(rowcount);
}

// One query for one searched text: the newest NL Answer recorded under it, or None. The answers are
// found by the key of the text (an index of the key and eid, read newest first); the text itself is then
// compared as it always was, so that a key shared by two texts never finds the wrong one.
py::object find_answer(const py::object& self, const py::object& entity, const py::object& text,
                       const py::tuple& dialect, bool restricted) {
    py::list where;
    where.append(py::make_tuple("NLAnswer", "nl_answer_description_key", "==", ":dbquery_key"));
    where.append(py::make_tuple("NLAnswer", "nl_answer_description", "ilike", ":dbquery_text", kLikeEscape));
    py::dict spec;
    spec["from"] = "NLAnswer";
    spec["where"] = where;
    py::list order;
    order.append(py::make_tuple("NLAnswer", "eid", "desc"));
    spec["order_by"] = order;
    spec["limit"] = 1;
    py::dict parameters;
    parameters["dbquery_text"] = literal_like_pattern(text);
    parameters["dbquery_key"] = text_key(text);
    restrict_spec(spec, where, parameters, entity, dialect, restricted);
    py::object rset = lookup_rset(self, entity, spec, parameters);
    if (row_count(rset) <= 0) return py::none();
    return rset.attr(KS("get_entity"))(0, 0);
}

// The keys, among those of the texts, that answers of the dialect (and of the sentence) are recorded
// under: one query, at most one row per key.
py::set recorded_keys(const py::object& self, const py::object& entity, const py::list& keys,
                      const py::tuple& dialect, bool restricted) {
    py::list where;
    where.append(py::make_tuple("NLAnswer", "nl_answer_description_key", "in", ":dbquery_keys"));
    py::dict spec;
    spec["from"] = "NLAnswer";
    py::list selection;
    selection.append(py::make_tuple("col", "NLAnswer", "nl_answer_description_key"));
    spec["select"] = selection;
    spec["where"] = where;
    spec["distinct"] = true;
    py::dict parameters;
    parameters["dbquery_keys"] = keys;
    restrict_spec(spec, where, parameters, entity, dialect, restricted);
    py::object rset = lookup_rset(self, entity, spec, parameters);
    py::set found;
    if (row_count(rset) <= 0) return found;
    for (py::handle row : rset.attr(KS("rset"))) found.add(row[py::int_(0)]);
    return found;
}

py::object obtain_existing_db_query_for_sentence(const py::object& self, const py::object& entity,
                                                 const py::object& dbquery_text, bool only_same_sentence,
                                                 py::object use_db_query, const py::object& reused_texts,
                                                 const py::object& db_query_dialect) {
    py::module_ tamberl = imported(kTamberl);
    if (use_db_query.is_none())
        use_db_query = boolean_setting(tamberl.attr(KS("dw_obtain_config"))(), KS("nlp"), KS("use_db_query_in_nlp_if_available"));
    if (!py::bool_(use_db_query) || !py::bool_(tamberl.attr(KS("orm_execution_supported"))())) return py::none();

    py::object cleaned = dbquery_text.attr(KS("replace"))("\r", "").attr(KS("replace"))("\n", "").attr(KS("strip"))();
    py::tuple dialect = dialect_condition(db_query_dialect);
    const bool restricted = only_same_sentence &&
                            py::cast<std::string>(py::type::of(entity).attr(KS("__name__"))) == "NLSentence" &&
                            py::hasattr(entity, KS("eid"));

    py::object answer = find_answer(self, entity, cleaned, dialect, restricted);
    if (answer.is_none()) {
        // The composed texts, latest first; one query tells which of them have answers, and only those
        // are looked up, in that order.
        py::list earlier(reused_texts);  // the list as it stands now, newest last
        py::list composed, keys;
        for (py::ssize_t k = py::len(earlier) - 1; k >= 0; --k) {
            py::object text = compose_reused_db_query_text(py::str(cleaned), py::str(earlier[k]));
            composed.append(text);
            keys.append(text_key(text));
        }
        py::set recorded = py::len(keys) > 0 ? recorded_keys(self, entity, keys, dialect, restricted) : py::set();
        for (py::ssize_t k = 0; k < py::len(composed) && answer.is_none() && py::len(recorded) > 0; ++k) {
            if (!recorded.contains(keys[k])) continue;
            recorded.attr(KS("discard"))(keys[k]);
            answer = find_answer(self, entity, composed[k], dialect, restricted);
        }
    }
    if (answer.is_none()) return answer;

    py::module_ wendle = imported(kWendle);
    py::object allowed = wendle.attr(KS("resolve_chat_scope"))(entity).attr(KS("db_connector_eids"));
    if (!allowed.is_none()) {
        py::set used = wendle.attr(KS("resolve_nlanswer_db_connector_eids"))(answer);
        if (py::len(used) > 0 && !py::bool_(used.attr(KS("intersection"))(allowed))) return py::none();
    }
    return answer;
}

}  // namespace

void bind_stored_answers(py::module_& m) {
    m.attr(KS("STORED_QUERY_DIALECTS")) = py::make_tuple("SQL", "ORM SQL");
    m.def("compose_reused_db_query_text", &compose_reused_db_query_text, py::arg("dbquery_text"),
          py::arg("reused_sentence_text"),
          "The text an answer working on an earlier sentence's result is recorded under: "
          "'<text, stripped> for [<earlier text>]'.");
    m.def("obtain_existing_db_query_for_sentence", &obtain_existing_db_query_for_sentence, py::arg("self"),
          py::arg("entity"), py::arg("dbquery_text"), py::arg("only_use_db_queries_from_the_same_nl_sentence") = true,
          py::arg("use_db_query_in_nlp_if_available") = py::none(),
          py::arg("search_in_reused_sentence_texts") = py::list(),
          py::arg("db_query_dialect") = m.attr(KS("native_data_access_dialect")),
          "The newest stored NL Answer recorded under the text (or under it composed with an earlier sentence "
          "text, the latest first), of the dialect(s), within the chat's DB connectors; None when none.");
}

}  // namespace kestrum::vinsk
