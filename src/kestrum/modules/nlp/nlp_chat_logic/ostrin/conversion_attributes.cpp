// The SVO-to-SRO conversion pass's reading of the attribute a term names: aggregate words, an attribute
// named by a word or a phrase, counted ("the number of staff") or qualified, of the next entity type,
// and the year and date attributes a year condition is put on.
#include <algorithm>
#include <cctype>

#include "conversion_pass.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin::parse::conversion {

bool Pass::is_aggregate_word(py::handle word) {
    if (!PyUnicode_Check(word.ptr())) return false;
    std::string key;
    bool kept = false;
    if (PyUnicode_CheckExact(word.ptr()) && !log.enabled(2) && is_own("identify_keywords") &&
        is_own("define_keywords") && switch_on("_pass_aggregate_words")) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(word.ptr(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();  // a lone surrogate: asked, not kept
        } else {
            key.assign(utf8, std::size_t(size));
            kept = true;
            auto found = aggregate_words.find(key);
            if (found != aggregate_words.end()) return found->second;
        }
    }
    py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"attribute_aggregate_modifier"}, synonyms_df,
                            py::int_(100));
    const bool aggregate = !nothing(kw[0]);
    if (kept) aggregate_words.emplace(std::move(key), aggregate);
    return aggregate;
}

// The attribute of `entity` that a word names through an attribute row of the synonyms ("expensive"
// for a price, "long" for a duration), else the empty text.
std::string Pass::attribute_named_by(py::handle entity, const std::string& word) {
    if (synonyms_df.is_none() || !py::hasattr(synonyms_df, KS("columns"))) return "";
    py::list terms = synonyms_column(synonyms_df, "term");
    py::list synonyms = synonyms_column(synonyms_df, "synonym");
    py::list types = synonyms_column(synonyms_df, "keyword_type");
    py::object attributes = state("schema_entity_attributes");
    if (attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return "";
    py::list owners = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (!text_is(types[i], "attribute") || !PyUnicode_Check(py::handle(synonyms[i]).ptr()) ||
            py::str(synonyms[i]).attr(KS("lower"))().cast<std::string>() != word)
            continue;
        // The schema's own spelling: a server may fold the names' case.
        std::string term = py::str(terms[i]).attr(KS("lower"))().cast<std::string>();
        for (std::size_t j = 0; j < names.size(); ++j)
            if (equal(owners[j], entity) && PyUnicode_Check(py::handle(names[j]).ptr()) &&
                py::str(names[j]).attr(KS("lower"))().cast<std::string>() == term)
                return py::str(names[j]).cast<std::string>();
    }
    return "";
}

// The attribute of `entity` a phrase names: by name or label with its word breaks as spaces,
// underscores or nothing ("unit price": UnitPrice, "total amount": total_amount), or by a synonyms row.
std::string Pass::attribute_of_phrase(py::handle entity, const std::string& phrase) {
    std::string found = attribute_named_by(entity, phrase);
    if (!found.empty()) return found;
    auto squeezed = [](py::handle v) {
        std::string out;
        if (!PyUnicode_Check(v.ptr())) return out;
        for (char c : py::str(v).attr(KS("lower"))().cast<std::string>())
            if (c != ' ' && c != '_') out += c;
        return out;
    };
    std::string wanted = squeezed(py::str(phrase));
    py::object attributes = state("schema_entity_attributes");
    if (wanted.empty() || attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return "";
    py::list owners = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    bool has_labels = py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_ATTR_NAME_LOCALE"));
    py::list labels = has_labels ? column(attributes, "ENTITY_ATTR_NAME_LOCALE")
                                 : py::list();
    for (std::size_t j = 0; j < names.size(); ++j)
        if (equal(owners[j], entity) &&
            (squeezed(names[j]) == wanted || (j < labels.size() && squeezed(labels[j]) == wanted)))
            return py::str(names[j]).cast<std::string>();
    return "";
}

// "the average unit price of tracks", "the total amount of orders": a term whose "of" governs the next
// object, an entity type the synonyms name, is that entity type's attribute when it has one of that
// name (alone or with the term's modifier words before it), not another entity type's.
// "the average number of staff" over a column Num_of_Staff: a count word whose "of" governs the next
// object names, with that object, the one attribute of the schema called so ("number of staff",
// "num of staff", "staff number"), which the aggregate words before the count word aggregate; no
// count of records. None when no attribute, or more than one, is so called.
py::object Pass::counted_attribute(py::handle svo, std::size_t seq, py::handle term, py::handle token) {
    py::object tokens = get(svo, "object_tokens");
    py::object terms = get(svo, "objects");
    if (token.is_none() || seq + 1 >= length(tokens) || seq + 1 >= length(terms) || !PyUnicode_Check(term.ptr()))
        return py::none();
    static const std::set<std::string> kCount = {"number", "num", "no", "nr", "count"};
    if (!kCount.count(py::str(term).attr(KS("lower"))().cast<std::string>())) return py::none();
    py::object next = tokens[py::int_(seq + 1)];
    py::object next_term = terms[py::int_(seq + 1)];
    if (!PyUnicode_Check(next_term.ptr())) return py::none();
    std::vector<std::string> named = comparisons::name_words(py::str(next_term).cast<std::string>());
    std::vector<std::string> lemma_named = named;
    if (py::hasattr(next, KS("lemma_")) && !lemma_named.empty())
        lemma_named.back() = py::str(next.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
    py::object attributes_table = state("schema_entity_attributes");
    if (named.empty() || attributes_table.is_none() || !py::hasattr(attributes_table, KS("columns"))) return py::none();
    py::list owners = column(attributes_table, "ENTITY_TYPE_NAME");
    py::list names = column(attributes_table, "ENTITY_ATTR_NAME");
    py::object entity = py::none(), attribute = py::none();
    for (std::size_t j = 0; j < names.size(); ++j) {
        if (!PyUnicode_Check(py::handle(names[j]).ptr()) || !PyUnicode_Check(py::handle(owners[j]).ptr())) continue;
        std::vector<std::string> words;
        bool counted = false;
        for (const std::string& w : comparisons::name_words(py::str(names[j]).cast<std::string>())) {
            if (w == "of") continue;
            if (kCount.count(w) && !counted) counted = true;
            else words.push_back(w);
        }
        if (!counted || (words != named && words != lemma_named)) continue;
        if (!entity.is_none()) return py::none();  // more than one attribute so called
        entity = py::reinterpret_borrow<py::object>(owners[j]);
        attribute = py::reinterpret_borrow<py::object>(names[j]);
    }
    // "the maximum number of final tables made" over a column Final_Table_Made: the count word before
    // the name of one attribute, a number itself, is that attribute.
    if (attribute.is_none()) {
        auto singular_words = [](std::vector<std::string> ws) {
            for (std::string& w : ws) {
                if (w.size() > 4 && w.compare(w.size() - 3, 3, "ies") == 0) w = w.substr(0, w.size() - 3) + "y";
                else if (w.size() > 3 && w.back() == 's' && w[w.size() - 2] != 's') w.pop_back();
            }
            return ws;
        };
        // The noun with the words qualifying it ("final tables made": its adjective and participle).
        std::vector<std::string> phrase;
        if (py::hasattr(next, KS("lefts")) && py::hasattr(next, KS("rights"))) {
            for (py::handle left : next.attr(KS("lefts"))) {
                const std::string dep = py::str(get_or(left, "dep_", py::str(""))).cast<std::string>();
                if (dep == "amod" || dep == "compound")
                    phrase.push_back(py::str(left.attr(KS("lower_"))).cast<std::string>());
            }
            phrase.push_back(py::str(next.attr(KS("lower_"))).cast<std::string>());
            for (py::handle right : next.attr(KS("rights")))
                if (text_is(get_or(right, "dep_", py::none()), "acl") && text_is(get_or(right, "tag_", py::none()), "VBN"))
                    phrase.push_back(py::str(right.attr(KS("lower_"))).cast<std::string>());
        }
        const std::vector<std::string> wanted = singular_words(named), qualified = singular_words(phrase);
        for (std::size_t j = 0; j < names.size(); ++j) {
            if (!PyUnicode_Check(py::handle(names[j]).ptr()) || !PyUnicode_Check(py::handle(owners[j]).ptr())) continue;
            const std::vector<std::string> own = singular_words(comparisons::name_words(py::str(names[j]).cast<std::string>()));
            // A noun alone ("the highest number of pages") is left to the aggregate of the next object.
            if (qualified.size() < 2 || qualified == wanted || own != qualified) continue;
            if (!entity.is_none()) return py::none();
            entity = py::reinterpret_borrow<py::object>(owners[j]);
            attribute = py::reinterpret_borrow<py::object>(names[j]);
        }
        bool numeric = false;
        if (!attribute.is_none())
            for (const comparisons::Column& c : bound_columns(entity))
                numeric = numeric || (c.numeric && c.name == py::str(attribute).cast<std::string>());
        if (!numeric) return py::none();
    }
    if (attribute.is_none()) return py::none();
    py::object aggregates = quantity_aggregates(svo, seq, py::str(term).attr(KS("lower"))() + py::str(" of"));
    py::list groups;
    groups.append(copy_list(aggregates));
    py::object owner_var = py::str(entity).attr(KS("upper"))();
    py::object made = attribute_element(entity, owner_var, attribute, groups, term);
    if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
    return made;
}

// "the final tables made", "the maximum final tables made": a noun whose adjectives before it and
// participle after it make, with it, the whole name of one attribute of the schema (Final_Table_Made),
// a plural read as its singular, is that attribute; its other modifier words stay its modifiers (an
// aggregate among them aggregates it). None for any other noun.
py::object Pass::qualified_attribute(py::handle svo, std::size_t seq, py::handle token) {
    if (token.is_none() || !py::hasattr(token, KS("lefts")) || !py::hasattr(token, KS("rights"))) return py::none();
    std::vector<std::string> phrase;
    std::set<std::string> qualifying;
    for (py::handle left : token.attr(KS("lefts"))) {
        const std::string dep = py::str(get_or(left, "dep_", py::str(""))).cast<std::string>();
        if (dep != "amod" && dep != "compound") continue;
        const std::string lower = py::str(left.attr(KS("lower_"))).cast<std::string>();
        phrase.push_back(lower);
        qualifying.insert(lower);
    }
    phrase.push_back(py::str(token.attr(KS("lower_"))).cast<std::string>());
    bool participle = false;
    for (py::handle right : token.attr(KS("rights")))
        if (!participle && text_is(get_or(right, "dep_", py::none()), "acl") && text_is(get_or(right, "tag_", py::none()), "VBN")) {
            phrase.push_back(py::str(right.attr(KS("lower_"))).cast<std::string>());
            participle = true;
        }
    if (!participle || phrase.size() < 3) return py::none();
    auto singular_words = [](std::vector<std::string> ws) {
        for (std::string& w : ws) {
            if (w.size() > 4 && w.compare(w.size() - 3, 3, "ies") == 0) w = w.substr(0, w.size() - 3) + "y";
            else if (w.size() > 3 && w.back() == 's' && w[w.size() - 2] != 's') w.pop_back();
        }
        return ws;
    };
    const std::vector<std::string> wanted = singular_words(phrase);
    py::object table = state("schema_entity_attributes");
    if (table.is_none() || !py::hasattr(table, KS("columns"))) return py::none();
    py::list owners = column(table, "ENTITY_TYPE_NAME");
    py::list names = column(table, "ENTITY_ATTR_NAME");
    py::object entity = py::none(), attribute = py::none();
    for (std::size_t j = 0; j < names.size() && j < owners.size(); ++j) {
        if (!PyUnicode_Check(py::handle(names[j]).ptr()) || !PyUnicode_Check(py::handle(owners[j]).ptr())) continue;
        if (singular_words(comparisons::name_words(py::str(names[j]).cast<std::string>())) != wanted) continue;
        if (!attribute.is_none() && !(equal(owners[j], entity) && equal(names[j], attribute))) return py::none();
        entity = py::reinterpret_borrow<py::object>(owners[j]);
        attribute = py::reinterpret_borrow<py::object>(names[j]);
    }
    if (attribute.is_none()) return py::none();
    py::list groups;
    py::object modifiers = get(svo, "object_modifiers");
    if (length(modifiers) > seq)
        for (py::handle group : modifiers[py::int_(seq)]) {
            if (!PyList_Check(group.ptr())) continue;
            py::list kept;
            for (py::handle w : group)
                if (!(PyUnicode_Check(w.ptr()) && qualifying.count(py::str(w).attr(KS("lower"))().cast<std::string>())))
                    kept.append(w);
            groups.append(kept);
        }
    py::object owner_var = py::str(entity).attr(KS("upper"))();
    py::object made = attribute_element(entity, owner_var, attribute, groups, attribute);
    if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
    return made;
}

py::object Pass::attribute_of_next_entity(py::handle svo, std::size_t seq, py::handle term, py::handle token) {
    py::object tokens = get(svo, "object_tokens");
    py::object terms = get(svo, "objects");
    if (token.is_none() || !py::hasattr(token, KS("children")) || seq + 1 >= length(tokens) ||
        seq + 1 >= length(terms) || !PyUnicode_Check(term.ptr()))
        return py::none();
    py::object next = tokens[py::int_(seq + 1)];
    bool governs_next = false;
    for (py::handle child : token.attr(KS("children"))) {
        if (!text_is(get_or(child, "dep_", py::none()), "prep")) continue;
        for (py::handle grandchild : child.attr(KS("children")))
            governs_next = governs_next || (text_is(get_or(grandchild, "dep_", py::none()), "pobj") &&
                                            py::int_(grandchild.attr(KS("i"))).equal(next.attr(KS("i"))));
    }
    if (!governs_next) return py::none();
    py::list entity_type_only;
    entity_type_only.append("entity_type");
    py::object named = name("determine_schema_name_by_synonym")(" ", terms[py::int_(seq + 1)],
                                                               py::arg("include_keyword_types") = entity_type_only,
                                                               py::arg("synonyms_df") = synonyms_df);
    if (nothing(named)) return py::none();
    // The entity type in this schema's spelling.
    py::object types = state("schema_entity_types");
    if (types.is_none() || !py::hasattr(types, KS("columns"))) return py::none();
    py::object entity = py::none(), entity_var = py::none();
    py::list type_names = column(types, "ENTITY_TYPE_NAME");
    std::string wanted = py::str(named).attr(KS("lower"))().cast<std::string>();
    for (py::handle n : type_names)
        if (PyUnicode_Check(n.ptr()) && py::str(n).attr(KS("lower"))().cast<std::string>() == wanted) {
            entity = py::reinterpret_borrow<py::object>(n);
            break;
        }
    if (entity.is_none()) return py::none();
    py::object modifiers = get(svo, "object_modifiers");
    py::list groups = length(modifiers) > seq ? copy_list(modifiers[py::int_(seq)]) : py::list();
    std::string phrase = py::str(term).attr(KS("lower"))().cast<std::string>();
    std::string attribute = attribute_of_phrase(entity, phrase);
    if (attribute.empty())
        for (py::handle group : groups) {
            if (!PyList_Check(group.ptr())) continue;
            std::string joined_words;
            for (py::handle w : group)
                if (PyUnicode_Check(w.ptr())) joined_words += py::str(w).attr(KS("lower"))().cast<std::string>() + " ";
            attribute = attribute_of_phrase(entity, joined_words + phrase);
            if (!attribute.empty()) break;
        }
    if (attribute.empty()) return py::none();
    py::object owner_var = py::str(entity).attr(KS("upper"))();
    py::str name_(attribute);
    py::object made = attribute_element(entity, owner_var, name_, groups, term);
    if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
    return made;
}

// The date attributes of `entity` (a type's name, the host's, or a reflected type, whose text is its SQL
// name, starting DATE or TIMESTAMP), in schema order.
std::vector<std::string> Pass::date_attributes_of(py::handle entity) {
    std::vector<std::string> out;
    py::object attributes = state("schema_entity_attributes");
    if (attributes.is_none() || !py::hasattr(attributes, KS("columns")) ||
        !py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME")))
        return out;
    py::list owners = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    py::list types = column(attributes, "ATTRIBUTE_TYPE_NAME");
    for (std::size_t j = 0; j < names.size(); ++j) {
        if (!equal(owners[j], entity) || py::handle(types[j]).is_none() || !PyUnicode_Check(py::handle(names[j]).ptr()))
            continue;
        std::string t = native::sql_type_text(types[j]).attr(KS("upper"))().cast<std::string>();
        if (t.rfind("DATE", 0) == 0 || t.rfind("TIMESTAMP", 0) == 0) out.push_back(py::str(names[j]).cast<std::string>());
    }
    return out;
}

// The attribute of `entity` that holds a year as a number or text (a word of its name is "year":
// Year, Open_Year, Year_of_Founded, IndepYear), none when it has no such attribute. Of several, the
// one that names the governing verb ("founded": Year_of_Founded, "opened": Open_Year), else none.
std::string Pass::year_attribute_of(py::handle entity, py::handle governor) {
    py::object attributes = state("schema_entity_attributes");
    if (attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return "";
    py::list owners = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    auto lowered = [](const std::string& t) {
        std::string out;
        for (char c : t) out += char(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    // The words of a name: broken at underscores, spaces and a capital after a small letter.
    auto name_words = [&](const std::string& n) {
        std::vector<std::string> out;
        std::string w;
        for (std::size_t i = 0; i < n.size(); ++i) {
            const char c = n[i];
            const bool brk = c == '_' || c == ' ' || c == '-';
            const bool camel = i > 0 && std::isupper(static_cast<unsigned char>(c)) &&
                               std::islower(static_cast<unsigned char>(n[i - 1]));
            if ((brk || camel) && !w.empty()) {
                out.push_back(lowered(w));
                w.clear();
            }
            if (!brk) w += c;
        }
        if (!w.empty()) out.push_back(lowered(w));
        return out;
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    for (std::size_t j = 0; j < names.size(); ++j) {
        if (!equal(owners[j], entity) || !PyUnicode_Check(py::handle(names[j]).ptr())) continue;
        std::string n = py::str(names[j]).cast<std::string>();
        std::vector<std::string> words = name_words(n);
        if (std::find(words.begin(), words.end(), "year") != words.end()) found.emplace_back(n, words);
    }
    if (found.size() == 1) return found.front().first;
    if (found.empty() || governor.is_none() || !py::hasattr(governor, KS("lemma_"))) return "";
    const std::string lemma = lowered(py::str(governor.attr(KS("lemma_"))).cast<std::string>());
    if (lemma.size() < 3) return "";
    std::string chosen;
    for (const auto& [n, words] : found)
        for (const auto& w : words)
            if (w != "year" && w.size() >= 3 && (w.rfind(lemma, 0) == 0 || lemma.rfind(w, 0) == 0)) {
                if (!chosen.empty() && chosen != n) return "";
                chosen = n;
            }
    return chosen;
}

// A year a preposition governs ("the orders of 2024", "the employees hired after 2020") restricts the
// records before it to that year, or to the years after or before it when the preposition is a
// comparison word. The date compared is the one the governing verb names ("hired": the hire date),
// else the record's first date. The condition becomes an attribute element of two or one bounds.
bool Pass::year_condition(py::handle token, py::handle term) {
    if (token.is_none() || !py::hasattr(token, KS("head")) || !PyUnicode_Check(term.ptr())) return false;
    std::string word = py::str(term).cast<std::string>();
    if (word.size() != 4 || !py::bool_(py::str(term).attr(KS("isdecimal"))())) return false;
    int year = std::stoi(word);
    if (year < 1000 || year > 2999 || !text_is(get_or(token, "dep_", py::none()), "pobj")) return false;
    py::object preposition = token.attr(KS("head"));
    if (!text_is(get_or(preposition, "pos_", py::none()), "ADP")) return false;
    py::object target = !last_object.is_none() ? last_object : last_subject;
    if (target.is_none() || !is_entity_type_element(target)) return false;
    py::object entity = get(target, "schema_entity_type_name");
    py::object governor = preposition.attr(KS("head"));
    std::string attribute;
    if (text_is(get_or(governor, "pos_", py::none()), "VERB")) {
        attribute = attribute_named_by(entity, py::str(governor.attr(KS("text"))).attr(KS("lower"))().cast<std::string>());
        if (attribute.empty())
            attribute = attribute_named_by(entity, py::str(governor.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>());
    }
    if (attribute.empty()) attribute = date_attribute_of(entity);
    // No date: an attribute that holds the year itself ("concerts in 2014": Year, "museums opened after
    // 2010": Open_Year), compared with the year as a number.
    const bool whole_year = attribute.empty();
    if (whole_year) attribute = year_attribute_of(entity, governor);
    if (attribute.empty()) return false;
    py::tuple kw = keywords(locale, py::str(preposition.attr(KS("text"))).attr(KS("lower"))(), {"comparison_operand"},
                            synonyms_df, py::int_(100));
    py::list modifiers;
    if (whole_year) {
        py::list group;
        if (text_is(kw[0], "larger")) group.append(py::str("larger"));
        else if (text_is(kw[0], "smaller")) group.append(py::str("smaller"));
        else group.append(py::str("equal"));
        group.append(py::str(word));
        modifiers.append(group);
    } else {
        auto bound = [](std::initializer_list<const char*> words, int y) {
            py::list group;
            for (const char* w : words) group.append(py::str(w));
            group.append(py::str(std::to_string(y) + "-01-01"));
            return group;
        };
        if (text_is(kw[0], "larger")) {
            modifiers.append(bound({"larger", "equal"}, year + 1));
        } else if (text_is(kw[0], "smaller")) {
            modifiers.append(bound({"smaller"}, year));
        } else {
            modifiers.append(bound({"larger", "equal"}, year));
            modifiers.append(bound({"and", "smaller"}, year + 1));
        }
    }
    py::object made = attribute_element(entity, get(target, "schema_entity_type_var_name"), py::str(attribute),
                                         modifiers, term);
    if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
    return true;
}

}  // namespace kestrum::ostrin::parse::conversion
