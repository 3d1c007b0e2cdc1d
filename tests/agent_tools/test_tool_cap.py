"""The provider tool cap, the relevance ranking and the provider share, the tool list entry and the
domain factories."""
import importlib
import math

import pytest

from agent_tools_support import (ARVELL, MERRIT, OSTRIN, QUAVEL, ApiTool, Tool, required_of, stand_in_module,
                                 word_scorer)


@pytest.fixture
def arvell():
    return importlib.import_module(ARVELL)


@pytest.fixture
def chain_helpers(monkeypatch):
    """Stand-ins for the candidate scorer and the tool chainer's required parameter names."""
    stand_in_module(monkeypatch, OSTRIN, score_candidates_by_semantic_and_word_overlap=word_scorer)
    stand_in_module(monkeypatch, MERRIT, _required_param_names=required_of)


@pytest.fixture
def share(workdir):
    """Writes the provider share setting (None: no setting)."""
    def write(value):
        body = "[nlp]\n" + ("" if value is None else f"agent_tools_provider_share = {value}\n")
        (workdir / "dw_config.ini").write_text(body, encoding="utf-8")
    return write


def curated(n):
    return [Tool(f"curated_{i}", "an engine tool") for i in range(n)]


def api(n, **kwargs):
    return [ApiTool(f"api_tool_{i}", "an API route", **kwargs) for i in range(n)]


@pytest.mark.parametrize("llm_type, limit", [
    ("openai", 128), (" OpenAI ", 128), ("AZURE_OPENAI", 128), ("anthropic", 120), ("ollama", 120),
    ("", 120), (None, 120), ("azure-openai", 120),
])
def test_provider_limits(arvell, llm_type, limit):
    tools = curated(10) + api(200)
    assert len(arvell.cap_agent_tools_for_llm_provider(tools, llm_type)) == limit
    fitting = curated(3) + api(limit - 3)
    assert arvell.cap_agent_tools_for_llm_provider(fitting, llm_type=llm_type) is fitting


def test_max_tools_overrides_the_provider(arvell):
    tools = curated(4) + api(20)
    out = arvell.cap_agent_tools_for_llm_provider(tools, "openai", 10)
    assert out == tools[:10]


def test_20_curated_and_110_api_tools_keep_the_first_108_api_tools(arvell):
    tools = api(60) + curated(20) + api(50)
    out = arvell.cap_agent_tools_for_llm_provider(tools, llm_type="openai")
    assert len(out) == 128
    assert out[:20] == [t for t in tools if not hasattr(t, "dw_tool_module")]
    assert out[20:] == [t for t in tools if hasattr(t, "dw_tool_module")][:108]
    assert len(tools) == 130  # the given list is left alone


def test_130_curated_and_5_api_tools_keep_every_curated_tool(arvell, chain_helpers):
    tools = curated(130) + api(5)
    for query in (None, "find the api tool"):
        out = arvell.cap_agent_tools_for_llm_provider(tools, "openai", query_text=query)
        assert out == tools[:130]


def test_an_empty_module_marks_an_api_tool(arvell):
    marked = ApiTool("odd", module="")
    tools = curated(2) + [marked] + curated(1)
    assert arvell.cap_agent_tools_for_llm_provider(tools, max_tools=3) == tools[:2] + tools[3:]


def test_relevance_cut_keeps_relevant_tools_then_providers(arvell, chain_helpers, share, dw_log):
    share(0.5)
    orders = ApiTool("list_orders", "orders of a customer", output_fields=["order_id"], required=["customer_id"])
    invoices = ApiTool("get_invoice", "invoice of an order", output_fields=["invoice_no"], required=["order_id"])
    customers = ApiTool("find_customer", "look up people", output_fields=["customer_id", "name"])
    filler = [ApiTool(f"misc_{i}", "unrelated thing") for i in range(6)]
    tools = curated(2) + filler[:3] + [customers, invoices, orders] + filler[3:]
    out = arvell.cap_agent_tools_for_llm_provider(tools, max_tools=4, query_text="Orders of a CUSTOMER")
    # budget 2, quota 1: the best tool is list_orders; its customer_id comes from find_customer.
    assert out == tools[:2] + [orders, customers]
    assert not dw_log.calls


@pytest.mark.parametrize("expected", [
    "exact",     # customer_id against customer_id: 1, beating id's 1/2
    "half",      # id: 1/2, beating customerName (one word, customername): 0
])
def test_overlaps_one_and_one_half(arvell, chain_helpers, share, expected):
    share(1)
    consumer = ApiTool("consumer", output_fields=["x"], required=["customer_id"])
    exact = ApiTool("exact", output_fields=["customer_id"])
    half = ApiTool("half", output_fields=["id"])
    none = ApiTool("none", output_fields=["customerName"])
    candidates = {"exact": exact, "half": half}
    ranked = [consumer, none, half] + ([exact] if expected == "exact" else [])
    out = arvell._provider_tools_for(ranked, 1)
    assert out == [candidates[expected]]


@pytest.mark.parametrize("required, field", [
    ("customerId", "customerId"),
    ("Customer_ID", "customer_id"),
    ("CUSTOMER_ID", "Customer_Id"),
    ("\u00dcnit_ID", "\u00fcnit_id"),
])
def test_required_names_are_matched_lower_cased(arvell, chain_helpers, share, required, field):
    share(1)
    consumer = ApiTool("consumer", required=[required])
    provider = ApiTool("provider", output_fields=[field])
    assert arvell._provider_tools_for([consumer, provider], 1) == [provider]


def test_overlap_one_third_through_the_empty_word(arvell, chain_helpers, share):
    share(1)
    consumer = ApiTool("consumer", required=["_id"])
    typed = ApiTool("typed", output_fields=["_type"])
    assert arvell._provider_tools_for([consumer, typed], 1) == [typed]
    assert arvell._provider_tools_for([consumer, ApiTool("plain", output_fields=["type"])], 1) == []


def test_tied_providers_join_together_or_not_at_all(arvell, chain_helpers, share):
    share(0.5)
    consumer = ApiTool("consumer", required=["customer_id"])
    a = ApiTool("a", output_fields=["customer_id"])
    b = ApiTool("b", output_fields=["customer_id"])
    assert arvell._provider_tools_for([consumer, a, b], 2) == []          # one place for two tied tools
    assert arvell._provider_tools_for([consumer, a, b], 4) == [a, b]      # two places


def test_providers_chain_and_never_provide_for_themselves(arvell, chain_helpers, share):
    share(1)
    top = ApiTool("top", required=["order_id"])
    orders = ApiTool("orders", output_fields=["order_id"], required=["customer_id", "order_id"])
    people = ApiTool("people", output_fields=["customer_id"])
    ranked = [top, Tool("plain"), orders, people]
    # orders lies past the first two, yet as a provider its own inputs are searched in turn.
    assert arvell._provider_tools_for(ranked, 2) == [orders, people]
    selfish = ApiTool("selfish", output_fields=["customer_id"], required=["customer_id"])
    assert arvell._provider_tools_for([selfish], 1) == []


@pytest.mark.parametrize("value, quota_of_10", [(None, 2), (1.7, 10), (-0.2, 0), (0.25, 2)])
def test_the_share_setting(arvell, chain_helpers, share, dw_log, value, quota_of_10):
    share(value)
    consumers = [ApiTool(f"c{i}", required=[f"key{i}_id"]) for i in range(10)]
    providers = [ApiTool(f"p{i}", output_fields=[f"key{i}_id"]) for i in range(10)]
    out = arvell._provider_tools_for(consumers + providers, 10)
    assert out == providers[:quota_of_10]
    assert not dw_log.calls


def test_a_budget_of_three_gives_no_providers(arvell, chain_helpers, share):
    share(None)
    assert arvell._provider_tools_for([ApiTool("c", required=["a_id"]), ApiTool("p", output_fields=["a_id"])], 3) == []


def test_a_share_that_is_no_number_logs_and_gives_no_providers(arvell, chain_helpers, share, dw_log):
    share("plenty")
    assert arvell._provider_tools_for([ApiTool("c", required=["a_id"]), ApiTool("p", output_fields=["a_id"])], 8) == []
    assert len(dw_log.calls) == 1
    assert dw_log.texts()[0].startswith("cap_agent_tools_for_llm_provider: could not add the provider tools (")
    assert dw_log.calls[0][0] == 1


def test_ranking_is_stable_with_nan_last(arvell, monkeypatch):
    scores = {"a": 0.5, "b": math.nan, "c": 0.9, "d": 0.5, "e": math.nan, "f": 0.1}

    def scorer(query, candidates):
        return [(0, 0, scores[name]) for name, _ in candidates]
    stand_in_module(monkeypatch, OSTRIN, score_candidates_by_semantic_and_word_overlap=scorer)
    tools = [ApiTool(n) for n in "abcdef"]
    assert [t.name for t in arvell._rank_api_tools_by_relevance(tools, "q")] == list("cadfbe")


def test_ranking_candidates(arvell, monkeypatch):
    seen = []

    def scorer(query, candidates):
        seen.append((query, candidates))
        return [(1, 1, 1.0)] * len(candidates)
    stand_in_module(monkeypatch, OSTRIN, score_candidates_by_semantic_and_word_overlap=scorer)
    tools = [ApiTool("Get_customer-by_ID", None), ApiTool("x", "Has Words")]
    out = arvell._rank_api_tools_by_relevance(tools, "Find THE Customer")
    assert out == tools and out is not tools
    assert seen == [("find the customer", [("Get customer by ID", ""), ("x", "Has Words")])]


@pytest.mark.parametrize("scorer", [
    lambda q, c: [(0, 0, 1.0)] * (len(c) - 1),
    lambda q, c: 1 / 0,
])
def test_a_failed_ranking_logs_one_yellow_line_and_keeps_the_list(arvell, monkeypatch, dw_log, scorer):
    stand_in_module(monkeypatch, OSTRIN, score_candidates_by_semantic_and_word_overlap=scorer)
    tools = [ApiTool("a"), ApiTool("b")]
    assert arvell._rank_api_tools_by_relevance(tools, "q") is tools
    assert len(dw_log.calls) == 1
    assert dw_log.texts()[0].startswith("cap_agent_tools_for_llm_provider: could not rank the API tools by relevance (")
    assert dw_log.texts()[0].endswith("); keeping list order.")


def test_a_failed_ranking_still_cuts_to_the_limit(arvell, monkeypatch, share, dw_log):
    share(None)
    stand_in_module(monkeypatch, OSTRIN, score_candidates_by_semantic_and_word_overlap=lambda q, c: [])
    stand_in_module(monkeypatch, MERRIT, _required_param_names=required_of)
    tools = curated(2) + api(10)
    out = arvell.cap_agent_tools_for_llm_provider(tools, max_tools=6, query_text="anything")
    assert out == tools[:6]


def test_create_dw_agent_tools_hands_over_to_the_builder(arvell, monkeypatch):
    calls = []
    built = [Tool("t")]

    def create_agent_tools(self, **kwargs):
        calls.append((self, kwargs))
        return built
    stand_in_module(monkeypatch, QUAVEL, create_agent_tools=create_agent_tools)
    owner = object()
    assert arvell.create_dw_agent_tools(owner) is built
    assert calls == [(owner, dict.fromkeys(
        ["schema_entity_types", "schema_entity_attributes", "schema_relations", "synonyms_df",
         "sentence_executable_command_type", "LLM_VuvedEdizIrid", "entity"]))]
    arvell.create_dw_agent_tools(owner, 1, entity=7)
    assert calls[-1][1]["schema_entity_types"] == 1 and calls[-1][1]["entity"] == 7


def test_domain_factories(arvell):
    factories = arvell.DOMAIN_TOOL_FACTORIES
    assert isinstance(factories, tuple) and len(factories) == 13
    assert factories[0] is arvell.create_domain_tools_1 and factories[12] is arvell.create_domain_tools_13
    first, second = factories[4](None), factories[4](calling_class=object())
    assert first == [] and second == [] and first is not second
    with pytest.raises(TypeError):
        factories[0]()
