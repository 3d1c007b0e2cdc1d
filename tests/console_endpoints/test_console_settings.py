"""The settings page: the listing with the values in force, and the checked save into the host's
config/dw_config.ini (allow-list, types, read-back, atomic replace under the file's locks)."""
from __future__ import annotations

import os
import threading

import pytest

from console_support import ini_dict, kill_while_saving, read_ini


def host_file(api):
    return api.workdir / "config" / "dw_config.ini"


def save(api, updates, **kwargs):
    return api.put("/api/ai-config/ini", json={"updates": updates} if updates is not ... else {}, headers=api.admin,
                   **kwargs)


def listing(api):
    response = api.get("/api/ai-config/ini", headers=api.admin)
    assert response.status_code == 200
    return {(e["section"], e["key"]): e for entries in response.json()["sections"].values() for e in entries}


def test_the_listing_follows_the_table_and_shows_the_values_in_force(api, pelmar):
    response = api.get("/api/ai-config/ini", headers=api.admin).json()
    assert list(response) == ["sections"]
    assert list(response["sections"]) == ["nlp", "LLM", "documents"]
    for section, entries in response["sections"].items():
        table_rows = [r for r in pelmar._AI_CONFIG_KEYS if r["section"] == section]
        assert [{k: v for k, v in e.items() if k != "value"} for e in entries] == table_rows
        assert all(isinstance(e["value"], str) for e in entries)
    values = listing(api)
    assert values[("nlp", "answer_asks_via_llm")]["value"] == "true"
    assert values[("nlp", "zero_row_delegation_max_confidence")]["value"] == ""
    # A host value, then an override of the working directory's own file, then the environment.
    assert save(api, {"nlp": {"max_token_limit": 123}}).json() == {"status": "ok"}
    assert listing(api)[("nlp", "max_token_limit")]["value"] == "123"


def test_a_default_removes_the_key_and_an_emptied_section(api):
    assert save(api, {"nlp": {"max_token_limit": "5000", "answer_asks_via_llm": "false"},
                      "LLM": {"llm_model": "gpt-x"}}).status_code == 200
    assert ini_dict(host_file(api)) == {"nlp": {"max_token_limit": "5000", "answer_asks_via_llm": "false"},
                                        "LLM": {"llm_model": "gpt-x"}}
    # The packaged texts, whatever their type: "None" for a whole number, "" for a number.
    save(api, {"nlp": {"max_token_limit": "4000", "agent_iterations_memory": None,
                       "zero_row_delegation_max_confidence": ""}})
    assert ini_dict(host_file(api)) == {"nlp": {"answer_asks_via_llm": "false"}, "LLM": {"llm_model": "gpt-x"}}
    save(api, {"nlp": {"answer_asks_via_llm": "true"}})
    assert ini_dict(host_file(api)) == {"LLM": {"llm_model": "gpt-x"}}
    # A section named with no keys is not added.
    assert save(api, {"documents": {}}).json() == {"status": "ok"}
    assert ini_dict(host_file(api)) == {"LLM": {"llm_model": "gpt-x"}}


def test_keys_fold_to_lower_case_and_values_keep_their_json_text(api):
    save(api, {"nlp": {"ANSWER_ASKS_VIA_LLM": False, "Max_Token_Limit": 7, "answer_confidence_high_threshold": 0.9},
               "LLM": {"llm_temperature": 1.0, "llm_verbose": True}})
    stored = ini_dict(host_file(api))
    assert stored == {"nlp": {"answer_asks_via_llm": "False", "max_token_limit": "7",
                              "answer_confidence_high_threshold": "0.9"},
                      "LLM": {"llm_temperature": "1.0", "llm_verbose": "True"}}
    # The same key in another spelling replaces it; the JSON true is "True" even where the default is "true".
    save(api, {"nlp": {"answer_asks_via_LLM": True}})
    assert ini_dict(host_file(api))["nlp"]["answer_asks_via_llm"] == "True"
    text = host_file(api).read_text(encoding="utf-8")
    assert "ANSWER" not in text and text.count("answer_asks_via_llm") == 1


def test_other_keys_survive_and_comments_do_not(api):
    host_file(api).parent.mkdir()
    host_file(api).write_text("# kept by hand\n[nlp]\nnative_semantic_match_threshold = 0.7\n[custom]\nx = 1\n",
                              encoding="utf-8")
    save(api, {"nlp": {"max_token_limit": 10}})
    assert ini_dict(host_file(api)) == {"nlp": {"native_semantic_match_threshold": "0.7", "max_token_limit": "10"},
                                        "custom": {"x": "1"}}
    assert "kept by hand" not in host_file(api).read_text(encoding="utf-8")


def test_an_override_still_wins_on_get(api, monkeypatch):
    (api.workdir / "dw_config.ini").write_text("[nlp]\nmax_token_limit = 999\n", encoding="utf-8")
    monkeypatch.setenv("CORVANE_NLP_ANSWER_VIA_LLM", "false")
    assert save(api, {"nlp": {"max_token_limit": 11, "answer_asks_via_llm": "true", "answer_asks_via_pandasai": "true"}
                      }).status_code == 200
    values = listing(api)
    assert values[("nlp", "max_token_limit")]["value"] == "999"
    assert values[("nlp", "answer_asks_via_llm")]["value"] == "false"
    assert values[("nlp", "answer_asks_via_pandasai")]["value"] == "true"


def test_a_save_is_read_at_once_by_both_readers(api):
    import kestrum.modules.nlp.platform.tamberl as tamberl
    from corvane_framework.utils import _log

    save(api, {"nlp": {"data_lake_context_detail": "short"}})
    assert tamberl.dw_obtain_config().get("nlp", "data_lake_context_detail") == "short"
    assert _log.dw_obtain_config().get("nlp", "data_lake_context_detail") == "short"
    stamp = host_file(api).stat().st_mtime_ns
    save(api, {"nlp": {"data_lake_context_detail": "full 100% of it"}})
    # Both memos are dropped, whatever the file system's time stamps say.
    os.utime(host_file(api), ns=(stamp, stamp))
    assert tamberl.dw_obtain_config().get("nlp", "data_lake_context_detail") == "full 100% of it"
    assert _log.dw_obtain_config().get("nlp", "data_lake_context_detail") == "full 100% of it"


def test_an_llm_update_drops_the_clients_and_others_keep_them(api):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    names = ("chat_llm", "_chat_llm_got_api_key", "pandasai_llm", "_pandasai_llm_got_api_key")
    saved = {n: sorvik.__dict__[n] for n in names if n in sorvik.__dict__}
    try:
        for name in names:
            setattr(sorvik, name, object())
        save(api, {"nlp": {"max_token_limit": 12}})
        assert all(hasattr(sorvik, n) for n in names)
        save(api, {"LLM": {"llm_model": "gpt-y"}})
        assert not any(hasattr(sorvik, n) for n in names)
        assert save(api, {"LLM": {"llm_model": "gpt-z"}}).status_code == 200  # nothing left to drop
    finally:
        for name in names:
            sorvik.__dict__.pop(name, None)
        sorvik.__dict__.update(saved)


@pytest.mark.parametrize("body, detail", [
    ({}, "No updates provided"),
    ({"updates": {}}, "No updates provided"),
    ({"updates": None}, "No updates provided"),
    ({"updates": ["nlp"]}, "'updates' must be an object"),
    ({"updates": "nlp"}, "'updates' must be an object"),
    ({"updates": {"nlp": ["max_token_limit"]}}, "'nlp' of 'updates' must be an object"),
    ({"updates": {"nlp": {"no_such_key": "1"}}}, "Unknown setting: nlp.no_such_key"),
    ({"updates": {"llm": {"llm_model": "x"}}}, "Unknown setting: llm.llm_model"),
    ({"updates": {"logging": {"log_up_to_relevance": "3"}}}, "Unknown setting: logging.log_up_to_relevance"),
    ({"updates": {"nlp\n[x]": {"a": "1"}}}, "Unknown setting: nlp\n[x].a"),
    ({"updates": {"nlp": {"answer_asks_via_llm\n= x": "1"}}}, "Unknown setting: nlp.answer_asks_via_llm\n= x"),
    ({"updates": {"nlp": {"answer_asks_via_llm": "yes please"}}},
     "The value of nlp.answer_asks_via_llm must be a boolean (true, false, yes, no, on, off, 1 or 0)"),
    ({"updates": {"nlp": {"answer_asks_via_llm": 1}}}, None),
    ({"updates": {"nlp": {"max_token_limit": "12.5"}}}, "The value of nlp.max_token_limit must be a whole number"),
    ({"updates": {"nlp": {"max_token_limit": 3.0}}}, "The value of nlp.max_token_limit must be a whole number"),
    ({"updates": {"nlp": {"max_token_limit": None}}}, "The value of nlp.max_token_limit must be a whole number"),
    ({"updates": {"nlp": {"answer_confidence_high_threshold": "nan"}}},
     "The value of nlp.answer_confidence_high_threshold must be a finite number"),
    ({"updates": {"nlp": {"answer_confidence_high_threshold": "1e999"}}},
     "The value of nlp.answer_confidence_high_threshold must be a finite number"),
    ({"updates": {"nlp": {"answer_confidence_high_threshold": "high"}}},
     "The value of nlp.answer_confidence_high_threshold must be a finite number"),
    ({"updates": {"LLM": {"llm_model": "a\nb = c"}}}, "The value of LLM.llm_model must be a text on one line"),
    ({"updates": {"LLM": {"llm_model": "a\r[nlp]"}}}, "The value of LLM.llm_model must be a text on one line"),
    ({"updates": {"LLM": {"llm_model": ["a"]}}}, "The value of LLM.llm_model must be a text, a number, a boolean or null"),
    ({"updates": {"LLM": {"llm_model": {"a": 1}}}},
     "The value of LLM.llm_model must be a text, a number, a boolean or null"),
    # Texts the file format cannot give back as sent.
    ({"updates": {"LLM": {"llm_model": " padded"}}},
     "The value of LLM.llm_model cannot be stored as given (it would read back differently)"),
    ({"updates": {"documents": {"document_source_urls": "http://a\n# not a comment\nhttp://b"}}},
     "The value of documents.document_source_urls cannot be stored as given (it would read back differently)"),
    # The last wrong setting of a body stops all of it.
    ({"updates": {"nlp": {"max_token_limit": 10}, "LLM": {"nope": 1}}}, "Unknown setting: LLM.nope"),
])
def test_refused_updates_change_nothing(api, body, detail):
    host_file(api).parent.mkdir()
    host_file(api).write_text("[nlp]\nmax_token_limit = 77\n", encoding="utf-8")
    before = host_file(api).read_bytes()
    response = api.put("/api/ai-config/ini", json=body, headers=api.admin)
    if detail is None:
        assert response.status_code == 200
        return
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert host_file(api).read_bytes() == before
    assert [p.name for p in host_file(api).parent.iterdir() if p.suffix == ".tmp"] == []


def test_lines_of_a_multiline_setting_end_as_the_file_ends_them(api):
    save(api, {"documents": {"document_source_urls": "http://a\r\nhttp://b\rhttp://c"}})
    assert read_ini(host_file(api)).get("documents", "document_source_urls") == "http://a\nhttp://b\nhttp://c"


def test_values_with_signs_and_lines_read_back_as_sent(api, pelmar):
    urls = "https://a.example/x?q=1&r=%20\nhttps://b.example/[y]"
    save(api, {"LLM": {"azure_endpoint": "https://h/p?x=%41=b;c#d [e]"}, "documents": {"document_source_urls": urls}})
    stored = read_ini(host_file(api))
    assert stored.get("LLM", "azure_endpoint") == "https://h/p?x=%41=b;c#d [e]"
    assert stored.get("documents", "document_source_urls") == urls
    assert listing(api)[("documents", "document_source_urls")]["value"] == urls


@pytest.mark.parametrize("content", [
    "max_token_limit = 1\n[nlp]\n",          # a key before the first section
    "[nlp]\nmax_token_limit = 1\nmax_token_limit = 2\n",  # a key twice
    "[nlp]\n[nlp]\n",
    "[nlp]\nllm_model secret-value-1\n",
])
def test_an_unreadable_host_file_is_never_saved_over(api, content, dw_log):
    host_file(api).parent.mkdir()
    host_file(api).write_text(content, encoding="utf-8")
    response = save(api, {"nlp": {"max_token_limit": 5}})
    assert response.status_code == 409
    assert response.json() == {"detail": "config/dw_config.ini cannot be read or parsed; nothing was changed"}
    assert host_file(api).read_text(encoding="utf-8") == content
    assert any("cannot be read" in t for t in dw_log.texts())
    assert not any("secret-value" in t or "max_token_limit = " in t for t in dw_log.texts())


def test_not_utf8_is_unreadable_too(api):
    host_file(api).parent.mkdir()
    host_file(api).write_bytes(b"[nlp]\nllm_model = caf\xe9\n")
    assert save(api, {"nlp": {"max_token_limit": 5}}).status_code == 409
    assert host_file(api).read_bytes() == b"[nlp]\nllm_model = caf\xe9\n"


def test_log_lines_name_keys_never_values(api, dw_log):
    save(api, {"LLM": {"llm_model": "model-name-that-is-a-secret"}})
    texts = " ".join(dw_log.texts())
    assert "LLM.llm_model" in texts and "model-name-that-is-a-secret" not in texts


def test_two_threads_saving_different_keys_keep_both(api, pelmar):
    keys = ["max_token_limit", "named_dataset_max_rows", "kelvane_count", "merrit_max_depth"]
    errors = []

    def worker(key):
        try:
            for n in range(15):
                pelmar.update_ai_config_ini(body={"updates": {"nlp": {key: 100 + n}}})
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(k,)) for k in keys]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert ini_dict(host_file(api)) == {"nlp": {k: "114" for k in keys}}


def test_a_kill_during_saves_leaves_a_whole_file(api):
    def check():
        path = host_file(api)
        if path.exists():
            stored = ini_dict(path)  # parses
            assert set(stored) <= {"nlp", "LLM"}
            if "nlp" in stored:
                assert set(stored["nlp"]) <= {"max_token_limit", "answer_asks_via_llm"}

    saved = kill_while_saving(api.workdir, """
        pelmar.update_ai_config_ini(body={"updates": {"nlp": {"max_token_limit": 100 + i % 7,
                                                               "answer_asks_via_llm": "true" if i % 2 else "false"},
                                                       "LLM": {"llm_model": "m" * (1 + i % 300)}}})
    """, check)
    assert saved > 0


@pytest.mark.parametrize("method", ["GET", "PUT"])
def test_admins_only(api, method):
    for headers, status in [({}, 401), (api.reader, 403)]:
        assert api.request(method, "/api/ai-config/ini", json={"updates": {"nlp": {"max_token_limit": 1}}},
                           headers=headers).status_code == status
    assert not host_file(api).exists()
