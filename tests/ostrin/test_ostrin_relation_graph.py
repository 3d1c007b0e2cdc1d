"""The schema's relation graph and the shortest clean chain of entity types between two of them."""
import math

import pandas as pd
import pytest

COLUMNS = ["SUBJECT_ENTITY_TYPE_NAME", "ENTITY_RELATION_NAME", "OBJECT_ENTITY_TYPE_NAME", "CARDINALITY"]


def relations_table(rows):
    return pd.DataFrame([dict(zip(COLUMNS, (s, r, o, "1*"))) for s, r, o in rows], columns=COLUMNS)


FILMS = relations_table([
    ("Actor", "plays_in", "FilmActor"), ("FilmActor", "about", "Film"), ("Inventory", "holds", "Film"),
    ("Store", "stocks", "Inventory"), ("Customer", "rents", "Inventory"), ("Film", "sequel_of", "Film"),
    ("Inventory", "held_in", "Store"), ("Staff", "works_at", math.nan),
])


def test_graph_nodes_and_edges(ostrin):
    graph = ostrin.create_schema_network_graph(FILMS)
    assert list(graph.nodes) == ["Actor", "FilmActor", "Film", "Inventory", "Store", "Customer", "Staff"]
    # Two relations between Inventory and Store, either way, give one edge; the missing object none.
    assert graph.number_of_edges() == 6 and list(graph.neighbors("Staff")) == []
    assert list(graph.neighbors("Inventory")) == ["Film", "Store", "Customer"]
    assert graph.nodes["Actor"]["label"] == "Actor" and graph.nodes["Actor"]["color"] == "blue"


@pytest.mark.parametrize("subject, obj, kwargs, expected", [
    ("Actor", "Store", {}, ["Actor", "FilmActor", "Film", "Inventory", "Store"]),   # five entity types
    ("Store", "Actor", {}, ["Store", "Inventory", "Film", "FilmActor", "Actor"]),
    ("Actor", "Store", {"maximum_path_distance": 4}, []),
    ("Actor", "Store", {"patterns_to_exclude_paths_with_matching_entity_types": ["Film$", "^X"]}, []),
    ("Actor", "Store", {"patterns_to_exclude_paths_with_matching_entity_types": ["ilm"]}, ["Actor", "FilmActor",
                                                                                             "Film", "Inventory",
                                                                                             "Store"]),
    ("Film", "Film", {}, ["Film"]),
    ("Actor", "Staff", {}, []),           # not reachable
    ("Director", "Store", {}, []),        # not in the graph
    (" ", "Store", {}, []),
])
def test_path_search(ostrin, dw_log, subject, obj, kwargs, expected):
    assert ostrin.determine_both_ways_relations_path_in_schema_using_graph(
        subject, "shows", None, obj, FILMS, None, **kwargs) == expected


def test_technical_entity_types_and_neighbour_order(ostrin, dw_log):
    relations = relations_table([
        ("Customer", "created_by", "CWUser"), ("CWUser", "owns", "Store"), ("Customer", "visits", "Mall"),
        ("Customer", "rents", "Inventory"), ("Store", "stocks", "Inventory"), ("Mall", "hosts", "Store"),
    ])
    path = ostrin.determine_both_ways_relations_path_in_schema_using_graph("Customer", "", None, "Store",
                                                                           relations, None)
    # The CWUser path comes first and is dropped; of the clean ones the first linked neighbour wins.
    assert path == ["Customer", "Mall", "Store"]
    assert dw_log.contains("paths_among_entity_types: from: Customer to Store [['Customer', 'CWUser', 'Store'], "
                           "['Customer', 'Mall', 'Store'], ['Customer', 'Inventory', 'Store']]")
    assert dw_log.contains("Found possible relation from: Mall to Store")
    dw_log.calls.clear()
    assert ostrin.determine_both_ways_relations_path_in_schema_using_graph("Customer", "", None, "Nowhere",
                                                                           relations, None) == []
    assert dw_log.contains("NO paths were found for: from: Customer to Nowhere")
    dw_log.calls.clear()
    assert ostrin.determine_both_ways_relations_path_in_schema_using_graph("", "", None, "Store", relations,
                                                                           None) == []
    assert dw_log.calls == []


@pytest.mark.parametrize("error, swallowed", [(RuntimeError, True), (KeyboardInterrupt, False), (SystemExit, False)])
def test_a_failing_path_search_is_no_path_but_an_interrupt_goes_on(ostrin, dw_log, monkeypatch, error, swallowed):
    import networkx

    def failing(*args, **kwargs):
        raise error("stop")
    monkeypatch.setattr(networkx, "all_shortest_paths", failing)
    search = lambda: ostrin.determine_both_ways_relations_path_in_schema_using_graph(  # noqa: E731
        "Actor", "shows", None, "Store", FILMS, None)
    if swallowed:
        assert search() == [] and dw_log.contains("NO paths were found for: from: Actor to Store stop")
    else:
        with pytest.raises(error):
            search()
