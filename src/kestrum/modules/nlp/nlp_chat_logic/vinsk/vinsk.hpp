#pragma once
// vinsk: the sentence parser. A parsed sentence becomes SVO_sub_sentence_class records (one per verb
// and copular clause) and an HTML account of the parse; one language pipeline is kept per process.
#include <pybind11/pybind11.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/svo_core.hpp"

namespace kestrum::vinsk {

namespace py = pybind11;
namespace svo = kestrum::native::svo;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.vinsk";

py::module_ self_module();
// A module by its name (spelled in the code): its sys.modules entry, else the import.
py::module_ imported(const char* name);
// One attribute of the module's dict, read now (tests and other modules replace them).
py::object state(const char* name);
// The same under an interned text the caller keeps.
py::object state_named(PyObject* name);

// The current dw_log, or a null object when it is the host's and drops a line of this relevance now:
// `if (py::object to = log_to(1)) to(1, ...)` puts the line's values together only for a line that may be
// printed.
inline py::object log_to(int relevance) {
    py::object f = state_named(KS("dw_log").ptr());
    if (native::host_log_drops(f, relevance)) return py::object();
    return f;
}

// Calls the current dw_log with relevance and parts (not at all for a line the host's drops).
template <class... Values>
void log(int relevance, Values&&... values) {
    if (py::object to = log_to(relevance)) to(relevance, std::forward<Values>(values)...);
}
template <class... Values>
void log_colored(const char* color, Values&&... values) {
    if (py::object to = log_to(1)) to(1, std::forward<Values>(values)..., py::arg("text_color") = color);
}

// Lines handed to dw_log one after the other, with nothing run between them but the making of their
// values: when the host's dw_log drops the run's first line, the others of that relevance or more are
// dropped with it (the host has just read its level); once one may be printed, each is decided by
// itself as log() decides it. `_log_runs_direct` False decides every line by itself.
class LogRun {
public:
    explicit LogRun(int relevance) : relevance_(relevance) {}
    py::object to() { return to_at(relevance_); }
    py::object to_at(int relevance) {
        if (relevance >= dropped_from_) return py::object();
        py::object f = log_to(relevance);
        if (!decided_ && !f && runs_direct()) dropped_from_ = relevance;
        decided_ = true;
        return f;
    }
    template <class... Values>
    void operator()(Values&&... values) {
        if (py::object f = to()) f(relevance_, std::forward<Values>(values)...);
    }
    template <class... Values>
    void at(int relevance, Values&&... values) {
        if (py::object f = to_at(relevance)) f(relevance, std::forward<Values>(values)...);
    }

private:
    static bool runs_direct() {
        return native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_log_runs_direct").ptr(), true);
    }
    int relevance_;
    int dropped_from_ = std::numeric_limits<int>::max();
    bool decided_ = false;
};

inline std::string rule(int n) { return std::string(static_cast<size_t>(n), '_'); }

py::str html_escape(const py::handle& value);
// A text the parse can work on: a str with lone surrogates (a JSON "\ud800" lets one through; they have
// no UTF-8 form) has each replaced by U+FFFD, so its length and offsets stay; any other value as it is.
py::object with_utf8_form(const py::object& text);
// A parsed document, parsed again from its token texts each followed by one blank.
std::string joined_token_texts(const svo::ParseSnapshot& snap, int from, int to);

// The parses of one call of the parser's entry: the intent split keeps the document it parsed a sentence
// text into, and the entry's own parse of the same text with the same pipeline takes it (once) instead of
// parsing again. Neither mutates the document. Outside the entry nothing is kept.
void keep_sentence_parse(const py::object& pipeline, const py::object& text, const py::object& doc);
py::object take_sentence_parse(const py::object& pipeline, const py::object& text);
// The intent split's parse of a sentence text, made in one batch with the parse of its token texts each
// followed by one blank (the text the extraction parses the sentence's root from when nothing is cut
// from it), which is kept for the entry's call. A spaCy pipeline's batch annotates each text as a call
// of its own does; any other pipeline is called once.
py::object parse_with_token_texts_reparse(const py::object& pipeline, const py::object& text);
// The parse of `text` with `pipeline`: the one kept by the intent split (once), else a call.
py::object parse_token_texts(const py::object& pipeline, const std::string& text);
// The document of `text` a few-shot classifier has scored: spaCy's annotators left out where the
// classifier reads only the text (the classes are those of the whole run), else the whole run.
py::object classified_document(const py::object& pipeline, const py::object& text);
// The parses of a sentence's root and of the tail cut from it, in one batch that also parses the tail's
// text once more for the tail's own extraction (kept as parse_token_texts finds it), or none where the
// pipeline is called text by text.
std::optional<std::pair<py::object, py::object>> parse_cut_parts(const py::object& pipeline, const std::string& root,
                                                                 const std::string& tail);
// A parse whose runs of capitalised words inside a sentence written in lower case, read by the tagger as
// a clause or a phrase (a verb, an auxiliary, a pronoun or a capitalised function word among them: "the
// album Let There Be Rock", "the album Come Taste The Band"), are one proper
// name each: the text parsed again with each such run one token, tagged a proper noun. The same document
// when it has none.
py::object keep_names_whole(const py::object& pipeline, const py::object& doc);
// Whether a parse opens with a plural noun the tagger took for a subjectless third-person verb.
bool opens_with_noun_read_as_verb(const py::object& doc);
// The character offset of a noun's first word read as a verb right after a preposition, or -1.
long noun_after_preposition_read_as_verb(const py::object& doc);
// The host's settings (tamberl's dw_obtain_config), read once per call of the entry: the first reading
// within the call is kept for the others made through the same function. Read at each call outside it.
py::object call_settings();
// settings.getboolean(section, option), with `fallback` when given: read from the parser's own dicts while
// it is a plain ConfigParser of the library's reads (kestrum/native/config_reads.hpp), else through the
// method, which gives or raises what it gives or raises. `option` is in lower case.
py::object boolean_setting(const py::object& settings, py::handle section, py::handle option,
                           const py::object* fallback = nullptr);

// Within one call of the entry its synonyms table is read once: the table the intent split read is taken
// by the entry's own reading for the same locale and store, while that reading would print nothing (grellin's
// own reader, its log lines dropped by the host's dw_log) and the table is one grellin keeps for its file.
// None otherwise (the entry then reads it).
void keep_synonyms_table(const py::object& locale, const py::object& redis_db, const py::object& table);
py::object take_synonyms_table(const py::object& locale, const py::object& redis_db);

// Record helpers shared between feature files.
py::object make_record(const py::dict& fields);

// Snapshots of documents one extraction step took, read by the later steps of the same step instead of
// taking their own: nothing in between changes a document (the pipeline's calls make new ones). Each
// document is held by the caller for as long as the list is used.
struct KnownSnapshots {
    std::vector<std::pair<PyObject*, const svo::ParseSnapshot*>> docs;
    // Whether corpus_text writes a known document's text from its snapshot (`_corpus_texts_direct`,
    // read once per extraction step).
    bool texts = false;
    const svo::ParseSnapshot* find(const py::handle& doc) const {
        for (const auto& [d, snap] : docs)
            if (d == doc.ptr()) return snap;
        return nullptr;
    }
};

// The `text` of a spaCy Doc or Span: written from the snapshot of its document when one is known (the
// tokens' texts, each followed by its blank when it has one, the span's last blank left out: what
// Doc.text and Span.text join), else read from the object.
py::object corpus_text(const py::handle& corpus, const KnownSnapshots& known);

// Whether the corpus is exactly spaCy's Doc (while `_document_bounds_direct`): its instances take no
// attributes of their own and the class has none of the span's (start, end, start_char, as_doc), so
// looking for those would find none.
bool plain_document(const py::handle& corpus);

// The highlighted HTML of the tokens table (create_tokens_list's second item), from the module's
// create_tokens_list or the one that replaced it.
std::string tokens_table_html(const py::object& nlp, const py::object& sent, const py::object& subject_tokens,
                              const py::object& verb_tokens, const py::object& object_tokens,
                              const KnownSnapshots& known = {});

// Whether the parse in progress on this thread writes its parse details (the dependency diagrams, the
// tokens table, the semantic context and the structure tables of sentence_doc_as_html): true but while
// a parse entry whose details nobody reads runs (see DetailsLeftOut).
bool parse_details_written();

// While it lives, parses on this thread leave their parse details out (sentence_doc_as_html "") or write
// them, as `leave_out` says (each parse entry decides for its own caller); the previous state comes back
// after it.
class DetailsLeftOut {
public:
    explicit DetailsLeftOut(bool leave_out);
    ~DetailsLeftOut();
    DetailsLeftOut(const DetailsLeftOut&) = delete;
    DetailsLeftOut& operator=(const DetailsLeftOut&) = delete;

private:
    bool before_;
};

// Rendering blocks appended by the extraction.
std::string dependency_block(const py::handle& sentence, const py::handle& root, const KnownSnapshots& known = {});
std::string semantic_context_block(const py::handle& root);

void bind_record(py::module_& m);
void bind_classification(py::module_& m);
void bind_pipeline(py::module_& m);
void bind_tokens(py::module_& m);
void bind_render(py::module_& m);
void bind_extraction(py::module_& m);
void bind_lines(py::module_& m);
void bind_schema_names(py::module_& m);
void bind_stored_answers(py::module_& m);
void bind_intents(py::module_& m);
void bind_entry(py::module_& m);

}  // namespace kestrum::vinsk
