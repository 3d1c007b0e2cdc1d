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


@pytest.mark.parametrize("kwargs, error", [
    ({"batch_size": 0}, ValueError),
    ({"output_value": "token_embeddings"}, NotImplementedError),
    ({"precision": "int8"}, NotImplementedError),
    ({"convert_to_tensor": True}, NotImplementedError),
    ({"prompt_name": "query"}, ValueError),
    ({"no_such_option": 1}, TypeError),
])
def test_unsupported_options_raise(model, kwargs, error):
    with pytest.raises(error):
        model.encode(["a"], **kwargs)


def test_prompt_is_prepended(model):
    assert np.array_equal(model.encode("x", prompt="query: "), model.encode("query: x"))


@pytest.fixture(scope="module")
def odd_model(tmp_path_factory, model_folder):
    """A small random BERT whose sizes are no multiples of the kernels' 16-wide panels (hidden 40,
    4 heads, 2 layers, intermediate 72), with the installed model's vocabulary and CLS pooling."""
    from safetensors.numpy import save_file

    folder = tmp_path_factory.mktemp("odd-bert")
    rng = np.random.default_rng(7)
    vocab = (model_folder / "vocab.txt").read_text(encoding="utf-8").splitlines()
    h, inter, layers, positions = 40, 72, 2, 64
    config = {"model_type": "bert", "architectures": ["BertModel"], "hidden_size": h, "num_attention_heads": 4,
              "num_hidden_layers": layers, "intermediate_size": inter, "max_position_embeddings": positions,
              "type_vocab_size": 2, "vocab_size": len(vocab), "hidden_act": "gelu", "layer_norm_eps": 1e-12}
    t = {"embeddings.word_embeddings.weight": rng.normal(0, 0.5, (len(vocab), h)),
         "embeddings.position_embeddings.weight": rng.normal(0, 0.5, (positions, h)),
         "embeddings.token_type_embeddings.weight": rng.normal(0, 0.5, (2, h)),
         "embeddings.LayerNorm.weight": rng.normal(1, 0.1, h), "embeddings.LayerNorm.bias": rng.normal(0, 0.1, h)}
    for layer in range(layers):
        p = f"encoder.layer.{layer}."
        for name, (n, k) in {"attention.self.query": (h, h), "attention.self.key": (h, h),
                             "attention.self.value": (h, h), "attention.output.dense": (h, h),
                             "intermediate.dense": (inter, h), "output.dense": (h, inter)}.items():
            t[p + name + ".weight"] = rng.normal(0, 1 / np.sqrt(k), (n, k))
            t[p + name + ".bias"] = rng.normal(0, 0.1, n)
        for name in ("attention.output.LayerNorm", "output.LayerNorm"):
            t[p + name + ".weight"] = rng.normal(1, 0.1, h)
            t[p + name + ".bias"] = rng.normal(0, 0.1, h)
    save_file({k: v.astype(np.float32) for k, v in t.items()}, str(folder / "model.safetensors"))
    (folder / "config.json").write_text(json.dumps(config))
    (folder / "vocab.txt").write_text("\n".join(vocab) + "\n", encoding="utf-8")
    (folder / "modules.json").write_text(json.dumps([
        {"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
        {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"}]))
    (folder / "1_Pooling").mkdir()
    (folder / "1_Pooling" / "config.json").write_text(json.dumps({"pooling_mode_cls_token": True}))
    return folder


@pytest.mark.parametrize("kernel", KERNELS)
def test_sizes_off_the_kernel_grid_match_the_reference(odd_model, float64_bert, kernel):
    encoder = _encoder.Encoder(str(odd_model), kernel)
    # Batches whose token counts leave 0 to 5 rows past the blocks of six.
    texts = [" ".join(["customer"] * n) for n in (1, 2, 3, 5, 8, 11, 30)]
    ids = encoder.tokenize(texts)
    want = float64_bert(odd_model).embed(ids, pooling="cls", normalize=False)
    for batch_size in (1, 2, 7):
        got = encoder.encode(texts, batch_size, False)
        assert got.shape == (len(texts), 40)
        assert np.abs(got - want).max() < 1e-5
    assert encoder.max_seq_length == 64


@pytest.mark.parametrize("ids, error", [
    pytest.param([[101, 30522, 102]], ValueError, id="outside-the-vocabulary"),
    pytest.param([[101, -1, 102]], ValueError, id="negative"),
    pytest.param([[]], ValueError, id="empty-sequence"),
    pytest.param([[101] * 513], ValueError, id="longer-than-the-positions"),
    pytest.param([[101, "7", 102]], TypeError, id="not-an-int"),
    pytest.param([[101, True, 102]], TypeError, id="a-bool"),
    pytest.param(["101 102"], TypeError, id="a-text"),
])
def test_encode_ids_refuses_ids_the_model_cannot_take(model, ids, error):
    with pytest.raises(error):
        model._encoder.encode_ids(ids)


def test_encode_ids_gives_the_text_path_embeddings(model):
    ids = model.tokenize_ids(TEXTS)
    assert np.array_equal(model._encoder.encode_ids(ids, 3), model._encoder.encode(TEXTS, 3))
