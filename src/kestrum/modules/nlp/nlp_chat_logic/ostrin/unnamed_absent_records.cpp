// "the names of people that are not poker players", "the singers who are not members of any band": records
// of an entity type that the sentence names right after a negation ("not", "never", "no", "without"),
// though the parse kept no element of them, are records the ones asked for have none of, when they sit on
// the many side of those: NOT EXISTS over the relation's key columns.
#include <set>
#include <string>
#include <vector>

#include "compose_helpers.hpp"
#include "measures.hpp"
#include "schema_index.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

namespace {

bool same_noun(const std::string& name_word, const std::string& said) {
    return said == name_word || said == name_word + "s" || said == name_word + "es" ||
           (name_word.size() > 2 && name_word.back() == 'y' && said == name_word.substr(0, name_word.size() - 1) + "ies") ||
           (name_word == "person" && said == "people");
}

}  // namespace

std::string records_absent_though_unmatched(QueryParser& p, const py::object& subjects, const py::object& objects) {
    if (!PyUnicode_Check(p.original_sentence_text.ptr())) return "";
    SchemaIndex* index = schema_index(p);
    if (!index || !index->has_columns || !index->has_cardinality || index->relations != p.schema_relations.ptr()) return "";
    std::string head;
    std::set<std::string> read;
    for_each_named_entity(subjects, objects, [&](py::handle, const std::string& n) {
        if (head.empty()) head = n;
        read.insert(n);
    });
    if (head.empty()) return "";
    const std::vector<std::string> words = lowered_words_of(text(p.original_sentence_text));
    static const std::set<std::string> kNegation = {"not", "never", "no", "without"};
    static const std::set<std::string> kContracted = {"don", "doesn", "didn", "aren", "isn", "wasn", "weren", "haven", "hasn"};
    static const std::set<std::string> kBetween = {"a", "an", "any", "the", "one", "single", "be", "been", "being"};
    // The entity types named right after a negation, by the words of their names (the last one singular
    // or plural).
    std::vector<std::string> named;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool negation = kNegation.count(words[i]) || (words[i] == "t" && i > 0 && kContracted.count(words[i - 1]));
        if (!negation) continue;
        std::size_t k = i + 1;
        while (k < words.size() && k <= i + 3 && kBetween.count(words[k])) ++k;
        for (const auto& [type, table] : index->type_table) {
            if (read.count(type)) continue;
            for (const std::string& name : {type, table}) {
                const std::vector<std::string> parts = measures::name_words(name);
                if (parts.empty() || k + parts.size() > words.size()) continue;
                bool all = true;
                for (std::size_t j = 0; j < parts.size() && all; ++j)
                    all = j + 1 < parts.size() ? words[k + j] == parts[j] : same_noun(parts[j], words[k + j]);
                // The noun ends there ("poker players", not "poker player earnings").
                static const std::set<std::string> kFollowers = {"in", "of", "at", "for", "by", "with", "and", "or",
                                                                 "who", "that", "which", "from", "on", "to"};
                if (all && k + parts.size() < words.size()) all = kFollowers.count(words[k + parts.size()]) > 0;
                if (all && std::find(named.begin(), named.end(), type) == named.end()) named.push_back(type);
            }
        }
    }
    if (named.empty()) return "";
    py::object types = p.schema_entity_types;
    const std::string H = entity_table(p, types, py::str(head));
    if (H.empty()) return "";
    std::string conditions;
    Logger log;
    for (const std::string& other : named) {
        if (other == head) continue;
        const std::string O_ = entity_table(p, types, py::str(other));
        if (O_.empty()) continue;
        std::vector<std::string> from, to;
        if (!index->many_side_keys(other, head, from, to)) continue;
        std::string pairs;
        for (std::size_t i = 0; i < from.size(); ++i)
            pairs += std::string(i ? " AND " : "") + quote(p, O_) + "." + quote(p, from[i]) + " = " + quote(p, H) + "." +
                     quote(p, to[i]);
        conditions += std::string(conditions.empty() ? "" : " AND ") + "NOT EXISTS (SELECT 1 FROM " + quote(p, O_) +
                      " WHERE " + pairs + ")";
    }
    if (!conditions.empty()) log(1.5, "records named after a negation the parse kept no element of:", py::str(conditions));
    return conditions;
}

}  // namespace kestrum::ostrin::steps
