// Number and date bounds over the words of a sentence, and the column they bound (plain C++).
#include "comparison_conditions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace kestrum::ostrin::comparisons {

namespace {

// Changes only the letters A to Z and leaves every other byte alone, so the bytes of an accented
// UTF-8 letter stay whole. Vocabulary words, the terms they stand for and the words of column
// names pass through here, and are then compared byte for byte.
std::string lower_ascii(std::string t) {
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return t;
}

// Runs of blanks give no empty words, so a blank text gives an empty list, which vocabulary_of
// uses to skip the row.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : lower_ascii(text)) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

}  // namespace

// Stands where the number of a bound would be when the bound is an average. number_text returns
// digits with at most one point, so no number read from a sentence can equal it. Code that reads
// the bounds has to test for it, or for the condition's average flag, before it treats the text as
// a number.
const char* const kAverageBound = "\x03~";

namespace {

// False for an empty text as well, so that a text that passes has at least one digit for std::stoi
// to read. It sets no limit on the length: year_word, day_word and date_at check that themselves.
bool all_digits(const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The decimal text of a number token ("27,500": 27500, "1.5"), or of a small number written as a word
// ("more than one employee", "at least two people"), else nothing.
std::optional<std::string> number_text(const Word& w) {
    // The position in the table is the value: "three" is at 3 and gives "3". A word added anywhere
    // but at the end would shift the values of those after it.
    static const char* const kWords[] = {"zero", "one", "two",   "three",  "four",   "five",  "six",
                                         "seven", "eight", "nine", "ten", "eleven", "twelve"};
    for (std::size_t k = 0; k < sizeof kWords / sizeof *kWords; ++k)
        if (w.lower == kWords[k]) return std::to_string(k);
    if (w.lower == "single") return std::string("1");
    std::string out;
    bool point = false, digit = false;
    for (std::size_t i = 0; i < w.lower.size(); ++i) {
        // A comma is dropped only after a digit, before any point, and with exactly three digits
        // up to the next comma, the point or the end. "27,500" gives 27500 and "1,234,567" gives
        // 1234567, while "1,50" and "1,5000" are not numbers at all. A point needs a digit before
        // it and a character after it, so "5." is refused too.
        char c = w.lower[i];
        if (c >= '0' && c <= '9') {
            out += c;
            digit = true;
        } else if (c == ',' && digit && !point && i + 3 < w.lower.size() + 1 &&
                   all_digits(w.lower.substr(i + 1, 3)) &&
                   (i + 4 == w.lower.size() || w.lower[i + 4] == ',' || w.lower[i + 4] == '.')) {
            continue;  // a thousands separator
        } else if (c == '.' && digit && !point && i + 1 < w.lower.size()) {
            out += c;
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    return out;
}

// The longest phrase of `phrases` that starts at word `i`, with its length.
const Vocabulary::Phrase* phrase_at(const std::vector<Vocabulary::Phrase>& phrases, const std::vector<Word>& words,
                                    std::size_t i, std::size_t& length) {
    // Only a strictly longer match replaces the best one: of two phrases of equal length the first
    // in the vocabulary wins, and an empty phrase cannot match. With no match the result is null
    // and length is 0. A start at or past the last word is allowed, since the size test rejects
    // phrases that run over the end.
    const Vocabulary::Phrase* best = nullptr;
    length = 0;
    for (const auto& p : phrases) {
        if (p.words.size() <= length || i + p.words.size() > words.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < p.words.size() && same; ++k) same = words[i + k].lower == p.words[k];
        if (same) {
            best = &p;
            length = p.words.size();
        }
    }
    return best;
}

// The month indexes the table directly and must be 1 to 12. February follows the Gregorian rule:
// 29 days in 2024 and 2000, 28 in 1900.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return days[m - 1];
}

// The zero padding gives four-digit years a fixed width, so these texts sort in the order of their
// dates.
std::string ymd(int y, int m, int d) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, m, d);
    return buffer;
}

// With the end excluded, a time of day on the last date still falls inside: "March 2024" runs from
// 2024-03-01 to 2024-04-01, which takes in 2024-03-31 at 18:00. The length tells the caller how
// many words to step over.
struct Period {
    std::string start, end;  // end excluded
    std::size_t length = 0;  // words read
};

// The day must exist in its month. The end is the next calendar day, carried over month and year:
// 2023-12-31 ends at 2024-01-01.
Period day_period(int y, int m, int d, std::size_t length) {
    int ny = y, nm = m, nd = d + 1;
    if (nd > days_in_month(y, m)) {
        nd = 1;
        if (++nm > 12) nm = 1, ++ny;
    }
    return {ymd(y, m, d), ymd(ny, nm, nd), length};
}
Period month_period(int y, int m, std::size_t length) {
    return {ymd(y, m, 1), m == 12 ? ymd(y + 1, 1, 1) : ymd(y, m + 1, 1), length};
}
Period year_period(int y, std::size_t length) { return {ymd(y, 1, 1), ymd(y + 1, 1, 1), length}; }

// The four-digit test comes before std::stoi, so the conversion cannot overflow. Outside 1000 to
// 2999 the token is no year, and year may have been written even when the result is false.
bool year_word(const Word& w, int& year) {
    if (w.lower.size() != 4 || !all_digits(w.lower)) return false;
    year = std::stoi(w.lower);
    return year >= 1000 && year <= 2999;
}

// Takes "9" and "9th" alike. The limit of 31 knows nothing of the month, so callers still compare
// the day with days_in_month before they build a period.
bool day_word(const Word& w, int& day) {
    std::string t = w.lower;
    for (const char* suffix : {"st", "nd", "rd", "th"})
        if (t.size() > 2 && t.compare(t.size() - 2, 2, suffix) == 0) t.resize(t.size() - 2);
    if (t.empty() || t.size() > 2 || !all_digits(t)) return false;
    day = std::stoi(t);
    return day >= 1 && day <= 31;
}

// A date written from word `j`: a day ("2023-11-09", "9 November 2023", "November 9, 2023"), a month
// ("March 2024") or a year ("2023").
std::optional<Period> date_at(const std::vector<Word>& words, std::size_t j, const Vocabulary& v) {
    const std::size_t n = words.size();
    if (j >= n) return std::nullopt;
    // Year, month and day with dashes or slashes: one token, or cut into several ("2023 - 11 - 09").
    std::string joined = words[j].lower;
    // k is the first word after the date as joined so far, so k - j is the number of words it
    // takes: 1 for "2023-11-09" in one token, 5 for "2023 - 11 - 09".
    std::size_t k = j + 1;
    for (char sep : {'-', '/'}) {
        if (joined.find(sep) != std::string::npos) break;
        if (k + 1 < n && words[k].lower.size() == 1 && words[k].lower[0] == sep && all_digits(words[k + 1].lower)) {
            joined += sep + words[k + 1].lower;
            k += 2;
            if (k + 1 < n && words[k].lower.size() == 1 && words[k].lower[0] == sep && all_digits(words[k + 1].lower)) {
                joined += sep + words[k + 1].lower;
                k += 2;
            }
            break;
        }
    }
    // The joined text must be a four-digit year, a month and perhaps a day. Anything else falls
    // through to the readings below, which start again from word j alone: "2020 - 2022" is joined,
    // fails because its second part has four digits, and is then read as the year 2020 with a
    // length of one word.
    for (char sep : {'-', '/'}) {
        std::vector<std::string> parts;
        std::string part;
        for (char c : joined) {
            if (c == sep) {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        parts.push_back(part);
        bool digits = std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return all_digits(p); });
        if (!digits || parts.size() < 2 || parts.size() > 3 || parts[0].size() != 4 || parts[1].size() > 2) continue;
        int y = std::stoi(parts[0]), m = std::stoi(parts[1]);
        if (y < 1000 || y > 2999 || m < 1 || m > 12) continue;
        if (parts.size() == 2) return month_period(y, m, k - j);
        int d = parts[2].size() <= 2 ? std::stoi(parts[2]) : 0;
        if (d < 1 || d > days_in_month(y, m)) continue;
        return day_period(y, m, d, k - j);
    }
    int y = 0, d = 0;
    // A month name counts only with a year after it, with or without a day and a comma between.
    // Without the year nothing is returned, so a month name that is also a common word, such as
    // "may", does not become a date by itself. A day the month lacks, as in "November 31, 2023",
    // gives nothing either.
    auto month = v.months.find(words[j].lower);
    if (month != v.months.end()) {
        std::size_t at = j + 1;
        bool has_day = at < n && day_word(words[at], d) && !year_word(words[at], y);
        if (has_day) ++at;
        if (at < n && words[at].lower == ",") ++at;
        if (at < n && year_word(words[at], y)) {
            if (has_day && d <= days_in_month(y, month->second)) return day_period(y, month->second, d, at + 1 - j);
            if (!has_day) return month_period(y, month->second, at + 1 - j);
        }
        return std::nullopt;
    }
    if (day_word(words[j], d) && j + 2 < n) {
        auto m2 = v.months.find(words[j + 1].lower);
        if (m2 != v.months.end() && year_word(words[j + 2], y) && d <= days_in_month(y, m2->second))
            return day_period(y, m2->second, d, 3);
    }
    // A four-digit number is taken as a year only if the tagger called it a cardinal number or
    // gave no tag.
    if (year_word(words[j], y) && (words[j].tag.empty() || words[j].tag == "CD")) return year_period(y, 1);
    return std::nullopt;
}

std::optional<Period> relative_at(const std::vector<Word>& words, std::size_t j, const Vocabulary& v,
                                  const std::string& today) {
    // today must be written yyyy-mm-dd, since its parts are cut out by position. A shorter text,
    // such as an empty one, turns off all relative periods.
    std::size_t length = 0;
    const Vocabulary::Phrase* p = phrase_at(v.relative, words, j, length);
    if (!p || today.size() < 10) return std::nullopt;
    int y = std::stoi(today.substr(0, 4)), m = std::stoi(today.substr(5, 2)), d = std::stoi(today.substr(8, 2));
    if (p->meaning == "back") {
        // "the last 30 days", "the past 3 months": from that long ago up to today, today included.
        std::size_t k = j + length;
        auto count = k < words.size() ? number_text(words[k]) : std::nullopt;
        // A whole count of at most five characters keeps std::stoi and the products with 7 and 12
        // below within an int. Without a count after the phrase there is no period.
        if (!count || count->find('.') != std::string::npos || count->size() > 5) return std::nullopt;
        std::size_t at = k + 1, unit_length = 0;
        const Vocabulary::Phrase* unit = phrase_at(v.units, words, at, unit_length);
        if (!unit) return std::nullopt;
        int n = std::stoi(*count);
        Period tomorrow = day_period(y, m, d, 0);
        // Days back as a civil date: through the days of each month.
        auto back_days = [&](int days) {
            // The day is first allowed to fall below 1, then the length of each earlier month is
            // added until it is a real day. Thirty days back from 2024-03-15: 15 - 30 is -15, plus
            // the 29 days of February is 14, so 2024-02-14.
            int ny = y, nm = m, nd = d - days;
            while (nd < 1) {
                if (--nm < 1) nm = 12, --ny;
                nd += days_in_month(ny, nm);
            }
            return ymd(ny, nm, nd);
        };
        std::string start;
        if (unit->meaning == "day") start = back_days(n);
        else if (unit->meaning == "week") start = back_days(7 * n);
        else if (unit->meaning == "month" || unit->meaning == "year") {
            // Months are counted from year 0 so that the subtraction crosses years without special
            // cases, and the day is cut to the length of the month reached. Three months back from
            // 2024-05-31 is February 2024, day 31 becomes 29, and the start is 2024-02-29.
            int total = y * 12 + (m - 1) - (unit->meaning == "year" ? 12 * n : n);
            int ny = total / 12, nm = total % 12 + 1;
            start = ymd(ny, nm, std::min(d, days_in_month(ny, nm)));
        } else {
            return std::nullopt;
        }
        return Period{start, tomorrow.end, length + 1 + unit_length};
    }
    // The other meanings are a unit, a colon and a signed shift: "year:-1" in 2024 gives the whole
    // of 2023. A meaning without a colon is no period.
    auto colon = p->meaning.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string unit = p->meaning.substr(0, colon);
    int shift = std::atoi(p->meaning.c_str() + colon + 1);
    if (unit == "year") return year_period(y + shift, length);
    if (unit == "month") {
        // Counted in months from year 0, as above: a shift of -1 in January 2024 gives 2023 * 12 +
        // 11, which is December 2023.
        int total = y * 12 + (m - 1) + shift;
        return month_period(total / 12, total % 12 + 1, length);
    }
    if (unit == "day") {
        // Today or yesterday / tomorrow.
        int ny = y, nm = m, nd = d + shift;
        // This carry holds for a shift of one day at most, because it goes straight to the last
        // day of the month before or the first day of the month after, whatever the size of the
        // shift.
        if (nd < 1) {
            if (--nm < 1) nm = 12, --ny;
            nd = days_in_month(ny, nm);
        } else if (nd > days_in_month(y, m)) {
            nd = 1;
            if (++nm > 12) nm = 1, ++ny;
        }
        return day_period(ny, nm, nd, length);
    }
    return std::nullopt;
}

// name_before uses these words twice: right before the operator they are stepped over ("price is
// above"), and farther left they end the name.
const std::set<std::string> kLinking = {"is", "are", "was", "were", "be", "been", "being", "of", "to", "equal"};

// Either the coarse part of speech or the fine tag is enough. The tag prefixes take in their
// longer forms, such as NNS or VBD, and RP keeps the particle of a verb like "signed up".
bool content_word(const Word& w) {
    return w.pos == "NOUN" || w.pos == "PROPN" || w.pos == "ADJ" || w.pos == "VERB" || w.tag == "RP" ||
           w.tag.rfind("NN", 0) == 0 || w.tag.rfind("JJ", 0) == 0 || w.tag.rfind("VB", 0) == 0;
}

// The content words right before the operator at `cue` ("a max load below": max load; "that cost more
// than": cost; "whose price is above": price), a verb ending the walk ("clients signed up in").
void name_before(const std::vector<Word>& words, std::size_t cue, Condition& c) {
    // In "clients signed up in", the walk from "in" takes "up", then "signed", and stops at that
    // verb, so the name is "signed up" and "clients" stays out of it. At most four words are
    // taken.
    std::size_t k = cue;
    while (k > 0 && kLinking.count(words[k - 1].lower)) --k;
    std::vector<std::size_t> taken;
    while (k > 0 && taken.size() < 4 && content_word(words[k - 1]) && !kLinking.count(words[k - 1].lower)) {
        --k;
        taken.push_back(k);
        if (words[k].pos == "VERB") break;
    }
    // The words were collected from right to left, hence the reverse walk. named and named_lemmas
    // keep the same length and order, a missing lemma being replaced by the word. Both are
    // appended to, so a caller with a better name clears them first.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        c.named.push_back(words[*it].lower);
        c.named_lemmas.push_back(words[*it].lemma.empty() ? words[*it].lower : words[*it].lemma);
    }
}

void implied_by(const std::vector<Word>& words, std::size_t from, std::size_t to, const Vocabulary& v,
                Condition& c) {
    // Looks up each word of the half-open range by its form and by its lemma, adding a dimension
    // once even if both lead to it. Calls add up on the same condition: the bound's words first,
    // then its units.
    for (std::size_t k = from; k < to; ++k)
        for (const std::string* key : {&words[k].lower, &words[k].lemma}) {
            auto found = v.dimensions.find(*key);
            if (found == v.dimensions.end()) continue;
            for (const std::string& d : found->second)
                if (std::find(c.implied.begin(), c.implied.end(), d) == c.implied.end()) c.implied.push_back(d);
        }
    // Worked out again from the whole list on each call, so a later call that adds nothing does
    // not lose an age found earlier.
    c.older = std::find(c.implied.begin(), c.implied.end(), "age") != c.implied.end();
}

// Moves k past the unit only when there is one, so callers can try it anywhere and carry on from
// k. The positions of the unit's words are added to the list if one is given.
std::string unit_at(const std::vector<Word>& words, std::size_t& k, const Vocabulary& v,
                    std::vector<std::size_t>* positions = nullptr) {
    std::size_t length = 0;
    const Vocabulary::Phrase* unit = phrase_at(v.units, words, k, length);
    if (!unit) return "";
    for (std::size_t u = k; u < k + length && positions; ++u) positions->push_back(u);
    k += length;
    return unit->meaning;
}

}  // namespace

// The three lists are parallel columns, row i of each describing one entry, and rows past the end
// of the shortest are ignored. The synonym is what a sentence may say, the term what it means to
// this code.
Vocabulary vocabulary_of(const std::vector<std::string>& terms, const std::vector<std::string>& synonyms,
                         const std::vector<std::string>& types) {
    Vocabulary v;
    for (std::size_t i = 0; i < types.size() && i < terms.size() && i < synonyms.size(); ++i) {
        const std::string& type = types[i];
        if (type.rfind("comparison_", 0) != 0 && type.rfind("date_", 0) != 0) continue;
        std::vector<std::string> words = split_words(synonyms[i]);
        std::string term = lower_ascii(terms[i]);
        if (words.empty() || term.empty()) continue;
        // Months and dimensions are keyed by the whole synonym and looked up one word at a time,
        // while the other kinds keep a list of words for phrase_at. A month's term is its number,
        // which days_in_month needs to be 1 to 12. A month given twice keeps the last number,
        // while a dimension's terms pile up.
        if (type == "comparison_bound") v.number_bounds.push_back({words, term});
        else if (type == "date_bound") v.date_bounds.push_back({words, term});
        else if (type == "date_relative") v.relative.push_back({words, term});
        else if (type == "comparison_unit") v.units.push_back({words, term});
        else if (type == "date_month" && all_digits(term)) v.months[lower_ascii(synonyms[i])] = std::stoi(term);
        else if (type == "comparison_dimension") v.dimensions[lower_ascii(synonyms[i])].push_back(term);
    }
    return v;
}

// Scans from left to right and tries four readings at each word, in this order: a bound before a
// number, a number before its bound, a date bound, a period alone. A reading that succeeds moves i
// to the end of its condition, so conditions never overlap and come out in sentence order. One
// that fails leaves i in place for the next reading.
std::vector<Condition> find_conditions(const std::vector<Word>& words, const Vocabulary& v, const std::string& today) {
    std::vector<Condition> found;
    const std::size_t n = words.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t length = 0;
        // A bound before a number: "more than 800", "at least 27500", "between 100 and 200 kg".
        if (const auto* bound = phrase_at(v.number_bounds, words, i, length)) {
            std::size_t j = i + length;
            // "more than a single document": one.
            if (j + 1 < n && (words[j].lower == "a" || words[j].lower == "one") && words[j + 1].lower == "single") ++j;
            std::vector<std::size_t> unit_words;
            // A unit here moves j on to the number. It also shows that an amount is meant, so the
            // readings as a date, as a named column and as an average are all skipped once
            // unit_words is filled.
            std::string unit = unit_at(words, j, v, &unit_words);  // "$20"
            auto first = j < n ? number_text(words[j]) : std::nullopt;
            // A date written in numbers ("between 2021-01-01 and ...") is the date bound's.
            if (first && unit_words.empty()) {
                // Only a date of several words takes the number away: in "2021 - 01 - 01" the
                // first token alone would pass for the number 2021. A lone year has a length of 1
                // and stays a number, as in "more than 2000".
                auto written = date_at(words, j, v);
                if (written && written->length > 1) first.reset();
            }
            // "under age 30", "above the age of 40": the noun of what is bounded between the bound and
            // its number names the column.
            std::vector<std::size_t> named_between;
            if (!first && unit_words.empty()) {
                // Up to three nouns may stand here, but j moves only if a number follows them. For
                // "above the age of 40", "the" and "of" are stepped over, "age" is kept as the
                // name and j ends on "40". Otherwise j is unchanged and the reading as an average
                // starts from the same place.
                std::size_t k = j;
                if (k < n && words[k].lower == "the") ++k;
                const std::size_t start = k;
                while (k < n && k - start < 3 && (words[k].pos == "NOUN" || words[k].pos == "PROPN") &&
                       !number_text(words[k]))
                    ++k;
                std::size_t at = k;
                if (at < n && at > start && words[at].lower == "of") ++at;
                if (k > start && at < n && number_text(words[at])) {
                    for (std::size_t w = start; w < k; ++w) named_between.push_back(w);
                    j = at;
                    first = number_text(words[j]);
                    auto written = date_at(words, j, v);
                    if (written && written->length > 1) first.reset();
                }
            }
            // "above the average age", "more than the average number of products", "older than average":
            // the bound is the average of the column over the entity's records, the words after "average"
            // (up to an "of") naming it when there are any.
            const std::string& meaning = bound->meaning;
            // Only one-sided bounds can be set against an average. For "between" or an equality
            // the branch is not entered.
            if (!first && unit_words.empty() &&
                (meaning == "above" || meaning == "below" || meaning == "at_least" || meaning == "at_most")) {
                std::size_t k = j;
                if (k < n && words[k].lower == "the") ++k;
                if (k < n && (words[k].lower == "average" || words[k].lower == "mean")) {
                    Condition c;
                    c.average = true;
                    c.cue = c.begin = i;
                    c.bounds = {{meaning == "above" ? ">" : meaning == "below" ? "<" : meaning == "at_least" ? ">=" : "<=",
                                 kAverageBound}};
                    ++k;
                    if (k < n && words[k].lower == "of") ++k;
                    if (k < n && words[k].lower == "the") ++k;
                    std::vector<std::size_t> after;
                    while (k < n && after.size() < 3 && (words[k].pos == "NOUN" || words[k].pos == "PROPN") &&
                           !number_text(words[k]))
                        after.push_back(k++);
                    // "of cities", "across all cities": whose average it is, the records bounded.
                    std::size_t end = k;
                    // These words belong to the condition but do not name the column: in "average
                    // population of cities" the name is "population", and end moves past "cities"
                    // so that the scan does not read them again. If no noun follows "of" or
                    // "across", the condition ends before it.
                    if (!after.empty() && k + 1 < n && (words[k].lower == "of" || words[k].lower == "across")) {
                        std::size_t m = k + 1;
                        while (m < n && (words[m].lower == "the" || words[m].lower == "all")) ++m;
                        std::size_t nouns = m;
                        while (nouns < n && nouns - m < 3 && (words[nouns].pos == "NOUN" || words[nouns].pos == "PROPN"))
                            ++nouns;
                        if (nouns > m) end = nouns;
                    }
                    c.end = end;
                    implied_by(words, i, i + length, v, c);
                    name_before(words, i, c);
                    // Nouns after "average" name the column more closely than the words before the
                    // bound, so they replace what name_before found. In "older than average" there
                    // are none and the earlier name stays.
                    if (!after.empty()) {
                        c.named.clear();
                        c.named_lemmas.clear();
                        for (std::size_t w : after) {
                            c.named.push_back(words[w].lower);
                            c.named_lemmas.push_back(words[w].lemma.empty() ? words[w].lower : words[w].lemma);
                        }
                    }
                    found.push_back(c);
                    i = c.end;
                    continue;
                }
            }
            // The two "_after" meanings belong to phrases that follow their number, such as "or
            // more", and are left to the next reading.
            if (first && bound->meaning != "at_least_after" && bound->meaning != "at_most_after") {
                Condition c;
                c.unit_words = unit_words;
                c.cue = c.begin = i;
                std::size_t k = j + 1;
                bool ok = true;
                if (bound->meaning == "between") {
                    // Tried on a copy of the position, so k moves only if there is a unit. In
                    // "between 100 kg and 200 kg" k then stands on "and", and the bounds become >=
                    // 100 and <= 200, both ends included. Without a second number nothing is
                    // recorded and the readings below still get their turn at the same word.
                    std::size_t u = k;
                    std::string inner = unit_at(words, u, v, &c.unit_words);  // "100 kg and 200 kg"
                    if (!inner.empty()) k = u;
                    auto second = k + 1 < n && (words[k].lower == "and" || words[k].lower == "to" || words[k].lower == "-")
                                      ? number_text(words[k + 1])
                                      : std::nullopt;
                    ok = second.has_value();
                    if (ok) {
                        c.bounds = {{">=", *first}, {"<=", *second}};
                        k += 2;
                    }
                } else {
                    const std::string& m = bound->meaning;
                    // Any meaning other than the four named here gives an equality.
                    c.bounds = {{m == "above" ? ">" : m == "below" ? "<" : m == "at_least" ? ">=" : m == "at_most" ? "<=" : "=",
                                 *first}};
                }
                if (ok) {
                    std::string after = unit_at(words, k, v, &c.unit_words);
                    // A unit after the number is preferred to one before it.
                    c.unit = !after.empty() ? after : unit;
                    c.end = k;
                    implied_by(words, i, i + length, v, c);
                    for (std::size_t u : c.unit_words) implied_by(words, u, u + 1, v, c);
                    name_before(words, i, c);
                    // The nouns between the bound and its number take the place of those before
                    // the bound: "age" in "under age 30".
                    if (!named_between.empty()) {
                        c.named.clear();
                        c.named_lemmas.clear();
                        for (std::size_t w : named_between) {
                            c.named.push_back(words[w].lower);
                            c.named_lemmas.push_back(words[w].lemma.empty() ? words[w].lower : words[w].lemma);
                        }
                    }
                    found.push_back(c);
                    i = k;
                    continue;
                }
            }
        }
        // A bound after a number: "5 kg or more", "10 or less".
        if (auto value = number_text(words[i])) {
            std::size_t k = i + 1;
            std::vector<std::size_t> unit_words;
            std::string unit = unit_at(words, k, v, &unit_words);
            const auto* bound = k < n ? phrase_at(v.number_bounds, words, k, length) : nullptr;
            if (bound && (bound->meaning == "at_least_after" || bound->meaning == "at_most_after")) {
                Condition c;
                c.unit_words = unit_words;
                for (std::size_t u : c.unit_words) implied_by(words, u, u + 1, v, c);
                // The number comes first in this form, so the cue is the number and the column's
                // name is looked for to its left. "5 kg or more" gives >= 5 with a length of four
                // words, the last phrase_at call having set length to that of "or more".
                c.cue = c.begin = i;
                c.bounds = {{bound->meaning == "at_least_after" ? ">=" : "<=", *value}};
                c.unit = unit;
                c.end = k + length;
                name_before(words, i, c);
                found.push_back(c);
                i = c.end;
                continue;
            }
        }
        // A date bound: "in March 2024", "before 2015", "on 2023-11-09", "between 2020 and 2022", "since
        // last year".
        if (const auto* bound = phrase_at(v.date_bounds, words, i, length)) {
            std::size_t j = i + length;
            int y = 0;
            if (j < n && words[j].lower == "the") ++j;
            // "in both 2014 and 2015": the first of the years each to hold.
            if (j + 1 < n && words[j].lower == "both" && bound->meaning != "between") ++j;
            // A written date is tried before a relative one, so today matters only when the words
            // give no date of their own.
            auto first = date_at(words, j, v);
            if (!first) first = relative_at(words, j, v, today);
            if (first) {
                Condition c;
                c.date = true;
                c.cue = c.begin = i;
                std::size_t k = j + first->length;
                // Each meaning picks an edge of the half-open period. For March 2024: "before" is
                // < 2024-03-01, "after" is >= 2024-04-01, "since" is >= 2024-03-01 and "until" is
                // < 2024-04-01, which keeps March itself. Any other meaning keeps both edges.
                const std::string& m = bound->meaning;
                bool ok = true;
                if (m == "between") {
                    std::optional<Period> second;
                    if (k + 1 < n && (words[k].lower == "and" || words[k].lower == "to")) {
                        second = date_at(words, k + 1, v);
                        if (!second) second = relative_at(words, k + 1, v, today);
                    }
                    if (second) {
                        // The end comes from the second period, so the last one is included whole:
                        // "between 2020 and 2022" is >= 2020-01-01 and < 2023-01-01.
                        c.bounds = {{">=", first->start}, {"<", second->end}};
                        k += 1 + second->length;
                    } else {
                        c.bounds = {{">=", first->start}, {"<", first->end}};  // "from 2023": within it
                    }
                } else if (m == "before") {
                    c.bounds = {{"<", first->start}};
                } else if (m == "after") {
                    c.bounds = {{">=", first->end}};
                } else if (m == "since") {
                    c.bounds = {{">=", first->start}};
                } else if (m == "until") {
                    c.bounds = {{"<", first->end}};
                } else {
                    c.bounds = {{">=", first->start}, {"<", first->end}};
                }
                if (ok) {
                    c.end = k;
                    c.kind = m;
                    // Set only if the whole date was one year word, so the year remains available
                    // as plain text beside the date bounds. "March 2024" and "between 2020 and
                    // 2022" take more words and leave it unset.
                    if (k == j + 1 && year_word(words[j], y)) c.bare_year = words[j].lower;
                    name_before(words, i, c);
                    found.push_back(c);
                    i = k;
                    continue;
                }
            }
        }
        // A period named alone: "the orders placed last year".
        if (auto period = relative_at(words, i, v, today)) {
            // Reached only when no date bound was read at this word. With a bound in front, the
            // scan has already stepped over the period. kind is left as it was, since no bound was
            // named.
            Condition c;
            c.date = true;
            c.cue = c.begin = i;
            c.end = i + period->length;
            c.bounds = {{">=", period->start}, {"<", period->end}};
            name_before(words, i, c);
            found.push_back(c);
            i = c.end;
            continue;
        }
        ++i;
    }
    return found;
}

// Splits at any ASCII character that is not a letter or digit and at changes of case. Bytes from
// 0x80 up count as part of a word, so accented letters do not cut it.
std::vector<std::string> name_words(const std::string& name) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) out.push_back(lower_ascii(word));
        word.clear();
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
        if (!upper && !lower && !digit && !(static_cast<unsigned char>(c) >= 0x80)) {
            flush();
            continue;
        }
        // A capital starts a word after a small letter or a digit, or after another capital when a
        // small letter follows: "unitPrice" gives unit, price; "CustomerID" gives customer, id;
        // "HTTPServer" gives http, server. The word keeps its case until flush because this test
        // reads the case of its last letter.
        if (upper && !word.empty()) {
            char prev = word.back();
            bool prev_lower = (prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9');
            bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
            if (prev_lower || (next_lower && prev >= 'A' && prev <= 'Z')) flush();
        }
        word += c;
    }
    flush();
    return out;
}

namespace {
// Allows a plural on either side, and for words of four letters or more one being the start of the
// other: "weigh" matches "weight". Shorter words need more than a common start, so "max" does not
// match "maximum".
bool word_matches(const std::string& w, const std::string& cw) {
    if (w == cw || w + "s" == cw || cw + "s" == w || w + "es" == cw || cw + "es" == w) return true;
    if (w.size() >= 4 && cw.size() >= 4) return w.rfind(cw, 0) == 0 || cw.rfind(w, 0) == 0;
    return false;
}
}  // namespace

// Every word of the phrase must match some word of the column, and the column with the fewest
// words left over wins, the first one on a tie. For the phrase "load", a column "load" with none
// to spare beats "max_load" with one. Returns the index, or -1 for an empty phrase or no match.
int column_named(const std::vector<Column>& columns, const std::vector<std::string>& phrase, bool date) {
    if (phrase.empty()) return -1;
    int best = -1;
    std::size_t best_extra = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Column& col = columns[c];
        if (date ? !col.date : !col.numeric) continue;
        std::size_t matched = 0;
        for (const std::string& w : phrase) {
            bool any = false;
            for (const std::string& cw : col.words) any = any || word_matches(w, cw);
            matched += any;
        }
        if (matched != phrase.size()) continue;
        std::size_t extra = col.words.size() > phrase.size() ? col.words.size() - phrase.size() : 0;
        if (best < 0 || extra < best_extra) best = int(c), best_extra = extra;
    }
    return best;
}

// A column such as "weight_kg" tells its unit through one of its words. Units of several words are
// not considered, and the first word of the name that is a unit decides.
std::string unit_of_column(const Column& column, const Vocabulary& v) {
    for (const std::string& w : column.words)
        for (const auto& unit : v.units)
            if (unit.words.size() == 1 && unit.words[0] == w) return unit.meaning;
    return "";
}

std::optional<std::string> converted(const std::string& value, const std::string& from, const std::string& to) {
    // No result also means that there was nothing to convert, so a caller cannot tell equal units
    // from unknown ones or from units of different kinds by the result alone.
    if (from.empty() || to.empty() || from == to) return std::nullopt;
    // Units convert only within one kind, and the factor leads to that kind's base: seconds,
    // kilograms, metres or bytes.
    struct Unit {
        const char* name;
        int kind;
        double factor;
    };
    static const Unit units[] = {{"ms", 0, 0.001}, {"s", 0, 1},      {"min", 0, 60},     {"h", 0, 3600},
                                 {"day", 0, 86400}, {"week", 0, 604800}, {"g", 1, 0.001},  {"kg", 1, 1},
                                 {"t", 1, 1000},    {"lb", 1, 0.45359237}, {"mm", 2, 0.001}, {"cm", 2, 0.01},
                                 {"m", 2, 1},       {"km", 2, 1000},  {"mi", 2, 1609.344},
                                 // Data sizes in decimal units (a megabyte is a million bytes).
                                 {"b", 3, 1},       {"kb", 3, 1e3},   {"mb", 3, 1e6},     {"gb", 3, 1e9}};
    const Unit *a = nullptr, *b = nullptr;
    for (const Unit& u : units) {
        if (from == u.name) a = &u;
        if (to == u.name) b = &u;
    }
    if (!a || !b || a->kind != b->kind) return std::nullopt;
    // Goes through the base unit: 1500 g to kg is 1500 * 0.001 / 1, so 1.5. A text that does not
    // begin with a number reads as 0, so the average marker must be kept away from here.
    double v = std::strtod(value.c_str(), nullptr) * a->factor / b->factor;
    if (!std::isfinite(v)) return std::nullopt;
    char buffer[64];
    // A result within 1e-9 of a whole number is written without decimals, which hides the rounding
    // of the floating-point product. It also avoids an exponent: 50 gb in b is written
    // 50000000000, where "%.10g" would give 5e+10.
    if (std::fabs(v - std::round(v)) < 1e-9 && std::fabs(v) < 1e15)
        std::snprintf(buffer, sizeof buffer, "%.0f", std::round(v));
    else
        std::snprintf(buffer, sizeof buffer, "%.10g", v);
    return std::string(buffer);
}

// The fraction of a year is rounded to whole months and the day is cut to the month reached. For
// 1.5 years before 2024-08-31, 18 months back is February 2023, and the result is 2023-02-28. A
// fraction that rounds to 12 months needs no special case because everything is subtracted in
// months. A today of fewer than ten characters is returned unchanged.
std::string years_before(const std::string& today, double years) {
    if (today.size() < 10) return today;
    int y = std::stoi(today.substr(0, 4)), m = std::stoi(today.substr(5, 2)), d = std::stoi(today.substr(8, 2));
    int whole = int(std::floor(years));
    int months = int(std::round((years - whole) * 12));
    int total = y * 12 + (m - 1) - whole * 12 - months;
    int ny = total / 12, nm = total % 12 + 1;
    return ymd(ny, nm, std::min(d, days_in_month(ny, nm)));
}

}  // namespace kestrum::ostrin::comparisons
