// The similarity match combiner: runs the scorers of SCORERS (read at every call) in cascade or
// product mode and returns the accepted (candidate, score, scorer name) tuples, best first. The
// ranking and acceptance rule run in the plain C++ core.
#include <optional>
#include <string>
#include <vector>

#include "oskarn.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "text_convert.hpp"
#include "text_core.hpp"

namespace kestrum::oskarn {

namespace {

// Any value that is false in Python, such as None or an empty mapping, becomes a new dict, so
// later code can call get on it without a check.
py::object mapping_or_empty(py::object value) {
    if (value.is_none() || !py::bool_(value)) return py::dict();
    return value;
}

// A name without an entry counts as 0.0, for floors and margins alike.
double lookup(py::object map, py::handle name) {
    return py::cast<double>(map.attr(KS("get"))(name, 0.0));
}

// The module's own plain scorers, which the combiner runs on one shared conversion of the
// candidates; any other function in SCORERS (a replaced entry) is called through Python.
enum class Builtin { none, fuzzy, word_overlap, word_subset };
// These hold the function objects bound at load. The comparison is by identity, so a replaced
// SCORERS entry no longer equals its pointer and takes the Python path.
PyObject* g_fuzzy = nullptr;
PyObject* g_overlap = nullptr;
PyObject* g_subset = nullptr;

Builtin builtin_of(PyObject* scorer) {
    if (scorer == g_fuzzy) return Builtin::fuzzy;
    if (scorer == g_overlap) return Builtin::word_overlap;
    if (scorer == g_subset) return Builtin::word_subset;
    return Builtin::none;
}

// The call's candidates converted once, on first use by a plain scorer.
struct Shared {
    py::list candidates;
    std::optional<core::CandidateTexts> texts;
    // The conversion happens at most once per similarity_matches call, however many plain scorers
    // run. A failed one is reset before the throw, so a half-filled value is never taken for a
    // finished one.
    const core::CandidateTexts& get() {
        if (!texts) {
            texts.emplace();
            if (!core::collect_candidate_texts(candidates.ptr(), *texts)) {
                texts.reset();
                throw py::error_already_set();
            }
        }
        return *texts;
    }
};

// The term and the candidates are converted while the GIL is held, since that reads Python
// objects; after the release only C++ data is touched. Builtin::none must not come here, as the
// default branch scores it as word_subset.
std::vector<double> run_builtin(Builtin kind, py::object term, Shared& shared) {
    core::Text text;
    if (!core::append_text_of(py::str(term).ptr(), text)) throw py::error_already_set();
    const core::CandidateTexts& texts = shared.get();
    py::gil_scoped_release release;
    switch (kind) {
        case Builtin::fuzzy: {
            core::Text stripped(kestrum::native::fuzzy::py_strip(text));
            // A blank term, or candidates without a single text, gives 0.0 for each candidate,
            // just as fuzzy_text_scores does.
            if (texts.text_end.empty() || stripped.empty()) return std::vector<double>(texts.size(), 0.0);
            return core::fuzzy_scores(stripped, texts);
        }
        case Builtin::word_overlap:
            return core::word_overlap_scores(text, texts);
        default:
            return core::word_subset_scores(text, texts);
    }
}

// The scores of one scorer, or nothing when the scorer cannot run without the model.
std::optional<std::vector<double>> run(py::object term, Shared& shared, py::handle name, py::object options) {
    py::module_ self = self_module();
    py::list candidates = shared.candidates;
    // The table is read before the try block, so a name that isn't in SCORERS raises to the caller
    // and isn't treated as a missing model.
    py::object scorer = self.attr(KS("SCORERS"))[name];
    py::object opts = options.attr(KS("get"))(name);
    py::dict kwargs;
    if (!opts.is_none()) {
        // Lists and strings also pass PyMapping_Check because they support subscripts, so the keys
        // attribute is required as well, as it is for a ** argument in Python.
        if (!PyMapping_Check(opts.ptr()) || !py::hasattr(opts, KS("keys"))) {
            std::string type = py::str(py::type::of(opts).attr(KS("__name__")));
            PyErr_SetString(PyExc_TypeError, ("argument after ** must be a mapping, not " + type).c_str());
            throw py::error_already_set();
        }
        if (PyDict_Update(kwargs.ptr(), opts.ptr()) != 0) throw py::error_already_set();
    }
    Builtin kind = builtin_of(scorer.ptr());
    // run_builtin takes no options, so a plain scorer with any keyword argument goes through the
    // Python call below. Absent and empty options both leave kwargs empty.
    if (kind != Builtin::none && kwargs.empty()) return run_builtin(kind, term, shared);
    py::object result;
    try {
        py::tuple args = py::make_tuple(term, candidates);
        PyObject* r = PyObject_Call(scorer.ptr(), args.ptr(), kwargs.ptr());
        if (!r) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(r);
    } catch (py::error_already_set& e) {
        // Only this exception becomes an empty optional, on which cascade mode goes on to the next
        // scorer and product mode gives up with no matches. Other errors pass through.
        if (e.matches(self.attr(KS("EmbeddingModelUnavailable")))) return std::nullopt;
        throw;
    }
    // PySequence_Fast returns a new reference, which is why the failing conversion in the loop
    // releases it before throwing.
    PyObject* seq = PySequence_Fast(result.ptr(), "a scorer returns a sequence of scores");
    if (!seq) throw py::error_already_set();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    std::vector<double> scores(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq, i));
        // -1.0 is also a legitimate score, for instance the cosine of opposite vectors, so only a
        // pending Python error marks a failed conversion.
        if (v == -1.0 && PyErr_Occurred()) {
            Py_DECREF(seq);
            throw py::error_already_set();
        }
        scores[std::size_t(i)] = v;
    }
    Py_DECREF(seq);
    return scores;
}

// Floor and margin are looked up under the given name, and the core returns the accepted positions
// in output order. Each position picks both the candidate and its score.
py::list accepted(const py::list& candidates, const std::vector<double>& scores, py::handle name,
                  py::object floors, py::object margins) {
    double floor = lookup(floors, name);
    double margin = lookup(margins, name);
    std::vector<std::size_t> positions;
    {
        py::gil_scoped_release release;
        positions = core::accepted_positions(scores, floor, margin);
    }
    PyObject* out = PyList_New(Py_ssize_t(positions.size()));
    if (!out) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(out);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        std::size_t p = positions[i];
        PyObject* score = PyFloat_FromDouble(scores[p]);
        PyObject* match = score ? PyTuple_New(3) : nullptr;
        if (!match) {
            Py_XDECREF(score);
            throw py::error_already_set();
        }
        PyObject* candidate = PyList_GET_ITEM(candidates.ptr(), Py_ssize_t(p));
        // PyTuple_SET_ITEM takes over a reference, while the candidate and the name are only
        // borrowed here, so each needs its own increment. The new float is handed over as it is.
        Py_INCREF(candidate);
        Py_INCREF(name.ptr());
        PyTuple_SET_ITEM(match, 0, candidate);
        PyTuple_SET_ITEM(match, 1, score);
        PyTuple_SET_ITEM(match, 2, name.ptr());
        PyList_SET_ITEM(out, Py_ssize_t(i), match);
    }
    return result;
}

// Cascade returns the matches of the first scorer that has any accepted, so the order of scorers
// sets their priority. Product multiplies the scores of all scorers and accepts once at the end.
py::list similarity_matches(py::object term, py::object candidates, py::object scorers, py::object mode,
                            py::object floors, py::object margins, py::object scorer_options) {
    floors = mapping_or_empty(floors);
    margins = mapping_or_empty(margins);
    scorer_options = mapping_or_empty(scorer_options);
    py::list cands(candidates);
    // This return comes before the mode check, so an unknown mode raises only when there are
    // candidates.
    if (cands.empty()) return py::list();
    bool cascade = py::str("cascade").equal(mode);
    bool product = !cascade && py::str("product").equal(mode);
    if (!cascade && !product) {
        std::string text = py::str(mode);
        throw py::value_error("Unknown matching mode: " + text);
    }
    Shared shared{cands, std::nullopt};
    if (cascade) {
        for (py::handle name : scorers) {
            auto scores = run(term, shared, name, scorer_options);
            if (!scores) continue;
            py::list matches = accepted(cands, *scores, name, floors, margins);
            if (!matches.empty()) return matches;
        }
        return py::list();
    }
    // Starting from 1.0 leaves the first scorer's values unchanged: scores of 0.8 and 0.5 combine
    // to 0.4. With no scorers at all, each candidate keeps 1.0.
    std::vector<double> combined(cands.size(), 1.0);
    for (py::handle name : scorers) {
        auto scores = run(term, shared, name, scorer_options);
        if (!scores) return py::list();
        for (std::size_t i = 0; i < combined.size() && i < scores->size(); ++i) combined[i] *= (*scores)[i];
    }
    // In product mode the floor and margin come from the "product" key; entries under the single
    // scorers' names are not used.
    return accepted(cands, combined, py::str("product"), floors, margins);
}

}  // namespace

void bind_combiner(py::module_& m) {
    // The scorer table, in this order; callers and tests replace entries.
    py::dict scorers;
    // The scorer functions are read from the module, so bind_scorers must have run before this.
    scorers["fuzzy"] = m.attr(KS("dw_fuzzy_text_scores"));
    scorers["word_by_word"] = m.attr(KS("dw_word_by_word_text_scores"));
    scorers["word_overlap"] = m.attr(KS("dw_word_overlap_text_scores"));
    scorers["word_subset"] = m.attr(KS("dw_word_subset_text_scores"));
    scorers["semantic"] = m.attr(KS("dw_semantic_text_scores"));
    m.attr(KS("SCORERS")) = scorers;
    g_fuzzy = scorers["fuzzy"].ptr();
    g_overlap = scorers["word_overlap"].ptr();
    g_subset = scorers["word_subset"].ptr();
    // The extra references keep the original functions alive after their table entries are
    // replaced. Otherwise a new function could get a freed one's address and be mistaken for a
    // plain scorer.
    Py_INCREF(g_fuzzy);
    Py_INCREF(g_overlap);
    Py_INCREF(g_subset);
    py::module_ typing = py::module_::import("typing");
    py::object str_t = py::module_::import("builtins").attr(KS("str"));
    m.attr(KS("Candidate")) = typing.attr(KS("Union"))[py::make_tuple(
        str_t, typing.attr(KS("Tuple"))[py::make_tuple(str_t, py::ellipsis())], typing.attr(KS("List"))[str_t])];
    m.attr(KS("Match")) = py::module_::import("builtins").attr(KS("tuple"));

    // With the defaults alone, a call runs just the fuzzy scorer in cascade mode, with floor and
    // margin at 0.0.
    m.def("dw_similarity_matches", &similarity_matches, py::arg("term"), py::arg("candidates"),
          py::arg("scorers") = py::make_tuple("fuzzy"), py::arg("mode") = "cascade", py::arg("floors") = py::none(),
          py::arg("margins") = py::none(), py::arg("scorer_options") = py::none(),
          "Ranked (candidate, score, scorer) matches of the scorers in cascade or product mode.");
}

}  // namespace kestrum::oskarn
