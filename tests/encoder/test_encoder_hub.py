"""Models named by hub name and not cached: downloaded through the hub client into the cache, only the
files a sentence model needs; a failed download raises OSError and leaves no snapshot behind."""
import numpy as np
import pytest

import sentence_transformers
from sentence_transformers import SentenceTransformer

from hub_models import SMALL_MODEL, use_hub_cache

SENTENCE_MODEL_FILES = {
    "config.json", "config_sentence_transformers.json", "modules.json", "sentence_bert_config.json",
    "special_tokens_map.json", "tokenizer.json", "tokenizer_config.json", "vocab.txt", "model.safetensors",
    "1_Pooling/config.json",
}


def snapshot_files(root):
    return {str(p.relative_to(s)) for s in root.glob("models--*/snapshots/*") for p in s.rglob("*") if not p.is_dir()}


def snapshots(root):
    return list(root.glob("models--*/snapshots/*"))


@pytest.fixture
def empty_cache(tmp_path, monkeypatch, model):
    """An empty hub cache, online (the small model is loaded from the shared cache first, as a reference)."""
    root = tmp_path / "hub"
    use_hub_cache(monkeypatch, root, offline=False)
    return root


def test_a_name_not_cached_is_downloaded_once_with_only_the_model_files(empty_cache, model, monkeypatch):
    downloaded = SentenceTransformer(SMALL_MODEL)
    assert snapshot_files(empty_cache) == SENTENCE_MODEL_FILES
    assert np.array_equal(downloaded.encode(["list the albums"]), model.encode(["list the albums"]))
    # The second load finds the snapshot and sends nothing: offline, it loads the same.
    monkeypatch.setattr(sentence_transformers, "_download", lambda *a, **k: pytest.fail("downloaded again"))
    use_hub_cache(monkeypatch, empty_cache, offline=True)
    assert np.array_equal(SentenceTransformer(SMALL_MODEL).encode("x"), model.encode("x"))


@pytest.mark.parametrize("name, offline", [
    pytest.param(SMALL_MODEL, True, id="offline"),
    pytest.param("sentence-transformers/kestrum-no-such-model", False, id="not-on-the-hub"),
])
def test_a_model_that_cannot_be_downloaded_raises_oserror_and_caches_nothing(empty_cache, monkeypatch, name, offline):
    use_hub_cache(monkeypatch, empty_cache, offline=offline)
    with pytest.raises(OSError, match="could not be downloaded"):
        SentenceTransformer(name)
    assert snapshots(empty_cache) == []


def test_a_download_broken_halfway_leaves_no_snapshot(empty_cache, model, monkeypatch):
    from huggingface_hub import _snapshot_download

    real = _snapshot_download.hf_hub_download

    def failing(*args, **kwargs):
        if kwargs.get("filename") == "model.safetensors":
            raise OSError("connection reset")
        return real(*args, **kwargs)

    monkeypatch.setattr(_snapshot_download, "hf_hub_download", failing)
    with pytest.raises(OSError, match="connection reset"):
        SentenceTransformer(SMALL_MODEL)
    assert snapshots(empty_cache) == []  # the files that did arrive do not make a snapshot
    monkeypatch.setattr(_snapshot_download, "hf_hub_download", real)
    assert np.array_equal(SentenceTransformer(SMALL_MODEL).encode("x"), model.encode("x"))


def test_a_snapshot_folder_short_of_its_weights_is_completed(empty_cache, model):
    SentenceTransformer(SMALL_MODEL)
    [snapshot] = snapshots(empty_cache)
    (snapshot / "model.safetensors").unlink()  # as a process killed in the middle of a download leaves it
    completed = SentenceTransformer(str(snapshot))
    assert (snapshot / "model.safetensors").is_file()
    assert np.array_equal(completed.encode("x"), model.encode("x"))
