"""Cost of dw_obtain_config() on a warm memo, next to the same memoised reader in plain Python.

Run with `make bench`, which measures the Release build.
"""
from __future__ import annotations

import configparser
import os
import sys
import tempfile
import timeit

import kestrum.modules.nlp.platform.tamberl as tamberl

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
        finally:
            os.chdir(previous)
    print(f"dw_obtain_config (native, warm memo): {native * 1e6:8.3f} us per call")
    print(f"reference, plain Python memo (warm):  {python * 1e6:8.3f} us per call")
    print(f"ratio reference / native:             {python / native:8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
