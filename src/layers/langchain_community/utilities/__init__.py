"""`WikipediaAPIWrapper`: page summaries from the MediaWiki web API (a search, then the plain-text extracts
of the first `top_k_results` pages), each cut to `doc_content_chars_max` characters in all. The address
and the time limit come from dw_config.ini ([nlp] wikipedia_api_url, wikipedia_timeout_seconds) unless
given; a failing request gives the text "No good Wikipedia Search Result was found"."""
from __future__ import annotations

from typing import Any

__all__ = ["WikipediaAPIWrapper", "SQLDatabase"]


def __getattr__(name: str) -> Any:
    if name == "SQLDatabase":
        from langchain_community.utilities.sql_database import SQLDatabase
        return SQLDatabase
    raise AttributeError(name)

_DEFAULT_URL = "https://en.wikipedia.org/w/api.php"
_DEFAULT_TIMEOUT = 10.0
_NOTHING = "No good Wikipedia Search Result was found"


def _settings() -> tuple[str, float]:
    try:
        from kestrum.modules.nlp.platform.tamberl import dw_obtain_config
        section = dw_obtain_config()["nlp"]
        url = (section.get("wikipedia_api_url") or "").strip() or _DEFAULT_URL
        timeout = float((section.get("wikipedia_timeout_seconds") or "").strip() or _DEFAULT_TIMEOUT)
        return url, timeout
    except Exception:
        return _DEFAULT_URL, _DEFAULT_TIMEOUT


class WikipediaAPIWrapper:
    def __init__(self, top_k_results: int = 3, lang: str = "en", doc_content_chars_max: int = 4000,
                 api_url: str | None = None, timeout: float | None = None, **_: Any) -> None:
        self.top_k_results = top_k_results
        self.lang = lang
        self.doc_content_chars_max = doc_content_chars_max
        self.api_url = api_url
        self.timeout = timeout

    def _get(self, params: dict) -> dict:
        import requests
        url, timeout = _settings()
        url = self.api_url or url
        timeout = self.timeout if self.timeout is not None else timeout
        if not url.startswith(("https://", "http://")):
            raise ValueError(f"Wikipedia address must be http(s): {url!r}")
        reply = requests.get(url, params={**params, "format": "json"}, timeout=timeout,
                             headers={"User-Agent": "kestrum/1.0"})
        reply.raise_for_status()
        return reply.json()

    def run(self, query: str) -> str:
        try:
            found = self._get({"action": "query", "list": "search", "srsearch": str(query)[:300],
                               "srlimit": max(1, int(self.top_k_results))})
            titles = [hit["title"] for hit in found.get("query", {}).get("search", [])][: self.top_k_results]
            summaries = []
            for title in titles:
                page = self._get({"action": "query", "prop": "extracts", "explaintext": 1, "exintro": 1,
                                  "redirects": 1, "titles": title})
                for item in page.get("query", {}).get("pages", {}).values():
                    extract = item.get("extract")
                    if extract:
                        summaries.append(f"Page: {item.get('title', title)}\nSummary: {extract}")
        except Exception:
            return _NOTHING
        if not summaries:
            return _NOTHING
        return "\n\n".join(summaries)[: self.doc_content_chars_max]
