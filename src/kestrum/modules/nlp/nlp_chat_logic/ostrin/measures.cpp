// What ordering words measure, over plain copies of an entity type's attribute rows (measures.hpp).
#include "measures.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kestrum::ostrin::measures {

namespace {

// An adjective of English and what it measures: the words an attribute's name holds when it is that
// measure, the most telling first. "@date" is the record's main date (or its year), "@age" a person's
// birth date or age. `descending` is the order of its superlative ("heaviest": highest weight first).
struct Adjective {
    const char* lemma;
    // A value starting with "@" is never split into words: measured_by compares the whole string
    // and takes a path of its own for it.
    const char* concepts;  // space-separated
    bool descending;
};

// The order of these words is a ranking. measured_by tries each word against all the columns
// before going on to the next, so with columns total and price, "expensive" picks price wherever
// the two stand in the table.
constexpr const char* kMoney = "price cost amount fee charge fare total value";
constexpr const char* kWeight = "weight mass kg kilograms load tonnage";
constexpr const char* kLength = "length duration milliseconds seconds minutes hours runtime distance km miles pages words";
constexpr const char* kSize =
    "capacity size area volume bytes surface square sqm sqft footage acreage acres hectares population quantity total amount";

const Adjective kAdjectives[] = {
    {"expensive", kMoney, true},   {"costly", kMoney, true},      {"pricey", kMoney, true},
    {"pricy", kMoney, true},       {"dear", kMoney, true},        {"cheap", kMoney, false},
    {"inexpensive", kMoney, false}, {"affordable", kMoney, false}, {"heavy", kWeight, true},
    {"light", kWeight, false},     {"long", kLength, true},       {"lengthy", kLength, true},
    {"short", kLength, false},     {"large", kSize, true},        {"big", kSize, true},
    {"huge", kSize, true},         {"great", kSize, true},        {"vast", kSize, true},
    {"small", kSize, false},       {"little", kSize, false},      {"tiny", kSize, false},
    {"tall", "height", true},      {"wide", "width", true},       {"narrow", "width", false},
    {"deep", "depth", true},       {"shallow", "depth", false},   {"fast", "speed velocity", true},
    {"quick", "speed velocity", true}, {"slow", "speed velocity", false},
    {"recent", "@date", true},     {"new", "@date", true},        {"late", "@date", true},
    {"last", "@date", true},       {"early", "@date", false},     {"first", "@date", false},
    {"old", "@age", true},         {"elderly", "@age", true},     {"young", "@age", false},
    {"populated", "population inhabitants residents", true}, {"populous", "population inhabitants residents", true},
};

// Cuts at spaces. Runs of spaces and spaces at either end yield no empty words, and an empty text
// yields an empty list.
std::vector<std::string> split(const char* text) {
    std::vector<std::string> out;
    std::string word;
    for (const char* c = text; *c; ++c) {
        if (*c == ' ') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

std::string upper(const std::string& s) {
    std::string out = s;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char holding a non-ASCII byte may have.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Looks for the fragments anywhere in the type, in any case, so "varchar(80)" counts through CHAR
// and "String" through STR. An empty type gives false, and callers rely on that to let columns of
// unknown type through.
bool is_text_type(const std::string& type) {
    std::string t = upper(type);
    for (const char* p : {"CHAR", "TEXT", "STR", "CLOB", "ENUM", "UUID", "JSON"})
        if (t.find(p) != std::string::npos) return true;
    return false;
}

// A plural read as its singular ("names", "capacities", "boxes").
std::string singular(const std::string& w) {
    // The length test keeps short words out of this rule: "ties" falls through to the next one and
    // becomes "tie", not "ty".
    if (w.size() > 4 && w.compare(w.size() - 3, 3, "ies") == 0) return w.substr(0, w.size() - 3) + "y";
    // A double s is left alone, so "mass" and "class" keep their ending.
    if (w.size() > 3 && w.back() == 's' && w[w.size() - 2] != 's') return w.substr(0, w.size() - 1);
    return w;
}

// The arguments are not interchangeable: only `word`, taken from a column, is made singular or
// allowed to run on past the other.
bool word_is(const std::string& word, const std::string& wanted) {
    if (word == wanted || singular(word) == wanted) return true;
    // A longer word counts if it begins with the wanted one, as "weightkg" does for "weight".
    // Wanted words under four letters must match whole or as a plural, otherwise "age" would be
    // found in "agent" and "km" in any word starting with those letters.
    return wanted.size() >= 4 && word.size() > wanted.size() && word.compare(0, wanted.size(), wanted) == 0;
}

bool has_word(const std::vector<std::string>& words, const std::string& wanted) {
    for (const std::string& w : words)
        if (word_is(w, wanted)) return true;
    return false;
}

// Reads the column's name only. The label is not consulted here, unlike in the concept searches of
// measured_by and participle_measured_by.
bool any_word(const Column& c, std::initializer_list<const char*> concepts) {
    std::vector<std::string> words = name_words(c.name);
    for (const char* k : concepts)
        if (has_word(words, k)) return true;
    return false;
}

bool is_birth(const Column& c) { return any_word(c, {"birth", "born", "dob", "birthday", "birthdate"}); }

bool is_year(const Column& c) {
    // A year is kept as a plain number or has no stated type. A DATE column named year_start is
    // therefore no year here, but is still found as a date.
    return !is_date_type(c.type) && !is_text_type(c.type) && any_word(c, {"year"});
}

// The record's main date: its first date that is no birth date, else its first year, else its birth date.
std::string main_date(const std::vector<Column>& columns) {
    for (const Column& c : columns)
        if (is_date_type(c.type) && !is_birth(c)) return c.name;
    for (const Column& c : columns)
        if (is_year(c)) return c.name;
    // Any date still left here is a birth date, since the first loop would have returned any
    // other.
    for (const Column& c : columns)
        if (is_date_type(c.type)) return c.name;
    // An empty name means that there is no date at all; callers must test for it before building a
    // Measured.
    return "";
}

}  // namespace

// Breaks a name at separators and at changes of case, and lowers every letter: "max_load_kg" and
// "maxLoadKg" both give max, load, kg. The word lists in this file are lower case because they are
// compared with these results.
std::vector<std::string> name_words(const std::string& name) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        // Skipping empty words lets doubled or leading separators, as in "_max__load", pass
        // without leaving gaps in the list.
        if (!word.empty()) out.push_back(word);
        word.clear();
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '_' || c == ' ' || c == '-' || c == '.') {
            flush();
            continue;
        }
        if (std::isupper(c) && !word.empty()) {
            // Reading the character before is within bounds: `word` is not empty, so at least one
            // character has already been taken.
            unsigned char before = static_cast<unsigned char>(name[i - 1]);
            bool next_lower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
            // A capital starts a new word after a small letter or a digit. Within a run of
            // capitals it does so only when a small letter follows, so "HTTPServer" gives http,
            // server, while the KG of "weightKG" stays in one piece.
            if (std::islower(before) || std::isdigit(before) || (std::isupper(before) && next_lower)) flush();
        }
        word += static_cast<char>(std::tolower(c));
    }
    flush();
    return out;
}

bool is_date_type(const std::string& type) {
    std::string t = upper(type);
    // DATE and TIMESTAMP must open the type, which admits "timestamp with time zone"; DATETIME may
    // stand anywhere, as in SMALLDATETIME. A bare TIME is not a date.
    return t.rfind("DATE", 0) == 0 || t.rfind("TIMESTAMP", 0) == 0 || t.find("DATETIME") != std::string::npos;
}

bool is_numeric_type(const std::string& type) {
    std::string t = upper(type);
    for (const char* p : {"INT", "REAL", "NUM", "DEC", "FLOAT", "DOUB", "MONEY"})
        if (t.find(p) != std::string::npos) return true;
    return false;
}

// Expects the base form in lower case, "heavy" and not "heaviest", as the table is compared
// exactly. Returns nothing both for an adjective missing from the table and for one that no column
// can measure.
std::optional<Measured> measured_by(const std::string& adjective, const std::vector<Column>& columns) {
    const Adjective* found = nullptr;
    for (const Adjective& a : kAdjectives)
        if (adjective == a.lemma) found = &a;
    if (!found) return std::nullopt;
    std::string concepts = found->concepts;
    if (concepts == "@age") {
        // The oldest person was born first, or has the highest age; an old thing has the earliest date.
        for (const Column& c : columns)
            if (is_date_type(c.type) && is_birth(c)) return Measured{c.name, !found->descending};
        // An age grows with its adjective, so here the table's order stands. This is tried only
        // after a birth date was looked for.
        for (const Column& c : columns)
            if (!is_text_type(c.type) && any_word(c, {"age"})) return Measured{c.name, found->descending};
        std::string date = main_date(columns);
        if (date.empty()) return std::nullopt;
        return Measured{date, !found->descending};
    }
    if (concepts == "@date") {
        std::string date = main_date(columns);
        if (date.empty()) return std::nullopt;
        return Measured{date, found->descending};
    }
    // Words outside, columns inside: the ranking of the words decides before the order of the
    // columns. For "large" over columns area and capacity, capacity wins even if area comes first.
    for (const std::string& wanted : split(found->concepts))
        for (const Column& c : columns) {
            // A measure is a number: text and date attributes measure nothing (an unknown type may).
            if (!c.type.empty() && (is_text_type(c.type) || is_date_type(c.type))) continue;
            std::vector<std::string> words = name_words(c.name);
            // Words of the label join those of the name, so a column with a cryptic name can still
            // be found; the result carries the name all the same.
            if (!c.label.empty())
                for (const std::string& w : name_words(c.label)) words.push_back(w);
            if (has_word(words, wanted)) return Measured{c.name, found->descending};
        }
    return std::nullopt;
}

// Reads pairs such as "best paid" or "longest serving". The adverb sets the direction and the
// participle selects the columns to search; if either is unknown, nothing is returned.
std::optional<Measured> participle_measured_by(const std::string& adverb, const std::string& participle,
                                               const std::vector<Column>& columns) {
    static const char* const kHigh[] = {"best", "highest", "top", "most", "greatest", "longest", "better"};
    static const char* const kLow[] = {"worst", "lowest", "least", "shortest", "bottom"};
    int direction = 0;
    for (const char* w : kHigh)
        if (adverb == w) direction = 1;
    for (const char* w : kLow)
        if (adverb == w) direction = -1;
    if (direction == 0) return std::nullopt;
    auto is = [&](std::initializer_list<const char*> forms) {
        for (const char* f : forms)
            if (participle == f) return true;
        return false;
    };
    // Serving, employed, working or a member for long: the start of it came first.
    if (is({"serving", "served", "employed", "working", "standing", "tenured", "established", "running"})) {
        for (const Column& c : columns)
            if (is_date_type(c.type) && !is_birth(c) &&
                any_word(c, {"hire", "hired", "start", "started", "joined", "join", "since", "employed", "member",
                             "founded", "established", "opened"}))
                return Measured{c.name, direction < 0};
        // Only when no date column fits is a numeric year tried, such as founded_year, under the
        // same reversed order.
        for (const Column& c : columns)
            if (is_year(c) && any_word(c, {"founded", "established", "start", "joined", "since", "opened"}))
                return Measured{c.name, direction < 0};
        std::string date = main_date(columns);
        if (date.empty()) return std::nullopt;
        return Measured{date, direction < 0};
    }
    const char* concepts = nullptr;
    if (is({"paid", "compensated", "remunerated", "earning"}))
        concepts = "salary wage pay income earnings compensation remuneration";
    else if (is({"rated", "reviewed", "ranked", "scored"}))
        concepts = "rating rate score stars grade rank ranking";
    else if (is({"priced", "valued"}))
        concepts = kMoney;
    if (!concepts) return std::nullopt;
    for (const std::string& wanted : split(concepts))
        for (const Column& c : columns) {
            if (!c.type.empty() && (is_text_type(c.type) || is_date_type(c.type))) continue;
            std::vector<std::string> words = name_words(c.name);
            if (!c.label.empty())
                for (const std::string& w : name_words(c.label)) words.push_back(w);
            if (has_word(words, wanted)) {
                // A rank's first is its lowest number.
                bool rank = wanted == "rank" || wanted == "ranking";
                // "Highest ranked" has direction 1 and gives ascending order on a rank column,
                // putting 1 before 2; "highest rated" on a stars column gives descending order,
                // putting 5 before 4.
                return Measured{c.name, rank ? direction < 0 : direction > 0};
            }
        }
    return std::nullopt;
}

// Gives a direction without looking at any column: 1 for highest first, -1 for lowest first, 0 for
// an unknown word. "New" and "young" are 1 and "old" is -1, which fits dates; on an age column
// measured_by orders "old" the other way.
int superlative_direction(const std::string& adjective) {
    static const char* const kHigh[] = {"large", "big", "high", "great", "long", "heavy", "late", "new",
                                        "recent", "expensive", "costly", "tall", "fast", "wide", "deep",
                                        "many", "much", "most", "max", "maximum", "top", "huge", "young", "last"};
    static const char* const kLow[] = {"small", "little", "low", "short", "light", "early", "old", "cheap",
                                       "few", "least", "min", "minimum", "slow", "narrow", "shallow", "tiny",
                                       "first"};
    for (const char* w : kHigh)
        if (adjective == w) return 1;
    for (const char* w : kLow)
        if (adjective == w) return -1;
    return 0;
}

// Finds the date a verb points to: "founded" leads to founded_on, or to a numeric founded_year.
// Returns the first such column in the given order, or an empty string.
std::string date_named_by_verb(const std::string& lemma, const std::string& text, const std::vector<Column>& columns) {
    std::vector<std::string> forms{lemma, text};
    // The verb's own forms do not occur in a name like birth_date, so the noun is added.
    if (text == "born" || lemma == "bear") forms.push_back("birth");
    for (const Column& c : columns) {
        if (!is_date_type(c.type) && !is_year(c)) continue;
        std::vector<std::string> words = name_words(c.name);
        for (const std::string& f : forms)
            if (!f.empty() && std::find(words.begin(), words.end(), f) != words.end()) return c.name;
    }
    return "";
}

// Matches the start of `words` to a column and reports in `used` how many words that took, so the
// caller can go on after them. `used` stays 0 when the result is empty. The words should be in
// lower case, as column names are lowered before comparison.
std::string attribute_of_words(const std::vector<std::string>& words, const std::vector<Column>& columns,
                               std::size_t& used) {
    used = 0;
    // Both sides go through this same function, so an odd singular does no harm as long as it
    // comes out alike on each side. Sorting is what makes the order of the words irrelevant.
    auto normal = [](std::vector<std::string> ws) {
        for (std::string& w : ws) w = singular(w);
        std::sort(ws.begin(), ws.end());
        return ws;
    };
    std::size_t longest = std::min<std::size_t>(words.size(), 4);
    // The words as a whole name an attribute, in any order.
    for (std::size_t n = longest; n >= 1; --n) {
        std::vector<std::string> span = normal(std::vector<std::string>(words.begin(), words.begin() + n));
        std::string joined;
        for (std::size_t i = 0; i < n; ++i) joined += words[i];
        for (const Column& c : columns) {
            std::vector<std::string> spellings{c.name};
            if (!c.label.empty()) spellings.push_back(c.label);
            for (const std::string& s : spellings) {
                std::vector<std::string> own = name_words(s);
                std::string squeezed;
                for (const std::string& w : own) squeezed += w;
                // The squeezed form catches compounds split differently: "zip code" joins to
                // "zipcode" and meets a column zipcode, which name_words leaves as one word.
                if (normal(own) == span || squeezed == joined) {
                    used = n;
                    return c.name;
                }
            }
        }
    }
    // Else the words begin the name of exactly one attribute that adds one word more (a unit: "weight"
    // for weight_kg, "max load" for max_load_kg).
    for (std::size_t n = longest; n >= 1; --n) {
        std::string found;
        int matches = 0;
        for (const Column& c : columns) {
            std::vector<std::string> own = name_words(c.name);
            if (own.size() != n + 1) continue;
            bool prefix = true;
            for (std::size_t i = 0; i < n && prefix; ++i) prefix = singular(own[i]) == singular(words[i]);
            if (prefix) {
                found = c.name;
                ++matches;
            }
        }
        // Two candidates, such as weight_kg and weight_lb for "weight", are ambiguous, so neither
        // is chosen and a shorter span is tried.
        if (matches == 1) {
            used = n;
            return found;
        }
    }
    return "";
}

// Finds the one name that contains all the words, in any order, and at least one word more. "load"
// finds max_load, but "name" finds nothing when both first_name and last_name are present.
std::string name_holding_words(const std::vector<std::string>& words, const std::vector<std::string>& names) {
    if (words.empty()) return "";
    std::string found;
    for (const std::string& name : names) {
        // A repeat of the name already found is no second candidate; without this, a list with
        // duplicates would be taken as ambiguous.
        if (name == found) continue;
        std::vector<std::string> own = name_words(name);
        if (own.size() <= words.size()) continue;
        bool all = true;
        for (const std::string& w : words) {
            bool held = false;
            for (const std::string& o : own) held = held || singular(o) == singular(w);
            all = all && held;
        }
        if (!all) continue;
        if (!found.empty()) return "";
        found = name;
    }
    return found;
}

// Returns 1 for descending, -1 for ascending and 0 when no word tells.
int order_direction(const std::vector<std::string>& words) {
    static const char* const kDown[] = {"descending", "desc", "decreasing", "reverse", "reversed", "downward"};
    static const char* const kUp[] = {"ascending", "asc", "increasing", "upward"};
    static const char* const kHighFirst[] = {"highest", "largest", "biggest", "greatest", "most", "newest",
                                             "latest", "last", "recent", "max", "maximum", "top", "z", "longest",
                                             "heaviest", "youngest"};
    static const char* const kLowFirst[] = {"lowest", "smallest", "least", "fewest", "oldest", "earliest",
                                            "first", "min", "minimum", "a", "shortest", "lightest", "cheapest"};
    auto in = [](const std::string& w, const auto& list) {
        for (const char* x : list)
            if (w == x) return true;
        return false;
    };
    // An explicit order word anywhere outranks the superlatives, hence a full pass of its own:
    // "oldest descending" gives 1, although "oldest" alone gives -1.
    for (const std::string& w : words) {
        if (in(w, kDown)) return 1;
        if (in(w, kUp)) return -1;
    }
    // Here the first telling word decides: "latest first" gives 1 through "latest", "z to a" gives
    // 1 and "a to z" gives -1.
    for (const std::string& w : words) {
        if (in(w, kHighFirst)) return 1;
        if (in(w, kLowFirst)) return -1;
    }
    return 0;
}

}  // namespace kestrum::ostrin::measures
