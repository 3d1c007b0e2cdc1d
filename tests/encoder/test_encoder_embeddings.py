"""Embeddings of the native encoder against a float64 NumPy forward pass of the same weights, and
the encode interface (shapes, order, batching, truncation, normalisation)."""
import json

import numpy as np
import pytest

from sentence_transformers import SentenceTransformer
from sentence_transformers import _encoder

TEXTS = [
    "Show all customers from Brazil",
    "Which employee sold the most albums in 2010, and how much revenue did those sales bring?",
    "Total",
    "",
    "invoice lines per track — sorted by unit price (descending)",
    "¿Cuántas facturas hay?",
    " ".join(["playlist"] * 40),
]

KERNELS = ["auto", "portable"]


@pytest.mark.parametrize("kernel", KERNELS)
def test_embeddings_match_the_float64_reference(model_folder, reference, kernel):
    encoder = _encoder.Encoder(str(model_folder), kernel)
    ids = encoder.tokenize(TEXTS)
    got = encoder.encode(TEXTS, 3, False)
    want = reference.embed(ids, pooling="mean", normalize=True)
    assert got.dtype == np.float32 and got.shape == (len(TEXTS), 384)
    assert np.abs(got - want).max() < 1e-5


def test_cls_pooling_without_normalize_matches_the_reference(make_variant, reference):
    folder = make_variant(json_edits={
        "1_Pooling/config.json": {"pooling_mode_cls_token": True, "pooling_mode_mean_tokens": False},
        "modules.json": lambda mods: [m for m in mods if not m["type"].endswith("Normalize")],
    })
    model = SentenceTransformer(str(folder))
    got = model.encode(TEXTS[:3])
    want = reference.embed(model.tokenize_ids(TEXTS[:3]), pooling="cls", normalize=False)
    assert np.abs(got - want).max() < 1e-5
    assert abs(np.linalg.norm(got[0]) - 1.0) > 1e-3  # not normalised: the folder lists no Normalize
    normed = model.encode(TEXTS[:3], normalize_embeddings=True)
    assert np.allclose(np.linalg.norm(normed, axis=1), 1.0, atol=1e-6)
    assert np.abs(normed - want / np.linalg.norm(want, axis=1, keepdims=True)).max() < 1e-5


def test_bert_prefix_old_norm_names_and_buffers_are_accepted(make_variant, model_folder, model):
    from safetensors.numpy import load_file, save_file

    tensors = load_file(str(model_folder / "model.safetensors"))
    renamed = {}
    for name, value in tensors.items():
        name = name.replace("LayerNorm.weight", "LayerNorm.gamma").replace("LayerNorm.bias", "LayerNorm.beta")
        renamed["bert." + name] = value
    renamed["bert.embeddings.position_ids"] = np.arange(512, dtype=np.int64)[None, :]
    folder = make_variant(drop={"model.safetensors"})
    save_file(renamed, str(folder / "model.safetensors"))
    other = SentenceTransformer(str(folder))
    assert np.array_equal(other.encode(TEXTS), model.encode(TEXTS))


def test_encode_shapes_and_order(model):
    one = model.encode("Show all customers from Brazil")
    assert one.shape == (384,) and one.dtype == np.float32
    many = model.encode(TEXTS, batch_size=2)
    assert many.shape == (len(TEXTS), 384)
    assert np.array_equal(many[0], one)
    # Batching sorts by length internally; rows come back in input order, whatever the batch size.
    for batch_size in (1, 4, 100):
        assert np.array_equal(model.encode(TEXTS, batch_size=batch_size), many)
    assert np.array_equal(model.encode(list(reversed(TEXTS))), many[::-1])
    assert np.array_equal(model.encode(tuple(TEXTS)), many)
    empty = model.encode([])
    assert empty.shape == (0, 384) and empty.dtype == np.float32
    rows = model.encode(TEXTS[:2], convert_to_numpy=False)
    assert isinstance(rows, list) and len(rows) == 2 and np.array_equal(rows[1], many[1])
    assert model.get_sentence_embedding_dimension() == 384
    assert model.max_seq_length == 256
    assert np.allclose(np.linalg.norm(many, axis=1), 1.0, atol=1e-6)


def test_text_past_max_seq_length_is_truncated(model):
    words = [f"w{i}" for i in range(300)]
    long_text = " ".join(["customer"] * 300)
    cut_text = " ".join(["customer"] * 254)
    assert len(model.tokenize_ids([long_text])[0]) == 256
    assert np.array_equal(model.encode(long_text), model.encode(cut_text))
    assert model.encode(" ".join(words)).shape == (384,)


def test_paraphrases_beat_unrelated_sentences(model):
    pairs = [
        ("How many customers live in Germany?", "What is the number of German customers?"),
        ("Show the most expensive tracks", "List the tracks with the highest price"),
        ("Who is the manager of this employee?", "Which person does this employee report to?"),
    ]
    unrelated = ["The weather is sunny at the beach today", "My cat likes to sleep on the sofa"]
    for a, b in pairs:
        va, vb, *others = model.encode([a, b, *unrelated])
        best_unrelated = max(float(va @ o) for o in others)
        assert float(va @ vb) >= best_unrelated + 0.2, (a, b)


@pytest.mark.parametrize("item", [None, 3, b"bytes", ["nested"]])
def test_non_text_item_raises_type_error(model, item):
    with pytest.raises(TypeError):
        model.encode(["fine", item])


def test_bad_batch_size(model):
    with pytest.raises(ValueError):
        model.encode(["a"], batch_size=0)
