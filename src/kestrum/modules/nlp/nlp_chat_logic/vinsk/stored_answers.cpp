// Stored answer replay: the NL Answer recorded under a sentence text (or under the text composed with
// an earlier sentence's text), of the accepted query dialects, of the same NL Sentence when asked, and
// answered against a DB connector that the chat allows. The texts reach SQL only as bound parameters,
// matched literally (like wildcards escaped); the newest matching answer wins.
#include "vinsk.hpp"

namespace kestrum::vinsk {

namespace {

const char* const kTamberl = "kestrum.modules.nlp.platform.tamberl";
const char* const kWendle = "kestrum.modules.nlp.nlp_chat_logic.wendle";
// The escape character of the description condition; SQLite has no default one.
const char* const kLikeEscape = "\\";

py::str compose_reused_db_query_text(const py::str& dbquery_text, const py::str& reused_sentence_text) {
    return py::str(dbquery_text.attr("strip")()) + py::str(" for [") + reused_sentence_text + py::str("]");
}

// The text as a like pattern that matches only itself: the escape character, "%" and "_" escaped.
py::object literal_like_pattern(const py::object& text) {
    return text.attr("replace")(kLikeEscape, std::string(kLikeEscape) + kLikeEscape)
        .attr("replace")("%", std::string(kLikeEscape) + "%")
        .attr("replace")("_", std::string(kLikeEscape) + "_");
}

py::tuple dialect_condition(const py::object& dialect) {
    if (py::isinstance<py::list>(dialect) || py::isinstance<py::tuple>(dialect))
        return py::make_tuple("NLAnswer", "db_query_dialect", "in", py::list(dialect));
    return py::make_tuple("NLAnswer", "db_query_dialect", "==", dialect);
}

// One query for one searched text: the newest NL Answer recorded under it, or None.
py::object find_answer(const py::object& self, const py::object& entity, const py::object& text,
                       const py::tuple& dialect, bool restricted) {
    py::list where;
    where.append(py::make_tuple("NLAnswer", "nl_answer_description", "ilike", ":dbquery_text", kLikeEscape));
    where.append(dialect);
    py::dict spec;
    spec["from"] = "NLAnswer";
    spec["where"] = where;
    py::list order;
    order.append(py::make_tuple("NLAnswer", "eid", "desc"));
    spec["order_by"] = order;
    spec["limit"] = 1;
    py::dict parameters;
    parameters["dbquery_text"] = literal_like_pattern(text);
    if (restricted) {
        py::dict join;
        join["left"] = "NLAnswer";
        join["rel"] = "nl_sentences";
        py::list joins;
        joins.append(join);
        spec["joins"] = joins;
        where.append(py::make_tuple("NLSentence", "eid", "==", ":entity_eid"));
        parameters["entity_eid"] = entity.attr("eid");
    }
    py::tuple got = imported(kTamberl).attr("dw_execute_orm")(
        self, entity, spec, parameters, "obtain_existing_db_query_rset", "",
        py::arg("use_db_query_if_available") = false);
    py::object rset = got[0];
    if (rset.is_none()) return py::none();
    py::object rowcount = rset.attr("rowcount");
    if (rowcount.is_none() || !(py::cast<long long>(rowcount) > 0)) return py::none();
    return rset.attr("get_entity")(0, 0);
}

py::object obtain_existing_db_query_for_sentence(const py::object& self, const py::object& entity,
                                                 const py::object& dbquery_text, bool only_same_sentence,
                                                 py::object use_db_query, const py::object& reused_texts,
                                                 const py::object& db_query_dialect) {
    py::module_ tamberl = imported(kTamberl);
    if (use_db_query.is_none())
        use_db_query = tamberl.attr("dw_obtain_config")().attr("getboolean")("nlp", "use_db_query_in_nlp_if_available");
    if (!py::bool_(use_db_query) || !py::bool_(tamberl.attr("orm_execution_supported")())) return py::none();

    py::object cleaned = dbquery_text.attr("replace")("\r", "").attr("replace")("\n", "").attr("strip")();
    py::tuple dialect = dialect_condition(db_query_dialect);
    const bool restricted = only_same_sentence &&
                            py::cast<std::string>(py::type::of(entity).attr("__name__")) == "NLSentence" &&
                            py::hasattr(entity, "eid");

    py::object answer = find_answer(self, entity, cleaned, dialect, restricted);
    if (answer.is_none()) {
        py::list earlier(reused_texts);  // the list as it stands now, newest last
        for (py::ssize_t k = py::len(earlier) - 1; k >= 0 && answer.is_none(); --k) {
            py::object composed = compose_reused_db_query_text(py::str(cleaned), py::str(earlier[k]));
            answer = find_answer(self, entity, composed, dialect, restricted);
        }
    }
    if (answer.is_none()) return answer;

    py::module_ wendle = imported(kWendle);
    py::object allowed = wendle.attr("resolve_chat_scope")(entity).attr("db_connector_eids");
    if (!allowed.is_none()) {
        py::set used = wendle.attr("resolve_nlanswer_db_connector_eids")(answer);
        if (py::len(used) > 0 && !py::bool_(used.attr("intersection")(allowed))) return py::none();
    }
    return answer;
}

}  // namespace

void bind_stored_answers(py::module_& m) {
    m.attr("STORED_QUERY_DIALECTS") = py::make_tuple("SQL", "ORM SQL");
    m.def("compose_reused_db_query_text", &compose_reused_db_query_text, py::arg("dbquery_text"),
          py::arg("reused_sentence_text"),
          "The text an answer working on an earlier sentence's result is recorded under: "
          "'<text, stripped> for [<earlier text>]'.");
    m.def("obtain_existing_db_query_for_sentence", &obtain_existing_db_query_for_sentence, py::arg("self"),
          py::arg("entity"), py::arg("dbquery_text"), py::arg("only_use_db_queries_from_the_same_nl_sentence") = true,
          py::arg("use_db_query_in_nlp_if_available") = py::none(),
          py::arg("search_in_reused_sentence_texts") = py::list(),
          py::arg("db_query_dialect") = m.attr("native_data_access_dialect"),
          "The newest stored NL Answer recorded under the text (or under it composed with an earlier sentence "
          "text, the latest first), of the dialect(s), within the chat's DB connectors; None when none.");
}

}  // namespace kestrum::vinsk
