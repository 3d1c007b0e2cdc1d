"""Fixtures of the sentence encoder's tests: the small hub model's folder (all-MiniLM-L6-v2) and the
default's, variants of a folder built in a temporary folder, and a float64 NumPy forward pass of a
BERT sentence model as the reference."""
from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

from hub_models import DEFAULT_MODEL, SMALL_MODEL, hub_model_folder


@pytest.fixture(scope="session")
def model_folder() -> Path:
    return hub_model_folder(SMALL_MODEL)


@pytest.fixture(scope="session")
def default_model_folder() -> Path:
    return hub_model_folder(DEFAULT_MODEL)


@pytest.fixture(scope="session")
def model(model_folder):
    from sentence_transformers import SentenceTransformer

    return SentenceTransformer(str(model_folder))


@pytest.fixture(scope="session")
def default_model(default_model_folder):
    from sentence_transformers import SentenceTransformer

    return SentenceTransformer(str(default_model_folder))


@pytest.fixture
def make_variant(tmp_path, model_folder):
    """make_variant(drop=(...), json_edits={file: dict or callable}, extra={name: bytes}) -> folder:
    a copy of the small model's folder (large files linked) with files left out or their JSON changed."""

    def build(drop=(), json_edits=None, extra=None, name="variant"):
        dst = tmp_path / name
        for src in model_folder.rglob("*"):
            rel = src.relative_to(model_folder)
            if src.is_dir() or str(rel) in drop:
                continue
            target = dst / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            edit = (json_edits or {}).get(str(rel))
            if edit is None:
                target.symlink_to(src)
                continue
            data = json.loads(src.read_text(encoding="utf-8"))
            data = edit(data) if callable(edit) else {**data, **edit}
            target.write_text(json.dumps(data), encoding="utf-8")
        for rel, content in (extra or {}).items():
            target = dst / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            if target.exists() or target.is_symlink():
                target.unlink()
            target.write_bytes(content) if isinstance(content, bytes) else target.write_text(content)
        dst.mkdir(parents=True, exist_ok=True)
        return dst

    return build


class Float64Bert:
    """A BERT sentence model's forward pass in float64 NumPy, unpadded, one sequence at a time."""

    def __init__(self, folder: Path):
        from safetensors.numpy import load_file

        self.config = json.loads((folder / "config.json").read_text())
        # Word embeddings stay float32 (the default model's are 384 MB) and are widened per row used.
        self.w = {k.removeprefix("bert."): v if k.endswith("word_embeddings.weight") else v.astype(np.float64)
                  for k, v in load_file(str(folder / "model.safetensors")).items()}
        self._erf = np.vectorize(math.erf)

    def _ln(self, x, name):
        mean = x.mean(-1, keepdims=True)
        var = ((x - mean) ** 2).mean(-1, keepdims=True)
        eps = self.config.get("layer_norm_eps", 1e-12)
        return (x - mean) / np.sqrt(var + eps) * self.w[name + ".weight"] + self.w[name + ".bias"]

    def _dense(self, x, name):
        return x @ self.w[name + ".weight"].T + self.w[name + ".bias"]

    def hidden(self, ids):
        w, n = self.w, len(ids)
        x = w["embeddings.word_embeddings.weight"][ids].astype(np.float64) + w["embeddings.position_embeddings.weight"][:n]
        x = self._ln(x + w["embeddings.token_type_embeddings.weight"][0], "embeddings.LayerNorm")
        heads = self.config["num_attention_heads"]
        dh = x.shape[1] // heads
        for layer in range(self.config["num_hidden_layers"]):
            p = f"encoder.layer.{layer}."
            q, k, v = (self._dense(x, p + "attention.self." + part).reshape(n, heads, dh).transpose(1, 0, 2)
                       for part in ("query", "key", "value"))
            scores = q @ k.transpose(0, 2, 1) / math.sqrt(dh)
            scores = np.exp(scores - scores.max(-1, keepdims=True))
            ctx = (scores / scores.sum(-1, keepdims=True)) @ v
            ctx = ctx.transpose(1, 0, 2).reshape(n, heads * dh)
            x = self._ln(x + self._dense(ctx, p + "attention.output.dense"), p + "attention.output.LayerNorm")
            h = self._dense(x, p + "intermediate.dense")
            h = 0.5 * h * (1.0 + self._erf(h / math.sqrt(2.0)))
            x = self._ln(x + self._dense(h, p + "output.dense"), p + "output.LayerNorm")
        return x

    def embed(self, ids_list, pooling="mean", normalize=True):
        rows = []
        for ids in ids_list:
            h = self.hidden(ids)
            v = h[0] if pooling == "cls" else h.sum(0) / max(len(ids), 1e-9)
            if normalize:
                v = v / max(np.linalg.norm(v), 1e-12)
            rows.append(v)
        return np.array(rows)


@pytest.fixture(scope="session")
def reference(model_folder):
    pytest.importorskip("safetensors")
    return Float64Bert(model_folder)


@pytest.fixture(scope="session")
def float64_bert():
    """The reference forward pass, for model folders a test builds itself."""
    pytest.importorskip("safetensors")
    return Float64Bert
