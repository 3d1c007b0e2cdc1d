"""A plain-Python transcription of tool chaining's goal selection, chain building and plan assembly, the
reference of bench_merrit.py. The scorer, the binder and the log function are handed in, so both ways call
the same ones."""
from __future__ import annotations

import inspect

IGNORED = frozenset({"self", "args", "kwargs", "config", "callbacks", "tags", "metadata", "run_manager"})


class Reference:
    def __init__(self, score, bind, log, obtain_config):
        self.score = score
        self.bind = bind
        self.log = log
        self.obtain_config = obtain_config

    # ---- required inputs ----
    @staticmethod
    def required(tool):
        schema = getattr(tool, "args_schema", None)
        fields = getattr(schema, "model_fields", None) if schema is not None else None
        if isinstance(fields, dict) and fields:
            out = set()
            for name, info in fields.items():
                if name in IGNORED:
                    continue
                try:
                    if info.is_required():
                        out.add(name)
                except Exception:
                    pass
            return out
        try:
            declared = getattr(tool, "args", None)
        except Exception:
            declared = None
        if isinstance(declared, dict) and declared:
            return {k for k in declared if k not in IGNORED}
        try:
            return {n for n, p in inspect.signature(tool._run).parameters.items()
                    if n not in IGNORED and p.default is inspect.Parameter.empty}
        except Exception:
            return set()

    @staticmethod
    def texts(attributes):
        if not attributes or not isinstance(attributes, list):
            return []
        out = []
        for entry in attributes:
            value = entry.get("schema_attribute_value")
            if isinstance(value, list):
                value = " ".join(value)
            if entry.get("schema_attribute_name") and value:
                out.append(str(value))
        return out

    # ---- gates ----
    @staticmethod
    def select_best(scores, min_confidence, min_margin):
        if not scores:
            return None, 0.0
        best = max(range(len(scores)), key=lambda i: (scores[i], -i))
        top = scores[best]
        if top < min_confidence:
            return None, top
        if len(scores) == 1:
            return best, top
        runner = max(s for i, s in enumerate(scores) if i != best)
        if top - runner < min_margin:
            return None, top
        return best, top

    def diagnose(self, prefix, names, scores, min_confidence, min_margin):
        if not scores:
            return
        order = sorted(range(len(scores)), key=lambda i: -scores[i])
        best = order[0]
        if scores[best] < min_confidence:
            reason = f"confidence {scores[best]:.2f} < floor {min_confidence:.2f}"
        elif len(order) == 1:
            reason = "rejected"
        else:
            r = order[1]
            reason = (f"margin {scores[best] - scores[r]:.2f} < floor {min_margin:.2f} against runner-up "
                      f"'{names[r]}' ({scores[r]:.2f})")
        self.log(1, f"⚠️ {prefix}. Best: '{names[best]}' ({scores[best]:.2f}) -- {reason}.", text_color="YELLOW")

    # ---- goal selection ----
    def select_goal(self, query, pool, min_confidence, min_margin):
        if not pool:
            return None, 0.0
        pairs = [(t.name.replace("_", " ").replace("-", " "), t.description or "") for t in pool]
        scores = [s[2] for s in self.score(query, pairs)]
        groups = [getattr(t, "dw_tool_route_group", "") or "" for t in pool]
        winner = max(range(len(scores)), key=lambda i: (scores[i], -i))
        group = groups[winner]
        kept = list(range(len(pool))) if not group else [i for i in range(len(pool)) if i == winner or groups[i] != group]
        position, best = self.select_best([scores[i] for i in kept], min_confidence, min_margin)
        if position is not None:
            goal = pool[kept[position]]
            self.log(1, f"🎯 Deterministic Tool-Chaining: goal tool '{goal.name}' (combined score {best:.2f}).",
                     text_color="GREEN")
            return goal, best
        w = self.goal_tie(pool, kept, scores, groups, min_confidence, min_margin)
        if w is not None:
            return pool[w], scores[w]
        self.diagnose(f"Deterministic Tool-Chaining: no goal tool cleared the gates for '{query}'",
                      [pool[i].name for i in kept], [scores[i] for i in kept], min_confidence, min_margin)
        return None, best

    def goal_tie(self, pool, kept, scores, groups, min_confidence, min_margin):
        top = max(scores[i] for i in kept)
        if top < min_confidence:
            return None
        tied = [i for i in kept if top - scores[i] < min_margin]
        purpose = [i for i in tied if not getattr(pool[i], "dw_tool_is_generic_crud", False)]
        if not purpose or len(purpose) == len(tied):
            return None
        winner = max(purpose, key=lambda i: (scores[i], -purpose.index(i)))
        group = groups[winner]
        if any(i != winner and (not group or groups[i] != group) for i in purpose):
            return None
        self.log(1, f"🎯 Deterministic Tool-Chaining: '{pool[winner].name}' ({scores[winner]:.2f}) tied with "
                    f"{len(tied) - len(purpose)} generic CRUD tool(s) within the {min_margin:.2f} margin floor; the "
                    "purpose-built tool wins.", text_color="GREEN")
        return winner

    # ---- providers ----
    def find_provider(self, param, consumer, pool, exclude, min_confidence, min_margin, attributes, required_of):
        candidates, inputs = [], []
        for t in pool:
            if t.name == consumer.name or t.name in exclude:
                continue
            if str(getattr(t, "dw_tool_http_method", "")).upper() not in ("GET", "HEAD"):
                continue
            for f in getattr(t, "output_fields", None) or []:
                candidates.append((t, f))
                inputs.append((f.replace("_", " "), ""))
        if not candidates:
            return None
        if len(candidates) == 1:
            return candidates[0]
        scores = [s[2] for s in self.score(param.replace("_", " "), inputs)]
        best, _ = self.select_best(scores, min_confidence, min_margin)
        if best is None:
            best = self.provider_tie(candidates, scores, min_confidence, min_margin, attributes, required_of)
        if best is None:
            self.diagnose(f"Deterministic Tool-Chaining: {len(candidates)} candidate output field(s) for "
                          f"'{consumer.name}' parameter '{param}' but none cleared the gates",
                          [f"{t.name}.{f}" for t, f in candidates], scores, min_confidence, min_margin)
            return None
        return candidates[best]

    def provider_tie(self, candidates, scores, min_confidence, min_margin, attributes, required_of):
        top = max(scores)
        if top < min_confidence:
            return None
        tied = sorted([i for i in range(len(scores)) if top - scores[i] < min_margin and scores[i] >= min_confidence],
                      key=lambda i: -scores[i])
        best_field = {}
        for i in tied:
            best_field.setdefault(candidates[i][0].name, i)
        if len(best_field) < 2:
            return None
        counts = {}
        for name, i in best_field.items():
            required = required_of(candidates[i][0])
            bound = self.bind(attributes, required)
            counts[name] = sum(1 for k in bound if k in required)
        ranked = sorted(counts.items(), key=lambda kv: -kv[1])
        if ranked[0][1] == ranked[1][1]:
            return None
        winner = best_field[ranked[0][0]]
        max_listed = self.obtain_config().getint("nlp", "merrit_log_max_candidates", fallback=5)
        listed = ", ".join(f"{n}: {c} bound, field {candidates[best_field[n]][1]} scored {scores[best_field[n]]:.2f}"
                           for n, c in ranked[:max_listed])
        if len(ranked) > max_listed:
            listed += f", and {len(ranked) - max_listed} more"
        self.log(1, f"🔗 Deterministic Tool-Chaining: {len(best_field)} providers tied on output-field score; "
                    f"'{ranked[0][0]}' wins by binding the most inputs from the sentence ({listed}; provider "
                    f"confidence floor {min_confidence:.2f}, margin floor {min_margin:.2f}).", text_color="GREEN")
        return winner

    # ---- chain ----
    def build_chain(self, tool, pool, active, attributes, depth, max_depth, pc, pm, chain, literal_out, renames,
                    used, required_of):
        if any(t.name == tool.name for t in chain):
            return True
        if tool.name in active or depth > max_depth:
            return False
        active = active | {tool.name}
        required = required_of(tool)
        literal = self.bind(attributes, required)
        literal_out.update(literal)
        declared = {k: v for k, v in literal.items() if k in required}
        search = getattr(tool, "dw_free_text_search_param", "") or ""
        if search and search not in literal:
            already = {str(v) for v in declared.values()}
            leftover = [t for t in self.texts(attributes) if t not in already]
            if leftover:
                literal[search] = " ".join(leftover)
                literal_out[search] = literal[search]
                declared[search] = leftover
        if used is not None:
            used.update(declared)
        for param in required:
            if param in literal:
                continue
            found = self.find_provider(param, tool, pool, active, pc, pm, attributes, required_of)
            if found is None:
                self.log(1, f"⚠️ Deterministic Tool-Chaining: no provider found for '{tool.name}' parameter "
                            f"'{param}' -- aborting chain build.", text_color="YELLOW")
                return False
            provider, field = found
            if field != param:
                renames.setdefault(tool.name, {})[param] = field
            if not self.build_chain(provider, pool, active, attributes, depth + 1, max_depth, pc, pm, chain,
                                    literal_out, renames, used, required_of):
                return False
        chain.append(tool)
        return True

    @staticmethod
    def assemble(chain, renames):
        nodes, previous = {}, None
        for n, tool in enumerate(chain, 1):
            step_id = f"step_{n}_{tool.name}"
            nodes[step_id] = {"id": step_id, "tool": tool.name, "purpose": f"Execute {tool.name}",
                              "transitions": {"default": "__end__", "paths": []}}
            if previous is not None:
                nodes[previous]["transitions"]["default"] = step_id
                entry = renames.get(tool.name)
                if entry:
                    nodes[previous]["transitions"]["default_param_mappings"] = [
                        {"from_param": f, "to_param": p, "from_step": previous} for p, f in entry.items()]
            previous = step_id
        goal = chain[-1]
        return {"description": goal.description or f"Auto-chained plan ending in {goal.name}",
                "start_node": f"step_1_{chain[0].name}", "nodes": nodes}

    def chain_of(self, query, tools, attributes):
        """Goal selection, chain building and assembly of one ask; the required inputs read once per ask."""
        cache = {}

        def required_of(t):
            if id(t) not in cache:
                cache[id(t)] = sorted(self.required(t))
            return cache[id(t)]

        pool = [t for t in tools if hasattr(t, "dw_tool_module")]
        goal, score = self.select_goal(query, pool, 0.35, 0.1)
        if goal is None:
            return None, score
        chain, literal, renames, used = [], {}, {}, {}
        if not self.build_chain(goal, pool, frozenset(), attributes, 0, 3, 0.0, 0.03, chain, literal, renames, used,
                                required_of) or not chain:
            return goal.name, None
        return goal.name, score, [t.name for t in chain], literal, renames, used, self.assemble(chain, renames)
