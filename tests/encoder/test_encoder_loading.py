"""Model folders the encoder refuses, and models named by hub name in the local cache (offline)."""
import json
import os

import numpy as np
import pytest

from sentence_transformers import SentenceTransformer

from hub_models import use_hub_cache


@pytest.mark.parametrize("drop, edits, extra, fragment", [
    pytest.param({"config.json"}, None, None, "config.json", id="no-config"),
    pytest.param({"tokenizer.json", "vocab.txt"}, None, None, "tokenizer", id="no-tokenizer"),
    pytest.param({"model.safetensors"}, None, None, "model.safetensors", id="no-weights"),
    pytest.param({"model.safetensors"}, None, {"pytorch_model.bin": b"\x80\x02}q\x00."}, "pickled", id="pickled-weights-only"),
    pytest.param(set(), {"config.json": {"model_type": "xlm-roberta", "architectures": ["XLMRobertaModel"]}}, None,
                 "xlm-roberta", id="other-architecture"),
    pytest.param(set(), {"config.json": {"hidden_act": "relu"}}, None, "relu", id="other-activation"),
    pytest.param(set(), {"config.json": {"num_hidden_layers": 7}}, None, "encoder.layer.6", id="missing-tensor"),
    pytest.param(set(), {"config.json": {"hidden_size": 768}}, None, "shape", id="wrong-shape"),
    pytest.param(set(), {"config.json": {"vocab_size": 2**40}}, None, "out of range", id="absurd-size"),
    pytest.param(set(), {"modules.json": lambda m: m + [{"idx": 3, "name": "3", "path": "3_Dense",
                                                         "type": "sentence_transformers.models.Dense"}]},
                 None, "Dense", id="unsupported-module"),
    pytest.param({"1_Pooling/config.json"}, None, None, "pooling", id="no-pooling-config"),
    pytest.param(set(), {"tokenizer.json": lambda t: {**t, "model": {"type": "NoSuchModel"}}}, None,
                 "tokenizers library", id="unreadable-tokenizer"),
    pytest.param({"model.safetensors"}, None, {"model.safetensors": b"\x10\x00\x00\x00\x00\x00\x00\x00{not json}      "},
                 "safetensors", id="broken-weights"),
])
def test_unusable_folder_raises_oserror_naming_it(make_variant, drop, edits, extra, fragment):
    folder = make_variant(drop=drop, json_edits=edits, extra=extra)
    with pytest.raises(OSError, match=fragment):
        SentenceTransformer(str(folder))


def test_non_f32_weights_raise_oserror(make_variant, model_folder):
    from safetensors.numpy import load_file, save_file

    tensors = {k: v.astype(np.float16) for k, v in load_file(str(model_folder / "model.safetensors")).items()}
    folder = make_variant(drop={"model.safetensors"})
    save_file(tensors, str(folder / "model.safetensors"))
    with pytest.raises(OSError, match="F16"):
        SentenceTransformer(str(folder))


@pytest.fixture
def hub_cache(tmp_path, monkeypatch, model_folder):
    """An empty local Hugging Face cache, offline, with a helper to add a model snapshot linked to the
    small model's folder."""
    root = tmp_path / "hub"
    root.mkdir()
    use_hub_cache(monkeypatch, root, offline=True)

    def add(name, revision="0123456789abcdef0123456789abcdef01234567"):
        repo = root / ("models--" + name.replace("/", "--"))
        snap = repo / "snapshots" / revision
        snap.parent.mkdir(parents=True)
        snap.symlink_to(model_folder, target_is_directory=True)
        (repo / "refs").mkdir()
        (repo / "refs" / "main").write_text(revision)
        return snap

    return add


def test_hub_name_loads_from_the_local_cache(hub_cache, model):
    hub_cache("sentence-transformers/all-MiniLM-L6-v2")
    for name in ("sentence-transformers/all-MiniLM-L6-v2", "all-MiniLM-L6-v2"):
        cached = SentenceTransformer(name)
        assert np.array_equal(cached.encode("hello"), model.encode("hello"))


@pytest.mark.parametrize("name", [
    "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",
    "../../etc",
    "org/name/extra",
    "/no/such/folder",
    "",
])
def test_name_not_cached_or_not_a_name_raises_oserror(hub_cache, name):
    with pytest.raises(OSError):
        SentenceTransformer(name)


@pytest.mark.parametrize("edits, expected", [
    pytest.param({}, 256, id="sentence-bert-config"),
    pytest.param({"tokenizer_config.json": {"model_max_length": 1000000000000000019884624838656}}, 512,
                 id="no-sentence-bert-config-sentinel-length"),
    pytest.param({"tokenizer_config.json": {"model_max_length": 128}}, 128, id="no-sentence-bert-config-short"),
])
def test_max_seq_length_defaults(make_variant, edits, expected):
    drop = {"sentence_bert_config.json"} if edits else set()
    model = SentenceTransformer(str(make_variant(drop=drop, json_edits=edits)))
    assert model.max_seq_length == expected


def test_pickled_weights_beside_safetensors_are_never_read(make_variant, model):
    folder = make_variant(extra={"pytorch_model.bin": b"not a pickle at all"})
    other = SentenceTransformer(str(folder))
    assert np.array_equal(other.encode(["a text"]), model.encode(["a text"]))
