"""The plan executor's walk, plan matching and literal binding in plain Python, for bench_plan_executor:
the same algorithms over the same neighbours (the log function, the settings, the condition evaluator,
the date reader), with fuzzywuzzy in place of the engine's fuzzy core."""
from __future__ import annotations

import inspect
import json
from datetime import date, datetime
from uuid import uuid4

from fuzzywuzzy import fuzz, utils as fw_utils
from langchain_core.messages import AIMessage, ToolMessage

IGNORED = ["self", "args", "kwargs", "config", "callbacks", "tags", "metadata", "run_manager"]
SEP = "_" * 84


class Reference:
    def __init__(self, log, config, evaluate_expression, expression_error, translate, extract_date):
        self.dw_log = log
        self.dw_obtain_config = config
        self.evaluate_expression = evaluate_expression
        self.ExpressionError = expression_error
        self._ = translate
        self.extract_date = extract_date

    # ---- step call arguments and step execution

    def resolve_kwargs(self, step, tool_name, tool, variables, ignored):
        sig = inspect.signature(tool._run)
        params = sig.parameters
        call_kwargs = {}
        arguments = step.get("arguments", {})
        if arguments and isinstance(arguments, dict):
            call_kwargs.update(arguments)
        for mapping in step.get("param_mappings", []) or []:
            source, target = mapping.get("from_param"), mapping.get("to_param")
            if not (source and target and source in variables):
                continue
            value = variables[source]
            expected = None
            if target in params and params[target].annotation is not inspect.Parameter.empty:
                expected = params[target].annotation
            if expected is None:
                try:
                    schema = tool.args if getattr(tool, "args", None) else getattr(tool, "args_schema", None)
                    if isinstance(schema, dict) and target in schema:
                        prop = schema[target]
                        kind = prop.get("type", "") if isinstance(prop, dict) else ""
                        expected = {"string": str, "integer": int, "number": float, "boolean": bool}.get(kind)
                except Exception:
                    expected = None
            if expected is int and not isinstance(value, int):
                try:
                    value = int(value)
                except Exception:
                    pass
            elif expected is str and not isinstance(value, str):
                value = str(value)
            call_kwargs[target] = value
            self.dw_log(1, f"  🔗 [P0 Explicit] {source!r} → {target!r} (from step {mapping.get('from_step', '?')})",
                        text_color="CYAN")
        if not any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values()):
            call_kwargs = {k: v for k, v in call_kwargs.items() if k in params}
        try:
            args = tool.args
        except Exception:
            args = None
        if isinstance(args, dict):
            for name in args:
                if name not in ignored and call_kwargs.get(name) is None and variables.get(name) is not None:
                    call_kwargs[name] = variables[name]
        missing = [n for n, p in params.items()
                   if p.default is inspect.Parameter.empty and n not in ignored and n not in call_kwargs]
        return call_kwargs, missing

    def execute_step(self, step, i, is_last, label, tools, variables, captured, today, ignored, check):
        tool_name = step["action"]
        tool = next((t for t in tools if t.name == tool_name), None)
        if tool is None:
            message = f"Error: Tool {tool_name} not found."
            self.dw_log(1, f"❌ {message}", text_color="RED")
            return {"messages": [], "result_line": message, "halt": is_last, "error_state": message if is_last else None,
                    "direct_answer": None, "failed": False}
        call_kwargs, missing = self.resolve_kwargs(step, tool_name, tool, variables, ignored)
        if missing:
            message = f"Skipped '{tool_name}' due to missing parameters: {missing}"
            self.dw_log(1, f"⚠️  {message}", text_color="YELLOW")
            return {"messages": [], "result_line": message, "halt": is_last, "error_state": message if is_last else None,
                    "direct_answer": None, "failed": False}
        call_id = f"call_{uuid4().hex[:8]}"
        messages = [AIMessage(content="", tool_calls=[{"name": tool_name, "args": call_kwargs, "id": call_id}])]
        try:
            self.dw_log(1, SEP)
            self.dw_log(1, f"Running {tool_name} | Inputs: {call_kwargs}", text_color="BLUE")
            self.dw_log(1, SEP)
            result = tool.invoke(call_kwargs)
            if isinstance(result, str) and result.lstrip().startswith("[TOOL_ERROR"):
                raise RuntimeError(result)
            line = f"Tool {tool_name} Output: {result}"
            direct = str(result) if is_last and getattr(tool, "return_direct", False) else None
            messages.append(ToolMessage(content=str(result), tool_call_id=call_id, name=tool_name))
            parsed = None
            if isinstance(result, dict):
                parsed = result
            elif isinstance(result, str):
                try:
                    loaded = json.loads(result.strip())
                    parsed = loaded[0] if isinstance(loaded, list) and loaded and isinstance(loaded[0], dict) else \
                        loaded if isinstance(loaded, dict) else None
                except ValueError:
                    parsed = None
            if parsed is not None:
                flat = {str(k): v for k, v in parsed.items()}
                for key in ("data", "results", "items", "records"):
                    rows = flat.get(key)
                    if isinstance(rows, list) and rows and isinstance(rows[0], dict):
                        for k, v in rows[0].items():
                            flat.setdefault(str(k), v)
                if isinstance(flat.get("entity_data"), dict):
                    captured.update(flat["entity_data"])
                    variables.update(flat["entity_data"])
                variables.update(flat)
            self.dw_log(1, f"Updated State Variables: {json.dumps(variables, default=str)}", text_color="BLUE")
            return {"messages": messages, "result_line": line, "halt": False, "error_state": None,
                    "direct_answer": direct, "failed": False}
        except Exception as exc:
            fields = set(getattr(tool, "output_fields", None) or [])
            hard = (not is_last) and bool(fields) and bool(check(fields))
            service = tool_name.replace("_", " ").title()
            user = self._(f"The service '{service}' is currently unavailable. Please try again later or contact "
                          "your administrator if the issue persists.")
            critical = is_last or hard
            self.dw_log(1, f"❌ step {label} {tool_name}: {exc}", text_color="RED" if critical else "ORANGE")
            return {"messages": messages, "result_line": f"Tool '{tool_name}' crashed: {exc}", "halt": critical,
                    "error_state": user if critical else None, "direct_answer": None, "failed": True}

    # ---- the walk

    def condition(self, condition, variables):
        if not condition or not str(condition).strip():
            return False
        try:
            return bool(self.evaluate_expression(condition, lambda name: variables.get(name)))
        except self.ExpressionError as exc:
            self.dw_log(1, f"⚠️ Deterministic plan condition '{condition}' is invalid: {exc}", text_color="ORANGE")
            return False

    def next_transition(self, node_def, variables):
        transitions = node_def.get("transitions") or {}
        for path in transitions.get("paths") or []:
            if isinstance(path, dict) and path.get("condition") and self.condition(path["condition"], variables):
                self.dw_log(1, f"  🔀 Condition matched: '{path['condition']}' → step {path.get('target')}",
                            text_color="CYAN")
                return path.get("target"), path.get("param_mappings") or []
        return transitions.get("default"), transitions.get("default_param_mappings") or []

    def walk(self, nodes, start_node, variables, captured, tools, max_transitions):
        today = date.today().isoformat()
        executed, messages, results, confidences, methods = [], [], [], [], []
        error_state = direct = None
        current, incoming, visited = start_node, [], 0
        while current and current != "__end__" and current in nodes:
            if visited >= max_transitions:
                self.dw_log(1, f"❌ Deterministic plan aborted after {max_transitions} node transitions", text_color="RED")
                error_state = self._("This automated plan could not complete because its steps kept looping. "
                                     "Please contact your administrator.")
                break
            node_def = nodes[current]
            step = {"action": node_def["tool"], "tool": node_def["tool"], "arguments": {}, "step_id": node_def["id"]}
            if incoming:
                step["param_mappings"] = incoming
            transitions = node_def.get("transitions") or {}
            paths = transitions.get("paths") or []
            default = transitions.get("default")
            terminal = (not default or default == "__end__") and not paths
            own = list(transitions.get("default_param_mappings") or [])
            for path in paths:
                if isinstance(path, dict):
                    own.extend(path.get("param_mappings") or [])

            def check(fields, own=own):
                return any(isinstance(m, dict) and m.get("from_param") in fields for m in own)

            outcome = self.execute_step(step, visited, terminal, f"{visited + 1} (node {current})", tools, variables,
                                        captured, today, IGNORED, check)
            messages.extend(outcome["messages"])
            if outcome["result_line"] is not None:
                results.append(outcome["result_line"])
            if outcome["direct_answer"] is not None:
                direct = outcome["direct_answer"]
            if outcome["failed"]:
                confidences.append(0.0)
                methods.append("failed")
            executed.append(step)
            visited += 1
            if outcome["halt"]:
                error_state = outcome["error_state"]
                break
            current, incoming = self.next_transition(node_def, variables)
        return {"tool_outputs": "\n".join(results), "error_state": error_state, "entity_data": captured,
                "direct_answer": direct, "messages": messages,
                "execution_confidence": sum(confidences) / len(confidences) if confidences else 1.0,
                "step_confidences": confidences, "step_resolution_methods": methods,
                "variables_dictionary": variables, "executed_plan": executed}

    # ---- fuzzy matching over fuzzywuzzy

    @staticmethod
    def best_text_match(text, choices, threshold):
        text = text.strip()
        if not text or not choices:
            return False, "", 0
        query = fw_utils.full_process(text)
        best, best_score = None, -1
        for choice in choices:
            score = fuzz.ratio(query, fw_utils.full_process(choice))
            if score > best_score:
                best, best_score = choice, score
        return (True, best, best_score) if best_score >= threshold else (False, None, 0)

    def match_lexical(self, query_text, registry, minimum_lexical_score=50):
        if not registry or not query_text or not query_text.strip():
            return None, 0.0
        self.dw_obtain_config().getboolean("nlp", "enable_nlp_using_external_libraries")
        found, name, score = self.best_text_match(query_text, list(registry), minimum_lexical_score)
        if found:
            self.dw_log(1, f"🔎 Lexical Router: Fallback matched '{name}' (Score: {score})", text_color="BLUE")
            return name, score
        return None, 0.0

    # ---- literal binding

    @staticmethod
    def normal(text):
        return str(text).replace("_", " ").lower().strip()

    @staticmethod
    def complete_date(text):
        from dateutil.parser import parse

        try:
            a = parse(text, default=datetime(1900, 1, 1))
            b = parse(text, default=datetime(1901, 2, 2))
        except (ValueError, OverflowError, TypeError):
            return False
        return a.date() == b.date()

    def complete_date_text(self, value):
        words = str(value).split()
        for length in range(min(len(words), 8), 0, -1):
            for start in range(len(words) - length + 1):
                run = " ".join(words[start:start + length])
                if any(c.isdigit() or ord(c) > 127 for c in run) and self.complete_date(run):
                    return run
        return None

    def match_parameter(self, text, params, floor, subset):
        scores = [fuzz.ratio(fw_utils.full_process(text), fw_utils.full_process(p)) / 100 for p in params]
        if scores:
            top = max(scores)
            if top >= floor / 100 and top > 0:
                best = params[scores.index(top)]
                return True, best, round(top * 100)
        if subset and params:
            words = set(text.replace("_", " ").lower().split())
            shares = []
            for p in params:
                own = set(p.replace("_", " ").lower().split())
                shares.append(len(own) / len(words) if own and words and own <= words else 0.0)
            ranked = sorted(shares, reverse=True)
            if ranked[0] > 0 and (len(ranked) < 2 or ranked[0] - ranked[1] >= 1e-09):
                best = params[shares.index(ranked[0])]
                self.dw_log(2, "Tool parameter matched by its words:", text, "->", best)
                return True, best, round(ranked[0] * 100)
        return False, None, 0

    def bind(self, attributes, valid, minimum=85):
        index = {}
        for p in valid:
            index[self.normal(p)] = p
        normals = list(index)
        subset = self.dw_obtain_config().getboolean("nlp", "tool_parameter_word_subset_match", fallback=True)
        resolved, scores, subjects = {}, {}, {}
        if not attributes or not isinstance(attributes, list):
            return resolved

        def value_of(entry):
            v = entry.get("schema_attribute_value")
            return " ".join(v) if isinstance(v, list) else v

        for entry in attributes:
            v = value_of(entry)
            if v:
                subjects.setdefault(str(v), set()).add(entry.get("schema_attribute_subject_name"))
        for entry in attributes:
            name, subject, v = entry.get("schema_attribute_name"), entry.get("schema_attribute_subject_name"), value_of(entry)
            if not name or not v:
                continue
            found = self.complete_date_text(str(v).strip())
            if found:
                dates = [p for p in valid if "date" in self.normal(p).split()]
                read = None
                if dates:
                    try:
                        read = self.extract_date(found)
                    except Exception:
                        read = None
                if read is not None:
                    target = dates[0]
                    if len(dates) > 1:
                        best = self.best_text_match(self.normal(f"{subject} {name}"), [self.normal(d) for d in dates], 0)[1]
                        target = next((d for d in dates if self.normal(d) == best), dates[0])
                    resolved[target] = read.strftime("%Y-%m-%d")
                    continue
            a = self.match_parameter(self.normal(name), normals, minimum, subset)
            b = self.match_parameter(self.normal(f"{subject} {name}"), normals, minimum, subset)
            if not a[0] and not b[0]:
                resolved[f"{subject} {name}"] = v
                continue
            chosen = a if a[0] and (not b[0] or a[2] > b[2]) else b
            param, score = index[chosen[1]], chosen[2]
            if (param in resolved and scores.get(param) == score and len(subjects.get(str(v), ())) >= 2
                    and len(subjects.get(str(resolved[param]), ())) < 2):
                continue
            if score >= scores.get(param, -1):
                resolved[param] = v
                scores[param] = score
        return resolved


class SemanticReference:
    """Semantic routing in plain Python over the same sentence model: each text's embedding encoded once
    and kept (the plans' and the intents'), cosines as dot products of the normalised rows, the word
    overlap counted over lower-case words stripped of ASCII punctuation, less the engine's stopwords."""

    def __init__(self, model, stopwords, log, config):
        import numpy as np
        import string

        self.np = np
        self.model = model
        self.stopwords = stopwords
        self.punctuation = string.punctuation
        self.kept = {}
        self.dw_log = log
        self.dw_obtain_config = config

    def embed_all(self, texts):
        missing = [t for t in dict.fromkeys(texts) if t not in self.kept]
        if missing:
            rows = self.np.asarray(self.model.encode(missing, convert_to_numpy=True, normalize_embeddings=True,
                                                     show_progress_bar=False), dtype=self.np.float32)
            for text, row in zip(missing, rows):
                self.kept[text] = row.copy()
        return [self.kept[t] for t in texts]

    def tokens(self, text):
        out = []
        for word in text.lower().split():
            token = word.strip(self.punctuation)
            if token and token not in self.stopwords:
                out.append(token)
        return out

    def overlap(self, query, candidates):
        counts = {}
        for t in self.tokens(query):
            counts[t] = counts.get(t, 0) + 1
        raw = []
        for alternatives in candidates:
            best = 0
            for text in alternatives:
                seen = {}
                for t in self.tokens(text):
                    if t in counts:
                        seen[t] = seen.get(t, 0) + 1
                best = max(best, sum(min(counts[t], n) for t, n in seen.items()))
            raw.append(best)
        top = max(raw) if raw and max(raw) else 1
        return [r / top for r in raw]

    def match(self, query, registry, floor=0.5, margin=0.1):
        if not registry or not query or not query.strip():
            return None, 0.0
        self.dw_obtain_config().getboolean("nlp", "enable_nlp_using_external_libraries")
        names = list(registry)
        candidates = [(n.replace("_", " "), registry[n].get("description") or "") for n in names]
        q = self.embed_all([query])[0]
        texts = [t for pair in candidates for t in pair]
        rows = self.embed_all(texts)
        semantic = [max(float(self.np.dot(rows[2 * i], q)), float(self.np.dot(rows[2 * i + 1], q)))
                    for i in range(len(candidates))]
        overlap = self.overlap(query, candidates)
        combined = [s * o for s, o in zip(semantic, overlap)]
        top = max(range(len(combined)), key=lambda i: (combined[i], -i))
        best = combined[top]
        others = [c for i, c in enumerate(combined) if i != top]
        if best >= floor and (not others or best - max(others) >= margin):
            self.dw_log(1, f"🎯 Deterministic Plan: Matched '{names[top]}' (Combined score: {best:.2f})",
                        text_color="GREEN")
            return names[top], best
        self.dw_log(1, f"⚠️ Deterministic Plan: Rejected (confidence or margin too low). Best: '{names[top]}' "
                       f"({best:.2f})", text_color="YELLOW")
        found, name, score = Reference.best_text_match(query, names, 50)
        return (name, score) if found else (None, 0.0)
