// Keywords: the synonyms table as a keyword dictionary, and the keywords of a text found by fuzzy
// matching (the whole text first, then word by word).
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "kestrum/native/config_reads.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace fz = kestrum::native::fuzzy;

namespace {

py::dict define_keywords(py::object locale, py::object include_keyword_types, py::object synonyms_df) {
    (void)locale;
    py::dict keywords;
    if (synonyms_df.is_none()) return keywords;
    py::list types = column(synonyms_df, "keyword_type");
    py::list terms = column(synonyms_df, "term");
    py::list synonyms = column(synonyms_df, "synonym");
    // Missing cells are one value each (as pandas' unique takes them), kept as one NaN object.
    py::object missing = py::float_(std::numeric_limits<double>::quiet_NaN());
    auto key = [&](py::handle v) -> py::object {
        return is_missing(v) ? missing : py::reinterpret_borrow<py::object>(v);
    };
    py::dict by_type;  // type -> {term -> {synonym: None}}, all in order of first appearance
    for (std::size_t i = 0; i < types.size(); ++i) {
        py::object type = key(types[i]), term = key(terms[i]), synonym = key(synonyms[i]);
        if (!by_type.contains(type)) by_type[type] = py::dict();
        py::dict type_terms = by_type[type];
        if (!type_terms.contains(term)) type_terms[term] = py::dict();
        py::dict term_synonyms = type_terms[term];
        if (!term_synonyms.contains(synonym)) term_synonyms[synonym] = py::none();
    }
    bool any_type = PySequence_Contains(include_keyword_types.ptr(), py::str("*").ptr()) == 1;
    for (auto [type, type_terms] : by_type) {
        if (!any_type) {
            int contains = PySequence_Contains(include_keyword_types.ptr(), type.ptr());
            if (contains < 0) throw py::error_already_set();
            if (contains != 1) continue;
        }
        for (auto [term, term_synonyms] : py::reinterpret_borrow<py::dict>(type_terms)) {
            py::list list(py::reinterpret_borrow<py::object>(term_synonyms));
            if (keywords.contains(term)) {
                py::list existing = keywords[term];
                for (py::handle s : list) existing.append(s);
            } else {
                keywords[term] = list;
            }
        }
    }
    return keywords;
}

}  // namespace

// A synonyms table read once: its rows grouped by keyword type, then by term, each in order of first
// appearance, with each (type, term)'s synonyms once in order, as define_keywords groups them. Made only
// for a table whose cells are all exact texts or missing: texts are compared by their code points.
struct KeywordTable {
    struct Term {
        bool missing = false;
        py::object object;     // the first cell of the term (the shared missing value for a missing one)
        // The missing synonym, kept once, is the shared missing value and no candidate. The code points
        // of the texts are read when a finder first takes the term.
        mutable Candidates synonyms;
        mutable bool converted = false;

        const Candidates& candidates() const {
            if (!converted) {
                synonyms.texts.reserve(synonyms.present.size());
                for (std::size_t i = 0; i < synonyms.present.size(); ++i)
                    synonyms.texts.push_back(synonyms.present[i]
                                                 ? fz::u32_of(PyList_GET_ITEM(synonyms.objects.ptr(), Py_ssize_t(i)))
                                                 : std::u32string());
                converted = true;
            }
            return synonyms;
        }
    };
    struct Type {
        bool missing = false;
        py::object object;     // the first cell of the type (none for a missing one)
        std::vector<Term> terms;
    };
    std::vector<Type> types;
};

namespace {

// An exact text as a hash key: Python's own (cached) hash, equal when the code points are. Two equal
// texts have the same representation (the narrowest that holds their code points), so their bytes compare.
struct TextKey {
    PyObject* text;
    bool operator==(const TextKey& other) const {
        if (text == other.text) return true;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        if (n != PyUnicode_GET_LENGTH(other.text) || PyUnicode_KIND(text) != PyUnicode_KIND(other.text)) return false;
        return std::memcmp(PyUnicode_DATA(text), PyUnicode_DATA(other.text), std::size_t(n) * PyUnicode_KIND(text)) == 0;
    }
};
struct TextKeyHash {
    std::size_t operator()(const TextKey& k) const noexcept { return std::size_t(PyObject_Hash(k.text)); }
};

// The table's keyword grouping, or null when a cell is neither an exact text nor missing.
std::shared_ptr<KeywordTable> read_keyword_table(const py::object& synonyms_df) {
    py::list types = column(synonyms_df, "keyword_type");
    py::list terms = column(synonyms_df, "term");
    py::list synonyms = column(synonyms_df, "synonym");
    const std::size_t n = types.size();
    if (terms.size() != n || synonyms.size() != n) return nullptr;
    auto plain = [](PyObject* v) { return PyUnicode_CheckExact(v) || is_missing(v); };
    for (std::size_t i = 0; i < n; ++i)
        if (!plain(PyList_GET_ITEM(types.ptr(), i)) || !plain(PyList_GET_ITEM(terms.ptr(), i)) ||
            !plain(PyList_GET_ITEM(synonyms.ptr(), i)))
            return nullptr;
    auto out = std::make_shared<KeywordTable>();
    py::object missing = py::float_(std::numeric_limits<double>::quiet_NaN());
    // Per type: its terms by text; per (type, term): the synonyms seen. The keys view the cells, which
    // the column lists hold while this runs.
    struct TermIndex {
        std::unordered_map<TextKey, std::size_t, TextKeyHash> at;
        long missing = -1;
    };
    struct SynonymsSeen {
        std::unordered_set<TextKey, TextKeyHash> texts;
        bool missing = false;
    };
    std::unordered_map<TextKey, std::size_t, TextKeyHash> type_at;
    long missing_type = -1;
    std::vector<TermIndex> term_index;
    std::vector<std::vector<SynonymsSeen>> seen;
    auto new_type = [&](bool is_missing_type, PyObject* cell) {
        out->types.push_back(KeywordTable::Type{
            is_missing_type, is_missing_type ? py::object(py::none()) : py::reinterpret_borrow<py::object>(cell), {}});
        term_index.emplace_back();
        seen.emplace_back();
        return out->types.size() - 1;
    };
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* type_cell = PyList_GET_ITEM(types.ptr(), i);
        PyObject* term_cell = PyList_GET_ITEM(terms.ptr(), i);
        PyObject* synonym_cell = PyList_GET_ITEM(synonyms.ptr(), i);
        std::size_t t;
        if (!PyUnicode_CheckExact(type_cell)) {  // missing
            if (missing_type < 0) missing_type = long(new_type(true, nullptr));
            t = std::size_t(missing_type);
        } else {
            auto it = type_at.find(TextKey{type_cell});
            t = it != type_at.end() ? it->second : type_at.emplace(TextKey{type_cell}, new_type(false, type_cell)).first->second;
        }
        KeywordTable::Type& type = out->types[t];
        TermIndex& index = term_index[t];
        const bool term_missing = !PyUnicode_CheckExact(term_cell);
        long found = term_missing ? index.missing : -1;
        if (!term_missing) {
            auto it = index.at.find(TextKey{term_cell});
            if (it != index.at.end()) found = long(it->second);
        }
        if (found < 0) {
            found = long(type.terms.size());
            if (term_missing) index.missing = found;
            else index.at.emplace(TextKey{term_cell}, std::size_t(found));
            KeywordTable::Term term;
            term.missing = term_missing;
            term.object = term_missing ? missing : py::reinterpret_borrow<py::object>(term_cell);
            type.terms.push_back(std::move(term));
            seen[t].emplace_back();
        }
        const std::size_t k = std::size_t(found);
        KeywordTable::Term& term = type.terms[k];
        SynonymsSeen& already = seen[t][k];
        if (!PyUnicode_CheckExact(synonym_cell)) {  // missing
            if (already.missing) continue;
            already.missing = true;
            term.synonyms.present.push_back(false);
            term.synonyms.objects.append(missing);
        } else {
            if (!already.texts.insert(TextKey{synonym_cell}).second) continue;
            term.synonyms.present.push_back(true);
            term.synonyms.objects.append(synonym_cell);
        }
    }
    return out;
}

// The keyword types asked for, or nothing when one is not an exact text (then only Python's comparison
// is sure); `any` when "*" is among them.
std::optional<std::vector<TextKey>> plain_types(const py::object& include_keyword_types, bool& any) {
    any = false;
    if (!PyList_Check(include_keyword_types.ptr()) && !PyTuple_Check(include_keyword_types.ptr())) return std::nullopt;
    std::vector<TextKey> out;
    for (py::handle t : include_keyword_types) {
        if (!PyUnicode_CheckExact(t.ptr())) return std::nullopt;
        out.push_back(TextKey{t.ptr()});  // held by the caller's list while the finder is made
        if (PyUnicode_GET_LENGTH(t.ptr()) == 1 && PyUnicode_READ_CHAR(t.ptr(), 0) == U'*') any = true;
    }
    return out;
}

}  // namespace

// The best term of the dictionary for one text, or none.
class TermFinder {
public:
    TermFinder(py::dict keywords, py::object threshold)
        : keywords_(keywords), threshold_(threshold), limit_(py::cast<double>(threshold)), own_(is_own("best_text_match")) {
        if (!own_) return;
        for (auto [term, synonyms] : keywords_) {
            terms_.push_back(py::reinterpret_borrow<py::object>(term));
            owned_.push_back(candidates_of(synonyms));
            candidates_.push_back(&owned_.back());
        }
    }

    // The dictionary define_keywords makes of the table for these types, read from its grouping (only
    // while the module's own best_text_match is in place: the dictionary itself is never asked).
    TermFinder(std::shared_ptr<const KeywordTable> grouping, const std::vector<TextKey>& types, bool any_type,
               py::object threshold)
        : threshold_(threshold), limit_(py::cast<double>(threshold)), own_(true), table_(std::move(grouping)) {
        const KeywordTable& table = *table_;
        std::unordered_map<TextKey, std::size_t, TextKeyHash> term_at;
        long missing_at = -1;
        for (const KeywordTable::Type& type : table.types) {
            // A missing type is a value of its own, never equal to a text asked for.
            if (!any_type &&
                (type.missing || std::find(types.begin(), types.end(), TextKey{type.object.ptr()}) == types.end()))
                continue;
            for (const KeywordTable::Term& term : type.terms) {
                long at = term.missing ? missing_at : -1;
                if (!term.missing) {
                    auto it = term_at.find(TextKey{term.object.ptr()});
                    if (it != term_at.end()) at = long(it->second);
                }
                if (at < 0) {
                    if (term.missing) missing_at = long(terms_.size());
                    else term_at.emplace(TextKey{term.object.ptr()}, terms_.size());
                    terms_.push_back(term.object);
                    candidates_.push_back(&term.candidates());  // the table's own: never changed
                    continue;
                }
                // A term of a second type: its synonyms follow those of the first, in a list of its own.
                Candidates& c = own_copy(std::size_t(at));
                const Candidates& more = term.candidates();
                py::list joined;
                for (py::handle o : c.objects) joined.append(o);
                for (py::handle o : more.objects) joined.append(o);
                c.objects = joined;
                c.texts.insert(c.texts.end(), more.texts.begin(), more.texts.end());
                c.present.insert(c.present.end(), more.present.begin(), more.present.end());
            }
        }
    }

    // Whether its answers come from the module's own matching alone (a pure function of the text).
    bool own_matching() const { return own_; }

    TermFinder(const TermFinder&) = delete;  // the candidates point into its own storage
    TermFinder& operator=(const TermFinder&) = delete;

    py::object find(py::handle text, const Logger& log) const {
        py::object lowered = text.attr(KS("lower"))();
        py::object best = py::none();
        int best_score = 0;
        if (!own_) {
            py::object match = name("best_text_match");
            for (auto [term, synonyms] : keywords_) {
                py::tuple r = match(lowered, synonyms, threshold_);
                int score = py::cast<int>(r[2]);
                if (py::cast<bool>(r[0]) && score > best_score) {
                    best = py::reinterpret_borrow<py::object>(term);
                    best_score = score;
                }
            }
            return best;
        }
        py::object trimmed = lowered.attr(KS("strip"))();
        std::u32string query = fz::u32_of(trimmed.ptr());
        if (log.enabled(3)) {  // every lookup's trace lines are wanted: one best_text_match per term
            for (std::size_t t = 0; t < terms_.size(); ++t) {
                py::tuple r = best_text_match_core(query, trimmed, *candidates_[t], limit_, log);
                int score = py::cast<int>(r[2]);
                if (py::cast<bool>(r[0]) && score > best_score) {
                    best = terms_[t];
                    best_score = score;
                }
            }
            return best;
        }
        if (query.empty()) return best;
        // The answer is the finder's own for the text: kept, so a text asked again is not scored again.
        auto kept = answers_.find(query);
        if (kept != answers_.end()) return kept->second < 0 ? best : terms_[std::size_t(kept->second)];
        long best_term = -1;
        {
            py::gil_scoped_release released;
            fz::QueryScorer scorer(query);
            std::u32string scratch;
            for (std::size_t t = 0; t < candidates_.size(); ++t) {
                const Candidates& c = *candidates_[t];
                int top = -1;
                for (std::size_t i = 0; i < c.texts.size(); ++i)
                    if (c.present[i]) top = std::max(top, scorer.score(c.texts[i], scratch));
                if (top < 0 || double(top) < limit_) continue;
                if (top > best_score) {
                    best_score = top;
                    best_term = long(t);
                }
            }
        }
        if (answers_.size() >= kKeptAnswers) answers_.clear();
        answers_.emplace(std::move(query), best_term);
        return best_term < 0 ? best : terms_[std::size_t(best_term)];
    }

private:
    // The best term (its index, -1 for none) of each text scored by the module's own matching, for the
    // finder's life. The finder's terms and candidates never change once it is made. Read and changed
    // with the GIL held (the scoring itself runs without it).
    static constexpr std::size_t kKeptAnswers = 4096;
    mutable std::unordered_map<std::u32string, long> answers_;
    py::dict keywords_;
    py::object threshold_;
    double limit_;
    bool own_;
    std::vector<py::object> terms_;
    std::shared_ptr<const KeywordTable> table_;  // the grouping the candidates point into, when read from one
    std::deque<Candidates> owned_;                // the candidates made for this finder (addresses stay)
    std::vector<const Candidates*> candidates_;

    // The candidates of term `at` as this finder's own, copied from the table's on first change.
    Candidates& own_copy(std::size_t at) {
        for (Candidates& c : owned_)
            if (&c == candidates_[at]) return c;
        owned_.push_back(*candidates_[at]);
        candidates_[at] = &owned_.back();
        return owned_.back();
    }
};

struct PreparedKeywords {
    std::shared_ptr<TermFinder> finder;
};

namespace {

bool is_numeric_word(py::handle word) {
    return py::len(word) > 0 && py::cast<bool>(word.attr(KS("isnumeric"))());
}

// The verb-lemma setting of the open scope: -1 until read.
thread_local int* t_lemma_fallback = nullptr;
// The settings object of the open scope: null until read.
thread_local py::object* t_config = nullptr;

bool keyword_verb_lemma_fallback_is_enabled();

// Whether the verb-lemma setting is read without Python calls of the module's own: the module's own
// function run here rather than through its binding, and the settings object read from its section
// dicts while it is a plain ConfigParser (see native::PlainConfig). `_lemma_setting_direct = False`
// takes the calls.
bool lemma_setting_direct() {
    return switch_on("_lemma_setting_direct");
}

// Whether the verb lemma of a word is looked up: the module's own setting is read once per scope (the
// settings do not change while a parse runs), a replaced function is asked at each call.
// The module's own setting read once for the answer (the settings do not change while an answer is open,
// as its keyword answers kept in the answer's memo take them), the setting kept in the answer's memo; read
// now outside an answer or with a replaced settings reader.
bool answer_lemma_fallback() {
    py::object memo = is_own("dw_obtain_config") ? native::answer_file_memo() : py::object(py::none());
    if (memo.is_none()) return keyword_verb_lemma_fallback_is_enabled();
    static PyObject* const memo_key = PyUnicode_InternFromString("ostrin keyword verb lemma fallback");
    PyObject* kept = PyDict_GetItemWithError(memo.ptr(), memo_key);
    if (!kept && PyErr_Occurred()) throw py::error_already_set();
    if (kept == Py_True || kept == Py_False) return kept == Py_True;
    const bool on = keyword_verb_lemma_fallback_is_enabled();
    if (PyDict_SetItem(memo.ptr(), memo_key, on ? Py_True : Py_False) < 0) throw py::error_already_set();
    return on;
}

bool lemma_fallback_setting() {
    if (t_lemma_fallback && is_own("keyword_verb_lemma_fallback_is_enabled")) {
        // Once per scope; within an answer (the direct read) once for the answer, its scopes sharing it.
        if (*t_lemma_fallback < 0)
            *t_lemma_fallback = (lemma_setting_direct() ? answer_lemma_fallback()
                                                        : keyword_verb_lemma_fallback_is_enabled())
                                    ? 1
                                    : 0;
        return *t_lemma_fallback == 1;
    }
    if (lemma_setting_direct() && is_own("keyword_verb_lemma_fallback_is_enabled")) return answer_lemma_fallback();
    return py::cast<bool>(name("keyword_verb_lemma_fallback_is_enabled")());
}

// The verb lemmas asked within the open scope, while the sentence parse and the verb tags they are read
// from stay the same objects: word -> the lemma function's answer.
struct LemmaMemo {
    py::object doc, verb_pos;
    py::dict answers;
};
thread_local LemmaMemo* t_lemmas = nullptr;
// The lemma function the module bound at load (the sentence-doc module's own).
PyObject* g_own_lemma = nullptr;

// The answer's verb lemmas for this sentence parse (of this many tokens) and these verb tags, kept in the
// answer's memo as (parse, its length, tags, word -> lemma); null outside an answer or with
// `_answer_verb_lemmas = False`. Another parse or tags, or the parse grown or shrunk, start the words anew.
PyObject* answer_lemmas(const py::object& doc, const py::object& verb_pos) {
    if (!switch_on("_answer_verb_lemmas")) return nullptr;
    py::object memo = native::answer_file_memo();
    if (memo.is_none()) return nullptr;
    Py_ssize_t length = -1;
    if (!doc.is_none()) {
        length = PyObject_Length(doc.ptr());
        if (length < 0) {
            PyErr_Clear();
            return nullptr;
        }
    }
    static PyObject* const memo_key = PyUnicode_InternFromString("ostrin verb lemmas");
    PyObject* kept = PyDict_GetItemWithError(memo.ptr(), memo_key);
    if (!kept && PyErr_Occurred()) throw py::error_already_set();
    if (kept && PyTuple_CheckExact(kept) && PyTuple_GET_SIZE(kept) == 4 && PyTuple_GET_ITEM(kept, 0) == doc.ptr() &&
        PyLong_CheckExact(PyTuple_GET_ITEM(kept, 1)) && PyLong_AsSsize_t(PyTuple_GET_ITEM(kept, 1)) == length &&
        PyTuple_GET_ITEM(kept, 2) == verb_pos.ptr() && PyDict_CheckExact(PyTuple_GET_ITEM(kept, 3)))
        return PyTuple_GET_ITEM(kept, 3);
    py::dict answers;
    py::tuple entry = py::make_tuple(doc, py::int_(length), verb_pos, answers);
    if (PyDict_SetItem(memo.ptr(), memo_key, entry.ptr()) < 0) throw py::error_already_set();
    return answers.ptr();  // held by the entry in the memo
}

// verb_lemma_in_sentence(word), through the module's namespace. The bound-at-load function is a pure
// function of the word, the current sentence parse and the verb tags: its answers are kept for the answer
// (the lookups of its scopes and those outside them share them), else per scope.
py::object verb_lemma(py::handle word) {
    py::object lemma_of = name("verb_lemma_in_sentence");
    if (lemma_of.ptr() != g_own_lemma || !PyUnicode_CheckExact(word.ptr())) return lemma_of(word);
    static PyObject* sentence_doc = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.oskarn").release().ptr();
    py::handle module(sentence_doc);
    py::object doc = module.attr(KS("dw_matching_sentence_doc")).attr(KS("get"))();
    py::object verb_pos = module.attr(KS("_VERB_POS"));
    if (PyObject* answers = answer_lemmas(doc, verb_pos)) {
        py::object held = py::reinterpret_borrow<py::object>(answers);
        PyObject* hit = PyDict_GetItemWithError(answers, word.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object lemma = lemma_of(word);
        if (PyDict_SetItem(held.ptr(), word.ptr(), lemma.ptr()) < 0) throw py::error_already_set();
        return lemma;
    }
    if (!t_lemmas) return lemma_of(word);
    LemmaMemo& memo = *t_lemmas;
    if (!memo.doc || memo.doc.ptr() != doc.ptr() || memo.verb_pos.ptr() != verb_pos.ptr()) {
        memo.doc = doc;
        memo.verb_pos = verb_pos;
        memo.answers = py::dict();
    }
    PyObject* hit = PyDict_GetItemWithError(memo.answers.ptr(), word.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object lemma = lemma_of(word);
    memo.answers[word] = lemma;
    return lemma;
}

// A list of its own for a caller: the non-keywords of a kept or memoised answer are never handed out.
py::list copied_list(const py::handle& items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// What a keyword answer read besides its finder and text: the verb-lemma setting (-1 when not read) and
// the verb lemma of each word it was asked for, in order.
struct KeywordReads {
    int lemma_fallback = -1;
    std::vector<std::pair<py::object, py::object>> lemmas;
};

py::tuple keywords_of(const TermFinder& finder, py::object from_lang, py::object text, py::object use_translator,
                      const Logger& log, KeywordReads* reads = nullptr) {
    py::object dw_nlp_keywords = finder.find(text, log);
    py::list non_keywords;
    bool used_translator = false;
    if (dw_nlp_keywords.is_none()) {
        py::list found;
        bool translate = py::bool_(use_translator);
        // The verb-lemma setting is read once per call, at the first word that needs it.
        int lemma_fallback = -1;
        auto lemma_fallback_enabled = [&] {
            if (lemma_fallback < 0) {
                lemma_fallback = lemma_fallback_setting() ? 1 : 0;
                if (reads) reads->lemma_fallback = lemma_fallback;
            }
            return lemma_fallback == 1;
        };
        for (py::handle word : text.attr(KS("split"))(" ")) {
            py::object keyword = finder.find(word, log);
            if (keyword.is_none() && lemma_fallback_enabled()) {
                py::object lemma = verb_lemma(word);
                if (reads) reads->lemmas.emplace_back(py::reinterpret_borrow<py::object>(word), lemma);
                if (PyUnicode_Check(lemma.ptr()) && py::len(lemma) > 0) {
                    keyword = finder.find(lemma, log);
                    if (!keyword.is_none())
                        log(2, "Keyword found by the verb lemma:", word, "->", lemma, "->", keyword);
                }
            }
            py::object candidate = py::str("");
            if (keyword.is_none() && translate && !is_numeric_word(word) &&
                !py::cast<bool>(name("dw_is_date")(word)) && !py::cast<bool>(name("dw_is_float")(word))) {
                if (!from_lang.equal(py::str("en"))) {
                    py::object translator =
                        name("set_translator")(py::arg("from_lang") = from_lang, py::arg("to_lang") = "en");
                    used_translator = true;
                    candidate = translator.attr(KS("translate"))(word);
                } else {
                    candidate = py::reinterpret_borrow<py::object>(word);
                }
            }
            py::object chosen = keyword.is_none() ? candidate : keyword;
            if (PyUnicode_Check(chosen.ptr()) && py::len(chosen) > 0) {
                found.append(chosen);
            } else if (!keyword.is_none() && !PyUnicode_Check(keyword.ptr())) {
                found.append(keyword);
            } else {
                non_keywords.append(word);
            }
        }
        py::list as_text;
        for (py::handle k : found) as_text.append(py::str(k));
        dw_nlp_keywords = py::str(" ").attr(KS("join"))(as_text);
    }
    if (log.enabled(3)) {
        log(3, "");
        log(3, py::str("In identify_keywords, text_to_identify_keywords_in: <") + py::str(text) + py::str(">"));
        log(3, py::str("dw_nlp_keywords: <") + py::str(dw_nlp_keywords) + py::str(">"));
        log(3, "used translator", used_translator);
        log(3, py::str("dw_non_keywords_list: <") + py::str(non_keywords) + py::str(">"));
    }
    log(2, "");
    return py::make_tuple(dw_nlp_keywords, non_keywords);
}

struct ScopedFinder {
    py::object table;  // held, so that no other table takes its address within the scope
    py::object types;  // the keyword types as a tuple
    py::object threshold;
    bool own_match;    // whether the finder was made while best_text_match was the module's own
    std::shared_ptr<TermFinder> finder;
};

struct ScopedTable {
    py::object table;  // held, as above
    std::shared_ptr<KeywordTable> grouping;  // null for a table with other cells than texts
};

thread_local std::vector<ScopedFinder>* t_finders = nullptr;
thread_local std::vector<ScopedTable>* t_tables = nullptr;
// The scope's answers: (text, locale, types, threshold, table, own match) -> (keywords, non-keywords).
thread_local py::dict* t_answers = nullptr;
// Whether the open scope is one a caller outside a query parse holds: its answers are then the answer's
// memo's, as outside a scope (the lookups after it within the answer find them there).
thread_local bool t_held_scope = false;

// grellin's file-backed synonyms tables (the values of its `_synonyms_cache`) are never changed in
// place: a changed file gives a new table. While grellin keeps such a table, its grouping and finders are
// kept for the process, outside a scope too (the chat's lead-in check and the action determination ask
// for keywords outside a query parse). The stores hold the tables, so no other takes their address while
// an entry lives; each is bounded and emptied when full. They are read and changed with the GIL held.
bool is_file_synonyms_table(const py::object& table) {
    return native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", table);
}

std::vector<ScopedTable>& process_tables() {
    static auto* tables = new std::vector<ScopedTable>();  // never destroyed: it holds Python objects
    return *tables;
}

std::vector<ScopedFinder>& process_finders() {
    static auto* finders = new std::vector<ScopedFinder>();
    return *finders;
}

constexpr std::size_t kProcessTables = 8;
constexpr std::size_t kProcessFinders = 64;

// The table's grouping: read once per scope, once for the process for a file-backed table, or now.
std::shared_ptr<KeywordTable> keyword_table(const py::object& synonyms_df) {
    if (!t_tables) {
        if (!is_file_synonyms_table(synonyms_df)) return read_keyword_table(synonyms_df);
        for (const ScopedTable& t : process_tables())
            if (t.table.ptr() == synonyms_df.ptr()) return t.grouping;
        std::shared_ptr<KeywordTable> read = read_keyword_table(synonyms_df);
        if (process_tables().size() >= kProcessTables) process_tables().clear();
        process_tables().push_back({synonyms_df, read});
        return read;
    }
    for (const ScopedTable& t : *t_tables)
        if (t.table.ptr() == synonyms_df.ptr()) return t.grouping;
    // A file-backed table is grouped once for the process, within a scope as outside one.
    const bool file_backed = is_file_synonyms_table(synonyms_df);
    std::shared_ptr<KeywordTable> read;
    bool kept = false;
    if (file_backed)
        for (const ScopedTable& t : process_tables())
            if (t.table.ptr() == synonyms_df.ptr()) {
                read = t.grouping;
                kept = true;
                break;
            }
    if (!kept) {
        read = read_keyword_table(synonyms_df);
        if (file_backed) {
            if (process_tables().size() >= kProcessTables) process_tables().clear();
            process_tables().push_back({synonyms_df, read});
        }
    }
    t_tables->push_back({synonyms_df, read});
    return read;
}

std::shared_ptr<TermFinder> make_finder(const py::object& from_lang, const py::object& include_keyword_types,
                                        const py::object& synonyms_df, const py::object& threshold) {
    // The module's own dictionary and matching over a table of texts: the finder is read from the
    // table's grouping, without the dictionary.
    if (is_own("define_keywords") && is_own("best_text_match") && !synonyms_df.is_none()) {
        bool any = false;
        std::optional<std::vector<TextKey>> types = plain_types(include_keyword_types, any);
        if (types) {
            std::shared_ptr<KeywordTable> table = keyword_table(synonyms_df);
            if (table) return std::make_shared<TermFinder>(table, *types, any, threshold);
        }
    }
    py::dict keywords = name("define_keywords")(from_lang, include_keyword_types, py::arg("synonyms_df") = synonyms_df);
    return std::make_shared<TermFinder>(keywords, threshold);
}

// The finder of the open scope for these arguments (made on first use), or a new one outside a scope.
std::shared_ptr<TermFinder> finder_for(const py::object& from_lang, const py::object& include_keyword_types,
                                       const py::object& synonyms_df, const py::object& threshold) {
    if (!is_own("define_keywords") || !PyLong_Check(threshold.ptr()) ||
        !(PyList_Check(include_keyword_types.ptr()) || PyTuple_Check(include_keyword_types.ptr())))
        return make_finder(from_lang, include_keyword_types, synonyms_df, threshold);
    // Outside a scope only a file-backed table's finders are kept, and only those read from its grouping
    // (the module's own matching: a replaced best_text_match is asked at each call).
    const bool own_match = is_own("best_text_match");
    std::vector<ScopedFinder>* store = t_finders;
    if (!store) {
        if (!own_match || synonyms_df.is_none() || !is_file_synonyms_table(synonyms_df))
            return make_finder(from_lang, include_keyword_types, synonyms_df, threshold);
        store = &process_finders();
    }
    py::tuple types = py::reinterpret_steal<py::tuple>(PySequence_Tuple(include_keyword_types.ptr()));
    if (!types) throw py::error_already_set();
    auto find_in = [&](std::vector<ScopedFinder>& in) -> std::shared_ptr<TermFinder> {
        for (const ScopedFinder& f : in)
            if (f.table.ptr() == synonyms_df.ptr() && f.own_match == own_match && f.threshold.equal(threshold) &&
                f.types.equal(types))
                return f.finder;
        return nullptr;
    };
    if (std::shared_ptr<TermFinder> found = find_in(*store)) return found;
    // Within a scope, a file-backed table's finders read from its grouping are the process's too.
    const bool process_kept = store != &process_finders() && own_match && !synonyms_df.is_none() &&
                              is_file_synonyms_table(synonyms_df);
    std::shared_ptr<TermFinder> made = process_kept ? find_in(process_finders()) : nullptr;
    if (!made) {
        made = make_finder(from_lang, include_keyword_types, synonyms_df, threshold);
        if (process_kept) {
            if (process_finders().size() >= kProcessFinders) process_finders().clear();
            process_finders().push_back({synonyms_df, types, threshold, own_match, made});
        }
    }
    if (store == &process_finders() && store->size() >= kProcessFinders) store->clear();
    store->push_back({synonyms_df, types, threshold, own_match, made});
    return made;
}

// The answer's memo of keyword questions (a dict kept in tamberl's per-answer memo, dropped with the
// answer's scope), or None outside an answer.
py::object answer_keywords_memo() {
    static PyObject* const memo_key = PyUnicode_InternFromString("ostrin identify_keywords");
    py::object memo = native::answer_file_memo();
    if (memo.is_none()) return memo;
    PyObject* kept = PyDict_GetItemWithError(memo.ptr(), memo_key);
    if (!kept && PyErr_Occurred()) throw py::error_already_set();
    if (kept && PyDict_CheckExact(kept)) return py::reinterpret_borrow<py::object>(kept);
    py::dict made;
    if (PyDict_SetItem(memo.ptr(), memo_key, made.ptr()) < 0) throw py::error_already_set();
    return std::move(made);
}

// The current sentence parse and verb tags the verb-lemma fallback reads (sentence-doc module's own).
std::pair<py::object, py::object> lemma_context() {
    static PyObject* sentence_doc = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.oskarn").release().ptr();
    py::handle module(sentence_doc);
    return {module.attr(KS("dw_matching_sentence_doc")).attr(KS("get"))(py::none()), module.attr(KS("_VERB_POS"))};
}

// The keyword answers of the process's kept finders (those of file-backed tables, scored by the module's
// own matching), by (finder, text, locale): an answer is a pure function of those and of what it read
// besides (KeywordReads), which is read again and compared before the answer is taken, so a chat asking
// the same words again skips the lookups while each answer stays the one made afresh. The entry holds its
// finder, so no other takes its address. Read and changed with the GIL held; emptied when full.
struct ProcessKeywordAnswer {
    std::shared_ptr<TermFinder> finder;
    py::object text, locale;
    py::object keywords;
    py::list non_keywords;
    KeywordReads reads;
};

struct ProcessKeywordKey {
    const TermFinder* finder;
    Py_hash_t text_hash;
    bool operator==(const ProcessKeywordKey& o) const { return finder == o.finder && text_hash == o.text_hash; }
};

struct ProcessKeywordKeyHash {
    std::size_t operator()(const ProcessKeywordKey& k) const {
        return std::hash<const void*>()(k.finder) ^ (static_cast<std::size_t>(k.text_hash) * 0x9E3779B97F4A7C15ULL);
    }
};

using ProcessKeywordAnswers = std::unordered_multimap<ProcessKeywordKey, ProcessKeywordAnswer, ProcessKeywordKeyHash>;

ProcessKeywordAnswers& process_keyword_answers() {
    static auto* answers = new ProcessKeywordAnswers();
    return *answers;  // never destroyed: it holds Python objects
}

constexpr std::size_t kProcessKeywordAnswers = 4096;

bool process_kept_finder(const std::shared_ptr<TermFinder>& finder) {
    if (!finder->own_matching()) return false;
    for (const ScopedFinder& f : process_finders())
        if (f.finder == finder) return true;
    return false;
}

// The store's entry for (finder, text, locale), or its end. The texts are exact ones, so no Python code
// runs while the store is searched.
ProcessKeywordAnswers::iterator keyword_answer_entry(ProcessKeywordAnswers& answers, const ProcessKeywordKey& key,
                                                     const py::object& text, const py::object& locale) {
    auto [from, to] = answers.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (it->second.text.equal(text) && it->second.locale.equal(locale)) return it;
    return answers.end();
}

// The kept answer for (finder, text, locale) while what it read reads the same now. A copy: what it read
// is read again through Python calls, during which another thread may change the store.
std::optional<ProcessKeywordAnswer> kept_keyword_answer(const std::shared_ptr<TermFinder>& finder,
                                                        const py::object& text, const py::object& locale,
                                                        Py_hash_t text_hash) {
    auto& answers = process_keyword_answers();
    auto entry = keyword_answer_entry(answers, ProcessKeywordKey{finder.get(), text_hash}, text, locale);
    if (entry == answers.end()) return std::nullopt;
    std::optional<ProcessKeywordAnswer> kept = entry->second;
    if (kept->reads.lemma_fallback >= 0) {
        if ((lemma_fallback_setting() ? 1 : 0) != kept->reads.lemma_fallback) return std::nullopt;
        if (kept->reads.lemma_fallback == 1)
            for (const auto& [word, lemma] : kept->reads.lemmas)
                if (!verb_lemma(word).equal(lemma)) return std::nullopt;
    }
    return kept;
}

void keep_keyword_answer(const std::shared_ptr<TermFinder>& finder, const py::object& text, const py::object& locale,
                         Py_hash_t text_hash, const py::tuple& answer, KeywordReads reads) {
    auto& answers = process_keyword_answers();
    ProcessKeywordKey key{finder.get(), text_hash};
    if (auto entry = keyword_answer_entry(answers, key, text, locale); entry != answers.end()) answers.erase(entry);
    if (answers.size() >= kProcessKeywordAnswers) answers.clear();
    answers.emplace(key, ProcessKeywordAnswer{finder, text, locale, answer[0],
                                              copied_list(answer[1]),
                                              std::move(reads)});
}

py::tuple identify_keywords(py::object from_lang, py::object text, py::object threshold, py::object use_translator,
                            py::object include_keyword_types, py::object synonyms_df) {
    Logger log;
    // Within a scope, and within an answer, the same question gets the same answer (the settings do not
    // change while either is open; an answer's memo also asks for the same sentence parse, verb tags and
    // lemma function, which the verb-lemma fallback reads), unless the translator is asked or trace lines
    // are wanted. The answer's entries hold the table, parse, tags and function they were made with, so
    // that none is taken for another that came to the same address.
    const bool plain_question = is_own("define_keywords") && PyUnicode_Check(text.ptr()) && PyLong_Check(threshold.ptr()) &&
                                !py::bool_(use_translator) &&
                                (PyList_Check(include_keyword_types.ptr()) || PyTuple_Check(include_keyword_types.ptr())) &&
                                !log.enabled(2);
    py::object key, memo, held;
    if (plain_question) {
        // Outside a scope only over a table that is never changed in place (a file-backed one, or none).
        const bool scoped = t_answers && t_finders && !t_held_scope;
        if (scoped) memo = py::reinterpret_borrow<py::object>(t_answers->ptr());
        else if (synonyms_df.is_none() || is_file_synonyms_table(synonyms_df)) memo = answer_keywords_memo();
        else memo = py::none();
        if (!memo.is_none()) {
            py::object types = py::reinterpret_steal<py::object>(PySequence_Tuple(include_keyword_types.ptr()));
            if (!types) throw py::error_already_set();
            py::object doc = py::none(), verb_pos = py::none(), lemma_of = py::none();
            if (!scoped) {
                std::tie(doc, verb_pos) = lemma_context();
                lemma_of = name("verb_lemma_in_sentence");
            }
            auto address = [](const py::object& o) { return py::int_(reinterpret_cast<std::uintptr_t>(o.ptr())); };
            key = py::make_tuple(text, from_lang, types, threshold, address(synonyms_df),
                                 py::bool_(is_own("best_text_match")), address(doc), address(verb_pos),
                                 address(lemma_of));
            if (!scoped) held = py::make_tuple(synonyms_df, doc, verb_pos, lemma_of);
            PyObject* hit = PyDict_GetItemWithError(memo.ptr(), key.ptr());
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
            if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 3) {
                py::tuple answer = py::reinterpret_borrow<py::tuple>(hit);
                return py::make_tuple(answer[0], copied_list(answer[1]));
            }
        }
    }
    std::shared_ptr<TermFinder> finder = finder_for(from_lang, include_keyword_types, synonyms_df, threshold);
    // The process's kept answer of a kept finder (see ProcessKeywordAnswer), under the conditions of the
    // memos above, for a text and locale of the plain types.
    py::tuple answer;
    if (plain_question && PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(from_lang.ptr()) &&
        switch_on("_process_keyword_answers") && process_kept_finder(finder)) {
        const Py_hash_t text_hash = PyObject_Hash(text.ptr());
        if (text_hash == -1) throw py::error_already_set();
        if (std::optional<ProcessKeywordAnswer> kept = kept_keyword_answer(finder, text, from_lang, text_hash)) {
            answer = py::make_tuple(kept->keywords,
                                    copied_list(kept->non_keywords));
        } else {
            KeywordReads reads;
            answer = keywords_of(*finder, from_lang, text, use_translator, log, &reads);
            keep_keyword_answer(finder, text, from_lang, text_hash, answer, std::move(reads));
        }
    } else {
        answer = keywords_of(*finder, from_lang, text, use_translator, log);
    }
    if (key) {
        py::tuple entry = py::make_tuple(answer[0], copied_list(answer[1]),
                                         held ? held : py::object(py::none()));
        if (PyDict_SetItem(memo.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    }
    return answer;
}

bool is_structural_keyword_term(py::object locale, py::object term, py::object synonyms_df) {
    if (!PyUnicode_Check(term.ptr()) || py::len(term.attr(KS("strip"))()) == 0) return false;
    py::tuple result = call_identify_keywords(locale, term, name("STRUCTURAL_KEYWORD_TYPES"), synonyms_df);
    return py::len(result[0]) > 0;
}

bool keyword_verb_lemma_fallback_is_enabled() {
    py::object config = scoped_config();
    if (lemma_setting_direct()) {
        if (std::optional<py::object> read = native::PlainConfig(config).typed(
                native::PlainConfig::Kind::boolean, spelled("nlp"), spelled("keyword_verb_lemma_fallback"), Py_True))
            return py::cast<bool>(*read);
    }
    return py::cast<bool>(config.attr(KS("getboolean"))("nlp", "keyword_verb_lemma_fallback",
                                                        py::arg("fallback") = true));
}

py::object set_translator(py::object from_lang, py::object to_lang, py::object provider) {
    py::object translator = py::module_::import("translate").attr(KS("Translator"));
    return translator(py::arg("from_lang") = from_lang, py::arg("to_lang") = to_lang, py::arg("provider") = provider);
}

}  // namespace

py::object call_identify_keywords(py::handle locale, py::handle text, py::handle types, py::handle synonyms_df,
                                  py::handle threshold) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    if (is_own("identify_keywords"))
        return identify_keywords(own(locale), own(text), threshold ? own(threshold) : py::object(py::int_(85)),
                                 py::bool_(false), own(types), own(synonyms_df));
    if (threshold)
        return name("identify_keywords")(locale, text, py::arg("include_keyword_types") = types,
                                         py::arg("synonyms_df") = synonyms_df,
                                         py::arg("match_probability_threshold") = threshold);
    return name("identify_keywords")(locale, text, py::arg("include_keyword_types") = types,
                                     py::arg("synonyms_df") = synonyms_df);
}

py::object scoped_config() {
    if (!t_config || !is_own("dw_obtain_config")) return name("dw_obtain_config")();
    if (!*t_config) *t_config = name("dw_obtain_config")();
    return *t_config;
}

KeywordScope::KeywordScope() {
    if (t_finders) return;
    t_finders = new std::vector<ScopedFinder>();
    t_tables = new std::vector<ScopedTable>();
    t_answers = new py::dict();
    t_lemma_fallback = new int(-1);
    t_config = new py::object();
    t_lemmas = new LemmaMemo();
    owner_ = true;
}

KeywordScope::~KeywordScope() {
    if (!owner_) return;
    delete t_finders;
    t_finders = nullptr;
    delete t_tables;
    t_tables = nullptr;
    delete t_answers;
    t_answers = nullptr;
    delete t_lemma_fallback;
    t_lemma_fallback = nullptr;
    delete t_config;
    t_config = nullptr;
    delete t_lemmas;
    t_lemmas = nullptr;
}

std::shared_ptr<PreparedKeywords> prepare_keywords(const py::object& locale, const py::object& include_keyword_types,
                                                   const py::object& synonyms_df, const py::object& threshold) {
    return std::make_shared<PreparedKeywords>(
        PreparedKeywords{finder_for(locale, include_keyword_types, synonyms_df, threshold)});
}

py::tuple identify_prepared_keywords(const PreparedKeywords& prepared, const py::object& locale, const py::object& text) {
    return keywords_of(*prepared.finder, locale, text, py::bool_(false), Logger());
}

namespace {

// A keyword scope held by a caller in another module for a run of lookups it makes through
// identify_keywords (made and dropped on one thread, the one scope it opens the innermost while held).
struct HeldKeywordScope {
    bool marks = t_finders == nullptr;  // whether it opens the scope (before the scope is made)
    KeywordScope scope;
    HeldKeywordScope() {
        if (marks) t_held_scope = true;
    }
    ~HeldKeywordScope() {
        if (marks) t_held_scope = false;
    }
    HeldKeywordScope(const HeldKeywordScope&) = delete;
    HeldKeywordScope& operator=(const HeldKeywordScope&) = delete;
};

}  // namespace

void bind_keywords(py::module_& m) {
    py::class_<HeldKeywordScope>(m, "_KeywordScope",
                                 "While one is held, identify_keywords runs in a keyword scope (the dictionaries, "
                                 "the settings and the answers made once): for a caller whose tables and settings "
                                 "do not change until it drops it, on the thread that made it.")
        .def(py::init<>());
    // Kept for the life of the process; only a native function is taken for the pure one.
    py::object lemma = name("verb_lemma_in_sentence");
    if (PyCFunction_Check(lemma.ptr())) g_own_lemma = lemma.release().ptr();
    define("set_translator", py::cpp_function(&set_translator, py::name("set_translator"), py::scope(m),
                                              py::arg("from_lang") = "autodetect", py::arg("to_lang") = "en",
                                              py::arg("provider") = "mymemory"));
    py::list every_type;
    every_type.append("*");
    define("define_keywords", py::cpp_function(&define_keywords, py::name("define_keywords"), py::scope(m),
                                               py::arg("locale"), py::arg("include_keyword_types") = every_type,
                                               py::arg("synonyms_df") = py::none()));
    py::list structural;
    for (const char* t : {"action_to_execute", "object_modifier", "attribute_aggregate_modifier", "comparison_operand",
                          "conjunction_operand", "special_date_operand", "limit_operand", "chart_type", "order_type",
                          "group_type", "possessive_pronoun"})
        structural.append(t);
    m.attr(KS("STRUCTURAL_KEYWORD_TYPES")) = structural;
    define("is_structural_keyword_term",
           py::cpp_function(&is_structural_keyword_term, py::name("is_structural_keyword_term"), py::scope(m),
                            py::arg("locale"), py::arg("term"), py::arg("synonyms_df")));
    native::remember_config_reads();  // configparser's reads as they are at load
    m.attr(KS("_lemma_setting_direct")) = true;
    m.attr(KS("_answer_verb_lemmas")) = true;  // off: the verb lemmas are kept per scope only
    // Whether the keyword answers of file-backed tables are kept for the process (see identify_keywords).
    m.attr(KS("_process_keyword_answers")) = true;
    define("keyword_verb_lemma_fallback_is_enabled",
           py::cpp_function(&keyword_verb_lemma_fallback_is_enabled, py::name("keyword_verb_lemma_fallback_is_enabled"),
                            py::scope(m)));
    py::list every_type_too;
    every_type_too.append("*");
    define("identify_keywords",
           py::cpp_function(&identify_keywords, py::name("identify_keywords"), py::scope(m), py::arg("from_lang"),
                            py::arg("text_to_identify_keywords_in"), py::arg("match_probability_threshold") = 85,
                            py::arg("use_translator_if_needed") = false,
                            py::arg("include_keyword_types") = every_type_too, py::arg("synonyms_df") = py::none()));
}

}  // namespace kestrum::ostrin
