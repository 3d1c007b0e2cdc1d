#pragma once
// Bounds a sentence puts on a number or a date ("heavier than 900 kg", "at least 27500", "between 100
// and 200", "shipped in March 2024", "hired before 2015", "on 2023-11-09", "last year"), found over the
// words of the sentence in plain C++, and the column of an entity they bound, chosen by the words that
// name or imply it. The words of the bounds come from the vocabulary's rows (keyword types
// comparison_bound, comparison_dimension, comparison_unit, date_bound, date_month, date_relative).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::ostrin::comparisons {

// One token of the sentence: lower-cased text and lemma, its fine and coarse tags.
struct Word {
    std::string lower, lemma, tag, pos;
    bool space_after = true;
};

struct Vocabulary {
    struct Phrase {
        std::vector<std::string> words;
        std::string meaning;  // the row's term: a bound's kind, a month's number, a relative period
    };
    std::vector<Phrase> number_bounds;  // above, below, at_least, at_most, between
    std::vector<Phrase> date_bounds;    // within, before, after, since, until, between
    std::vector<Phrase> relative;       // "last year": year:-1
    std::vector<Phrase> units;          // "kg": kg
    std::map<std::string, int> months;  // "march": 3
    std::map<std::string, std::vector<std::string>> dimensions;  // a word to the nouns of what it measures
    bool empty() const { return number_bounds.empty() && date_bounds.empty(); }
};

// Builds the vocabulary from the rows (term, synonym, keyword type) of a synonyms table.
Vocabulary vocabulary_of(const std::vector<std::string>& terms, const std::vector<std::string>& synonyms,
                         const std::vector<std::string>& types);

// The value of a bound by the column's own average over the entity's records, written as a sub-query.
extern const char* const kAverageBound;

struct Bound {
    std::string op;     // ">", ">=", "<", "<="
    std::string value;  // a number's decimal text, or a date as YYYY-MM-DD
};

struct Condition {
    bool date = false;
    std::size_t begin = 0, end = 0;  // the tokens the condition stands for: its words, numbers, unit, date
    std::size_t cue = 0;             // where its operator starts: the words naming the column are before it
    std::vector<Bound> bounds;       // one or two, all to hold
    std::string unit;                // the canonical unit after the number, if any
    std::vector<std::string> implied;  // nouns the operator words imply ("heavier": weight)
    std::vector<std::string> named;    // content words right before the operator (lemmas in `named_lemmas`)
    std::vector<std::string> named_lemmas;
    std::vector<std::size_t> unit_words;  // positions of the unit's words
    bool older = false;
    std::string bare_year;  // a date bound of a year alone ("of 2000"): the number it may be instead
    bool average = false;   // bounded by the column's own average ("above the average age"): no number
    std::string kind;       // the date bound's kind: within, before, after, since, until, between  // "older"/"younger" than a number of years: a birth date may stand for the age
};

// The conditions of a sentence, left to right, that do not overlap. `today` is YYYY-MM-DD.
std::vector<Condition> find_conditions(const std::vector<Word>& words, const Vocabulary& vocabulary,
                                       const std::string& today);

// A column of the bounded entity: its name, the words of its name and label, what its type is.
struct Column {
    std::string name;
    std::vector<std::string> words;
    bool numeric = false, date = false;
};

// The words of a schema name: snake_case, CamelCase, spaces and digits broken into lower-cased words.
std::vector<std::string> name_words(const std::string& name);

// The column of `columns` (numeric or date ones) whose words hold every word of `phrase` (a word
// matches itself, its plural, or a word it starts or that starts it when both have four letters or
// more); the one with the fewest other words, else -1.
int column_named(const std::vector<Column>& columns, const std::vector<std::string>& phrase, bool date);

// The canonical unit a column's name states ("Milliseconds": ms, "weight_kg": kg), else empty.
std::string unit_of_column(const Column& column, const Vocabulary& vocabulary);

// `value` in `from` units written in `to` units, when both are of one kind (time, weight, length) and
// differ; else nothing.
std::optional<std::string> converted(const std::string& value, const std::string& from, const std::string& to);

// The date `years` years before `today` (YYYY-MM-DD).
std::string years_before(const std::string& today, double years);

}  // namespace kestrum::ostrin::comparisons
