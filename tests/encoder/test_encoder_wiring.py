"""The engine's sentence model on this encoder: halvik resolves the requested model to the installed
stand-in when the local hub cache lacks it, and oskarn's embedding service runs on it offline."""
import configparser
from pathlib import Path

import numpy as np
import pytest

import sentence_transformers
from kestrum.modules.nlp.nlp_chat_logic import oskarn
from kestrum.modules.nlp.platform import halvik

DEFAULT = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"


class ColourLog:
    def __init__(self):
        self.calls = []

    def __call__(self, relevance, *values, **kwargs):
        self.calls.append((relevance, " ".join(str(v) for v in values), kwargs.get("text_color")))


@pytest.fixture
def offline(monkeypatch, tmp_path, model_folder):
    """An empty hub cache, no network, fresh model and embedding caches, a log that keeps colours."""
    for var in ("HF_HOME", "SENTENCE_TRANSFORMERS_HOME", "XDG_CACHE_HOME"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("HF_HUB_CACHE", str(tmp_path / "hub"))
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setattr(halvik, "_sentence_model_cache", {})
    monkeypatch.setattr(oskarn, "_label_embedding_cache", {})
    monkeypatch.setattr(oskarn, "_query_embedding_cache", {})
    monkeypatch.setattr(oskarn, "_model_failed_at", None)
    log = ColourLog()
    monkeypatch.setattr(halvik, "dw_log", log)
    monkeypatch.setattr(oskarn, "dw_log", log)
    return log


def test_missing_model_resolves_to_the_installed_stand_in(offline, model_folder):
    assert Path(halvik.resolve_local_sentence_model(DEFAULT)) == model_folder
    [(relevance, text, colour)] = offline.calls
    assert relevance == 1 and colour == "YELLOW"
    assert DEFAULT in text and str(model_folder) in text


def test_embedding_service_runs_offline_on_the_encoder(offline, model_folder):
    rows = oskarn.dw_embed_texts(["Total revenue", "Sum of sales", "Total revenue", "unrelated weather"])
    assert rows.dtype == np.float32 and rows.shape == (4, 384)
    assert np.array_equal(rows[0], rows[2]) and np.allclose(np.linalg.norm(rows, axis=1), 1, atol=1e-6)
    assert float(rows[0] @ rows[1]) > float(rows[0] @ rows[3])
    model = halvik.get_sentence_transformer_model()
    assert isinstance(model, sentence_transformers.SentenceTransformer)
    assert list(halvik._sentence_model_cache) == [DEFAULT]  # keyed by the requested name
    assert np.array_equal(rows[1], model.encode(["Sum of sales"], normalize_embeddings=True)[0])
    assert [c[2] for c in offline.calls].count("YELLOW") == 1


def test_a_cached_model_wins_over_the_stand_in(offline, tmp_path, model_folder):
    repo = tmp_path / "hub" / ("models--" + DEFAULT.replace("/", "--"))
    (repo / "snapshots").mkdir(parents=True)
    (repo / "snapshots" / "abc123").symlink_to(model_folder, target_is_directory=True)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text("abc123")
    assert halvik.resolve_local_sentence_model(DEFAULT) == str(repo / "snapshots" / "abc123")
    assert offline.calls == []


def test_without_the_stand_in_the_name_stands(offline, monkeypatch):
    monkeypatch.setattr(halvik, "_STAND_IN_SENTENCE_MODEL_PACKAGE", None)
    assert halvik.resolve_local_sentence_model(DEFAULT) == DEFAULT
    assert offline.calls[-1] == (1, f"Model '{DEFAULT}' is not in the local HuggingFace cache; it will be "
                                    "downloaded (requires internet).", "RED")
    with pytest.raises(OSError):  # the layer never downloads
        halvik.get_sentence_transformer_model()
    assert oskarn.dw_embed_texts(["anything"]) is None
    assert any("could not be loaded" in text for _, text, _ in offline.calls)


def test_packaged_settings_turn_the_semantic_tier_on(workdir):
    from kestrum.modules.nlp.nlp_chat_logic import rostane

    ini = Path(oskarn.__file__).resolve().parent.parent / "dw_config.ini"
    config = configparser.ConfigParser()
    config.read(ini, encoding="utf-8")
    assert config.getboolean("nlp", "enable_nlp_using_external_libraries")
    assert rostane.semantic_matching_is_enabled() is True  # no host settings file in workdir
