"""The segmenter layer: sentence boundaries for English and Spanish, white space kept or cleaned."""
import pytest

import pysbd


@pytest.mark.parametrize(
    "language, text, expected",
    [
        ("en", "Show the customers. List the orders.", ["Show the customers.", "List the orders."]),
        ("en", "Who sold most? Show it! Thanks", ["Who sold most?", "Show it!", "Thanks"]),
        ("en", "Really?! Yes… Fine...", ["Really?!", "Yes…", "Fine..."]),
        ("en", 'He said "Stop." Then left.', ['He said "Stop."', "Then left."]),
        ("en", "Show sales (by year.) Then more.", ["Show sales (by year.)", "Then more."]),
        ("en", "Mr. Smith met Dr. Jones. Fine.", ["Mr. Smith met Dr. Jones.", "Fine."]),
        ("en", "Use tools, e.g. pandas, i.e. frames, etc. and more.", ["Use tools, e.g. pandas, i.e. frames, etc. and more."]),
        ("en", "Compare A vs. B on No. 5 first.", ["Compare A vs. B on No. 5 first."]),
        ("en", "J. R. Smith wrote it. Done.", ["J. R. Smith wrote it.", "Done."]),
        ("en", "The price is 3.50 dollars. Next.", ["The price is 3.50 dollars.", "Next."]),
        ("en", "1. Find the customers\n2. Show the orders", ["1. Find the customers\n2. Show the orders"]),
        ("en", "See item 12. It is fine.", ["See item 12.", "It is fine."]),
        ("en", "first line\nsecond line", ["first line\nsecond line"]),
        ("en", "Visit example.com today. Ok.", ["Visit example.com today.", "Ok."]),
        ("en", "No terminator at all", ["No terminator at all"]),
        ("es", "Hola. ¿Cuántos clientes hay? ¡Muéstralos!", ["Hola.", "¿Cuántos clientes hay?", "¡Muéstralos!"]),
        ("es", "El Sr. Pérez y la Sra. Gómez ven la pág. 4 hoy. Bien.", ["El Sr. Pérez y la Sra. Gómez ven la pág. 4 hoy.", "Bien."]),
        ("es", "La Dra. Ruiz llegó. Dime, ¿quién salió? Bien.", ["La Dra. Ruiz llegó.", "Dime, ¿quién salió?", "Bien."]),
        ("en", "Mrs. Sra. Test. End.", ["Mrs. Sra.", "Test.", "End."]),
    ],
)
def test_sentences_in_order(language, text, expected):
    assert pysbd.Segmenter(language=language, clean=True).segment(text) == expected


def test_without_cleaning_the_segments_give_the_text_back():
    text = "  Show   the customers.   List the orders!\n\nAnd more "
    segments = pysbd.Segmenter(language="en", clean=False).segment(text)
    assert "".join(segments) == text
    assert len(segments) == 3


@pytest.mark.parametrize(
    "text, expected",
    [
        ("  Show   the\tcustomers.   List  the orders.  ", ["Show the customers.", "List the orders."]),
        ("   ", []),
        ("", []),
        ("One.\n\nTwo.", ["One.", "Two."]),
    ],
)
def test_cleaning_trims_and_joins_blanks(text, expected):
    assert pysbd.Segmenter(language="en", clean=True).segment(text) == expected


@pytest.mark.parametrize("language", ["de", "", None, "EN"])
def test_other_languages_are_refused(language):
    with pytest.raises(ValueError):
        pysbd.Segmenter(language=language, clean=True)


def test_non_ascii_text_survives_the_boundary():
    text = "Ünïcödé “quoted.” 日本語です。 Ok."
    assert pysbd.Segmenter(language="en", clean=True).segment(text) == ["Ünïcödé “quoted.”", "日本語です。 Ok."]
