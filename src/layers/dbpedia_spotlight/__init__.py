"""Entity linking against a DBpedia Spotlight service as a spaCy pipeline component
("dbpedia_spotlight").

The component sends a document's text out only while the context variable `linking` is true (the
sentence parser sets it around a sentence that asks for its results context); otherwise it leaves the
document alone. Linked spans become the document's entities: `kb_id_` is the resource URI and the
Span extension `dbpedia_raw_result` holds the service's fields. A failing call gives no links and
one log line.
"""
from __future__ import annotations

import contextvars
import logging
from urllib.parse import urlsplit

from spacy.language import Language
from spacy.tokens import Doc, Span
from spacy.util import filter_spans

__all__ = ["EntityLinker", "linking"]

linking: contextvars.ContextVar = contextvars.ContextVar("dbpedia_linking", default=False)
_logger = logging.getLogger(__name__)
_LOOPBACK = {"127.0.0.1", "localhost", "::1"}

if not Span.has_extension("dbpedia_raw_result"):
    Span.set_extension("dbpedia_raw_result", default=None)


class EntityLinker:
    def __init__(self, nlp: Language, name: str, dbpedia_rest_endpoint: str, timeout: float, confidence: float):
        self.name = name
        self.endpoint = str(dbpedia_rest_endpoint).rstrip("/")
        self.timeout = float(timeout)
        self.confidence = confidence

    def _address(self) -> str | None:
        parts = urlsplit(self.endpoint)
        if parts.scheme == "https" or (parts.scheme == "http" and parts.hostname in _LOOPBACK):
            return self.endpoint + "/annotate"
        return None

    def __call__(self, doc: Doc) -> Doc:
        if not linking.get() or not doc.text.strip():
            return doc
        address = self._address()
        if address is None:
            _logger.warning("DBpedia Spotlight: refusing a non-https address %r", self.endpoint)
            return doc
        try:
            import httpx

            response = httpx.post(address, data={"text": doc.text, "confidence": self.confidence},
                                  headers={"Accept": "application/json"}, timeout=self.timeout)
            response.raise_for_status()
            resources = response.json().get("Resources") or []
        except Exception as error:  # noqa: BLE001 - a lookup failure gives no links
            _logger.warning("DBpedia Spotlight: no entity links (%s)", type(error).__name__)
            return doc
        spans = []
        for resource in resources:
            try:
                start = int(resource["@offset"])
                surface = str(resource["@surfaceForm"])
                span = doc.char_span(start, start + len(surface), label="DBPEDIA_ENT", kb_id=str(resource["@URI"]))
            except (KeyError, TypeError, ValueError):
                continue
            if span is not None:
                span._.dbpedia_raw_result = dict(resource)
                spans.append(span)
        if spans:
            doc.ents = filter_spans(spans)
            for ent in doc.ents:
                for span in spans:
                    if span.start == ent.start and span.end == ent.end:
                        ent._.dbpedia_raw_result = span._.dbpedia_raw_result
        return doc


@Language.factory("dbpedia_spotlight", default_config={
    "dbpedia_rest_endpoint": "https://api.dbpedia-spotlight.org/en", "timeout": 10.0, "confidence": 0.5})
def make_dbpedia_spotlight(nlp: Language, name: str, dbpedia_rest_endpoint: str, timeout: float, confidence: float):
    return EntityLinker(nlp, name, dbpedia_rest_endpoint, timeout, confidence)
