"""Entity-type and attribute resolution of a term: `determine_SO_entity_type_and_relation_in_schema` and
`determine_attribute_in_schema` against plain-Python transcriptions of the same matchers over pandas and
fuzzywuzzy (python-Levenshtein), on Chinook and on a generated schema of 300 entity types, 3,000
attributes and 600 relations. Warm, semantic tiers off, log level 0; results are checked equal first.

Run with `make bench` (or `.venv/bin/python bench/bench_schema_matching.py`)."""
from __future__ import annotations

import logging
import os
import random
import sys
import time
from pathlib import Path

os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"
logging.getLogger().setLevel(logging.ERROR)

import pandas as pd  # noqa: E402
from fuzzywuzzy import fuzz, process  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))

import runner  # noqa: E402
from kestrum.modules.nlp.nlp_chat_logic import ostrin  # noqa: E402

# ---------------------------------------------------------------------------------------------
# The reference: the matchers written plainly over pandas and fuzzywuzzy. The word-overlap percentage,
# the synonym lookup, the keyword identification and the relation-candidate choice are the module's own.


def missing(v):
    return v is None or (isinstance(v, float) and v != v)


def ref_best_text_match(text, candidates, threshold):
    text = text.strip()
    candidates = [c for c in candidates if not missing(c)]
    if not candidates or not text:
        return False, "", 0
    best, score = process.extract(text, candidates, scorer=fuzz.ratio)[0]
    return (True, best, score) if score >= threshold else (False, None, 0)


def ref_word_by_word(term, names, labels, threshold):
    memo = {}

    def pct(text):
        if missing(text):
            return 0
        if text not in memo:
            memo[text] = ostrin.dw_words_within_other_words_percentage(term, text, threshold)
        return memo[text]
    best, matched, from_label = 0, " ", False
    for i, n in enumerate(names):
        p = pct(n)
        if p > best:
            best, matched, from_label = round(p), n, False
        if labels is not None:
            q = pct(labels[i])
            if q > best and q > p:
                best, matched, from_label = round(q), labels[i], True
    return best, matched, from_label


def element(cls_name, name, label, modifiers, probability, svo):
    label = name if missing(label) else label
    return getattr(ostrin, cls_name)(schema_entity_type_name=str(name), schema_entity_type_var_name=str(name).upper(),
                                     schema_entity_type_label=str(label), schema_entity_type_modifiers=modifiers,
                                     match_probability=probability, svo_name=svo)


def ref_entity_type(SO_name, SO_modifiers, et, SO_type, threshold, syn):
    name = ostrin.determine_schema_name_by_synonym(" ", SO_name, ["entity_type"], syn)
    label, probability = name, 0
    rows = et.iloc[0:0]
    if name == " " and et is not None:
        if syn is not None and len(syn):
            cand = syn[(syn["keyword_type"] == "entity_type") | (syn["keyword_type"] == "")]
            if len(cand):
                found, s, score = ref_best_text_match(SO_name, cand["synonym"].tolist(), threshold)
                if found:
                    name = cand[cand["synonym"] == s].iloc[0]["term"]
                    label, probability = name, round(score)
        if name == " ":
            names = et["ENTITY_TYPE_NAME"].tolist()
            labels = et["ENTITY_TYPE_NAME_LOCALE"].tolist()
            found, text, probability = ref_best_text_match(SO_name, names + labels, threshold)
            if found:
                rows = et[(et["ENTITY_TYPE_NAME"] == text) | (et["ENTITY_TYPE_NAME_LOCALE"] == text)]
            else:
                probability, text, is_label = ref_word_by_word(SO_name, names, labels, threshold)
                if probability > 0:
                    rows = et[et["ENTITY_TYPE_NAME_LOCALE" if is_label else "ENTITY_TYPE_NAME"] == text]
            if len(rows):
                name, label = rows.iloc[0]["ENTITY_TYPE_NAME"], rows.iloc[0]["ENTITY_TYPE_NAME_LOCALE"]
            else:
                name, label = " ", " "
    cls_name = "schema_subject_entity_type_class" if SO_type == "Subject" else "schema_object_entity_type_class"
    return element(cls_name, name, label, SO_modifiers, probability, SO_name), probability


def ref_entity_type_and_relation(subject_name, SO_name, SO_modifiers, subjects, objects, et, relations, syn, SO_type,
                                 enforce=True, threshold=80):
    blank = lambda v: v in (" ", "")  # noqa: E731
    so_far = []
    if subjects or objects:
        so_far = ostrin.dw_unique_list([e.schema_entity_type_name.lower() for e in subjects + objects])
    identity = bool(so_far) and ref_best_text_match(SO_name, so_far, threshold)[0]
    not_required = not so_far or not enforce or identity
    possible, found, probability = " ", None, 0
    rel_subject, rel_subject_label, rel_name, rel_label, obj, obj_label, direction = \
        subject_name, " ", " ", "", " ", " ", ""
    if not_required:
        possible = ostrin.determine_schema_name_by_synonym(" ", SO_name, ["entity_type"], syn)
        if not blank(possible):
            found, probability = ref_entity_type(possible, SO_modifiers, et, SO_type, threshold, syn)
            possible = found.schema_entity_type_name
    if blank(possible) and not_required:
        found, probability = ref_entity_type(SO_name, SO_modifiers, et, SO_type, threshold, syn)
        possible = found.schema_entity_type_name
    if blank(possible) and enforce and relations is not None:
        to = relations.copy()
        to["RELATION_DIRECTION"] = "to"
        back = to.copy()
        back["RELATION_DIRECTION"] = "from"
        for a, b in (("SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME"),
                     ("SUBJECT_ENTITY_TYPE_NAME_LOCALE", "OBJECT_ENTITY_TYPE_NAME_LOCALE")):
            back[a], back[b] = to[b], to[a]
        both = pd.concat([to, back], ignore_index=True)
        if blank(subject_name):
            starting = both[both["SUBJECT_ENTITY_TYPE_NAME"].str.lower().isin(so_far)]
        else:
            starting = both[both["SUBJECT_ENTITY_TYPE_NAME"] == subject_name]
        if len(starting):
            chosen = starting.iloc[0:0]
            cands = starting["OBJECT_ENTITY_TYPE_NAME"].tolist() + starting["OBJECT_ENTITY_TYPE_NAME_LOCALE"].tolist()
            ok, best, probability = ref_best_text_match(SO_name, cands, threshold)
            if ok:
                chosen = starting[(starting["OBJECT_ENTITY_TYPE_NAME"] == best) |
                                  (starting["OBJECT_ENTITY_TYPE_NAME_LOCALE"] == best)]
            else:
                probability, text, _ = ref_word_by_word(SO_name, starting["OBJECT_ENTITY_TYPE_NAME"].tolist(), None,
                                                        threshold)
                if probability > 0:
                    chosen = starting[starting["OBJECT_ENTITY_TYPE_NAME"] == text]
            if len(chosen):
                at = 0
                if so_far:
                    chosen = ostrin.order_relations_by_name_length(chosen)
                    at = ostrin.relation_candidate_position(len(chosen))
                row = chosen.iloc[at]
                obj = row["OBJECT_ENTITY_TYPE_NAME"]
                obj_label = obj if missing(row["OBJECT_ENTITY_TYPE_NAME_LOCALE"]) else row["OBJECT_ENTITY_TYPE_NAME_LOCALE"]
                if so_far:
                    rel_name, rel_label = row["ENTITY_RELATION_NAME"], row["ENTITY_RELATION_NAME_LOCALE"]
                    rel_label = rel_name if missing(rel_label) else rel_label
                    rel_subject, rel_subject_label = row["SUBJECT_ENTITY_TYPE_NAME"], row["SUBJECT_ENTITY_TYPE_NAME_LOCALE"]
                    rel_subject_label = rel_subject if missing(rel_subject_label) else rel_subject_label
                    direction = row["RELATION_DIRECTION"]
            if probability == 0:
                rel_subject = rel_subject_label = obj = rel_name = " "
                rel_label = ""
        cls_name = "schema_subject_entity_type_class" if SO_type == "Subject" else "schema_object_entity_type_class"
        found = element(cls_name, obj, obj_label, SO_modifiers, probability, SO_name)
    if direction == "from":
        rel_subject, obj = obj, rel_subject
        rel_subject_label, obj_label = obj_label, rel_subject_label
    return found, rel_subject, rel_subject_label, rel_name, rel_label, obj, obj_label, probability


def ref_attribute(subject_name, attribute_name, attrs, subjects, objects, syn, locale="en", threshold=85, factor=1.5):
    def normalize(v):
        return str(v).replace("_", " ").strip().lower()

    def find(cands, term, f):
        empty = cands.iloc[0:0]
        if term == "" or not len(cands):
            return empty, 0
        texts = cands["ENTITY_ATTR_NAME"].tolist() + cands["ENTITY_ATTR_NAME_LOCALE"].tolist()
        ok, best, p = ref_best_text_match(term, texts, threshold / f)
        p = p * f
        if ok:
            return cands[(cands["ENTITY_ATTR_NAME"] == best) | (cands["ENTITY_ATTR_NAME_LOCALE"] == best)], p
        if len(cands) > 200:
            return empty, 0
        p, rows = 0, empty
        for _, r in cands.iterrows():
            pn = 0 if missing(r["ENTITY_ATTR_NAME"]) else \
                ostrin.dw_words_within_other_words_percentage(term, r["ENTITY_ATTR_NAME"], threshold / f) * f
            if pn > p:
                p, rows = pn, cands[cands["ENTITY_ATTR_NAME"] == r["ENTITY_ATTR_NAME"]]
            if missing(r["ENTITY_ATTR_NAME_LOCALE"]):
                continue
            pl = ostrin.dw_words_within_other_words_percentage(term, r["ENTITY_ATTR_NAME_LOCALE"], threshold / f) * f
            if pl > p and pl > pn:
                p, rows = round(pl), cands[cands["ENTITY_ATTR_NAME_LOCALE"] == r["ENTITY_ATTR_NAME_LOCALE"]]
        return (rows, p) if len(rows) else (empty, 0)

    def determine(cands, term, f):
        if not len(cands):
            return cands, 0
        words = term.split()
        if len(words) >= 2:
            labels = {normalize(v) for v in cands["ENTITY_ATTR_NAME"].tolist() + cands["ENTITY_ATTR_NAME_LOCALE"].tolist()
                      if not missing(v)}
            if normalize(term) not in labels:
                for k in range(len(words) - 1, 0, -1):
                    if normalize(" ".join(words[:k])) in labels:
                        term = " ".join(words[:k])
                        break
        rows, p = cands.iloc[0:0], 0
        kw, _ = ostrin.identify_keywords(locale, term.lower(), include_keyword_types=["attribute"], synonyms_df=syn)
        if kw not in ("", " "):
            term = kw
            rows, p = find(cands, term, f)
        if not len(rows):
            kw, rest = ostrin.identify_keywords(locale, term.lower(), include_keyword_types=["attribute_aggregate_modifier"],
                                                synonyms_df=syn)
            if kw not in ("", " ") and rest:
                rows, p = find(cands, " ".join(rest), f)
            elif kw in ("", " "):
                rows, p = find(cands, term, f)
        return rows, p

    so_far = ostrin.dw_unique_list([e.schema_entity_type_name for e in subjects + objects]) if subjects or objects else []
    adopted, best = attrs.iloc[0:0], 0
    owner = lambda names: attrs[attrs["ENTITY_TYPE_NAME"].isin(names) | attrs["ENTITY_TYPE_NAME_LOCALE"].isin(names)]  # noqa: E731
    if subject_name not in ("", " "):
        rows, p = determine(owner([subject_name]), attribute_name, factor)
        if p > best:
            adopted, best = rows, p
    rows, p = determine(owner(so_far), attribute_name, factor)
    if p > best:
        adopted, best = rows, p
        for n in reversed(so_far):
            pr = adopted[adopted["ENTITY_TYPE_NAME"] == n]
            if len(pr):
                adopted = pr
                break
    if not len(adopted):
        rows, p = determine(attrs, attribute_name, 1.0)
        if p > best:
            adopted, best = rows, p
    found = []
    for _, r in adopted.iterrows():
        owner_name, name = str(r["ENTITY_TYPE_NAME"]), str(r["ENTITY_ATTR_NAME"])
        label = name if missing(r["ENTITY_ATTR_NAME_LOCALE"]) else str(r["ENTITY_ATTR_NAME_LOCALE"])
        found.append((owner_name, name, label, owner_name.upper() + "_" + name.upper(), best))
    return found[:1], best


# ---------------------------------------------------------------------------------------------
# Schemas and terms.


def chinook_schema():
    from kestrum.modules.nlp.models import DbConnector
    from kestrum.modules.nlp.nlp_chat_logic import grellin

    connector = DbConnector(database_alias="chinook", database_server_type="Sqlite",
                            database_name=str(REPO / "tests" / "data" / "chinook" / "Chinook_Sqlite.sqlite"))
    et, ea, er = grellin.grellin_data_model_from_db(connector)
    return et, ea, er


WORDS = ["sales", "stock", "vendor", "region", "price", "order", "item", "store", "client", "budget", "asset",
         "payment", "ledger", "supplier", "project", "task", "account", "contract", "invoice", "shipment"]


def generated_schema(seed=11):
    rng = random.Random(seed)
    types, attrs, rels = [], [], []
    for i in range(300):
        a, b = rng.sample(WORDS, 2)
        name = f"{a.title()}{b.title()}{i}"
        types.append((name, f"{a} {b} {i}"))
        for j in range(10):
            c, d = rng.sample(WORDS, 2)
            attrs.append((name, f"{a} {b} {i}", f"{c}_{d}_{j}", f"{c.title()} {d} {j}", "String"))
    names = [t[0] for t in types]
    for k in range(600):
        s, o = rng.sample(range(300), 2)
        rels.append((names[s], types[s][1], f"rel_{rng.choice(WORDS)}_{k}", f"rel {k}", names[o], types[o][1]))
    et = pd.DataFrame(types, columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_NAME_LOCALE"])
    ea = pd.DataFrame(attrs, columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME",
                                      "ENTITY_ATTR_NAME_LOCALE", "ATTRIBUTE_TYPE_NAME"])
    er = pd.DataFrame(rels, columns=["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_NAME_LOCALE",
                                     "ENTITY_RELATION_NAME", "ENTITY_RELATION_NAME_LOCALE", "OBJECT_ENTITY_TYPE_NAME",
                                     "OBJECT_ENTITY_TYPE_NAME_LOCALE"])
    return et, ea, er


def synonyms_for(et):
    from kestrum.modules.nlp.nlp_chat_logic import grellin

    packaged = grellin.initialize_synonyms("en", None)
    extra = [(t, f"{t.lower()} thing", "entity_type") for t in et["ENTITY_TYPE_NAME"].tolist()[:5]]
    extra += [("total", "total", "attribute_aggregate_modifier"), ("sum", "sum of", "attribute_aggregate_modifier")]
    rows = pd.DataFrame(extra, columns=["term", "synonym", "keyword_type"])
    return pd.concat([packaged[["term", "synonym", "keyword_type"]], rows], ignore_index=True)


def entity_terms(et, er, rng):
    names = et["ENTITY_TYPE_NAME"].tolist()
    labels = et["ENTITY_TYPE_NAME_LOCALE"].tolist()
    terms = []
    for k in range(50):
        tier = k % 6
        i = rng.randrange(len(names))
        if tier == 0:
            terms.append((names[i], []))                        # exact name (fuzzy 100)
        elif tier == 1:
            terms.append((labels[i] + "s", []))                 # fuzzy label
        elif tier == 2:
            terms.append((f"{names[k % 5].lower()} thing", []))  # synonym
        elif tier == 3:
            terms.append((labels[i].split()[0], []))            # word by word (or a miss)
        elif tier == 4:
            row = er.iloc[rng.randrange(len(er))]               # through a relation
            terms.append((row["OBJECT_ENTITY_TYPE_NAME"] + "s", [row["SUBJECT_ENTITY_TYPE_NAME"]]))
        else:
            terms.append(("zebra crossing", []))                # a miss
    return terms


def attribute_terms(ea, rng):
    terms = []
    for k in range(50):
        tier = k % 5
        r = ea.iloc[rng.randrange(len(ea))]
        if tier == 0:
            terms.append((r["ENTITY_TYPE_NAME"], r["ENTITY_ATTR_NAME"]))              # the subject's attribute
        elif tier == 1:
            terms.append((" ", str(r["ENTITY_ATTR_NAME_LOCALE"]).lower() + "s"))      # any attribute, fuzzy
        elif tier == 2:
            terms.append((r["ENTITY_TYPE_NAME"], "total " + str(r["ENTITY_ATTR_NAME_LOCALE"]).lower()))  # aggregate
        elif tier == 3:
            terms.append((r["ENTITY_TYPE_NAME"], str(r["ENTITY_ATTR_NAME_LOCALE"]) + " 20"))  # label and a value
        else:
            terms.append((r["ENTITY_TYPE_NAME"], "zebra crossing"))                   # a miss
    return terms


def subject_element(name):
    return ostrin.schema_subject_entity_type_class(schema_entity_type_name=name, schema_entity_type_var_name=name.upper(),
                                                   schema_entity_type_label=name, schema_entity_type_modifiers=[])


def run_native_entities(et, er, syn, terms):
    out = []
    for term, so_far in terms:
        subjects = [subject_element(n) for n in so_far]
        r = ostrin.determine_SO_entity_type_and_relation_in_schema(" ", term, [], subjects, [], et, er, syn, "Object")
        out.append((r[0].model_dump() if r[0] is not None else None,) + tuple(r[1:]))
    return out


def run_reference_entities(et, er, syn, terms):
    out = []
    for term, so_far in terms:
        subjects = [subject_element(n) for n in so_far]
        r = ref_entity_type_and_relation(" ", term, [], subjects, [], et, er, syn, "Object")
        out.append((r[0].model_dump() if r[0] is not None else None,) + tuple(r[1:]))
    return out


def run_native_attributes(ea, syn, terms):
    out = []
    for subject, term in terms:
        _, found, _, p = ostrin.determine_attribute_in_schema(subject, term, 0, None, ea, [], [], syn)
        out.append(([(e.schema_attribute_subject_name, e.schema_attribute_name, e.schema_attribute_label,
                      e.schema_attribute_var_name, e.match_probability) for e in found], p))
    return out


def run_reference_attributes(ea, syn, terms):
    return [ref_attribute(subject, term, ea, [], [], syn) for subject, term in terms]


def per_term_ms(fn, count, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best / count * 1e3


def measure(label, et, ea, er):
    rng = random.Random(5)
    syn = synonyms_for(et)
    ents = entity_terms(et, er, rng)
    attrs = attribute_terms(ea, rng)
    native_e, ref_e = run_native_entities(et, er, syn, ents), run_reference_entities(et, er, syn, ents)
    native_a, ref_a = run_native_attributes(ea, syn, attrs), run_reference_attributes(ea, syn, attrs)
    for i, (n, r) in enumerate(zip(native_e, ref_e)):
        if n != r:
            sys.exit(f"{label}: entity term {ents[i]!r} differs:\n  native    {n}\n  reference {r}")
    for i, (n, r) in enumerate(zip(native_a, ref_a)):
        if n[0] != [tuple(x) for x in r[0]] or n[1] != r[1]:
            sys.exit(f"{label}: attribute term {attrs[i]!r} differs:\n  native    {n}\n  reference {r}")
    found_e = sum(1 for r in native_e if r[0] and r[0]["schema_entity_type_name"] != " ")
    found_a = sum(1 for r in native_a if r[0])
    print(f"{label}: {len(et)} entity types, {len(ea)} attributes, {len(er)} relations; results equal "
          f"({found_e}/50 entity terms and {found_a}/50 attribute terms found)")
    ratios = []
    for name, native, reference in (
            ("determine_SO_entity_type_and_relation_in_schema",
             lambda: run_native_entities(et, er, syn, ents), lambda: run_reference_entities(et, er, syn, ents)),
            ("determine_attribute_in_schema",
             lambda: run_native_attributes(ea, syn, attrs), lambda: run_reference_attributes(ea, syn, attrs))):
        n_ms = per_term_ms(native, 50)
        r_ms = per_term_ms(reference, 50)
        ratios.append(r_ms / n_ms)
        print(f"  {name:50s} native {n_ms:8.3f} ms/term   reference {r_ms:8.3f} ms/term   x{r_ms / n_ms:6.1f}")
        # the aim on the generated schema: ten times the reference's speed
        runner.record(f"{label}: {name}", f"{n_ms:.3f} ms a term", r_ms / n_ms,
                      runner.Goal(at_least=10) if label == "generated" else runner.NOT_SLOWER)
    return ratios


def main():
    print("measuring", ostrin.__file__)
    measure("Chinook", *chinook_schema())
    ratios = measure("generated", *generated_schema())
    if min(ratios) < 10:
        print(f"note: below the 10x aim on the generated schema (x{min(ratios):.1f})")


if __name__ == "__main__":
    runner.main(main)
