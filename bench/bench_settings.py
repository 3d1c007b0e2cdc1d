"""Cost of dw_obtain_config() on a warm memo, next to the same memoised reader in plain Python; and
inside an answer's settings scope (the files already checked by the answer), with the override table's
rows kept while the table is the same, against the same reads with the rows made anew at each call (a
table of a dict subclass is read that way), interleaved.

Run with `make bench`, which measures the Release build.
"""
from __future__ import annotations

import configparser
import os
import sys
import tempfile
import timeit

import kestrum.modules.nlp.platform.tamberl as tamberl
import runner

_PACKAGED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(tamberl.__file__))), "dw_config.ini")
_OVERRIDES = {
    ("nlp", "llm_provider"): "LLM_PROVIDER",
    ("nlp", "answer_asks_via_llm"): "CORVANE_NLP_ANSWER_VIA_LLM",
    ("nlp", "render_load_type"): "CORVANE_NLP_RENDER_LOAD_TYPE",
    ("logging", "log_up_to_relevance"): "CORVANE_NLP_LOG_LEVEL",
}
_cache = None
_cache_signature = None


def _signature(paths):
    files = []
    for path in paths:
        try:
            files.append((path, os.stat(path).st_mtime))
        except OSError:
            files.append((path, None))
    return tuple(files), tuple(os.environ.get(v) for v in _OVERRIDES.values())


def python_obtain_config():
    """The reference: the same inputs, signature and memo, written in Python."""
    global _cache, _cache_signature
    cwd = os.getcwd()
    paths = [_PACKAGED, os.path.join(cwd, "config", "dw_config.ini"), os.path.join(cwd, "dw_config.ini")]
    signature = _signature(paths)
    if _cache is not None and signature == _cache_signature:
        return _cache
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(paths, encoding="utf-8")
    for (section, key), variable in _OVERRIDES.items():
        value = os.environ.get(variable)
        if value is None:
            continue
        if not parser.has_section(section):
            parser.add_section(section)
        parser.set(section, key, value)
    _cache, _cache_signature = parser, signature
    return parser


def _contents(parser):
    return {name: dict(parser[name]) for name in parser.sections()}


def best_per_call(func, number=20000, repeat=7):
    return min(timeit.repeat(func, number=number, repeat=repeat)) / number


def main():
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, "config"))
        for path in (os.path.join(folder, "config", "dw_config.ini"), os.path.join(folder, "dw_config.ini")):
            with open(path, "w", encoding="utf-8") as handle:
                handle.write("[nlp]\nllm_provider = openai\n")
        os.environ["LLM_PROVIDER"] = "openai"
        previous = os.getcwd()
        os.chdir(folder)
        try:
            native_settings, python_settings = tamberl.dw_obtain_config(), python_obtain_config()
            if native_settings is not tamberl.dw_obtain_config() or python_settings is not python_obtain_config():
                print("a warm memo did not return the same object", file=sys.stderr)
                return 1
            if _contents(native_settings) != _contents(python_settings):
                print("the native and the Python reader disagree", file=sys.stderr)
                return 1
            native = best_per_call(tamberl.dw_obtain_config)
            python = best_per_call(python_obtain_config)
            kept, made_anew = in_answer_reads(native_settings)
            if kept is None:
                return 1
        finally:
            os.chdir(previous)
    print(f"dw_obtain_config (native, warm memo): {native * 1e6:8.3f} us per call")
    print(f"reference, plain Python memo (warm):  {python * 1e6:8.3f} us per call")
    print(f"ratio reference / native:             {python / native:8.2f}x")
    print(f"inside an answer, override rows kept: {kept * 1e6:8.3f} us per call")
    print(f"reference, override rows made anew:   {made_anew * 1e6:8.3f} us per call")
    print(f"ratio reference / kept:               {made_anew / kept:8.2f}x")
    runner.record("dw_obtain_config, warm memo, best of 7", f"{native * 1e6:.3f} us", python / native)
    runner.record("dw_obtain_config inside an answer, override rows kept", f"{kept * 1e6:.3f} us", made_anew / kept)
    return 0


class _Table(dict):
    """The override table as a dict subclass: its rows are read at every call."""


def in_answer_reads(settings, rounds=7, number=20000):
    """Best per-call times of the reads inside one answer's scope: (rows kept, rows made anew)."""
    table = tamberl._DW_CONFIG_ENV_OVERRIDES
    token = tamberl._begin_settings_answer()
    try:
        best_kept = best_anew = float("inf")
        for _ in range(rounds):
            tamberl._DW_CONFIG_ENV_OVERRIDES = table
            if tamberl.dw_obtain_config() is not settings:
                print("the kept override rows gave other settings", file=sys.stderr)
                return None, None
            best_kept = min(best_kept, timeit.timeit(tamberl.dw_obtain_config, number=number) / number)
            tamberl._DW_CONFIG_ENV_OVERRIDES = _Table(table)
            if tamberl.dw_obtain_config() is not settings:
                print("the override rows made anew gave other settings", file=sys.stderr)
                return None, None
            best_anew = min(best_anew, timeit.timeit(tamberl.dw_obtain_config, number=number) / number)
    finally:
        tamberl._DW_CONFIG_ENV_OVERRIDES = table
        tamberl._dw_config_answer_var.reset(token)
    return best_kept, best_anew


if __name__ == "__main__":
    runner.main(main)
