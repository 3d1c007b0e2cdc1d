// The LLM-free native-syntax sentence: random recognised vocabulary (action, chart type, limit operand),
// the first recognised word for each grammar connector (English as the last resort), the entity's related
// entities and fields, assembled in the parser's sentence shape.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "synonyms.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// The synonyms of each (term, keyword type) pair of a locale's table, in file order, with the English
// table standing in for a pair the locale lacks (read once, when first needed).
class Vocabulary {
public:
    Vocabulary(const py::object& table, std::string locale) : locale_(std::move(locale)), local_(read_synonyms(table)) {}

    // A pair missing from the locale's table, or present with no synonyms, falls back to the
    // English table; a pair unknown there too gives an empty list. For "en" there is nothing
    // further to consult.
    std::vector<std::string> candidates(const std::string& term, const std::string& kind) {
        // The separator keeps pairs apart, as ("ab", "c") and ("a", "bc") would otherwise share a
        // key. It has to agree with the keys that read_synonyms builds.
        const std::string key = term + '\x1f' + kind;
        if (auto hit = local_->synonyms.find(key); hit != local_->synonyms.end() && !hit->second.empty()) {
            return hit->second;
        }
        if (locale_ == "en") return {};
        if (!english_) english_ = read_synonyms(own("_load_synonyms_df")("en"));
        if (auto hit = english_->synonyms.find(key); hit != english_->synonyms.end()) return hit->second;
        return {};
    }

    // The distinct terms of a keyword type in the locale's own table, in order of first appearance.
    std::vector<std::string> terms(const std::string& kind) const {
        // There is no English fallback here, unlike in candidates, so a locale without chart types
        // yields an empty list and a sentence without a chart word.
        auto hit = local_->terms.find(kind);
        return hit == local_->terms.end() ? std::vector<std::string>{} : hit->second;
    }

private:
    std::string locale_;
    std::shared_ptr<const SynonymTable> local_;
    std::shared_ptr<const SynonymTable> english_;
};

py::list to_list(const std::vector<std::string>& values) {
    py::list out;
    for (const std::string& value : values) out.append(py::str(value));
    return out;
}

// Python's shared random generator makes the draws, so with the same inputs random.seed makes them
// repeatable.
py::object random_module() { return own("random"); }

std::optional<std::string> random_pick(const std::vector<std::string>& candidates) {
    // random.choice raises IndexError on an empty sequence, so emptiness is reported as nullopt
    // and the caller picks a substitute.
    if (candidates.empty()) return std::nullopt;
    return random_module().attr("choice")(to_list(candidates)).cast<std::string>();
}

std::string first_or(const std::vector<std::string>& candidates, const std::string& fallback) {
    return candidates.empty() ? fallback : candidates.front();
}

// Plural rules look at last letters, and a letter such as "ñ" takes two bytes in UTF-8, so the
// text is handled as whole code points. The caller must pass a str.
std::u32string code_points(const py::handle& text) {
    Py_UCS4* copy = PyUnicode_AsUCS4Copy(text.ptr());
    if (!copy) throw py::error_already_set();
    std::u32string out(reinterpret_cast<char32_t*>(copy), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(copy);
    return out;
}

py::str from_code_points(const std::u32string& text) {
    PyObject* out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

// Letters are judged by Unicode, so "ñ" passes while digits, underscores and hyphens do not. An
// empty word is rejected, which lets pluralized call back() on the word.
bool letters_only(const std::u32string& word) {
    if (word.empty()) return false;
    for (char32_t c : word) {
        if (!Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c))) return false;
    }
    return true;
}

bool ends_with(const std::u32string& text, const std::u32string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool vowel(char32_t c) { return c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u'; }

// Changes the last word and leaves the rest as it was. In English "Sales Order" becomes "Sales
// Orders", "Category" becomes "Categories" and "Box" becomes "Boxes"; in Spanish "Factura" becomes
// "Facturas" and "Proveedor" becomes "Proveedores". A locale other than "es" gets the English
// rules.
std::u32string pluralized(const std::u32string& label, const std::string& locale) {
    if (label.empty()) return label;
    if (label.find(U' ') == std::u32string::npos && !letters_only(label)) return label;
    const size_t cut = label.rfind(U' ');
    const size_t start = cut == std::u32string::npos ? 0 : cut + 1;
    std::u32string word = label.substr(start);
    // A last word with a digit or sign, as in "Tier 2", or an empty one after a trailing space
    // returns the label unchanged.
    if (!letters_only(word)) return label;
    std::u32string lower;
    for (char32_t c : word) lower.push_back(static_cast<char32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c))));
    if (locale == "es") {
        word += vowel(lower.back()) ? U"s" : U"es";
    } else if (lower.back() == U'y' && (lower.size() < 2 || !vowel(lower[lower.size() - 2]))) {
        // A y after a consonant turns into ies, as in "City"; after a vowel, as in "Day", it just
        // takes an s. The size test in the condition guards the look at the letter before.
        word.pop_back();
        word += U"ies";
    } else if (ends_with(lower, U"s") || ends_with(lower, U"x") || ends_with(lower, U"z") || ends_with(lower, U"ch") ||
               ends_with(lower, U"sh")) {
        word += U"es";
    } else {
        word += U"s";
    }
    return label.substr(0, start) + word;
}

std::string pluralize_text(const py::object& label, const std::string& locale) {
    return from_code_points(pluralized(code_points(py::str(label)), locale)).cast<std::string>();
}

py::object pluralize_model_label(const py::object& label, const py::object& locale) {
    return from_code_points(pluralized(code_points(py::str(label)), text_of(locale)));
}

// "id" in any case becomes "ID"; a name such as "order_id" is returned unchanged. The show page
// puts the result into its record reference.
py::object pk_field_for_prompt(const py::object& pk_field) {
    if (text_of(pk_field.attr("lower")()) == "id") return pk_field.attr("upper")();
    return pk_field;
}

py::list distinct_terms_for_keyword_type(const py::object& table, const py::object& kind) {
    if (table.is_none()) return py::list();
    Vocabulary vocabulary(table, "en");
    return to_list(vocabulary.terms(text_of(kind)));
}

py::list synonym_candidates(const py::object& table, const py::object& term, const py::object& kind,
                            const py::object& locale) {
    Vocabulary vocabulary(table, text_of(locale));
    return to_list(vocabulary.candidates(text_of(term), text_of(kind)));
}

py::object random_synonym_for_term(const py::object& table, const py::object& term, const py::object& kind,
                                   const py::object& locale) {
    Vocabulary vocabulary(table, text_of(locale));
    auto pick = random_pick(vocabulary.candidates(text_of(term), text_of(kind)));
    if (!pick) return py::none();
    return py::str(*pick);
}

// Taking the first candidate gives the same word on each call, where random_synonym_for_term
// varies it. The fallback is returned when neither the table nor the English one has the pair.
py::object first_synonym_for_term(const py::object& table, const py::object& term, const py::object& kind,
                                  const py::object& locale, const py::object& fallback) {
    Vocabulary vocabulary(table, text_of(locale));
    std::vector<std::string> candidates = vocabulary.candidates(text_of(term), text_of(kind));
    if (candidates.empty()) return fallback;
    return py::str(candidates.front());
}

// Leaves out the names in _TIMESTAMPED_MODEL_FIELD_NAMES unless nothing else remains: created_at
// and status give status alone, while created_at and updated_at together are returned as they
// came.
py::object prefer_non_timestamped_model_columns(const py::object& columns) {
    py::object audit = own("_TIMESTAMPED_MODEL_FIELD_NAMES");
    py::list kept;
    for (py::handle field : columns) {
        if (!truthy(audit.attr("__contains__")(field.attr("name")))) kept.append(field);
    }
    if (py::len(kept) > 0) return std::move(kept);
    return columns;
}

// Walks a chain: each pick is drawn from the relations of the pick before, so A may lead to B and
// B to C. It stops at target or at an entity with no new relations, without going back to try
// another branch, so fewer than target may return.
py::list select_related_models_via_forward_chaining(const py::object& start, const py::object& target) {
    py::list selected;
    const long long wanted = py::cast<long long>(target);
    if (wanted <= 0) return selected;
    py::object current = own("_as_identified_entity")(start);
    py::set already;
    // Putting the start entity into the set keeps the walk from returning to it, and adding the
    // picks rules out loops and duplicates. Entities must therefore be hashable.
    already.add(current);
    while (static_cast<long long>(py::len(selected)) < wanted) {
        py::list candidates;
        for (py::handle related : current.attr("related_entities")()) {
            if (!already.contains(related)) candidates.append(related);
        }
        if (py::len(candidates) == 0) break;
        py::object pick = random_module().attr("choice")(candidates);
        selected.append(pick);
        already.add(pick);
        current = pick;
    }
    return selected;
}

// Works on a Python str, so a first letter outside ASCII is raised as a whole, as in "órdenes" to
// "Órdenes". The remainder is lowered, and slices past the end are clipped, so an empty word stays
// empty.
std::string capitalised(const std::string& word) {
    py::str text(word);
    py::object head = text[py::slice(0, 1, 1)];
    py::object rest = text[py::slice(1, static_cast<Py_ssize_t>(py::len(text)) + 1, 1)];
    return text_of(head.attr("upper")()) + text_of(rest.attr("lower")());
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Draws the wording first, then the related entities and fields, and then puts the words in order.
// With the English fallback words a result could be "Query the top 10 Orders and the Status and
// the Amount, grouping the Status, ordering the descending Amount."
py::object build_one_native_syntax_sentence(const py::object& subject, const py::object& locale_arg) {
    py::object entity = own("_as_identified_entity")(subject);
    py::object config = settings();
    const std::string locale = text_of(locale_arg);
    Vocabulary vocabulary(own("_load_synonyms_df")(locale_arg), locale);
    py::object random = random_module();
    py::object translate = own("_");
    auto tr = [&](const char* english) { return text_of(translate(english, "locale"_a = locale_arg)); };

    const std::string action_term = text_of(random.attr("choice")(own("_NATIVE_SUGGESTION_ACTION_TERMS")));
    // The canonical term steers the grammar below and the synonym is what the reader sees. Testing
    // the synonym for "chart" would miss translated words.
    const std::string action_word =
        random_pick(vocabulary.candidates(action_term, "action_to_execute")).value_or(action_term);

    std::optional<std::string> chart_word;
    if (action_term == "chart") {
        std::vector<std::string> chart_terms = vocabulary.terms("chart_type");
        if (!chart_terms.empty()) {
            const std::string chart_term = *random_pick(chart_terms);
            chart_word = random_pick(vocabulary.candidates(chart_term, "chart_type")).value_or(chart_term);
        }
    }

    std::optional<std::string> limit_word;
    bool descending = true;
    const double probability = setting_float(config, "kelvane_limit_operand_probability", 0.3);
    // random() lies in [0, 1), so a probability of 0 never adds a limit, 1 always does if the
    // locale has limit terms, and the default 0.3 does so in about three of ten sentences.
    if (random.attr("random")().cast<double>() < probability) {
        std::vector<std::string> limit_terms = vocabulary.terms("limit_operand");
        if (!limit_terms.empty()) {
            const std::string limit_term = *random_pick(limit_terms);
            limit_word = random_pick(vocabulary.candidates(limit_term, "limit_operand")).value_or(limit_term);
            // The direction depends on the canonical term, not on the synonym drawn; a term
            // outside the set orders ascending.
            descending = truthy(own("_DESCENDING_LIMIT_TERMS").attr("__contains__")(limit_term));
        }
    }

    py::object max_related = setting_int(config, "native_maximum_related_models_to_suggest", 2);
    // randint includes both ends, so the default maximum of 2 asks for 0, 1 or 2 related entities.
    py::object drawn = random.attr("randint")(0, max_related);
    py::list related = select_related_models_via_forward_chaining(entity, drawn);

    py::object max_categorical = setting_int(config, "native_maximum_models_categorical_fields_to_suggest", 2);
    py::object max_numeric = setting_int(config, "native_maximum_models_numeric_fields_to_suggest", 2);
    py::object builtins_min = py::module_::import("builtins").attr("min");

    std::vector<std::string> categorical_labels, numeric_labels;
    auto take = [&](const py::object& fields, const py::object& cap, std::vector<std::string>& labels) {
        py::object pool = prefer_non_timestamped_model_columns(fields);
        // random.sample raises ValueError when asked for more than the pool holds, hence the
        // minimum.
        py::object k = builtins_min(py::len(pool), cap);
        for (py::handle field : random.attr("sample")(pool, k)) {
            std::string label = text_of(field.attr("label")(locale_arg));
            // Two entities can have fields with the same label; it is kept once. The caps apply
            // per entity, so two related entities and a cap of 2 allow up to 6 labels of one kind.
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
        }
    };
    py::list chain;
    chain.append(entity);
    for (py::handle e : related) chain.append(e);
    for (py::handle e : chain) {
        take(e.attr("categorical_fields")(), max_categorical, categorical_labels);
        take(e.attr("numeric_fields")(), max_numeric, numeric_labels);
    }
    // With nothing to mention besides the entity itself, None tells the caller to skip this
    // sentence.
    if (categorical_labels.empty() && numeric_labels.empty() && py::len(related) == 0) return py::none();

    const std::string conjunction =
        first_or(vocabulary.candidates("and", "conjunction_operand"), text_of(own("_FALLBACK_CONJUNCTION")));
    const std::string the = tr("the");
    const std::string all = tr("all");
    const std::string model_label = pluralize_text(entity.attr("label")(locale_arg), locale);
    std::vector<std::string> mentions;
    for (py::handle e : related) mentions.push_back(pluralize_text(e.attr("label")(locale_arg), locale));
    mentions.insert(mentions.end(), categorical_labels.begin(), categorical_labels.end());
    mentions.insert(mentions.end(), numeric_labels.begin(), numeric_labels.end());
    std::vector<std::string> and_parts;
    for (const std::string& mention : mentions) and_parts.push_back(conjunction + " " + the + " " + mention);
    const std::string and_clause = joined(and_parts, " ");
    // The limit phrase has a fixed count of ten: "top 10 Orders" against plain "Orders".
    const std::string quantifier = limit_word ? *limit_word + " 10 " + model_label : model_label;
    const std::string action = capitalised(action_word);

    std::string sentence;
    if (action_term == "chart" && chart_word) {
        const std::string chart_noun =
            first_or(vocabulary.candidates("chart_modifier", "object_modifier"), text_of(own("_FALLBACK_CHART_NOUN")));
        std::string leading;
        if (limit_word) {
            leading = mentions.empty() ? tr("of the") : tr("for the");
        } else {
            leading = (mentions.empty() ? tr("of all") : tr("for all")) + " " + the;
        }
        // For example "Chart a bar chart for all the Orders" without a limit, and "Chart a bar
        // chart for the top 10 Orders" with one.
        sentence = action + " " + tr("a") + " " + *chart_word + " " + chart_noun + " " + leading + " " + quantifier;
    } else {
        // "all" and a limit exclude each other: "Query all the Orders" or "Query the top 10
        // Orders".
        const std::string leading = limit_word ? the : all + " " + the;
        sentence = action + " " + leading + " " + quantifier;
    }
    if (!and_clause.empty()) sentence += " " + and_clause;

    std::vector<std::string> clauses;
    const std::string link = " " + conjunction + " " + the + " ";
    if (!categorical_labels.empty()) {
        const std::string group_word =
            first_or(vocabulary.candidates("group", "group_type"), text_of(own("_FALLBACK_GROUP_WORD")));
        clauses.push_back(group_word + " " + the + " " + joined(categorical_labels, link));
    }
    // An ordering clause appears just with a limit and a numeric field to rank by. The direction
    // word is repeated for each label: "ordering the descending Amount and the descending Tax".
    if (limit_word && !numeric_labels.empty()) {
        const std::string ordering =
            first_or(vocabulary.candidates("order", "order_type"), text_of(own("_FALLBACK_ORDERING_VERB")));
        const char* direction_key = descending ? "descending" : "ascending";
        const std::string direction = first_or(vocabulary.candidates(direction_key, "order_type"),
                                               text_of(own("_FALLBACK_DIRECTION_WORD")[py::str(direction_key)]));
        std::vector<std::string> ordered;
        for (const std::string& label : numeric_labels) ordered.push_back(direction + " " + label);
        clauses.push_back(ordering + " " + the + " " + joined(ordered, link));
    }
    if (!clauses.empty()) sentence += ", " + joined(clauses, ", ");
    return py::str(sentence + ".");
}

}  // namespace

void bind_sentences(py::module_& m) {
    m.def("_pk_field_for_prompt", &pk_field_for_prompt, py::arg("pk_field"));
    // The sentence builder's action terms and fallback words stand between the key-field and plural helpers.
    m.attr("_NATIVE_SUGGESTION_ACTION_TERMS") = py::make_tuple("query", "chart", "summarize");
    py::set descending;
    for (const char* term : {"first", "top", "better"}) descending.add(py::str(term));
    m.attr("_DESCENDING_LIMIT_TERMS") = descending;
    m.attr("_FALLBACK_GROUP_WORD") = "grouping";
    m.attr("_FALLBACK_ORDERING_VERB") = "ordering";
    py::dict directions;
    // The keys are the two literals the builder uses for lookup; the values are what appears when
    // no synonym exists.
    directions["descending"] = "descending";
    directions["ascending"] = "ascending";
    m.attr("_FALLBACK_DIRECTION_WORD") = directions;
    m.attr("_FALLBACK_CONJUNCTION") = "and";
    m.attr("_FALLBACK_CHART_NOUN") = "chart";
    m.def("_pluralize_model_label", &pluralize_model_label, py::arg("label"), py::arg("locale"));
    m.def("_distinct_terms_for_keyword_type", &distinct_terms_for_keyword_type, py::arg("synonyms_df"),
          py::arg("keyword_type"));
    m.def("_synonym_candidates", &synonym_candidates, py::arg("synonyms_df"), py::arg("term"), py::arg("keyword_type"),
          py::arg("locale"));
    m.def("_random_synonym_for_term", &random_synonym_for_term, py::arg("synonyms_df"), py::arg("term"),
          py::arg("keyword_type"), py::arg("locale"));
    m.def("_first_synonym_for_term", &first_synonym_for_term, py::arg("synonyms_df"), py::arg("term"),
          py::arg("keyword_type"), py::arg("locale"), py::arg("fallback"));
    py::set audit;
    audit.add(py::str("created_at"));
    audit.add(py::str("updated_at"));
    m.attr("_TIMESTAMPED_MODEL_FIELD_NAMES") = audit;
    m.def("_prefer_non_timestamped_model_columns", &prefer_non_timestamped_model_columns, py::arg("columns"));
    m.def("_select_related_models_via_forward_chaining", &select_related_models_via_forward_chaining,
          py::arg("model_cls_or_entity"), py::arg("target_count"));
    m.def("_build_one_native_syntax_sentence", &build_one_native_syntax_sentence, py::arg("model_cls_or_entity"),
          py::arg("locale"));
}

}  // namespace kestrum::kelvane
