"""The engine's sentence model on this encoder: halvik finds the default model in the local hub cache
(or logs the red line and lets the library download it), and oskarn's embedding service runs on it;
with the model cached, a process started offline answers the same and sends no request."""
import configparser
import json
import os
import socket
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import sentence_transformers
from kestrum.modules.nlp.nlp_chat_logic import oskarn
from kestrum.modules.nlp.platform import halvik

from hub_models import DEFAULT_MODEL, SMALL_MODEL, use_hub_cache

RED_LINE = "' is not in the local HuggingFace cache; it will be downloaded (requires internet)."


class ColourLog:
    def __init__(self):
        self.calls = []

    def __call__(self, relevance, *values, **kwargs):
        self.calls.append((relevance, " ".join(str(v) for v in values), kwargs.get("text_color")))


@pytest.fixture
def fresh(monkeypatch):
    """Fresh model and embedding caches, a log that keeps colours."""
    monkeypatch.setattr(halvik, "_sentence_model_cache", {})
    monkeypatch.setattr(oskarn, "_label_embedding_cache", {})
    monkeypatch.setattr(oskarn, "_query_embedding_cache", {})
    monkeypatch.setattr(oskarn, "_model_failed_at", None)
    log = ColourLog()
    monkeypatch.setattr(halvik, "dw_log", log)
    monkeypatch.setattr(oskarn, "dw_log", log)
    return log


def test_offline_with_an_empty_cache_the_name_stands_and_the_load_fails(fresh, monkeypatch, tmp_path):
    use_hub_cache(monkeypatch, tmp_path / "hub", offline=True)
    assert halvik.resolve_local_sentence_model(DEFAULT_MODEL) == DEFAULT_MODEL
    assert fresh.calls[-1] == (1, f"Model '{DEFAULT_MODEL}{RED_LINE}", "RED")
    with pytest.raises(OSError):
        halvik.get_sentence_transformer_model()
    assert halvik._sentence_model_cache == {}
    assert oskarn.dw_embed_texts(["anything"]) is None  # and the service backs off
    assert any("could not be loaded" in text for _, text, _ in fresh.calls)
    assert not list((tmp_path / "hub").glob("models--*/snapshots/*"))


def test_first_use_downloads_with_the_red_line_then_finds_the_cache(fresh, monkeypatch, tmp_path):
    use_hub_cache(monkeypatch, tmp_path / "hub", offline=False)
    model = halvik.get_sentence_transformer_model(SMALL_MODEL)
    assert [c[2] for c in fresh.calls] == [None, "RED"]
    assert fresh.calls[1][1] == f"Model '{SMALL_MODEL}{RED_LINE}"
    [snapshot] = (tmp_path / "hub").glob("models--*/snapshots/*")
    fresh.calls.clear()
    assert halvik.resolve_local_sentence_model(SMALL_MODEL) == str(snapshot) and fresh.calls == []
    assert halvik.get_sentence_transformer_model(SMALL_MODEL) is model


def test_embedding_service_runs_offline_on_the_default_model(fresh, monkeypatch, default_model_folder):
    from huggingface_hub import constants

    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", True)
    assert halvik.resolve_local_sentence_model(DEFAULT_MODEL) == str(default_model_folder)
    rows = oskarn.dw_embed_texts(["Total revenue", "Ingresos totales", "Total revenue", "unrelated weather"])
    assert rows.dtype == np.float32 and rows.shape == (4, 384)
    assert np.array_equal(rows[0], rows[2]) and np.allclose(np.linalg.norm(rows, axis=1), 1, atol=1e-6)
    assert float(rows[0] @ rows[1]) > float(rows[0] @ rows[3])
    model = halvik.get_sentence_transformer_model()
    assert isinstance(model, sentence_transformers.SentenceTransformer)
    assert list(halvik._sentence_model_cache) == [DEFAULT_MODEL]
    assert [c[2] for c in fresh.calls] == [None]  # the loading line only, no red line


OFFLINE_PROCESS = """
import json, sys
from kestrum.modules.nlp.nlp_chat_logic import oskarn
rows = oskarn.dw_embed_texts(sys.argv[1:])
print(json.dumps(None if rows is None else rows.tolist()))
"""


class ConnectionCounter:
    """A loopback server that counts the connections made to it (and answers none)."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.count = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            conn.close()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.sock.getsockname()[1]


def test_an_offline_process_answers_as_online_and_sends_no_request(default_model_folder, tmp_path):
    texts = ["clientes en Alemania", "customers in Germany"]
    counter = ConnectionCounter()
    env = {**os.environ, "HF_ENDPOINT": counter.url, "HF_HUB_OFFLINE": "1",
           "HF_HUB_CACHE": str(default_model_folder.parents[2])}
    env.pop("HF_HOME", None)
    done = subprocess.run([sys.executable, "-c", OFFLINE_PROCESS, *texts], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    offline = np.array(json.loads(done.stdout.strip().splitlines()[-1]), dtype=np.float32)
    online = sentence_transformers.SentenceTransformer(DEFAULT_MODEL).encode(texts, normalize_embeddings=True)
    assert np.array_equal(offline, online)
    assert counter.count == 0


def test_packaged_settings_turn_the_semantic_tier_on(workdir):
    from kestrum.modules.nlp.nlp_chat_logic import rostane

    ini = Path(oskarn.__file__).resolve().parent.parent / "dw_config.ini"
    config = configparser.ConfigParser()
    config.read(ini, encoding="utf-8")
    assert config.getboolean("nlp", "enable_nlp_using_external_libraries")
    assert rostane.semantic_matching_is_enabled() is True  # no host settings file in workdir
