"""What the three modules bind when they load, and the matcher core against its plain reference."""
from __future__ import annotations

import random
import subprocess
import sys

import pytest

PROBE = """
import sys
import kestrum.modules.nlp.nlp_chat_logic.lurrow as lurrow
import kestrum.modules.nlp.nlp_chat_logic.wendle as wendle
import kestrum.modules.nlp.nlp_chat_logic.cassow as cassow
import kestrum.modules.nlp.platform.tamberl as tamberl
import kestrum.modules.nlp.platform.orrin as orrin
loaded = [name for name in ("spacy", "pandas", "sqlalchemy") + tuple(
    "kestrum.modules.nlp.nlp_chat_logic." + m for m in ("vinsk", "ostrin", "grellin", "quavel", "sorvik"))
    if name in sys.modules]
assert loaded == [], loaded
for module in (lurrow, wendle):
    assert module.dw_log is tamberl.dw_log and module._ is orrin._
assert not hasattr(cassow, "dw_log") and not hasattr(cassow, "_")
assert wendle._module_to_models_cache is None and wendle._MODULE_TO_MODELS_TTL_SECONDS == 60
print("loaded cleanly")
"""


def test_modules_bind_only_the_log_and_translation_at_load(tmp_path):
    run = subprocess.run([sys.executable, "-c", PROBE], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "loaded cleanly" in run.stdout


def reference_match(sentence, terms):
    candidates = []
    for index, term in enumerate(terms):
        length = len(term)
        if length == 0:
            continue
        for start in range(len(sentence) - length + 1):
            if all(sentence[start + k] & term[k] for k in range(length)):
                candidates.append((index, start, start + length))
    candidates.sort(key=lambda c: (-(c[2] - c[1]), c[1]))
    taken, kept = set(), []
    for index, start, end in candidates:
        if not taken.intersection(range(start, end)):
            taken.update(range(start, end))
            kept.append((index, start, end))
    return sorted(kept, key=lambda c: c[1])


@pytest.mark.parametrize("seed", range(6))
def test_matcher_core_agrees_with_the_plain_algorithm(lurrow, seed):
    rng = random.Random(seed)
    words = ["a", "b", "c", "d", "é", "ß"]

    def forms():
        return sorted({rng.choice(words), rng.choice(words)})

    sentence = [forms() for _ in range(rng.randint(0, 25))]
    terms = [[forms() for _ in range(rng.randint(0, 4))] for _ in range(rng.randint(0, 40))]
    native = lurrow._match_prepared(lurrow._prepare_forms(sentence, terms))
    expected = reference_match([set(f) for f in sentence], [[set(f) for f in t] for t in terms])
    assert [tuple(c) for c in native] == expected
