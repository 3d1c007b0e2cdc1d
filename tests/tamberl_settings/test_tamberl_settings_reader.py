"""dw_obtain_config: layering of the settings files and overrides, the memo, faulty files."""
from __future__ import annotations

import configparser
import os
import threading
from pathlib import Path

import pytest

from settings_support import run_python, write_ini

PACKAGED = Path(__import__("kestrum.modules.nlp.platform.tamberl", fromlist=["x"]).__file__).resolve().parent.parent / "dw_config.ini"

LEVEL = ("logging", "log_up_to_relevance")  # "1" in the packaged file


# --- precedence -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "config_dir, cwd_file, env, expected",
    [
        (None, None, None, "1"),
        ("2", None, None, "2"),
        (None, "3", None, "3"),
        ("2", "3", None, "3"),
        ("2", "3", "4", "4"),
        (None, None, "", ""),  # an empty override is still set
    ],
)
def test_later_sources_override_earlier_ones(reader, workdir, monkeypatch, config_dir, cwd_file, env, expected):
    if config_dir is not None:
        write_ini(workdir / "config" / "dw_config.ini", f"[logging]\nlog_up_to_relevance = {config_dir}\n")
    if cwd_file is not None:
        write_ini(workdir / "dw_config.ini", f"[logging]\nlog_up_to_relevance = {cwd_file}\n")
    if env is not None:
        monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", env)
    assert reader.dw_obtain_config().get(*LEVEL) == expected


def test_sections_merge_key_by_key_across_files(reader, workdir):
    write_ini(workdir / "config" / "dw_config.ini", "[nlp]\nonly_in_config = a\nshared = config\n[extra]\nx = 1\n")
    write_ini(workdir / "dw_config.ini", "[nlp]\nshared = cwd\n")
    config = reader.dw_obtain_config()
    assert config.get("nlp", "only_in_config") == "a"
    assert config.get("nlp", "shared") == "cwd"
    assert config.get("extra", "x") == "1"
    assert config.getint("nlp", "sql_max_retries") == 2  # from the packaged file


@pytest.mark.parametrize(
    "variable, section, key",
    [
        ("LLM_PROVIDER", "nlp", "llm_provider"),
        ("CORVANE_NLP_ANSWER_VIA_LLM", "nlp", "answer_asks_via_llm"),
        ("CORVANE_NLP_RENDER_LOAD_TYPE", "nlp", "render_load_type"),
        ("CORVANE_NLP_LOG_LEVEL", "logging", "log_up_to_relevance"),
    ],
)
def test_each_override_variable_sets_its_key(reader, monkeypatch, variable, section, key):
    monkeypatch.setenv(variable, "from-env")
    config = reader.dw_obtain_config()
    assert config.get(section, key) == "from-env"
    assert config.get("LLM", "llm_provider", fallback=None) is None


def test_override_creates_its_section_when_no_file_has_it(reader, workdir, monkeypatch):
    # A working-directory file without [logging] does not remove the packaged one; an unknown
    # section is made by the override itself.
    monkeypatch.setitem(reader._DW_CONFIG_ENV_OVERRIDES, ("brand_new", "key"), "KESTRUM_TEST_OVERRIDE")
    monkeypatch.setenv("KESTRUM_TEST_OVERRIDE", "v")
    config = reader.dw_obtain_config()
    assert config.has_section("brand_new") and config.options("brand_new") == ["key"]


def test_key_case_folds_but_section_case_does_not(reader, workdir):
    write_ini(workdir / "dw_config.ini", "[nlp]\nLlm_Provider = mixed\n[NLP]\nllm_provider = capitals\n")
    config = reader.dw_obtain_config()
    assert config.get("nlp", "llm_provider") == "mixed"
    assert config.get("NLP", "llm_provider") == "capitals"


# --- values with "%" and text encoding ---------------------------------------------------------


def test_percent_signs_are_read_as_written(reader, workdir, monkeypatch):
    write_ini(workdir / "dw_config.ini", """\
        [nlp]
        rate = 5%
        url = https://example.test/a%20b?q=%(name)s
        escaped = 100%%
        """)
    monkeypatch.setenv("LLM_PROVIDER", "50%")
    config = reader.dw_obtain_config()
    assert config.get("nlp", "rate") == "5%"
    assert config.get("nlp", "url") == "https://example.test/a%20b?q=%(name)s"
    assert config.get("nlp", "escaped") == "100%%"
    assert config.get("nlp", "llm_provider") == "50%"


def test_files_are_decoded_as_utf8_whatever_the_locale(workdir):
    write_ini(workdir / "dw_config.ini", "[nlp]\ngreeting = Grüße, ¿qué tal? €\n")
    result = run_python(
        """
        import locale
        import kestrum.modules.nlp.platform.tamberl as t
        assert locale.getpreferredencoding(False).lower() in ("ascii", "ansi_x3.4-1968"), locale.getpreferredencoding(False)
        print(ascii(t.dw_obtain_config().get("nlp", "greeting")))
        """,
        cwd=workdir,
        env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0", "PYTHONIOENCODING": "utf-8"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ascii("Grüße, ¿qué tal? €")


# --- the memo -----------------------------------------------------------------------------------


def _touch(path: Path, delta: float = 10.0) -> None:
    stat = path.stat()
    os.utime(path, (stat.st_atime, stat.st_mtime + delta))


CHANGES = {
    "cwd file mtime": lambda wd, mp: _touch(wd / "dw_config.ini"),
    "config file mtime": lambda wd, mp: _touch(wd / "config" / "dw_config.ini"),
    "cwd file deleted": lambda wd, mp: (wd / "dw_config.ini").unlink(),
    "override set": lambda wd, mp: mp.setenv("CORVANE_NLP_RENDER_LOAD_TYPE", "eager"),
    "override changed": lambda wd, mp: mp.setenv("LLM_PROVIDER", "ollama"),
    "override unset": lambda wd, mp: mp.delenv("LLM_PROVIDER"),
    "override set empty": lambda wd, mp: mp.setenv("CORVANE_NLP_LOG_LEVEL", ""),
    "working directory": lambda wd, mp: mp.chdir(wd / "config"),
    "memo reset": lambda wd, mp: (mp.setattr(__import__("kestrum.modules.nlp.platform.tamberl", fromlist=["x"]),
                                             "_dw_config_cache", None)),
    "signature reset": lambda wd, mp: (mp.setattr(__import__("kestrum.modules.nlp.platform.tamberl", fromlist=["x"]),
                                                  "_dw_config_cache_signature", None)),
}


@pytest.fixture
def warm(reader, workdir, monkeypatch):
    write_ini(workdir / "config" / "dw_config.ini", "[nlp]\nlayer = config\n", mtime=1_600_000_000.25)
    write_ini(workdir / "dw_config.ini", "[nlp]\nlayer = cwd\n", mtime=1_600_000_000.5)
    monkeypatch.setenv("LLM_PROVIDER", "openai")
    first = reader.dw_obtain_config()
    assert reader.dw_obtain_config() is first
    return first


def test_memo_returns_the_same_object_while_nothing_changes(reader, warm, workdir):
    (workdir / "unrelated.ini").write_text("[x]\n")
    assert all(reader.dw_obtain_config() is warm for _ in range(5))
    assert reader._dw_config_cache is warm


@pytest.mark.parametrize("change", list(CHANGES))
def test_memo_rebuilds_after_an_input_changes(reader, warm, workdir, monkeypatch, change):
    CHANGES[change](workdir, monkeypatch)
    rebuilt = reader.dw_obtain_config()
    assert rebuilt is not warm
    assert reader.dw_obtain_config() is rebuilt
    assert reader._dw_config_cache is rebuilt


def test_memo_rebuilds_when_a_missing_file_appears(reader, workdir):
    first = reader.dw_obtain_config()
    write_ini(workdir / "dw_config.ini", "[nlp]\nnew = yes\n")
    second = reader.dw_obtain_config()
    assert second is not first and second.get("nlp", "new") == "yes"
    assert first.get("nlp", "new", fallback=None) is None  # a held object stays as it was


def test_rebuilt_object_reflects_the_edit(reader, warm, workdir):
    write_ini(workdir / "dw_config.ini", "[nlp]\nlayer = edited\n", mtime=1_600_000_099.0)
    assert reader.dw_obtain_config().get("nlp", "layer") == "edited"
    assert warm.get("nlp", "layer") == "cwd"


def test_equal_signature_written_from_python_keeps_the_memo(reader, warm):
    # The console resets the memo; a caller could also store an equal signature of its own.
    reader._dw_config_cache_signature = tuple(reader._dw_config_cache_signature)
    assert reader.dw_obtain_config() is warm


def test_signature_matches_os_stat_and_environ(reader, workdir, monkeypatch):
    present = write_ini(workdir / "dw_config.ini", "[nlp]\n", mtime=1_700_000_000.123456)
    monkeypatch.setenv("CORVANE_NLP_ANSWER_VIA_LLM", "no")
    paths = [str(present), str(workdir / "missing.ini"), str(workdir)]
    files, values = reader._dw_config_signature(paths)
    assert files == tuple((p, os.stat(p).st_mtime if os.path.exists(p) else None) for p in paths)
    assert values == tuple(os.environ.get(v) for v in reader._DW_CONFIG_ENV_OVERRIDES.values())
    assert values == (None, "no", None, None)
    reader.dw_obtain_config()
    stored_files, _ = reader._dw_config_cache_signature
    assert [p for p, _ in stored_files] == [str(PACKAGED), str(workdir / "config" / "dw_config.ini"), str(present)]
    assert stored_files[2][1] == os.stat(present).st_mtime


def test_override_table_rows_in_order(reader):
    assert list(reader._DW_CONFIG_ENV_OVERRIDES.items()) == [
        (("nlp", "llm_provider"), "LLM_PROVIDER"),
        (("nlp", "answer_asks_via_llm"), "CORVANE_NLP_ANSWER_VIA_LLM"),
        (("nlp", "render_load_type"), "CORVANE_NLP_RENDER_LOAD_TYPE"),
        (("logging", "log_up_to_relevance"), "CORVANE_NLP_LOG_LEVEL"),
    ]


def test_concurrent_callers_always_get_a_complete_object(reader, workdir):
    target = write_ini(workdir / "dw_config.ini", "[nlp]\nlayer = cwd\n")
    errors, seen = [], []

    def call():
        try:
            for _ in range(200):
                config = reader.dw_obtain_config()
                seen.append(config.get("nlp", "layer"))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=call) for _ in range(6)]
    for t in threads:
        t.start()
    for i in range(20):
        _touch(target, i + 1)
    for t in threads:
        t.join()
    assert not errors and set(seen) == {"cwd"}


# --- missing and faulty files ------------------------------------------------------------------


def test_missing_and_unopenable_files_are_skipped(reader, workdir):
    (workdir / "config" / "dw_config.ini").mkdir(parents=True)  # exists, cannot be opened as a file
    config = reader.dw_obtain_config()
    assert config.get(*LEVEL) == "1"
    files, _ = reader._dw_config_cache_signature
    assert files[1][1] is not None and files[2][1] is None


@pytest.mark.parametrize(
    "text, error",
    [
        ("key = value\n", configparser.MissingSectionHeaderError),
        ("[nlp]\na = 1\n[nlp]\nb = 2\n", configparser.DuplicateSectionError),
        ("[nlp]\na = 1\nA = 2\n", configparser.DuplicateOptionError),
        ("[nlp]\nnot an entry\n", configparser.ParsingError),
        (b"[nlp]\nname = caf\xe9\n", UnicodeDecodeError),
    ],
    ids=["no-section", "repeated-section", "repeated-key", "bad-line", "not-utf8"],
)
def test_broken_file_fails_until_mended_and_keeps_the_previous_memo(reader, warm, workdir, text, error):
    broken = workdir / "dw_config.ini"
    if isinstance(text, bytes):
        broken.write_bytes(text)
    else:
        broken.write_text(text, encoding="utf-8")
    _touch(broken, 100)
    previous_signature = reader._dw_config_cache_signature
    for _ in range(2):  # the signature still differs: every call reads the files again
        with pytest.raises(error):
            reader.dw_obtain_config()
        assert reader._dw_config_cache is warm
        assert reader._dw_config_cache_signature is previous_signature
    write_ini(broken, "[nlp]\nlayer = mended\n")
    _touch(broken, 200)
    assert reader.dw_obtain_config().get("nlp", "layer") == "mended"


# --- packaged templates --------------------------------------------------------------------------


def test_resolve_returns_an_existing_host_path_unchanged(reader, workdir):
    write_ini(workdir / "config" / "synonyms_en.csv", "term\n")
    (workdir / "a_folder").mkdir()
    assert reader.dw_resolve_nlp_config_file("config/../config/synonyms_en.csv", "synonyms/synonyms_en.csv") == \
        "config/../config/synonyms_en.csv"
    assert reader.dw_resolve_nlp_config_file(host_path="a_folder", package_relative_path="x") == "a_folder"


def test_resolve_falls_back_to_the_packaged_template_path(reader, workdir):
    got = reader.dw_resolve_nlp_config_file("../config/missing.csv", "classification/missing.csv")
    assert got == str(PACKAGED.parent / "config" / "classification" / "missing.csv")
    assert not os.path.exists(got)


# --- the packaged defaults -----------------------------------------------------------------------

# Keys that some reader takes without a fallback, with the conversion it applies.
REQUIRED = [
    ("nlp", "use_db_query_in_nlp_if_available", "getboolean"),
    ("nlp", "use_db_query_in_nlp_if_available_for_agents", "getboolean"),
    ("nlp", "use_db_query_in_nlp_if_available_for_pandas_ai", "getboolean"),
    ("nlp", "enable_nlp_using_external_libraries", "getboolean"),
    ("nlp", "determine_attributes_from_classification", "getboolean"),
    ("nlp", "answer_asks_via_dw", "getboolean"),
    ("nlp", "answer_asks_via_pandasai", "getboolean"),
    ("nlp", "answer_asks_via_llm", "getboolean"),
    ("nlp", "use_agentic_planner_and_deterministic_executor", "getboolean"),
    ("nlp", "use_workflow_agent", "getboolean"),
    ("nlp", "use_langGraph_agent", "getboolean"),
    ("nlp", "fallback_from_deterministic_planner_and_executor_to_agentic", "getboolean"),
    ("nlp", "answer_asks_via_deterministic_plan_and_execution", "getboolean"),
    ("nlp", "answer_asks_via_merrit", "getboolean"),
    ("nlp", "default_database_name", "get"),
    ("nlp", "dw_database_priority", "getfloat"),
    ("nlp", "sql_max_retries", "getint"),
    ("nlp", "sql_retries_sleep_seconds", "getint"),
    ("nlp", "too_low_answering_confidence", "getfloat"),
    ("LLM", "llm_type", "get"),
    ("LLM", "llm_model", "get"),
    ("LLM", "llm_temperature", "getfloat"),
    ("LLM", "lrm_type", "get"),
    ("LLM", "lrm_model", "get"),
    ("LLM", "llm_verbose", "getboolean"),
    ("LLM", "agent_iterations_memory", "get"),
    ("LLM", "max_token_limit", "getint"),
    ("logging", "log_up_to_relevance", "getfloat"),
]


def test_packaged_file_holds_every_key_read_without_a_fallback():
    packaged = configparser.ConfigParser(interpolation=None)
    with open(PACKAGED, encoding="utf-8") as handle:
        packaged.read_file(handle)
    assert set(packaged.sections()) == {"nlp", "LLM", "documents", "logging"}
    for section, key, getter in REQUIRED:
        getattr(packaged, getter)(section, key)  # raises when missing or not convertible
    # Only failures print by default.
    assert packaged.getfloat("logging", "log_up_to_relevance") == 1


# Inside an answer's settings scope the files are looked at by the first read only; every other input
# (working directory, override variables, a reset or replaced memo) is still seen at once.
SEEN_INSIDE_AN_ANSWER = {"override set", "override changed", "override unset", "override set empty",
                         "working directory", "memo reset", "signature reset"}


@pytest.mark.parametrize("change", list(CHANGES))
def test_answer_scope_checks_the_files_once_and_the_next_answer_sees_them(reader, warm, workdir, monkeypatch, change):
    token = reader._begin_settings_answer()
    try:
        assert reader.dw_obtain_config() is warm
        CHANGES[change](workdir, monkeypatch)
        inside = reader.dw_obtain_config()
        if change in SEEN_INSIDE_AN_ANSWER:
            assert inside is not warm
        else:
            assert inside is warm
        assert reader.dw_obtain_config() is inside
    finally:
        reader._dw_config_answer_var.reset(token)
    after = reader.dw_obtain_config()
    assert after is not warm
    # The next answer reads what a read outside any answer reads.
    token = reader._begin_settings_answer()
    try:
        assert reader.dw_obtain_config() is after
    finally:
        reader._dw_config_answer_var.reset(token)


def test_answer_scope_first_read_checks_the_files(reader, warm, workdir):
    write_ini(workdir / "dw_config.ini", "[nlp]\nlayer = edited\n", mtime=1_600_000_099.0)
    token = reader._begin_settings_answer()
    try:
        assert reader.dw_obtain_config().get("nlp", "layer") == "edited"
    finally:
        reader._dw_config_answer_var.reset(token)
    assert reader._dw_config_answer_var.get() is None


# The override table is read at every call: an edit of it in place takes effect at the next read,
# inside an answer as outside one; a new equal table keeps the settings. (name, edit of the table,
# llm_provider then read; None: the packaged value)
TABLE_EDITS = [
    ("variable renamed", lambda table: table.__setitem__(("nlp", "llm_provider"), "KESTRUM_TEST_PROVIDER"), "from-test"),
    ("row removed", lambda table: table.pop(("nlp", "llm_provider")), None),
    ("row added", lambda table: table.__setitem__(("nlp", "extra_key"), "KESTRUM_TEST_PROVIDER"), "openai"),
    ("row moved to the end", lambda table: table.__setitem__(("nlp", "llm_provider"), table.pop(("nlp", "llm_provider"))),
     "openai"),
]


@pytest.mark.parametrize("in_answer", [False, True], ids=["outside an answer", "inside an answer"])
@pytest.mark.parametrize("name, edit, provider", TABLE_EDITS, ids=[e[0] for e in TABLE_EDITS])
def test_override_table_edits_take_effect_at_the_next_read(reader, warm, monkeypatch, in_answer, name, edit, provider):
    monkeypatch.setenv("KESTRUM_TEST_PROVIDER", "from-test")
    table = dict(reader._DW_CONFIG_ENV_OVERRIDES)
    monkeypatch.setattr(reader, "_DW_CONFIG_ENV_OVERRIDES", table)
    token = reader._begin_settings_answer() if in_answer else None
    try:
        assert reader.dw_obtain_config() is warm  # an equal new table gives the same settings
        edit(table)
        config = reader.dw_obtain_config()
        assert config is not warm
        assert config.get("nlp", "llm_provider", fallback=None) == (
            provider if provider is not None else configparser_value(PACKAGED, "nlp", "llm_provider"))
        if name == "row added":
            assert config.get("nlp", "extra_key") == "from-test"
        assert reader.dw_obtain_config() is config
    finally:
        if token is not None:
            reader._dw_config_answer_var.reset(token)


def configparser_value(path, section, key):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path, encoding="utf-8")
    return parser.get(section, key, fallback=None)
