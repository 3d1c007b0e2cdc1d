"""One relation kept for each pair of different entity types, following the attempt's candidate choice."""
import pytest


@pytest.fixture
def relation(ostrin):
    def make(subject, name, obj):
        return ostrin.schema_relation_class(
            schema_relation_subject_name=subject, schema_relation_subject_var_name=subject.strip().lower(),
            schema_relation_subject_label=subject, schema_relation_name=name, schema_relation_label=name,
            schema_relation_object_name=obj, schema_relation_object_var_name=obj.strip().lower(),
            schema_relation_object_label=obj)
    return make


@pytest.fixture
def attempt(ostrin):
    """Runs under the relation-candidate choice of an attempt that moved on `index` candidates."""
    def run(index, relations):
        ostrin.start_relation_candidate_choice(index)
        try:
            return ostrin.keep_one_relation_per_entity_pair(relations), ostrin.relation_alternative_available()
        finally:
            ostrin.end_relation_candidate_choice()
    return run


@pytest.mark.parametrize("index, kept_at, alternative", [(0, 1, True), (1, 0, False), (5, 0, False)])
def test_itemhierarchy_alternatives(ostrin, relation, attempt, dw_log, index, kept_at, alternative):
    relations = [relation("Itemhierarchy", "AlternateItemHierarchyHasItems", "Item"),
                 relation("Itemhierarchy", "ItemHierarchyHasItems", "Item")]
    kept, more = attempt(index, relations)
    assert len(kept) == 1 and kept[0] is relations[kept_at] and more is alternative
    dropped = relations[1 - kept_at].schema_relation_name
    assert (1, "Skipping alternative relation between the same entity types:", dropped, "among", "item",
            "itemhierarchy") in dw_log.calls


def test_pairs_directions_and_order(ostrin, relation):
    a_to_b = relation("Order", "placed_in_shop", "Shop")
    b_to_a = relation(" shop ", "sells", "ORDER")          # the same pair, read the other way
    self_1, self_2 = relation("Item", "replaces", "Item"), relation("item", "bundles", " Item")
    no_object = relation("Item", "tagged", "  ")
    equal_twin = relation("Order", "sells", "Shop")         # equal length, later: dropped
    kept = ostrin.keep_one_relation_per_entity_pair([a_to_b, self_1, b_to_a, no_object, self_2, equal_twin, b_to_a])
    assert [id(r) for r in kept] == [id(self_1), id(b_to_a), id(no_object), id(self_2), id(b_to_a)]
    assert ostrin.keep_one_relation_per_entity_pair([]) == []


def test_self_relations_make_no_candidate_call(ostrin, relation, monkeypatch):
    calls = []
    monkeypatch.setattr(ostrin, "relation_candidate_position", lambda n: calls.append(n) or 0)
    relations = [relation("Item", "replaces", "Item"), relation("A", "x", "B"), relation("B", "yy", "A")]
    assert ostrin.keep_one_relation_per_entity_pair(relations) == relations[:2]
    assert calls == [2]
