"""RQL to ORM query specification: the conversion's helpers over 2,000 clause texts (boolean trees,
their atoms and the values of their conditions), then 2,000 whole specification conversions with the
schema tables fixed, each beside a plain-Python transcription of the same steps, results checked
equal first.

Run with `make bench` (or `.venv/bin/python bench/bench_rql_orm.py`)."""
from __future__ import annotations

import logging
import random
import re
import sys
from pathlib import Path

import pandas as pd

import runner

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "rql"))

from kestrum.modules.nlp.platform import tamberl  # noqa: E402
from kestrum.modules.nlp.views import brastel  # noqa: E402

logging.getLogger().setLevel(logging.ERROR)

ATTRIBUTES = pd.DataFrame([("Person", "name"), ("Person", "age"), ("Company", "name")],
                          columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME"])
RELATIONS = pd.DataFrame([("works_for", "Person", "Company")],
                         columns=["ENTITY_RELATION_NAME", "SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME"])
NAMES = ["Ann", "Robert", "Chen", "Dana", "O''Brien", "made in china", "Zoë", "Acme"]


def clause_texts(n=2000, seed=11):
    rng = random.Random(seed)
    templates = [
        lambda: f"X is Person, X name '{rng.choice(NAMES)}', X age >= {rng.randint(1, 90)}",
        lambda: f"(X age > {rng.randint(1, 50)} OR X age < {rng.randint(1, 9)}), X is Person",
        lambda: f"NOT X name '{rng.choice(NAMES)}' OR X name IN ('{rng.choice(NAMES)}', 'b', {rng.randint(1, 9)})",
        lambda: "X is Person, Y is Company, X works_for Y?, Y name LIKE 'A%'",
        lambda: f"X is Person, EXISTS(Any Y WHERE X works_for Y, Y name '{rng.choice(NAMES)}')",
        lambda: f"X ref %(eid)s, X price {rng.randint(1, 99)}.5, X code 00{rng.randint(1, 9)}",
    ]
    return [rng.choice(templates)() for _ in range(n)]


def rql_texts(n=2000, seed=7):
    rng = random.Random(seed)
    templates = [
        lambda: f"Any X, N ORDERBY N WHERE X is Person, X name N, X age >= {rng.randint(1, 90)}",
        lambda: "Any X, Y WHERE X is Person, Y is Company, X works_for Y",
        lambda: "Any X, COUNT(Y) GROUPBY X WHERE X is Company, Y is Person, Y works_for X HAVING COUNT(Y) > 1",
        lambda: f"DISTINCT Any X WHERE X is Person, X name '{rng.choice(NAMES)}'",
        lambda: f"Any X LIMIT {rng.randint(1, 9)} OFFSET {rng.randint(1, 9)} WHERE X is Person",
        lambda: f"Any X WHERE X is Person, EXISTS(Any C WHERE C is Company, C name '{rng.choice(NAMES)}', "
                f"X age > {rng.randint(1, 90)})",
        lambda: f"(Any X WHERE X is Person, X age > {rng.randint(1, 90)}) UNION (Any X WHERE X is Company)",
        lambda: "Any X WHERE X is Person WITH C BEING (Any C WHERE C is Company, C name 'Acme')",
    ]
    return [rng.choice(templates)() for _ in range(n)]


# ------------------------------------------------------------------------------------------------
# The plain-Python transcription of the helpers and of the whole conversion.


def quote_step(c, state):
    if c == "'" and not state[1]:
        state[0] = not state[0]
        return True
    if c == '"' and not state[0]:
        state[1] = not state[1]
        return True
    return False


def outer_parens_wrap(expr):
    s = expr.strip()
    if not (s.startswith("(") and s.endswith(")")):
        return False
    depth, q = 0, [False, False]
    for i, c in enumerate(s):
        if quote_step(c, q) or q[0] or q[1]:
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0 and i != len(s) - 1:
                return False
    return depth == 0


def strip_outer_parens(expr):
    s = expr.strip()
    while outer_parens_wrap(s):
        s = s[1:-1].strip()
    return s


def split_top_level(text, separators):
    seps = [s.upper() for s in separators if s]
    parts, buf, depth, q, i, n = [], [], 0, [False, False], 0, len(text)

    def end():
        p = "".join(buf).strip()
        if p:
            parts.append(p)
        buf.clear()

    while i < n:
        c = text[i]
        if quote_step(c, q) or q[0] or q[1]:
            buf.append(c)
            i += 1
            continue
        if c in "()":
            depth = depth + 1 if c == "(" else max(0, depth - 1)
            buf.append(c)
            i += 1
            continue
        if depth == 0:
            if c == "," and "," in seps:
                end()
                i += 1
                continue
            hit = False
            for sep in seps:
                if sep == ",":
                    continue
                if text[i:i + len(sep) + 2].upper().startswith(sep) and (i == 0 or text[i - 1].isspace()) and \
                        (i + len(sep) >= n or text[i + len(sep)].isspace()):
                    end()
                    i += len(sep)
                    hit = True
                    break
            if hit:
                continue
        buf.append(c)
        i += 1
    end()
    return parts


def extract_parenthesized(text, start):
    if start < 0 or start >= len(text):
        return "", -1
    depth, q = 0, [False, False]
    for i in range(start, len(text)):
        c = text[i]
        if quote_step(c, q) or q[0] or q[1]:
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i], i
    return "", -1


PARAM = re.compile(r"%\((\w+)\)s")
IDENT = re.compile(r"^[a-zA-Z_][a-zA-Z0-9_]*$")
HAVING = re.compile(r"^(\w+)\(([^)]+)\)\s*(>=|<=|<>|!=|=|<|>|\bLIKE\b|\bILIKE\b|\bIN\b)\s*(.+)$", re.I)
TYPE = re.compile(r"^(\w+)\s+(is_instance_of|is)\s+(\w+)$", re.I)
OPS = re.compile(r"\s(>=|<=|<>|!=|=|<|>|LIKE|ILIKE|IN)\s", re.I)
BEING = re.compile(r"^(.*)\bBEING\b\s*\((.*)\)$", re.I | re.S)
VARFUNC = re.compile(r"(\w+)\(([\w\.]+)\)")


def parse_rql_value(v):
    if v is None:
        return None
    s = v.strip()
    if not s:
        return None
    m = PARAM.match(s)
    if m:
        return ":" + m.group(1)
    if s.startswith(":"):
        return s
    if (s[0] == "'" and s[-1] == "'") or (s[0] == '"' and s[-1] == '"'):
        return s[1:-1]
    if IDENT.match(s):
        return s
    try:
        return float(s) if "." in s else int(s)
    except ValueError:
        return s


def parse_in_list(v):
    s = v.strip()
    if s.startswith("(") and s.endswith(")"):
        inner = s[1:-1].strip()
        if not inner:
            return []
        return [parse_rql_value(p.strip()) for p in split_top_level(inner, [","]) if p.strip()]
    return parse_rql_value(s)


def parse_atom(expr, context="where"):
    s = strip_outer_parens(expr)
    if not s:
        return None
    u = s.upper()
    for prefix, kind in (("EXISTS", "exists"), ("NOT EXISTS", "not_exists")):
        if u.startswith(prefix):
            k = s.find("(")
            if k >= 0:
                return {"kind": kind, "query": extract_parenthesized(s, k)[0]}
    if context == "having":
        m = HAVING.match(s)
        if m:
            return {"kind": "having_func", "func": m.group(1), "arg": m.group(2).strip(), "op": m.group(3),
                    "value": m.group(4).strip(), "raw": s}
    m = TYPE.match(s)
    if m:
        return {"kind": "type", "subject": m.group(1), "op": m.group(2).lower(), "object": m.group(3)}
    words = s.split()
    if len(words) < 3:
        return {"kind": "raw", "raw": s}
    subject, token, rest = s.split(None, 2)
    padded, q = " " + rest + " ", [False, False]
    for p, c in enumerate(padded):
        if q[0] or q[1] or not c.isspace():
            quote_step(c, q)
            continue
        m = OPS.match(padded, p)
        if m:
            op = m.group(1).upper()
            return {"kind": "attr_condition", "subject": subject, "attribute": token, "op": op,
                    "value": rest[p + len(op):].strip(), "raw": s}
    return {"kind": "relation_or_attr", "subject": subject, "relation_or_attr": token, "object": rest.strip(),
            "raw": s}


def parse_boolean(expr, context="where"):
    s = strip_outer_parens(expr)
    if not s:
        return None
    for seps, key in ((["OR"], "or"), (["AND", ","], "and")):
        parts = split_top_level(s, seps)
        if len(parts) > 1:
            return {key: [parse_boolean(p, context) for p in parts]}
    if s.upper().startswith("NOT "):
        return {"not": parse_boolean(s[4:], context)}
    return parse_atom(s, context)


def collect_atoms(tree, atoms=None):
    atoms = [] if atoms is None else atoms
    if not isinstance(tree, dict):
        return atoms
    if "and" in tree:
        for c in tree["and"]:
            collect_atoms(c, atoms)
    elif "or" in tree:
        for c in tree["or"]:
            collect_atoms(c, atoms)
    elif "not" in tree:
        collect_atoms(tree["not"], atoms)
    elif tree.get("kind"):
        atoms.append(tree)
    return atoms


def parse_with_subqueries(with_clause):
    out = []
    if not with_clause:
        return out
    for piece in split_top_level(with_clause, [","]):
        if "BEING" not in piece.upper():
            continue
        m = BEING.match(piece.strip())
        if not m:
            continue
        out.append({"vars": [v.strip() for v in m.group(1).strip().split(",") if v.strip()],
                    "query": m.group(2).strip()})
    return out


def split_union_queries(rql):
    parts = split_top_level(rql, ["UNION"])
    if len(parts) <= 1:
        return [rql]
    return [strip_outer_parens(p.strip()) for p in parts]


def number_after(rql, keyword):
    if not rql:
        return None
    depth, q, n, k = 0, [False, False], len(rql), len(keyword)
    for i, c in enumerate(rql):
        if quote_step(c, q) or q[0] or q[1]:
            continue
        if c == "(":
            depth += 1
            continue
        if c == ")":
            depth = max(0, depth - 1)
            continue
        if depth or rql[i:i + k].upper() != keyword:
            continue
        before = rql[i - 1] if i > 0 else " "
        after = rql[i + k] if i + k < n else " "
        if not (before.isspace() and after.isspace()):
            continue
        m = re.match(r"^(\d+)", rql[i + k:].lstrip())
        if m:
            return int(m.group(1))
    return None


def helpers(texts):
    """The helpers' work on one batch of clause texts: trees, atoms and condition values."""
    out = []
    for t in texts:
        tree = parse_boolean(t)
        atoms = collect_atoms(tree)
        values = [parse_in_list(a["value"]) if a["op"] == "IN" else parse_rql_value(a["value"])
                  for a in atoms if a["kind"] == "attr_condition"]
        out.append((tree, values))
    return out


def our_helpers(orm, texts):
    out = []
    for t in texts:
        tree = orm._parse_boolean(t)
        atoms = orm._collect_atoms(tree)
        values = [orm._parse_in_list(a["value"]) if a["op"] == "IN" else orm._parse_rql_value(a["value"])
                  for a in atoms if a["kind"] == "attr_condition"]
        out.append((tree, values))
    return out


ANY_LIKE = ["GROUPBY", "ORDERBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"]


class PlainConversion:
    """The whole conversion in plain Python over plain rows, the schema tables fixed; the models, their
    keys and relationships memoised for one conversion, as ours are."""

    KEYWORDS = ("ANY", "WHERE", "HAVING", "GROUPBY", "ORDERBY", "LIMIT")

    def __init__(self, attributes, relations):
        self.attributes = [(t, a, t.lower(), a.lower()) for t, a in zip(attributes["ENTITY_TYPE_NAME"],
                                                                         attributes["ENTITY_ATTR_NAME"])]
        self.relations = [(r, s, o) for r, s, o in zip(relations["ENTITY_RELATION_NAME"],
                                                       relations["SUBJECT_ENTITY_TYPE_NAME"],
                                                       relations["OBJECT_ENTITY_TYPE_NAME"])]

    def convert(self, rql):
        self.models, self.keys, self.relationships = {}, {}, {}
        return self.spec(rql, None)

    # the host
    def model(self, name):
        if name not in self.models:
            self.models[name] = tamberl.dw_obtain_model_by_name(name)
        return self.models[name]

    def key_column(self, name):
        model = self.model(name)
        if not model:
            return "eid"
        if name not in self.keys:
            column = brastel._get_primary_key_column(model)
            self.keys[name] = None if column is None else column.key
        return self.keys[name] or "eid"

    def resolve(self, subject, token, hint):
        if not token or not self.model(subject):
            return "", ""
        if subject not in self.relationships:
            try:
                rels = [(r.key or "", r.mapper.class_.__name__ if r.mapper is not None else "",
                         r.secondary.name if getattr(r, "secondary", None) is not None else "")
                        for r in brastel.inspect(self.model(subject)).relationships]
            except Exception:
                rels = None
            self.relationships[subject] = rels
        rels = self.relationships[subject]
        if rels is None:
            return "", ""
        token, hint = token.lower(), (hint or "").lower()
        best, best_key, best_target = -1, "", ""
        for key, target, secondary in rels:
            score = 100 if key.lower() == token else 0
            if secondary:
                score += 30 if token in secondary.lower() else 0
                score += 10 if secondary.lower() == token + "_relation" else 0
            if hint and target.lower() == hint:
                score += 20
            if score > best:
                best, best_key, best_target = score, key, target
        return (best_key, best_target) if best > 0 else ("", "")

    def owner(self, attribute, hint):
        a = attribute.lower()
        if hint:
            h = hint.lower()
            for t, name, tl, al in self.attributes:
                if tl == h and al == a:
                    return t, name
        for t, name, tl, al in self.attributes:
            if al == a:
                return t, name
        return "", ""

    @staticmethod
    def lookup(rows, v):
        for r in rows:
            if r[1] == v:
                return r[2], r[3], r[0], r[4]
        return "", "", "", ""

    @staticmethod
    def add(rows, s, v, n, t):
        if not any(r[1] == v for r in rows):
            rows.append((s, v, n, t, "inner_scope"))

    @staticmethod
    def optional(name):
        return (name[:-1], True) if name and name.endswith("?") else (name, False)

    @staticmethod
    def body(text, keyword):
        if text is None:
            return None
        t = text.strip()
        if t[:len(keyword)].upper() == keyword and (len(t) == len(keyword) or not (t[len(keyword)].isalnum() or
                                                                                    t[len(keyword)] == "_")):
            t = t[len(keyword):].strip()
        return t

    def clause(self, tree, having, rows):
        if not isinstance(tree, dict):
            return None
        for key in ("and", "or"):
            if key in tree:
                parts = [c for c in (self.clause(k, having, rows) for k in tree[key]) if c is not None]
                return {key: parts} if parts else None
        if "not" in tree:
            inner = self.clause(tree["not"], having, rows)
            return None if inner is None else {"not": inner}
        kind = tree.get("kind")
        if kind in ("exists", "not_exists"):
            return {kind: self.spec(tree.get("query") or "", rows)}
        if kind == "raw":
            return {"raw": tree.get("raw", "")}
        if having:
            return self.having(tree, rows)
        if kind == "attr_condition":
            subject = self.optional(tree["subject"])[0]
            model = self.lookup(rows, subject)[0]
            if not model:
                model, spelled = self.owner(tree["attribute"], None)
                if not model:
                    return None
            else:
                owner, spelled = self.owner(tree["attribute"], model)
                if not owner or owner.lower() != model.lower():
                    raise ValueError(f"The condition on variable {subject} names {tree['attribute']}, "
                                     f"which is no attribute of {model}")
            op = tree["op"].lower()
            value = parse_in_list(tree["value"]) if op == "in" else parse_rql_value(tree["value"])
            return [model, spelled, op, value]
        if kind == "relation_or_attr":
            subject = self.optional(tree["subject"])[0]
            obj = tree["object"]
            subject_type = self.lookup(rows, subject)[0]
            owner, spelled = self.owner(tree["relation_or_attr"], subject_type or None)
            if not owner or IDENT.match(self.optional(obj)[0]):
                return None
            if not subject_type:
                subject_type = owner
            elif owner.lower() != subject_type.lower():
                raise ValueError(f"The condition on variable {subject} names {tree['relation_or_attr']}, "
                                 f"which is no attribute of {subject_type}")
            return [subject_type, spelled, "=", parse_rql_value(obj)]
        return None

    def having(self, atom, rows):
        if atom.get("kind") != "having_func":
            return {"raw": atom["raw"]} if atom.get("raw") else None
        function = (atom.get("func") or "").lower()
        if function not in ("count", "sum", "avg", "min", "max"):
            return {"raw": atom.get("raw")}
        variable = self.optional(VARFUNC.match(atom["arg"]) and VARFUNC.match(atom["arg"]).group(2) or atom["arg"])[0]
        name, vtype, subject, _ = self.lookup(rows, variable)
        op, value = atom.get("op", "").lower(), parse_rql_value(atom.get("value", ""))
        if vtype == "entity_type":
            return ["agg", function, name, self.key_column(name), op, value]
        if vtype == "entity_attribute":
            owner = self.lookup(rows, subject)[0]
            if owner:
                return ["agg", function, owner, name, op, value]
        return {"raw": atom.get("raw")}

    @staticmethod
    def varfunc(piece):
        m = VARFUNC.match(piece)
        return (m.group(2), m.group(1)) if m else (piece, None)

    # The sections as the data utilities find them, each as it stands in the text.
    SECTIONS = [("DISTINCT", False, ["ANY"]), ("ANY", False, ANY_LIKE), ("GROUPBY", False, ANY_LIKE[1:]),
                ("ORDERBY", False, ANY_LIKE[2:]), ("LIMIT", False, ANY_LIKE[3:]), ("WHERE", False, ANY_LIKE[4:]),
                ("WITH", False, ["BEING"]), ("HAVING", False, ["UNION"])]

    @staticmethod
    def tokens(text):
        return [(m.start(), m.end(), m.group(0).upper()) for m in re.finditer(r"[(),]|[^\s(),]+", text)]

    @staticmethod
    def span(text, words, keyword, delimiters, separately):
        level, previous, in_section, closed, clause, last = 0, "", False, False, [], []
        for i, (a, b, upper) in enumerate(words):
            if previous == "(":
                level += 1
            if upper == ")":
                level -= 1
            if level == 0 and upper == keyword:
                clause, closed, in_section = [], False, True
            delimiter = upper in delimiters
            if in_section and level >= 0:
                if not delimiter:
                    if not (upper == keyword and separately):
                        clause.append(i)
                elif upper == ")":
                    clause.append(i)
            if level == 0 and (delimiter or i + 1 == len(words)) and not closed:
                if clause:
                    last = clause
                in_section, closed = False, True
            previous = upper
        if not last:
            return None
        runs, start = [], 0
        for k in range(1, len(last) + 1):
            if k == len(last) or last[k] != last[k - 1] + 1:
                runs.append(text[words[last[start]][0]:words[last[k - 1]][1]])
                start = k
        return " ".join(runs)

    def spec(self, rql, outer):
        text = rql.strip()
        parts = split_union_queries(text)
        if len(parts) > 1:
            first = self.spec(parts[0], outer)
            first["union"] = [self.spec(p, outer) for p in parts[1:]]
            return first
        words = self.tokens(text)
        sections = {k: self.span(text, words, k, d, sep) for k, sep, d in self.SECTIONS}
        body = {k: self.body(sections[k], k) for k in self.KEYWORDS}
        with_text = None
        if sections["WITH"] is not None:
            with_text = self.span(text, words, "WITH", ["HAVING", "UNION"], True)
            with_text = with_text.strip() if with_text else None
        rows = list(outer) if outer else []
        where = parse_boolean(body["WHERE"] or "")
        having = parse_boolean(body["HAVING"] or "", "having")
        subs = [{"kind": "exists", "query": s["query"]} for s in parse_with_subqueries(with_text)]
        if subs:
            where = subs[0] if where is None and len(subs) == 1 else {"and": ([where] if where else []) + subs}
        joins = []
        for atom in collect_atoms(where) + collect_atoms(having):
            kind = atom["kind"]
            if kind == "type":
                s, t = self.optional(atom["subject"])[0], self.optional(atom["object"])[0]
                self.add(rows, s, s, t, "entity_type")
            elif kind == "relation_or_attr":
                s, so = self.optional(atom["subject"])
                o, oo = self.optional(atom["object"])
                r = atom["relation_or_attr"]
                jt = "outer" if so or oo else "inner"
                var = bool(IDENT.match(o))
                found = [x for x in self.relations if x[0].lower() == r.lower()]
                inherited = {row[1] for row in outer or [] if row[3] == "entity_type"}
                st, ot = self.lookup(rows, s)[0], self.lookup(rows, o)[0]
                if var:
                    rel, target = self.resolve(st, r, ot or None)
                    if st and rel:
                        if inherited & {s, o}:
                            raise ValueError("The sub-query relates the enclosing query's variable")
                        self.add(rows, s, s, st, "entity_type")
                        if target:
                            self.add(rows, s, o, target, "entity_type")
                        joins.append({"left": st, "rel": rel, "source_rel": r, "type": jt})
                        continue
                if found and var:
                    st, ot = st or found[0][1], ot or found[0][2]
                    rel, target = self.resolve(st, r, ot or None)
                    ot = ot or target
                    if inherited & {s, o}:
                        raise ValueError("The sub-query relates the enclosing query's variable")
                    self.add(rows, s, s, st, "entity_type")
                    self.add(rows, s, o, ot, "entity_type")
                    joins.append({"left": st, "rel": rel or r, "source_rel": r, "type": jt})
                    continue
                owner, attribute = self.owner(r, st or None)
                if owner and not st:
                    self.add(rows, s, s, owner, "entity_type")
                if owner and var:
                    self.add(rows, s, o, attribute, "entity_attribute")
            elif kind == "attr_condition":
                s = self.optional(atom["subject"])[0]
                st = self.lookup(rows, s)[0]
                owner = self.owner(atom["attribute"], st or None)[0]
                if owner and not st:
                    self.add(rows, s, s, owner, "entity_type")
        entities = [r for r in rows if r[3] == "entity_type" and r[2]]
        for i, a in enumerate(entities):
            for b in entities[i + 1:]:
                if a[2].lower() == b[2].lower():
                    raise ValueError(f"Variables {a[1]} and {b[1]} are both of entity type {a[2]}")
        select = []
        if body["ANY"]:
            for seg in tamberl.dw_extract_variable_segments_from_query_section(text):
                v = self.optional(seg.get("variable_name") or "")[0]
                f = (seg.get("function") or "").lower()
                name, vtype, subject, _ = self.lookup(rows, v)
                if vtype == "entity_type":
                    select.append(["agg", f, name, self.key_column(name), v] if f else ["model", name])
                elif vtype == "entity_attribute":
                    owner = self.lookup(rows, subject)[0]
                    if owner:
                        select.append(["agg", f, owner, name, v] if f else ["col", owner, name, v])
                else:
                    owner, attribute = self.owner(v, None)
                    if owner:
                        select.append(["col", owner, attribute, v])
        if select:
            base = select[0][2] if select[0][0] == "agg" else select[0][1]
        else:
            base = next((r[2] for r in rows if r[3] == "entity_type"), "")
        where_spec = self.clause(where, False, rows)
        having_spec = self.clause(having, True, rows)
        group = []
        for piece in split_top_level(body["GROUPBY"], [","]) if body["GROUPBY"] else []:
            piece = piece.strip()
            if not piece:
                continue
            name, vtype, subject, _ = self.lookup(rows, self.optional(self.varfunc(piece)[0])[0])
            if vtype == "entity_type":
                group.append(["col", name, self.key_column(name)])
            elif vtype == "entity_attribute" and self.lookup(rows, subject)[0]:
                group.append(["col", self.lookup(rows, subject)[0], name])
        order = []
        for piece in split_top_level(body["ORDERBY"], [","]) if body["ORDERBY"] else []:
            piece = piece.strip()
            if not piece:
                continue
            direction, words = "asc", piece.split()
            if len(words) > 1 and words[-1].lower() in ("asc", "desc"):
                direction, piece = words[-1].lower(), " ".join(words[:-1]).strip()
            v, f = self.varfunc(piece)
            f = (f or "").lower()
            name, vtype, subject, _ = self.lookup(rows, self.optional(v)[0])
            if vtype == "entity_type":
                key = self.key_column(name)
                order.append(["agg", f, name, key, direction] if f else [name, key, direction])
            elif vtype == "entity_attribute":
                owner = self.lookup(rows, subject)[0]
                if owner:
                    order.append(["agg", f, owner, name, direction] if f else [owner, name, direction])
        limit = offset = None
        if body["LIMIT"]:
            words = body["LIMIT"].split()
            try:
                limit = int(words[0])
                if len(words) >= 3 and words[1].upper() == "OFFSET":
                    offset = int(words[2])
            except (ValueError, IndexError):
                pass
        limit = limit if limit is not None else number_after(text, "LIMIT")
        offset = offset if offset is not None else number_after(text, "OFFSET")
        out = {"select": select, "from": base, "joins": joins, "where": [where_spec] if where_spec else [],
               "group_by": group, "order_by": order}
        if having_spec is not None:
            out["having"] = [having_spec]
        if sections["DISTINCT"] is not None:
            out["distinct"] = True
        if limit is not None:
            out["limit"] = limit
        if offset is not None:
            out["offset"] = offset
        return out


def main(runs):
    import rql_models  # noqa: F401 (the fixture's models)

    texts = clause_texts()
    orm = brastel._OrmConversion()
    runner.measure("2,000 clause texts, trees, atoms and values", {
        "ours": lambda: our_helpers(orm, texts),
        "plain Python": lambda: helpers(texts),
    }, runs, unit="ms", goal=runner.Goal(at_least=5.0), per=len(texts), per_unit="text")

    queries = rql_texts()
    schema = brastel._OrmSchema(ATTRIBUTES, RELATIONS)
    plain = PlainConversion(ATTRIBUTES, RELATIONS)
    runner.measure("2,000 whole specifications, schema tables fixed", {
        "ours": lambda: [brastel._OrmConversion(schema)._convert_rql_to_orm_spec(q) for q in queries],
        "plain Python": lambda: [plain.convert(q) for q in queries],
    }, max(1, runs // 2), unit="ms", goal=runner.Goal(at_least=3.0), per=len(queries), per_unit="conversion")


if __name__ == "__main__":
    runner.main(main, 10)
