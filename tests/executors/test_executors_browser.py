"""End to end in headless Chromium: query, chart and summarize sentences (SRO records as the composer
writes them) run through the query executor on the host database and on the Chinook connector, rendered
by the card renderer with the answer-view composition, with their badges; a screenshot is kept in
build/screenshots/."""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
import sqlalchemy as sa

from browser_support import HostApp, require_chromium, run_page
from executors_support import entity_element, make_schema, make_sentence

REPO = Path(__file__).resolve().parents[2]
CHINOOK = REPO / "tests" / "data" / "chinook" / "Chinook_Sqlite.sqlite"

SCENARIO = r"""
var out = {};
out.cards = dw.$$('.card').length;
out.fronts = dw.$$('.front').map(function (f) { return f.textContent.length > 0; });
out.green = dw.$$('.dw-indicator-green').length + dw.$$('.dw-indicator-nongreen').length;
out.quotes = dw.$$('i').map(function (i) { return i.textContent; });
out.plots = dw.$$('.plotly-graph-div, .js-plotly-plot').length;
out.text = document.body.textContent;
dw.done(out);
"""


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    require_chromium()
    database = tmp_path_factory.mktemp("executors-browser") / "host.db"
    with HostApp(f"sqlite:///{database}") as host:
        engine = sa.create_engine(f"sqlite:///{database}")
        with engine.begin() as conn:
            conn.execute(sa.text("CREATE TABLE IF NOT EXISTS shop_item (id INTEGER PRIMARY KEY, name TEXT, "
                                 "price REAL, kind TEXT)"))
            conn.execute(sa.text("DELETE FROM shop_item"))
            for i in range(1, 7):
                conn.execute(sa.text("INSERT INTO shop_item VALUES (:i, :n, :p, :k)"),
                             {"i": i, "n": f"item <{i}>", "p": 10.0 + i, "k": "odd" if i % 2 else "even"})
        engine.dispose()
        yield host


def chinook_connector(tmp_path):
    import shutil

    from kestrum.modules.nlp.models import DbConnector

    copy = tmp_path / "chinook.sqlite"
    shutil.copyfile(CHINOOK, copy)
    return DbConnector(database_alias="chinook", database_server_type="Sqlite", database_name=str(copy))


def screenshot(url: str, target: Path) -> None:
    target.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="dw-shot-") as profile:
        subprocess.run([require_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", f"--user-data-dir={profile}",
                        "--virtual-time-budget=5000", "--window-size=1400,2200", f"--screenshot={target}", url],
                       capture_output=True, timeout=90, env=dict(os.environ, HOME=profile))


def test_sentences_end_to_end(sorvik, ostrin, app, tmp_path):
    import kestrum.modules.nlp.platform.dremont as dremont

    sentence = make_sentence(eid=7, nl_sentence="Show the items. Chart the tracks per genre. Summarize the tracks.",
                             nl_sentence_description="Tracks per genre")
    cards = dremont.dw_initialize_views_content()
    host = make_schema(ostrin, command="SELECT name AS item_name, price AS item_price FROM shop_item WHERE kind = 'odd'",
                       labels=[("name", "item_name"), ("price", "item_price")],
                       subjects=[entity_element(ostrin, "ShopItem", "Shop items", 92.0)])
    sorvik.execute_query_type_commands(None, sentence, "query", [host], "Show the items.", "",
                                       SRO_to_SVO_match_probability=92.0, dw_render_views_content=cards)
    connector = chinook_connector(tmp_path)
    genre = entity_element(ostrin, "Genre", "Genres", 88.0, var_name="genre_name")
    chart = make_schema(ostrin, command="SELECT g.Name AS genre_name, COUNT(*) AS track_count FROM Track t "
                                        "JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.Name ORDER BY 2 DESC LIMIT 8",
                        labels=[("name", "genre_name"), ("count", "track_count")],
                        subjects=[entity_element(ostrin, "Track", "Tracks", 95.0)], objects=[genre], groups=[[genre]])
    _, _, _, _, count = sorvik.execute_query_type_commands(
        None, sentence, "chart", [chart], "Chart the tracks per genre.", "", DbConnector_entity=connector,
        SRO_to_SVO_match_probability=90.0, action_specifics=["pie"], dw_render_views_content=cards)
    assert count == 8
    summary = make_schema(ostrin, command="SELECT g.Name AS genre_name, m.Name AS media_name, t.UnitPrice AS "
                                          "track_unitprice FROM Track t JOIN Genre g ON g.GenreId = t.GenreId JOIN "
                                          "MediaType m ON m.MediaTypeId = t.MediaTypeId WHERE t.AlbumId < 20",
                          labels=[("g", "genre_name"), ("m", "media_name"), ("p", "track_unitprice")],
                          subjects=[entity_element(ostrin, "Track", "Tracks", 80.0)])
    sorvik.execute_query_type_commands(None, sentence, "summarize", [summary], "Summarize the tracks.", "",
                                       DbConnector_entity=connector, SRO_to_SVO_match_probability=80.0,
                                       dw_render_views_content=cards)
    assert len([c for c in cards if c["element_to_render_as_view"]]) == 3
    html = dremont.dw_render_views(None, sentence, cards,
                                   render_using_function=sorvik.compose_view_content_for_nl_sentence)
    url = app.page("/_test/executors_e2e", html, SCENARIO)
    results = run_page(url, budget_ms=15000)
    assert results["cards"] >= 3 and results["green"] >= 3
    assert "Show the items." in results["quotes"] and "Chart the tracks per genre." in results["quotes"]
    assert "item <1>" in results["text"] and "item <2>" not in results["text"]
    assert "Rock" in results["text"] and "Answered from this database" in results["text"]
    screenshot(url, REPO / "build" / "screenshots" / "executors_end_to_end.png")


def parse(sentence, text, connector=None):
    """The parser and the query parse driver, as the answering pipeline calls them."""
    import importlib

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    items, _pipeline, locale = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None)
    svos = items[0]["SVO_sub_sentences_structures_in_a_sentence"]
    if connector is None:
        tables = grellin.grellin_data_model_in_memory_db(None, sentence, None)
    else:
        tables = grellin.grellin_data_model_from_db(connector, locale=locale)
    synonyms = grellin.initialize_synonyms(locale, None)
    schemas, chosen, score = ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
        None, sentence, svos, *tables, synonyms, locale=locale, sentence_text=text, sentence_action_to_execute="query",
        DbConnector_entity=connector, sentence_executable_command_type="ORM SQL" if connector is None else "SQL")
    return schemas, chosen, score


def test_sentences_composed_by_the_parser(sorvik, app, workdir, tmp_path):
    import importlib

    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    if not hasattr(ostrin, "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"):
        pytest.skip("the query parse driver is not merged on this branch")
    import corvane_framework.db as host_db
    import kestrum.modules.nlp.platform.dremont as dremont
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector, NLChat, NLSentence

    (workdir / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries = false\n", encoding="utf-8")
    whole = "show how many customers per country. show how many tracks per genre. list the tracks of the album Facelift."
    with Session(host_db.get_engine() if hasattr(host_db, "get_engine") else host_db._engine) as session:
        chat = NLChat(nl_chat_name="executors end to end")
        sentence = NLSentence(nl_sentence=whole, nl_sentence_language="en", show_nl_sentence_composition=True,
                              maximum_chart_columns=2, nl_sentence_description="Composed by the parser")
        sentence.nlchat_parents = [chat]
        copy = tmp_path / "chinook.sqlite"
        shutil.copyfile(CHINOOK, copy)
        connector = DbConnector(database_alias="chinook_e2e", database_priority=0.0, database_server_type="Sqlite",
                                database_name=str(copy))
        session.add_all([sentence, connector])
        session.commit()
        session.refresh(sentence)
        session.refresh(connector)
        cards = dremont.dw_initialize_views_content()
        asks = [("show how many customers per country", None, "chart", ["bar"]),
                ("show how many tracks per genre", connector, "summarize", []),
                ("list the tracks of the album Facelift", connector, "query", [])]
        counts = []
        for text, db, action, specifics in asks:
            schemas, chosen, score = parse(sentence, text, db)
            assert schemas and schemas[0].sentence_executable_command.strip(), text
            result = sorvik.execute_query_type_commands(
                None, sentence, action, schemas, text, "", DbConnector_entity=chosen,
                SRO_to_SVO_match_probability=score, action_specifics=specifics, dw_render_views_content=cards)
            counts.append(result[4])
        assert all(count and count > 0 for count in counts), counts
        html = dremont.dw_render_views(None, sentence, cards,
                                       render_using_function=sorvik.compose_view_content_for_nl_sentence)
    url = app.page("/_test/executors_parsed", html, SCENARIO)
    results = run_page(url, budget_ms=15000)
    assert results["cards"] >= 3 and results["green"] >= 3
    assert "show how many tracks per genre" in results["quotes"]
    assert "Facelift" in results["text"] or "Man In The Box" in results["text"]
    screenshot(url, REPO / "build" / "screenshots" / "executors_parsed_end_to_end.png")
