"""Token ids of the encoder's WordPiece tokeniser against the tokenizers library on the same file."""
import shutil

import pytest

tokenizers = pytest.importorskip("tokenizers")

CASES = [
    pytest.param("How many invoices were sent to Germany?", id="plain"),
    pytest.param("Café déjà vu: naïve façade, Ångström, Œuvre", id="accents"),
    pytest.param("e\u0301 a\u0323\u0302 o\u0302\u0323 q\u0307\u0323", id="combining-marks-any-order"),
    pytest.param("Hello,world!!! (really?) \"quoted\" [x] {y} a-b_c ~`^$+<=>|", id="punctuation"),
    pytest.param("«Qué?» ¿Dónde? ¡Sí! — “curly” ‘quotes’ … ‰ §", id="unicode-punctuation"),
    pytest.param("東京は日本の首都です。北京欢迎你 한국어 텍스트 ｶﾀｶﾅ", id="cjk-hangul-halfwidth"),
    pytest.param("Total 1,234.56 in 2024-01-31 at 10:45 ①②③ ٣٤٥", id="digits"),
    pytest.param("emoji 😀👍🏽 👨‍👩‍👧 here ❤️ ★", id="emoji"),
    pytest.param("a\x00b\x01c\x0bd\x7fe\u200bf\u200dg\ufeffh\ufffdi\x1fj", id="control-characters"),
    pytest.param("tabs\tand\nnew\r\nlines\u00a0nbsp\u3000ideographic\u2028sep", id="whitespace"),
    pytest.param("x" * 120 + " short " + "y" * 100, id="word-over-100-chars"),
    pytest.param("", id="empty"),
    pytest.param("   \t\n ", id="blank"),
    pytest.param(" ".join(f"word{i} total" for i in range(200)), id="over-256-tokens"),
    pytest.param("İstanbul ΣΊΣΥΦΟΣ ǅemal ß ﬁnance Ⅻ", id="case-mappings"),
    pytest.param("unbelievably antidisestablishmentarianism supercalifragilistic", id="subwords"),
    pytest.param("[CLS] text [SEP] with [MASK] and [UNK][PAD]x [mask]", id="special-tokens-in-text"),
    pytest.param("مرحبا بالعالم שלום עולם नमस्ते दुनिया ไทย", id="other-scripts"),
]


@pytest.fixture(scope="module")
def reference_tokenizer(model_folder):
    tok = tokenizers.Tokenizer.from_file(str(model_folder / "tokenizer.json"))
    tok.no_padding()
    tok.enable_truncation(256)
    return tok


@pytest.mark.parametrize("text", CASES)
def test_token_ids_equal_the_tokenizers_library(model, reference_tokenizer, text):
    assert model.tokenize_ids([text])[0] == reference_tokenizer.encode(text).ids


def test_vocab_txt_folder_tokenizes_like_tokenizer_json(make_variant, reference_tokenizer):
    from sentence_transformers import SentenceTransformer

    folder = make_variant(drop={"tokenizer.json"})
    model = SentenceTransformer(str(folder))
    texts = [case.values[0] for case in CASES]
    assert model.tokenize_ids(texts) == [reference_tokenizer.encode(t).ids for t in texts]


def test_truncation_follows_max_seq_length(model_folder, reference_tokenizer):
    from sentence_transformers import SentenceTransformer

    model = SentenceTransformer(str(model_folder))
    text = " ".join(["token"] * 400)
    assert len(model.tokenize_ids([text])[0]) == 256
    model.max_seq_length = 16
    ids = model.tokenize_ids([text])[0]
    assert len(ids) == 16 and ids[0] == 101 and ids[-1] == 102
    with pytest.raises(ValueError):
        model.max_seq_length = 513
