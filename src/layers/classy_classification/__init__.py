"""Few-shot text classification as a spaCy pipeline component ("classy_classification").

Each class is given by sample texts; a document is scored by the cosine of its embedding to every
class centroid, turned into probabilities by a softmax (data order, summing to 1). Embeddings come
from the pipeline's own document vectors (model "spacy") or from a sentence-transformer model.
"""
from __future__ import annotations

import threading
from typing import Dict, List

from spacy.language import Language
from spacy.tokens import Doc

__all__ = ["ClassyClassifier"]

if not Doc.has_extension("cats"):
    Doc.set_extension("cats", default=None)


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
        vector = self._embed([doc.text])
        doc._.cats = dict(zip(labels, score(vector[0], centroids)))
        return doc


@Language.factory("classy_classification", default_config={"data": {}, "model": "spacy"})
def make_classy_classification(nlp: Language, name: str, data: Dict[str, List[str]], model: str):
    return ClassyClassifier(nlp, name, data, model)
