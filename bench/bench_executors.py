"""Cost of the sentence action executors, each against a plain-Python form measured side by side in one
run (results checked equal first):

1. a three-schema Chinook sentence through execute_query_type_commands (median of 50 calls), against
   the same executor loop written in Python over the same renderers and helpers;
2. the native answer's support content for 40 match entries, the chart-kind detection and the parse
   record's schema text forms, against plain Python.

Run with `make bench` (or `.venv/bin/python bench/bench_executors.py`)."""
from __future__ import annotations

import html
import re
import shutil
import sys
import time
import types
from pathlib import Path

import runner
from kestrum.modules.nlp.nlp_chat_logic import ostrin, sorvik
from kestrum.modules.nlp.platform import dremont

REPO = Path(__file__).resolve().parents[1]
CHINOOK = REPO / "tests" / "data" / "chinook" / "Chinook_Sqlite.sqlite"
RULE = "_" * 62
KINDS = ["bar-horizontal", "stacked-horizontal", "area-horizontal", "bar", "bubble", "pie", "line", "stacked",
         "boxplot", "seasonal", "trend", "3d", "area", "donut", "scatter", "histogram", "waterfall", "heatmap",
         "crosstab", "radar", "combo", "card", "dynamic", "dashboard", "analysis", "analytic"]


# ---- plain-Python forms ------------------------------------------------------------------------------

def py_chart_kinds(text):
    text = text.lower()
    chosen = []
    for kind in KINDS:
        if kind not in text:
            continue
        if kind == "bar" and any("horizontal" in k for k in chosen):
            continue
        if kind == "stacked" and "stacked-horizontal" in chosen:
            continue
        if kind == "area" and "area-horizontal" in chosen:
            continue
        chosen.append(kind)
    return chosen or ["bar"]


def py_text_forms(forms):
    out = ""
    for form in forms:
        out += (html.escape(form).replace("SRO_sentence_schema_class", "<br />Schema Subject Relations and Objects:")
                .replace("sub_sentence_", "<br /><br />sub sentence ").replace("sentence_", "<br /><br />sentence "))
    return out


def py_reference(connector, probability, entries, action=None):
    _ = sorvik._
    calvet = sorvik.calvet
    esc = html.escape
    text = "<p>" + esc(_("Answered from this database: "))
    if connector is not None:
        text += esc(f"{connector.database_name} ({connector.database_alias})")
    else:
        text += esc(_("Application's own Database"))
    text += "</p>" + sorvik.lurrow.render_interpretations_html()
    confidence = calvet.compute_native_svo_sro_confidence(probability, entries)
    percent = "{:.1f}".format(round(confidence * 100, 1))
    if len(entries) >= 3:
        text += f"<!-- CONFIDENCE-V2 pe_len={len(entries)} confidence={percent}% -->"
    text += f"<p>{esc(_('Confidence: '))}{percent}%</p><p>{esc(_('Retries: '))}{esc(str(calvet.get_current_answer_retries()))}</p>"
    if entries:
        th = '<th style="padding:4px 8px; border:1px solid #ddd; text-align:left;">'
        text += ('<table style="margin-top:8px; border-collapse:collapse; width:100%; font-size:0.85em;">'
                 '<tr style="background-color:#f0f0f0;">')
        for label in ("SVO Term", "Schema Entity", "Locale Label"):
            text += th + esc(_(label)) + "</th>"
        text += ('<th style="padding:4px 8px; border:1px solid #ddd; text-align:right;">' + esc(_("Match %"))
                 + "</th></tr>")
        td = '<td style="padding:4px 8px; border:1px solid #ddd;">'
        for e in entries:
            text += "<tr>"
            for key in ("svo_name", "schema_name", "schema_label"):
                text += td + esc(str(e.get(key, ""))) + "</td>"
            shown = round(min(e.get("match_probability", 0), 100.0), 1)
            text += ('<td style="padding:4px 8px; border:1px solid #ddd; text-align:right;">' + esc(str(shown))
                     + "%</td></tr>")
        text += "</table>"
    return "<p>" + text + "<hr></p>"


def py_execute_query(self, entity, action, schemas, sentence_text, record, DbConnector_entity=None,
                     SRO_to_SVO_match_probability=0.0, dw_render_views_content=None, DF_DataLake=None,
                     LLM_VuvedEdizIrid=None):
    """The query branch of the executor, in Python, over the same renderers and helpers."""
    s = sorvik
    registry = [] if LLM_VuvedEdizIrid is None else LLM_VuvedEdizIrid
    lake = [] if DF_DataLake is None else DF_DataLake
    cards = dw_render_views_content
    count = None
    view_type = "table"
    for i, schema in enumerate(schemas):
        command = schema.sentence_executable_command
        tab_id = str(entity.eid * 1000000 + i)
        s.dw_log(1, RULE, text_color="GREEN")
        s.dw_log(1, "Executable command :\n", command, text_color="GREEN")
        s.dw_log(1, RULE, text_color="GREEN")
        record += "<br><br><h3>" + s._("So I identified and executed:") + "</h3><hr><br>"
        record += py_text_forms([str(x) for x in schemas])
        names = [label[1] for label in schema.sentence_executable_command_any_clause_labels]
        s.dw_log(1, "executable_commands_df_column_names :", names)
        rset, df, _cursor, _conn, ok = s.dw_execute_sql(self, entity, command, DbConnector_entity=DbConnector_entity)
        count = (count or 0) + rset.rowcount
        rset.query_command = command
        sql_html = s.render_query_results_as_dashboard_view_html(rset, command, view_type)
        df = s.scope_dataframe_to_target_entities(df, registry)
        original = df.copy()
        results, type_map = s.replace_df_values_with_rset_entity_names(df, rset, return_entity_type_map=True)
        s.dw_log(2, "After Obtain the CWEntity name from columns that contain CWEntities:")
        s.dw_log(2, results)
        s.publish_dataset(registry, results, source_method="native_svo_sro", source_sentence_eid=entity.eid,
                          entity_type_map=type_map, raw_df=original)
        lake.append((rset, original))
        graph = s.show_knowledge_graph(self, entity, schemas, sentence_text, database_query_text=command,
                                       execute_dw_commands=True, render_plot=False)
        entries = s._extract_per_entity_probabilities(schemas)
        reference = s._compose_database_reference_content(DbConnector_entity, SRO_to_SVO_match_probability,
                                                          per_entity_probabilities=entries, action_to_execute=action)
        metrics = s.compute_native_answer_badge_metrics(SRO_to_SVO_match_probability, per_entity_probabilities=entries,
                                                        action_to_execute=action)
        ask = "" if sentence_text == entity.nl_sentence else sentence_text
        s.dw_append_view_content(cards, sentence_ask_text=ask, element_to_render_as_view=sql_html,
                                 element_support_content=reference + graph, tab_id=tab_id,
                                 maximum_columns_per_row=entity.maximum_chart_columns, answer_confidence=metrics[0],
                                 saved_input_tokens=metrics[1], saved_output_tokens=metrics[2],
                                 consumed_input_tokens=metrics[3], consumed_output_tokens=metrics[4])
        reference = s._compose_database_reference_content(DbConnector_entity, SRO_to_SVO_match_probability,
                                                          per_entity_probabilities=entries, action_to_execute=action)
        reference += ("<br><p>" + s._("Using this command: ") + "<br />" + html.escape(command).replace("\n", "<br />")
                      + "</p><hr>")
        reference += "<br><h3>" + s._("Obtained using this Syntactic and Semantic analysis") + "</h3><hr>" + record
        s.dw_append_view_content(cards, sentence_ask_text=ask, element_to_render_as_view="",
                                 element_support_content=reference, tab_id=tab_id,
                                 row_column=list(cards[-1]["row_column"]))
    return record, registry, lake, cards, count


# ---- workloads -------------------------------------------------------------------------------------

def element(name, label, probability, var=None):
    return ostrin.schema_entity_type_class(schema_entity_type_name=name, schema_entity_type_var_name=var or name,
                                           schema_entity_type_label=label, schema_entity_type_modifiers=[],
                                           match_probability=probability, svo_name=label.lower())


def schema(command, labels, subjects):
    return ostrin.SRO_sentence_schema_class(
        nl_sentence_text="tracks", sentence_schema_subjects=[subjects], sentence_schema_relations=[],
        sentence_schema_objects=[], sentence_schema_attributes=[], sentence_schema_unmatched_svo_terms=[],
        sentence_schema_modifier_consumed_svo_terms=[], sentence_schema_orders=[], sentence_schema_groups=[],
        sentence_executable_command=command, sentence_executable_command_type="SQL",
        sentence_executable_command_any_clause_labels=[list(x) for x in labels], sentence_action_to_execute="query",
        sentence_action_specifics=[], sentence_db_connector_entities=[])


def chinook_sentence():
    return [
        schema("SELECT a.Name AS artist_name, al.Title AS album_title FROM Artist a JOIN Album al ON al.ArtistId = "
               "a.ArtistId WHERE a.Name LIKE 'A%'", [("n", "artist_name"), ("t", "album_title")],
               [element("Artist", "Artists", 91.0), element("Album", "Albums", 87.5)]),
        schema("SELECT t.Name AS track_name, t.Milliseconds AS track_ms FROM Track t WHERE t.AlbumId < 12",
               [("n", "track_name"), ("m", "track_ms")], [element("Track", "Tracks", 95)]),
        schema("SELECT g.Name AS genre_name, COUNT(*) AS track_count FROM Track t JOIN Genre g ON g.GenreId = "
               "t.GenreId GROUP BY g.Name", [("g", "genre_name"), ("c", "track_count")],
               [element("Genre", "Genres", 80.0)]),
    ]


def normalised(cards):
    noise = r"(id|for)=\"[^\"]*\"|dw_[a-z_]*_[0-9a-f]{6,}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
    return [re.sub(noise, "", c["element_to_render_as_view"] + c["element_support_content"]) for c in cards]


def best_per_call(fn, calls, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    from kestrum.modules.nlp.models import DbConnector

    quiet = lambda *a, **k: None  # noqa: E731
    for module in (sorvik, dremont):
        module.dw_log = quiet
    sys.modules["kestrum.modules.nlp.nlp_agentic_logic.varrick"] = None  # savings reports absent
    status = 0

    # 1. The executor.
    folder = Path(runner.work_folder(prefix="bench-executors-"))
    shutil.copyfile(CHINOOK, folder / "chinook.sqlite")
    connector = DbConnector(database_alias="chinook", database_server_type="Sqlite",
                            database_name=str(folder / "chinook.sqlite"))
    entity = types.SimpleNamespace(eid=42, nl_sentence="artists, tracks and genres", show_nl_sentence_composition=True,
                                   maximum_chart_columns=2, nl_sentence_description="d", dc_title=lambda: "d")
    schemas = chinook_sentence()

    def native():
        return sorvik.execute_query_type_commands(None, entity, "query", schemas, "artists and tracks", "",
                                                  DbConnector_entity=connector, SRO_to_SVO_match_probability=88.0,
                                                  dw_render_views_content=[])

    def python():
        return py_execute_query(None, entity, "query", schemas, "artists and tracks", "", DbConnector_entity=connector,
                                SRO_to_SVO_match_probability=88.0, dw_render_views_content=[])
    a, b = native(), python()
    if a[0] != b[0] or a[4] != b[4] or normalised(a[3]) != normalised(b[3]):
        print("executor: the two forms disagree", file=sys.stderr)
        status = 1
    else:
        runner.measure(f"execute_query_type_commands, three-schema Chinook sentence ({a[4]} rows, {len(a[3])} cards)",
                       {"native executor": native, "plain Python loop": python}, 50, unit="ms", order="AB",
                       check=None, quieted=False)
    shutil.rmtree(folder, ignore_errors=True)

    # 2. Support content, chart kinds, text forms.
    entries = [{"svo_name": f"term <{i}>", "schema_name": f"Entity{i}", "schema_label": f"Label & {i}",
                "match_probability": (i * 7.3) % 130} for i in range(40)]
    specifics = "show me a stacked-horizontal and a pie chart, then bars, lines, a donut and a 3d analytic heatmap"
    forms = [str(s) for s in chinook_sentence()]
    if (sorvik._compose_database_reference_content(None, 0.0, entries) != py_reference(None, 0.0, entries)
            or sorvik._detect_chart_types(specifics) != py_chart_kinds(specifics)
            or sorvik._schema_text_forms_as_html(forms) != py_text_forms(forms)):
        print("support content: the two forms disagree", file=sys.stderr)
        return 1

    def native_support():
        sorvik._compose_database_reference_content(None, 0.0, entries)
        sorvik._detect_chart_types(specifics)
        sorvik._schema_text_forms_as_html(forms)

    def python_support():
        py_reference(None, 0.0, entries)
        py_chart_kinds(specifics)
        py_text_forms(forms)
    n = best_per_call(native_support, 300)
    p = best_per_call(python_support, 300)
    print("support content for 40 match entries + chart kinds + three schema text forms:")
    print(f"  native (C++)  : {n * 1e6:9.2f} us per call")
    print(f"  plain Python  : {p * 1e6:9.2f} us per call")
    print(f"  ratio Python / native: {p / n:.2f}x")
    runner.record("support content, chart kinds and text forms, best of 5", f"{n * 1e6:.2f} us", p / n)
    return status


if __name__ == "__main__":
    runner.main(main)
