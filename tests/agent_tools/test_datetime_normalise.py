"""Date-time expression normalisation against a frozen clock (module `_now(tz)` replaced)."""
import json

import pytest

from agent_tools_support import frozen_clock

FRIDAY = (2026, 3, 27)      # 10:15 UTC; Paris is on +01:00 until Sunday 29 March, 02:00
SATURDAY = (2026, 3, 28)
TUESDAY = (2026, 3, 31)
DECEMBER = (2026, 12, 15)

CASES = [
    # clock, zone, expression, ISO 8601, confidence
    (FRIDAY, "UTC", "in 3 business days", "2026-04-01T09:00:00+00:00", 0.8),
    (FRIDAY, "Europe/Paris", "in 3 business days", "2026-04-01T09:00:00+02:00", 0.8),
    (FRIDAY, "Europe/Paris", "in 2 days", "2026-03-29T09:00:00+02:00", 0.8),
    (FRIDAY, "Europe/Paris", "today at 3pm", "2026-03-27T15:00:00+01:00", 0.85),
    (FRIDAY, "Europe/Paris", "next sunday at 14:30", "2026-03-29T14:30:00+02:00", 0.8),
    (FRIDAY, "UTC", "tomorrow morning", "2026-03-28T09:00:00+00:00", 0.85),
    (FRIDAY, "UTC", "yesterday evening", "2026-03-26T18:00:00+00:00", 0.85),
    (FRIDAY, "UTC", "next friday", "2026-04-03T09:00:00+00:00", 0.8),
    (FRIDAY, "UTC", "January 15 2026", "2026-01-15T09:00:00+00:00", 0.9),
    (FRIDAY, "UTC", "Jan 15th, 2026", "2026-01-15T09:00:00+00:00", 0.9),
    (FRIDAY, "UTC", "SEPT 3", "2026-09-03T09:00:00+00:00", 0.9),
    (FRIDAY, "UTC", "March 2026", "2026-03-27T09:00:00+00:00", 0.5),
    (FRIDAY, "UTC", "2026-02-30", "2026-03-27T09:00:00+00:00", 0.5),
    (FRIDAY, "UTC", "2026-02-30 tomorrow", "2026-03-28T09:00:00+00:00", 0.85),
    (FRIDAY, "UTC", "2026-05-04 at 3pm", "2026-05-04T15:00:00+00:00", 0.95),
    (FRIDAY, "UTC", "2026-05-04 14:30", "2026-05-04T14:30:00+00:00", 0.95),
    (FRIDAY, "UTC", "2026-05-04 12 am", "2026-05-04T00:00:00+00:00", 0.95),
    (FRIDAY, "UTC", "2026-05-04 12 pm", "2026-05-04T12:00:00+00:00", 0.95),
    (FRIDAY, "UTC", "2026-05-04 30pm", "2026-05-04T21:00:00+00:00", 0.95),
    (FRIDAY, "UTC", "2026-05-04 tomorrow", "2026-05-04T09:00:00+00:00", 0.95),
    (FRIDAY, "UTC", "2026-05-04 end of this month", "2026-03-31T09:00:00+00:00", 0.75),
    (FRIDAY, "UTC", "meet at 5", "2026-03-27T05:00:00+00:00", 0.5),
    (FRIDAY, "UTC", "in 3 days at 5pm", "2026-03-30T17:00:00+00:00", 0.8),
    (FRIDAY, "UTC", "January 15 2026 at 14:45", "2026-01-15T14:45:00+00:00", 0.9),
    (FRIDAY, "UTC", "in 2 business days 4pm", "2026-03-31T16:00:00+00:00", 0.8),
    (FRIDAY, "UTC", "today or tomorrow", "2026-03-27T09:00:00+00:00", 0.85),
    (FRIDAY, "UTC", "next week", "2026-03-27T09:00:00+00:00", 0.5),
    (FRIDAY, "UTC", "this afternoon", "2026-03-27T14:00:00+00:00", 0.5),
    (FRIDAY, "UTC", "tonight", "2026-03-27T20:00:00+00:00", 0.5),
    (FRIDAY, "UTC", "by close of business", "2026-03-27T17:00:00+00:00", 0.5),
    (FRIDAY, "Mars/Olympus", "tomorrow", "2026-03-28T09:00:00+00:00", 0.85),
    (FRIDAY, "", "tomorrow", "2026-03-28T09:00:00+00:00", 0.85),
    (SATURDAY, "UTC", "in 0 business days", "2026-03-28T09:00:00+00:00", 0.8),
    (SATURDAY, "UTC", "in 1 business day", "2026-03-30T09:00:00+00:00", 0.8),
    (TUESDAY, "UTC", "next Tuesday at EOD", "2026-04-07T17:00:00+00:00", 0.8),
    (TUESDAY, "Europe/Paris", "end of this month", "2026-03-31T09:00:00+02:00", 0.75),
    (DECEMBER, "UTC", "end of this month", "2026-12-31T09:00:00+00:00", 0.75),
    (DECEMBER, "Europe/Paris", "end of month at noon", "2026-12-31T12:00:00+01:00", 0.75),
]


@pytest.mark.parametrize("clock, zone, expression, iso, confidence", CASES)
def test_frozen_clock_table(ulvane, monkeypatch, clock, zone, expression, iso, confidence):
    monkeypatch.setattr(ulvane, "_now", frozen_clock(*clock))
    out = json.loads(ulvane.builtin_normalize_datetime(expression=expression, reference_tz=zone))
    assert out == {"iso8601": iso, "original": expression, "confidence": confidence}


def test_result_text_and_log_line(ulvane, monkeypatch, dw_log):
    monkeypatch.setattr(ulvane, "_now", frozen_clock(*FRIDAY))
    out = ulvane.builtin_normalize_datetime(expression="  Réunion tomorrow morning ")
    assert out == ('{"iso8601": "2026-03-28T09:00:00+00:00", "original": "R\\u00e9union tomorrow morning", '
                   '"confidence": 0.85}')
    assert dw_log.texts() == [
        "ulvane: normalize_datetime 'Réunion tomorrow morning' -> 2026-03-28T09:00:00+00:00 (confidence=0.85)"]


def test_the_clock_is_read_once_in_the_resolved_zone(ulvane, monkeypatch):
    zones = []
    clock = frozen_clock(*FRIDAY)
    monkeypatch.setattr(ulvane, "_now", lambda tz: zones.append(str(tz)) or clock(tz))
    ulvane.builtin_normalize_datetime(expression="next monday", reference_tz="Europe/Paris")
    assert zones == ["Europe/Paris"]


@pytest.mark.parametrize("value, original", [("   ", "   "), ("", ""), (None, "None"), (0, "0")])
def test_empty_expression(ulvane, dw_log, value, original):
    out = ulvane.builtin_normalize_datetime(expression=value)
    assert out == json.dumps({"iso8601": "", "original": original, "confidence": 0.0, "error": "Empty expression"})
    assert not dw_log.calls


def test_a_number_is_read_in_its_printed_form(ulvane, monkeypatch):
    monkeypatch.setattr(ulvane, "_now", frozen_clock(*FRIDAY))
    out = json.loads(ulvane.builtin_normalize_datetime(expression=2026))
    assert out == {"iso8601": "2026-03-27T09:00:00+00:00", "original": "2026", "confidence": 0.5}


@pytest.mark.parametrize("expression", ["in 99999999999 days", "in 3000000 business days"])
def test_a_day_count_past_the_calendar_raises(ulvane, monkeypatch, expression):
    monkeypatch.setattr(ulvane, "_now", frozen_clock(*FRIDAY))
    with pytest.raises(OverflowError):
        ulvane.builtin_normalize_datetime(expression=expression)


@pytest.mark.parametrize("text, hour", [
    ("in 3 business days", 9), ("meet at 5", 5), ("at 7 o'clock", 7), ("call 4pm", 16),
    ("noon", 12), ("afternoon", 14), ("midnight", 0), ("cob", 17), ("nothing", 9), ("99:10", 9),
    ("day 3 then 7pm", 19), ("3 4pm", 16),
])
def test_parse_time(ulvane, text, hour):
    assert ulvane._parse_time(text) == hour


def test_the_real_clock_gives_an_aware_time(ulvane):
    out = json.loads(ulvane.builtin_normalize_datetime(expression="today", reference_tz="Asia/Tokyo"))
    assert out["iso8601"].endswith("T09:00:00+09:00")
