"""The call arguments of one step: the plan's literal arguments, explicit mappings from run variables with
coercion to the declared type, the declared-schema safety net, empty arguments filled from run variables,
and the parameters still missing."""

from typing import Optional

import pytest
from langchain_core.tools import BaseTool
from pydantic import BaseModel

from plan_support import run_step


class Recording(BaseTool):
    """A tool whose run method's signature and declared arguments are the test's own."""

    def __init__(self, name, run, args=None, args_schema=None):
        self.name = name
        self.calls = []
        self._declared = args
        self.args_schema = args_schema
        recording = self

        def _run(*a, **kw):
            recording.calls.append(kw)
            return "ok"

        import functools
        self._run = functools.wraps(run)(_run)

    @property
    def args(self):
        return self._declared


def kwargs_of(hovand, step, t, variables=None):
    out = run_step(hovand, step, [t], variables=variables)
    assert out["failed"] is False, out
    return t.calls[-1] if t.calls else out


def test_final_answer_moves_to_answer_on_a_copy(hovand):
    def run(answer=None, final_answer=None, **kwargs): ...

    t = Recording("submit_final_answer", run)
    arguments = {"final_answer": "42", "x": 1}
    assert kwargs_of(hovand, {"action": "submit_final_answer", "arguments": arguments}, t) == {"x": 1, "answer": "42"}
    assert arguments == {"final_answer": "42", "x": 1}
    both = {"final_answer": "a", "answer": "b"}
    assert kwargs_of(hovand, {"action": "submit_final_answer", "arguments": both}, t) == both


def test_a_mapping_from_a_missing_variable_is_skipped(hovand, hlog):
    def run(order_id=None, **kwargs): ...

    t = Recording("t", run)
    step = {"action": "t", "arguments": {"order_id": 3},
            "param_mappings": [{"from_param": "nope", "to_param": "order_id"}, {"from_param": "", "to_param": "x"}]}
    assert kwargs_of(hovand, step, t) == {"order_id": 3}
    assert not hlog.matching("P0 Explicit")


@pytest.mark.parametrize("declared, value, expected", [
    ({"type": "integer"}, "42", 42),
    ({"type": "integer"}, "4.2", "4.2"),
    ({"type": "integer"}, 4.9, 4),
    ({"type": "integer"}, True, True),
    ({"type": "boolean"}, "true", "true"),
    ({"type": "number"}, "2.5", 2.5),
    ({"type": "number"}, "x", "x"),
    ({"type": "string"}, 7, "7"),
    ({"anyOf": [{"type": "integer"}, {"type": "null"}]}, "7", "7"),
    (int, "8", 8),
    ({"type": float}, "1", 1.0),
    ({"type": "object"}, "7", "7"),
])
def test_coercion_to_the_declared_property_type(hovand, hlog, declared, value, expected):
    def run(**kwargs): ...

    t = Recording("t", run, args={"n": declared})
    step = {"action": "t", "param_mappings": [{"from_param": "v", "to_param": "n", "from_step": "s1"}]}
    got = kwargs_of(hovand, step, t, variables={"v": value})
    assert got == {"n": expected} and type(got["n"]) is type(expected)
    assert (1, "  🔗 [P0 Explicit] 'v' → 'n' (from step s1)", "CYAN") in hlog.lines


def test_a_run_parameter_type_wins_and_optional_is_unwrapped(hovand, hlog):
    def run(n: Optional[int] = None, **kwargs): ...

    t = Recording("t", run, args={"n": {"type": "string"}})
    step = {"action": "t", "param_mappings": [{"from_param": "v", "to_param": "n"}]}
    assert kwargs_of(hovand, step, t, variables={"v": "7"}) == {"n": 7}
    assert hlog.matching("(from step ?)")


class Fields(BaseModel):
    n: int
    label: Optional[str] = None


def test_the_schema_class_gives_the_type_when_args_is_empty(hovand):
    def run(**kwargs): ...

    t = Recording("t", run, args={}, args_schema=Fields)
    step = {"action": "t", "param_mappings": [{"from_param": "v", "to_param": "n"},
                                              {"from_param": "w", "to_param": "label"}]}
    assert kwargs_of(hovand, step, t, variables={"v": "5", "w": 3}) == {"n": 5, "label": "3"}


@pytest.mark.parametrize("declared, given, expected, remapped", [
    ({"query": {}}, {"question": "q?"}, {"query": "q?"}, ("question", "query")),
    ({"query": {}, "limit": {}}, {"question": "q?", "limit": 3}, {"limit": 3, "query": "q?"}, ("question", "query")),
    ({"query": {}}, {"config": "c", "other": "a much longer text"}, {"other": "a much longer text", "query": "c"},
     ("config", "query")),
    ({"query": {}}, {"a": "xx", "b": "yyyy", "c": "zzzz"}, {"a": "xx", "c": "zzzz", "query": "yyyy"}, ("b", "query")),
    ({"query": {}}, {"a": 1, "b": 2}, {"a": 1, "b": 2}, None),
    ({"query": {}, "limit": {}}, {"a": "x", "b": "y"}, {"a": "x", "b": "y"}, None),
])
def test_declared_schema_safety_net(hovand, hlog, declared, given, expected, remapped):
    def run(**kwargs): ...

    t = Recording("t", run, args=declared)
    assert kwargs_of(hovand, {"action": "t", "arguments": given}, t) == expected
    lines = hlog.matching("Remapping planner argument")
    if remapped is None:
        assert lines == []
    else:
        source, target = remapped
        assert lines == [(1, f"  🔧 Remapping planner argument '{source}' -> '{target}' for tool 't' "
                             "(declared-schema mismatch safety net).", "YELLOW")]


def test_without_a_catch_all_unknown_arguments_are_dropped_before_the_net(hovand, hlog):
    def run(query=None): ...

    t = Recording("t", run, args={"query": {}})
    assert kwargs_of(hovand, {"action": "t", "arguments": {"question": "q?"}}, t) == {}
    assert not hlog.matching("Remapping")


def test_empty_and_declared_arguments_come_from_variables(hovand):
    def run(**kwargs): ...

    t = Recording("t", run, args={"customer_id": {}, "config": {}, "region": {}})
    variables = {"order_id": 12, "customer_id": 4, "config": "x", "region": None}
    got = kwargs_of(hovand, {"action": "t", "arguments": {"order_id": None, "region": None}}, t, variables)
    assert got == {"order_id": 12, "region": None, "customer_id": 4}


def test_missing_parameters(hovand):
    def run(customer_id, start_date, limit=5, *args, run_manager=None, **kwargs): ...

    class Schema(BaseModel):
        customer_id: int
        end_date: str
        region: Optional[str] = None

    t = Recording("t", run, args_schema=Schema)
    out = run_step(hovand, {"action": "t", "arguments": {"customer_id": None, "end_date": None}}, [t])
    assert out["error_state"] == "Skipped 't' due to missing parameters: ['start_date', 'customer_id', 'end_date']"
    assert t.calls == []


class Shapes(BaseTool):
    """Run methods of every parameter shape, each read as inspect.signature reads it."""

    name = "shapes"

    @property
    def args(self):
        return {}


def _one(self, a, b=1, *rest, c, d=2, **options): ...
def _two(self, a, /, b, *, c=None): ...
def _three(self, *args, config=None, run_manager=None, **kwargs): ...
def _four(self): ...
def _five(self, x: int, y: "Optional[str]" = None): ...


@pytest.mark.parametrize("run", [_one, _two, _three, _four, _five])
def test_run_method_parameters_as_inspect_reads_them(hovand, run):
    import inspect

    t = Shapes()
    t._run = run.__get__(t)
    params = inspect.signature(t._run).parameters
    wanted = [n for n, p in params.items() if p.default is inspect.Parameter.empty
              and n not in ("self", "args", "kwargs", "config", "callbacks", "tags", "metadata", "run_manager")]
    out = run_step(hovand, {"action": "shapes"}, [t])
    if wanted:
        assert out["error_state"] == f"Skipped 'shapes' due to missing parameters: {wanted}"
    else:
        assert out["halt"] is False and out["failed"] is False and len(out["messages"]) == 2


def test_plain_run_method_annotations_decide_the_coercion(hovand):
    seen = []

    class Typed(BaseTool):
        name = "typed"

        @property
        def args(self):
            return {}

        def _run(self, x: int, y: Optional[float] = None, **kwargs):
            seen.append((x, y))
            return "ok"

    step = {"action": "typed", "param_mappings": [{"from_param": "a", "to_param": "x"}, {"from_param": "b", "to_param": "y"}]}
    run_step(hovand, step, [Typed()], variables={"a": "7", "b": "2"})
    assert seen == [(7, 2.0)]
