// The WHERE body of a query command: entity-type restrictions and valid-value conditions, attribute
// bindings and conditions, relation triples and SQL join conditions.
#include <array>
#include <optional>

#include "compose_helpers.hpp"
#include "schema_index.hpp"
#include "kestrum/native/sql_dialects.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

}  // namespace kestrum::ostrin::steps

namespace kestrum::ostrin {
py::tuple compose_where_condition(QueryParser* p, py::object subject_name, py::object subject_var,
                                  py::object attribute_name, py::object attribute_type, py::object modifiers,
                                  py::object count, py::object entity_types, py::object attributes, py::object subjects,
                                  py::object objects, py::object locale, py::object synonyms, py::object type,
                                  py::object dialect);
}  // namespace kestrum::ostrin

namespace kestrum::ostrin::steps {

namespace {

// The attribute's condition, asked of the module's composer (late bound: a replaced composer is
// called through the namespace), for the candidate's dialect.
py::tuple compose_condition(QueryParser& p, py::handle attribute, py::object attribute_type, O attributes,
                            py::object count, py::handle type) {
    if (is_own("compose_where_clause_attribute_expression_condition"))
        return compose_where_condition(&p, attribute.attr(KS("schema_attribute_subject_name")),
                                       attribute.attr(KS("schema_attribute_subject_var_name")),
                                       attribute.attr(KS("schema_attribute_name")), attribute_type,
                                       attribute.attr(KS("schema_attribute_modifiers")), count, p.schema_entity_types,
                                       attributes, p.sentence_schema_subjects, p.sentence_schema_objects, p.locale,
                                       p.step_synonyms(), py::reinterpret_borrow<py::object>(type), p.sql_dialect());
    py::object r = name("compose_where_clause_attribute_expression_condition")(
        attribute.attr(KS("schema_attribute_subject_name")), attribute.attr(KS("schema_attribute_subject_var_name")),
        attribute.attr(KS("schema_attribute_name")), attribute_type, attribute.attr(KS("schema_attribute_modifiers")), count,
        p.schema_entity_types, attributes, p.sentence_schema_subjects, p.sentence_schema_objects, p.locale,
        p.step_synonyms(), type, py::arg("dialect") = p.sql_dialect());
    return py::tuple(r);
}

std::string where_separator(long count, bool rql) { return count == 1 ? " " : (rql ? " , " : " AND "); }

// A word that negates what follows it, or the prefixes that negate the word they begin ("unpaid",
// "non-active", "inactive").
bool negating_word(const std::string& w) { return w == "not" || w == "no" || w == "non"; }
const std::array<const char*, 5> kNegatingPrefixes = {"non-", "non", "not-", "un", "in"};

// The type's boolean attributes (names and labels lower-cased) that an entity type's modifier words
// name: "paid invoices" holds paid = true, "unpaid invoices" and "not paid invoices" paid = false.
// Each as (attribute name, value).
std::vector<std::pair<py::object, bool>> boolean_attributes_named(O attributes, py::handle type_name,
                                                                  py::handle modifier_groups) {
    std::vector<std::pair<py::object, bool>> out;
    if (attributes.is_none() || !py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME")))
        return out;
    py::list entities = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    py::list types = column(attributes, "ATTRIBUTE_TYPE_NAME");
    const bool labelled = py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_ATTR_NAME_LOCALE"));
    py::list labels = labelled ? column(attributes, "ENTITY_ATTR_NAME_LOCALE") : py::list();
    std::vector<std::pair<py::object, std::vector<std::string>>> booleans;  // name, its spellings
    for (std::size_t i = 0; i < entities.size(); ++i) {
        if (is_missing(entities[i]) || !py::object(entities[i]).equal(type_name) || is_missing(types[i]) ||
            is_missing(names[i]))
            continue;
        std::string t = text(py::str(types[i]).attr(KS("upper"))());
        if (t.find("BOOL") == std::string::npos) continue;
        std::vector<std::string> spellings{text(py::str(names[i]).attr(KS("lower"))())};
        if (labelled && !is_missing(labels[i]) && PyUnicode_Check(py::handle(labels[i]).ptr()))
            spellings.push_back(text(py::str(labels[i]).attr(KS("lower"))()));
        booleans.emplace_back(py::reinterpret_borrow<py::object>(names[i]), spellings);
    }
    if (booleans.empty()) return out;
    auto named = [&](const std::string& word) -> py::object {
        for (auto& [attribute, spellings] : booleans)
            for (const std::string& s : spellings)
                if (!s.empty() && s == word) return attribute;
        return py::none();
    };
    for (py::handle group : modifier_groups) {
        bool negated = false;
        for (py::handle m : group) {
            if (!PyUnicode_Check(m.ptr())) continue;
            std::string w = text(py::str(m).attr(KS("strip"))().attr(KS("lower"))());
            if (negating_word(w)) {
                negated = true;
                continue;
            }
            py::object attribute = named(w);
            bool value = !negated;
            for (const char* prefix : kNegatingPrefixes) {
                if (!attribute.is_none()) break;
                std::string pre(prefix);
                if (w.size() > pre.size() && w.compare(0, pre.size(), pre) == 0) {
                    attribute = named(w.substr(pre.size()));
                    value = negated;
                }
            }
            if (!attribute.is_none()) out.emplace_back(attribute, value);
            negated = false;
        }
    }
    return out;
}

// A relation-table cell holding column names: a list, or the text of one.
std::vector<std::string> column_list(py::handle cell) {
    std::vector<std::string> out;
    if (is_missing(cell)) return out;
    py::object value = py::reinterpret_borrow<py::object>(cell);
    if (PyUnicode_Check(cell.ptr())) {
        std::string t = text(py::str(value).attr(KS("strip"))());
        if (t.empty()) return out;
        if (t.front() == '[' || t.front() == '(') value = name("ast").attr(KS("literal_eval"))(t);
        else return {t};
    }
    for (py::handle c : value) out.push_back(text(c));
    return out;
}

std::string rql_string(py::handle value) {
    std::string t = text(value), out = "\"";
    for (char c : t) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

py::tuple add_schema_element_to_where_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                             O element_type, O attributes) {
    Logger log;
    std::string clause = text(body);
    long n = py::cast<long>(count);
    const bool rql = is_rql(type), sql = is_sql(type);
    if (contains(element_type, "entity_type")) {
        for (py::handle element : entry) {
            py::object var = element.attr(KS("schema_entity_type_var_name"));
            py::object type_name = element.attr(KS("schema_entity_type_name"));
            if (in_list(added, var) || is_blank(type_name) || is_blank(var)) continue;
            if (rql) {
                ++n;
                clause += where_separator(n, true) + text(var) + " is " + text(type_name) + "\n";
                added.attr(KS("append"))(var);
            }
            py::object entity_modifiers = element.attr(KS("schema_entity_type_modifiers"));
            if (py::len(entity_modifiers) == 0) continue;
            if (sql)
                for (auto& [attribute_name, value] : boolean_attributes_named(attributes, type_name, entity_modifiers)) {
                    std::string table = entity_table(p, p.schema_entity_types, type_name);
                    std::string column_name = attribute_column(p, attributes, type_name, attribute_name);
                    ++n;
                    clause += where_separator(n, false) + quote(p, table) + "." + quote(p, column_name) + " = " +
                              (value ? "TRUE" : "FALSE") + "\n";
                    log(1.5, "The modifier names the boolean attribute", attribute_name, "of", type_name);
                }
            // The type's attribute rows: from the index when the table is the candidate's, else selected.
            py::list attr_names, constraints;
            SchemaIndex* index = schema_index(p);
            if (index && attributes.ptr() == index->attributes && index->has_constraints &&
                PyUnicode_Check(type_name.ptr())) {
                auto it = index->constraints.find(text(type_name));
                if (it != index->constraints.end())
                    for (auto& [a, c] : it->second) {
                        attr_names.append(a);
                        constraints.append(c);
                    }
            } else if (!attributes.attr(KS("empty")).cast<bool>()) {
                py::object rows = attributes.attr(KS("loc"))[attributes[py::str("ENTITY_TYPE_NAME")].attr(KS("__eq__"))(type_name)];
                attr_names = rows[py::str("ENTITY_ATTR_NAME")].attr(KS("tolist"))();
                constraints = rows[py::str("CONSTRAINT_VALUE")].attr(KS("tolist"))();
            }
            if (py::len(constraints) == 0) continue;
            for (py::handle group : entity_modifiers) {
                py::list unique = name("dw_unique_list")(group);
                for (py::handle modifier : unique) {
                    for (std::size_t i = 0; i < py::len(constraints); ++i) {
                        py::object cell = constraints[i];
                        if (is_missing(cell) || !PyUnicode_Check(cell.ptr()) || PyUnicode_GET_LENGTH(cell.ptr()) == 0)
                            continue;
                        long before = n;
                        std::string before_clause = clause;
                        try {
                            py::object parsed = name("json").attr(KS("loads"))(cell);
                            if (!PyDict_Check(parsed.ptr()) || !parsed.contains("values")) continue;
                            py::object matched;
                            for (py::handle valid : parsed["values"]) {
                                py::str as_text(valid);
                                py::list options;
                                options.append(as_text);
                                options.append(name("_")(as_text));
                                py::tuple r = call_best_text_match(modifier, options, py::int_(95));
                                if (py::bool_(r[0])) {
                                    matched = py::reinterpret_borrow<py::object>(valid);
                                    break;
                                }
                            }
                            if (!matched) continue;
                            py::object attribute_name = attr_names[i];
                            log(1.5, type_name, attr_names, constraints);
                            log(1.5, "Found a value for modifier ", modifier, "for entity type", type_name,
                                "on attribute", attribute_name);
                            if (!PyUnicode_Check(matched.ptr())) throw py::type_error("valid value is not text");
                            if (rql) {
                                ++n;
                                clause += where_separator(n, true) + text(var) + " " + text(attribute_name) + " " +
                                          rql_string(matched) + "\n";
                            } else if (sql) {
                                std::string table = entity_table(p, p.schema_entity_types, type_name);
                                std::string column = attribute_column(p, attributes, type_name, attribute_name);
                                ++n;
                                clause += where_separator(n, false) + quote(p, table) + "." + quote(p, column) + " = " +
                                          native::quote_sql_string(p.sql_dialect(), text(matched)) + "\n";
                            }
                        } catch (py::error_already_set&) {
                            n = before;
                            clause = before_clause;
                        }
                    }
                }
            }
        }
    }
    if (contains(element_type, "attribute_type")) {
        py::list elements = name("deduplicate_schema_attributes_and_combine_their_modifiers")(entry);
        log(1.5, "deduplicated attributes:", elements);
        for (py::handle element : elements) {
            log(1.5, element, element.attr(KS("schema_attribute_name")), element.attr(KS("schema_attribute_modifiers")));
            py::object subject = element.attr(KS("schema_attribute_subject_name"));
            py::object attribute_name = element.attr(KS("schema_attribute_name"));
            py::object var = element.attr(KS("schema_attribute_var_name"));
            py::object modifiers = element.attr(KS("schema_attribute_modifiers"));
            py::tuple key = py::make_tuple(subject, attribute_name, modifiers);
            bool seen = false;
            for (py::handle k : added) seen = seen || py::reinterpret_borrow<py::object>(k).equal(key);
            if (seen || is_blank(attribute_name) || is_blank(var)) continue;
            if (rql) {
                ++n;
                clause += where_separator(n, true) + text(element.attr(KS("schema_attribute_subject_var_name"))) + " " +
                          text(attribute_name) + " " + text(var) + "\n";
                added.attr(KS("append"))(key);
            }
            bool limited = false;
            for (py::handle group : modifiers) {
                for (py::handle modifier : group)
                    if ((limited = p.is_keyword(py::str(modifier).attr(KS("lower"))(), "limit_operand", 100))) break;
                if (limited) break;
            }
            if (limited) continue;
            if (py::len(modifiers) == 0 && is_own("compose_where_clause_attribute_expression_condition")) continue;
            py::object attribute_type =
                is_own("get_attribute_info")
                    ? py::object(py::str(attribute_type_of(p, attributes, attribute_name, subject)))
                    : py::object(name("get_attribute_info")(attribute_name, subject, attributes)[py::int_(0)]);
            py::tuple r = compose_condition(p, element, attribute_type, attributes, py::int_(n), type);
            clause += text(r[0]);
            n = py::cast<long>(r[1]);
        }
    }
    if (contains(element_type, "relation_type")) {
        py::object relations = p.schema_relations;
        for (py::handle element : entry) {
            py::object relation = element.attr(KS("schema_relation_name"));
            py::object subject_var = element.attr(KS("schema_relation_subject_var_name"));
            py::object object_var = element.attr(KS("schema_relation_object_var_name"));
            py::tuple key = py::make_tuple(relation, subject_var, object_var);
            if (in_list(added, key) || is_blank(relation) || is_blank(subject_var) || is_blank(object_var)) continue;
            if (rql) {
                ++n;
                clause += where_separator(n, true) + text(subject_var) + " " + text(relation) + " " + text(object_var) + "\n";
                added.attr(KS("append"))(key);
                continue;
            }
            if (!sql) continue;
            py::object subject = element.attr(KS("schema_relation_subject_name"));
            py::object object = element.attr(KS("schema_relation_object_name"));
            bool many = false;
            std::vector<std::string> subject_columns, object_columns;
            SchemaIndex* index = schema_index(p);
            if (index && relations.ptr() == index->relations && PyUnicode_Check(relation.ptr()) &&
                PyUnicode_Check(subject.ptr()) && PyUnicode_Check(object.ptr())) {
                auto it = index->relation_rows.find(SchemaIndex::key(text(relation), text(subject), text(object)));
                if (it != index->relation_rows.end()) {
                    if (index->has_cardinality) {
                        py::object c = it->second.cardinality;
                        std::string ct = PyUnicode_Check(c.ptr()) ? text(c) : "";
                        many = ct == "**" || ct == "+*" || ct == "*+";
                    }
                    if (!many && index->has_columns) {
                        subject_columns = column_list(it->second.subject_columns);
                        object_columns = column_list(it->second.object_columns);
                    }
                }
            } else {
                py::object columns = relations.attr(KS("columns"));
                auto has = [&](const char* c) { return py::bool_(columns.attr(KS("__contains__"))(c)); };
                py::object mask = relations[py::str("SUBJECT_ENTITY_TYPE_NAME")].attr(KS("__eq__"))(subject).attr(KS("__and__"))(
                    relations[py::str("ENTITY_RELATION_NAME")].attr(KS("__eq__"))(relation)).attr(KS("__and__"))(
                    relations[py::str("OBJECT_ENTITY_TYPE_NAME")].attr(KS("__eq__"))(object));
                py::object rows = relations.attr(KS("loc"))[mask];
                bool has_rows = !py::bool_(rows.attr(KS("empty")));
                if (has("CARDINALITY") && has_rows) {
                    py::object c = rows[py::str("CARDINALITY")].attr(KS("iloc"))[py::int_(0)];
                    std::string ct = PyUnicode_Check(c.ptr()) ? text(c) : "";
                    many = ct == "**" || ct == "+*" || ct == "*+";
                }
                if (!many && has("SUBJECT_ENTITY_TYPE_COLUMNS") && has("OBJECT_ENTITY_TYPE_COLUMNS") && has_rows) {
                    subject_columns = column_list(rows[py::str("SUBJECT_ENTITY_TYPE_COLUMNS")].attr(KS("iloc"))[py::int_(0)]);
                    object_columns = column_list(rows[py::str("OBJECT_ENTITY_TYPE_COLUMNS")].attr(KS("iloc"))[py::int_(0)]);
                }
            }
            if (PyUnicode_Check(relation.ptr()) && text(relation) == "identity") continue;
            std::string R = relation_table(p, relation, subject, object);
            std::string O_ = entity_table(p, p.schema_entity_types, object);
            std::string S = entity_table(p, p.schema_entity_types, subject);
            std::string qS = quote(p, S), qO = quote(p, O_), qR = quote(p, R);
            std::string pairs;
            for (std::size_t i = 0; i < subject_columns.size(); ++i) {
                if (i >= object_columns.size())
                    throw py::index_error("relation " + text(relation) + " names fewer object columns than subject columns");
                if (i) pairs += " AND ";
                pairs += qS + "." + quote(p, subject_columns[i]) + " = " + qO + "." + quote(p, object_columns[i]);
            }
            ++n;
            std::string sep = where_separator(n, false);
            if (!pairs.empty()) {
                clause += sep + pairs + "\n";
            } else {
                std::optional<std::string> subj_fk, subj_ref, obj_fk, obj_ref;
                try {
                    py::object model = name("dw_obtain_model_by_name")(R);
                    if (!model.is_none()) {
                        std::vector<std::array<std::string, 3>> fks;
                        py::object table = model.attr(KS("__table__"));
                        for (py::handle column : table.attr(KS("columns")))
                            for (py::handle fk : column.attr(KS("foreign_keys")))
                                fks.push_back({text(column.attr(KS("name"))), text(fk.attr(KS("column")).attr(KS("table")).attr(KS("name"))),
                                               text(fk.attr(KS("column")).attr(KS("name")))});
                        for (auto& fk : fks) {
                            if (fk[1] == S && !subj_fk) {
                                subj_fk = fk[0], subj_ref = fk[2];
                            } else if (fk[1] == O_ && !obj_fk) {
                                obj_fk = fk[0], obj_ref = fk[2];
                            }
                        }
                        if ((!subj_fk || !obj_fk) && fks.size() >= 2) {
                            subj_fk = fks[0][0], subj_ref = fks[0][2];
                            obj_fk = fks[1][0], obj_ref = fks[1][2];
                        }
                    }
                } catch (py::error_already_set&) {
                }
                if (!subj_fk || subj_fk->empty()) subj_fk = "eid_from";
                if (!obj_fk || obj_fk->empty()) obj_fk = "eid_to";
                if (!subj_ref || !obj_ref || subj_ref->empty() || obj_ref->empty()) {
                    try {
                        for (auto [ref, table] : {std::pair{&subj_ref, &S}, std::pair{&obj_ref, &O_}}) {
                            if (*ref && !(*ref)->empty()) continue;
                            std::vector<std::string> keys = primary_keys(p, *table);
                            *ref = keys.empty() ? std::string("cw_eid") : keys.front();
                        }
                    } catch (py::error_already_set&) {
                    }
                    if (!subj_ref || subj_ref->empty()) subj_ref = "cw_eid";
                    if (!obj_ref || obj_ref->empty()) obj_ref = "cw_eid";
                }
                clause += sep + qS + "." + quote(p, *subj_ref) + " = " + qR + "." + quote(p, *subj_fk) + " " + " AND " +
                          qO + "." + quote(p, *obj_ref) + " = " + qR + "." + quote(p, *obj_fk) + " " + "\n";
            }
            added.attr(KS("append"))(key);
        }
    }
    return py::make_tuple(py::str(clause), py::int_(n), added);
}

}  // namespace kestrum::ostrin::steps
