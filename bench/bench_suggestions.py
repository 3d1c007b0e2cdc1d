"""Cost of the LLM-free suggestion paths against plain-Python forms of the same rules.

1. The native-syntax method (count 5, one seed) on a sample host model with relations (Order), and on a
   Chinook table (a connector entity over the introspected schema), reported with the share the entity
   adapter itself takes (its field and relation reads, which both ways make alike).
2. The recognised-vocabulary block of the packaged English synonyms table against its pandas form.

Both ways draw from the same seeded random stream, so their sentences are checked equal first.
Not a test. Run with `.venv/bin/python bench/bench_suggestions.py [rounds]` (default 200)."""
from __future__ import annotations

import importlib
import random
import statistics
import time

import runner
from sample_host import seeded_sample_host

KELVANE = "kestrum.modules.nlp.nlp_agentic_logic.kelvane"


# ------------------------------------------------------------------ plain-Python forms of the rules

def py_candidates(kelvane, table, term, kind, locale):
    def rows(t):
        if t is None:
            return []
        return t[(t["term"] == term) & (t["keyword_type"] == kind)]["synonym"].tolist()
    found = rows(table)
    if found or locale == "en":
        return found
    return rows(kelvane._load_synonyms_df("en"))


def py_terms(table, kind):
    if table is None:
        return []
    return list(dict.fromkeys(table[table["keyword_type"] == kind]["term"].tolist()))


def py_plural(label, locale):
    if not label:
        return label
    if " " not in label and not label.isalpha():
        return label
    pieces = label.split(" ")
    word = pieces[-1]
    if not word.isalpha():
        return label
    lower = word.lower()
    if locale == "es":
        word += "s" if lower[-1] in "aeiou" else "es"
    elif lower.endswith("y") and (len(lower) < 2 or lower[-2] not in "aeiou"):
        word = word[:-1] + "ies"
    elif lower.endswith(("s", "x", "z", "ch", "sh")):
        word += "es"
    else:
        word += "s"
    pieces[-1] = word
    return " ".join(pieces)


def py_sentence(kelvane, subject, locale):
    entity = kelvane._as_identified_entity(subject)
    config = kelvane.dw_obtain_config()
    table = kelvane._load_synonyms_df(locale)
    tr = lambda text: kelvane._(text, locale=locale)

    def pick(term, kind):
        c = py_candidates(kelvane, table, term, kind, locale)
        return random.choice(c) if c else None

    def first(term, kind, fallback):
        c = py_candidates(kelvane, table, term, kind, locale)
        return c[0] if c else fallback

    action_term = random.choice(kelvane._NATIVE_SUGGESTION_ACTION_TERMS)
    action_word = pick(action_term, "action_to_execute") or action_term
    chart_word = None
    if action_term == "chart":
        terms = py_terms(table, "chart_type")
        if terms:
            chart_term = random.choice(terms)
            chart_word = pick(chart_term, "chart_type") or chart_term
    limit_word, descending = None, True
    if random.random() < config.getfloat("nlp", "kelvane_limit_operand_probability", fallback=0.3):
        terms = py_terms(table, "limit_operand")
        if terms:
            limit_term = random.choice(terms)
            limit_word = pick(limit_term, "limit_operand") or limit_term
            descending = limit_term in kelvane._DESCENDING_LIMIT_TERMS
    n = random.randint(0, config.getint("nlp", "native_maximum_related_models_to_suggest", fallback=2))
    related, current, already = [], entity, {entity}
    while len(related) < n:
        options = [e for e in current.related_entities() if e not in already]
        if not options:
            break
        current = random.choice(options)
        related.append(current)
        already.add(current)
    max_c = config.getint("nlp", "native_maximum_models_categorical_fields_to_suggest", fallback=2)
    max_n = config.getint("nlp", "native_maximum_models_numeric_fields_to_suggest", fallback=2)
    cats, nums = [], []

    def prefer(fields):
        kept = [f for f in fields if f.name not in kelvane._TIMESTAMPED_MODEL_FIELD_NAMES]
        return kept or fields

    for e in [entity] + related:
        for pool, cap, out in ((prefer(e.categorical_fields()), max_c, cats), (prefer(e.numeric_fields()), max_n, nums)):
            for f in random.sample(pool, min(len(pool), cap)):
                label = f.label(locale)
                if label not in out:
                    out.append(label)
    if not cats and not nums and not related:
        return None
    conj = first("and", "conjunction_operand", "and")
    the, all_ = tr("the"), tr("all")
    model = py_plural(entity.label(locale), locale)
    mentions = [py_plural(e.label(locale), locale) for e in related] + cats + nums
    and_clause = " ".join(f"{conj} {the} {m}" for m in mentions)
    quant = f"{limit_word} 10 {model}" if limit_word else model
    action = action_word[:1].upper() + action_word[1:].lower()
    if action_term == "chart" and chart_word:
        noun = first("chart_modifier", "object_modifier", "chart")
        if limit_word:
            lead = tr("for the") if mentions else tr("of the")
        else:
            lead = (tr("for all") if mentions else tr("of all")) + " " + the
        sentence = f"{action} {tr('a')} {chart_word} {noun} {lead} {quant}"
    else:
        sentence = f"{action} {the if limit_word else all_ + ' ' + the} {quant}"
    if and_clause:
        sentence += " " + and_clause
    clauses, link = [], f" {conj} {the} "
    if cats:
        clauses.append(f"{first('group', 'group_type', 'grouping')} {the} " + link.join(cats))
    if limit_word and nums:
        key = "descending" if descending else "ascending"
        word = first(key, "order_type", key)
        clauses.append(f"{first('order', 'order_type', 'ordering')} {the} " + link.join(f"{word} {x}" for x in nums))
    if clauses:
        sentence += ", " + ", ".join(clauses)
    return sentence + "."


def py_native(kelvane, subject, count, locale):
    entity = kelvane._as_identified_entity(subject)
    out = []
    for _ in range(count):
        text = py_sentence(kelvane, entity, locale)
        if text:
            out.append({"category": "native_syntax", "text": text})
    return out


def py_vocabulary(kelvane, locale):
    table = kelvane._load_synonyms_df(locale)
    if table is None:
        return ""
    lines = []
    for kind in ("action_to_execute", "limit_operand", "comparison_operand", "order_type", "conjunction_operand",
                 "group_type", "attribute_aggregate_modifier", "special_date_operand"):
        rows = table[table["keyword_type"] == kind]
        if rows.empty:
            continue
        entries = [f"{term} = [{', '.join(sorted(set(group['synonym'])))}]"
                   for term, group in sorted(rows.groupby("term"), key=lambda kv: kv[0])]
        lines.append(f"- {kind}: " + "; ".join(entries))
    if not lines:
        return ""
    header = kelvane._load_synonym_vocabulary(locale).split("\n", 1)[0]
    return header + "\n" + "\n".join(lines)


# ------------------------------------------------------------------------------------------- the bench

def seeded(fn, seed):
    def run():
        random.seed(seed)
        return fn()
    return run


def adapter_share(entity, rounds):
    """Seconds one sentence spends in the adapter (its fields, relations and labels)."""
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        entity.categorical_fields()
        entity.numeric_fields()
        for related in entity.related_entities()[:1]:
            related.categorical_fields()
            related.numeric_fields()
        entity.label("en")
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main(rounds: int) -> int:
    work, _ = seeded_sample_host("kestrum-bench-suggestions-")
    from corvane_framework import sample_data

    kelvane = importlib.import_module(KELVANE)
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    from pathlib import Path

    from kestrum.modules.nlp.models import DbConnector

    chinook_file = Path(__file__).resolve().parent.parent / "tests" / "data" / "chinook" / "Chinook_Sqlite.sqlite"
    connector = DbConnector(eid=990001, database_alias="chinook_bench", database_server_type="Sqlite",
                            database_name=str(chinook_file))
    with runner.quiet():
        kelvane._load_synonyms_df("en")
        schema = grellin.grellin_data_model_from_db_cached(connector, ttl_seconds=3600)
    track = kelvane._ConnectorEntity("Track", *schema)
    ok = True
    for figure, subject in (("native-syntax method, host model Order (count 5)", sample_data.Order),
                            ("native-syntax method, Chinook Track (count 5)", track)):
        ways = {"ours": seeded(lambda s=subject: kelvane._generate_native_syntax_suggestions(s, 5, "en"), 7),
                "plain Python": seeded(lambda s=subject: py_native(kelvane, s, 5, "en"), 7)}
        times = runner.measure(figure, ways, rounds, unit="us", goal=runner.Goal(at_least=3.0))
        if times is None:
            ok = False
            continue
        entity = kelvane._as_identified_entity(subject)
        share = adapter_share(entity, rounds) * 5
        print(f"  the entity adapter's share: about {share * 1e6:.0f} us of {times['ours'] * 1e6:.0f} us "
              f"({100 * share / times['ours']:.0f}%), made alike by both ways", flush=True)
    ways = {"ours": lambda: kelvane._load_synonym_vocabulary("en"), "pandas": lambda: py_vocabulary(kelvane, "en")}
    if runner.measure("vocabulary block, packaged English table", ways, rounds, unit="us",
                      goal=runner.Goal(at_least=5.0)) is None:
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    runner.main(main, 200)
