"""The default model (paraphrase-multilingual-MiniLM-L12-v2: BERT with a SentencePiece Unigram
tokenizer.json): its ids are those of the tokenizers library, truncated where the model's files say,
its embeddings those of the float64 reference, and a Spanish sentence lands next to its English one."""
import json

import numpy as np
import pytest

tokenizers = pytest.importorskip("tokenizers")

from test_encoder_tokenizer import CASES  # noqa: E402

# (Spanish, English) pairs; each Spanish sentence must be closer to its own translation than any
# other pair is to each other.
PAIRS = [
    ("¿Cuántos clientes hay en Alemania?", "How many customers are there in Germany?"),
    ("Muéstrame las facturas del año pasado", "Show me last year's invoices"),
    ("¿Qué artista vendió más álbumes?", "Which artist sold the most albums?"),
    ("la lista de empleados ordenada por apellido", "the list of employees sorted by last name"),
    ("el precio medio de las canciones de rock", "the average price of rock songs"),
    ("Clientes que no han pagado", "Customers who have not paid"),
    ("las canciones más largas del álbum", "the longest songs on the album"),
    ("Hace buen tiempo hoy en Madrid", "The weather is nice in Madrid today"),
    ("ventas por país y por mes", "sales per country and per month"),
    ("el empleado que contrató a más gente", "the employee who hired the most people"),
]


def test_the_default_model_loads_as_its_files_say(default_model, default_model_folder):
    config = json.loads((default_model_folder / "config.json").read_text())
    assert (config["architectures"], config["num_hidden_layers"], config["vocab_size"]) == (["BertModel"], 12, 250037)
    assert default_model.get_sentence_embedding_dimension() == 384
    assert default_model.max_seq_length == 128  # sentence_bert_config.json


def test_ids_are_those_of_the_tokenizers_library_truncated_at_the_model_length(default_model, default_model_folder):
    reference = tokenizers.Tokenizer.from_file(str(default_model_folder / "tokenizer.json"))
    reference.no_padding()
    reference.enable_truncation(128)
    texts = [case.values[0] for case in CASES] + ["Cuántos álbumes 🎸 tiene «AC/DC»?"]
    assert default_model.tokenize_ids(texts) == [e.ids for e in reference.encode_batch(texts)]
    long_ids = default_model.tokenize_ids([" ".join(["canción"] * 400)])[0]
    assert len(long_ids) == 128 and long_ids[0] == 0 and long_ids[-1] == 2
    default_model.max_seq_length = 16
    try:
        assert len(default_model.tokenize_ids(["uno dos tres cuatro cinco seis siete ocho nueve diez once"])[0]) == 16
    finally:
        default_model.max_seq_length = 128


def test_embeddings_match_the_float64_reference(default_model, default_model_folder, float64_bert):
    texts = [p for pair in PAIRS[:4] for p in pair] + ["", "Total 1,234.56 😀"]
    reference = float64_bert(default_model_folder)
    want = reference.embed(default_model.tokenize_ids(texts), pooling="mean", normalize=True)
    got = default_model.encode(texts, batch_size=3, normalize_embeddings=True)
    assert np.abs(got - want).max() < 1e-5
    cosines = (got.astype(np.float64) * want).sum(1) / np.linalg.norm(got, axis=1)
    assert cosines.min() >= 0.99999


def test_a_spanish_sentence_is_closest_to_its_translation(default_model):
    spanish = default_model.encode([s for s, _ in PAIRS], normalize_embeddings=True)
    english = default_model.encode([e for _, e in PAIRS], normalize_embeddings=True)
    scores = spanish @ english.T
    own = np.diag(scores)
    others = scores[~np.eye(len(PAIRS), dtype=bool)]
    assert own.min() > others.max(), np.round(scores, 3)
