"""The business-rules evaluator given a resolver in place of a mapping: every name that is not a rule
function is asked of it, None is a value, and mapping callers are unchanged."""
from __future__ import annotations

import pytest

from zentar.modules.business_rules.expressions import ExpressionError, evaluate_expression, validate_expression


@pytest.mark.parametrize("expression, values, expected", [
    ("total > 100 and status == 'open'", {"total": 120, "status": "open"}, True),
    ("missing is None", {}, True),
    ("missing == None and len(items) == 2", {"items": [1, 2]}, True),
    ("customer.id == 3", {"customer": {"id": 3}}, True),
    ("lower(name) == 'ada'", {"name": "ADA"}, True),
    ("count >= 1", {"count": 0}, False),
])
def test_a_resolver_answers_every_name(expression, values, expected):
    asked = []

    def resolve(name):
        asked.append(name)
        return values.get(name)

    assert evaluate_expression(expression, resolve) is expected
    assert "len" not in asked and "lower" not in asked


def test_rule_functions_are_not_shadowed_by_the_resolver():
    assert evaluate_expression("len(x)", lambda name: "shadow" if name == "len" else [1, 2, 3]) == 3


def test_resolver_errors_and_bad_expressions_are_expression_errors():
    def broken(name):
        raise LookupError("gone")

    with pytest.raises(ExpressionError, match="gone"):
        evaluate_expression("a > 1", broken)
    with pytest.raises(ExpressionError):
        evaluate_expression("__import__('os')", lambda name: None)
    with pytest.raises(ExpressionError):
        evaluate_expression("a >", lambda name: 1)


def test_mapping_callers_are_unchanged():
    with pytest.raises(ExpressionError, match="unknown name: b"):
        evaluate_expression("b > 1", {"a": 2})
    assert evaluate_expression("a + 1", {"a": 2}) == 3
    assert evaluate_expression("1 + 1") == 2
    assert validate_expression("a > b and len(c)") == ["a", "b", "c"]
