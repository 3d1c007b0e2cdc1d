"""The savings report module lookup of a native answer's card, while that module is not installed: the
badge numbers and the support content an answer's result card makes (both ask for the savings of the
action), inside an answer's settings scope (the package folders looked at once for the answer) beside the
same calls outside one (the folders looked at by every call, as each call did before). Results are checked
equal first; the two ways are measured interleaved.

Not a test. Run with `.venv/bin/python bench/bench_savings_lookup.py [runs]` (default 3000)."""
from __future__ import annotations

import statistics
import sys
import time

import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik
import kestrum.modules.nlp.platform.tamberl as tamberl

VARRICK = "kestrum.modules.nlp.nlp_agentic_logic.varrick"
ENTRIES = [{"svo_name": "customers", "schema_name": "Customer", "schema_label": "Customer", "match_probability": 100},
           {"svo_name": "Germany", "schema_name": "Customer.Country", "schema_label": "Country",
            "match_probability": 100}]


def card_calls():
    return (sorvik._compose_database_reference_content(None, 0.0, per_entity_probabilities=ENTRIES,
                                                       action_to_execute="query"),
            sorvik.compute_native_answer_badge_metrics(0.0, per_entity_probabilities=ENTRIES,
                                                       action_to_execute="query"))


def timed(in_answer: bool):
    token = tamberl._begin_settings_answer() if in_answer else None
    try:
        start = time.perf_counter()
        result = card_calls()
        return time.perf_counter() - start, result
    finally:
        if token is not None:
            tamberl._dw_config_answer_var.reset(token)


def main(runs: int) -> int:
    if VARRICK in sys.modules:
        print("the savings report module is installed: nothing to measure")
        return 0
    timed(False)
    fast_result, slow_result = timed(True)[1], timed(False)[1]
    if fast_result != slow_result:
        print("the card's support content or badge numbers differ")
        return 1
    fast, slow = [], []
    for _ in range(runs):
        fast.append(timed(True)[0])
        slow.append(timed(False)[0])
    f, s = statistics.median(fast), statistics.median(slow)
    print(f"card support and badge numbers: {f * 1e6:.2f} us inside an answer (folders looked at once), "
          f"{s * 1e6:.2f} us looking at them at every call; saved {(s - f) * 1e6:.2f} us, ratio {s / f:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000))
