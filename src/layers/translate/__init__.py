"""Our layer for the `translate` package: `Translator(from_lang, to_lang, provider).translate(text)`.

Requests go over HTTP to the address of the `[nlp] translator_url` setting (a MyMemory-style GET
endpoint: `q` and `langpair` in, JSON `responseData.translatedText` out)."""

import json
import urllib.parse
import urllib.request

__all__ = ["Translator"]

DEFAULT_URL = "https://api.mymemory.translated.net/get"
TIMEOUT_SECONDS = 10


def _service_url() -> str:
    from kestrum.modules.nlp.platform.tamberl import dw_obtain_config

    return dw_obtain_config().get("nlp", "translator_url", fallback=DEFAULT_URL) or DEFAULT_URL


class Translator:
    def __init__(self, to_lang, from_lang="en", provider=None, secret_access_key=None, region=None, **kwargs):
        self.from_lang = from_lang
        self.to_lang = to_lang
        self.provider = provider or "mymemory"
        self.secret_access_key = secret_access_key

    def translate(self, text):
        if self.from_lang == self.to_lang or not text:
            return text
        url = _service_url()
        scheme = urllib.parse.urlsplit(url).scheme
        if scheme not in ("http", "https"):
            raise ValueError(f"translator_url must be an http(s) address, not {scheme!r}")
        query = urllib.parse.urlencode({"q": text, "langpair": f"{self.from_lang}|{self.to_lang}"})
        with urllib.request.urlopen(f"{url}?{query}", timeout=TIMEOUT_SECONDS) as response:
            payload = json.loads(response.read().decode("utf-8"))
        return payload["responseData"]["translatedText"]
