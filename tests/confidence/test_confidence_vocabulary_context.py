"""The answering-method vocabulary, the request context and the attempt banner."""
from __future__ import annotations

import contextvars

import pytest


def test_method_identifiers_types_and_labels(calvet):
    assert [calvet.METHOD_TYPE_DETERMINISTIC, calvet.METHOD_TYPE_PROBABILISTIC, calvet.METHOD_TYPE_HYBRID] == [
        "deterministic", "probabilistic", "hybrid"]
    assert calvet._METHOD_TO_TYPE == {
        "native_svo_sro": "deterministic", "deterministic_plan": "deterministic",
        "agentic_plan_deterministic_exec": "probabilistic", "workflow_agent": "probabilistic",
        "direct_llm": "probabilistic", "pandasai": "probabilistic", "dataset_set_operation": "deterministic",
        "merrit": "deterministic"}
    assert list(calvet._METHOD_TO_TYPE) == list(calvet.ANSWER_METHOD_LABELS)
    assert calvet.METHOD_MERRIT == "merrit" and calvet.METHOD_DATASET_SET_OPERATION == "dataset_set_operation"
    assert calvet.ANSWER_METHOD_LABELS["agentic_plan_deterministic_exec"] == "Agentic + Deterministic"
    assert calvet.ANSWER_METHOD_LABELS["merrit"] == "Deterministic Tool-Chaining"
    assert list(calvet._METHOD_ATTEMPT_LABELS) == ["native_svo_sro", "deterministic_plan", "merrit",
                                                   "dataset_set_operation", "agentic_plan_deterministic_exec"]
    assert calvet._METHOD_ATTEMPT_LABELS["agentic_plan_deterministic_exec"] == "Agentic Planner + Deterministic Executor"
    assert calvet._METHOD_TYPE_LABELS == {"deterministic": "Deterministic", "probabilistic": "Probabilistic",
                                          "hybrid": "Hybrid"}
    assert "hybrid" not in calvet._METHOD_TO_TYPE.values()
    assert calvet._PLAN_MANAGER_METHODS == {"deterministic_plan", "merrit", "workflow_agent",
                                            "agentic_plan_deterministic_exec"}


def test_context_variables_are_real_and_per_context(calvet):
    variables = {"_current_request_user": ("nlp_request_user", None),
                 "_current_answer_retries": ("nlp_answer_retries", 0),
                 "_sentence_parameters": ("kestrum_sentence_parameters", None)}
    for attribute, (name, default) in variables.items():
        var = getattr(calvet, attribute)
        assert isinstance(var, contextvars.ContextVar) and var.name == name and var.get() == default

    def in_other_context():
        calvet.set_current_answer_retries(5)
        return calvet.get_current_answer_retries()

    assert contextvars.copy_context().run(in_other_context) == 5
    assert calvet.get_current_answer_retries() == 0


@pytest.mark.parametrize("value, expected", [(3, 3), ("4", 4), (2.7, 2), ("x", 1), ("2.5", 1), (None, 1)])
def test_set_answer_retries_takes_the_integer_form_or_keeps_the_previous(calvet, value, expected):
    def run():
        calvet.set_current_answer_retries(1)
        calvet.set_current_answer_retries(value)
        return calvet.get_current_answer_retries()

    assert contextvars.copy_context().run(run) == expected


def test_unreadable_retries_read_as_zero(calvet):
    def run():
        calvet._current_answer_retries.set("many")
        return calvet.get_current_answer_retries()

    assert contextvars.copy_context().run(run) == 0


def rec(subject=None, attribute=None, value=None):
    item = {"schema_attribute_value": value}
    if subject is not None:
        item["schema_attribute_subject_name"] = subject
    if attribute is not None:
        item["schema_attribute_name"] = attribute
    return item


@pytest.mark.parametrize("records, expected", [
    (None, {}),
    ([], {}),
    ({"a": 1}, {}),
    ("text", {}),
    ([5, rec("Customer", "city", "Paris")], {"Customer city": "Paris"}),
    ([rec(attribute="city", value="Paris")], {"city": "Paris"}),
    ([rec(value="Paris"), rec("", "", "x")], {}),
    ([rec("Customer", "city", ["Paris", "Lyon"])], {"Customer city": "Paris Lyon"}),
    ([rec(attribute="x", value="A"), rec(attribute="x", value="A")], {"x": "A"}),
    ([rec(attribute="x", value="A"), rec(attribute="x", value="B"), rec(attribute="x", value="B")], {"x": ["A", "B", "B"]}),
    ([rec(attribute="n", value=3), rec(attribute="m", value=None)], {"n": 3, "m": None}),
])
def test_summary_of_attribute_values(calvet, records, expected):
    summary = calvet.summarize_sentence_parameters(records)
    assert summary == expected
    assert list(summary) == list(expected)


def test_summary_of_a_non_iterable_is_a_type_error(calvet):
    with pytest.raises(TypeError):
        calvet.summarize_sentence_parameters(5)


RULE = "_" * 84


@pytest.mark.parametrize("remembered, probe, shows", [
    ("List the customers in Paris", "customers in paris", True),   # remembered text contains the probe
    ("customers", "  List the CUSTOMERS please ", True),            # the probe contains the remembered text
    ("List the customers", "invoices", False),
    ("List the customers", "   ", False),
    ("", "anything", True),
])
def test_banner_takes_the_remembered_parameters_by_containment(calvet, dw_log, remembered, probe, shows):
    def run():
        calvet.remember_sentence_parameters(remembered, [rec("Customer", "city", "Paris"), rec(attribute="n", value=2)])
        calvet.log_answering_method_attempt(calvet.METHOD_NATIVE_SVO_SRO, probe)

    contextvars.copy_context().run(run)
    lines = [(call[0], str(call[1])) for call in dw_log.calls]
    expected = [(1, RULE), (1, f"🔍 Native SVO/SRO Input: '{probe}'")]
    if shows:
        expected.append((1, "   Parameters: {'Customer city': 'Paris', 'n': 2}"))
    assert lines == expected + [(1, RULE)]


def test_banner_with_explicit_parameters_and_unknown_method(calvet, dw_log):
    calvet.log_answering_method_attempt("pandasai", "Sum it", {})
    calvet.log_answering_method_attempt("merrit", "x", {"a": [1, None]})
    texts = dw_log.texts()
    assert texts[1:3] == ["🔍 pandasai Input: 'Sum it'", "   Parameters: {}"]
    assert texts[5:7] == ["🔍 Deterministic Tool-Chaining Input: 'x'", "   Parameters: {'a': [1, None]}"]
    assert len(dw_log.calls) == 8


def test_banner_lines_are_rendered_only_when_printed(calvet, workdir, capsys):
    import corvane_framework.utils._log as host_log

    class Counted:
        renders = 0

        def __str__(self):
            Counted.renders += 1
            return "{'n': 2}"

    for level, printed in ((0, False), (1, True)):
        (workdir / "dw_config.ini").write_text(f"[logging]\nlog_up_to_relevance = {level}\n")
        host_log.refresh_log_level()
        Counted.renders = 0
        calvet.log_answering_method_attempt("merrit", "x", Counted())
        err = capsys.readouterr().err
        assert Counted.renders == (1 if printed else 0)
        assert ("[1]    Parameters: {'n': 2}" in err) is printed
        assert ("[1] 🔍 Deterministic Tool-Chaining Input: 'x'" in err) is printed


def test_banner_without_anything_remembered_has_three_lines(calvet, dw_log):
    contextvars.copy_context().run(calvet.log_answering_method_attempt, "deterministic_plan", "Show it")
    assert dw_log.texts() == [RULE, "🔍 Deterministic Plan Input: 'Show it'", RULE]


def test_remembered_record_is_lower_cased_and_untrimmed(calvet):
    def run():
        calvet.remember_sentence_parameters(" Show ITEMS ", None)
        return calvet._sentence_parameters.get()

    assert contextvars.copy_context().run(run) == {"sentence_text": " show items ", "parameters": {}}


def test_banner_and_guard_colours(calvet, host_engine, monkeypatch):
    import sqlalchemy as sa

    calls = []
    monkeypatch.setattr(calvet, "dw_log", lambda relevance, *values, **kwargs: calls.append(
        (relevance, values[0], kwargs.get("text_color"))))
    calvet.log_answering_method_attempt("merrit", "x", {"a": 1})
    assert [c[2] for c in calls] == [None, "BLUE", "BLUE", None]
    calls.clear()
    with host_engine.begin() as conn:
        conn.execute(sa.text("ALTER TABLE dw_nlsentence RENAME TO older_sentences"))
    calvet.ensure_confidence_columns()
    assert calls[0][0] == 1 and calls[0][2] == "YELLOW"
