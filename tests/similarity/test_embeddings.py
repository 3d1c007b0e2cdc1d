"""The embedding service (caches, bound, back-off) and the sentence model resolution behind it."""
import threading
import time

import numpy as np
import pytest

from kestrum.modules.nlp.nlp_chat_logic import oskarn
from kestrum.modules.nlp.platform import halvik

DEFAULT = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"


def test_distinct_texts_encoded_once_in_order(fake_library):
    m = oskarn.dw_embed_texts(["a", "b", "a", 7])
    assert m.dtype == np.float32 and m.shape == (4, 8)
    assert np.array_equal(m[0], m[2]) and np.allclose(np.linalg.norm(m, axis=1), 1)
    assert fake_library.models[0].encoded == [["a", "b", "7"]]
    m[0] = 0  # the result holds copies
    assert oskarn._label_embedding_cache["a"].any() and "7" in oskarn._label_embedding_cache
    oskarn.dw_embed_texts(["Total", "total"], cache="Query")  # not exactly "query": the label cache
    assert {"Total", "total"} <= set(oskarn._label_embedding_cache) and not oskarn._query_embedding_cache
    assert fake_library.loads == [DEFAULT]


def test_empty_texts_need_no_model(fake_library):
    fake_library.fail = OSError("broken")
    m = oskarn.dw_embed_texts([])
    assert m.shape == (0, 0) and m.dtype == np.float32 and fake_library.loads == []


@pytest.mark.parametrize("new, kept", [(48, 2048), (49, 49)])
def test_query_cache_bound(fake_library, new, kept):
    vector = np.ones(8, dtype=np.float32) / np.sqrt(8)
    oskarn._query_embedding_cache.update({f"old {i}": vector for i in range(2000)})
    oskarn.dw_embed_texts([f"new {i}" for i in range(new)] + ["old 1"], cache="query")
    assert len(oskarn._query_embedding_cache) == kept
    assert ("old 0" in oskarn._query_embedding_cache) == (kept == 2048)


@pytest.mark.parametrize("cache, store, bound", [
    ("query", "_query_embedding_cache", "_QUERY_EMBEDDING_CACHE_MAX_ENTRIES"),
    ("label", "_label_embedding_cache", "_LABEL_EMBEDDING_CACHE_MAX_ENTRIES"),
])
def test_each_cache_stays_within_its_bound(fake_library, monkeypatch, cache, store, bound):
    monkeypatch.setattr(oskarn, bound, 100)
    for batch in range(6):
        texts = [f"text {batch} {i}" for i in range(30)]
        rows = oskarn.dw_embed_texts(texts, cache=cache)
        assert len(getattr(oskarn, store)) <= 100
        # a text's row is its encoding whether it was kept or not
        assert np.array_equal(rows, oskarn.dw_embed_texts(texts, cache=cache))


def test_one_big_query_call_then_the_next_empties(fake_library):
    oskarn.dw_embed_texts([f"q{i}" for i in range(3000)], cache="query")
    assert len(oskarn._query_embedding_cache) == 3000
    oskarn.dw_embed_texts(["q1", "fresh"], cache="query")
    assert list(oskarn._query_embedding_cache) == ["fresh"]
    oskarn._label_embedding_cache.update({f"l{i}": np.zeros(8, np.float32) for i in range(5000)})
    oskarn.dw_embed_texts(["label"])
    assert len(oskarn._label_embedding_cache) == 5001


def test_back_off_after_a_failed_load(fake_library, monkeypatch, dw_log):
    now = [1000.0]
    monkeypatch.setattr(oskarn, "monotonic", lambda: now[0])
    fake_library.fail = OSError("disk on fire")
    oskarn._label_embedding_cache["cached"] = np.ones(8, np.float32)
    assert oskarn.dw_embed_texts(["x"]) is None
    assert oskarn._model_failed_at == 1000.0 and len(fake_library.loads) == 1
    failures = [c for c in dw_log.calls if "could not be loaded" in str(c)]
    assert len(failures) == 1 and failures[0][0] == 1 and isinstance(failures[0][2], OSError)
    logged = len(dw_log.calls)
    fake_library.fail = None
    now[0] = 1299.9
    assert oskarn.dw_embed_texts(["x"]) is None and len(fake_library.loads) == 1
    assert oskarn.dw_embed_texts(["cached"]).shape == (1, 8)  # cached texts need no model
    assert len(dw_log.calls) == logged  # the back-off answers silently
    now[0] = 1300.0
    assert oskarn.dw_embed_texts(["x"]).shape == (1, 8) and len(fake_library.loads) == 2
    assert oskarn._get_model() is fake_library.models[0]


def test_encode_failure_propagates_without_back_off(fake_library, monkeypatch):
    def broken(model, texts):
        raise ValueError("encode failed")
    monkeypatch.setattr(oskarn, "_encode", broken)
    with pytest.raises(ValueError):
        oskarn.dw_embed_texts(["x"])
    assert oskarn._model_failed_at is None and not oskarn._label_embedding_cache


def test_model_resolution_from_the_local_hub_cache(fake_library, tmp_path, dw_log):
    commit = "0123456789abcdef0123456789abcdef01234567"
    snapshot = tmp_path / "hub" / "models--sentence-transformers--paraphrase-multilingual-MiniLM-L12-v2" / "snapshots" / commit
    snapshot.mkdir(parents=True)
    (snapshot.parent.parent / "refs").mkdir()
    (snapshot.parent.parent / "refs" / "main").write_text(commit)
    assert halvik.resolve_local_sentence_model(DEFAULT) == str(snapshot)
    assert dw_log.calls == []
    model = halvik.get_sentence_transformer_model()
    assert fake_library.loads == [str(snapshot)] and halvik.get_sentence_transformer_model(DEFAULT) is model
    assert dw_log.texts() == [f"Loading sentence-transformer model '{DEFAULT}'."]
    assert halvik.resolve_local_sentence_model("org/missing") == "org/missing"
    assert dw_log.calls[-1] == (1, "Model 'org/missing' is not in the local HuggingFace cache; it will be downloaded (requires internet).")


def test_failed_loads_are_retried_and_cache_nothing(fake_library, dw_log):
    fake_library.fail = RuntimeError("no internet")
    for _ in range(2):
        with pytest.raises(RuntimeError):
            halvik.get_sentence_transformer_model("org/m")
    assert halvik._sentence_model_cache == {}
    assert sum("Loading sentence-transformer model 'org/m'." in t for t in dw_log.texts()) == 2


def test_two_threads_one_load(fake_library):
    original = fake_library.SentenceTransformer
    started = threading.Event()

    class Slow(original):
        def __init__(self, name):
            started.set()
            time.sleep(0.2)
            super().__init__(name)
    fake_library.SentenceTransformer = Slow
    results = []
    threads = [threading.Thread(target=lambda: results.append(halvik.get_sentence_transformer_model("org/m")))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert fake_library.loads == ["org/m"] and results[0] is results[1]


def test_names_resolving_to_one_folder_load_twice(fake_library, monkeypatch):
    monkeypatch.setattr(halvik, "resolve_local_sentence_model", lambda name: "/models/same")
    a, b = halvik.get_sentence_transformer_model("org/a"), halvik.get_sentence_transformer_model("org/A")
    assert a is not b and fake_library.loads == ["/models/same", "/models/same"]
    assert set(halvik._sentence_model_cache) == {"org/a", "org/A"}
