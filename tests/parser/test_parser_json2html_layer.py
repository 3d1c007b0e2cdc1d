"""The JSON-to-HTML layer: objects, lists of like objects, other lists, scalars; every text escaped."""
import json

import pytest

import json2html as layer
from json2html import *  # noqa: F403  (the way its users import it)


def test_star_import_gives_the_converter():
    assert layer.__all__ == ["json2html"]
    assert json2html is layer.json2html  # noqa: F405


T = '<table border="1">'


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"name": "Ann", "age": 3}, T + "<tr><th>name</th><td>Ann</td></tr><tr><th>age</th><td>3</td></tr></table>"),
        (
            [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}],
            T + "<thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>x</td></tr>"
            "<tr><td>2</td><td>y</td></tr></tbody></table>",
        ),
        ([{"a": 1}, {"b": 2}], "<ul><li>" + T + "<tr><th>a</th><td>1</td></tr></table></li><li>" + T
         + "<tr><th>b</th><td>2</td></tr></table></li></ul>"),
        ([1, "two", None], "<ul><li>1</li><li>two</li><li></li></ul>"),
        ({"k": [1, 2]}, T + "<tr><th>k</th><td><ul><li>1</li><li>2</li></ul></td></tr></table>"),
        ("plain", "plain"),
        (True, "True"),
        (2.5, "2.5"),
        ([], ""),
        ({}, ""),
    ],
)
def test_decoded_values_and_their_json_text_agree(value, expected):
    assert layer.json2html.convert(json=value) == expected
    if not isinstance(value, str):
        assert layer.json2html.convert(json=json.dumps(value)) == expected


@pytest.mark.parametrize(
    "given, expected",
    [
        ({"<b>": "a & <i>"}, T + "<tr><th>&lt;b&gt;</th><td>a &amp; &lt;i&gt;</td></tr></table>"),
        ('{"x": "<script>"}', T + "<tr><th>x</th><td>&lt;script&gt;</td></tr></table>"),
        ("not <json> & 'text'", "not &lt;json&gt; &amp; &#x27;text&#x27;"),
        (None, ""),
        ("", ""),
    ],
)
def test_texts_are_escaped_and_none_is_empty(given, expected):
    assert layer.json2html.convert(json=given) == expected
