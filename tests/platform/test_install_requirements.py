"""The environment's installer (tools/install_requirements.py): uv is given what pip's configuration
gives pip, or nothing at all where that configuration says more than it can translate, and a failing uv
leaves the step to pip."""
from __future__ import annotations

import importlib.util
from importlib.metadata import version
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("install_requirements", REPO / "tools" / "install_requirements.py")
installer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(installer)


def test_an_environment_variable_beats_the_install_section_which_beats_global():
    listing = "\n".join([
        "global.index-url='https://a.example/simple'",
        "install.index-url='https://b.example/simple'",
        ":env:.index-url='https://c.example/simple'",
        "global.find-links='/from/global'",
        "install.find-links='/from/install'",
        "global.default-timeout='60'",
        "site.ignored='x'",
        "not a line of pip's",
    ])
    assert installer.pip_configuration(listing) == {
        "index-url": "https://c.example/simple", "find-links": "/from/install", "default-timeout": "60"}


def test_pips_sources_are_given_to_uv_and_missing_local_ones_left_out(tmp_path):
    index, wheels = tmp_path / "simple", tmp_path / "wheels"
    index.mkdir()
    wheels.mkdir()
    configuration = {
        "extra-index-url": f"file://{index} file://{tmp_path / 'gone'} https://mirror.example/simple",
        "find-links": f"{wheels} {tmp_path / 'nowhere'}",
        "constraint": "/etc/caps.txt",
        "cert": "/etc/ssl/bundle.pem",
        "default-timeout": "180",
        "disable-pip-version-check": "1",
    }
    args, env = installer.uv_options(configuration)
    assert args == ["--extra-index-url", f"file://{index}", "--extra-index-url", "https://mirror.example/simple",
                    "--find-links", str(wheels), "--constraint", "/etc/caps.txt"]
    assert env == {"SSL_CERT_FILE": "/etc/ssl/bundle.pem", "UV_HTTP_TIMEOUT": "180"}
    assert installer.uv_options({"quiet": "1"}) == ([], {})


@pytest.mark.parametrize("option", ["no-index", "trusted-host", "proxy", "only-binary", "pre", "require-hashes"])
def test_an_option_with_no_counterpart_leaves_the_install_to_pip(option):
    assert installer.uv_options({"extra-index-url": "https://mirror.example/simple", option: "x"}) is None


def test_a_failing_uv_leaves_the_step_to_pip(tmp_path, capsys):
    failing = tmp_path / "uv"
    failing.write_text("#!/bin/sh\nexit 2\n")
    failing.chmod(0o755)
    # Already installed at this version: pip has nothing to fetch.
    installer.install(str(failing), ([], {}), [f"pytest=={version('pytest')}"], no_deps=False)
    assert "installing them with pip" in capsys.readouterr().out
