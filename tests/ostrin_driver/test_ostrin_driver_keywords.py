"""Keywords asked within a query parse of grellin's file-backed synonyms table: the same answers as outside a
parse, the table's grouping shared with the calls outside a parse, and a changed file read at once."""
import pandas as pd

import driver_support as ds
from counted_table import CountedTable
from driver_support import element, sro

ROWS = [("show", "list", "action_to_execute"), ("show", "display", "action_to_execute"),
        ("bar", "bar chart", "chart_type"), ("bar", "bars", "chart_type"), ("larger", "greater", "comparison_operand"),
        ("Customer", "client", "entity_type"), ("nan", "nan", "comparison_operand"), ("tie", "abcd", float("nan"))]
TEXTS = ["list the bar chart", "display bars", "greatr than", "clients", "nan", "abce", "", "  list  "]
TYPES = [["*"], ["chart_type", "action_to_execute"], ("comparison_operand",), ["entity_type", "*"], ["missing"]]


def test_file_backed_table_within_a_parse(driver, ostrin, vinsk, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    monkeypatch.setattr(grellin, "_synonyms_cache", {})

    def kept(rows):
        table = CountedTable(pd.DataFrame(rows, columns=["term", "synonym", "keyword_type"]))
        grellin._synonyms_cache["synonyms_en.csv"] = (1.0, table)
        return table

    def ask(table):
        return repr([ostrin.identify_keywords("en", t, threshold, include_keyword_types=k, synonyms_df=table)
                     for t in TEXTS for k in TYPES for threshold in (85, 60)])

    def within_a_parse(table):
        seen = {}

        def convert(parser, svos, subjects, objects, relations, attributes):
            CountedTable.reads = 0
            seen["answers"] = ask(table)
            seen["reads"] = CountedTable.reads
            made = [element(ostrin, "E0", 100)]
            subjects.extend(made)
            return [sro(ostrin, subjects=made)]

        driver.outcomes = {"host": convert}
        ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
            None, None, [ds.svo(vinsk, ("customers",), (), text="list the customers")], "caller-types",
            "caller-attributes", "caller-relations", table)
        return seen

    plain = ask(pd.DataFrame(ROWS, columns=["term", "synonym", "keyword_type"]))   # never kept: read each call
    first = kept(ROWS)
    inside = within_a_parse(first)
    assert inside["answers"] == plain == ask(first)
    # Grouped once for the process: the next parse and the calls outside one read no column of it.
    assert within_a_parse(first) == {"answers": plain, "reads": 0}
    CountedTable.reads = 0
    assert ask(first) == plain and CountedTable.reads == 0

    # A changed file gives a new table: read in the next parse, the old one's answers not served.
    changed = kept([("show", "present", "action_to_execute"), ("bar", "bars", "chart_type")])
    again = within_a_parse(changed)
    assert again["reads"] > 0 and again["answers"] != plain
    assert again["answers"] == ask(pd.DataFrame(changed)) == ask(changed)

    # A table grellin no longer keeps is read as it is now, within a parse too.
    first.loc[first["synonym"] == "bars", "synonym"] = "columns"
    now = within_a_parse(first)
    assert now["reads"] > 0 and now["answers"] == ask(pd.DataFrame(first))
