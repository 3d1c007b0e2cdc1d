"""RQL to SQL direct syntax conversion: the text core over 2,000 RQL texts (queries, sub-queries and
writes) with a dict-backed resolver, beside a plain-Python transcription of the same steps over the
same tables (calling the data utilities' section parser, as a Python conversion would), results checked
equal first; then whole conversions with the host's matchers on the legacy-layout fixture.

Run with `make bench` (or `.venv/bin/python bench/bench_rql_sql.py`)."""
from __future__ import annotations

import logging
import random
import sys
from pathlib import Path

import regex

import runner

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "rql"))

from kestrum.modules.nlp.platform import tamberl  # noqa: E402
from kestrum.modules.nlp.views import brastel  # noqa: E402

logging.getLogger().setLevel(logging.ERROR)

TABLES = {
    "entity_types": ["Person", "Company"],
    "attributes": {"Person": ["name", "age"], "Company": ["name"]},
    "relations": [("works_for", "Person", "Company", "works_for_relation")],
    "models": {
        "Person": {"table": "person", "key": "cw_eid", "columns": {"cw_eid": "number", "name": "text", "age": "number"}},
        "Company": {"table": "company", "key": "cw_eid", "columns": {"cw_eid": "number", "name": "text"}},
        "works_for": {"table": "works_for_relation", "key": "cw_eid",
                      "columns": {"cw_eid": "number", "eid_from": "number", "eid_to": "number"}},
    },
}

PREFIXES = ["An", "Ro", "Ch"]
NAMES = ["Ann", "Robert", "Chen", "Dana", "O''Brien", "made in china", "Zoë", "Acme"]


def rql_texts(n=2000, seed=7):
    rng = random.Random(seed)
    templates = [
        lambda: f"Any X, N ORDERBY N WHERE X is Person, X name N, X age >= {rng.randint(1, 90)}",
        lambda: "Any X, Y WHERE X is Person, Y is Company, X works_for Y",
        lambda: "Any X, COUNT(Y) GROUPBY X WHERE X is Company, Y is Person, Y works_for X",
        lambda: f"DISTINCT Any X WHERE X is Person, X name '{rng.choice(NAMES)}'",
        lambda: f'SET X name "{rng.choice(NAMES)}", X age {rng.randint(1, 90)} WHERE X is Person, X name "{rng.choice(NAMES)}"',
        lambda: f'INSERT Person X: X name "{rng.choice(NAMES)}", X age {rng.randint(1, 90)}',
        lambda: (f"Any X WHERE X is Person, X age > {rng.randint(1, 90)}, "
                 f"EXISTS(X works_for Y, Y name '{rng.choice(NAMES)}')"),
        lambda: (f"Any X WHERE X is Person, X age < {rng.randint(1, 90)}, "
                 f"NOT EXISTS(X works_for Y, Y name '{rng.choice(NAMES)}')"),
        lambda: f"(Any X WHERE X is Person, X age {rng.randint(1, 90)}) UNION (Any X WHERE X is Company)",
        lambda: f"Any X, N WHERE X is Person, X name N ILIKE '{rng.choice(PREFIXES)}%', X age IN (1, 2, {rng.randint(3, 9)})",
    ]
    return [rng.choice(templates)() for _ in range(n)]


# ------------------------------------------------------------------------------------------------
# The plain-Python transcription of the text core's steps, over the same tables.


class Refused(ValueError):
    pass


def lower(s):
    return s.lower()


class PlainConverter:
    OPS = (">=", "<=", ">", "<", "=")
    RESERVED = {"LIKE", "ILIKE", "IN", "NULL", "TRUE", "FALSE", "TODAY", "NOW"}

    def __init__(self, tables):
        self.types = tables["entity_types"]
        self.attributes = {k.lower(): v for k, v in tables["attributes"].items()}
        self.relations = tables["relations"]
        self.models = tables["models"]

    # resolver
    def model(self, name):
        for key, entry in self.models.items():
            if key.lower() == name.lower() or entry["table"].lower() == name.lower():
                return entry
        return None

    def column(self, model, attribute):
        entry = self.model(model)
        if entry is None:
            return None, None
        for column, kind in entry["columns"].items():
            if column.lower() == attribute.lower():
                return column, kind
        return None, None

    def format_value(self, model, attribute, value):
        _, kind = self.column(model, attribute)
        kind = kind or "text"
        if kind == "number":
            if not regex.fullmatch(r"[+-]?\d+(\.\d+)?([eE][+-]?\d+)?", value.strip(" ")):
                raise Refused("Not a number: " + value)
            return value.strip(" ")
        return "'" + value.replace("'", "''") + "'"

    # steps
    @staticmethod
    def lookup(variable, rows):
        for r in rows:
            if r[1] == variable:
                return r[2], r[3], r[0], r[4]
        return variable, "", "", ""

    @staticmethod
    def triplets(where):
        if not where:
            return []
        where = regex.sub(r"^\s*\bWHERE\b", "", where)
        out = []
        for part in tamberl.dw_split_text_within_levels(where):
            if regex.search(r"\b(EXISTS|UNION)\b", part, regex.IGNORECASE):
                continue
            words = part.strip().split(" ")
            out.append({"Subject": words[0], "Relation or Attribute": words[1].lower() if len(words) > 1 else "",
                        "Object": words[2] if len(words) > 2 else "",
                        "Object Attribute Modifiers": " ".join(words[2:]) if len(words) > 2 else ""})
        return out

    def svo(self, t, rows):
        t = dict(t)
        if t["Subject"].endswith("?"):
            t["Subject"] = t["Subject"][:-1]
        if t["Object"].endswith("?"):
            t["Object"] = t["Object"][:-1]
        s = self.lookup(t["Subject"], rows)
        o = self.lookup(t["Object"], rows)
        object_name = o[0] if o[1] in ("entity_type", "entity_attribute") else ""
        modifiers = t["Object Attribute Modifiers"] if o[1] == "entity_attribute" else ""
        return modifiers, s[0], object_name, t["Relation or Attribute"], s[1], o[1], t

    def relation(self, s, verb, o):
        rows = [(r[1], r[2]) for r in self.relations if r[0].lower() == verb.lower()
                and (s == "*" or r[1].lower() == s.lower()) and (o == "*" or r[2].lower() == o.lower())]
        return bool(rows), rows

    def map_variables(self, triplets, sections, rows):
        if not sections["WHERE"]:
            return rows
        rows = list(rows)
        for t in triplets:
            s, rel, o = t["Subject"], t["Relation or Attribute"], t["Object"]
            if not tamberl.dw_is_a_variable_name(o) or o.upper() in self.RESERVED:
                continue
            subject_type = self.lookup(s, rows)[0]
            for name in self.types:
                if name.lower() == subject_type.lower():
                    subject_type = name
                    break
            subject_side = object_side = ""
            if rel in ("is", "is_instance_of"):
                subject_type = subject_side = object_side = self.lookup(o, rows)[0]
                found = True
            else:
                side_s = "*" if subject_type in ("", " ") else subject_type
                ol = self.lookup(o, rows)
                side_o = ol[0] if ol[1] == "entity_type" else "*"
                found, candidates = self.relation(side_s, rel, side_o)
                if not found:
                    found, candidates = self.relation(side_o, rel, side_s)
                for a, b in candidates:
                    subject_side, object_side = a, b
            if found:
                known_s = any(r[1] == s for r in rows)
                known_o = any(r[1] == o for r in rows)
                if not known_s:
                    rows.append((s, s, subject_side, "entity_type", "inner_scope"))
                if not known_o:
                    rows.append((s, o, object_side, "entity_type", "inner_scope"))
            if rel in self.attributes.get(subject_type.lower(), []):
                rows.append((s, o, rel.lower(), "entity_attribute", "inner_scope"))
        return rows

    def attribute_column(self, variable, rows):
        last = None
        for r in rows:
            if r[1] == variable and r[3] == "entity_attribute":
                last = r
        if last is None:
            raise Refused(variable)
        column = self.column(self.lookup(last[0], rows)[0], last[2])[0]
        if column is None:
            raise Refused(variable)
        return last[0] + "." + column

    TOKEN = regex.compile(r"\s+|'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|[+-]?\d+(?:\.\d+)?(?!\w)|\w+|>=|<=|<>|!=|.")

    def value(self, model, attribute, token, rows):
        if token[0] in "'\"":
            q = token[0]
            return self.format_value(model, attribute, token[1:-1].replace(q + q, q))
        if regex.fullmatch(r"[+-]?\d+(\.\d+)?", token):
            return self.format_value(model, attribute, token)
        up = token.upper()
        if up == "NULL":
            return "NULL"
        if up in ("TRUE", "FALSE"):
            return self.format_value(model, attribute, up)
        if tamberl.dw_is_a_variable_name(token):
            return self.attribute_column(token, rows)
        raise Refused(token)

    def comparison(self, t, subject_name, modifiers, rows):
        attribute = t["Relation or Attribute"]
        column = self.column(subject_name, attribute)[0]
        if column is None:
            raise Refused(attribute)
        tokens = [m.group() for m in self.TOKEN.finditer(modifiers) if not m.group().isspace()]
        op, i = "=", 0
        if tokens and tokens[0] in self.OPS:
            op, i = tokens[0], 1
        elif tokens and tokens[0].upper() in ("LIKE", "ILIKE", "IN"):
            op, i = tokens[0].upper(), 1
        if op == "IN":
            items = []
            i += 1
            while True:
                items.append(self.value(subject_name, attribute, tokens[i], rows))
                i += 1
                if tokens[i] == ",":
                    i += 1
                    continue
                i += 1
                break
            value = "(" + ", ".join(items) + ")"
        else:
            value = self.value(subject_name, attribute, tokens[i], rows)
            i += 1
        if i != len(tokens):
            raise Refused(modifiers)
        target = t["Subject"] + "." + column
        if value == "NULL":
            return target + " IS NULL"
        if op == "ILIKE":
            return "LOWER(" + target + ") LIKE LOWER(" + value + ")"
        return target + " " + op + " " + value

    def sub_clauses(self, rql):
        out = []
        for keyword, kind in (("BEING", "FROM"), ("__SUB_CLAUSE_", ""), ("UNION", "UNION"), ("EXISTS", None)):
            for c in tamberl.obtain_query_within_level_clauses(rql, keyword):
                out.append({"type": c["section_keyword_with_modifiers"] if kind is None else kind,
                            "original": c["query_clause_text"]})
        for c in out:
            inner = tamberl.obtain_query_within_level_clauses(c["original"], "__SUB_CLAUSE_",
                                                              base_query_level_offset=1) if c["original"] else []
            c["content"] = inner[0]["query_clause_text"] if inner else ""
            c["complete"] = ("Any 1 WHERE " + c["content"]) if "EXISTS" in c["type"] else c["content"]
        return out

    @staticmethod
    def segments(text):
        return [(s["variable_name"], s["function"]) for s in brastel._variable_segments(text)]

    def convert(self, rql, outer=None, level=0, returning=True):
        if level > 32:
            raise Refused("deep")
        start = [(r[0], r[1], r[2], r[3], "outer_scope") for r in outer] if outer is not None else []
        without = rql
        for c in self.sub_clauses(rql):
            if c["complete"].strip():
                without = without.replace(c["original"], "", 1)
        first = tamberl.parse_query_sections(without)
        accumulated = self.map_variables(self.triplets(first["WHERE"]), first, start)
        sub_sql = ""
        for c in self.sub_clauses(rql):
            sql_c = ""
            if c["complete"].strip():
                sql_c = self.convert(c["complete"], accumulated, level + 1)
                without = without.replace(c["original"], "", 1)
            sub_sql += "\n" + c["type"] + "(" + "\n" + sql_c + ")" + "\n"
        parsed = tamberl.parse_query_sections(without)
        triplets = self.triplets(parsed["WHERE"])
        rows = list(accumulated)
        sql = ""
        items = []
        if parsed["ANY"]:
            for v, f in self.segments(parsed["ANY"]):
                f = f or ""
                o, c = ("(", ")") if f else ("", "")
                if not tamberl.dw_is_a_variable_name(v):
                    items.append(f + o + v + c)
                    continue
                name, kind, subject, _ = self.lookup(v, accumulated)
                if kind == "entity_type":
                    key = self.model(self.lookup(name, accumulated)[0])["key"] or "cw_eid"
                    items.append(f + o + v + "." + key + c + " as " + v + " ")
                elif kind == "entity_attribute":
                    column = self.column(self.lookup(subject, accumulated)[0], name)[0]
                    items.append(f + o + subject + "." + column + c + " as " + v + " ")
        if items:
            sql += "SELECT " + ("DISTINCT " if parsed["DISTINCT"] else "") + ", ".join(items) + "\n"
        set_variable = ""
        if parsed["SET"]:
            head = parsed["SET"].split(None, 1)[1].split(",", 1)[0].strip()
            set_variable = head.split(" ")[0]
            model_name = self.lookup(set_variable, accumulated)[0]
            assigned = []
            for a, _ in self.segments(parsed["SET"]):
                w = a.split()
                value = " ".join(w[2:])
                column = self.column(model_name, w[1])[0]
                if value[:1] in "'\"" and value[-1:] == value[:1]:
                    value = value[1:-1]
                assigned.append(column + " = " + self.format_value(model_name, w[1], value))
            sql = "UPDATE  " + self.model(model_name)["table"] + " as " + set_variable + "\n" + "SET \n" + \
                "\n, ".join(assigned) + "\n"
        if parsed["INSERT"]:
            rest = parsed["INSERT"].split(None, 1)[1]
            head, _, assignments = rest.partition(":")
            model_name, variable = head.strip().split(" ")[:2]
            rows.append(("", variable, model_name, "entity_type", ""))
            columns, values = [], []
            for a, _ in self.segments("INSERT " + assignments):
                w = a.split()
                value = " ".join(w[2:])
                if value[:1] in "'\"" and value[-1:] == value[:1]:
                    value = value[1:-1]
                columns.append(self.column(model_name, w[1])[0])
                values.append(self.format_value(model_name, w[1], value))
            sql = "INSERT INTO " + self.model(model_name)["table"] + "\n" + " (" + "\n, ".join(columns) + ")" + \
                "\n\n" + "VALUES (" + "\n, ".join(values) + ")" + "\n"
        from_list = []
        any_ = bool(parsed["ANY"])
        is_set = bool(parsed["SET"])
        for t in triplets:
            _, sname, oname, rel, stype, otype, t = self.svo(t, rows)
            if stype == "entity_type" and self.lookup(t["Subject"], rows)[3] == "inner_scope":
                if (any_ or (is_set and t["Subject"] != set_variable)) and self.model(sname):
                    entry = self.model(sname)["table"] + " as " + t["Subject"]
                    if entry not in from_list:
                        from_list.append(entry)
            if otype == "entity_type":
                if not self.model(rel):
                    continue
                if self.lookup(t["Object"], rows)[3] == "inner_scope" and \
                        (any_ or (is_set and t["Object"] != set_variable)) and self.model(oname):
                    entry = self.model(oname)["table"] + " as " + t["Object"]
                    if entry not in from_list:
                        from_list.append(entry)
                if self.model(rel)["table"] not in from_list:
                    from_list.append(self.model(rel)["table"])
        if from_list:
            sql += "\nFROM \n" + "\n, ".join(from_list) + "\n"
        conditions = []
        for t in triplets:
            modifiers, sname, oname, rel, stype, otype_n, t = self.svo(t, rows)
            otype = self.lookup(t["Object"], rows)[1]
            if otype not in ("entity_attribute", ""):
                if otype_n == "entity_type":
                    for name, s, o, table in self.relations:
                        if name.lower() == rel.lower() and s.lower() == sname.lower() and o.lower() == oname.lower():
                            conditions.append(t["Subject"] + ".cw_eid = " + table + ".eid_from \n" + "and " + table +
                                              ".eid_to = " + t["Object"] + ".cw_eid\n")
                            break
            elif otype == "":
                conditions.append(self.comparison(t, sname, t["Object Attribute Modifiers"], rows))
            else:
                words = t["Object Attribute Modifiers"].split(" ")
                if len(words) > 1:
                    conditions.append(self.comparison(t, sname, " ".join(words[1:]), rows))
        if conditions:
            sql += "\nWHERE \n" + "\n and ".join(conditions) + "\n\n"
        sql += sub_sql
        for keyword, sql_keyword in (("GROUPBY", "GROUP BY"), ("ORDERBY", "ORDER BY")):
            if parsed[keyword]:
                out = []
                for v, _ in self.segments(parsed[keyword]):
                    name, kind, subject, _ = self.lookup(v, rows)
                    if kind == "entity_attribute":
                        out.append(subject + "." + self.column(self.lookup(subject, rows)[0], name)[0])
                    else:
                        out.append(v)
                sql += "\n" + sql_keyword + " " + ", ".join(out) + "\n"
        if returning and (parsed["SET"] or parsed["INSERT"]):
            sql += "\nRETURNING cw_eid, *"
        return sql


def main(runs):
    texts = rql_texts()
    core = brastel._TextCore(TABLES)
    plain = PlainConverter(TABLES)
    runner.measure("2,000 RQL texts, text core", {
        "ours": lambda: [core.convert(t) for t in texts],
        "plain Python": lambda: [plain.convert(t) for t in texts],
    }, runs, unit="ms", goal=runner.Goal(at_least=5.0), per=len(texts), per_unit="text")

    # Whole conversions with the host's matchers, on the fixture in a SQLite host database.
    import tempfile

    from sqlalchemy import create_engine

    import corvane_framework.db as host_db
    from corvane_framework.orm import Session
    from rql_support import make_answer, prepare_host

    folder = runner.work_folder()
    engine = create_engine(f"sqlite:///{folder}/host.db")
    prepare_host(engine)
    host_db.set_engine(engine)
    sample = texts[:20]

    def whole():
        out = []
        with Session(engine) as session:
            for t in sample:
                record = make_answer(session, t)
                out.append(brastel.convert_rql_to_sql_query(record, session)[0].db_query_string)
        return out

    runner.measure("20 whole conversions, host matchers", {"ours": whole}, max(1, runs // 10), unit="ms",
                   check=None, goal=None, per=len(sample), per_unit="conversion")


if __name__ == "__main__":
    runner.main(main, 10)
