"""The escape element of like and ilike conditions."""
from __future__ import annotations

import pytest

from orm_query_support import sql_of

C = "OsCustomer"


@pytest.mark.parametrize("condition, expected", [
    ([C, "name", "like", "A!%", "!"], "os_customer_tbl.name LIKE 'A!%' ESCAPE '!'"),
    ([C, "name", "ILIKE", ":pattern", "\\"], "lower(os_customer_tbl.name) LIKE lower(NULL) ESCAPE '\\'"),
    (["col", C, "name", "like", "a%", "#"], "os_customer_tbl.name LIKE 'a%' ESCAPE '#'"),
    ([C, "name", "like", "a%"], "os_customer_tbl.name LIKE 'a%'"),
    ([C, "name", "like", "a%", None], "os_customer_tbl.name LIKE 'a%'"),
    ([C, "eid", "=", 1, "!"], "os_customer_tbl.eid = 1"),  # other operators take no escape
])
def test_escape_element(tamberl, log, condition, expected):
    assert sql_of(tamberl._build_orm_condition(condition), literal=True) == expected


@pytest.mark.parametrize("escape", ["", "!!", 5])
def test_an_escape_is_one_character(tamberl, log, escape):
    with pytest.raises(ValueError, match="one character"):
        tamberl._build_orm_condition([C, "name", "like", "a%", escape])
