"""The old import paths of the page-template resolver and the business-rule expressions."""
import subprocess
import sys
import textwrap

import pytest

RECORDING_LOG = textwrap.dedent(
    """
    import corvane_framework.utils.dremont as d
    LINES = []
    d.dw_log = lambda *a, **k: LINES.append(a)
    """
)


def run(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", RECORDING_LOG + textwrap.dedent(code)],
                          capture_output=True, text=True)


def test_mirrane_logs_once_and_binds_the_same_objects():
    out = run(
        """
        import kestrum.modules.pageconfig.mirrane as old
        import kestrum.modules.pageconfig.mirrane as again
        import zentar.modules.pageconfig.mirrane as new
        assert old.resolve_template is new.resolve_template
        assert old.ModelDef is new.ModelDef
        assert old._builtin_template_dir is new._builtin_template_dir
        assert old.resolve_template("contact").name == "contact"
        assert LINES == [(1, "[DEPRECATION] kestrum.modules.pageconfig.mirrane has moved to "
                              "zentar.modules.pageconfig.mirrane. Update this import before the shim "
                              "is removed in a future release.")], LINES
        """
    )
    assert out.returncode == 0, out.stderr


def test_expressions_reexports_the_evaluator():
    out = run(
        """
        from kestrum.modules.business_rules import expressions as old
        import zentar.modules.business_rules.expressions as new
        assert old.evaluate_expression is new.evaluate_expression
        assert old.evaluate_expression("amount > 100 and status == 'open'", {"amount": 120, "status": "open"})
        assert len(LINES) == 1 and "business_rules.expressions has moved" in LINES[0][1]
        """
    )
    assert out.returncode == 0, out.stderr


def test_without_the_sibling_package_the_import_still_succeeds():
    out = run(
        """
        import sys
        sys.modules["zentar"] = None  # the sibling package is missing
        import kestrum.modules.business_rules.expressions as old
        assert len(LINES) == 1
        try:
            old.evaluate_expression
        except AttributeError:
            print("missing")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "missing"


def test_a_failing_log_function_fails_the_import():
    code = textwrap.dedent(
        """
        import corvane_framework.utils.dremont as d
        def broken(*a):
            raise RuntimeError("log down")
        d.dw_log = broken
        import kestrum.modules.pageconfig.mirrane
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0 and "log down" in out.stderr


def test_without_the_log_function_the_import_fails():
    code = textwrap.dedent(
        """
        import corvane_framework.utils.dremont as d
        del d.dw_log
        import kestrum.modules.business_rules.expressions
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0
    assert "ImportError: cannot import name 'dw_log' from 'corvane_framework.utils.dremont'" in out.stderr


@pytest.mark.parametrize(
    "expression, context, expected",
    [
        ("a + b * 2", {"a": 1, "b": 3}, 7),
        ("status in ['open', 'new']", {"status": "new"}, True),
        ("len(items) >= 2", {"items": [1]}, False),
        ("order.total > 10", {"order": {"total": 12}}, True),
    ],
)
def test_expression_evaluator(expression, context, expected):
    from zentar.modules.business_rules.expressions import evaluate_expression

    assert evaluate_expression(expression, context) == expected


@pytest.mark.parametrize("expression", ["__import__('os')", "a.__class__", "(lambda: 1)()", "", "1 +"])
def test_expression_evaluator_refuses_unsafe_or_broken_input(expression):
    from zentar.modules.business_rules.expressions import ExpressionError, evaluate_expression

    with pytest.raises(ExpressionError):
        evaluate_expression(expression, {"a": 1})
