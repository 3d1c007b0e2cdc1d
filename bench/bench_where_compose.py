"""The composition's fast ways, warm, beside the reference ways in the same run: identifier quoting kept
per kind of preparer against SQLAlchemy's preparer asked at every quote (its quote and quote_identifier
replaced by forwarding functions, which the kept names are never taken for), and the select list's
summary step run directly against the parser's step called through Python (replaced by a forwarding
method). Both ways are checked equal first: whole answers of the table questions (commands, frames, stored
answers, page; see interleaved_answers.py), then timed interleaved with the phases' self times; then the
quoting alone, per parse a new dialect of the host's kind quoting the names a composition quotes.

The other steps of this round have no reference way left to switch to (the empty attributes table no
longer made, the keyword finders' kept answers, the WHERE values' ASCII text steps, the blank lines
collapsed in C++, a file-backed synonyms table's rows kept by lower-cased synonym): bench_pipeline.py
before and after shows them.

Not a test. Run with `.venv/bin/python bench/bench_where_compose.py [runs]` (default 100 per question and
way)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time
from collections import defaultdict

from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import seeded_sample_host

# The names a composition of the table questions quotes, and aliases.
NAMES = ["Customer", "Country", "CustomerId", "Invoice", "Total", "InvoiceId", "customer__eid", "BillingCountry",
         "FirstName", "order", "group", "cw_eid"]
ALIASES = ["Customer", "Country", "Total(SUM)", "Customer (count)"]


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-where-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    from sqlalchemy.sql.compiler import IdentifierPreparer
    own_quote, own_quote_identifier = IdentifierPreparer.quote, IdentifierPreparer.quote_identifier
    own_summary = ostrin.QueryParser.identify_summary_function

    def quote(self, ident):
        return own_quote(self, ident)

    def quote_identifier(self, value):
        return own_quote_identifier(self, value)

    def summary(self, modifiers, synonyms):
        return own_summary(self, modifiers, synonyms)

    def reference(on):
        IdentifierPreparer.quote = quote if on else own_quote
        IdentifierPreparer.quote_identifier = quote_identifier if on else own_quote_identifier
        ostrin.QueryParser.identify_summary_function = summary if on else own_summary

    stderr = quiet_stderr()
    try:
        report = harness.compare(reference, runs, stderr)
        if report is None:
            return 1
    finally:
        reference(False)
        sys.stderr = stderr

    # The quoting alone: a new dialect per parse, as the host's is made for each.
    dialect_type = type(engine.dialect)
    quote_name = ostrin._quote_sql_identifier_if_reserved

    def parse_quotes():
        dialect = dialect_type(paramstyle="named")
        return [quote_name(n, dialect=dialect) for n in NAMES + ALIASES]

    made = {}
    for on in (True, False):
        reference(on)
        made[on] = parse_quotes()
    reference(False)
    if made[True] != made[False]:
        print("the quoted names differ between the ways", file=sys.stderr)
        return 1
    spent = defaultdict(list)
    for i in range(20 * runs):
        on = bool(i % 2) if (i // 2) % 2 else not (i % 2)
        reference(on)
        started = time.perf_counter()
        parse_quotes()
        spent[on].append(time.perf_counter() - started)
    reference(False)
    print_report(report, runs)
    new, ref = statistics.median(spent[False]), statistics.median(spent[True])
    print(f"quoting {len(NAMES) + len(ALIASES)} names with a new {dialect_type.__name__}: {new * 1e6:.1f} us, "
          f"reference {ref * 1e6:.1f} us, ratio {ref / new:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100))
