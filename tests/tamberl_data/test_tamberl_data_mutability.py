"""Mutability checks of SQL text, ORM commands and query specifications; the value tests."""
from __future__ import annotations

from decimal import Decimal
from fractions import Fraction

import pytest
import sqlalchemy as sa

from kestrum.modules.nlp.platform import tamberl

items = sa.table("items", sa.column("id"), sa.column("name"))

SQL_CASES = [
    # the section-table keywords, in their order of precedence
    ("insert into items (name) values ('a')", (True, "INSERT")),
    ("UPDATE items SET price = 1 WHERE id = 2", (True, "SET")),
    ("update items set price = 1", (True, "SET")),
    ("DELETE FROM items WHERE id = 2", (True, "DELETE")),
    ("DROP TABLE items", (True, "DROP")),
    ("CREATE TABLE t (a int)", (True, "CREATE")),
    ("ALTER TABLE items ADD COLUMN c int", (True, "ALTER")),
    ("ALTER TABLE items RENAME TO old_items", (True, "ALTER")),
    ("RENAME TABLE a TO b", (True, "RENAME")),
    ("SET X name 'a' WHERE X is Item", (True, "SET")),
    # reading commands
    ("SELECT name FROM items WHERE id = 2", (False, "")),
    ("", (False, "")),
    ("Any X WHERE X is Item", (False, "")),
    ("WITH x AS (SELECT id FROM items) SELECT * FROM x", (False, "")),
    ("SELECT REPLACE(name, 'a', 'b'), TRUNCATE(price, 2) FROM items", (False, "")),
    ("SELECT updated_at, created, dropped FROM items", (False, "")),
    # a keyword inside brackets only is not a statement of its own
    ("SELECT a FROM (DELETE FROM t) x", (False, "")),
    # data-changing statements inside a WITH clause
    ("WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", (True, "DELETE")),
    ("WITH x AS (UPDATE t SET a = 1 RETURNING *) SELECT * FROM x", (True, "UPDATE")),
    ("WITH x AS MATERIALIZED (INSERT INTO t VALUES (1) RETURNING id) SELECT * FROM x", (True, "INSERT")),
    ("with x as (delete from t returning *) select * from x", (True, "DELETE")),
    ("WITH s AS (SELECT 1 AS id) MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", (True, "DELETE")),
    ("WITH s AS (SELECT 1 AS id) MERGE INTO t USING s ON t.id = s.id", (True, "MERGE")),
    # statements outside the section table
    ("TRUNCATE TABLE items", (True, "TRUNCATE")),
    ("truncate items", (True, "TRUNCATE")),
    ("REPLACE INTO items (id, name) VALUES (1, 'a')", (True, "REPLACE")),
    ("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1", (True, "SET")),
    ("MERGE t USING s ON t.id = s.id", (True, "MERGE")),
    ("GRANT SELECT ON items TO bob", (True, "GRANT")),
    ("REVOKE ALL ON items FROM bob", (True, "REVOKE")),
    ("COPY items FROM '/tmp/items.csv'", (True, "COPY")),
    ("CALL refresh_items()", (True, "CALL")),
    ("EXEC dbo.purge_items", (True, "EXEC")),
    ("EXECUTE purge_items(1)", (True, "EXECUTE")),
    ("SELECT * INTO items_backup FROM items", (True, "SELECT INTO")),
    ("SELECT name FROM items INTO OUTFILE '/tmp/x'", (True, "SELECT INTO")),
    ("SELECT 1; TRUNCATE items", (True, "TRUNCATE")),
    ("SELECT 1;DELETE FROM items", (True, "DELETE")),
    # string literals and comments neither fake nor hide a statement
    ("SELECT 'delete'", (False, "")),
    ("SELECT 'please delete, then update' AS note FROM items", (False, "")),
    ("SELECT 'it''s (drop) ' FROM items", (False, "")),
    ('SELECT "update", `delete` FROM items', (False, "")),
    ("SELECT $$ drop table items $$", (False, "")),
    ("SELECT 1 -- then delete everything", (False, "")),
    ("SELECT 1 /* truncate items; */ FROM items", (False, "")),
    ("/* note */DELETE FROM items", (True, "DELETE")),
    ("SELECT 1 --\nDELETE FROM items", (True, "DELETE")),
    ("SELECT 'x' ;DELETE FROM items", (True, "DELETE")),
    # dialect readings: a backslash-escaped quote (MySQL), "#" comments (MySQL), /*! */ (run by MySQL)
    ("SELECT 'it\\'s' ; DELETE FROM items -- '", (True, "DELETE")),
    ("SELECT 1 # x ; DELETE FROM items", (True, "DELETE")),
    ("SELECT 1 /*! ; DELETE FROM items */", (True, "DELETE")),
]


@pytest.mark.parametrize("command, expected", SQL_CASES)
def test_sql_mutability(command, expected):
    assert tamberl.executable_command_is_mutable(command) == expected


def test_sql_check_of_a_non_text_fails():
    with pytest.raises(AttributeError):
        tamberl.executable_command_is_mutable(None)


@pytest.fixture
def chat():
    from kestrum.modules.nlp.models import NLChat

    return NLChat(nl_chat_name="c")


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda c: sa.update(items).values(name="x"), (True, "UPDATE")),
        (lambda c: sa.insert(items).values(name="x"), (True, "INSERT")),
        (lambda c: sa.delete(items).where(items.c.id == 1), (True, "DELETE")),
        (lambda c: sa.select(items), (False, "")),
        (lambda c: c, (True, "INSERT")),
        (lambda c: [c, c], (True, "INSERT")),
        (lambda c: (c,), (True, "INSERT")),
        (lambda c: [], (True, "INSERT")),
        (lambda c: [c, 1], (False, "")),
        (lambda c: "DELETE FROM items", (False, "")),
        (lambda c: {"model": "x"}, (False, "")),
        (lambda c: None, (False, "")),
        (lambda c: (lambda s, p: None), (False, "")),
        # text statements are judged by their SQL
        (lambda c: sa.text("DELETE FROM items WHERE id = :id"), (True, "DELETE")),
        (lambda c: sa.text("TRUNCATE items"), (True, "TRUNCATE")),
        (lambda c: sa.text("SELECT 'delete' FROM items"), (False, "")),
    ],
)
def test_orm_mutability(chat, make, expected):
    assert tamberl._orm_command_is_mutable(make(chat)) == expected


def test_dialect_insert_subclass_counts_as_insert():
    from sqlalchemy.dialects import postgresql, sqlite

    assert tamberl._orm_command_is_mutable(postgresql.insert(items)) == (True, "INSERT")
    assert tamberl._orm_command_is_mutable(sqlite.insert(items)) == (True, "INSERT")


def test_orm_specification_mutability(monkeypatch, chat):
    built = {}

    def build(query):
        built["query"] = query
        return sa.select(items) if query.get("model") == "items" else None

    monkeypatch.setattr(tamberl, "dw_build_orm_query_from_spec", build, raising=False)
    assert tamberl.executable_orm_command_is_mutable({"model": "nowhere"}) == (True, "NON_EXECUTABLE")
    assert tamberl.executable_orm_command_is_mutable({"model": "items"}) == (False, "")
    assert built["query"] == {"model": "items"}
    assert tamberl.executable_orm_command_is_mutable(chat) == (True, "INSERT")
    assert tamberl.executable_orm_command_is_mutable(orm_query_command=sa.text("DROP TABLE x")) == (True, "DROP")


def test_orm_specification_builder_errors_pass(monkeypatch):
    def build(query):
        raise KeyError("model")

    monkeypatch.setattr(tamberl, "dw_build_orm_query_from_spec", build, raising=False)
    with pytest.raises(KeyError):
        tamberl.executable_orm_command_is_mutable({})


@pytest.mark.parametrize(
    "value, expected",
    [(3, True), (2.5, True), ("2.5", True), (" -1e3 ", True), ("inf", True), ("NaN", True), ("-INF", True),
     ("", False), ("abc", False), ("1,5", False), (None, False)],
)
def test_dw_is_float(value, expected):
    assert tamberl.dw_is_float(value) is expected


class _Text(str):
    pass


class _Number:
    def __float__(self):
        return 1.0


def _reads_as_float(value):
    try:
        float(value)
        return True
    except ValueError:
        return False


@pytest.mark.parametrize(
    "value",
    ["1_000", "1__0", "_1", "1_", "Infinity", "iNfInItY", "+nan", "-nan", "nana", "tiny", "fat", "1e", "e5",
     ".5", "5.", ".", "\t7\n", "\x1c7\x1f", "\x0b8\x0c", "\x7f", "1\x7f", "Germany", "12 3", "0x10",
     "\u0661\u0662", "\uff11\uff12", "\xa03\u2003", "3\u00e9", b"1.5", b"x", bytearray(b"2"),
     _Text("4.5"), _Text("abc"), _Number(), True, Decimal("1.5"), Fraction(1, 3), float("nan")],
)
def test_dw_is_float_reads_as_float_does(value):
    assert tamberl.dw_is_float(value) is _reads_as_float(value)


@pytest.mark.parametrize("value", [[1], {"a": 1}])
def test_dw_is_float_type_errors_pass(value):
    with pytest.raises(TypeError):
        tamberl.dw_is_float(value)


@pytest.mark.parametrize(
    "text, fuzzy, expected",
    [("2024-05-03", False, True), ("3 May 2024", False, True), ("12", False, True), ("", False, False),
     ("abc", False, False), ("due on 3 May", False, False), ("due on 3 May", True, True)],
)
def test_dw_is_date(text, fuzzy, expected):
    assert tamberl.dw_is_date(text, fuzzy=fuzzy) is expected


def test_dw_is_date_of_non_text_raises_type_error():
    with pytest.raises(TypeError):
        tamberl.dw_is_date(12)


def test_sql_commands_judged_before_are_answered_from_a_bounded_memo(monkeypatch):
    memo = {}
    monkeypatch.setattr(tamberl, "_mutability_memo", memo)
    for _ in range(2):
        assert [tamberl.executable_command_is_mutable(c) for c, _ in SQL_CASES] == [e for _, e in SQL_CASES]
    # kept by their text; a long text is judged without being kept
    assert memo["/* note */DELETE FROM items"] == (True, "DELETE")
    long_command = "SELECT 1 FROM items WHERE " + " OR ".join(["a = 1"] * 2000) + "; DELETE FROM items"
    assert tamberl.executable_command_is_mutable(long_command) == (True, "DELETE") and long_command not in memo
    for n in range(300):
        assert tamberl.executable_command_is_mutable(f"UPDATE items SET n = {n}") == (True, "SET")
        assert len(memo) <= 256
    monkeypatch.setattr(tamberl, "_mutability_memo", None)  # not a dict: every command judged afresh
    assert [tamberl.executable_command_is_mutable(c) for c, _ in SQL_CASES] == [e for _, e in SQL_CASES]
