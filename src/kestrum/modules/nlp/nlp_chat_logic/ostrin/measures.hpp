#pragma once
// What an ordering word measures, over plain copies of an entity type's attribute rows: the attribute an
// adjective implies ("expensive": a price or cost, "heavy": a weight, "recent": the record's main date,
// "old": a birth date or an age), the direction a superlative or an order phrase asks, and the attribute a
// phrase of several words names as a whole ("hire date", "year built"). No Python here.
#include <optional>
#include <string>
#include <vector>

namespace kestrum::ostrin::measures {

struct Column {
    std::string name;   // the schema's spelling
    std::string label;  // the attribute's label, or empty
    std::string type;   // the stored type's text, or empty when unknown
};

struct Measured {
    std::string attribute;
    bool descending = true;
};

// The lower-cased words of a schema name or label: split at underscores, spaces, hyphens and
// lower-to-upper case changes ("UnitPrice", "weight_kg", "HireDate").
std::vector<std::string> name_words(const std::string& name);

bool is_date_type(const std::string& type);
bool is_numeric_type(const std::string& type);

// The attribute among `columns` that an adjective (its lemma, lower-cased) implies, with the direction its
// superlative orders by ("cheapest": the price, lowest first). Empty when the word measures nothing the
// entity type has.
std::optional<Measured> measured_by(const std::string& adjective, const std::vector<Column>& columns);

// The attribute a participle under a superlative adverb measures ("best paid": a salary or wage,
// highest first; "top-rated": a rating or score; "longest-serving": the earliest start or hire date;
// "lowest priced": a price, lowest first). `adverb` and `participle` as written, lower-cased. Empty when
// the participle measures nothing the entity type has.
std::optional<Measured> participle_measured_by(const std::string& adverb, const std::string& participle,
                                               const std::vector<Column>& columns);

// The direction a superlative adjective asks of an attribute the sentence names itself ("the largest
// capacity": highest first, "the smallest capacity": lowest first); 0 when the word is no such adjective.
int superlative_direction(const std::string& adjective);

// The date attribute a verb names ("hired": hire_date, "shipped": shipped_on, "born": birth_date): a date
// column one of whose words is the verb's lemma or its past form.
std::string date_named_by_verb(const std::string& lemma, const std::string& text, const std::vector<Column>& columns);

// The attribute the first words of `words` name as a whole (name or label, the words in any order, a
// plural read as its singular); the longest such run wins. Sets `used` to the number of words taken.
std::string attribute_of_words(const std::vector<std::string>& words, const std::vector<Column>& columns,
                               std::size_t& used);

// The one name among `names` (schema spellings; equal spellings count once) whose words hold every word
// of `words` and at least one word more ("area" of SurfaceArea, "expectancy" of LifeExpectancy, "staff"
// of Num_of_Staff), a plural read as its singular. Empty when none or several do.
std::string name_holding_words(const std::vector<std::string>& words, const std::vector<std::string>& names);

// The direction the words after an ordered attribute ask ("descending", "desc", "in descending order",
// "from highest to lowest", "newest first"): +1 highest first, -1 lowest first, 0 when they ask none.
int order_direction(const std::vector<std::string>& words);

}  // namespace kestrum::ostrin::measures
