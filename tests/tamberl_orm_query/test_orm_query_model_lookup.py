"""Finding model classes by class name or table name, ignoring case."""
from __future__ import annotations

import gc

import pytest

from corvane_framework.orm import SQLModel
from kestrum.modules.nlp.models import NLAnswer, NLSentence
from orm_query_support import OsCustomer, OsOrder


@pytest.mark.parametrize("name, model", [
    ("NLSENTENCE", NLSentence), ("nlsentence", NLSentence), ("dw_nlsentence", NLSentence),
    ("DW_NLAnswer", NLAnswer), ("OsCustomer", OsCustomer), ("os_customer_tbl", OsCustomer),
    ("OS_ORDER_TBL", OsOrder), ("osorder", OsOrder),
])
def test_found_by_class_or_table_name(tamberl, name, model):
    assert tamberl.dw_obtain_model_by_name(name) is model
    assert tamberl.dw_obtain_model_by_name(model_name=name) is model


@pytest.mark.parametrize("name", ["NoSuchModel", "", "SQLModel", "sqlmodel"])
def test_unknown_names_give_none(tamberl, name):
    assert tamberl.dw_obtain_model_by_name(name) is None


def test_name_that_is_not_text_fails(tamberl):
    with pytest.raises(AttributeError):
        tamberl.dw_obtain_model_by_name(5)


def test_first_class_of_the_walk_wins_and_late_classes_are_found(tamberl):
    assert tamberl.dw_obtain_model_by_name("OsLateModel") is None

    class OsHolder(SQLModel):
        pass

    class oslatemodel(OsHolder):  # noqa: N801 (collides with the next class, ignoring case)
        pass

    class OsLateModel(SQLModel):
        pass

    # A direct subclass of the base is yielded before the subclasses of subclasses.
    assert tamberl.dw_obtain_model_by_name("OSLATEMODEL") is OsLateModel
    del OsLateModel
    gc.collect()
    assert tamberl.dw_obtain_model_by_name("OSLATEMODEL") is oslatemodel


def _reference_lookup(name):
    """The lookup as plain Python: depth-first over SQLModel's subclasses, str.lower on both sides."""
    wanted = name.lower()
    seen, stack = set(), [SQLModel]
    while stack:
        for cls in stack.pop().__subclasses__():
            if cls in seen:
                continue
            seen.add(cls)
            stack.append(cls)
            table = getattr(cls, "__tablename__", None)
            if cls.__name__.lower() == wanted or (isinstance(table, str) and table and table.lower() == wanted):
                return cls
    return None


class _ShoutingText(str):
    def lower(self):
        return "osshouted"


def test_lookup_equals_the_plain_walk_on_a_table_of_names(tamberl):
    class ÖsStraße(SQLModel):  # non-ASCII class name: lowered by str.lower
        pass

    class OsDotted(SQLModel):
        __tablename__ = "İs_Dotted"  # "İ".lower() is two code points

    class OsShouted(SQLModel):
        pass

    names = ["ÖSSTRASSE", "össtraße", "ÖSSTRAßE", "İs_dotted", "i̇s_dotted", "is_dotted", "OSDOTTED",
             "osshouted", _ShoutingText("anything"), "OsCustomer", "os_customer_tbl", "OSORDER", "nlsentence",
             "Ös", "", "nosuchmodel", "ＯsCustomer"]
    for name in names:
        assert tamberl.dw_obtain_model_by_name(name) is _reference_lookup(name), name
    assert tamberl.dw_obtain_model_by_name(_ShoutingText("x")) is OsShouted
    assert tamberl.dw_obtain_model_by_name("össtraße") is ÖsStraße
    assert tamberl.dw_obtain_model_by_name("i̇s_dotted") is OsDotted


class _TableNameOf:
    """A descriptor that gives the table name from the class it is read on."""

    def __get__(self, instance, owner):
        return "os_described_" + owner.__name__.lower()


class _NamingMeta(type):
    @property
    def __tablename__(cls):
        return "os_meta_named"


def test_table_names_read_as_getattr_reads_them(tamberl):
    # Inherited, computed by a descriptor, given by the metaclass, or not text: each
    # class is found exactly when getattr(cls, "__tablename__") names it.
    class OsNamedBase(SQLModel):
        __tablename__ = "os_inherited_tbl"

    class OsInheriting(OsNamedBase):
        pass

    class OsDescribed(SQLModel):
        __tablename__ = _TableNameOf()

    class OsMetaNamed(SQLModel, metaclass=_NamingMeta):
        pass

    class OsNumbered(SQLModel):
        __tablename__ = 7

    names = ["os_inherited_tbl", "OSINHERITING", "os_described_osdescribed", "OS_META_NAMED", "7", "osnumbered"]
    for name in names:
        assert tamberl.dw_obtain_model_by_name(name) is _reference_lookup(name), name
    assert tamberl.dw_obtain_model_by_name("os_described_osdescribed") is OsDescribed
    assert tamberl.dw_obtain_model_by_name("os_meta_named") is OsMetaNamed


def test_lookups_answered_from_the_tree_as_walked_equal_the_walk_through_changes_of_the_tree(tamberl):
    # Each change of what the walk reads: a class added (deep and direct), renamed, given a table
    # name on a base it inherits, its table name removed, given other bases, and gone.
    names = ["OsKeptA", "oskepta", "os_kept_b_tbl", "OSKEPTB", "OsKeptC", "os_kept_base_tbl", "OsRenamed",
             "oskeptd", "nlsentence", "OsCustomer", "os_customer_tbl", "nosuchmodel", "", "össtraße"]

    def both_ways(step):
        for name in names:
            answers = []
            for direct in (True, False, True):
                tamberl._model_lookup_direct = direct
                try:
                    answers.append(tamberl.dw_obtain_model_by_name(name))
                finally:
                    tamberl._model_lookup_direct = True
            assert answers[0] is answers[1] is answers[2] is _reference_lookup(name), (step, name)

    gc.collect()  # classes of the other tests gone: the tree is made of plain classes only
    both_ways("start")

    class OsKeptBase(SQLModel):
        pass

    class OsKeptA(OsKeptBase):
        pass
    both_ways("a subclass of a subclass added")

    class OsKeptB(SQLModel):
        __tablename__ = "os_kept_b_tbl"
    both_ways("a direct subclass added")

    class oskepta(SQLModel):  # noqa: N801 (collides with OsKeptA, ignoring case)
        pass
    both_ways("a colliding class added nearer the base")

    OsKeptA.__name__ = "OsRenamed"
    both_ways("a class renamed")

    OsKeptBase.__tablename__ = "os_kept_base_tbl"
    both_ways("a table name set on a base")

    del OsKeptB.__tablename__
    both_ways("a table name removed")

    class OsKeptC:
        pass

    class OsKeptD(SQLModel):
        pass
    OsKeptD.__bases__ = (OsKeptBase,)
    both_ways("a class given other bases")

    del oskepta
    gc.collect()
    both_ways("a class gone")


def test_lookups_stay_right_past_the_bound_of_kept_names(tamberl):
    gc.collect()
    names = [f"osnoword{i}" for i in range(4200)] + ["nlsentence", "OsCustomer", "osnoword7"]
    for name in names:
        assert tamberl.dw_obtain_model_by_name(name) is _reference_lookup(name), name
    assert tamberl.dw_obtain_model_by_name("dw_nlsentence") is NLSentence
