"""Cost of the work around the answering phases, warm, answers of the new ways interleaved with answers of
the reference ways in the same run: the settings files and synonyms tables checked once per answer
(tamberl's settings scope, opened by the answering entry) against a check at every read; the connector
registry's emptiness read on a pooled DBAPI connection against the read through a Connection; a later
rung's module found missing looked for again only when the import system could find it now against an
import at each look; a line the host's own dw_log drops not handed to it (quavel, grellin, calvet) against
every line handed over (a forwarding function bound in their place); a sentence's first answer recorded on
a pooled DBAPI connection of the host's SQLite engine against the same statements on a Connection (the
host's allocate_eids replaced by a forwarding function). Per question it prints the median total and the self time of the phases
bench_pipeline.py times (glue = total minus phases) for both ways, and the ratio of the total - floor.
The answers of both ways are checked equal first: the commands, the result frames, the stored answers
column by column (but their eids and dates) and the view HTML (its runs of four or more digits, eids
among them, read as the same; its random parts made the same for both ways).

Not a test. Run with `.venv/bin/python bench/bench_glue.py [runs]` (default 100 per question and way)."""
from __future__ import annotations

import importlib

import runner
from runner import AnswerHarness, run_and_report
from sample_host import seeded_sample_host


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-glue-")
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    harness = AnswerHarness(engine)
    logging_modules = [importlib.import_module(name) for name in (
        "kestrum.modules.nlp.nlp_chat_logic.quavel", "kestrum.modules.nlp.nlp_chat_logic.grellin",
        "kestrum.modules.nlp.nlp_agentic_logic.calvet")]
    bound_logs = [module.dw_log for module in logging_modules]
    host_models = importlib.import_module("corvane_framework.models")
    allocate_eids = host_models.allocate_eids

    def forwarding(fn):
        return lambda *args, **kwargs: fn(*args, **kwargs)

    forwarding_logs = [forwarding(fn) for fn in bound_logs]
    forwarding_allocate = forwarding(allocate_eids)
    begin_settings_answer = tamberl._begin_settings_answer
    missing_modules = quavel._missing_modules

    kept_read = {}

    def reference(on):
        """The reference ways: no settings scope (every read checks the files), the registry's
        emptiness check through a Connection (its kept plain form withdrawn, put back after), a
        later rung's missing module imported again at each look, every log line handed to the host's
        dw_log, and a first answer's statements on a Connection."""
        kept = getattr(tamberl, "_no_connectors_read", None)
        for module, bound, forwarder in zip(logging_modules, bound_logs, forwarding_logs):
            module.dw_log = forwarder if on else bound
        host_models.allocate_eids = forwarding_allocate if on else allocate_eids
        if on:
            quavel._missing_modules = None
            tamberl.__dict__.pop("_begin_settings_answer", None)
            if kept is not None and kept[3] is not None:
                kept_read["form"] = kept
                tamberl._no_connectors_read = (kept[0], kept[1], kept[2], None)
        else:
            quavel._missing_modules = missing_modules
            tamberl._begin_settings_answer = begin_settings_answer
            if kept is not None and kept[3] is None and "form" in kept_read:
                tamberl._no_connectors_read = kept_read["form"]

    return run_and_report(harness, reference, runs)


if __name__ == "__main__":
    runner.main(main, 100)
