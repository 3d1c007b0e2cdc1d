"""The smart datalake: a question over several frames answered by a JSON plan that the LLM writes and
this layer checks and runs in pandas. No model-written code is ever run (no exec, eval or
DataFrame.query): every part of the plan comes from a fixed vocabulary.

The prompt gives the frames' names, columns and dtypes and asks `config["llm"].call(prompt)` for one
JSON object:

    {"frame": name, "select": [column, ...], "filters": [[column, op, value], ...],
     "group_by": [column, ...], "aggregates": {"out": [column, func], ...},
     "sort": [[column, "asc"|"desc"], ...], "limit": n, "result": "dataframe"|"number"|"string"|"list"}

A plan that fails its checks or its run is asked again with the error, up to `max_retries` times; after
that the answer is a response of type "error" whose value says "because of the following error:"."""
from __future__ import annotations

import json
import re
from typing import Any

import pandas as pd

OPS = ("==", "!=", ">", ">=", "<", "<=", "in", "not in", "contains", "startswith", "isnull", "notnull")
AGGREGATES = ("sum", "mean", "count", "min", "max", "median", "nunique")
RESULTS = ("dataframe", "number", "string", "list")
PLAN_KEYS = ("frame", "select", "filters", "group_by", "aggregates", "sort", "limit", "result")


class PlanError(ValueError):
    pass


class ResponseValue:
    """A datalake answer: `value` and its `type` ("dataframe", "number", "string", "list" or "error")."""

    def __init__(self, value: Any, type: str) -> None:
        self.value = value
        self.type = type

    def __repr__(self) -> str:
        return f"ResponseValue(type={self.type!r}, value={self.value!r})"


def _frames(dfs: Any) -> dict[str, pd.DataFrame]:
    out: dict[str, pd.DataFrame] = {}
    named = set()
    items = getattr(dfs, "items", None)
    if callable(items) and hasattr(dfs, "names"):
        for name, entry in list(items()):
            df = getattr(entry, "df", entry)
            if isinstance(df, pd.DataFrame):
                out[str(name)] = df
                named.add(id(df))
    for i, df in enumerate(list(dfs)):
        df = df.to_df() if hasattr(df, "to_df") and not isinstance(df, pd.DataFrame) else df
        if isinstance(df, pd.DataFrame) and id(df) not in named:
            out[f"df{i}"] = df
    return out


def _prompt(frames: dict[str, pd.DataFrame], question: str, error: str | None) -> str:
    lines = ["You answer a question over these pandas DataFrames:"]
    for name, df in frames.items():
        columns = ", ".join(f"{c} ({df[c].dtype})" for c in df.columns)
        lines.append(f"- {name}: {len(df)} rows; columns: {columns}")
    lines += ["", "Answer with ONE JSON object and nothing else, with these keys:",
              '{"frame": <frame name>, "select": [<column>...], "filters": [[<column>, <op>, <value>]...], '
              '"group_by": [<column>...], "aggregates": {<output name>: [<column>, <function>]}, '
              '"sort": [[<column>, "asc" or "desc"]...], "limit": <integer or null>, '
              '"result": "dataframe" | "number" | "string" | "list"}',
              f"Operators: {', '.join(OPS)}. Functions: {', '.join(AGGREGATES)}.",
              "", f"Question: {question}"]
    if error:
        lines += ["", f"Your previous plan failed with this error: {error}", "Write a corrected plan."]
    return "\n".join(lines)


def _json_of(text: str) -> dict:
    text = str(text).strip()
    fence = re.search(r"```(?:json)?\s*(.*?)```", text, re.DOTALL | re.IGNORECASE)
    if fence:
        text = fence.group(1).strip()
    start, end = text.find("{"), text.rfind("}")
    if start < 0 or end < start:
        raise PlanError("the answer holds no JSON object")
    try:
        plan = json.loads(text[start:end + 1])
    except ValueError as exc:
        raise PlanError(f"the plan is not valid JSON: {exc}") from None
    if not isinstance(plan, dict):
        raise PlanError("the plan is not a JSON object")
    return plan


def _columns(value: Any, df: pd.DataFrame, what: str) -> list:
    if value in (None, ""):
        return []
    if not isinstance(value, list):
        value = [value]
    for c in value:
        if c not in df.columns:
            raise PlanError(f"{what}: unknown column {c!r}")
    return list(value)


def _mask(df: pd.DataFrame, column: str, op: str, value: Any) -> pd.Series:
    s = df[column]
    if op == "isnull":
        return s.isna()
    if op == "notnull":
        return s.notna()
    if op in ("in", "not in"):
        if not isinstance(value, list):
            raise PlanError(f"filter {op!r} needs a list value")
        m = s.isin(value)
        return ~m if op == "not in" else m
    if op == "contains":
        return s.astype(str).str.contains(str(value), case=False, regex=False)
    if op == "startswith":
        return s.astype(str).str.lower().str.startswith(str(value).lower())
    if pd.api.types.is_numeric_dtype(s) and isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            raise PlanError(f"filter on numeric column {column!r} needs a number") from None
    compare = {"==": s.__eq__, "!=": s.__ne__, ">": s.__gt__, ">=": s.__ge__, "<": s.__lt__, "<=": s.__le__}[op]
    return compare(value)


def run_plan(plan: dict, frames: dict[str, pd.DataFrame]) -> ResponseValue:
    unknown = [k for k in plan if k not in PLAN_KEYS]
    if unknown:
        raise PlanError(f"unknown plan keys {unknown}")
    name = plan.get("frame")
    if name not in frames:
        raise PlanError(f"unknown frame {name!r}; frames: {list(frames)}")
    df = frames[name]
    for f in plan.get("filters") or []:
        if not isinstance(f, list) or len(f) not in (2, 3):
            raise PlanError(f"a filter is [column, op, value], not {f!r}")
        column, op, value = (f + [None])[:3]
        _columns([column], df, "filter")
        if op not in OPS:
            raise PlanError(f"unknown filter operator {op!r}")
        df = df[_mask(df, column, op, value)]
    group_by = _columns(plan.get("group_by"), df, "group_by")
    aggregates = plan.get("aggregates") or {}
    if not isinstance(aggregates, dict):
        raise PlanError("aggregates is a mapping of output name to [column, function]")
    named = {}
    for out, spec in aggregates.items():
        if not isinstance(spec, list) or len(spec) != 2 or spec[1] not in AGGREGATES:
            raise PlanError(f"aggregate {out!r} must be [column, one of {AGGREGATES}]")
        _columns([spec[0]], df, "aggregate")
        named[str(out)] = (spec[0], spec[1])
    if group_by:
        if not named:
            named = {"count": (group_by[0], "count")}
        df = df.groupby(group_by, dropna=False).agg(**{k: pd.NamedAgg(column=c, aggfunc=f) for k, (c, f) in named.items()})
        df = df.reset_index()
    elif named:
        df = pd.DataFrame([{k: getattr(df[c], f)() for k, (c, f) in named.items()}])
    select = _columns(plan.get("select"), df, "select")
    if select:
        df = df[select]
    for s in plan.get("sort") or []:
        if not isinstance(s, list) or len(s) != 2 or s[1] not in ("asc", "desc"):
            raise PlanError(f"a sort is [column, 'asc' or 'desc'], not {s!r}")
        _columns([s[0]], df, "sort")
    sorts = plan.get("sort") or []
    if sorts:
        df = df.sort_values([s[0] for s in sorts], ascending=[s[1] == "asc" for s in sorts], kind="stable")
    limit = plan.get("limit")
    if limit is not None:
        if not isinstance(limit, int) or isinstance(limit, bool) or limit < 0:
            raise PlanError("limit is a whole number")
        df = df.head(limit)
    kind = plan.get("result") or "dataframe"
    if kind not in RESULTS:
        raise PlanError(f"result must be one of {RESULTS}")
    df = df.reset_index(drop=True)
    if kind == "dataframe":
        return ResponseValue(df, "dataframe")
    if df.empty:
        raise PlanError(f"the plan gives no value for a {kind} result")
    if kind == "list":
        return ResponseValue(df.iloc[:, 0].tolist(), "list")
    value = df.iloc[0, 0]
    if kind == "number":
        if not pd.api.types.is_number(value):
            raise PlanError("the plan's value is not a number")
        return ResponseValue(value.item() if hasattr(value, "item") else value, "number")
    return ResponseValue(str(value), "string")


class VuvedEdizirid:
    """A question over several frames, answered through the configured LLM's JSON plan."""

    def __init__(self, dfs: Any, config: dict | None = None) -> None:
        self.dfs = dfs
        self.config = dict(config or {})

    def chat(self, query: str) -> ResponseValue:
        llm = self.config.get("llm")
        if llm is None:
            raise ValueError("The datalake needs config['llm']")
        frames = _frames(self.dfs)
        if not frames:
            raise ValueError("The datalake has no DataFrame to answer over")
        retries = max(1, int(self.config.get("max_retries", 3) or 1))
        error = None
        for _ in range(retries):
            try:
                return run_plan(_json_of(llm.call(_prompt(frames, str(query), error))), frames)
            except (PlanError, KeyError, TypeError) as exc:
                error = str(exc)
        return ResponseValue(f"Unfortunately, I was not able to answer your question, because of the following error:\n\n{error}\n", "error")


__all__ = ["VuvedEdizirid", "ResponseValue", "run_plan"]
