"""The built-in executors: the table, the calling contract and the three text extractions."""
import json

import pytest


def test_table_holds_the_four_executors_in_registration_order(ulvane):
    assert list(ulvane.BUILTIN_EXECUTORS) == [
        "regex_extract_emails", "regex_extract_domains", "regex_extract_tracking_numbers",
        "datetime_normalize_iso8601"]
    assert ulvane.BUILTIN_EXECUTORS["regex_extract_emails"] is ulvane.builtin_extract_emails
    assert ulvane.BUILTIN_EXECUTORS["datetime_normalize_iso8601"] is ulvane.builtin_normalize_datetime


def test_register_is_a_decorator_that_stores_and_returns_the_function(ulvane, monkeypatch):
    monkeypatch.setattr(ulvane, "BUILTIN_EXECUTORS", dict(ulvane.BUILTIN_EXECUTORS))

    def mine(**kwargs):
        return "{}"

    assert ulvane._register("mine")(mine) is mine
    assert ulvane.BUILTIN_EXECUTORS["mine"] is mine
    replacement = ulvane._register("mine")(lambda **kw: "[]")
    assert ulvane.BUILTIN_EXECUTORS["mine"] is replacement


@pytest.mark.parametrize("name", ["builtin_extract_emails", "builtin_extract_domains",
                                  "builtin_extract_tracking_numbers", "builtin_normalize_datetime"])
def test_executors_take_keywords_only_and_ignore_unknown_ones(ulvane, name):
    executor = getattr(ulvane, name)
    with pytest.raises(TypeError):
        executor("a@b.com")
    json.loads(executor(unknown="x", other=3))


@pytest.mark.parametrize("kwargs", [{}, {"text": ""}, {"text": None}, {"text": 0}, {"text": []}])
def test_empty_input_gives_the_empty_results_without_a_log_line(ulvane, dw_log, kwargs):
    assert ulvane.builtin_extract_emails(**kwargs) == '{"emails": [], "count": 0}'
    assert ulvane.builtin_extract_domains(**kwargs) == '{"domains": [], "count": 0}'
    assert ulvane.builtin_extract_tracking_numbers(**kwargs) == '{"tracking_numbers": [], "carriers": [], "count": 0}'
    assert not dw_log.calls


def test_emails_keep_first_positions_and_letter_case(ulvane, dw_log):
    text = "Write to bob@x.org, Ann.Lee@Mail.Example.com or bob@x.org; BOB@X.ORG too. Not: a@b, x@y.c"
    out = ulvane.builtin_extract_emails(text=text)
    assert out == '{"emails": ["bob@x.org", "Ann.Lee@Mail.Example.com", "BOB@X.ORG"], "count": 3}'
    assert dw_log.texts() == ["ulvane: extract_emails found 3 addresses"]
    assert dw_log.calls[0][0] == 0


@pytest.mark.parametrize("text, domains", [
    ("see https://shop.example.com:8080/path?q=1 and http://a.io", ["shop.example.com", "a.io"]),
    ("HTTPS://Example.COM/x", ["Example.COM"]),
    ("mail ann@corp.example.org", ["corp.example.org"]),
    ("ann.lee@corp.io and report.pdf in /tmp/a.txt", ["ann.lee", "corp.io", "report.pdf", "a.txt"]),
    ("www.Site.org then www.Site.org and www.site.org", ["www.Site.org", "www.site.org"]),
    ("no dots here, 1.5 either", []),
])
def test_domains(ulvane, text, domains):
    out = json.loads(ulvane.builtin_extract_domains(text=text))
    assert out == {"domains": domains, "count": len(domains)}


UPS_1, UPS_2, UPS_3 = "1Z999AA10123456784", "1Z12345E0205271688", "1ZA1B2C3D4E5F6G7H8"


def test_tracking_numbers_go_carrier_by_carrier(ulvane, dw_log):
    text = f"first {UPS_1}, then {UPS_2}; fedex 123456789012 and {UPS_3} again {UPS_1}; usps 92055901755477000000"
    out = ulvane.builtin_extract_tracking_numbers(text=text)
    assert json.loads(out) == {
        "tracking_numbers": [UPS_1, UPS_2, UPS_3, "123456789012", "92055901755477000000"],
        "carriers": ["UPS", "UPS", "UPS", "FedEx", "USPS"], "count": 5}
    assert list(json.loads(out)) == ["tracking_numbers", "carriers", "count"]
    assert dw_log.texts() == ["ulvane: extract_tracking_numbers found 5 numbers"]


@pytest.mark.parametrize("text, numbers", [
    ("1z999aa10123456784", []),
    (" ".join("7" * n for n in (11, 13, 14, 16, 17, 18, 19, 23, 24)), []),
    ("12345678901234567890123", []),
    ("1234567890 and 123456789012345", ["1234567890", "123456789012345"]),
    ("x1234567890 and 1234567890", ["1234567890"]),
    ("1234567890 1234567890", ["1234567890"]),
])
def test_tracking_number_lengths(ulvane, text, numbers):
    assert json.loads(ulvane.builtin_extract_tracking_numbers(text=text))["tracking_numbers"] == numbers


def test_a_non_text_value_is_searched_in_its_printed_form(ulvane):
    out = json.loads(ulvane.builtin_extract_tracking_numbers(text=123456789012))
    assert out == {"tracking_numbers": ["123456789012"], "carriers": ["FedEx"], "count": 1}
