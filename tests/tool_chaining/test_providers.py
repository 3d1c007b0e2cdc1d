"""Parameter providers: output fields of GET routes scored against the parameter, the gates, the tie-break
by the inputs the sentence binds, and the rejection line."""
from __future__ import annotations

import re

import pytest

from chain_support import api_tool, attr

CONSUMER = api_tool("get__invoices", params=["customer_id"])


def test_no_candidate_logs_nothing(merrit, mlog, scorer):
    other = api_tool("get__customers", output_fields=["customer_eid"])
    assert merrit._find_provider_for_param("customer_id", CONSUMER, [CONSUMER, other], {"get__customers"}, 0.0,
                                           0.03) is None
    assert mlog.lines == [] and scorer.calls == []


def test_a_single_field_is_taken_without_gates(merrit, mlog, scorer):
    other = api_tool("get__weather", output_fields=["temperature"])
    found = merrit._find_provider_for_param("customer_id", CONSUMER, [CONSUMER, other], set(), 0.9, 0.03)
    assert found == (other, "temperature") and scorer.calls == [] and mlog.lines == []


@pytest.mark.parametrize("method", ["POST", "DELETE", "PUT", None])
def test_routes_that_are_not_reads_offer_no_field(merrit, mlog, scorer, method):
    writer = api_tool("post__customers", output_fields=["customer_id"], method=method)
    reader = api_tool("get__customers", output_fields=["customer_eid"], method="get")
    found = merrit._find_provider_for_param("customer_id", CONSUMER, [writer, reader], set(), 0.0, 0.03)
    assert found == (reader, "customer_eid") and scorer.calls == []


def test_scoring_input_and_the_exact_name_gets_no_favour(merrit, mlog, scorer):
    a = api_tool("get__a", output_fields=["customer_id", "customer_name"])
    scorer.table.update({"customer id": 0.50, "customer name": 0.49})
    assert merrit._find_provider_for_param("customer_id", CONSUMER, [a], set(), 0.0, 0.03) is None
    assert scorer.calls == [("customer id", [("customer id", ""), ("customer name", "")])]
    assert mlog.texts() == [
        "⚠️ Deterministic Tool-Chaining: 2 candidate output field(s) for 'get__invoices' parameter 'customer_id' "
        "but none cleared the gates. Best: 'get__a.customer_id' (0.50) -- margin 0.01 < floor 0.03 against "
        "runner-up 'get__a.customer_name' (0.49)."]


def tied_providers(first_params, second_params):
    first = api_tool("get__customers", params=first_params, output_fields=["customer_eid"])
    second = api_tool("get__clients", params=second_params, output_fields=["client_eid"])
    return first, second


def test_a_tie_is_broken_by_the_inputs_the_sentence_binds(merrit, mlog, scorer):
    first, second = tied_providers(["region"], ["branch"])
    scorer.table.update({"customer eid": 0.80, "client eid": 0.78})
    found = merrit._find_provider_for_param("customer_id", CONSUMER, [first, second], set(), 0.0, 0.03,
                                            [attr("region", "north")])
    assert found == (first, "customer_eid")
    assert mlog.lines == [(1, "🔗 Deterministic Tool-Chaining: 2 providers tied on output-field score; "
                              "'get__customers' wins by binding the most inputs from the sentence (get__customers: 1 "
                              "bound, field customer_eid scored 0.80, get__clients: 0 bound, field client_eid scored "
                              "0.78; provider confidence floor 0.00, margin floor 0.03).", "GREEN")]


@pytest.mark.parametrize("attributes", [[attr("region", "north"), attr("branch", "east")], [], None])
def test_an_even_tie_stays_unbroken(merrit, mlog, scorer, attributes):
    first, second = tied_providers(["region"], ["branch"])
    scorer.table.update({"customer eid": 0.80, "client eid": 0.78})
    assert merrit._find_provider_for_param("customer_id", CONSUMER, [first, second], set(), 0.0, 0.03,
                                           attributes) is None
    assert [c for _, _, c in mlog.lines] == ["YELLOW"] and "none cleared the gates" in mlog.texts()[0]


def pair_list(*specs):
    """Field candidates from (tool name, field, required params)."""
    tools = {}
    out = []
    for name, field, params in specs:
        tools.setdefault(name, api_tool(name, params=params))
        out.append((tools[name], field))
    return out


@pytest.mark.parametrize("specs, scores, floor, attributes, winner", [
    # only the 0.80 field is within the margin: one provider is no tie
    ([("a", "x", ["region"]), ("b", "y", [])], [0.80, 0.75], 0.0, [attr("region", "north")], None),
    # one provider's two fields tie among themselves
    ([("a", "x", ["region"]), ("a", "y", ["region"]), ("b", "z", [])], [0.80, 0.79, 0.70], 0.0,
     [attr("region", "north")], None),
    # a field within the margin but under the floor is not tied
    ([("a", "x", []), ("b", "y", ["region"])], [0.80, 0.78], 0.79, [attr("region", "north")], None),
    # the top under the floor
    ([("a", "x", []), ("b", "y", ["region"])], [0.50, 0.49], 0.6, [attr("region", "north")], None),
    # the better-binding provider wins even from second place; its best tied field is returned
    ([("a", "x", []), ("b", "y", ["region"]), ("b", "w", ["region"])], [0.80, 0.78, 0.79], 0.0,
     [attr("region", "north")], 2),
])
def test_provider_tie_table(merrit, mlog, specs, scores, floor, attributes, winner):
    assert merrit._break_provider_tie_by_bound_inputs(pair_list(*specs), scores, floor, 0.03, attributes) == winner


@pytest.mark.parametrize("max_listed, tail", [(5, ", and 2 more"), (0, None), (7, None)])
def test_seven_tied_providers_in_the_log(merrit, mlog, settings, max_listed, tail):
    settings(merrit_log_max_candidates=str(max_listed))
    specs = [("p0", "f0", ["region"])] + [(f"p{i}", f"f{i}", []) for i in range(1, 7)]
    assert merrit._break_provider_tie_by_bound_inputs(pair_list(*specs), [0.8] * 7, 0.0, 0.03,
                                                      [attr("region", "north")]) == 0
    line = mlog.texts()[0]
    inside = line.split("sentence (", 1)[1].split("; provider confidence floor")[0]
    if max_listed == 0:
        assert inside == ", and 7 more"
    else:
        entries = re.findall(r"p\d: \d bound, field f\d scored 0\.80", inside)
        assert len(entries) == min(max_listed, 7) and entries[0] == "p0: 1 bound, field f0 scored 0.80"
        assert ", ".join(entries) + (tail or "") == inside
        assert inside.endswith(tail) if tail else "more" not in inside
    assert line.startswith("🔗 Deterministic Tool-Chaining: 7 providers tied")


def test_a_bad_log_setting_raises(merrit, mlog, settings):
    settings(merrit_log_max_candidates="many")
    specs = [("a", "x", ["region"]), ("b", "y", [])]
    with pytest.raises(ValueError):
        merrit._break_provider_tie_by_bound_inputs(pair_list(*specs), [0.8, 0.8], 0.0, 0.03, [attr("region", "n")])
