"""Fixtures of the text-similarity tests: a small deterministic sentence model, stand-ins for the
deliverables reached at call time (ostrin, and grellin until it is built), fresh module state."""
from __future__ import annotations

import hashlib
import sys
import types

import numpy as np
import pytest

from kestrum.modules.nlp.nlp_chat_logic import oskarn
from kestrum.modules.nlp.platform import halvik

from hub_models import use_hub_cache


class FakeSentenceModel:
    """Same `encode` as a sentence-transformers model: unit float32 rows. Texts listed in `vectors`
    get those vectors (normalised); any other text a stable pseudo-random one."""

    def __init__(self, name_or_path, vectors=None, dim=8):
        self.name_or_path = name_or_path
        self.vectors = vectors if vectors is not None else {}
        self.dim = dim
        self.encoded: list[list[str]] = []

    def encode(self, texts, convert_to_numpy=False, normalize_embeddings=False, show_progress_bar=True):
        assert convert_to_numpy and normalize_embeddings and not show_progress_bar
        texts = list(texts)
        self.encoded.append(texts)
        rows = []
        for t in texts:
            if t in self.vectors:
                v = np.asarray(self.vectors[t], dtype=np.float64)
            else:
                seed = int.from_bytes(hashlib.sha256(t.encode()).digest()[:4], "little")
                v = np.random.default_rng(seed).standard_normal(self.dim)
            v = np.pad(v, (0, max(0, self.dim - len(v))))
            rows.append((v / np.linalg.norm(v)).astype(np.float32))
        return np.stack(rows)


class FakeLibrary(types.ModuleType):
    def __init__(self):
        super().__init__("sentence_transformers")
        self.loads: list[str] = []
        self.vectors: dict = {}
        self.fail: BaseException | None = None
        self.models: list[FakeSentenceModel] = []
        library = self

        class SentenceTransformer(FakeSentenceModel):
            def __init__(self, name_or_path):
                library.loads.append(name_or_path)
                if library.fail is not None:
                    raise library.fail
                super().__init__(name_or_path, library.vectors)
                library.models.append(self)

        self.SentenceTransformer = SentenceTransformer


@pytest.fixture
def clean_state(monkeypatch):
    """Empty caches and no remembered model failure, restored afterwards."""
    monkeypatch.setattr(oskarn, "_label_embedding_cache", {})
    monkeypatch.setattr(oskarn, "_query_embedding_cache", {})
    monkeypatch.setattr(oskarn, "_model_failed_at", None)
    monkeypatch.setattr(halvik, "_sentence_model_cache", {})


@pytest.fixture
def fake_library(monkeypatch, clean_state, tmp_path):
    """A fake sentence-transformers library in sys.modules and an empty hub cache, offline."""
    library = FakeLibrary()
    monkeypatch.setitem(sys.modules, "sentence_transformers", library)
    use_hub_cache(monkeypatch, tmp_path / "hub", offline=True)
    return library


@pytest.fixture
def stand_in_ostrin(monkeypatch, log_fixture_modules):
    """ostrin's primitives as documented: best_text_match over the fuzzy scorer, the name
    normaliser and a word-percentage recorder."""
    # Deliverables that bind ostrin's names at load are loaded with the real ostrin first (the log
    # fixture loads them, and would otherwise load them against this stand-in): log_fixture_modules.
    module = types.ModuleType("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    module.calls = []

    def best_text_match(text, texts, threshold):
        module.calls.append(("best_text_match", text, list(texts), threshold))
        text = text.strip()
        if not texts or not text:
            return False, "", 0
        scores = [round(s * 100) for s in oskarn.dw_fuzzy_text_scores(text, list(texts))]
        best = max(range(len(texts)), key=lambda i: scores[i])
        matched = scores[best] >= threshold
        return matched, texts[best] if matched else None, scores[best]

    def normalize(name):
        return name.lower().replace("_", "")

    def percentage(words_to_find, in_these_words, threshold):
        module.calls.append(("percentage", words_to_find, in_these_words, threshold))
        wanted = words_to_find.lower().split()
        have = set(in_these_words.lower().split())
        return 100 * sum(w in have for w in wanted) / len(wanted) if wanted else 0

    module.best_text_match = best_text_match
    module._normalize_entity_type_name_for_matching = normalize
    module.dw_words_within_other_words_percentage = percentage
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


@pytest.fixture
def schema_names(monkeypatch):
    """grellin's name helpers: the real ones when grellin is built, else documented stand-ins."""
    try:
        from kestrum.modules.nlp.nlp_chat_logic import grellin  # noqa: F401
        return grellin
    except ImportError:
        pass
    import re

    module = types.ModuleType("kestrum.modules.nlp.nlp_chat_logic.grellin")

    def humanize(name):
        text = str(name).replace("_", " ")
        text = re.sub(r"([a-z0-9])([A-Z])", r"\1 \2", text)
        return " ".join(w.capitalize() for w in text.split())

    def sensitive(name):
        return any(k in str(name).lower() for k in ("password", "secret", "token", "api_key"))

    module._humanize_name = humanize
    module._is_sensitive_field_name = sensitive
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module
