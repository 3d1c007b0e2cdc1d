import os
import time
import types

import pytest


@pytest.mark.parametrize("text, expected", [
    ("Filter the on_hand_units higher than 50", "Filter the on_hand_units higher than 50."),
    ("Which customers?  ", "Which customers?"),
    ("Wait\u2026", "Wait\u2026"),
    ("List them ;", "List them ;"),
    ("", ""), ("   ", "   "), (None, None), (5, 5),
    ("  Show customers", "  Show customers."),
    # A lone surrogate (no UTF-8 form) reads as U+FFFD; the titles are still cut.
    ("Show \udc80 Dr. Smith\ud800", "Show \ufffd Smith\ufffd."),
])
def test_sanitize(vinsk, text, expected):
    assert vinsk.sanitize_sentence_for_parsing(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("appointments with Dr. Ana Costa", "appointments with Ana Costa."),
    ("show the appointments of Doctor Weber", "show the appointments of Weber."),
    ("patients of dr smith", "patients of smith."),
    ("orders of Mrs. Jane Peacock?", "orders of Jane Peacock?"),
    # A written title is cut before any capitalised word, a title's name too: "Doctor Who" loses its
    # first word in the parsed text (the stored sentence stays as typed).
    ("Show Doctor Who episodes", "Show Who episodes."),
    ("Show doctor who episodes", "Show doctor who episodes."),   # lower case: no title
    ("list the doctors", "list the doctors."),
    ("5 ms for Dr", "5 ms for Dr."),                             # nothing after the title
])
def test_sanitize_leaves_out_a_title_before_a_name(vinsk, text, expected):
    assert vinsk.sanitize_sentence_for_parsing(text) == expected


@pytest.mark.parametrize("locale, high, expected", [
    ("en", True, "en_core_web_trf"), ("en", False, "en_core_web_lg"),
    ("es", True, "es_dep_news_trf"), ("es", False, "es_core_news_lg"), ("EN", True, ""), ("fr", False, ""),
])
def test_model_names(vinsk, locale, high, expected):
    assert vinsk.spacy_model_name_for_locale(locale, high) == expected


@pytest.fixture
def fresh_pipeline_state(vinsk, monkeypatch, nlp):
    for name in ("nlp", "locale"):
        if hasattr(vinsk, name):
            monkeypatch.delattr(vinsk, name)
    loads = []
    elbram = __import__("kestrum.modules.nlp.platform.elbram", fromlist=["x"])

    def loader(name):
        loads.append(name)
        if not name.startswith("en_"):
            raise OSError(f"Language model '{name}' isn't installed and there's no known download URL for it.")
        import spacy
        return spacy.blank("en")

    monkeypatch.setattr(elbram, "load_spacy_model", loader)
    yield loads
    for name in ("nlp", "locale"):
        vinsk.__dict__.pop(name, None)


def test_language_switch_and_failed_switch(vinsk, fresh_pipeline_state, dw_log, workdir):
    loads = fresh_pipeline_state
    # The offline model names (the packaged settings turn the external libraries on).
    (workdir / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries = false\n", encoding="utf-8")
    assert vinsk._loaded_nlp_pipeline("en") is None
    english = types.SimpleNamespace(nl_sentence_language=None)
    pipeline, locale = vinsk.initialize_nlp(english, None, None, False)
    assert locale == "en" and pipeline.lang == "en" and pipeline.pipe_names == ["classy_classification"]
    assert vinsk.initialize_nlp(english, None, None, False)[0] is pipeline and loads == ["en_core_web_lg"]
    assert pipeline("x")._.cats == {"no classification": 1.0}
    spanish = types.SimpleNamespace(nl_sentence_language="es")
    with pytest.raises(OSError):
        vinsk.initialize_nlp(spanish, None, None, False)
    assert dw_log.contains("nlp pipeline: switching from language en to es")
    assert dw_log.contains("Error: Model 'es_core_news_lg' could not be loaded or downloaded automatically.")
    assert vinsk.nlp is pipeline and vinsk.locale == "en" and not vinsk._nlp_model_lock.locked()
    with pytest.raises(OSError):
        vinsk.initialize_nlp_model("fr")
    assert dw_log.contains("Error: Model '' could not be loaded or downloaded automatically.")
    # the linker is added once, however often it is asked for
    pipeline, _ = vinsk.initialize_nlp(english, None, None, True)
    pipeline, _ = vinsk.initialize_nlp(english, None, None, True)
    assert pipeline.pipe_names == ["classy_classification", "dbpedia_spotlight"]


class FakeRedis:
    def __init__(self):
        self.store = {}

    def exists(self, key):
        return key in self.store

    def get(self, key):
        return self.store.get(key)

    def setnx(self, key, value):
        self.store.setdefault(key, value)


def test_redis_cache_round_trip(vinsk, fresh_pipeline_state, dw_log, workdir):
    redis = FakeRedis()
    built = vinsk.initialize_nlp_model("en", redis, True)
    assert set(redis.store) == {"nlp_pipeline_en", "nlp_config_en", "nlp_vocab_en"}
    del vinsk.nlp
    restored = vinsk.initialize_nlp_model("en", redis, True)
    assert restored is not built and restored.pipe_names == built.pipe_names
    assert dw_log.contains("Retrieving the existing nlp pipeline in memory for language: en")


def test_a_restored_pipeline_runs_with_the_operations_of_a_loaded_one(vinsk, monkeypatch, workdir):
    from kestrum.modules.nlp.platform import elbram

    for name in ("nlp", "locale"):
        monkeypatch.setattr(vinsk, name, None, raising=False)
    redis = FakeRedis()
    built = vinsk.initialize_nlp_model("en", redis, True)
    monkeypatch.setattr(vinsk, "nlp", None)
    restored = vinsk.initialize_nlp_model("en", redis, True)
    assert restored is not built
    assert type(restored.get_pipe("tok2vec").model.ops) is type(built.get_pipe("tok2vec").model.ops) \
        is elbram._PipelineOps
    text = "show the total sales of the customers in Germany by month of 2023."
    assert [(t.tag_, t.dep_, t.head.i, t.ent_type_) for t in restored(text)] == \
        [(t.tag_, t.dep_, t.head.i, t.ent_type_) for t in built(text)]


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def test_classification_files(vinsk, workdir, dw_log):
    host = vinsk.host_classification_file_path("entity_types_classification")
    assert host == os.path.abspath(os.path.join(workdir.parent, "config", "entity_types_classification",
                                                "entity_types_classification.csv"))
    assert vinsk.host_classification_file_path("x", "d", "a").endswith(os.sep + "ad/x.csv")
    write(workdir.parent / "config" / "entity_types_classification" / "entity_types_classification.csv",
          "# the types\nname\nNA\nCustomer  # a comment\n\nnull\n")
    table = vinsk.initialize_entity_types_classification(None)
    assert table["entity_type_name"].tolist() == ["NA", "Customer  ", "null"]
    again = vinsk.initialize_entity_types_classification(None)
    assert again is table and dw_log.contains("Retrieved the existing entity_types_classification DataFrame in memory.")
    time.sleep(0.01)
    path = workdir.parent / "config" / "entity_types_classification" / "entity_types_classification.csv"
    write(path, "name\nInvoice\n")
    os.utime(path, (time.time() + 5, time.time() + 5))
    assert vinsk.initialize_entity_types_classification(None)["entity_type_name"].tolist() == ["Invoice"]
    write(path, "a,b\n1,2\n")
    os.utime(path, (time.time() + 10, time.time() + 10))
    broken = vinsk.initialize_entity_types_classification(None)
    assert list(broken.columns) == ["entity_type_name"] and len(broken) == 0
    assert dw_log.contains("An error has occurred in initialize_entity_types_classification")
    attributes = vinsk.initialize_attribute_types_classification(None, cache_attribute_types_classification=False)
    assert list(attributes.columns) == ["attribute_type_name"]
    assert vinsk.train_entity_types_classification_data(1, 2, 3, 4, 5) == {}
    with pytest.raises(TypeError):
        vinsk.train_entity_types_classification_data(1, 2, 3, 4)


@pytest.mark.parametrize("high, model_name, mode, classifier_model", [
    (True, "en_core_web_trf", "Online/Transformer", "/models/minilm"),
    (False, "en_core_web_lg", "Offline/Spacy", "spacy"),
])
def test_accuracy_mode_picks_model_and_classifier(vinsk, fresh_pipeline_state, dw_log, monkeypatch,
                                                  high, model_name, mode, classifier_model):
    import configparser

    tamberl = __import__("kestrum.modules.nlp.platform.tamberl", fromlist=["x"])
    halvik = __import__("kestrum.modules.nlp.platform.halvik", fromlist=["x"])
    settings = configparser.ConfigParser()
    settings.read_dict({"nlp": {"enable_nlp_using_external_libraries": str(high).lower()}})
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: settings)
    monkeypatch.setattr(halvik, "resolve_local_sentence_model", lambda name: "/models/minilm")
    pipeline = vinsk.initialize_nlp_model("en", classification_data={"Customer name": ["Ann", "Bob"]})
    assert fresh_pipeline_state == [model_name]
    assert dw_log.contains(f"Loading model: {model_name} with config mode: {mode}")
    pipe = pipeline.get_pipe("classy_classification")
    assert pipe.model == classifier_model and pipe.data == {"Customer name": ["Ann", "Bob"]}
    settings.remove_section("nlp")
    with pytest.raises(configparser.Error):
        vinsk.initialize_nlp_model("en")


def test_pipeline_of_the_asked_language_even_after_another_switch(vinsk, fresh_pipeline_state, dw_log, workdir):
    import spacy

    english = types.SimpleNamespace(nl_sentence_language="")
    first, locale = vinsk.initialize_nlp(english, None, None, False)
    assert locale == "en"
    vinsk.nlp = spacy.blank("es")  # another caller replaced the process pipeline meanwhile
    again, locale = vinsk.initialize_nlp(english, None, None, False)
    assert again.lang == "en" and locale == "en" and vinsk.nlp is again
    assert vinsk._loaded_nlp_pipeline("en") is again and vinsk._loaded_nlp_pipeline("es") is None
