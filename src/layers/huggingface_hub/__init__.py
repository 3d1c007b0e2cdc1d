"""The subset of the Hugging Face hub client the engine uses: finding a model snapshot in the local
cache without network access.

The cache is `$HF_HUB_CACHE`, else `$HF_HOME/hub`, else `~/.cache/huggingface/hub`. A model
`org/name` lives in `models--org--name/`; its `refs/main` file names the snapshot folder under
`snapshots/`. This layer never downloads: a model that is not cached raises
`LocalEntryNotFoundError` (an OSError).
"""
from __future__ import annotations

import os
import re
from pathlib import Path

__all__ = ["snapshot_download", "LocalEntryNotFoundError", "HF_HUB_CACHE"]

_REPO_ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*(/[A-Za-z0-9][A-Za-z0-9._-]*)?$")
_REVISION = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")


class LocalEntryNotFoundError(FileNotFoundError):
    """The requested files are not in the local cache (and no download was made)."""


def _default_cache() -> str:
    explicit = os.environ.get("HF_HUB_CACHE")
    if explicit:
        return explicit
    home = os.environ.get("HF_HOME")
    if home:
        return os.path.join(home, "hub")
    return os.path.join(os.path.expanduser("~"), ".cache", "huggingface", "hub")


def __getattr__(name):
    if name == "HF_HUB_CACHE":
        return _default_cache()
    raise AttributeError(name)


def snapshot_download(repo_id: str, *, revision: str | None = None, cache_dir=None,
                      local_files_only: bool = False, repo_type: str | None = None, **_ignored) -> str:
    """The path of the cached snapshot of `repo_id` (a model unless `repo_type` says otherwise)."""
    if not isinstance(repo_id, str) or not _REPO_ID.match(repo_id) or ".." in repo_id:
        raise LocalEntryNotFoundError(f"Invalid repository id: {repo_id!r}")
    revision = revision or "main"
    if not _REVISION.match(revision) or ".." in revision:
        raise LocalEntryNotFoundError(f"Invalid revision: {revision!r}")
    kind = (repo_type or "model") + "s"
    root = Path(cache_dir) if cache_dir is not None else Path(_default_cache())
    repo_dir = root / (kind + "--" + repo_id.replace("/", "--"))
    ref = repo_dir / "refs" / revision
    commit = revision
    if ref.is_file():
        commit = ref.read_text(encoding="utf-8").strip()
    snapshot = repo_dir / "snapshots" / commit
    if commit and _REVISION.match(commit) and snapshot.is_dir():
        return str(snapshot)
    if local_files_only:
        raise LocalEntryNotFoundError(
            f"Cannot find the requested files in the local cache for {repo_id!r} (revision {revision!r}) "
            "and outgoing traffic has been disabled.")
    raise LocalEntryNotFoundError(
        f"{repo_id!r} is not in the local cache under {str(root)!r}; this client does not download models.")
