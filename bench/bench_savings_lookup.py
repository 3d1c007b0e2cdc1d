"""The savings report module lookup of a native answer's card, while that module is not installed: the
badge numbers and the support content an answer's result card makes (both ask for the savings of the
action), inside an answer's settings scope (the package folders looked at once for the answer) beside the
same calls outside one (the folders looked at by every call, as each call did before). Results are checked
equal first; the two ways are measured interleaved.

Not a test. Run with `.venv/bin/python bench/bench_savings_lookup.py [runs]` (default 3000)."""
from __future__ import annotations

import sys

import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik
import kestrum.modules.nlp.platform.tamberl as tamberl
import runner

VARRICK = "kestrum.modules.nlp.nlp_agentic_logic.varrick"
ENTRIES = [{"svo_name": "customers", "schema_name": "Customer", "schema_label": "Customer", "match_probability": 100},
           {"svo_name": "Germany", "schema_name": "Customer.Country", "schema_label": "Country",
            "match_probability": 100}]


def card_calls():
    return (sorvik._compose_database_reference_content(None, 0.0, per_entity_probabilities=ENTRIES,
                                                       action_to_execute="query"),
            sorvik.compute_native_answer_badge_metrics(0.0, per_entity_probabilities=ENTRIES,
                                                       action_to_execute="query"))


def calls(in_answer: bool):
    token = tamberl._begin_settings_answer() if in_answer else None
    try:
        return card_calls()
    finally:
        if token is not None:
            tamberl._dw_config_answer_var.reset(token)


def main(runs: int) -> int:
    if VARRICK in sys.modules:
        print("the savings report module is loaded: nothing to measure")
        return 0
    runner.hide_module(VARRICK)  # the lookup of a savings report module that is not installed
    calls(False)
    times = runner.measure("card support and badge numbers",
                           {"inside an answer (folders looked at once)": lambda: calls(True),
                            "looking at them at every call": lambda: calls(False)},
                           runs, order="AB", saved=True, quieted=False,
                           what="card's support content or badge numbers")
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main, 3000)
