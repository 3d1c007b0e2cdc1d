"""The query parse driver over candidate databases: order, scores, threshold, scope, failures."""
import copy

import pytest

import driver_support as ds
from driver_support import element, sro


def one_sentence(vinsk, subjects=("customers",), objects=("invoices",)):
    return [ds.svo(vinsk, subjects, objects, text="list the invoices of customers")]


@pytest.mark.parametrize("outcomes, threshold, tried, chosen, score", [
    # weight 200: both terms at 100 score 100 and stop at the default threshold
    ({"A": [100, 100], "B": [100, 100]}, None, ["A"], "A", 100.0),
    # only the subject at 90 scores 45: the next candidate is tried
    ({"A": [90], "B": [100, 100]}, None, ["A", "B"], "B", 100.0),
    ({"A": [80, 80], "B": [100, 100]}, None, ["A"], "A", 80.0),
    ({"A": [55, 55], "B": [55, 55]}, None, ["A", "B", "host"], "A", 55.0),
    ({"A": [40, 40], "B": [65, 65]}, None, ["A", "B", "host"], "B", 65.0),
    ({"A": [], "B": [10]}, 0, ["A"], None, 0),
    # attributes beyond the terms take a score past 100
    ({"A": [100, 100, 100]}, None, ["A"], "A", 150.0),
])
def test_scores_choose_the_best_candidate(driver, vinsk, outcomes, threshold, tried, chosen, score):
    a, b = ds.connector(1, "A"), ds.connector(2, "B")
    driver.registered = [a, b]
    driver.outcomes = outcomes
    if threshold is not None:
        driver.config.values["SRO_to_SVO_match_probability_threshold"] = threshold
    schemas, connector, result = driver.parse(one_sentence(vinsk))
    assert driver.keys_tried() == tried
    # the Part's arithmetic, exactly: sum over the weight, times 100
    expected = sum(outcomes[chosen]) / 200 * 100 if chosen else 0
    assert result == expected == pytest.approx(score) and type(result) is type(score)
    assert (None if connector is None else connector.database_alias) == chosen
    assert all(s.SRO_to_SVO_match_probability == expected for s in schemas)
    assert (schemas == []) == (chosen is None)


def test_candidates_have_their_own_schema_dialect_and_state(driver, vinsk):
    a = ds.connector(1, "A", server_type="postgresql")
    driver.registered = [a]
    driver.outcomes = {"A": [10], "host": [20]}
    driver.parse(one_sentence(vinsk), sentence_executable_command_type="RQL")
    (ext, host) = driver.seen
    assert (ext["dialect"], ext["types"]) == ("SQL", "A-types")
    assert (host["dialect"], host["types"]) == ("ORM SQL", "host-types")
    assert ext["parser"] is host["parser"]  # one parser per call
    parser = host["parser"]
    assert parser.order_verbs == ["order"] and parser.group_verbs == ["group"]
    assert parser.sentence_schema_unmatched_svo_terms == [] and parser.schema_relation_sequence == 1
    assert ext["parser"].original_sentence_text == ""
    assert driver.filter_calls == []  # an unscoped chat is never filtered by module


def test_the_callers_own_connector_goes_first_with_its_tables(driver, vinsk):
    own, other = ds.connector(7, "Own"), ds.connector(8, "Other")
    driver.registered = [other]
    driver.outcomes = {"Own": [10], "Other": [10]}
    driver.parse(one_sentence(vinsk), DbConnector_entity=own, sentence_executable_command_type="RQL")
    assert driver.keys_tried() == ["Own", "Other", "host"]
    assert (driver.seen[0]["types"], driver.seen[0]["dialect"]) == ("caller-types", "RQL")
    assert "Own" not in driver.schema_loads  # recognised by identity, its schema is the caller's


@pytest.mark.parametrize("action, given, start, tried", [
    ("chart", "A", [], ["A"]),
    ("chart", None, [], ["A", "B", "host"]),
    ("apply_group", None, ["start"], ["host"]),
    ("apply_group", None, [], ["A", "B", "host"]),
])
def test_actions_that_stay_on_one_database(driver, ostrin, vinsk, action, given, start, tried):
    a, b = ds.connector(1, "A"), ds.connector(2, "B")
    driver.registered = [a, b]
    driver.scope.db_connector_eids = {2}  # not applied when the action keeps the caller's connector
    if given is None:
        driver.scope.db_connector_eids = None
    start = [sro(ostrin, subjects=[element(ostrin, "Invoice")])] if start else []
    driver.parse(one_sentence(vinsk), sentence_action_to_execute=action, DbConnector_entity=a if given else None,
                 SRO_sentence_schema_for_one_sentence_to_start_this_sentence_with=start)
    assert driver.keys_tried() == tried
    if action == "chart" and given:
        assert driver.seen[0]["types"] == "caller-types"
    if tried == ["host"]:
        assert driver.seen[0]["dialect"] == "ORM SQL" and driver.seen[0]["types"] == "host-types"


def test_scope_keeps_the_host_and_filters_only_its_tables(driver, vinsk):
    a, b = ds.connector(1, "A"), ds.connector(2, "B")
    driver.registered = [a, b]
    driver.scope.db_connector_eids = {2, 99}
    driver.scope.modules = {"kestrum.modules.nlp"}
    driver.parse(one_sentence(vinsk))
    assert driver.keys_tried() == ["B", "host"]
    assert driver.filter_calls == [("host-types", {"kestrum.modules.nlp"})]
    assert driver.seen[1]["types"] == "filtered-host-types"

    driver.seen.clear()
    driver.scope.modules = None
    driver.scope.db_connector_eids = {98, 99}  # only unregistered eids: the host alone
    driver.parse(one_sentence(vinsk))
    assert driver.keys_tried() == ["host"]


@pytest.mark.parametrize("connector, alias", [
    (ds.connector(5, "Sales", "salesdb"), "Sales"),
    (ds.connector(5, "", "salesdb"), "salesdb"),
    (ds.connector(5, None, None), "5"),
])
def test_an_unreachable_connector_is_skipped_with_one_line(driver, vinsk, connector, alias):
    driver.registered = [connector]
    driver.unreachable = {connector.database_alias: ConnectionRefusedError("port closed")}
    driver.outcomes = {"host": [100, 100]}
    schemas, chosen, score = driver.parse(one_sentence(vinsk))
    assert driver.keys_tried() == ["host"] and score == 100.0
    lines = [c for c in driver.log.calls if "Skipping DbConnector" in str(c[1])]
    assert lines == [(1, f'Skipping DbConnector "{alias}" \u2014 connection or introspection failed:', lines[0][2])]
    assert isinstance(lines[0][2], ConnectionRefusedError)


def test_a_failing_conversion_scores_zero_and_the_loop_goes_on(driver, vinsk):
    driver.registered = [ds.connector(1, "A")]
    driver.outcomes = {"A": KeyError("Track"), "host": [60]}
    schemas, chosen, score = driver.parse(one_sentence(vinsk))
    assert driver.keys_tried() == ["A", "host"] and chosen is ds.HOST and score == 30.0
    assert driver.log.contains(
        "Skipping DbConnector for this sentence (could not build an executable command in its schema):")


def test_bad_calls(driver, ostrin, vinsk):
    with pytest.raises(TypeError):
        ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(None, None, [], 1, 2, 3)
    driver.outcomes = {"host": [100]}
    assert driver.parse([ds.svo(vinsk)]) == ([], None, 0)  # no terms: weight 0, everything scores 0
    parser = ostrin.QueryParser()
    for lists in ([[], [], []], [[], [], [], [], []]):
        with pytest.raises(ValueError):
            parser.delimit_this_sentence_by([], lists)


def test_each_candidate_parses_its_own_copies(driver, ostrin, vinsk):
    """The first database splits a term and appends path names; the second still sees the sentence."""
    driver.registered = [ds.connector(1, "A")]
    start = [sro(ostrin, subjects=[element(ostrin, "Invoice", 100)])]
    seen_by_host = {}

    def splits(parser, svos, subjects, *rest):
        svos[0].subjects[0] = "best"
        svos[0].subjects.append("customers")
        svos[0].objects.append("Track")
        svos[0].object_modifiers.append([["loud"]])
        subjects[0].schema_entity_type_modifiers.append(["modified"])
        return [sro(ostrin, subjects=[element(ostrin, "Best", 10)])]

    def records(parser, svos, subjects, *rest):
        seen_by_host.update(subjects=list(svos[0].subjects), objects=list(svos[0].objects),
                            modifiers=list(svos[0].object_modifiers), start=subjects[0].schema_entity_type_modifiers)
        svos[0].subjects.append("host-only")
        return [sro(ostrin, subjects=[element(ostrin, "Customer", 100), element(ostrin, "Invoice", 100)])]

    driver.outcomes = {"A": splits, "host": records}
    sentence = [ds.svo(vinsk, ["best customers"], ["invoices"], object_modifiers=[[]])]
    schemas, chosen, score = driver.parse(
        sentence, SRO_sentence_schema_for_one_sentence_to_start_this_sentence_with=start)
    assert seen_by_host == {"subjects": ["best customers"], "objects": ["invoices"], "modifiers": [[]], "start": []}
    assert start[0].sentence_schema_subjects[0][0].schema_entity_type_modifiers == []
    assert chosen is ds.HOST and score == 100.0
    # the chosen candidate's term lists are written back into the caller's records, in place
    assert sentence[0].subjects == ["best customers", "host-only"] and sentence[0].objects == ["invoices"]
    assert sentence[0].object_modifiers == [[]]


def test_two_threads_parse_at_once(driver, ostrin, vinsk):
    import threading

    def by_text(parser, svos, subjects, *rest):
        name = svos[0].nl_sentence_text
        for _ in range(200):  # long enough for the threads to interleave
            parser.sentence_schema_unmatched_svo_terms.append(name)
        made = element(ostrin, name, 100)
        subjects.append(made)
        return [sro(ostrin, subjects=[made])]

    driver.outcomes = {"host": by_text}
    results = {}

    def work(text):
        sentence = [ds.svo(vinsk, ["a"], [], text=text)]
        for _ in range(20):
            schemas, _, score = driver.parse(sentence)
            results.setdefault(text, set()).add((schemas[0].sentence_schema_subjects[0][0].schema_entity_type_name,
                                                 score))

    threads = [threading.Thread(target=work, args=(t,)) for t in ("one", "two")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {"one": {("one", 100.0)}, "two": {("two", 100.0)}}
    assert all(set(s["parser"].sentence_schema_unmatched_svo_terms) == {s["svos"][0].nl_sentence_text}
               for s in driver.seen)


PER_CANDIDATE = ("schema_entity_types", "schema_entity_attributes", "schema_relations",
                 "sentence_executable_command_type", "candidate_synonyms_df", "order_verbs", "group_verbs",
                 "schema_entities_determined", "SO_entity_sequence", "schema_attribute_sequence",
                 "schema_relation_sequence", "sentence_schema_relations", "sentence_schema_objects",
                 "sentence_schema_attributes", "sentence_schema_orders", "sentence_schema_groups",
                 "sentence_schema_unmatched_svo_terms", "sentence_schema_modifier_consumed_svo_terms",
                 "SRO_sentence_schemas_in_one_sentence", "sentence_schema_modifier_understood_svo_terms")


@pytest.fixture(scope="module")
def own_parser_class(ostrin):
    return ostrin.QueryParser  # taken before a driver stands a scripted parser in its place


@pytest.mark.parametrize("way", ["direct", "switch off", "replaced reset"])
def test_the_parsers_candidate_state_is_the_same_each_way(own_parser_class, driver, ostrin, vinsk, monkeypatch, way):
    # The module's own parser: each candidate starts from the same state whether its fields are set
    # directly or through the parser's Python attributes (the switch off, or a reset of the class's own).
    real = own_parser_class
    assert type(real).__name__ == "pybind11_type"
    monkeypatch.setattr(ostrin, "QueryParser", real)
    states, resets = [], []

    def convert(self_, svos, subjects, *rest, **kw):
        states.append({f: copy.copy(getattr(self_, f)) for f in PER_CANDIDATE} | {
            "connector": self_.DbConnector_entity_element.database_alias,
            "dialect": (self_.sql_dialect.name, self_.sql_dialect.paramstyle),
            "subjects": list(self_.sentence_schema_subjects)})
        self_.order_verbs.append("sort")  # changed by this candidate's steps, started anew for the next
        self_.SO_entity_sequence = 5
        subjects.extend(element(ostrin, f"E{i}", 100 if len(states) > 1 else 10) for i in range(2))
        return [sro(ostrin, subjects=list(subjects))]

    monkeypatch.setattr(real, "convert_SVO_sub_sentences_structures_in_a_sentence_into_SRO_sentence_schema", convert)
    if way == "switch off":
        monkeypatch.setattr(ostrin, "_direct_candidate_start", False)
    if way == "replaced reset":
        own_reset = real.reset_for_candidate
        monkeypatch.setattr(real, "reset_for_candidate", lambda self_, **kw: (resets.append(kw), own_reset(self_, **kw)))
    driver.registered = [ds.connector(1, "A"), ds.connector(2, "B", server_type="postgresql")]
    driver.parse(one_sentence(vinsk))
    base = dict(order_verbs=["order"], group_verbs=["group"], schema_entities_determined=[], SO_entity_sequence=1,
                schema_attribute_sequence=1, schema_relation_sequence=1, candidate_synonyms_df="synonyms",
                sentence_executable_command_type="SQL", subjects=[])
    for state, alias, dialect in zip(states, "AB", ("sqlite", "postgresql")):
        assert {k: state[k] for k in base} == base
        assert all(state[f] == [] for f in PER_CANDIDATE[11:])
        assert state["connector"] == alias and state["dialect"] == (dialect, "named")
        assert state["schema_entity_types"] == f"{alias}-types"
    assert len(states) == 2 and [sorted(kw) for kw in resets] == [sorted(
        ["DbConnector_entity_element", "schema_entity_types", "schema_entity_attributes", "schema_relations",
         "sentence_executable_command_type", "candidate_synonyms_df"])] * (2 if way == "replaced reset" else 0)


@pytest.mark.parametrize("understood_by, tried, chosen, score", [
    # "list the customers ordered by birth date": A resolves the customers alone (50); B reads the order
    # phrase's "birth date" as one of its attributes while consuming it as a modifier, which counts as
    # much as a term resolved to an element (100), so B answers and ends the loop.
    ({"B": ["birth date"]}, ["A", "B"], "B", 100.0),
    # Both read it: the first keeps the answer and no other is tried.
    ({"A": ["birth date"], "B": ["birth date"]}, ["A"], "A", 100.0),
    # A term the sentence does not hold counts for nothing.
    ({"A": ["salary"]}, ["A", "B", "host"], "A", 50.0),
])
def test_terms_understood_while_consumed_count_in_the_score(driver, ostrin, vinsk, understood_by, tried, chosen,
                                                             score):
    a, b = ds.connector(1, "A"), ds.connector(2, "B")
    driver.registered = [a, b]

    def outcome(key):
        def convert(parser, svos, subjects, objects, relations, attributes):
            parser.sentence_schema_modifier_understood_svo_terms.extend(understood_by.get(key, []))
            made = [element(ostrin, "Customer", 100)]
            subjects.extend(made)
            return [sro(ostrin, subjects=made)]
        return convert

    driver.outcomes = {k: outcome(k) for k in ("A", "B", "host")}
    schemas, connector, result = driver.parse(one_sentence(vinsk, ("customers",), ("birth date",)))
    assert driver.keys_tried() == tried
    assert (connector.database_alias, result) == (chosen, pytest.approx(score))
