"""The composition's fast ways, warm, beside the reference ways in the same run: identifier quoting kept
per kind of preparer against SQLAlchemy's preparer asked at every quote (its quote and quote_identifier
replaced by forwarding functions, which the kept names are never taken for), and the select list's
summary step run directly against the parser's step called through Python (replaced by a forwarding
method). Both ways are checked equal first: whole answers of the table questions (commands, frames, stored
answers, page; see runner.py), then timed interleaved with the phases' self times; then the
quoting alone, per parse a new dialect of the host's kind quoting the names a composition quotes.

The other steps of this round have no reference way left to switch to (the empty attributes table no
longer made, the keyword finders' kept answers, the WHERE values' ASCII text steps, the blank lines
collapsed in C++, a file-backed synonyms table's rows kept by lower-cased synonym): bench_pipeline.py
before and after shows them.

Not a test. Run with `.venv/bin/python bench/bench_where_compose.py [runs]` (default 100 per question and
way)."""
from __future__ import annotations

import importlib

import runner
from runner import AnswerHarness, print_report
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

    report = runner.compare_answers(harness, reference, runs)
    if report is None:
        return 1
    print_report(report, runs)

    # The quoting alone: a new dialect per parse, as the host's is made for each.
    dialect_type = type(engine.dialect)
    quote_name = ostrin._quote_sql_identifier_if_reserved

    def parse_quotes():
        dialect = dialect_type(paramstyle="named")
        return [quote_name(n, dialect=dialect) for n in NAMES + ALIASES]

    times = runner.measure(f"quoting {len(NAMES) + len(ALIASES)} names with a new {dialect_type.__name__}",
                           {"now": parse_quotes, "reference": parse_quotes}, 10 * runs,
                           setup=runner.switch(reference), what="quoted names")
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main, 100)
