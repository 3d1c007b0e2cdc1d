"""The plain-Python form of the agent answer services the agent-toolset benchmark measures ours against:
the answer-content converter (escaping every text, Markdown with raw HTML off and unsafe links replaced,
markupsafe.Markup passed as HTML), the step list and step table, the final step result and the answer
extraction. Written straight from the algorithms, with the same libraries (json, ast, re, Markdown,
pandas, dw_pretty_df); not part of the engine."""
from __future__ import annotations

import ast
import html as html_lib
import io
import json
import os
import re

import markdown
from markupsafe import Markup

from kestrum.modules.nlp.platform import dremont

_SAFE_HREF = re.compile(r"^(https?:|mailto:|/|#|\.)", re.IGNORECASE)
_CONVERTERS: list = []
CHART_FOLDER = os.path.join("assets", "images", "pandasai_charts")


def _escape(text):
    return html_lib.escape(text, quote=True)


def _neutralise_links(out):
    def href(m):
        target = html_lib.unescape(m.group(1)).strip() if "&" in m.group(1) else m.group(1).strip()
        return m.group(0) if _SAFE_HREF.match(target) else 'href="#"'
    out = re.sub(r'href="([^"]*)"', href, out)
    return out.replace("<a href=", '<a target="_blank" rel="noopener noreferrer" href=')


def markdown_to_safe_html(source):
    if _CONVERTERS:
        md = _CONVERTERS.pop()
    else:
        md = markdown.Markdown(extensions=["sane_lists", "nl2br", "fenced_code"])
        md.preprocessors.deregister("html_block")
        md.inlinePatterns.deregister("html")
    out = md.convert(source)
    md.reset()
    _CONVERTERS.append(md)
    return _neutralise_links(out)


def _chart_file(text):
    folder = os.path.realpath(os.path.join(os.getcwd(), CHART_FOLDER))
    try:
        target = os.path.realpath(text)
    except (ValueError, OSError):
        return ""
    if not target.startswith(folder + "/") or len(target) <= len(folder) + 1 or not os.path.isfile(target):
        return ""
    return target


def dw_reformat_content_as_html(content_to_convert, exclude_formats=("Markdown",), collected_tables=None):
    import pandas as pd

    def try_to_convert_markdown_table(text):
        parts, text_block, table_block = [], [], []

        def flush_text_block():
            if text_block:
                source = "\n".join(text_block).strip()
                if source:
                    parts.append(markdown_to_safe_html(source))
                text_block.clear()

        def flush_table_block():
            if not table_block:
                return
            try:
                table = pd.read_csv(io.StringIO("\n".join(table_block)), sep="|", skipinitialspace=True,
                                    engine="python")
                table = table.dropna(axis=1, how="all")
                table.columns = table.columns.str.strip()
                if len(table) > 0 and any("---" in str(v) for v in table.iloc[0].tolist()):
                    table = table.iloc[1:].reset_index(drop=True)
                html = dremont.dw_pretty_df(table, reformat_column_names=True)
                if isinstance(collected_tables, list) and len(table) > 0:
                    collected_tables.append(table.copy())
                parts.append(html)
            except Exception:
                parts.append("<p>" + "<br>".join(_escape(line) for line in table_block) + "</p>")
            table_block.clear()

        for line in text.split("\n"):
            t = line.strip()
            if "|" in t and (t.startswith("|") or t.endswith("|") or "---" in t):
                flush_text_block()
                table_block.append(t)
            else:
                flush_table_block()
                if t:
                    text_block.append(t)
        flush_text_block()
        flush_table_block()
        return "".join(parts)

    def process_node(data):
        if isinstance(data, str):
            if isinstance(data, Markup):
                return str(data)
            if data.endswith(".png"):
                chart = _chart_file(data)
                if chart:
                    import base64
                    with open(chart, "rb") as f:
                        encoded = base64.b64encode(f.read()).decode()
                    os.remove(chart)
                    return f'<img src="data:image/png;base64,{encoded}">'
            s = data.strip()
            if s.lower().endswith((".png", ".jpg", ".jpeg", ".gif")):
                return ('<div style="margin:10px;"><img src="' + _escape(s) +
                        '" style="max-width:100%; border:1px solid #ddd;"></div>')
            if (s.startswith("{") and s.endswith("}")) or (s.startswith("[") and s.endswith("]")):
                try:
                    return process_node(json.loads(data))
                except (json.JSONDecodeError, TypeError):
                    pass
                try:
                    return process_node(ast.literal_eval(data))
                except (ValueError, SyntaxError, TypeError):
                    return _escape(data)
            return try_to_convert_markdown_table(data) or _escape(data)
        if isinstance(data, dict):
            cell = '<td style="padding: 8px; border: 1px solid #ddd; vertical-align: top;">'
            out = ['<table style="border-collapse: collapse; width: 100%; border: 1px solid #ddd; margin: 10px 0;">'
                   '<thead style="background-color: #f2f2f2;"><tr><th style="padding: 8px; border: 1px solid #ddd; '
                   'vertical-align: top;">Key</th><th style="padding: 8px; border: 1px solid #ddd; '
                   'vertical-align: top;">Value</th></tr></thead><tbody>']
            for key, value in list(data.items()):
                out.append('<tr><td style="padding: 8px; border: 1px solid #ddd; font-weight: bold; '
                           'vertical-align: top;">' + _escape(str(key)) + "</td>" + cell + process_node(value) +
                           "</td></tr>")
            out.append("</tbody></table>")
            return "".join(out)
        if isinstance(data, (list, tuple)):
            if not data:
                return ""
            if all(isinstance(i, (list, tuple)) for i in data) and len({len(i) for i in data}) == 1 and len(data[0]):
                try:
                    frame = pd.DataFrame(list(data))
                    frame.columns = [f"Column {c + 1}" for c in range(len(data[0]))]
                    return frame.to_html(classes="table table-striped", index=False)
                except Exception:
                    pass
            return ('<div style="margin-left: 10px; border-left: 2px solid #eee; padding-left: 10px;">' +
                    "".join('<div style="margin-bottom: 10px;">' + process_node(i) + "</div>" for i in data) +
                    "</div>")
        if hasattr(data, "to_html"):
            try:
                return str(data.to_html(classes="table table-striped", index=False))
            except Exception:
                pass
        return _escape(str(data))

    try:
        return '<div class="formatted-result">' + process_node(content_to_convert) + "</div>"
    except Exception as error:
        return "<p>Error formatting content: " + _escape(str(error)) + "</p>"


def get_agent_intermediate_steps(messages):
    from langchain_core.messages import AIMessage, ToolMessage

    return [(m.tool_calls[0], messages[i + 1].content) for i, m in enumerate(messages)
            if isinstance(m, AIMessage) and m.tool_calls and i + 1 < len(messages)
            and isinstance(messages[i + 1], ToolMessage)]


def parse_agent_results_steps_as_html(agent_result_steps, show_tool_log=True, _=lambda text: text):
    def rendered(value):
        return dw_reformat_content_as_html(value, exclude_formats=("",))

    out = '<table  style="text-align: left; padding: 8px">' if agent_result_steps else ""
    row = '<tr style="text-align: left; padding: 8px">'
    cell = '<td style="text-align: left; padding: 8px; vertical-align: top;">'
    for i, step in enumerate(agent_result_steps):
        name = tool_input = tool_output = tool_log = ""
        for element in step:
            if show_tool_log and hasattr(element, "log"):
                m = re.search("(.*)(Planned Steps:)(.*$)", element.log, re.DOTALL)
                if m:
                    tool_log += m.group(3).strip()
                m = re.search("(.*?)(Action:)", element.log, re.DOTALL)
                if m:
                    tool_log += m.group(1).strip()
                tool_log = rendered(tool_log)
            if hasattr(element, "tool"):
                name = rendered(element.tool.replace("_", " ").removesuffix("tool"))
            elif isinstance(element, dict) and "name" in element:
                name = rendered(element["name"].replace("_", " ").removesuffix("tool"))
            if hasattr(element, "tool_input"):
                tool_input = rendered(element.tool_input)
            elif isinstance(element, dict) and "args" in element:
                tool_input = rendered(element["args"])
            elif isinstance(element, dict) and "llm_response" in element:
                for value in list(element.values()):
                    if isinstance(value, str):
                        tool_output += rendered(value) + "<hr>"
            elif isinstance(element, str):
                try:
                    parsed = json.loads(element.replace("'", '"'))
                    if not isinstance(parsed, dict):
                        raise TypeError("not a mapping")
                    tool_output += "".join(rendered(v) + "<hr>" for v in parsed.values())
                except Exception:
                    tool_output = rendered(element)
            else:
                tool_output = rendered(element)
        if tool_log:
            out += row + cell + tool_log + "</td></tr>"
        out += (row + cell + "<h4>" + _("Step ") + str(i + 1) + _(":") + " " + name + "</h4></td>" + cell +
                "<br><h5>" + _("Tool input ") + "</h5>" + tool_input + "</td>" + cell + "<br><h5>" +
                _("Tool output ") + "</h5>" + tool_output + "<br></td></tr>")
    if agent_result_steps:
        out += "</table>"
    return out


def obtain_final_step_result_from_agent_results(agent_result_steps):
    if not agent_result_steps:
        return ""
    last = agent_result_steps[-1]
    candidate = str(last[-1]) if type(last) in (list, tuple) else str(last)
    try:
        return ast.literal_eval(candidate)
    except Exception:
        return candidate


MARKERS = ("[TOOL_ERROR", "OperationalError", "IntegrityError", "ProgrammingError", "DataError", "InternalError",
           "NotSupportedError", "InterfaceError", "DatabaseError")
KNOWN = ("answer", "llm_response", "has_answer", "raw_has_answer", "confidence", "citations", "follow_ups")


def _failed(content):
    return any(marker in content for marker in MARKERS)


def extract_results_from_langgraph_agent_messages(messages, final_step_result):
    from numbers import Real

    from langchain_core.messages import AIMessage, ToolMessage

    def html_answer(html, tool_written):
        return Markup(html) if tool_written else str(html)

    failed = object()

    def json_then_literal(text):
        try:
            return json.loads(text)
        except Exception:
            pass
        try:
            return ast.literal_eval(text)
        except Exception:
            return failed

    def unwrap(value, tool_written):
        candidate = value
        if isinstance(value, str):
            t = value.strip()
            if t.startswith("{") and ('"html"' in t or "'html'" in t):
                parsed = json_then_literal(t)
                if isinstance(parsed, dict):
                    candidate = parsed
        if isinstance(candidate, dict):
            h = candidate.get("html")
            if isinstance(h, str) and h.strip():
                return html_answer(h, tool_written)
        return value

    def is_number(v):
        return isinstance(v, (int, float)) or (not isinstance(v, str) and isinstance(v, Real))

    def attributes(args, tool_written):
        if isinstance(args, list):
            args = args[0] if args and isinstance(args[0], dict) else {"answer": str(args)}
        elif not isinstance(args, dict):
            args = {"answer": str(args)}
        h = args.get("html")
        if isinstance(h, str) and h.strip():
            answer = html_answer(h, tool_written)
        elif "answer" in args or "llm_response" in args:
            answer = args.get("answer") if args.get("answer") else args.get("llm_response")
            extras = {k: v for k, v in args.items() if k not in KNOWN}
            if extras:
                answer = {"llm_response": answer, **extras}
        else:
            answer = Markup(dw_reformat_content_as_html(args))
        answer = unwrap(answer, tool_written)
        has = args["has_answer"] if "has_answer" in args else True
        raw = args["raw_has_answer"] if "raw_has_answer" in args else has
        confidence = args["confidence"] if "confidence" in args else 1
        if isinstance(confidence, str):
            try:
                confidence = float(confidence)
            except ValueError:
                pass
        if answer and str(answer).strip():
            if not has:
                has = True
                if not is_number(confidence) or confidence < 0.6:
                    confidence = 0.6
            elif not confidence:
                confidence = 0.6
        citations = args["citations"] if "citations" in args else []
        follow_ups = args["follow_ups"] if "follow_ups" in args else []
        if answer and _failed(str(answer)):
            confidence = 0.1
        if is_number(confidence):
            whole = isinstance(confidence, int)
            if not whole and confidence != confidence:
                confidence = 0.0
            elif confidence > 1:
                confidence = 1 if whole else 1.0
            elif confidence < 0:
                confidence = 0 if whole else 0.0
        return answer, has, citations, confidence, follow_ups, raw

    def yaml_like(content):
        m = re.search(r"has_answer:\s*(true|false)", content, re.IGNORECASE)
        data = {"has_answer": m.group(1).lower() == "true" if m else True}
        m = re.search(r"confidence:\s*([0-9]*\.?[0-9]+)", content, re.IGNORECASE)
        data["confidence"] = float(m.group(1)) if m else 1.0
        follow_ups = []
        if "follow_ups:" in content.lower():
            pieces = re.split("follow_ups:", content, flags=re.IGNORECASE)
            if len(pieces) >= 2:
                for m in re.finditer(r'^\s*(?:-|\d+\.?)\s*"?([^\r\n"]+)"?', pieces[1], re.MULTILINE):
                    if m.group(1).strip():
                        follow_ups.append(m.group(1).strip())
        data["follow_ups"] = follow_ups
        lowered = content.lower()
        cut = min([p for p in (lowered.find(k) for k in ("has_answer:", "confidence:", "follow_ups:")) if p >= 0]
                  or [len(content)])
        head = re.sub(r"^(Answer|Response):\s*", "", content[:cut].strip(), count=1, flags=re.IGNORECASE)
        data["answer"] = head or "See details below."
        return data

    def parse_answer_content(content):
        cleaned = re.sub(r"^```(json)?|```$", "", content.strip(), flags=re.MULTILINE).strip()
        try:
            return json.loads(cleaned)
        except json.JSONDecodeError:
            pass
        try:
            return ast.literal_eval(cleaned)
        except (SyntaxError, ValueError):
            pass
        m = re.search(r"(\{.*\})", content, re.DOTALL)
        if m:
            try:
                data = json.loads(m.group(1))
            except json.JSONDecodeError:
                data = None
            if isinstance(data, dict):
                surrounding = content.replace(m.group(1), "").strip()
                if surrounding:
                    data["answer"] = (surrounding + "\n\n" + str(data["answer"])) if data.get("answer", "") \
                        else surrounding
                data.setdefault("has_answer", True)
                data.setdefault("raw_has_answer", data["has_answer"])
                if data.get("answer") and not data.get("has_answer"):
                    data["has_answer"] = True
                    if data.get("confidence", 1.0) == 0:
                        data["confidence"] = 0.5
                return data
        if "has_answer:" in content or "confidence:" in content:
            return yaml_like(content)
        return {"answer": content, "has_answer": True, "confidence": 1.0, "follow_ups": []}

    at, call = -1, None
    for i in range(len(messages) - 1, -1, -1):
        m = messages[i]
        if isinstance(m, AIMessage) and m.tool_calls:
            for c in m.tool_calls:
                if c["name"] == "submit_final_answer":
                    at, call = i, c
                    break
            if call is not None:
                break
    if call is not None:
        args = call["args"]
        if isinstance(args, str):
            parsed = json_then_literal(args)
            args = parsed if parsed is not failed else {"answer": args}
        if not isinstance(args, dict):
            return "No answer provided.", True, [], 1, [], final_step_result, True
        answer, has, citations, confidence, follow_ups, raw = attributes(args, False)
        final = final_step_result
        if at + 1 < len(messages):
            nxt = messages[at + 1].content
            if isinstance(nxt, str):
                try:
                    final = ast.literal_eval(nxt)
                except Exception:
                    final = nxt
            elif isinstance(nxt, dict):
                final = nxt
            else:
                final = str(nxt)
        return answer, has, citations, confidence, follow_ups, final, raw
    last = messages[-1]
    content = getattr(last, "content", None)
    if not content:
        return "No answer provided.", False, [], 0, [], final_step_result, False
    if isinstance(content, str):
        args = ({"answer": content, "has_answer": True, "confidence": 0.1, "follow_ups": []} if _failed(content)
                else parse_answer_content(content))
        answer, has, citations, confidence, follow_ups, raw = attributes(args, isinstance(last, ToolMessage))
        return answer, has, citations, confidence, follow_ups, final_step_result, raw
    return content, True, [], 1, [], final_step_result, True
