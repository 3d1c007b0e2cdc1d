// The word-overlap percentage: how well the words of one text are found among another's.
#include <cmath>
#include <cstdlib>

#include "kestrum/native/delimiter.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace fz = kestrum::native::fuzzy;

namespace {

// The plain "in" score of the words to find among the words of another text: 40 for a word that
// starts one of them and 40 more for one contained in one, averaged over the words, then lowered by
// how far the matched length is from `text_length` (the other text's length, never zero).
template <class Find, class In>
double plain_in_ratio(const Find& words, const In& in_lower, double text_length) {
    // 40 and 40 are assigned, not added up, so a word scores at most 80 however many words hold
    // it. For example "cat" gets 80 against "cats" but only 40 against "concatenate".
    double total = 0.0, ratio = 0.0, matched_length = 0.0;
    for (std::size_t seq = 0; seq < words.size(); ++seq) {
        std::u32string_view w(words[seq]);
        int starts = 0, contains = 0;
        bool matched = false;
        for (const auto& word : in_lower) {
            std::u32string_view v(word);
            if (v.size() >= w.size() && v.substr(0, w.size()) == w) {
                starts = 40;
                matched = true;
            }
            if (v.find(w) != std::u32string_view::npos) {
                contains = 40;
                matched = true;
            }
            if (matched) matched_length += double(w.size());
        }
        total += starts + contains;
        // The average is retaken after each word and the last one stands. With no words to find it
        // stays 0, which avoids a division by zero.
        ratio = total / double(seq + 1);
    }
    // Only a quarter of the relative gap in length is taken off. "cat" sought in {"dog", "cat"}
    // from a text of 7 characters has ratio 80 and matched length 3, so the gap is 4/7 and the
    // result is 80 * (1 - 1/7), about 68.57.
    double penalization = std::fabs(matched_length - text_length) / text_length;
    return ratio * (1.0 - penalization / 4.0);
}


// Takes over the reference that py_of hands back, so the count must not be raised again here.
py::object py_str_of(std::u32string_view text) { return py::reinterpret_steal<py::object>(fz::py_of(text)); }

// The text split at its delimiter (the whole text when it is empty or has none); empty words kept.
std::vector<std::u32string> split_at_delimiter(const std::u32string& text) {
    if (text.empty()) return {text};
    // Looked up once and held for the life of the process by the extra reference, so the address
    // stays valid for the identity test below.
    static PyObject* layer_detect = [] {
        PyObject* f = py::module_::import("detect_delimiter").attr(KS("detect")).ptr();
        Py_INCREF(f);
        return f;
    }();
    // Fetched again on each call, so a detector that replaces the layer's own at run time is the
    // one that gets used.
    py::object detect = name("detect");
    std::u32string delimiter;
    if (detect.ptr() == layer_detect) {
        auto d = native::detect_delimiter(text);
        if (!d) return {text};
        delimiter.assign(1, *d);
    } else {
        py::object found = detect(py_str_of(text));
        // Anything but a non-empty text means "no delimiter". The empty text must be caught here:
        // find would match it at `start` every time, `start` would never advance and the loop
        // below would never end.
        if (found.is_none() || !PyUnicode_Check(found.ptr()) || PyUnicode_GET_LENGTH(found.ptr()) == 0) return {text};
        delimiter = fz::u32_of(found.ptr());
    }
    std::vector<std::u32string> words;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(delimiter, start);
        if (at == std::u32string::npos) {
            // The tail after the last delimiter is a word too, even when empty, so n delimiters
            // give n + 1 words: "a,,b" cut at "," gives "a", "" and "b".
            words.emplace_back(text.substr(start));
            return words;
        }
        words.emplace_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
}

// The split of split_at_delimiter with the layer's own detector, without the interpreter.
std::vector<std::u32string> split_native(const std::u32string& text) {
    // Must cut texts exactly as split_native_views does, because the constructor uses this one for
    // the words to find while percentage uses the other for the text searched.
    if (text.empty()) return {text};
    auto d = native::detect_delimiter(text);
    if (!d) return {text};
    std::vector<std::u32string> words;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(*d, start);
        if (at == std::u32string::npos) {
            words.emplace_back(text.substr(start));
            return words;
        }
        words.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

// Tells whether the pure C++ route gives what the bound functions would. It looks names up in
// Python, so the GIL must be held.
bool word_overlap_is_native(const Logger& log) {
    if (log.enabled(1.5)) return false;  // its trace lines are wanted: the bound functions write them
    static PyObject* layer_detect = [] {
        PyObject* f = py::module_::import("detect_delimiter").attr(KS("detect")).ptr();
        Py_INCREF(f);
        return f;
    }();
    // Replacing even one of these functions, or the detector, turns the native route off, because
    // the C++ code calls none of them by name and would pass over the replacement.
    return is_own("dw_words_within_other_words_percentage") &&
           is_own("dw_words_within_other_words_percentage_using_best_text_match") &&
           is_own("dw_words_within_other_words_percentage_using_plain_in_strings") && is_own("best_text_match") &&
           name("detect").ptr() == layer_detect;
}

namespace {

// split_native over views into `text` (which outlives them).
void split_native_views(const std::u32string& text, std::vector<std::u32string_view>& words) {
    words.clear();
    // Words are cut from this view and not from `text`: substr on the string itself would make a
    // temporary string and leave the stored view dangling.
    std::u32string_view all(text);
    if (text.empty()) {
        // An empty text still yields one empty word. The list is therefore never empty, which
        // percentage_of_words relies on when it divides by its size.
        words.push_back(all);
        return;
    }
    auto d = native::detect_delimiter(text);
    if (!d) {
        words.push_back(all);
        return;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t at = all.find(*d, start);
        if (at == std::u32string_view::npos) {
            words.push_back(all.substr(start));
            return;
        }
        words.push_back(all.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

// Prepares two separate word lists: scorers_, cut at the detected delimiter, for the fuzzy score,
// and words_, cut by py_split, for plain containment. The two can differ in length and must not be
// indexed together.
WordOverlapQuery::WordOverlapQuery(const std::u32string& words_to_find, double limit) : limit_(limit) {
    for (auto& w : split_native(fz::py_lower(words_to_find))) {
        std::u32string trimmed(fz::py_strip(w));
        // blank_ and scorers_ grow in step, so one index serves both.
        blank_.push_back(trimmed.empty());
        scorers_.emplace_back(trimmed);
    }
    // Needs a name of its own because py_split returns views into it, which the loop below still
    // reads.
    std::u32string find_lower = fz::py_lower(words_to_find);
    for (auto w : fz::py_split(find_lower)) words_.emplace_back(w);
}

// Makes the word list that percentage_of_words takes. The text must already be lower-cased, and it
// must outlive the views and stay unchanged while they are in use.
void split_overlap_words(const std::u32string& lowered, std::vector<std::u32string_view>& words) {
    split_native_views(lowered, words);
}

// Each call overwrites lowered_ and in_list_, and in_list_ points into lowered_, so calls that
// share them must not overlap. The length passed on is that of the original text, as lower-casing
// can change it ("İ" becomes two characters).
double WordOverlapQuery::percentage(const std::u32string& in_these_words) const {
    // The other text's words lower-cased: splitting commutes with lower-casing (no delimiter is cased).
    lowered_ = fz::py_lower(in_these_words);
    split_native_views(lowered_, in_list_);
    return percentage_of_words(in_these_words.size(), in_list_);
}

// `in_list` must hold at least one word, lower-cased like the words to find. `text_length` may be
// zero, in which case only the fuzzy score counts.
double WordOverlapQuery::percentage_of_words(std::size_t text_length,
                                             const std::vector<std::u32string_view>& in_list) const {
    // The variant over best_text_match: each word's best fuzzy score among the other text's words.
    double fuzzy = 0.0;
    {
        const double n = double(in_list.size());
        double p_total = 0.0;
        long found = 0;
        std::u32string scratch;
        for (std::size_t seq = 0; seq < scorers_.size(); ++seq) {
            // The product starts at 100 only once there is a word to score, so an empty list of
            // words would end at 0 and not at a full match.
            if (seq == 0) p_total = 100.0;
            int best = 0;
            // A blank word scores 0 without being compared, and so brings the whole fuzzy score to
            // 0.
            if (!blank_[seq]) {
                const fz::QueryScorer& scorer = scorers_[seq];
                int top = -1;
                for (const auto& w : in_list) top = std::max(top, scorer.score(w, scratch));
                // A best score under the limit counts as not found, so the limit applies to each
                // word here and again to the final product.
                best = (top < 0 || double(top) < limit_) ? 0 : top;
            }
            double p = double(best);
            if (p > 0) ++found;
            // Scores multiply as percentages: words scoring 90 and 80 give 100, then 90, then 72.
            p_total = p_total * p / 100.0;
            // A word not found makes the product nought whatever the other words score.
            if (p == 0.0) break;
        }
        // After an early break `found` may be too low, but the product is then 0 and the penalty
        // cannot change it. Two words found among three lower 72 by a twelfth, to 66; a limit of
        // 70 would then turn that into 0, though both words passed it.
        double penalization = std::fabs(double(found) - n) / n;
        p_total = p_total * (1.0 - penalization / 4.0);
        fuzzy = p_total < limit_ ? 0.0 : p_total;
    }
    // The variant over plain containment.
    double plain = 0.0;
    // The length is a divisor in plain_in_ratio, so an empty text has to be kept out.
    if (text_length > 0) {
        double ratio = plain_in_ratio(words_, in_list, double(text_length));
        plain = ratio < limit_ ? 0.0 : ratio;
    }
    return plain > fuzzy ? plain : fuzzy;
}

// Builds the query anew for each call. To look for the same words in many texts, keep one
// WordOverlapQuery, so that splitting them and preparing the scorers happens once.
double word_overlap_core(const std::u32string& words_to_find, const std::u32string& in_these_words, double limit) {
    return WordOverlapQuery(words_to_find, limit).percentage(in_these_words);
}

namespace {

// Raises a Python TypeError for anything that is not a str, and does not convert it.
std::u32string u32_text_of(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) throw py::type_error("expected a text, got " + std::string(py::str(py::type::of(value))));
    return fz::u32_of(value.ptr());
}

// The counterpart of the fuzzy half of percentage_of_words that honours replaced functions and
// writes trace lines. The GIL must be held on entry.
py::object fuzzy_variant_logged(py::object words_to_find, py::object in_these_words, py::object threshold,
                                const Logger& log) {
    double limit = py::cast<double>(threshold);
    std::vector<std::u32string> find_list = split_at_delimiter(fz::py_lower(u32_text_of(words_to_find)));
    std::vector<std::u32string> in_list = split_at_delimiter(fz::py_lower(u32_text_of(in_these_words)));
    const double n = double(in_list.size());
    bool own = is_own("best_text_match");
    // Our own scoring with no trace line wanted: plain C++ throughout, without the GIL.
    bool quiet = own && !log.enabled(3);
    std::vector<int> word_scores(find_list.size(), 0);
    if (quiet) {
        // Marks every word of the other text as available to the scorer; it has to match `in_list`
        // in length.
        std::vector<bool> present(in_list.size(), true);
        // No Python object may be touched until this block ends and the GIL is taken back. The
        // ownership and logging checks are therefore made beforehand, and only C++ strings and
        // numbers are used inside.
        py::gil_scoped_release released;
        for (std::size_t seq = 0; seq < find_list.size(); ++seq)
            word_scores[seq] = best_score_core(std::u32string(fz::py_strip(find_list[seq])), in_list, present, limit);
    } else {
        py::list in_objects;
        for (auto& w : in_list) in_objects.append(py_str_of(w));
        Candidates cands;
        // Prepared once and reused for each word to find; a replaced best_text_match gets the
        // plain Python list instead.
        if (own) cands = candidates_of(in_objects);
        for (std::size_t seq = 0; seq < find_list.size(); ++seq) {
            py::tuple result;
            if (own) {
                std::u32string trimmed(fz::py_strip(find_list[seq]));
                result = best_text_match_core(trimmed, py_str_of(trimmed), cands, limit, log);
            } else {
                // A replacement receives the word unstripped and the caller's own threshold
                // object, whereas the built-in scorer gets a stripped word and a double.
                result = name("best_text_match")(py_str_of(find_list[seq]), in_objects, threshold);
            }
            // The score is the third item of the result.
            word_scores[seq] = py::cast<int>(result[2]);
        }
    }
    double p_total = 0.0;
    long found = 0;
    for (std::size_t seq = 0; seq < find_list.size(); ++seq) {
        if (seq == 0) p_total = 100.0;
        double p = double(word_scores[seq]);
        if (p > 0) ++found;
        // The same steps in the same order as percentage_of_words; regrouping them could change
        // the last digits and make the two routes disagree near the limit.
        p_total = p_total * p / 100.0;
    }
    double penalization = std::fabs(double(found) - n) / n;
    p_total = p_total * (1.0 - penalization / 4.0);
    // Callers see two types: the integer 0 below the limit, a float otherwise.
    if (p_total < limit) return py::int_(0);
    return py::float_(p_total);
}

// The entry point for direct calls from Python, with a fresh Logger; `combined` skips it and
// passes its own.
py::object fuzzy_variant(py::object words_to_find, py::object in_these_words, py::object threshold) {
    return fuzzy_variant_logged(words_to_find, in_these_words, threshold, Logger());
}

py::object plain_variant_logged(py::object words_to_find, py::object in_these_words, py::object threshold,
                                const Logger& log) {
    double limit = py::cast<double>(threshold);
    std::u32string in_text = u32_text_of(in_these_words);
    // The delimiter is sought in the text as given, and the words are lower-cased only afterwards.
    std::vector<std::u32string> in_list = split_at_delimiter(in_text);
    std::vector<std::u32string> in_lower;
    for (auto& v : in_list) in_lower.push_back(fz::py_lower(v));
    std::u32string find_lower = fz::py_lower(u32_text_of(words_to_find));
    std::vector<std::u32string_view> words = fz::py_split(find_lower);
    const double l = double(in_text.size());
    // Nothing to look in: no match.
    if (in_text.empty()) return py::int_(0);
    double ratio = plain_in_ratio(words, in_lower, l);
    if (ratio < limit) return py::int_(0);
    // Reached only once the ratio has met the limit, so a miss leaves no trace lines from here.
    if (log.enabled(1.5)) {
        std::string rule(77, '_');
        log(1.5, "");
        log(1.5, rule);
        log(1.5, "In dw_words_within_other_words_percentage_using_plain_in_strings:");
        log(1.5, "words_to_find:", py::str("<") + py::str(words_to_find) + py::str(">"), "in_these_words:",
            py::str("<") + py::str(in_these_words) + py::str(">"), "words_matching_similarity_percentage:", ratio);
        log(1.5, rule);
        log(1.5, "");
    }
    return py::float_(ratio);
}

py::object plain_variant(py::object words_to_find, py::object in_these_words, py::object threshold) {
    return plain_variant_logged(words_to_find, in_these_words, threshold, Logger());
}

// Runs each variant that is switched on and keeps the better result. One that is switched off
// counts as the integer 0.
py::object combined(py::object words_to_find, py::object in_these_words, py::object threshold, bool use_fuzzy,
                    bool use_plain) {
    Logger log;
    py::object fuzzy_result = py::int_(0), plain_result = py::int_(0);
    if (use_fuzzy)
        fuzzy_result = is_own("dw_words_within_other_words_percentage_using_best_text_match")
                           ? fuzzy_variant_logged(words_to_find, in_these_words, threshold, log)
                           : name("dw_words_within_other_words_percentage_using_best_text_match")(
                                 words_to_find, in_these_words, threshold);
    if (use_plain)
        plain_result = is_own("dw_words_within_other_words_percentage_using_plain_in_strings")
                           ? plain_variant_logged(words_to_find, in_these_words, threshold, log)
                           : name("dw_words_within_other_words_percentage_using_plain_in_strings")(
                                 words_to_find, in_these_words, threshold);
    // Compared as Python objects, because a replaced variant may return any type that can be
    // ordered. On a tie the fuzzy result is returned.
    py::object result = plain_result > fuzzy_result ? plain_result : fuzzy_result;
    if (result > py::int_(0)) {
        if (log.enabled(1.5)) {
            log(1.5, "");
            log(1.5, "In dw_words_within_other_words_percentage to find:<", words_to_find, "> in <", in_these_words,
                ">");
            log(1.5, "In dw_words_within_other_words_percentage");
            log(1.5, "match_probability_threshold:", threshold);
            log(1.5, "words_matching_similarity_percentage_using_best_text_match:", fuzzy_result);
            log(1.5, "words_matching_similarity_percentage_using_plain_in_strings:", plain_result);
            log(1.5, "words_matching_similarity_percentage:", result);
            log(1.5, "");
        }
    }
    return result;
}

}  // namespace

void bind_word_overlap(py::module_& m) {
    // The names given to define must stay the same as the strings passed to is_own and name above,
    // or replaced functions would no longer be noticed.
    define("dw_words_within_other_words_percentage_using_best_text_match",
           py::cpp_function(&fuzzy_variant, py::name("dw_words_within_other_words_percentage_using_best_text_match"),
                            py::scope(m), py::arg("words_to_find"), py::arg("in_these_words"),
                            py::arg("match_probability_threshold")));
    define("dw_words_within_other_words_percentage_using_plain_in_strings",
           py::cpp_function(&plain_variant, py::name("dw_words_within_other_words_percentage_using_plain_in_strings"),
                            py::scope(m), py::arg("words_to_find"), py::arg("in_these_words"),
                            py::arg("match_probability_threshold")));
    // Both variants are on by default; the long argument names are the keywords that Python
    // callers use.
    define("dw_words_within_other_words_percentage",
           py::cpp_function(&combined, py::name("dw_words_within_other_words_percentage"), py::scope(m),
                            py::arg("words_to_find"), py::arg("in_these_words"), py::arg("match_probability_threshold"),
                            py::arg("use_words_matching_similarity_percentage_using_best_text_match") = true,
                            py::arg("use_words_matching_similarity_percentage_using_plain_in_strings") = true));
}

}  // namespace kestrum::ostrin
