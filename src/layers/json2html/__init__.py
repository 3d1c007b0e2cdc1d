"""JSON to HTML: `json2html.convert(json=...)` over a JSON text or a decoded value. An object is a table of
key rows, a list of like objects one table with a header row, any other list a list of items, a scalar its
text. Every text is escaped; a text that is no JSON comes back escaped as it is; none gives ""."""

import html as _html
import json as _json

__all__ = ["json2html"]


class Json2Html:
    def convert(self, json="", table_attributes='border="1"', clubbing=True, encode=False, escape=True):
        if json is None:
            return ""
        value = json
        if isinstance(json, (str, bytes, bytearray)):
            text = json.decode("utf-8", "replace") if not isinstance(json, str) else json
            if not text:
                return ""
            try:
                value = _json.loads(text)
            except ValueError:
                out = _html.escape(text) if escape else text
                return out.encode("ascii", "xmlcharrefreplace") if encode else out
        self._attrs = f" {table_attributes}" if table_attributes else ""
        self._clubbing = clubbing
        self._escape = escape
        out = self._value(value)
        return out.encode("ascii", "xmlcharrefreplace") if encode else out

    def _text(self, value):
        if isinstance(value, bool):
            text = "True" if value else "False"
        elif value is None:
            text = ""
        else:
            text = str(value)
        return _html.escape(text) if self._escape else text

    def _value(self, value):
        if isinstance(value, dict):
            return self._object(value)
        if isinstance(value, (list, tuple)):
            return self._list(value)
        return self._text(value)

    def _object(self, obj):
        if not obj:
            return ""
        rows = "".join(f"<tr><th>{self._text(k)}</th><td>{self._value(v)}</td></tr>" for k, v in obj.items())
        return f"<table{self._attrs}>{rows}</table>"

    def _list(self, items):
        if not items:
            return ""
        if self._clubbing and all(isinstance(i, dict) and i for i in items):
            keys = list(items[0].keys())
            if all(list(i.keys()) == keys for i in items):
                head = "".join(f"<th>{self._text(k)}</th>" for k in keys)
                body = "".join(
                    "<tr>" + "".join(f"<td>{self._value(i[k])}</td>" for k in keys) + "</tr>" for i in items
                )
                return f"<table{self._attrs}><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"
        return "<ul>" + "".join(f"<li>{self._value(i)}</li>" for i in items) + "</ul>"


json2html = Json2Html()
