"""Sentence models for the tests, from the Hugging Face model hub as a user gets them: the local cache
first, else downloaded through our sentence-transformers layer (HF_HUB_* from the environment). A
model that cannot be had skips the test, and fails it with CI=true."""
from __future__ import annotations

import os
from pathlib import Path

import pytest

# The smallest model that serves where any sentence model does.
SMALL_MODEL = "sentence-transformers/all-MiniLM-L6-v2"
# The engine's default, where its own behaviour is the point (several languages).
DEFAULT_MODEL = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"

_folders: dict[str, Path] = {}


def hub_model_folder(name: str) -> Path:
    """The snapshot folder of `name` in the local hub cache, downloaded when missing."""
    if name not in _folders:
        from sentence_transformers import resolve_model_folder

        try:
            _folders[name] = Path(resolve_model_folder(name))
        except OSError as error:
            message = f"the sentence model {name!r} is neither cached nor downloadable: {error}"
            if os.environ.get("CI") == "true":
                pytest.fail(message)
            pytest.skip(message)
    return _folders[name]


def use_hub_cache(monkeypatch, root, offline: bool) -> None:
    """The hub client's cache folder and offline switch for one test (it reads them at import)."""
    from huggingface_hub import constants

    for var in ("SENTENCE_TRANSFORMERS_HOME", "HF_HOME", "XDG_CACHE_HOME"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("HF_HUB_CACHE", str(root))
    monkeypatch.setattr(constants, "HF_HUB_CACHE", str(root))
    monkeypatch.setenv("HF_HUB_OFFLINE", "1" if offline else "0")
    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", offline)
