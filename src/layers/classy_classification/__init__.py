"""Few-shot text classification as a spaCy pipeline component ("classy_classification").

Each class is given by sample texts; a document is scored by the cosine of its embedding to every
class centroid, turned into probabilities by a softmax (data order, summing to 1). Embeddings come
from the pipeline's own document vectors (model "spacy") or from a sentence-transformer model.
"""
from __future__ import annotations

import sys
import threading
from typing import Dict, List

from spacy.language import Language
from spacy.tokens import Doc
from spacy.util import raise_error

__all__ = ["ClassyClassifier"]

if not Doc.has_extension("cats"):
    Doc.set_extension("cats", default=None)

# Pipes the vector's re-run of the pipeline leaves out besides the classifier itself.
_NOT_RERUN = ("dbpedia_spotlight",)
# The code of the pipeline's call and the way it makes its document from a text, as loaded.
_PIPELINE_CALL = Language.__call__.__code__
_ENSURE_DOC = Language._ensure_doc
# False: the "spacy" vector is always made by running the pipeline again over the text (the vector of
# the document in hand is tested equal to it).
_vector_of_processed_doc = True


def _skipped_entity_recognizers(nlp, classifier, disable):
    """The names the call disabled, when none of them can change the vector the re-run gives, else None.

    Only spaCy's own entity recognizers qualify (they set entity annotations and nothing a vector is
    read from), and only as a run that ends right before the classifier, so that no pipe that ran could
    have read the entities they would have set."""
    if not disable:
        return ()
    if not isinstance(disable, (list, tuple)) or not all(isinstance(name, str) for name in disable):
        return None
    from spacy.pipeline import EntityRecognizer

    names = set(disable)
    run = []
    for pipe_name, proc in nlp.pipeline:
        if proc is classifier:
            break
        if pipe_name in names:
            if type(proc) is not EntityRecognizer:
                return None
            run.append(pipe_name)
        elif run:
            return None  # a pipe ran after a skipped one
    else:
        return None
    return names if set(run) == names else None


class ClassyClassifier:
    def __init__(self, nlp: Language, name: str, data: Dict[str, List[str]], model: str = "spacy"):
        self.nlp = nlp
        self.name = name
        self.data = {str(label): [str(s) for s in samples] for label, samples in dict(data).items()}
        self.model = model
        self._centroids = None
        self._encoder = None
        self._lock = threading.Lock()

    def _spacy_vectors(self, texts):
        import numpy as np

        rows = []
        for text in texts:
            doc = self.nlp.make_doc(text)
            for pipe_name, proc in self.nlp.pipeline:
                if pipe_name in (self.name, "dbpedia_spotlight"):
                    continue
                doc = proc(doc)
            rows.append(np.asarray(doc.vector, dtype=np.float32))
        return np.vstack(rows) if rows else np.zeros((0, 0), dtype=np.float32)

    def _processed_doc_vector(self, doc, caller):
        """The vector the pipeline's re-run over doc.text would give, read from doc itself, or None.

        Taken only while the call that hands the document over is certain to have made it as the
        re-run makes its own: the pipeline's own call (the code loaded) of this classifier's pipeline
        on a text, nothing disabled but entity recognizers right before this one (which set nothing a
        vector is read from), no component options, the document made from that text by the
        pipeline's tokenizer, every other pipe before this one run with the error handler that
        re-raises (so each has run), and exactly the pipes the re-run runs before this one, none after
        it. The document's kept vector is left as it was (reading doc.vector keeps the one it computes)."""
        if not _vector_of_processed_doc or caller is None or caller.f_code is not _PIPELINE_CALL:
            return None
        nlp = self.nlp
        scope = caller.f_locals
        if scope.get("self") is not nlp or scope.get("doc") is not doc or scope.get("proc") is not self:
            return None
        if scope.get("name") != self.name or scope.get("component_cfg"):
            return None
        skipped = _skipped_entity_recognizers(nlp, self, scope.get("disable"))
        if skipped is None:
            return None
        text = scope.get("text")
        if not isinstance(text, str) or doc.vocab is not nlp.vocab or doc.text != text:
            return None
        if "_ensure_doc" in vars(nlp) or type(nlp)._ensure_doc is not _ENSURE_DOC:
            return None
        seen = False
        for pipe_name, proc in nlp.pipeline:
            if proc is self:
                seen = True
                continue
            if pipe_name in skipped:
                continue
            if pipe_name == self.name or pipe_name in _NOT_RERUN:
                if not seen:
                    return None  # ran on the document, left out of the re-run
                continue
            if seen:
                return None  # the re-run would run it; the document has not been through it yet
            handler = proc.get_error_handler() if hasattr(proc, "get_error_handler") else nlp.default_error_handler
            if handler is not raise_error:
                return None
        if not seen:
            return None
        import numpy as np

        kept = doc._vector
        try:
            vector = doc.vector
        finally:
            doc._vector = kept
        return np.array(vector, dtype=np.float32)

    def _embed(self, texts):
        import numpy as np

        if self.model == "spacy":
            return self._spacy_vectors(texts)
        if self._encoder is None:
            from sentence_transformers import SentenceTransformer

            self._encoder = SentenceTransformer(self.model)
        return np.asarray(self._encoder.encode(list(texts)), dtype=np.float32)

    def _fit(self):
        import numpy as np

        with self._lock:
            if self._centroids is None:
                rows = []
                for samples in self.data.values():
                    vectors = self._embed(samples or [""])
                    rows.append(vectors.mean(axis=0))
                self._centroids = np.vstack(rows).astype(np.float32)
            return self._centroids

    def __call__(self, doc: Doc) -> Doc:
        labels = list(self.data)
        if len(labels) <= 1:
            doc._.cats = {label: 1.0 for label in labels}
            return doc
        from classy_classification._scoring import score

        centroids = self._fit()
        vector = None
        if self.model == "spacy":
            vector = self._processed_doc_vector(doc, sys._getframe(1))
        if vector is None:
            vector = self._embed([doc.text])[0]
        doc._.cats = dict(zip(labels, score(vector, centroids)))
        return doc


@Language.factory("classy_classification", default_config={"data": {}, "model": "spacy"})
def make_classy_classification(nlp: Language, name: str, data: Dict[str, List[str]], model: str):
    return ClassyClassifier(nlp, name, data, model)
