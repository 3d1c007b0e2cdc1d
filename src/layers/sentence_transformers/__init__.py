"""Kestrum's layer in place of the sentence-transformers library: `SentenceTransformer` for BERT
sentence-transformer folders, run by our C++ encoder (no torch).

A model is a folder path or a model-hub name. A name is looked up in the local Hugging Face cache
first (no network); a name the cache lacks is downloaded through the hub client (`huggingface_hub`),
only the files a sentence model needs: its configuration, modules, pooling, tokenizer and
safetensors weights, never pickled weights. A failed download raises OSError and leaves no snapshot
behind. Texts are tokenised by the `tokenizers` library from the model's own tokenizer.json (our C++
WordPiece is used for BERT WordPiece files, where it gives the same ids)."""
from __future__ import annotations

import json
import os
import shutil
import threading
from pathlib import Path

import numpy as np

from . import _encoder

__all__ = ["SentenceTransformer"]

# The files of a sentence model fetched from the hub: the module list, the transformer's
# configuration and tokenizer, the modules' folders (pooling, normalise) and the safetensors weights.
MODEL_FILE_PATTERNS = (
    "modules.json", "config.json", "config_sentence_transformers.json", "sentence_bert_config.json",
    "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "vocab.txt",
    "model.safetensors", "[0-9]_*/config.json",
)
# What a folder must hold before it counts as a model (the rest is optional).
REQUIRED_FILES = ("config.json", "model.safetensors")


def _hub():
    import huggingface_hub

    return huggingface_hub


def _missing_files(folder: Path) -> list[str]:
    """The files of REQUIRED_FILES (in the transformer's folder) and of the pooling module's folder
    that `folder` lacks."""
    transformer = _transformer_folder(folder)
    missing = [name for name in REQUIRED_FILES if not (transformer / name).is_file()]
    if not (transformer / "tokenizer.json").is_file() and not (transformer / "vocab.txt").is_file():
        missing.append("tokenizer.json")
    modules = folder / "modules.json"
    if modules.is_file():
        try:
            listed = json.loads(modules.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return missing + ["modules.json"]
        for module in listed if isinstance(listed, list) else ():
            path = module.get("path") if isinstance(module, dict) else None
            if isinstance(path, str) and path and module.get("type", "").endswith(".Pooling"):
                if not (folder / path / "config.json").is_file():
                    missing.append(f"{path}/config.json")
    return missing


def _cached_snapshot(name: str, cache_folder) -> Path | None:
    """The complete snapshot of `name` in the local cache, without network access; none otherwise."""
    try:
        found = Path(_hub().snapshot_download(name, cache_dir=cache_folder, local_files_only=True,
                                              allow_patterns=list(MODEL_FILE_PATTERNS)))
    except Exception:
        return None
    return found if not _missing_files(found) else None


def _download(name: str, cache_folder, revision: str | None = None) -> Path:
    """Downloads the model's files into the hub cache; OSError when that fails, with the snapshot
    folders the attempt made removed, so that nothing half-written is taken for the model later."""
    hub = _hub()
    snapshots = _snapshots_root(name, cache_folder)
    before = _listed(snapshots)
    try:
        found = Path(hub.snapshot_download(name, revision=revision, cache_dir=cache_folder,
                                           allow_patterns=list(MODEL_FILE_PATTERNS)))
        missing = _missing_files(found)
        if missing:
            raise OSError(f"model '{name}' has no {', '.join(missing)} on the model hub "
                          "(a sentence-transformer with safetensors weights is needed)")
        return found
    except BaseException as error:
        for made in _listed(snapshots) - before:
            shutil.rmtree(snapshots / made, ignore_errors=True)
        if isinstance(error, Exception):
            raise OSError(f"model '{name}' could not be downloaded: {error}") from error
        raise


def _snapshots_root(name: str, cache_folder) -> Path:
    from huggingface_hub import constants

    root = Path(cache_folder) if cache_folder is not None else Path(constants.HF_HUB_CACHE)
    return root / ("models--" + name.replace("/", "--")) / "snapshots"


def _listed(folder: Path) -> set[str]:
    try:
        return {entry.name for entry in folder.iterdir()}
    except OSError:
        return set()


def _cache_snapshot_of(folder: Path) -> tuple[str, str, Path] | None:
    """(hub name, revision, cache root) when `folder` is a model snapshot folder of a hub cache."""
    parts = folder.absolute().parts
    if len(parts) < 4 or parts[-2] != "snapshots" or not parts[-3].startswith("models--"):
        return None
    return parts[-3][len("models--"):].replace("--", "/"), parts[-1], Path(*parts[:-3])


def resolve_model_folder(name_or_path: str, cache_folder=None) -> str:
    """The folder of a model given as a path, or as a hub name: its complete snapshot in the local
    cache, else downloaded now. A snapshot folder of the cache that a broken download left short of
    files is completed from the hub. OSError when the model cannot be had."""
    if os.path.isdir(name_or_path):
        snapshot = _cache_snapshot_of(Path(name_or_path))
        if snapshot is None or not _missing_files(Path(name_or_path)):
            return name_or_path
        name, revision, root = snapshot
        return str(_download(name, root, revision))
    try:
        from huggingface_hub.utils import validate_repo_id

        validate_repo_id(name_or_path)
    except Exception as error:
        raise OSError(f"'{name_or_path}' is neither a model folder nor a model hub name") from error
    if "/" not in name_or_path:  # a bare name is one of the library's own models
        name_or_path = "sentence-transformers/" + name_or_path
    found = _cached_snapshot(name_or_path, cache_folder)
    if found is None:
        found = _download(name_or_path, cache_folder)
    return str(found)


class _HubTokenizer:
    """The model's tokenizer.json read by the `tokenizers` library: ids framed by its post-processor,
    truncated at a maximum length, no padding. One configured tokenizer per maximum length, each
    configured before any thread uses it."""

    def __init__(self, path: Path):
        self._path = path
        try:
            self._first = self._made(None)
        except Exception as error:
            raise OSError(f"{path}: not a tokenizer the tokenizers library reads: {error}") from error
        self.kind = type(self._first.model).__name__  # "WordPiece", "Unigram", ...
        self._by_length: dict[int, object] = {}
        self._lock = threading.Lock()

    def _made(self, max_length: int | None):
        from tokenizers import Tokenizer

        tokenizer = Tokenizer.from_file(str(self._path))
        tokenizer.no_padding()
        if max_length is not None:
            tokenizer.enable_truncation(max_length)
        return tokenizer

    def _configured(self, max_length: int):
        tokenizer = self._by_length.get(max_length)
        if tokenizer is None:
            with self._lock:
                tokenizer = self._by_length.get(max_length)
                if tokenizer is None:
                    first, self._first = self._first, None  # the one read at load serves the first length
                    if first is not None:
                        first.enable_truncation(max_length)
                    tokenizer = self._by_length[max_length] = first or self._made(max_length)
        return tokenizer

    def ids(self, texts: list[str], max_length: int) -> list[list[int]]:
        if not texts:
            return []
        return [e.ids for e in self._configured(max_length).encode_batch(texts, add_special_tokens=True)]


class SentenceTransformer:
    """The subset of sentence_transformers.SentenceTransformer the engine uses."""

    def __init__(self, model_name_or_path, device=None, cache_folder=None, **_ignored):
        folder = resolve_model_folder(str(model_name_or_path), cache_folder)
        tokenizer_file = _transformer_folder(Path(folder)) / "tokenizer.json"
        # A tokenizer.json of another kind than WordPiece is read by the tokenizers library alone
        # (our encoder does not read it too); WordPiece files go to our C++ WordPiece.
        hub_tokenizer = None
        if tokenizer_file.is_file():
            try:
                hub_tokenizer = _HubTokenizer(tokenizer_file)
            except OSError:
                hub_tokenizer = None  # the encoder says what is wrong with the folder first
            if hub_tokenizer is not None and hub_tokenizer.kind == "WordPiece":
                hub_tokenizer = None
        self._encoder = _encoder.Encoder(folder, "auto", hub_tokenizer is None)
        self._tokenizer = None
        if not self._encoder.has_native_tokenizer:
            self._tokenizer = hub_tokenizer or _HubTokenizer(tokenizer_file)
        self._lower_case = _lower_cases(Path(folder))
        self.model_name_or_path = str(model_name_or_path)
        self.device = "cpu"

    @property
    def max_seq_length(self):
        return self._encoder.max_seq_length

    @max_seq_length.setter
    def max_seq_length(self, value):
        self._encoder.max_seq_length = value

    def get_sentence_embedding_dimension(self):
        return self._encoder.dimension

    def _texts(self, texts) -> list[str]:
        out = []
        for text in texts:
            if not isinstance(text, str):
                raise TypeError(f"sentences must be str, not {type(text).__name__}")
            out.append(text.lower() if self._lower_case else text)
        return out

    def tokenize_ids(self, sentences):
        """Token ids of each sentence, framed by the model's special tokens and truncated to
        max_seq_length."""
        if self._tokenizer is None:
            return self._encoder.tokenize(sentences)
        return self._tokenizer.ids(self._texts(sentences), self.max_seq_length)

    def encode(self, sentences, prompt_name=None, prompt=None, batch_size=32, show_progress_bar=None,
               output_value="sentence_embedding", precision="float32", convert_to_numpy=True,
               convert_to_tensor=False, device=None, normalize_embeddings=False):
        """Sentence embeddings: a 1-D float32 vector for a str, an (n, dimension) float32 matrix for a
        sequence of str (rows in input order; a list of row vectors when convert_to_numpy is false).
        The progress bar is never shown; the work runs on the calling thread without the GIL."""
        if output_value != "sentence_embedding" or precision != "float32" or convert_to_tensor:
            raise NotImplementedError("only float32 sentence embeddings as NumPy arrays are supported")
        if prompt_name is not None:
            raise ValueError(f"Prompt name '{prompt_name}' not found in the configured prompts")
        single = isinstance(sentences, str)
        texts = [sentences] if single else sentences
        if not single and not isinstance(texts, (list, tuple)):
            texts = list(texts)
        if prompt:
            texts = [prompt + t if isinstance(t, str) else t for t in texts]
        if self._tokenizer is None:
            matrix = self._encoder.encode(texts, batch_size, bool(normalize_embeddings))
        else:
            if batch_size <= 0:
                raise ValueError("batch_size must be positive")
            ids = self._tokenizer.ids(self._texts(texts), self.max_seq_length)
            matrix = self._encoder.encode_ids(ids, batch_size, bool(normalize_embeddings))
        if single:
            return matrix[0]
        if not convert_to_numpy:
            return [row for row in matrix]
        return matrix

    def __repr__(self):
        return f"SentenceTransformer({self.model_name_or_path!r}, dimension={self.get_sentence_embedding_dimension()})"


def _transformer_folder(folder: Path) -> Path:
    """The folder of the first module (the transformer), as modules.json lists it."""
    try:
        modules = json.loads((folder / "modules.json").read_text(encoding="utf-8"))
        path = modules[0].get("path", "") if isinstance(modules, list) and modules else ""
    except (OSError, ValueError, AttributeError):
        path = ""
    return folder / path if isinstance(path, str) else folder


def _lower_cases(folder: Path) -> bool:
    try:
        config = json.loads((_transformer_folder(folder) / "sentence_bert_config.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return False
    return bool(config.get("do_lower_case", False)) if isinstance(config, dict) else False
