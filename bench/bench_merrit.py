"""Tool chaining's goal selection, chain building and plan assembly for 20 asks over 300 API tools built by
the registry's tool builder, beside a plain-Python transcription of the same algorithm
(bench/merrit_reference.py) in the same run, chains checked equal first. Both ways call the same recorded
scorer and binder (replayed from tables made once); their time is measured apart and taken off both totals,
so the figure with the goal (at least 3x) is the chaining's own time. No route is called.

Not a test. Run with `make bench` (or `.venv/bin/python bench/bench_merrit.py [runs]`, default 30)."""
from __future__ import annotations

import difflib
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import merrit_reference  # noqa: E402
import runner  # noqa: E402

MERRIT = "kestrum.modules.nlp.nlp_agentic_logic.merrit"
WORDS = ["customer", "order", "invoice", "product", "supplier", "shipment", "payment", "employee", "store", "region",
         "warehouse", "carrier", "contract", "ticket", "campaign", "lead", "account", "contact", "quote", "refund"]
RESOURCES = WORDS + ["vendor", "budget", "project", "asset", "device", "license", "booking", "route", "vehicle",
                     "driver", "patient", "doctor", "course", "student", "teacher", "lesson", "member", "event",
                     "venue", "artist", "album", "track_list", "playlist", "author", "book", "library", "loan",
                     "policy", "claim", "agent", "branch", "loan_offer", "deposit", "card", "merchant", "terminal",
                     "parcel", "locker", "courier", "depot"]  # 60 resources


def entries():
    out = {}
    for k, r in enumerate(RESOURCES):
        owner = RESOURCES[(k + 7) % len(RESOURCES)]
        out[f"list_{r}"] = {"http_method": "GET", "path": f"/{r}", "description": f"List {r.replace('_', ' ')} records.",
                            "parameters": {"query": [{"name": "q", "type": "str", "required": False,
                                                      "free_text_search": True}]},
                            "output_fields": [f"{r}_eid", f"{r}_name"]}
        out[f"get_{r}"] = {"http_method": "GET", "path": f"/{r}/{{eid}}", "description": f"One {r.replace('_', ' ')}.",
                           "parameters": {"path": [{"name": "eid", "type": "int", "required": True}]},
                           "output_fields": [f"{r}_name", f"{r}_status"]}
        out[f"summary_{r}"] = {"http_method": "GET", "path": f"/{r}_summary/{{{owner}_id}}",
                               "description": f"Summary of the {r.replace('_', ' ')} of one {owner.replace('_', ' ')}.",
                               "parameters": {"path": [{"name": f"{owner}_id", "type": "int", "required": True}],
                                              "query": [{"name": "period", "type": "str", "required": True}]},
                               "output_fields": [f"{r}_total"]}
        out[f"create_{r}"] = {"http_method": "POST", "path": f"/{r}", "description": f"Create a {r.replace('_', ' ')}.",
                              "parameters": {"body": [{"name": f"{r}_name", "type": "str", "required": True}]},
                              "output_fields": [f"{r}_id"]}
        out[f"history_{r}"] = {"http_method": "GET", "path": f"/{r}_history/{{{r}_id}}",
                               "description": f"History of one {r.replace('_', ' ')}.",
                               "parameters": {"path": [{"name": f"{r}_id", "type": "int", "required": True}]},
                               "output_fields": ["event_date", f"{r}_state"]}
    return out


def asks():
    out = []
    for k in range(20):
        r = RESOURCES[(k * 3) % len(RESOURCES)]
        owner = RESOURCES[((k * 3) + 7) % len(RESOURCES)]
        if k % 2:
            text = f"summary of the {r.replace('_', ' ')} of one {owner.replace('_', ' ')} smith for this period"
            attributes = [{"schema_attribute_name": "period", "schema_attribute_subject_name": "",
                           "schema_attribute_value": "2026"},
                          {"schema_attribute_name": "name", "schema_attribute_subject_name": owner.replace("_", " "),
                           "schema_attribute_value": "Smith"}]
        else:
            text = f"history of one {r.replace('_', ' ')} smith"
            attributes = [{"schema_attribute_name": "name", "schema_attribute_subject_name": r.replace("_", " "),
                           "schema_attribute_value": "Smith"}]
        out.append((text, attributes))
    return out


def word_scorer(query, candidates):
    """The scorer the tables are recorded from: word overlap with the name text and description, times the
    closeness of the spellings."""
    words = query.lower().split()
    sums = []
    for name, description in candidates:
        best = 0
        for t in (name, description or ""):
            have = t.lower().split()
            best = max(best, sum(min(words.count(w), have.count(w)) for w in set(words)))
        sums.append(best)
    top = max(sums) if sums and max(sums) > 0 else 1
    out = []
    for (name, description), s in zip(candidates, sums):
        semantic = max(difflib.SequenceMatcher(None, query.lower(), t.lower()).ratio() for t in (name, description or ""))
        overlap = s / top
        out.append((semantic, overlap, (semantic * overlap) ** 3))
    return out


class Recorded:
    """The scorer and binder replayed from tables filled by a first pass over the real ones."""

    def __init__(self, binder):
        self.binder = binder
        self.scores = {}
        self.bindings = {}
        self.recording = True
        self.calls = []

    def score(self, query, candidates):
        key = (query, len(candidates), candidates[0] if candidates else None, candidates[-1] if candidates else None)
        if self.recording:
            self.scores[key] = word_scorer(query, candidates)
            self.calls.append(("s", key))
        return self.scores[key]

    def bind(self, attributes, params):
        key = (id(attributes), tuple(params))
        if self.recording:
            self.bindings[key] = self.binder(attributes, list(params))
            self.calls.append(("b", key))
        return dict(self.bindings[key])

    def replay_all(self):
        """Every call of one pass, the callbacks' own cost."""
        for kind, key in self.calls:
            if kind == "s":
                _ = self.scores[key]
            else:
                _ = dict(self.bindings[key])


def main(runs: int) -> int:
    work = runner.work_folder(prefix="bench-merrit-")
    os.chdir(work)
    with open("dw_config.ini", "w", encoding="utf-8") as f:
        f.write("[nlp]\nenable_nlp_using_external_libraries = false\n")
    os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"
    merrit = importlib.import_module(MERRIT)
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    tools = [fennick._build_langchain_tool(key, meta) for key, meta in entries().items()]
    tools = [t for t in tools if t is not None]
    assert len(tools) == 300, len(tools)
    cases = asks()
    recorded = Recorded(merrit.map_attributes_to_tool_parameters)
    ref = merrit_reference.Reference(recorded.score, recorded.bind, merrit.dw_log, merrit.dw_obtain_config)

    def ours():
        # As the answering entry does it: the candidate pool, then goal, chain and plan over one read of it.
        out = []
        for query, attributes in cases:
            pool = merrit._candidate_pool(tools)
            goal, score, chain, literal, renames, used, plan = merrit._plan_of_ask(query, pool, attributes, 0.35, 0.1,
                                                                                   3, 0.0, 0.03)
            if goal is None:
                out.append((None, score))
                continue
            if chain is None:
                out.append((goal.name, None))
                continue
            out.append((goal.name, score, [t.name for t in chain], literal, renames, used, plan))
        return out

    def theirs():
        return [ref.chain_of(query, tools, attributes) for query, attributes in cases]

    with runner.switched(merrit, "score_candidates_by_semantic_and_word_overlap", recorded.score), \
            runner.switched(merrit, "map_attributes_to_tool_parameters", recorded.bind):
        first = theirs()
        recorded.recording = False
        chained = sum(1 for r in first if len(r) > 2 and len(r[2]) > 1)
        print(f"{len(cases)} asks, {chained} of them chained over more than one tool")
        times = runner.measure("20 asks over 300 API tools: goal, chain and plan", {"merrit": ours, "plain Python": theirs},
                               runs, unit="ms", goal=None)
        if times is None:
            return 1
        rounds = []
        for _ in range(runs):
            start = time.perf_counter()
            recorded.replay_all()
            rounds.append(time.perf_counter() - start)
        rounds.sort()
        callbacks = rounds[len(rounds) // 2]
    own_ours = max(times["merrit"] - callbacks, 1e-9)
    own_theirs = times["plain Python"] - callbacks
    ratio = own_theirs / own_ours
    goal = runner.Goal(at_least=3.0)
    met = goal.met(None, ratio)
    print(f"the recorded scorer and binder: {callbacks * 1e3:.3f} ms a pass; own time merrit "
          f"{own_ours * 1e3:.3f} ms, plain Python {own_theirs * 1e3:.3f} ms: {ratio:.2f}x "
          f"(goal {goal}: {'met' if met else 'NOT MET'})")
    runner.record("own time of goal, chain and plan (callbacks taken off)", f"{own_ours * 1e3:.3f} ms", ratio, goal,
                  met)
    return 0


if __name__ == "__main__":
    runner.main(main, 30)
