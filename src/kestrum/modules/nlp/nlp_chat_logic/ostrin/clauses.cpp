// The FROM, ORDER BY and GROUP BY builders of a query command, and the two small steps the select list
// asks: the variable names of a GROUP BY entry and the row limit of an element's modifiers.
#include <cctype>
#include <cstdint>
#include <limits>

#include "compose_helpers.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

py::tuple add_schema_element_to_from_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                            O element_type) {
    std::string clause = text(body);
    long n = py::cast<long>(count);
    auto add_table = [&](const std::string& table, py::handle listed) {
        ++n;
        clause += separator(n) + quote(p, table);
        added.attr(KS("append"))(listed);
    };
    if (contains(element_type, "relation_type")) {
        for (py::handle element : entry) {
            py::object subject = element.attr(KS("schema_relation_subject_name"));
            py::object relation = element.attr(KS("schema_relation_name"));
            py::object object = element.attr(KS("schema_relation_object_name"));
            for (const py::object& end : {subject, object}) {
                if (!in_list(added, end) && !is_blank(end) && is_sql(type))
                    add_table(entity_table(p, p.schema_entity_types, end), end);
            }
            if (!in_list(added, relation) && !is_blank(relation) && !(PyUnicode_Check(relation.ptr()) && text(relation) == "identity") &&
                is_sql(type))
                add_table(relation_table(p, relation, subject, object), relation);
        }
    }
    if (contains(element_type, "entity_type")) {
        for (py::handle element : entry) {
            py::object entity_name = element.attr(KS("schema_entity_type_name"));
            if (in_list(added, entity_name)) continue;
            if (is_blank(element.attr(KS("schema_entity_type_var_name")))) continue;
            if (!is_sql(type)) continue;
            add_table(entity_table(p, p.schema_entity_types, entity_name), entity_name);
        }
    }
    return py::make_tuple(py::str(clause), py::int_(n), added);
}

// The attribute an entity type is ordered "by": the words after "by" in one of its modifier groups,
// order words left out, naming one of its attributes (by name, its spaces read as underscores or
// as nothing, or by label; case ignored). Empty when there is none.
std::string ordered_by_attribute(QueryParser& p, py::handle entity_name, py::handle modifiers) {
    py::object attributes = p.schema_entity_attributes;
    if (attributes.is_none() || !py::hasattr(attributes, KS("columns")) || !PyUnicode_Check(entity_name.ptr())) return "";
    auto lowered = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    for (py::handle group : modifiers) {
        if (!PyList_Check(group.ptr()) && !PyTuple_Check(group.ptr())) continue;
        std::vector<std::string> words;
        bool after_by = false;
        for (py::handle piece : group) {
            if (!PyUnicode_Check(piece.ptr())) continue;
            for (py::handle w : py::str(piece).attr(KS("split"))()) {
                std::string word = text(w);
                if (!after_by) {
                    after_by = lowered(word) == "by" || lowered(word) == lowered(translated("by"));
                    continue;
                }
                py::object order_type = p.keyword_text(py::str(lowered(word)), "order_type", 100);
                if (PyUnicode_Check(order_type.ptr()) && !is_blank_text(order_type)) continue;
                words.push_back(lowered(word));
            }
        }
        if (words.empty()) continue;
        std::string spaced, underscored, joined;
        for (std::size_t i = 0; i < words.size(); ++i) {
            spaced += (i ? " " : "") + words[i];
            underscored += (i ? "_" : "") + words[i];
            joined += words[i];
        }
        py::list types = column(attributes, "ENTITY_TYPE_NAME"), names = column(attributes, "ENTITY_ATTR_NAME");
        bool has_labels = py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_ATTR_NAME_LOCALE"));
        py::list labels = has_labels ? column(attributes, "ENTITY_ATTR_NAME_LOCALE") : py::list();
        std::string entity = text(entity_name);
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (!PyUnicode_Check(py::handle(types[i]).ptr()) || text(types[i]) != entity) continue;
            if (!PyUnicode_Check(py::handle(names[i]).ptr())) continue;
            std::string n = lowered(text(names[i]));
            bool label = i < labels.size() && PyUnicode_Check(py::handle(labels[i]).ptr()) &&
                         lowered(text(labels[i])) == spaced;
            if (n == underscored || n == spaced || n == joined || label) return text(names[i]);
        }
    }
    return "";
}

namespace {

// The (prefix, suffix) the select list chose for a key, or two empty texts.
std::pair<std::string, std::string> aggregate_of(py::handle aggregated, py::handle key) {
    if (aggregated.is_none()) return {"", ""};
    py::object found = aggregated.attr(KS("get"))(key);
    if (found.is_none()) return {"", ""};
    py::tuple pair = py::tuple(found);
    if (py::len(pair) != 2 || !PyUnicode_Check(pair[0].ptr()) || !PyUnicode_Check(pair[1].ptr()))
        throw py::type_error("aggregate of " + text(py::repr(key)) + " is not a pair of texts");
    return {text(pair[0]), text(pair[1])};
}

}  // namespace

py::tuple add_schema_element_to_order_by_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                                O schema_entity_types, O aggregated) {
    std::string clause = text(body);
    long n = py::cast<long>(count);
    py::object var_name = py::str(" "), subject = py::str(" "), key = py::none(), attribute = py::none();
    py::object modifiers = py::list();
    for (py::handle element : entry) {
        Kind k = kind_of(element);
        if (k == Kind::Entity) {
            var_name = element.attr(KS("schema_entity_type_var_name"));
            key = var_name;
            modifiers = element.attr(KS("schema_entity_type_modifiers"));
        } else if (k == Kind::Attribute) {
            subject = element.attr(KS("schema_attribute_subject_name"));
            attribute = element.attr(KS("schema_attribute_name"));
            var_name = element.attr(KS("schema_attribute_var_name"));
            key = pair_key(subject, attribute);
            modifiers = element.attr(KS("schema_attribute_modifiers"));
        }
        if (is_blank(var_name) || in_list(added, key)) continue;
        // A descending word orders highest first, so does a limit word ("top 5") unless an ascending
        // word asks lowest first ("the 5 cheapest").
        std::string direction;
        bool ascending = false;
        for (py::handle group : modifiers)
            for (py::handle modifier : group) {
                py::object piece = PyUnicode_Check(modifier.ptr()) ? py::reinterpret_borrow<py::object>(modifier)
                                                                   : py::str(modifier);
                // A piece may hold several words ("unit price descending").
                py::list words;
                words.append(piece);
                py::list split = piece.attr(KS("split"))();
                if (split.size() > 1)
                    for (py::handle w : split) words.append(w);
                for (py::handle w : words) {
                    py::object word = py::reinterpret_borrow<py::object>(w);
                    py::object order_type = p.keyword_text(word, "order_type", 100);
                    py::object limit_operand = p.keyword_text(word, "limit_operand", 100);
                    if ((PyUnicode_Check(order_type.ptr()) && text(order_type) == "descending") ||
                        (PyUnicode_Check(limit_operand.ptr()) && text(limit_operand) == "top"))
                        direction = "DESC";
                    ascending = ascending || (PyUnicode_Check(order_type.ptr()) && text(order_type) == "ascending");
                }
            }
        if (ascending) direction.clear();
        // An item is ordered by once: an entity type ordered by an attribute and that attribute ordered
        // too ("the drivers sorted by hire date") write one item.
        auto write_item = [&](const std::string& item) {
            for (std::size_t at = clause.find(item + " "); at != std::string::npos; at = clause.find(item + " ", at + 1))
                if (at == 0 || clause[at - 1] == ' ') return;
            ++n;
            clause += separator(n) + item + " " + direction;
        };
        if (is_rql(type)) {
            ++n;
            clause += separator(n) + text(var_name) + " " + direction;
            added.attr(KS("append"))(key);
        } else if (is_sql(type) && k == Kind::Entity) {
            py::object entity_name = element.attr(KS("schema_entity_type_name"));
            std::string table = entity_table(p, schema_entity_types, entity_name);
            // Ordered "by" one of its attributes: that attribute's column, else the key.
            std::string by = ordered_by_attribute(p, entity_name, modifiers);
            std::string column;
            if (!by.empty()) {
                column = attribute_column(p, p.schema_entity_attributes, entity_name, py::str(by));
            } else {
                // Its key; a counted entity type of a connector by the main attribute its count in the
                // select list is taken over (the schema does not tell a connector's keys).
                std::vector<std::string> keys = primary_keys(p, table);
                column = keys.empty() ? "id" : keys.front();
                if (!is_host_database(p) && !aggregate_of(aggregated, key).first.empty()) {
                    std::vector<std::string> mains = main_attribute_names(p, schema_entity_types, "ENTITY_TYPE_NAME", entity_name);
                    if (!mains.empty()) column = mains.front();
                }
            }
            auto [prefix, suffix] = aggregate_of(aggregated, key);
            // A count of a table with no single key or title counts its rows, as its select list does.
            if (by.empty() && column == "id" && prefix == "COUNT(" && primary_keys(p, table).empty())
                write_item("COUNT(*)");
            else
                write_item(prefix + quote(p, table) + "." + quote(p, column) + suffix);
            added.attr(KS("append"))(key);
        } else if (is_sql(type) && k == Kind::Attribute) {
            std::string table = entity_table(p, schema_entity_types, subject);
            std::string column = attribute_column(p, p.schema_entity_attributes, subject, attribute);
            auto [prefix, suffix] = aggregate_of(aggregated, key);
            write_item(prefix + quote(p, table) + "." + quote(p, column) + suffix);
            added.attr(KS("append"))(key);
        }
    }
    return py::make_tuple(py::str(clause), py::int_(n), added);
}

namespace {

// Column names of a relation cell: a list, or the text of one.
std::vector<std::string> relation_columns(py::handle cell) {
    std::vector<std::string> out;
    if (is_missing(cell)) return out;
    py::object value = py::reinterpret_borrow<py::object>(cell);
    if (PyUnicode_Check(cell.ptr())) {
        std::string t = text(py::str(value).attr(KS("strip"))());
        if (t.empty()) return out;
        if (t.front() != '[' && t.front() != '(') return {t};
        value = py::module_::import("ast").attr(KS("literal_eval"))(t);
    }
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return out;
    for (py::handle c : value)
        if (PyUnicode_Check(c.ptr())) out.push_back(text(c));
    return out;
}

// The columns other tables refer to an entity type of a connector by: the "one" side of its
// relations. Records that share a title stay apart when grouped by them too.
std::vector<std::string> referenced_key_columns(QueryParser& p, py::handle entity_name) {
    std::vector<std::string> keys;
    py::object relations = p.schema_relations;
    if (relations.is_none() || !py::hasattr(relations, KS("columns"))) return keys;
    for (const char* c : {"SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME", "CARDINALITY",
                          "SUBJECT_ENTITY_TYPE_COLUMNS", "OBJECT_ENTITY_TYPE_COLUMNS"})
        if (!py::bool_(relations.attr(KS("columns")).attr(KS("__contains__"))(c))) return keys;
    py::list subjects = column(relations, "SUBJECT_ENTITY_TYPE_NAME"), objects = column(relations, "OBJECT_ENTITY_TYPE_NAME"),
             cardinalities = column(relations, "CARDINALITY"), subject_columns = column(relations, "SUBJECT_ENTITY_TYPE_COLUMNS"),
             object_columns = column(relations, "OBJECT_ENTITY_TYPE_COLUMNS");
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        if (!PyUnicode_Check(py::handle(cardinalities[i]).ptr())) continue;
        std::string cardinality = text(cardinalities[i]);
        std::vector<std::string> found;
        if (cardinality == "*1" && py::handle(objects[i]).equal(entity_name)) found = relation_columns(object_columns[i]);
        else if (cardinality == "1*" && py::handle(subjects[i]).equal(entity_name))
            found = relation_columns(subject_columns[i]);
        if (found.empty()) continue;
        return found;
    }
    return keys;
}

}  // namespace

py::tuple add_schema_element_to_group_by_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                                O schema_entity_types) {
    std::string clause = text(body);
    long n = py::cast<long>(count);
    py::object var_name = py::str(" "), subject = py::str(" "), key = py::str(" "), attribute = py::none();
    for (py::handle element : entry) {
        Kind k = kind_of(element);
        if (k == Kind::Entity) {
            var_name = element.attr(KS("schema_entity_type_var_name"));
            key = var_name;
        } else if (k == Kind::Attribute) {
            subject = element.attr(KS("schema_attribute_subject_name"));
            attribute = element.attr(KS("schema_attribute_name"));
            var_name = element.attr(KS("schema_attribute_var_name"));
            key = pair_key(subject, attribute);
        }
        if (is_blank(var_name) || in_list(added, key)) continue;
        if (is_rql(type)) {
            ++n;
            clause += separator(n) + text(var_name);
            added.attr(KS("append"))(key);
        } else if (is_sql(type) && k == Kind::Attribute) {
            ++n;
            clause += separator(n) + period_expression(p, element,
                                                       quote(p, entity_table(p, schema_entity_types, subject)) + "." +
                                                           quote(p, attribute_column(p, p.schema_entity_attributes,
                                                                                     subject, attribute)));
            added.attr(KS("append"))(key);
        } else if (is_sql(type) && k == Kind::Entity) {
            py::object entity_name = element.attr(KS("schema_entity_type_name"));
            std::string table = entity_table(p, schema_entity_types, entity_name);
            std::vector<std::string> keys = primary_keys(p, table);
            std::string quoted_table = quote(p, table);
            std::vector<std::string> columns;
            for (const std::string& m : main_attribute_names(p, schema_entity_types, "ENTITY_TYPE_NAME", entity_name)) {
                bool is_key = false;
                for (const std::string& pk : keys) is_key = is_key || pk == m;
                if (!is_key) columns.push_back(m);
            }
            if (columns.empty() && !keys.empty()) columns.push_back(keys.front());
            if (is_host_database(p) && !keys.empty()) columns = {keys.front()};
            if (!is_host_database(p) && !columns.empty())
                for (const std::string& k : referenced_key_columns(p, entity_name)) {
                    bool listed = false;
                    for (const std::string& c : columns) listed = listed || c == k;
                    if (!listed) columns.push_back(k);
                }
            // An entity type with nothing to group by writes no item (no lone separator).
            if (columns.empty()) continue;
            std::string item;
            for (std::size_t i = 0; i < columns.size(); ++i)
                item += (i ? ", " : "") + quoted_table + "." + quote(p, columns[i]);
            ++n;
            clause += separator(n) + item;
            added.attr(KS("append"))(key);
        }
    }
    return py::make_tuple(py::str(clause), py::int_(n), added);
}

py::list obtain_all_sentence_elements(QueryParser&, O group) {
    py::list names;
    for (py::handle element : group) {
        Kind k = kind_of(element);
        if (k == Kind::Entity) names.append(element.attr(KS("schema_entity_type_var_name")));
        else if (k == Kind::Attribute) names.append(element.attr(KS("schema_attribute_var_name")));
    }
    return names;
}

// A positive whole number that fits 64 bits, from a text of decimal digits; none otherwise.
std::optional<long long> positive_limit(py::handle word) {
    if (!PyUnicode_Check(word.ptr()) || !py::bool_(word.attr(KS("isdecimal"))())) return std::nullopt;
    py::object value = py::module_::import("builtins").attr(KS("int"))(word);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || v <= 0) return std::nullopt;
    return v;
}

namespace {

// A modifier group that is a bare count of rows: a whole number first and no other number ("the 3 most
// expensive products", "the 10 longest tracks"). Four digits that may be a recent year ("the 2024
// orders") are no count.
bool bare_number_limit(py::handle group) {
    if (!PyList_Check(group.ptr()) || py::len(group) == 0) return false;
    auto count = positive_limit(group[py::int_(0)]);
    if (!count || (*count >= 1900 && *count <= 2100)) return false;
    std::size_t numbers = 0;
    for (py::handle word : group)
        if (PyUnicode_Check(word.ptr()) && py::bool_(word.attr(KS("isdecimal"))())) ++numbers;
    return numbers == 1;
}

}  // namespace

O detect_row_limit_from_schema_element_modifiers(QueryParser& p, O modifiers, O locale) {
    // Rows are limited by a limit word ("top 5", "first") or by a bare number before the noun ("the 3
    // most expensive products"). The count is the last number of a group with a limit word, else the
    // bare number, else one.
    bool limited = false;
    py::object worded = py::none(), bare = py::none();
    for (py::handle group : modifiers) {
        bool has_limit_word = false;
        for (py::handle word : group) {
            if (!PyUnicode_Check(word.ptr())) throw py::type_error("modifier " + text(py::repr(word)) + " is not text");
            if (!p.locale.equal(locale)) {
                // Another language than the parse's: ask directly.
                py::list types;
                types.append("limit_operand");
                py::object found = name("identify_keywords")(locale, word.attr(KS("lower"))(),
                                                             py::arg("include_keyword_types") = types,
                                                             py::arg("synonyms_df") = p.step_synonyms(),
                                                             py::arg("match_probability_threshold") = 100);
                py::object k = found[py::int_(0)];
                has_limit_word = !k.is_none() && !(PyUnicode_Check(k.ptr()) && is_blank(k)) && py::bool_(k);
            } else {
                has_limit_word = p.is_keyword(word.attr(KS("lower"))(), "limit_operand", 100);
            }
            if (has_limit_word) break;
        }
        if (has_limit_word) {
            limited = true;
            for (py::handle word : group)
                if (auto v = positive_limit(word)) worded = py::int_(*v);
        } else if (bare_number_limit(group)) {
            limited = true;
            if (bare.is_none()) bare = py::int_(*positive_limit(group[py::int_(0)]));
        }
    }
    if (!limited) return py::none();
    py::object row_limit = !worded.is_none() ? worded : !bare.is_none() ? bare : py::object(py::int_(1));
    Logger log;
    log(1, "limit_modifiers is True.", "row_limit:", row_limit);
    return row_limit;
}

}  // namespace kestrum::ostrin::steps
