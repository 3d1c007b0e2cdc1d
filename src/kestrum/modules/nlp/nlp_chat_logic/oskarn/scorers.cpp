// The five text scorers: one score per candidate, aligned with the candidates. A candidate is a
// text or a tuple/list of alternative texts and scores by its best alternative. The letter and word
// scorers run in the plain C++ cores (text_core.cpp) with the GIL released; the word-by-word scorer
// reaches ostrin when it runs and the semantic scorer goes through the embedding service.
#include <string>
#include <vector>

#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "oskarn.hpp"
#include "text_convert.hpp"
#include "text_core.hpp"

namespace kestrum::oskarn {

namespace fz = kestrum::native::fuzzy;

namespace {

constexpr const char* kOstrin = "kestrum.modules.nlp.nlp_chat_logic.ostrin";

// str(value), with None as the empty text.
py::str text_of(py::handle value) {
    if (value.is_none()) return py::str("");
    // An exact str is returned as the same object; subclasses of str go through str() like other
    // values.
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::str(value);
}

// Only tuples and lists count as several alternatives. ("a", None) gives ("a", ""), "a" gives
// ("a",), and an empty tuple stays empty, which callers must allow for.
py::tuple alternatives(py::handle candidate) {
    if (PyTuple_Check(candidate.ptr()) || PyList_Check(candidate.ptr())) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(candidate);
        py::tuple out(seq.size());
        for (std::size_t i = 0; i < seq.size(); ++i) out[i] = text_of(seq[i]);
        return out;
    }
    py::tuple out(1);
    out[0] = text_of(candidate);
    return out;
}

// A generator is read out once into a list here, so the scorers can take the size and go over the
// candidates more than once. A list is used without copying.
py::list as_list(py::object candidates) {
    if (PyList_CheckExact(candidates.ptr())) return py::reinterpret_borrow<py::list>(candidates);
    return py::list(candidates);
}

core::CandidateTexts candidate_texts(const py::list& candidates) {
    core::CandidateTexts out;
    // A false result means that a Python exception is already set, so it is rethrown as it stands.
    if (!core::collect_candidate_texts(candidates.ptr(), out)) throw py::error_already_set();
    return out;
}

py::list float_list(const std::vector<double>& values) {
    PyObject* out = PyList_New(Py_ssize_t(values.size()));
    if (!out) throw py::error_already_set();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(values[i]);
        if (!f) {
            Py_DECREF(out);
            throw py::error_already_set();
        }
        // The list takes over the reference to the float. If a later float can't be created,
        // releasing the partly filled list also releases those already stored.
        PyList_SET_ITEM(out, Py_ssize_t(i), f);
    }
    return py::reinterpret_steal<py::list>(out);
}

py::list zeros(std::size_t n) { return float_list(std::vector<double>(n, 0.0)); }

py::list fuzzy_text_scores(py::object term, py::object candidates) {
    py::list cands = as_list(candidates);
    core::Text stripped(fz::py_strip(fz::u32_of(py::str(term).ptr())));
    core::CandidateTexts texts = candidate_texts(cands);
    // A blank term or candidates without any text skip the core and give 0.0 for each candidate,
    // so the result still lines up with the candidates.
    if (texts.text_end.empty() || stripped.empty()) return zeros(cands.size());
    std::vector<double> scores;
    {
        // The inner scope ends the release before float_list runs, because building Python objects
        // needs the GIL. The texts were converted beforehand for the same reason.
        py::gil_scoped_release release;
        scores = core::fuzzy_scores(stripped, texts);
    }
    return float_list(scores);
}

// Unlike the fuzzy scorer, this one passes the term on unstripped and has no shortcut for empty
// input, which goes to the core like any other.
py::list word_overlap_text_scores(py::object term, py::object candidates) {
    py::list cands = as_list(candidates);
    core::Text t = fz::u32_of(py::str(term).ptr());
    core::CandidateTexts texts = candidate_texts(cands);
    std::vector<double> scores;
    {
        py::gil_scoped_release release;
        scores = core::word_overlap_scores(t, texts);
    }
    return float_list(scores);
}

py::list word_subset_text_scores(py::object term, py::object candidates) {
    py::list cands = as_list(candidates);
    core::Text t = fz::u32_of(py::str(term).ptr());
    core::CandidateTexts texts = candidate_texts(cands);
    std::vector<double> scores;
    {
        py::gil_scoped_release release;
        scores = core::word_subset_scores(t, texts);
    }
    return float_list(scores);
}

double score_in(const py::dict& score_by_text, py::handle text) {
    // The lookup returns a borrowed reference, and null means either a missing key or a failed
    // lookup. Only a pending error tells them apart; a missing key scores 0.0.
    PyObject* v = PyDict_GetItemWithError(score_by_text.ptr(), text.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return 0.0;
    }
    return py::cast<double>(py::handle(v));
}

py::list best_per_candidate(py::object candidates, py::dict score_by_text) {
    py::list out;
    for (py::handle c : candidates) {
        py::tuple alts = alternatives(c);
        double best = 0.0;
        bool first = true;
        for (py::handle a : alts) {
            double s = score_in(score_by_text, a);
            // The first alternative is taken whatever its sign, so scores of -0.4 and -0.2 give
            // -0.2 and not the initial 0.0. A candidate without alternatives scores 0.0.
            if (first || s > best) best = s;
            first = false;
        }
        out.append(py::float_(alts.empty() ? 0.0 : best));
    }
    return out;
}

// Each distinct text is rated once, even when several candidates share it, and best_per_candidate
// then spreads the ratings over the candidates.
py::list word_by_word_text_scores(py::object term, py::object candidates, py::object threshold) {
    py::list cands = as_list(candidates);
    py::object percentage = py::module_::import(kOstrin).attr(KS("dw_words_within_other_words_percentage"));
    py::dict score_by_text;
    py::int_ hundred(100);
    for (py::handle c : cands) {
        for (py::handle text : alternatives(c)) {
            if (score_by_text.contains(text)) continue;
            py::object pct = percentage(term, text, threshold);
            // The percentage becomes a share, for example 75 becomes 0.75. The quotient stays a
            // Python object until score_in converts it to a double.
            PyObject* q = PyNumber_TrueDivide(pct.ptr(), hundred.ptr());
            if (!q) throw py::error_already_set();
            score_by_text[text] = py::reinterpret_steal<py::object>(q);
        }
    }
    return best_per_candidate(cands, score_by_text);
}

// The distinct prepared texts are embedded together and compared with the term's vector, and each
// candidate then takes the best score among its alternatives. Preparation applies to the term as
// well, so both sides are compared in the same form.
py::list semantic_text_scores(py::object term, py::object candidates, py::object prepare, py::object term_cache) {
    py::list cands = as_list(candidates);
    auto prep = [&](py::handle text) -> py::object {
        return prepare.is_none() ? py::reinterpret_borrow<py::object>(text) : prepare(text);
    };
    // The prepared alternatives are kept per candidate because the scores are keyed by prepared
    // text; the last loop can look them up without calling prepare again.
    std::vector<std::vector<py::object>> prepared;
    py::dict distinct;
    for (py::handle c : cands) {
        std::vector<py::object> alts;
        for (py::handle a : alternatives(c)) {
            py::object p = prep(a);
            // The dict serves as an insertion-ordered set, so alternatives that become equal after
            // preparation are embedded once and share a score.
            distinct[p] = py::none();
            alts.push_back(p);
        }
        prepared.push_back(std::move(alts));
    }
    // Returning here avoids the embedding service, so candidates without any alternatives score
    // 0.0 even while the model is unavailable.
    if (distinct.empty()) return zeros(cands.size());
    py::module_ self = self_module();
    py::object embed = self.attr(KS("dw_embed_texts"));
    py::list term_texts;
    term_texts.append(prep(py::str(term)));
    py::object term_matrix = embed(term_texts, py::arg("cache") = term_cache);
    py::list texts;
    for (auto kv : distinct) texts.append(kv.first);
    py::object text_matrix = embed(texts, py::arg("cache") = "label");
    if (term_matrix.is_none() || text_matrix.is_none()) {
        // The combiner's run catches this exception type and treats the scorer as unable to run,
        // so raising another type here would end the whole match call.
        PyErr_SetString(self.attr(KS("EmbeddingModelUnavailable")).ptr(), "The sentence-transformer model is unavailable.");
        throw py::error_already_set();
    }
    py::object np = self.attr(KS("np"));
    // The vectors are L2-normalised, so the dot product is the cosine. One row per text times the
    // term's single row gives one number per text, in the order of texts, which the next loop
    // relies on.
    py::list sims = np.attr(KS("dot"))(text_matrix, term_matrix[py::int_(0)]).attr(KS("tolist"))();
    py::dict score_by_text;
    for (std::size_t i = 0; i < texts.size(); ++i) score_by_text[texts[i]] = sims[i];
    py::list out;
    for (const auto& alts : prepared) {
        double best = 0.0;
        for (std::size_t k = 0; k < alts.size(); ++k) {
            double s = score_in(score_by_text, alts[k]);
            // As in best_per_candidate, the first score is taken even when negative; only a
            // candidate without alternatives keeps 0.0.
            if (k == 0 || s > best) best = s;
        }
        out.append(py::float_(best));
    }
    return out;
}

py::list words_list(const std::vector<core::Text>& words) {
    py::list out;
    for (const auto& w : words) out.append(py::reinterpret_steal<py::object>(fz::py_of(w)));
    return out;
}

}  // namespace

// This has to run before bind_combiner, which looks up the five dw_ scorers by the names given
// here.
void bind_scorers(py::module_& m) {
    py::list stopwords;
    for (const auto& w : core::overlap_stopwords()) stopwords.append(py::reinterpret_steal<py::object>(fz::py_of(w)));
    m.attr(KS("_WORD_OVERLAP_STOPWORDS")) = py::module_::import("builtins").attr(KS("frozenset"))(stopwords);

    m.def("_alternatives", &alternatives, py::arg("candidate"),
          "The alternative texts of one candidate (None as the empty text).");
    m.def("_best_per_candidate", &best_per_candidate, py::arg("candidates"), py::arg("score_by_text"),
          "Each candidate's best score among its alternatives (a text missing from the map 0.0).");
    m.def("tokenize_for_word_overlap", [](py::object text) {
        return words_list(core::tokenize_for_word_overlap(fz::u32_of(py::str(text).ptr())));
    }, py::arg("text"), "Word tokens for word-overlap scoring.");
    m.def("_plain_words", [](py::object text) {
        return words_list(core::plain_words(fz::u32_of(py::str(text).ptr())));
    }, py::arg("text"), "Lower-case words of a name or label, '_' separating words.");

    m.def("dw_fuzzy_text_scores", &fuzzy_text_scores, py::arg("term"), py::arg("candidates"),
          "Character-level similarity (fuzz.ratio under fuzzywuzzy's processing) / 100 per candidate.");
    // The threshold has no default, so the combiner can run this scorer only when scorer_options
    // holds a match_probability_threshold under the scorer's name.
    m.def("dw_word_by_word_text_scores", &word_by_word_text_scores, py::arg("term"), py::arg("candidates"),
          py::arg("match_probability_threshold"),
          "How well the term's words are found among each candidate's words (0-1).");
    m.def("dw_word_overlap_text_scores", &word_overlap_text_scores, py::arg("term"), py::arg("candidates"),
          "Shared words (with repetition) relative to the best candidate of the call.");
    m.def("dw_word_subset_text_scores", &word_subset_text_scores, py::arg("term"), py::arg("candidates"),
          "Share of the term's words covered by a candidate whose words all appear in the term.");
    // Without prepare the texts are embedded as they are. The "query" default keeps terms out of
    // the label cache, where the candidate texts go.
    m.def("dw_semantic_text_scores", &semantic_text_scores, py::arg("term"), py::arg("candidates"),
          py::arg("prepare") = py::none(), py::arg("term_cache") = "query",
          "Raw cosine similarity of the embeddings of term and best alternative (-1 to 1).");
}

}  // namespace kestrum::oskarn
