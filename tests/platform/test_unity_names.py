"""Helpers of file scope stay distinct within a module, so any batching of its files compiles."""
import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("unity_names", ROOT / "tools" / "unity_names.py")
unity_names = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(unity_names)


def test_no_module_defines_a_file_scope_helper_twice():
    assert unity_names.clashes(ROOT / "src") == {}


def test_clashes_found_only_within_one_namespace_of_one_folder(tmp_path):
    mod = tmp_path / "mod"
    mod.mkdir()
    (mod / "a.cpp").write_text(
        '#include "x.hpp"\nnamespace k {\nnamespace {\n'
        'bool truthy(int v) { return v != 0; }  // "{"\n'
        'constexpr const char* kName = "a";\nstruct Names { int x; };\n}\n'
        'bool exported(int v) { return truthy(v); }\n}\n'
    )
    (mod / "b.cpp").write_text(
        "namespace k {\nstatic bool truthy(long v) {\n  return v;\n}\n"
        "namespace {\nconstexpr const char* kName = \"b\";\nstruct Names;\n}\n"
        "bool exported2(int v);\n}\n"
        "namespace other {\nnamespace {\nstruct Names { };\n}\n}\n"
    )
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "c.cpp").write_text("namespace k {\nnamespace {\nbool truthy() { return 1; }\n}\n}\n")
    assert unity_names.clashes(tmp_path) == {
        ("mod", "k::truthy"): ["a.cpp", "b.cpp"],
        ("mod", "k::kName"): ["a.cpp", "b.cpp"],
    }
