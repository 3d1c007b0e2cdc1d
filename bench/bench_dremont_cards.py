"""Cost of dw_render_views over 20 answer cards with 30 KB of support content each, in a locale
that translates the panel labels: the native renderer and labels pass against a plain-Python form
of the same renderer and pass, measured side by side in one run (results compared first); then the
six badge thresholds one render reads from the host's settings file,
read from the parser's sections directly against the parser's own typed reads, interleaved (results
compared first).

Run with `make bench` (or `.venv/bin/python bench/bench_dremont_cards.py`)."""
from __future__ import annotations

import statistics
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import runner  # noqa: E402

CARDS = 20
SUPPORT_BYTES = 30_000
FRENCH = {
    "Support": "Appui", "Details": "Détails", "Summary": "Résumé", "Query": "Requête", "Rows": "Lignes",
    "Columns": "Colonnes", "Filters": "Filtres", "Result": "Résultat", "Results": "Résultats", "Error": "Erreur",
    "Warning": "Avertissement", "Execution time": "Durée d'exécution", "Steps": "Étapes",
    "Explanation": "Explication", "row": "ligne", "sequence": "séquence", "executed SQL": "SQL exécuté",
    "File view": "Vue", "Confidence": "Confiance", "Token Savings-Consumption": "Jetons économisés-consommés",
}


def support_content(n: int) -> str:
    block = (
        f'<div class="dw-step" style="display:flex; flex-direction: row; gap: 4px">'
        f"<h5>Details: step {n}</h5><p>Summary : the query returned rows grouped by genre; row=3 shows the "
        f"largest group and the sequence: 4 is the median.</p>"
        f'<table style="border:1px solid #ddd"><tr><td>Rows :</td><td>{n * 7}</td></tr>'
        f"<tr><td>Columns:</td><td>3</td></tr><tr><td>Execution time:</td><td>0.{n}s</td></tr></table>"
        f"<pre>SELECT genre, COUNT(*) AS rows, ROW_NUMBER() OVER () AS row\nFROM tracks GROUP BY genre</pre>"
        f"<p>Executed SQL: <code>SELECT row FROM t</code>; view_id = {n}; Errors: none. Warning: the arrow "
        f"column is approximate.</p></div>\n"
    )
    text = ""
    while len(text) < SUPPORT_BYTES:
        text += block
    return text


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main() -> int:
    try:
        import kestrum.modules.nlp.platform.dremont as dremont
        try:
            from kestrum.modules.nlp.nlp_chat_logic import lurrow
        except ImportError:
            lurrow = types.ModuleType("kestrum.modules.nlp.nlp_chat_logic.lurrow")
            sys.modules[lurrow.__name__] = lurrow
        # no colloquial context: the support content is kept as it is
        lurrow.add_interpretations_to_support_content = lambda content: content
        from dremont_cards import reference
    except Exception as error:  # the benchmark could not start
        print(f"cannot run: {error!r}", file=sys.stderr)
        return 1

    dremont._ = lambda text: FRENCH.get(text, text)

    class Sentence:
        eid = 42
        nl_sentence = "How many tracks per genre?"

    views = dremont.dw_initialize_views_content()
    for n in range(CARDS):
        dremont.dw_append_view_content(
            views, sentence_ask_text=f"Ask {n}", element_to_render_as_view=f"<p>Answer {n}</p>",
            element_support_content=support_content(n), answer_confidence=0.5 + n / 50,
            saved_input_tokens=1000 * n, consumed_output_tokens=300)

    def native():
        return dremont.dw_render_views(None, Sentence(), views)

    def python():
        return reference.render_views(dremont, None, Sentence(), views)

    ours, theirs = native(), python()
    if ours != theirs:
        print("the two renderers disagree", file=sys.stderr)
        return 1
    if "Lignes :" not in ours or "flex-direction: row" not in ours:
        print("the labels pass did not run as expected", file=sys.stderr)
        return 1

    repeats = 7
    native_best, native_median = best_of(native, repeats)
    python_best, python_median = best_of(python, repeats)
    print(f"dw_render_views over {CARDS} cards with {SUPPORT_BYTES // 1000} KB of support content each "
          f"(translating locale), best of {repeats}:")
    print(f"  native (C++)  : {CARDS / native_best:9.1f} cards/s  ({native_best * 1e3:.2f} ms, median "
          f"{native_median * 1e3:.2f} ms)")
    print(f"  plain Python  : {CARDS / python_best:9.1f} cards/s  ({python_best * 1e3:.2f} ms, median "
          f"{python_median * 1e3:.2f} ms)")
    print(f"  ratio native / Python: {python_best / native_best:.1f}x")
    runner.record(f"dw_render_views, {CARDS} cards of {SUPPORT_BYTES // 1000} KB, best of {repeats}",
                  f"{CARDS / native_best:.1f} cards/s", python_best / native_best)
    return settings_reads(dremont, reference)


def settings_reads(dremont, reference) -> int:
    import configparser

    parser = configparser.ConfigParser(interpolation=None)
    parser.read(Path(dremont.__file__).resolve().parent.parent / "dw_config.ini", encoding="utf-8")

    def direct():
        return dremont._resolve_answer_indicator_thresholds(parser)

    def library():
        return reference.thresholds(parser)

    times = runner.measure("the six badge thresholds of one render",
                           {"sections read directly": direct, "parser's own reads": library}, 3000, order="AB",
                           quieted=False, what="settings reads")
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main)
