"""The sentence segmenter the engine uses to cut a text into sentences: `Segmenter(language=..., clean=...)`
and its `segment(text)`, for English ("en") and Spanish ("es"). The boundary rules run in C++
(`pysbd._segment`)."""

from pysbd._segment import segment as _segment

__all__ = ["Segmenter"]

LANGUAGES = ("en", "es")


class Segmenter:
    def __init__(self, language="en", clean=False, doc_type=None, char_span=False):
        if language not in LANGUAGES:
            raise ValueError(
                f"Provide valid language ID i.e. ISO code. Available codes are : {set(LANGUAGES)}"
            )
        self.language = language
        self.clean = bool(clean)
        self.doc_type = doc_type
        self.char_span = char_span

    def segment(self, text):
        """The sentences of `text` in order. Without `clean` they keep their white space (joined they give
        the text back); with it each is trimmed, runs of blanks joined and empty ones dropped."""
        if not text:
            return []
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        return _segment(text, self.language, self.clean)
