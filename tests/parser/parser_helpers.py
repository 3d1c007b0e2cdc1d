"""Helpers of the parser tests: parsed documents given by hand and a scripted pipeline."""
from __future__ import annotations


def build_doc(vocab, words, heads, deps, pos, tags=None, lemmas=None, morphs=None, spaces=None):
    """A parsed document given by hand (heads are absolute positions)."""
    from spacy.tokens import Doc

    n = len(words)
    return Doc(vocab, words=words, spaces=spaces or [True] * n, heads=heads, deps=deps, pos=pos,
               tags=tags or [""] * n, lemmas=lemmas or list(words), morphs=morphs or [""] * n)


class ScriptedPipeline:
    """A pipeline that gives, for every known text, its hand-built parse, keyed by the words (so the
    re-parse of "Show customers , please . " finds the parse of "Show customers, please.")."""

    def __init__(self, nlp, lang, parses):
        self.vocab = nlp.vocab
        self.lang = lang
        self.parses = {tuple(p["words"]): p for p in parses}
        self.pipe_names = []

    def make_doc(self, text):
        from spacy.tokens import Doc

        return Doc(self.vocab, words=text.split())

    def __call__(self, text):
        words = tuple(text.split())
        known = self.parses.get(words)
        if known is None:
            return self.make_doc(text)
        return build_doc(self.vocab, **known)

