"""Kestrum's layer in place of the sentence-transformers library: `SentenceTransformer` for BERT
sentence-transformer folders, run by our C++ encoder (no torch). Models are loaded from a folder or,
by hub name, from the local Hugging Face cache; nothing is ever downloaded."""
import numpy as np

from . import _encoder

__all__ = ["SentenceTransformer"]


class SentenceTransformer:
    """The subset of sentence_transformers.SentenceTransformer the engine uses."""

    def __init__(self, model_name_or_path, device=None, cache_folder=None, **_ignored):
        folder = _encoder.resolve_model_path(str(model_name_or_path), cache_folder)
        self._encoder = _encoder.Encoder(folder)
        self.model_name_or_path = str(model_name_or_path)
        self.device = "cpu"

    @property
    def max_seq_length(self):
        return self._encoder.max_seq_length

    @max_seq_length.setter
    def max_seq_length(self, value):
        self._encoder.max_seq_length = value

    def get_sentence_embedding_dimension(self):
        return self._encoder.dimension

    def tokenize_ids(self, sentences):
        """Token ids of each sentence, framed by [CLS] and [SEP] and truncated to max_seq_length."""
        return self._encoder.tokenize(sentences)

    def encode(self, sentences, prompt_name=None, prompt=None, batch_size=32, show_progress_bar=None,
               output_value="sentence_embedding", precision="float32", convert_to_numpy=True,
               convert_to_tensor=False, device=None, normalize_embeddings=False):
        """Sentence embeddings: a 1-D float32 vector for a str, an (n, dimension) float32 matrix for a
        sequence of str (rows in input order; a list of row vectors when convert_to_numpy is false).
        The progress bar is never shown; the work runs on the calling thread without the GIL."""
        if output_value != "sentence_embedding" or precision != "float32" or convert_to_tensor:
            raise NotImplementedError("only float32 sentence embeddings as NumPy arrays are supported")
        if prompt_name is not None:
            raise ValueError(f"Prompt name '{prompt_name}' not found in the configured prompts")
        single = isinstance(sentences, str)
        texts = [sentences] if single else sentences
        if not single and not isinstance(texts, (list, tuple)):
            texts = list(texts)
        if prompt:
            texts = [prompt + t if isinstance(t, str) else t for t in texts]
        matrix = self._encoder.encode(texts, batch_size, bool(normalize_embeddings))
        if single:
            return matrix[0]
        if not convert_to_numpy:
            return [row for row in matrix]
        return matrix

    def __repr__(self):
        return f"SentenceTransformer({self.model_name_or_path!r}, dimension={self.get_sentence_embedding_dimension()})"
