"""Fixtures of the date, main-attribute and cause-effect tests: small host models, a graph with
networkx's node and edge operations, and a result set that offers rowcount and get_entity."""
from __future__ import annotations


from corvane_framework.models import CorvaneModel
from corvane_framework.orm import Field


class TdPerson(CorvaneModel, table=True):
    __tablename__ = "tdates_person"
    code: str | None = None
    first_name: str | None = None
    name: str | None = None
    status: str | None = None


class TdProduct(CorvaneModel, table=True):
    __tablename__ = "tdates_product"
    title: str | None = None
    price: float | None = None


class TdKeyOnly(CorvaneModel, table=True):
    __tablename__ = "tdates_key_only"


class TdOrder(CorvaneModel, table=True):
    __tablename__ = "tdates_order"
    order_type: str | None = None
    order_status: str | None = None
    CustomerName: str | None = None


class TdStep(CorvaneModel, table=True):
    """An entity of a cause-effect chart: its title is its name."""

    __tablename__ = "tdates_step"
    name: str | None = Field(default=None)


class MiniGraph:
    """The part of networkx.Graph the chart elements use: add_node, add_edge, nodes[key]."""

    def __init__(self):
        self._nodes: dict = {}
        self.edges: list[tuple] = []

    @property
    def nodes(self):
        return self._nodes

    def add_node(self, key):
        self._nodes.setdefault(key, {})

    def add_edge(self, a, b):
        self.add_node(a)
        self.add_node(b)
        self.edges.append((a, b))


class StepRset:
    """A result set in the way of DW_Rset: rows of (entity id, linked entity id), the row count, and
    get_entity(row, col) resolving an id to its entity."""

    def __init__(self, rows, entities):
        self.rset = rows
        self.rowcount = len(rows)
        self._entities = entities
        self.calls: list[tuple] = []

    def __iter__(self):
        return iter(self.rset)

    def __len__(self):
        return self.rowcount

    def __getitem__(self, index):
        return self.rset[index]

    def get_entity(self, row, col):
        self.calls.append((row, col))
        return self._entities.get(self.rset[row][col])
