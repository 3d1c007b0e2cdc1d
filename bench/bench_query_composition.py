"""Compositions per second of create_SRO_sentence_schema (warm) for ten finished SRO sentence schemas over
a Chinook subset and the fixture schema (customers, orders in a table named order, items), against a
plain-Python transcription of the same steps over the same pandas tables and the same keyword
recogniser, measured side by side in one run. Outputs are checked equal first.

Run with `make bench` (Release build), or directly against the Dev build."""
from __future__ import annotations

import re
import statistics
import sys
import time

import pandas as pd

import runner
from kestrum.modules.nlp.nlp_chat_logic import ostrin

SYNONYMS = pd.DataFrame([
    ("larger", "larger", "comparison_operand"), ("smaller", "smaller", "comparison_operand"),
    ("equal", "equal", "comparison_operand"), ("descending", "descending", "order_type"),
    ("top", "top", "limit_operand"), ("sum", "total", "attribute_aggregate_modifier"),
], columns=["term", "synonym", "keyword_type"])

TYPES = pd.DataFrame([
    ("Customer", "Customer", ["FirstName"]), ("Invoice", "Invoice", []), ("Track", "Track", ["Name"]),
    ("Album", "Album", ["Title"]), ("Artist", "Artist", ["Name"]),
    ("Client", "customers", ["name"]), ("Order", "order", []), ("Item", "items", ["name"]),
], columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"])
_ATTRS = [
    ("Customer", "country", "Country", "NVARCHAR(40)"), ("Customer", "city", "City", "NVARCHAR(40)"),
    ("Invoice", "total", "Total", "NUMERIC(10,2)"), ("Invoice", "billing country", "BillingCountry", "NVARCHAR(40)"),
    ("Track", "price", "UnitPrice", "NUMERIC(10,2)"), ("Track", "length", "Milliseconds", "INTEGER"),
    ("Album", "title", "Title", "NVARCHAR(160)"), ("Artist", "name", "Name", "NVARCHAR(120)"),
    ("Client", "city", "city", "VARCHAR(80)"), ("Order", "total", "total", "NUMERIC(10, 2)"),
    ("Order", "group", "group", "VARCHAR(20)"), ("Item", "price", "price", "FLOAT"),
]
# A realistic width: every entity type has a dozen more attributes that the schemas do not use.
_ATTRS += [(t, f"extra {i}", f"Extra{i}", "TEXT") for t in TYPES["ENTITY_TYPE_NAME"] for i in range(12)]
ATTRIBUTES = pd.DataFrame([(t, a, c, k, "", t, a) for t, a, c, k in _ATTRS],
                          columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME", "ATTRIBUTE_TYPE_NAME",
                                   "CONSTRAINT_VALUE", "ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME_LOCALE"])
RELATIONS = pd.DataFrame([
    ("Invoice", "Invoice", "Customer", "Invoice", "1*", ["CustomerId"], ["CustomerId"]),
    ("Album", "Album", "Artist", "Album", "1*", ["ArtistId"], ["ArtistId"]),
    ("Track", "Track", "Album", "Track", "1*", ["AlbumId"], ["AlbumId"]),
    ("Order", "order", "Client", "Order", "1*", ["id"], ["customer_id"]),
], columns=["ENTITY_RELATION_NAME", "ENTITY_RELATION_DB_NAME", "SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME",
            "CARDINALITY", "SUBJECT_ENTITY_TYPE_COLUMNS", "OBJECT_ENTITY_TYPE_COLUMNS"])


class Connector:
    database_server_type = "sqlite"
    database_alias = "bench"
    eid = 1


def E(name, modifiers=None, cls="schema_subject_entity_type_class"):
    return getattr(ostrin, cls)(schema_entity_type_name=name, schema_entity_type_var_name=name.upper(),
                                schema_entity_type_label=name, schema_entity_type_modifiers=modifiers or [])


def A(subject, name, modifiers=None):
    return ostrin.schema_attribute_class(
        schema_attribute_name=name, schema_attribute_var_name=f"{subject.upper()}_{name.upper().replace(' ', '_')}",
        schema_attribute_label=name.title(), schema_attribute_subject_name=subject,
        schema_attribute_subject_var_name=subject.upper(), schema_attribute_modifiers=modifiers or [])


def R(name, subject, obj):
    return ostrin.schema_relation_class(
        schema_relation_subject_name=subject, schema_relation_subject_var_name=subject.upper(),
        schema_relation_subject_label=subject, schema_relation_name=name, schema_relation_label=name,
        schema_relation_object_name=obj, schema_relation_object_var_name=obj.upper(), schema_relation_object_label=obj)


def schemas():
    def S(**lists):
        values = dict(sentence_schema_subjects=[], sentence_schema_relations=[], sentence_schema_objects=[],
                      sentence_schema_attributes=[], sentence_schema_orders=[], sentence_schema_groups=[])
        values.update({f"sentence_schema_{k}": v for k, v in lists.items()})
        return ostrin.SRO_sentence_schema_class(
            nl_sentence_text="q", sentence_action_to_execute="query", sentence_action_specifics=[],
            sentence_schema_unmatched_svo_terms=[], sentence_schema_modifier_consumed_svo_terms=[],
            sentence_executable_command_type="SQL", sentence_executable_command=" ",
            sentence_executable_command_any_clause_labels=[], sentence_db_connector_entities=[], **values)
    customer, client = E("Customer"), E("Client")
    return [
        S(subjects=[[customer]]),
        S(subjects=[[customer]], attributes=[[A("Customer", "country"), A("Customer", "city")]]),
        S(subjects=[[customer]], relations=[[R("Invoice", "Customer", "Invoice")]],
          attributes=[[A("Invoice", "total")]], groups=[[customer]]),
        S(subjects=[[E("Customer", [["top", "5"]])]], relations=[[R("Invoice", "Customer", "Invoice")]],
          attributes=[[A("Invoice", "total")]], groups=[[customer]], orders=[[A("Invoice", "total", [["descending"]])]]),
        S(subjects=[[E("Artist")]], relations=[[R("Album", "Artist", "Album")], [R("Track", "Album", "Track")]],
          objects=[[E("Track", cls="schema_object_entity_type_class")]], attributes=[[A("Track", "price")]]),
        S(subjects=[[E("Track")]], attributes=[[A("Track", "length", [["larger", "300000"]])]]),
        S(subjects=[[customer]], attributes=[[A("Customer", "country", [["equal", "USA"]])]]),
        S(subjects=[[client]], relations=[[R("Order", "Client", "Order")]], attributes=[[A("Order", "total")]],
          groups=[[client]]),
        S(objects=[[E("Order", cls="schema_object_entity_type_class")]],
          attributes=[[A("Order", "group"), A("Order", "total", [["larger", "10"]])]], orders=[[A("Order", "total")]]),
        S(subjects=[[E("Item")]], attributes=[[A("Item", "price", [["total"]])]]),
    ]


# ---------------------------------------------------------------------------------------------
# The same steps in plain Python, over the same pandas tables and keyword recogniser (SQL only).

def _q(name, dialect):
    return dialect.identifier_preparer.quote(name)


def _qa(name, dialect):
    return dialect.identifier_preparer.quote_identifier(name)


def _first(rows, column, what):
    if rows.empty:
        raise KeyError(what)
    return str(rows[column].iloc[0])


def _etm(name, types):
    rows = types[types["ENTITY_TYPE_NAME"] == name]
    if rows.empty and isinstance(name, str):
        rows = types[types["ENTITY_TYPE_NAME"].astype(str).str.lower() == name.lower()]
    return rows


def _eam(name, attr, attrs):
    rows = attrs[(attrs["ENTITY_TYPE_NAME"] == name) & (attrs["ENTITY_ATTR_NAME"] == attr)]
    if rows.empty and isinstance(name, str) and isinstance(attr, str):
        rows = attrs[(attrs["ENTITY_TYPE_NAME"].astype(str).str.lower() == name.lower())
                     & (attrs["ENTITY_ATTR_NAME"].astype(str).str.lower() == attr.lower())]
    return rows


def _rm(rel, rels, subject, obj):
    return rels[(rels["ENTITY_RELATION_NAME"] == rel) & (rels["SUBJECT_ENTITY_TYPE_NAME"] == subject)
                & (rels["OBJECT_ENTITY_TYPE_NAME"] == obj)]


def _keyword(locale, text, kind, synonyms, threshold):
    found = ostrin.identify_keywords(locale, text, include_keyword_types=[kind], synonyms_df=synonyms,
                                     match_probability_threshold=threshold)[0]
    return "" if found in (None, " ") else found


def _pk(table):
    try:
        model = ostrin.dw_obtain_model_by_name(table)
        if model is None:
            return [], None
        import sqlalchemy
        return [c.name for c in sqlalchemy.inspect(model).primary_key], model
    except Exception:
        return [], None


def _mains(types, column, value):
    if "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES" not in types.columns:
        return []
    return [str(n) for n in ostrin._normalize_attribute_name_list(
        types.loc[types[column] == value, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"])]


def _is_entity(e):
    return isinstance(e, ostrin.schema_entity_type_class)


def _is_attr(e):
    return isinstance(e, ostrin.schema_attribute_class)


class Reference:
    NUMERIC = {"INT", "FLOAT", "DECIMAL", "SMALLINT", "INTEGER", "NUMERIC", "DOUBLE_PRECISION"}

    def __init__(self, types, attrs, rels, synonyms, dialect, connector):
        self.types, self.attrs, self.rels, self.syn, self.dialect = types, attrs, rels, synonyms, dialect
        self.host = ostrin._is_local_connector(connector)

    def summary(self, words):
        for w in words:
            k = _keyword("en", w.lower(), "attribute_aggregate_modifier", self.syn, 85)
            if k:
                if k.upper() in ("SUM", "AVG", "MIN", "MAX", "COUNT"):
                    return k.upper()
        return ""

    def group_logic(self, force, owner, element, name, var, groups):
        prefix = suffix = label = ""
        include = len(groups) == 0
        in_last = False
        lists = element.schema_entity_type_modifiers if _is_entity(element) else (
            element.schema_attribute_modifiers if _is_attr(element) else None)
        for entry in groups:
            names = [e.schema_entity_type_var_name if _is_entity(e) else e.schema_attribute_var_name
                     for e in entry if _is_entity(e) or _is_attr(e)]
            in_last = var in names
            if in_last:
                prefix = suffix = label = ""
                include = True
                continue
            include = True
            if names:
                k = next((k for k in (self.summary(l) for l in (lists or [])) if k), "")
                prefix, suffix, label = (k + "(", ")", f"({ostrin._(k)})") if k else ("MAX(", ")", f"({ostrin._('max')})")
            else:
                prefix = suffix = label = ""
            if _is_attr(element) and "ATTRIBUTE_TYPE_NAME" in self.attrs.columns:
                cells = self.attrs.loc[(self.attrs["ENTITY_ATTR_NAME"] == name) & (self.attrs["ENTITY_TYPE_NAME"] == owner),
                                       "ATTRIBUTE_TYPE_NAME"].tolist()
                if cells and str(cells[0]).split("(")[0].upper() in self.NUMERIC:
                    if not names:
                        prefix = suffix = label = ""
                    else:
                        rp, rs = ostrin.ROUNDED_AGGREGATE_PREFIX, ostrin.ROUNDED_AGGREGATE_SUFFIX
                        prefix, suffix, label = rp + "SUM(", ")" + rs, f"({ostrin._('sum')})"
                        for l in element.schema_attribute_modifiers:
                            k = self.summary(l)
                            include = True
                            if k:
                                prefix, suffix, label = rp + k + "(", ")" + rs, f"({k})"
                                break
                            prefix, suffix, label = rp + "AVG(", ")" + rs, f"({ostrin._('avg')})"
        if force and not prefix and not in_last:
            for l in lists or []:
                k = self.summary(l)
                if k:
                    prefix, suffix, label, include = k + "(", ")", f"({ostrin._(k)})", True
                    break
                prefix, suffix, label, include = "MAX(", ")", f"({ostrin._('max')})", False
            if not prefix:
                prefix, suffix, label, include = "MAX(", ")", f"({ostrin._('max')})", False
        return prefix, suffix, include, label

    def row_limit(self, modifiers):
        if not any(_keyword("en", w.lower(), "limit_operand", self.syn, 100) for g in modifiers for w in g):
            return None
        limit = None
        for g in modifiers:
            limit = 1
            for w in g:
                if w.isdecimal() and 0 < int(w) < 2 ** 63:
                    limit = int(w)
        return limit

    def any_clause(self, body, entry, n, added, labels, kind, groups, everything, aggregated):
        d = self.dialect
        force = any(self.summary(l) for e in everything
                    for l in (e.schema_entity_type_modifiers if _is_entity(e) else e.schema_attribute_modifiers))
        limit = None
        sep = lambda c: " " if c == 1 else " , "
        if "relation_type" in kind:
            for r in entry:
                var, nm = r.schema_relation_subject_var_name, r.schema_relation_subject_name
                if var not in added and var not in ("", " "):
                    p, s, inc, ls = self.group_logic(force, " ", r, nm, var, groups)
                    if inc:
                        table = _first(_etm(nm, self.types), "ENTITY_TYPE_DB_NAME", nm)
                        n += 1
                        keys, model = _pk(table)
                        mains = [m for m in _mains(self.types, "ENTITY_TYPE_DB_NAME", table) if m not in keys]
                        title = ", ".join(p + _q(table, d) + "." + _q(m, d) + s for m in mains)
                        if title and not self.host:
                            body += sep(n) + title + " as " + _qa(var + ls, d)
                        elif keys:
                            body += sep(n) + (p if p else "") + _q(table, d) + "." + _q(keys[0], d) + (s if p else "") + \
                                " as " + _q((model.__name__.lower() if model else table.replace("cw_", "")) + "__eid", d)
                        else:
                            body += sep(n) + _q(table, d) + ".*"
                        added.append(var)
                        labels.append((table, nm))
                var, nm = r.schema_relation_object_var_name, r.schema_relation_object_name
                if var not in added and var not in ("", " "):
                    self.group_logic(force, " ", r, nm, var, groups)
        elif "attribute" in kind or "entity_type" in kind:
            for e in entry:
                if _is_entity(e):
                    owner, nm, var, label, key = None, e.schema_entity_type_name, e.schema_entity_type_var_name, \
                        e.schema_entity_type_label, e.schema_entity_type_var_name
                    found = self.row_limit(e.schema_entity_type_modifiers)
                    if found is not None:
                        limit = found
                else:
                    owner, nm, var, label = e.schema_attribute_subject_name, e.schema_attribute_name, \
                        e.schema_attribute_var_name, e.schema_attribute_label
                    key = (owner, nm)
                p, s, inc, ls = self.group_logic(force, owner, e, nm, var, groups)
                if aggregated is not None and p:
                    aggregated[key] = (p, s)
                if var in ("", " ") or key in added or not inc:
                    continue
                if "attribute_type" in kind:
                    table = _first(_etm(owner, self.types), "ENTITY_TYPE_DB_NAME", owner)
                    column = _first(_eam(owner, nm, self.attrs), "ENTITY_ATTR_DB_NAME", nm)
                    n += 1
                    body += sep(n) + p + _q(table, d) + "." + _q(column, d) + s + " as " + _qa(label + ls, d)
                    added.append(key)
                    labels.append((nm, label))
                elif "entity_type" in kind:
                    n += 1
                    table = _first(_etm(nm, self.types), "ENTITY_TYPE_DB_NAME", nm)
                    qt = _q(table, d)
                    mains = _mains(self.types, "ENTITY_TYPE_NAME", nm)
                    title = mains[0] if mains else ""
                    keys, model = _pk(table)
                    if title in keys:
                        title = ""
                    alias = (model.__name__.lower() if model else table.replace("cw_", "")) + "__eid"
                    if title and not self.host:
                        body += sep(n) + p + qt + "." + _q(title, d) + s + " as " + _qa(var + ls, d)
                        added.append((nm, title))
                        labels.append((title, title.upper()))
                    elif keys and title:
                        body += sep(n) + p + qt + "." + _q(keys[0], d) + s + " as " + _q(alias, d)
                    elif keys and any(len(g) for g in groups):
                        body += sep(n) + "COUNT(" + qt + "." + _q(keys[0], d) + ")" + " as " + \
                            _qa(label + " (" + ostrin._("count") + ")", d)
                    elif keys:
                        body += sep(n) + qt + "." + _q(keys[0], d) + " as " + _q(alias, d)
                    else:
                        body += sep(n) + qt + ".*"
                    added.append(var)
                    labels.append((nm, label))
        return body, n, added, labels, limit

    def order_by(self, body, entry, n, added, aggregated):
        d = self.dialect
        var, subject, key, mods = " ", " ", None, []
        for e in entry:
            if _is_entity(e):
                var, key, mods = e.schema_entity_type_var_name, e.schema_entity_type_var_name, e.schema_entity_type_modifiers
            elif _is_attr(e):
                subject, attr, var = e.schema_attribute_subject_name, e.schema_attribute_name, e.schema_attribute_var_name
                key, mods = (subject, attr), e.schema_attribute_modifiers
            if var in ("", " ") or key in added:
                continue
            direction = ""
            for g in mods:
                for m in g:
                    if _keyword("en", m, "order_type", self.syn, 100) == "descending" or \
                            _keyword("en", m, "limit_operand", self.syn, 100) == "top":
                        direction = "DESC"
            p, s = (aggregated or {}).get(key, ("", ""))
            if _is_entity(e):
                table = _first(_etm(e.schema_entity_type_name, self.types), "ENTITY_TYPE_DB_NAME", var)
                keys, _ = _pk(table)
                item = _q(table, d) + "." + _q(keys[0] if keys else "id", d)
            else:
                item = _q(_first(_etm(subject, self.types), "ENTITY_TYPE_DB_NAME", subject), d) + "." + \
                    _q(_first(_eam(subject, attr, self.attrs), "ENTITY_ATTR_DB_NAME", attr), d)
            n += 1
            body += (" " if n == 1 else " , ") + p + item + s + " " + direction
            added.append(key)
        return body, n, added

    def group_by(self, body, entry, n, added):
        d = self.dialect
        var, subject, key = " ", " ", " "
        for e in entry:
            if _is_entity(e):
                var = key = e.schema_entity_type_var_name
            elif _is_attr(e):
                subject, attr, var = e.schema_attribute_subject_name, e.schema_attribute_name, e.schema_attribute_var_name
                key = (subject, attr)
            if var in ("", " ") or key in added:
                continue
            if _is_attr(e):
                item = _q(_first(_etm(subject, self.types), "ENTITY_TYPE_DB_NAME", subject), d) + "." + \
                    _q(_first(_eam(subject, attr, self.attrs), "ENTITY_ATTR_DB_NAME", attr), d)
            else:
                table = _first(_etm(e.schema_entity_type_name, self.types), "ENTITY_TYPE_DB_NAME", var)
                keys, _ = _pk(table)
                columns = [m for m in _mains(self.types, "ENTITY_TYPE_NAME", e.schema_entity_type_name) if m not in keys]
                if not columns and keys:
                    columns = [keys[0]]
                if self.host and keys:
                    columns = [keys[0]]
                if not columns:
                    continue
                item = ", ".join(_q(table, d) + "." + _q(c, d) for c in columns)
            n += 1
            body += (" " if n == 1 else " , ") + item
            added.append(key)
        return body, n, added

    def from_clause(self, body, entry, n, added, kind):
        d = self.dialect

        def add(table, listed):
            nonlocal body, n
            n += 1
            body += (" " if n == 1 else " , ") + _q(table, d)
            added.append(listed)
        if "relation_type" in kind:
            for r in entry:
                s, rel, o = r.schema_relation_subject_name, r.schema_relation_name, r.schema_relation_object_name
                for end in (s, o):
                    if end not in added and end not in ("", " "):
                        add(_first(_etm(end, self.types), "ENTITY_TYPE_DB_NAME", end), end)
                if rel not in added and rel not in ("", " ", "identity"):
                    add(_first(_rm(rel, self.rels, s, o), "ENTITY_RELATION_DB_NAME", rel), rel)
        if "entity_type" in kind:
            for e in entry:
                nm = e.schema_entity_type_name
                if nm in added or e.schema_entity_type_var_name in ("", " "):
                    continue
                add(_first(_etm(nm, self.types), "ENTITY_TYPE_DB_NAME", nm), nm)
        return body, n, added

    def where_condition(self, subject, attribute, attribute_type, modifiers, count):
        d = self.dialect
        t_rows, a_rows = _etm(subject, self.types), _eam(subject, attribute, self.attrs)
        if not modifiers or t_rows.empty or a_rows.empty:
            return "", count
        column = _q(str(t_rows["ENTITY_TYPE_DB_NAME"].iloc[0]), d) + "." + _q(str(a_rows["ENTITY_ATTR_DB_NAME"].iloc[0]), d)
        upper = attribute_type.upper()
        is_string = upper in {"STRING", "STR", "VARCHAR", "NVARCHAR", "CHAR", "NCHAR", "TEXT", "UNICODE", "UNICODETEXT"}
        is_numeric = upper in {"INT", "INTEGER", "SMALLINT", "BIGINT", "SMALLINTEGER", "BIGINTEGER", "FLOAT", "REAL",
                               "DOUBLE", "DOUBLE_PRECISION", "DECIMAL", "NUMERIC"}
        text = ""
        for raw in modifiers:
            unique = list(dict.fromkeys(raw))
            found = [ostrin.identify_keywords("en", m, include_keyword_types=["object_modifier", "comparison_operand",
                                                                              "conjunction_operand", "order_type"],
                                              synonyms_df=self.syn, match_probability_threshold=90) for m in unique]
            keywords = [(k or "").lower() for k, _ in found]
            op, determined, values = " = ", False, []
            for m, k, (_, non) in zip(unique, keywords, found):
                if k in ("larger", "higher", "later", "more", "major") and not determined:
                    op, determined = (" >= " if any(x in ("equal", "equals") for x in keywords) else " > "), True
                elif k in ("smaller", "lower", "earlier", "less", "lesser", "minor") and not determined:
                    op, determined = (" <= " if any(x in ("equal", "equals") for x in keywords) else " < "), True
                elif k in ("equal", "equals") and not determined:
                    op, determined = " = ", True
                elif k in ("and", "or"):
                    pass
                elif k in ("", " "):
                    values.append(m)
                    continue
                values += [w for w in (non or [])]
            values = [v for v in values if v.strip() and
                      re.sub("'s$", "", v.strip().lower()) not in (subject.lower(), subject.lower() + "s")]
            values = [v for v in values if _keyword("en", v, "possessive_pronoun", self.syn, 100) == ""]
            if not values:
                continue
            if is_string and op == " = ":
                op = " ILIKE "
            written = 0
            for v in values:
                ostrin.determine_attribute_in_schema("", v, 1, None, self.attrs, schema_subjects_so_far_in_sentence=[],
                                                     schema_objects_so_far_in_sentence=[], synonyms_df=self.syn,
                                                     find_exact_attribute_name=False, locale="en",
                                                     attribute_types=[attribute_type])
                value = None
                if is_string:
                    value = " " + d.statement_compiler(d, None).render_literal_value(v, __import__("sqlalchemy").String()) + " "
                elif is_numeric and ostrin.dw_is_float(v):
                    value = v
                if value is None:
                    continue
                if written == 0:
                    count += 1
                    text += "\n" + (" " if count == 1 else " AND ")
                pre, suf, sop, vsuf = (" LOWER(", ") ", " LIKE LOWER(", " ) ") if op == " ILIKE " else ("", "", op, "")
                text += " " + "( " + pre + column + suf + sop + value + vsuf + " ) "
                written += 1
        return text, count

    def where(self, body, entry, n, added, kind):
        if "attribute_type" in kind:
            for e in ostrin.deduplicate_schema_attributes_and_combine_their_modifiers(entry):
                if any(_keyword("en", m.lower(), "limit_operand", self.syn, 100) for g in e.schema_attribute_modifiers
                       for m in g):
                    continue
                kind_text = ostrin.get_attribute_info(e.schema_attribute_name, e.schema_attribute_subject_name,
                                                      self.attrs)[0]
                text, n = self.where_condition(e.schema_attribute_subject_name, e.schema_attribute_name, kind_text,
                                               e.schema_attribute_modifiers, n)
                body += text
        if "relation_type" in kind:
            for r in entry:
                key = (r.schema_relation_name, r.schema_relation_subject_var_name, r.schema_relation_object_var_name)
                if key in added:
                    continue
                rows = _rm(r.schema_relation_name, self.rels, r.schema_relation_subject_name, r.schema_relation_object_name)
                d = self.dialect
                s_cols, o_cols = list(rows["SUBJECT_ENTITY_TYPE_COLUMNS"].iloc[0]), list(rows["OBJECT_ENTITY_TYPE_COLUMNS"].iloc[0])
                S = _q(_first(_etm(r.schema_relation_subject_name, self.types), "ENTITY_TYPE_DB_NAME", ""), d)
                O = _q(_first(_etm(r.schema_relation_object_name, self.types), "ENTITY_TYPE_DB_NAME", ""), d)
                n += 1
                body += (" " if n == 1 else " AND ") + " AND ".join(
                    S + "." + _q(a, d) + " = " + O + "." + _q(b, d) for a, b in zip(s_cols, o_cols)) + "\n"
                added.append(key)
        return body, n, added

    def compose(self, schema):
        groups = schema.sentence_schema_groups
        everything = [e for l in (schema.sentence_schema_attributes, schema.sentence_schema_subjects,
                                  schema.sentence_schema_objects) for entry in l for e in entry]
        body, n, added, labels, limit, aggregated = "", 0, [], [], None, {}
        for lst, kind in ((schema.sentence_schema_subjects, "entity_type"), (schema.sentence_schema_objects, "entity_type"),
                          (schema.sentence_schema_relations, "relation_type"),
                          (schema.sentence_schema_attributes, "attribute_type")):
            for entry in lst:
                body, n, added, labels, found = self.any_clause(body, entry, n, added, labels, kind, groups, everything,
                                                                aggregated)
                if found:
                    limit = found
        order, on, oa = "", 0, []
        for entry in schema.sentence_schema_orders:
            order, on, oa = self.order_by(order, entry, on, oa, aggregated)
        group, gn, ga = "", 0, []
        for entry in groups:
            group, gn, ga = self.group_by(group, entry, gn, ga)
        frm, fn, fa = "", 0, []
        for lst, kind in ((schema.sentence_schema_subjects, "entity_type"), (schema.sentence_schema_objects, "entity_type"),
                          (schema.sentence_schema_relations, "relation_type")):
            for entry in lst:
                frm, fn, fa = self.from_clause(frm, entry, fn, fa, kind)
        where, wn, wa = "", 0, []
        for lst, kind in ((schema.sentence_schema_relations, "relation_type"),
                          (schema.sentence_schema_subjects, "entity_type"), (schema.sentence_schema_objects, "entity_type"),
                          (schema.sentence_schema_attributes, "attribute_type")):
            for entry in lst:
                where, wn, wa = self.where(where, entry, wn, wa, kind)
        if not frm:
            command = " "
        else:
            command = ("SELECT " + body if body else "SELECT * ") + "\n\n" + " FROM " + frm + "\n\n" + \
                (" WHERE \n" + where if where else "") + "\n\n" + (" GROUP BY " + group if group else "") + "\n\n" + \
                (" ORDER BY " + order if order else "") + "\n\n" + (f" LIMIT {limit}" if limit else "") + "\n\n"
        command = re.sub(r"\n[ \t]*(?:\n[ \t]*){2,}", "\n\n", command.replace("\r\n", "\n").replace("\r", "\n"))
        schema.sentence_executable_command = command
        schema.sentence_executable_command_any_clause_labels = labels
        return schema


def _rate(fn, items, seconds=1.0):
    for item in items:  # warm
        fn(item)
    rounds, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        for item in items:
            fn(item)
        rounds += 1
    return rounds * len(items) / (time.perf_counter() - start)


def main():
    import sqlalchemy  # noqa: F401

    quiet = lambda *args, **kwargs: None  # noqa: E731
    ostrin.dw_log = quiet
    parser = ostrin.QueryParser(schema_entity_types=TYPES, schema_entity_attributes=ATTRIBUTES,
                                schema_relations=RELATIONS, synonyms_df=SYNONYMS, DbConnector_entity_element=Connector(),
                                sql_dialect="sqlite", sentence_executable_command_type="SQL")
    reference = Reference(TYPES, ATTRIBUTES, RELATIONS, SYNONYMS, parser.sql_dialect, Connector())
    native_out = [parser.create_SRO_sentence_schema(s.copy()).sentence_executable_command for s in schemas()]
    reference_out = [reference.compose(s.copy()).sentence_executable_command for s in schemas()]
    for i, (a, b) in enumerate(zip(native_out, reference_out)):
        if a != b:
            print(f"schema {i}: outputs differ\nnative:    {a!r}\nreference: {b!r}")
            sys.exit(1)
    items = schemas()
    runs = [(_rate(lambda s: parser.create_SRO_sentence_schema(s.copy()), items),
             _rate(lambda s: reference.compose(s.copy()), items)) for _ in range(3)]
    native = statistics.median(r[0] for r in runs)
    plain = statistics.median(r[1] for r in runs)
    print(f"create_SRO_sentence_schema, ten schemas: native {native:,.0f}/s, plain Python {plain:,.0f}/s, "
          f"ratio {native / plain:.1f}x")
    runner.record("create_SRO_sentence_schema, ten schemas, median of 3", f"{native:,.0f}/s", native / plain)


if __name__ == "__main__":
    runner.main(main)
