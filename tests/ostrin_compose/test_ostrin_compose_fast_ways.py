"""The composition's fast ways against the ways they stand for: identifier quoting kept per kind of
preparer against a fresh SQLAlchemy preparer, whole commands composed with the fast ways and with the
reference ways (SQLAlchemy's quote and quote_identifier and the parser's summary step replaced by
forwarding functions, which are asked at every call), and the WHERE values' text steps done in C++ for
ASCII texts against Python's own str methods (text subclasses take Python's)."""
import pandas as pd
import pytest
import sqlalchemy as sa
from sqlalchemy.engine import make_url
from sqlalchemy.sql.compiler import IdentifierPreparer

DIALECTS = ["sqlite", "postgresql", "mysql", "mariadb", "mysql+pymysql"]
NAMES = ["Customer", "customer", "order", "ORDER", "group", "select", "user", "desc", "rank", "body", "cube",
         "cw_eid", "Straße", "straße", "naïve", "日本", "a b", 'a"b', "a`b", "a%b", "1abc", "_x", "", "MixedCase",
         "current_role", "admin"]


def fresh(url):
    return make_url(url + "://").get_dialect()(paramstyle="named")


@pytest.mark.parametrize("url", DIALECTS)
def test_quoting_equals_a_fresh_preparer(ostrin, url):
    # Several parses' dialects of one kind: the names the first one quoted are found by the next ones.
    for _ in range(3):
        dialect = fresh(url)
        for name in NAMES:
            assert ostrin._quote_sql_identifier_if_reserved(name, dialect=dialect) == \
                fresh(url).identifier_preparer.quote(name), (url, name)


def test_mysql_and_mariadb_reserved_words_kept_apart(ostrin):
    from sqlalchemy.dialects.mysql import reserved_words
    differing = sorted(reserved_words.RESERVED_WORDS_MARIADB ^ reserved_words.RESERVED_WORDS_MYSQL)[:20]
    assert differing
    for _ in range(2):
        for url in ("mysql", "mariadb", "mysql"):
            for word in differing:
                assert ostrin._quote_sql_identifier_if_reserved(word, dialect=fresh(url)) == \
                    fresh(url).identifier_preparer.quote(word), (url, word)


def test_a_changed_preparer_setting_is_seen(ostrin):
    quote = ostrin._quote_sql_identifier_if_reserved
    dialect = fresh("sqlite")
    assert quote("Other", dialect=dialect) == '"Other"'
    preparer = dialect.identifier_preparer
    preparer.initial_quote, preparer.final_quote = "[", "]"
    assert quote("Another", dialect=dialect) == "[Another]" == preparer.quote("Another")
    # The other preparers of the kind are not changed by it.
    assert quote("Another", dialect=fresh("sqlite")) == '"Another"'


def test_replaced_quoting_is_asked_each_time(ostrin, monkeypatch):
    own = IdentifierPreparer.quote
    asked = []

    def forwarding(self, ident):
        asked.append(ident)
        return own(self, ident)
    monkeypatch.setattr(IdentifierPreparer, "quote", forwarding)
    for _ in range(2):
        assert ostrin._quote_sql_identifier_if_reserved("Customer", dialect=fresh("sqlite")) == '"Customer"'
    assert asked == ["Customer", "Customer"]
    # An instance's own quote is asked too.
    dialect = fresh("postgresql")
    dialect.identifier_preparer.quote = lambda ident: f"<{ident}>"
    assert ostrin._quote_sql_identifier_if_reserved("order", dialect=dialect) == "<order>"


# A schema of mixed-case, non-ASCII and reserved names beside the fixture schema's.
ODD_TYPES = pd.DataFrame([("Kunde", "KundenTabelle", ["Straße"]), ("Order", "order", [])],
                         columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"])
ODD_ATTRIBUTES = pd.DataFrame([
    ("Kunde", "Straße", "Straße", "VARCHAR(80)", ""), ("Kunde", "Größe", "GrößeCm", "INTEGER", ""),
    ("Kunde", "select", "select", "VARCHAR(10)", ""), ("Order", "group", "group", "VARCHAR(20)", ""),
], columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME", "ATTRIBUTE_TYPE_NAME", "CONSTRAINT_VALUE"])
ODD_ATTRIBUTES["ENTITY_TYPE_NAME_LOCALE"] = ODD_ATTRIBUTES["ENTITY_TYPE_NAME"]
ODD_ATTRIBUTES["ENTITY_ATTR_NAME_LOCALE"] = ODD_ATTRIBUTES["ENTITY_ATTR_NAME"]
ODD_RELATIONS = pd.DataFrame([("places", "Bestellung", "Kunde", "Order", "1*", ["id"], ["kunde_id"])],
                             columns=["ENTITY_RELATION_NAME", "ENTITY_RELATION_DB_NAME", "SUBJECT_ENTITY_TYPE_NAME",
                                      "OBJECT_ENTITY_TYPE_NAME", "CARDINALITY", "SUBJECT_ENTITY_TYPE_COLUMNS",
                                      "OBJECT_ENTITY_TYPE_COLUMNS"])


def command_schemas(sro, entity, attribute, relation):
    """(schema tables or None for the fixture's, SRO schema) pairs covering the select list, aggregates,
    FROM and joins, WHERE conditions, GROUP BY and ORDER BY."""
    A = attribute
    return [
        (None, sro(subjects=[[entity("Customer")]])),
        (None, sro(subjects=[[entity("Customer")]], attributes=[[A("city", modifiers=[["Paris", "or", "Rome"]])]])),
        (None, sro(subjects=[[entity("Order")]], attributes=[[A("group", subject="Order", modifiers=[["equal", "a"]])],
                                                               [A("total", subject="Order", modifiers=[["total"]])]],
                   groups=[[entity("Order")]])),
        (None, sro(subjects=[[entity("Customer")]], relations=[[relation()]], objects=[[entity("Order")]],
                   attributes=[[A("note", subject="Order", modifiers=[["similar", "x%y"]])]],
                   orders=[[A("total", subject="Order", modifiers=[["descending"]])]])),
        (None, sro(subjects=[[entity("Customer")]], attributes=[[A("name", modifiers=[[" Bob's "], ["not", "Ann"]])]])),
        (None, sro(subjects=[[entity("Order")]], attributes=[[A("total", subject="Order", modifiers=[["larger", "10"]])]],
                   groups=[[A("group", subject="Order")]])),
        ((ODD_TYPES, ODD_ATTRIBUTES, ODD_RELATIONS),
         sro(subjects=[[entity("Kunde")]], attributes=[[A("Straße", subject="Kunde", modifiers=[["Müller Straße"]])],
                                                       [A("Größe", subject="Kunde", modifiers=[["larger", "180"]])]])),
        ((ODD_TYPES, ODD_ATTRIBUTES, ODD_RELATIONS),
         sro(subjects=[[entity("Kunde")]], relations=[[relation("places", "Kunde", "Order")]],
             objects=[[entity("Order")]], attributes=[[A("select", subject="Kunde", modifiers=[["equal", "ÉCOLE"]])]],
             groups=[[A("group", subject="Order")]])),
    ]


def test_commands_equal_the_reference_ways(ostrin, parser, sro, entity, attribute, relation, monkeypatch):
    own_quote, own_quote_identifier = IdentifierPreparer.quote, IdentifierPreparer.quote_identifier
    own_summary = ostrin.QueryParser.identify_summary_function

    def compose_all():
        made = []
        for dialect in ("sqlite", "postgresql", "mariadb"):
            for tables, schema in command_schemas(sro, entity, attribute, relation):
                fields = {} if tables is None else dict(zip(
                    ("schema_entity_types", "schema_entity_attributes", "schema_relations"), tables))
                done = parser(dialect, **fields).create_SRO_sentence_schema(schema)
                made.append((dialect, done.sentence_executable_command, done.sentence_executable_command_any_clause_labels))
        return made

    fast = compose_all()
    asked = {"quote": 0, "summary": 0}

    def quote(self, ident):
        asked["quote"] += 1
        return own_quote(self, ident)

    def quote_identifier(self, value):
        asked["quote"] += 1
        return own_quote_identifier(self, value)

    def summary(self, modifiers, synonyms):
        asked["summary"] += 1
        return own_summary(self, modifiers, synonyms)

    with monkeypatch.context() as m:
        m.setattr(IdentifierPreparer, "quote", quote)
        m.setattr(IdentifierPreparer, "quote_identifier", quote_identifier)
        m.setattr(ostrin.QueryParser, "identify_summary_function", summary)
        reference = compose_all()
    assert asked["quote"] > 0 and asked["summary"] > 0  # the reference ways were taken
    assert fast == reference
    commands = "\n".join(c for _, c, _ in fast)
    for piece in ('"order"."group"', "`order`.`group`", '"KundenTabelle"."Straße"', "`KundenTabelle`.`GrößeCm`",
                  "ESCAPE '!'", "GROUP BY", "ORDER BY", "Müller Straße", "LIKE LOWER( 'ÉCOLE'"):
        assert piece in commands, piece
    assert compose_all() == fast  # and again, from the kept names


class Text(str):
    """A text subclass: its values take Python's own str methods and regular expressions."""


@pytest.mark.parametrize("values", [
    ["Germany"], [" Germany's "], ["germany's", "x"], ["Paris", "or", "Rome"], ["not", "Ann"], ["a_b c1", "c1"],
    ["\x1cGermany\x1f"], ["\tBob\n"], ["customers"], ["customer's"], ["Customer"], ["x's's"], ["50% off"],
    ["MÜLLER"], ["Straße"], ["İstanbul"], ["similar", "anti flu", "anti"], ["'s"], [" "], ["my", "city"],
])
def test_where_values_equal_python_str_ways(ostrin, synonyms, values):
    types = pd.DataFrame([("Customer", "customers")], columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME"])
    attributes = pd.DataFrame([("Customer", "city", "city", "VARCHAR", "")],
                              columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME",
                                       "ATTRIBUTE_TYPE_NAME", "CONSTRAINT_VALUE"])
    attributes["ENTITY_TYPE_NAME_LOCALE"] = attributes["ENTITY_TYPE_NAME"]
    attributes["ENTITY_ATTR_NAME_LOCALE"] = attributes["ENTITY_ATTR_NAME"]

    def compose(modifier_values, subject):
        return ostrin.compose_where_clause_attribute_expression_condition(
            subject, "CUSTOMER", "city", "VARCHAR", [modifier_values], 0, types, attributes, [], [], "en", synonyms,
            "SQL", dialect="sqlite")
    for subject in ("Customer", Text("Customer")):
        assert compose(list(values), subject) == compose([Text(v) for v in values], subject), (values, subject)


@pytest.mark.parametrize("label", ["City", "a\r\n \n\t\nb", "a\n\n\nb", "a\n \nb", "\r\r\n\r", "x\n\t \n \t\n",
                                   "Straße\n\n\n\n日本", "\n", "a\rb", "\t\n\n \n\n"])
def test_blank_lines_collapsed_as_the_expression_does(parser, sro, entity, attribute, label):
    import re
    schema = sro(subjects=[[entity("Customer")]], attributes=[[attribute("city", label=label)]])
    raw, _ = parser().compose_executable_query_command(schema)
    expected = re.sub(r"\n[ \t]*(?:\n[ \t]*){2,}", "\n\n", raw.replace("\r\n", "\n").replace("\r", "\n"))
    assert parser().create_SRO_sentence_schema(schema).sentence_executable_command == expected
