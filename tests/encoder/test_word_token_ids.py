"""Our C++ WordPiece gives the ids of the tokenizers library on the small model's tokenizer.json over a
corpus of generated sentences: English and Spanish with accents, digits, punctuation, emoji, CJK,
control characters, empty and very long texts."""
import random

import pytest

tokenizers = pytest.importorskip("tokenizers")

WORDS = ("show list total customers invoices albums tracks employees sold Germany Brazil revenue per "
         "country month year average price playlist genre rock jazz the of in by and or not most least").split()
SPANISH = ("muéstrame clientes facturas álbumes canciones empleados ventas país año promedio precio "
           "género cuántos dónde qué Alemania España Perú niño acción pingüino él está más también").split()
ODD = ["😀", "👍🏽", "👨‍👩‍👧", "❤️", "東京", "北京欢迎你", "한국어", "ｶﾀｶﾅ", "①", "٣٤٥", "…", "«", "»", "¿", "¡", "—",
       "“x”", "‘y’", "§", "\u200b", "\x00", "\t", "\n", "\u00a0", "\u3000", "İ", "ß", "ﬁ", "Ⅻ", "Œ", "e\u0301",
       "[CLS]", "[MASK]", "[UNK]", "AC/DC", "x" * 120]


def sentences(count=1200, seed=94):
    rng = random.Random(seed)
    out = ["", " ", "\t\n"]
    while len(out) < count:
        length = rng.choice([1, 3, 6, 10, 20, 400]) if len(out) % 50 else 600
        words = []
        for _ in range(length):
            roll = rng.random()
            if roll < 0.45:
                word = rng.choice(WORDS)
            elif roll < 0.75:
                word = rng.choice(SPANISH)
            elif roll < 0.85:
                word = str(rng.choice([7, 42, 1990, 1234.56, -3, 10**9]))
            elif roll < 0.93:
                word = rng.choice(ODD)
            else:
                word = rng.choice(".,;:!?()[]{}'\"-_/\\@#$%^&*+=<>|~`")
            if rng.random() < 0.2:
                word = word.upper() if rng.random() < 0.5 else word.capitalize()
            words.append(word)
        out.append(rng.choice([" ", "", "  "]).join(words) if rng.random() < 0.1 else " ".join(words))
    return out


def test_wordpiece_gives_the_ids_of_the_tokenizers_library(model, model_folder):
    reference = tokenizers.Tokenizer.from_file(str(model_folder / "tokenizer.json"))
    reference.no_padding()
    reference.enable_truncation(model.max_seq_length)
    corpus = sentences()
    assert len(corpus) >= 1000 and model._encoder.has_native_tokenizer
    ours = model._encoder.tokenize(corpus)
    theirs = [e.ids for e in reference.encode_batch(corpus)]
    differing = [text for text, a, b in zip(corpus, ours, theirs) if a != b]
    assert differing == []
