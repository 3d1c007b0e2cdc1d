"""Business-rule expressions: a safe evaluator of small Python-like expressions over a context of
named values ("amount > 100 and status == 'open'"). Only literals, names, attribute and item access
on context values, arithmetic, comparisons, boolean logic, `in`, conditional expressions and a few
pure functions are allowed."""
from __future__ import annotations

import ast
import functools
import operator

__all__ = ["ExpressionError", "evaluate_expression", "validate_expression"]


class ExpressionError(ValueError):
    """An expression that is malformed, uses a forbidden construct, or fails to evaluate."""


_BINOPS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.truediv,
           ast.FloorDiv: operator.floordiv, ast.Mod: operator.mod, ast.Pow: operator.pow}
_UNARY = {ast.Not: operator.not_, ast.USub: operator.neg, ast.UAdd: operator.pos}
_COMPARE = {ast.Eq: operator.eq, ast.NotEq: operator.ne, ast.Lt: operator.lt, ast.LtE: operator.le,
            ast.Gt: operator.gt, ast.GtE: operator.ge, ast.In: lambda a, b: a in b,
            ast.NotIn: lambda a, b: a not in b, ast.Is: operator.is_, ast.IsNot: operator.is_not}
_FUNCTIONS = {"len": len, "abs": abs, "min": min, "max": max, "round": round, "str": str, "int": int,
              "float": float, "bool": bool, "lower": lambda s: str(s).lower(), "upper": lambda s: str(s).upper()}
_ALLOWED = (ast.Expression, ast.BoolOp, ast.And, ast.Or, ast.BinOp, ast.UnaryOp, ast.Compare, ast.IfExp,
            ast.Constant, ast.Name, ast.Load, ast.Attribute, ast.Subscript, ast.List, ast.Tuple, ast.Set,
            ast.Dict, ast.Call, *_BINOPS, *_UNARY, *_COMPARE)


def _parse(expression: str) -> ast.Expression:
    if not isinstance(expression, str) or not expression.strip():
        raise ExpressionError("empty expression")
    return _parse_text(expression)


@functools.lru_cache(maxsize=1024)
def _parse_text(expression: str) -> ast.Expression:
    """The checked tree of an expression text; kept, since rules and plan conditions are evaluated again and
    again and evaluation never changes a tree (a refused text raises each time, nothing kept)."""
    try:
        tree = ast.parse(expression.strip(), mode="eval")
    except SyntaxError as exc:
        raise ExpressionError(f"invalid expression: {exc.msg}") from None
    for node in ast.walk(tree):
        if not isinstance(node, _ALLOWED):
            raise ExpressionError(f"forbidden construct: {type(node).__name__}")
        if isinstance(node, ast.Attribute) and node.attr.startswith("_"):
            raise ExpressionError(f"forbidden attribute: {node.attr}")
        if isinstance(node, ast.Call) and not (isinstance(node.func, ast.Name) and node.func.id in _FUNCTIONS):
            raise ExpressionError("only the built-in rule functions may be called")
    return tree


def validate_expression(expression: str, allowed_names=None) -> list[str]:
    """Checks an expression; returns the context names it uses. Raises ExpressionError."""
    tree = _parse(expression)
    names = sorted({n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id not in _FUNCTIONS
                    and n.id not in ("True", "False", "None")})
    if allowed_names is not None:
        unknown = [n for n in names if n not in set(allowed_names)]
        if unknown:
            raise ExpressionError(f"unknown names: {', '.join(unknown)}")
    return names


def evaluate_expression(expression: str, context=None):
    """Evaluates an expression against `context`. Raises ExpressionError.

    `context` is a mapping of named values, or a callable that is given each name that is not a rule
    function and returns its value (None included: a resolver has no unknown names)."""
    tree = _parse(expression)
    resolver = context if callable(context) and not isinstance(context, dict) else None
    ctx = {} if resolver is not None else dict(context or {})

    def ev(node):
        if isinstance(node, ast.Expression):
            return ev(node.body)
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.Name):
            if resolver is not None:
                if node.id in _FUNCTIONS:
                    return _FUNCTIONS[node.id]
                return resolver(node.id)
            if node.id in ctx:
                return ctx[node.id]
            if node.id in _FUNCTIONS:
                return _FUNCTIONS[node.id]
            raise ExpressionError(f"unknown name: {node.id}")
        if isinstance(node, ast.BoolOp):
            if isinstance(node.op, ast.And):
                value = True
                for v in node.values:
                    value = ev(v)
                    if not value:
                        return value
                return value
            value = False
            for v in node.values:
                value = ev(v)
                if value:
                    return value
            return value
        if isinstance(node, ast.BinOp):
            return _BINOPS[type(node.op)](ev(node.left), ev(node.right))
        if isinstance(node, ast.UnaryOp):
            return _UNARY[type(node.op)](ev(node.operand))
        if isinstance(node, ast.Compare):
            left = ev(node.left)
            for op, comp in zip(node.ops, node.comparators):
                right = ev(comp)
                if not _COMPARE[type(op)](left, right):
                    return False
                left = right
            return True
        if isinstance(node, ast.IfExp):
            return ev(node.body) if ev(node.test) else ev(node.orelse)
        if isinstance(node, ast.Attribute):
            base = ev(node.value)
            if isinstance(base, dict):
                return base.get(node.attr)
            return getattr(base, node.attr)
        if isinstance(node, ast.Subscript):
            return ev(node.value)[ev(node.slice)]
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            items = [ev(e) for e in node.elts]
            return {ast.List: list, ast.Tuple: tuple, ast.Set: set}[type(node)](items)
        if isinstance(node, ast.Dict):
            return {ev(k): ev(v) for k, v in zip(node.keys, node.values)}
        if isinstance(node, ast.Call):
            return _FUNCTIONS[node.func.id](*[ev(a) for a in node.args])
        raise ExpressionError(f"forbidden construct: {type(node).__name__}")

    try:
        return ev(tree)
    except ExpressionError:
        raise
    except Exception as exc:
        raise ExpressionError(f"evaluation failed: {exc}") from None
