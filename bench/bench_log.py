"""Cost of the host's dw_log for a dropped and for a printed line, next to the form that reads the
level from the settings on every call, measured side by side in one run. A dropped line should cost
about as much as a plain Python function call with the same arguments (the floor, printed too).

Run with `make bench`."""
from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile
import timeit

from corvane_framework.utils import _log
from corvane_framework.utils.tamberl import dw_obtain_config

import runner


def reference_dw_log(relevance, *values, text_color=None) -> None:
    """The reference: the level read through the settings reader at every call."""
    try:
        try:
            up_to = float(dw_obtain_config().get("logging", "log_up_to_relevance", fallback="1"))
        except (ValueError, TypeError):
            up_to = 1.0
        if float(relevance) > up_to:
            return
        print(f"[{relevance}] " + " ".join(_log._as_text(v) for v in values), file=sys.stderr, flush=True)
    except Exception:
        pass


def floor(relevance, *values, text_color=None) -> None:
    return None


def per_call(func, number, repeat=7):
    return min(timeit.repeat(func, number=number, repeat=repeat)) / number


def outputs(func):
    stream = io.StringIO()
    with contextlib.redirect_stderr(stream):
        func(2, "a trace line", {"rows": 3})
        func(1, "an error", ValueError("bad value"))
    return stream.getvalue()


def main():
    payload = {"table": "Track", "rows": list(range(20))}
    with tempfile.TemporaryDirectory() as folder:
        previous = os.getcwd()
        os.chdir(folder)
        try:
            os.environ["CORVANE_NLP_LOG_LEVEL"] = "1"
            if outputs(_log.dw_log) != outputs(reference_dw_log):
                print("dw_log and the reference print different lines", file=sys.stderr)
                return 1
            dropped = per_call(lambda: _log.dw_log(2, "trace:", payload), 200_000)
            dropped_ref = per_call(lambda: reference_dw_log(2, "trace:", payload), 5_000)
            call = per_call(lambda: floor(2, "trace:", payload), 200_000)
            with open(os.devnull, "w") as null, contextlib.redirect_stderr(null):
                printed = per_call(lambda: _log.dw_log(1, "error:", payload), 20_000)
                printed_ref = per_call(lambda: reference_dw_log(1, "error:", payload), 5_000)
        finally:
            os.chdir(previous)
            os.environ.pop("CORVANE_NLP_LOG_LEVEL", None)
    print("dw_log, level 1 (each figure per call, best of 7):")
    print(f"  dropped line (relevance 2)            : {dropped * 1e9:9.0f} ns")
    print(f"  dropped, level read at every call     : {dropped_ref * 1e9:9.0f} ns   ratio {dropped_ref / dropped:.0f}x")
    print(f"  plain function call, same arguments   : {call * 1e9:9.0f} ns   dropped line / call {dropped / call:.1f}x")
    print(f"  printed line (to /dev/null)           : {printed * 1e6:9.2f} us")
    print(f"  printed, level read at every call     : {printed_ref * 1e6:9.2f} us   ratio {printed_ref / printed:.1f}x")
    runner.record("dropped line (relevance 2), best of 7", f"{dropped * 1e9:.0f} ns", dropped_ref / dropped)
    runner.record("dropped line over a plain function call", f"{dropped / call:.1f}x", goal=None)
    runner.record("printed line (to /dev/null), best of 7", f"{printed * 1e6:.2f} us", printed_ref / printed)
    return 0


if __name__ == "__main__":
    runner.main(main)
