"""Insert relation requirements: fulfilled, missing mandatory and missing optional relations, and
the report shown for them."""
from __future__ import annotations

import types

import pandas as pd
import pytest

COLUMNS = ["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_NAME_LOCALE", "ENTITY_RELATION_NAME_LOCALE",
           "ENTITY_RELATION_NAME", "OBJECT_ENTITY_TYPE_NAME_LOCALE", "OBJECT_ENTITY_TYPE_NAME", "CARDINALITY",
           "COMPOSITE", "VALUES_TO_INSERT", "RELATION_DIRECTION"]


def table(rows):
    """rows: (cardinality, direction, values)."""
    data = [["Invoice", "Invoice", "of", "of", "Customer", "Customer", card, False, values, direction]
            for card, direction, values in rows]
    df = pd.DataFrame(data, columns=COLUMNS)
    df["EXTRA"] = 1
    return df


@pytest.mark.parametrize("cardinality, direction, kind", [
    ("1*", "to", "mandatory"), ("1*", "from", "optional"),
    ("*1", "from", "mandatory"), ("*1", "to", "optional"),
    ("+*", "to", "mandatory"), ("*+", "from", "mandatory"), ("**", "to", "optional"),
])
def test_mandatory_by_direction(quavel, cardinality, direction, kind):
    fulfilled, required, mandatory, optional = quavel.obtain_required_possible_relation_for_insert(
        table([(cardinality, direction, "")]), table([(cardinality, direction, "")]))
    assert list(required.columns) == COLUMNS
    assert (len(mandatory), len(optional), len(fulfilled)) == ((1, 0, 0) if kind == "mandatory" else (0, 1, 0))


def test_sorting_keeps_order_and_skips_absent_values(quavel):
    rows = [("1*", "to", "Ann"), ("1*", "to", ""), ("**", "to", None), ("**", "from", ""), ("*1", "to", "Bob")]
    fulfilled, _, mandatory, optional = quavel.obtain_required_possible_relation_for_insert(table(rows), table(rows))
    assert fulfilled["VALUES_TO_INSERT"].tolist() == ["Ann", "Bob"]
    assert len(mandatory) == 1 and len(optional) == 1


class View:
    def __init__(self):
        self.written = []

    def w(self, html):
        self.written.append(html)


def _render(quavel, rows, rset, name="Invoice"):
    sorted_ = quavel.obtain_required_possible_relation_for_insert(table(rows), table(rows))
    view = View()
    html = quavel.render_required_possible_relations_fulfillment(
        sorted_[0], rset, sorted_[1], types.SimpleNamespace(schema_entity_type_name=name), view, sorted_[2], sorted_[3])
    return html, view


def test_report(quavel, workdir):
    html, view = _render(quavel, [("1*", "to", "")], None, name="<Invoice>")
    assert "Not all mandatory pre-requisites have been fulfilled" in html
    assert "&lt;Invoice&gt;" in html and "<Invoice>" not in html
    assert "Subject entity type name locale" in html

    html, _ = _render(quavel, [("**", "to", "")], None)
    assert html.startswith("<br><h4><i><b>READY to insert the  Invoice! </b></i>")
    assert "Optionally, you could also define the following data entities for Invoice" in html
    assert "Fulfilled pre-requisites" not in html

    html, _ = _render(quavel, [("1*", "to", "Ann")], None)
    assert "Fulfilled pre-requisites for Invoice" in html and "Values to insert" in html


@pytest.mark.parametrize("rset, shown", [
    (None, True),
    ((None, []), True),                                    # the executor did not run it
    ((types.SimpleNamespace(rowcount=1), []), False),      # ran and changed a row: details closed
    ((types.SimpleNamespace(rowcount=-1), []), True),      # every command failed
])
def test_details_open_unless_rows_changed(quavel, workdir, monkeypatch, rset, shown):
    import kestrum.modules.nlp.platform.dremont as dremont

    seen = []
    monkeypatch.setattr(dremont, "render_results_details_header",
                        lambda self, shown_by_default=True, **k: seen.append(shown_by_default) or "")
    _render(quavel, [("**", "to", "Ann")], rset)
    assert seen == [shown]
