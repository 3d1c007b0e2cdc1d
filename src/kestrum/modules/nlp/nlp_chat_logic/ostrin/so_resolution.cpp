// One subject or object term as a schema entity type or attribute: the entity-type matcher first (with a
// relation path for an object without a direct relation), the attribute matcher below the high-enough
// threshold, and the value search when neither named anything or the attribute found is not the one the
// term writes. A proper name beside an entity type's noun is a value of that type's main attribute.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "query_parse.hpp"

namespace kestrum::ostrin::parse {

std::string letters_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return "";
    std::string out;
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
        // ASCII: lower-casing and the letters and digits are those of the ASCII table.
        const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(text.ptr()));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        out.reserve(std::size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            char c = p[i];
            if (c >= 'A' && c <= 'Z') out += char(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
        }
        return out;
    }
    // Otherwise Python's lower-casing, then each code point that str.isalnum takes, in UTF-8.
    py::object lowered = py::str(text).attr(KS("lower"))();
    PyObject* l = lowered.ptr();
    const int kind = PyUnicode_KIND(l);
    const void* data = PyUnicode_DATA(l);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(l); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISALNUM(c)) continue;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

const std::string kRule(62, '_');

py::str upper(py::handle text) { return py::str(text).attr(KS("upper"))(); }

py::object relation_element(py::handle subject, py::handle subject_var, py::handle subject_label, py::handle relation,
                            py::handle relation_label, py::handle object, py::handle object_var,
                            py::handle object_label) {
    py::dict f;
    f["schema_relation_subject_name"] = subject;
    f["schema_relation_subject_var_name"] = subject_var;
    f["schema_relation_subject_label"] = subject_label;
    f["schema_relation_name"] = relation;
    f["schema_relation_label"] = relation_label;
    f["schema_relation_object_name"] = object;
    f["schema_relation_object_var_name"] = object_var;
    f["schema_relation_object_label"] = object_label;
    return name("schema_relation_class")(**f);
}

py::object add(py::object list, py::handle item) {
    list.attr(KS("append"))(item);
    return list;
}

py::list concatenated(py::handle a, py::handle b) {
    py::list out;
    for (py::handle x : a) out.append(x);
    for (py::handle x : b) out.append(x);
    return out;
}

// Whether the term writes the attribute's name or label, a plural ending aside.
bool spells_attribute(py::handle term, py::handle attribute) {
    std::string t = letters_of(term);
    if (t.empty()) return false;
    for (const char* field : {"schema_attribute_name", "schema_attribute_label"}) {
        std::string a = letters_of(py::getattr(attribute, field, py::str("")));
        if (a.empty()) continue;
        if (t == a || t == a + "s" || t == a + "es") return true;
        if (a.back() == 'y' && t == a.substr(0, a.size() - 1) + "ies") return true;
    }
    return false;
}

// Whether a term spells an entity type's name, case, word breaks and a plural ending aside.
bool spells_name(const std::string& term, const std::string& entity) {
    if (term.empty() || entity.empty()) return false;
    if (term == entity || term == entity + "s" || term == entity + "es") return true;
    return entity.back() == 'y' && term == entity.substr(0, entity.size() - 1) + "ies";
}

// An attribute that several entity types own alike ("country" of customers and of employees), found for
// a term whose owner the sentence does not name: the owner nearest, along the schema's relations, to
// the entity types the sentence does name (those found so far and those its other terms spell), so that
// "the top 5 countries by total sales" groups by the country of the invoices' customers whatever the
// order of the schema's rows. Gives that owner's name, or nothing when the owner found is as near.
py::object nearest_owner(const py::object& attribute, const py::object& attributes_table, const py::object& relations,
                         const py::object& sub_sentence, const py::object& term, const py::object& subjects,
                         const py::object& objects, const py::object& synonyms_df) {
    if (attributes_table.is_none() || !py::hasattr(attributes_table, KS("columns")) || relations.is_none() ||
        !py::hasattr(relations, KS("columns")))
        return py::none();
    const std::string owner = letters_of(get_or(attribute, "schema_attribute_subject_name", py::str("")));
    const std::string wanted = letters_of(get_or(attribute, "schema_attribute_name", py::str("")));
    if (owner.empty() || wanted.empty()) return py::none();
    py::list entity_cells = column(attributes_table, "ENTITY_TYPE_NAME");
    py::list attribute_cells = column(attributes_table, "ENTITY_ATTR_NAME");
    std::vector<std::string> owners;                 // spelled as letters
    std::map<std::string, py::object> owner_names;   // letters -> the schema's name
    std::set<std::string> entity_letters;
    for (std::size_t i = 0; i < entity_cells.size() && i < attribute_cells.size(); ++i) {
        if (!PyUnicode_Check(py::handle(entity_cells[i]).ptr())) continue;
        std::string e = letters_of(entity_cells[i]);
        if (e.empty()) continue;
        entity_letters.insert(e);
        if (letters_of(attribute_cells[i]) != wanted || owner_names.count(e)) continue;
        owners.push_back(e);
        owner_names[e] = py::reinterpret_borrow<py::object>(entity_cells[i]);
    }
    if (owners.size() < 2) return py::none();
    std::set<std::string> named;
    for (const py::object* group : {&subjects, &objects}) {
        if (group->is_none()) continue;
        for (py::handle element : *group) {
            std::string e = letters_of(get_or(element, "schema_entity_type_name", py::str("")));
            if (!e.empty()) named.insert(e);
        }
    }
    // The entity types the synonyms give for a spelling ("sales": orders, invoices), those of this schema.
    std::map<std::string, std::vector<std::string>> synonym_types;
    if (!synonyms_df.is_none() && py::hasattr(synonyms_df, KS("columns"))) {
        py::list terms = synonyms_column(synonyms_df, "term"), synonyms = synonyms_column(synonyms_df, "synonym"),
                 types = synonyms_column(synonyms_df, "keyword_type");
        for (std::size_t i = 0; i < terms.size() && i < synonyms.size() && i < types.size(); ++i) {
            if (!PyUnicode_Check(py::handle(types[i]).ptr()) || !text_is(types[i], "entity_type")) continue;
            std::string e = letters_of(terms[i]), spelled = letters_of(synonyms[i]);
            if (!spelled.empty() && entity_letters.count(e)) synonym_types[spelled].push_back(e);
        }
    }
    if (!sub_sentence.is_none()) {
        const std::string own_term = letters_of(term);
        for (const char* field : {"subjects", "objects"}) {
            py::object texts = py::getattr(sub_sentence, field, py::none());
            if (texts.is_none()) continue;
            for (py::handle t : texts) {
                std::string spelled = letters_of(t);
                if (spelled.empty() || spelled == own_term) continue;
                for (const std::string& e : entity_letters)
                    if (spells_name(spelled, e)) named.insert(e);
                auto given = synonym_types.find(spelled);
                if (given != synonym_types.end()) named.insert(given->second.begin(), given->second.end());
            }
        }
    }
    if (named.empty() || named.count(owner)) return py::none();
    for (const std::string& e : owners)
        if (named.count(e)) return e == owner ? py::none() : owner_names[e];
    // Breadth first from the named entity types over the relations, both ways.
    py::list from = column(relations, "SUBJECT_ENTITY_TYPE_NAME"), to = column(relations, "OBJECT_ENTITY_TYPE_NAME");
    py::list kinds = column(relations, "ENTITY_RELATION_NAME");
    std::map<std::string, std::vector<std::string>> adjacent;
    for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
        if (i < kinds.size() && PyUnicode_Check(py::handle(kinds[i]).ptr()) && text_is(kinds[i], "identity")) continue;
        std::string a = letters_of(from[i]), b = letters_of(to[i]);
        if (a.empty() || b.empty() || a == b) continue;
        adjacent[a].push_back(b);
        adjacent[b].push_back(a);
    }
    std::map<std::string, int> depth;
    std::deque<std::string> queue;
    for (const std::string& e : named) {
        depth[e] = 0;
        queue.push_back(e);
    }
    while (!queue.empty()) {
        std::string at = queue.front();
        queue.pop_front();
        for (const std::string& next : adjacent[at])
            if (!depth.count(next)) {
                depth[next] = depth[at] + 1;
                queue.push_back(next);
            }
    }
    auto distance = [&](const std::string& e) { return depth.count(e) ? depth[e] : INT32_MAX; };
    const std::string* best = nullptr;
    for (const std::string& e : owners)
        if (!best || distance(e) < distance(*best)) best = &e;
    if (!best || distance(*best) == INT32_MAX || distance(*best) >= distance(owner)) return py::none();
    return owner_names[*best];
}

// The words of the document from one position to another, as the sentence spells them. The parse
// re-reads the sentence with a blank after each token: the sentence's own spelling ("AC/DC", not
// "AC / DC") is found again in its text.
py::object as_spelled(const py::object& doc, long from, long to, const py::object& sentence_text) {
    py::object re = py::module_::import("re");
    py::list words, parts;
    for (long i = from; i <= to; ++i) {
        py::object t = doc[py::int_(i)];
        words.append(t.attr(KS("text")));
        parts.append(re.attr(KS("escape"))(t.attr(KS("text"))));
    }
    py::object spelled = py::str(" ").attr(KS("join"))(words);
    if (PyUnicode_Check(sentence_text.ptr())) {
        py::object found = re.attr(KS("search"))(py::str("\\s*").attr(KS("join"))(parts), sentence_text);
        if (!found.is_none()) spelled = found.attr(KS("group"))(0);
    }
    return spelled;
}

// "the artist Queen", "the artist AC/DC": a proper name whose head has a common noun before it
// (compound or nmod). Gives (the noun's text, the name as the sentence spells it), or nothing.
std::optional<std::pair<py::object, py::object>> noun_and_name(const py::object& token, const py::object& sentence_text) {
    if (token.is_none() || !py::hasattr(token, KS("pos_")) || !text_is(token.attr(KS("pos_")), "PROPN")) return std::nullopt;
    py::object noun = py::none();
    long head_at = py::cast<long>(token.attr(KS("i")));
    for (py::handle kid : token.attr(KS("lefts"))) {
        py::object dep = kid.attr(KS("dep_"));
        if (text_is(kid.attr(KS("pos_")), "NOUN") && (text_is(dep, "compound") || text_is(dep, "nmod")))
            noun = py::reinterpret_borrow<py::object>(kid);
    }
    if (noun.is_none()) return std::nullopt;
    long from = py::cast<long>(noun.attr(KS("i"))) + 1;
    if (from > head_at) return std::nullopt;
    return std::make_pair(noun.attr(KS("text")), as_spelled(token.attr(KS("doc")), from, head_at, sentence_text));
}

// A proper name in apposition to an entity type's noun ("the customer Julia Costa"), as spelled.
py::object apposed_name(const py::object& token, const py::object& sentence_text) {
    if (token.is_none() || !py::hasattr(token, KS("rights"))) return py::none();
    for (py::handle kid : token.attr(KS("rights")))
        if (text_is(kid.attr(KS("dep_")), "appos") && text_is(kid.attr(KS("pos_")), "PROPN"))
            return as_spelled(token.attr(KS("doc")), py::cast<long>(kid.attr(KS("left_edge")).attr(KS("i"))),
                              py::cast<long>(kid.attr(KS("right_edge")).attr(KS("i"))), sentence_text);
    return py::none();
}

// The element of the entity type's first main attribute, its value the given name.
py::object main_attribute_element(const py::object& entity_types, const py::object& entity_type, const py::object& value,
                                  const py::object& svo_name) {
    py::object type_name = entity_type_name(entity_type);
    if (!py::bool_(entity_types.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"))) return py::none();
    py::object mask = entity_types[py::str("ENTITY_TYPE_NAME")].attr(KS("__eq__"))(type_name);
    py::object cells = entity_types.attr(KS("loc"))[py::make_tuple(mask, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES")];
    py::list mains = py::list(name("_normalize_attribute_name_list")(cells));
    if (mains.size() == 0 || nothing(mains[0])) return py::none();
    py::object attribute = py::str(mains[0]);
    py::object owner_var = py::str(type_name).attr(KS("upper"))();
    py::list group, modifiers;
    group.append(value);
    modifiers.append(group);
    return name("schema_attribute_class")(
        py::arg("schema_attribute_name") = attribute,
        py::arg("schema_attribute_var_name") = owner_var + py::str("_") + attribute.attr(KS("upper"))(),
        py::arg("schema_attribute_label") = attribute, py::arg("schema_attribute_subject_name") = type_name,
        py::arg("schema_attribute_subject_var_name") = owner_var, py::arg("schema_attribute_modifiers") = modifiers,
        py::arg("match_probability") = 100, py::arg("svo_name") = svo_name);
}

py::tuple determine_and_append(py::object self, py::object schema_subject_name, py::object verb_name,
                               py::object SO_element_name, py::object SO_element_type, py::object SVO_sub_sentence,
                               py::object SO_entity_sequence, py::object SO_element_seq,
                               py::object schema_relation_sequence, py::object schema_attribute_sequence,
                               py::object schema_subjects, py::object schema_objects,
                               py::object schema_relation_elements, py::object schema_attribute_elements,
                               py::object schema_entity_types, py::object schema_relations,
                               py::object schema_entity_attributes, py::object synonyms_df, py::object locale,
                               py::object determine_attributes_from_classification, py::object enforce,
                               py::object DbConnector_entity, py::object high_enough_threshold,
                               py::object use_semantic_matching) {
    (void)SO_entity_sequence;
    Logger log;
    bool is_subject = text_is(SO_element_type, "Subject");
    std::size_t seq = py::cast<std::size_t>(SO_element_seq);
    py::object counter = schema_relation_sequence;
    auto bump = [&] { counter = counter + py::int_(1); };

    // 1. Pronouns point elsewhere: nothing to resolve.
    py::object tokens = get(SVO_sub_sentence, is_subject ? "subject_tokens" : "object_tokens");
    py::object pos = length(tokens) > seq ? py::object(get(tokens[py::int_(seq)], "pos_")) : py::object(py::str(""));
    if (text_is(pos, "PRON")) {
        if (log.enabled(2)) {
            log(2, kRule);
            log(2, "Skipping determining SO as entity type or attribute in schema for: ", SO_element_name,
                "because it is a ", pos);
            log(2, kRule);
        }
        return py::make_tuple(schema_subjects, schema_objects, schema_relation_elements, schema_attribute_elements,
                              counter, py::none());
    }
    // 2. The term's modifier groups.
    py::object modifiers = get(SVO_sub_sentence, is_subject ? "subject_modifiers" : "object_modifiers");
    py::object SO_modifiers;
    if (length(modifiers) > seq) {
        SO_modifiers = modifiers[py::int_(seq)];
    } else {
        SO_modifiers = py::list();
        SO_modifiers.attr(KS("append"))(py::list());
    }
    // 2b. A name after a common noun that names an entity type is a record of that type, named by its
    // main attribute: the noun is the term, the name its value.
    py::object named_value = py::none();
    if (length(tokens) > seq) {
        auto split = noun_and_name(tokens[py::int_(seq)], get(SVO_sub_sentence, "nl_sentence_text"));
        if (split) {
            py::tuple by_noun = unpack(name("determine_SO_entity_type_and_relation_in_schema")(
                                           schema_subject_name, split->first, SO_modifiers, schema_subjects,
                                           schema_objects, schema_entity_types, schema_relations, synonyms_df,
                                           py::arg("SO_type") = SO_element_type,
                                           py::arg("enforce_schema_relations_among_entity_types") = false,
                                           py::arg("match_probability_threshold") = 80,
                                           py::arg("use_semantic_matching") = use_semantic_matching,
                                           py::arg("schema_entity_attributes") = schema_entity_attributes),
                                       8);
            if (!nothing(entity_type_name(by_noun[0])) && py::object(by_noun[7]) >= high_enough_threshold) {
                log(1, "A name after the entity type's noun:", split->first, "named", split->second);
                SO_element_name = split->first;
                named_value = split->second;
            }
        }
    }
    auto entity_matcher = [&](py::object enforce_now) {
        return unpack(name("determine_SO_entity_type_and_relation_in_schema")(
                          schema_subject_name, SO_element_name, SO_modifiers, schema_subjects, schema_objects,
                          schema_entity_types, schema_relations, synonyms_df, py::arg("SO_type") = SO_element_type,
                          py::arg("enforce_schema_relations_among_entity_types") = enforce_now,
                          py::arg("match_probability_threshold") = 80,
                          py::arg("use_semantic_matching") = use_semantic_matching,
                          py::arg("schema_entity_attributes") = schema_entity_attributes),
                      8);
    };
    // 3. First entity-type request.
    py::tuple found = entity_matcher(enforce);
    py::object entity_type = found[0], rel_subject = found[1], rel_subject_label = found[2], relation = found[3],
               relation_label = found[4], rel_object = found[5], rel_object_label = found[6],
               probability = found[7];
    log(1, "schema_subject_name:", schema_subject_name, "schema_SO_entity_type:", entity_type_name(entity_type),
        "schema_relation_name:", relation);
    // 4. Objects: the relation to what was found so far, or a path to an entity type with no direct one.
    py::list path;
    py::object no_relation_entity = py::none();
    if (!is_subject) {
        if (!nothing(entity_type_name(entity_type))) {
            log(1, "schema_object_entity_type:", entity_type_name(entity_type));
            if (nothing(relation)) {
                py::tuple r = unpack(name("determine_both_ways_relation_name_in_schema")(
                                         rel_subject, verb_name, rel_object, "", "", schema_relations,
                                         schema_entity_attributes, py::arg("synonyms_df") = synonyms_df,
                                         py::arg("locale") = locale),
                                     6);
                relation = r[0];
                rel_subject = r[1];
                rel_object = r[2];
            }
        } else {
            // The same request again gives what the first gave (nothing in between changes what it reads):
            // while nothing else could tell (the module's own matchers, no trace line printed), the first
            // answer stands for it; so does the request without relations when relations were not enforced.
            const bool repeat_is_idle = entity_relation_repeat_is_idle();
            py::tuple nr = repeat_is_idle ? found : entity_matcher(enforce);
            if (nothing(nr[3])) {
                nr = repeat_is_idle && !truthy(enforce) ? found : entity_matcher(py::bool_(false));
                no_relation_entity = nr[0];
                py::object no_relation_probability = nr[7];
                py::object unique = name("dw_unique_list")(concatenated(schema_subjects, schema_objects));
                for (py::handle element : unique) {
                    if (nothing(entity_type_name(element)) || nothing(entity_type_name(no_relation_entity))) continue;
                    py::object possible = name("determine_both_ways_relations_path_in_schema_using_graph")(
                        py::arg("schema_subject_name") = entity_type_name(element), py::arg("verb_name") = verb_name,
                        py::arg("SVO_sub_sentence") = SVO_sub_sentence,
                        py::arg("schema_object_name") = entity_type_name(no_relation_entity),
                        py::arg("schema_relations") = schema_relations,
                        py::arg("schema_entity_attributes") = schema_entity_attributes, py::arg("locale") = locale);
                    if (truthy(possible)) {
                        path = copy_list(possible);
                        probability = no_relation_probability;
                        break;
                    }
                }
            } else {
                no_relation_entity = nr[0];
            }
        }
    }
    // 5. Attribute search below the high-enough threshold.
    log(1, "schema_subject_name:", schema_subject_name, "SO_element_seq:", SO_element_seq, "SO_element_name:",
        SO_element_name);
    py::object attribute_name = py::str("");
    py::object attribute_probability = py::int_(0);
    py::object possible_attributes = py::list();
    if (probability < high_enough_threshold) {
        py::tuple a = unpack(name("determine_attribute_in_schema")(
                                 schema_subject_name, SO_element_name, SO_element_seq, SVO_sub_sentence,
                                 schema_entity_attributes, py::arg("schema_subjects_so_far_in_sentence") = schema_subjects,
                                 py::arg("schema_objects_so_far_in_sentence") = schema_objects,
                                 py::arg("synonyms_df") = synonyms_df, py::arg("locale") = locale,
                                 py::arg("use_semantic_matching") = use_semantic_matching),
                             4);
        possible_attributes = a[1];
        attribute_probability = a[3];
        if (length(possible_attributes) == 1 && is_blank(schema_subject_name)) {
            py::object owner = nearest_owner(possible_attributes[py::int_(0)], schema_entity_attributes,
                                             schema_relations, SVO_sub_sentence, SO_element_name, schema_subjects,
                                             schema_objects, synonyms_df);
            if (!owner.is_none()) {
                py::tuple nearer = unpack(name("determine_attribute_in_schema")(
                                              owner, SO_element_name, SO_element_seq, SVO_sub_sentence,
                                              schema_entity_attributes,
                                              py::arg("schema_subjects_so_far_in_sentence") = schema_subjects,
                                              py::arg("schema_objects_so_far_in_sentence") = schema_objects,
                                              py::arg("synonyms_df") = synonyms_df, py::arg("locale") = locale,
                                              py::arg("use_semantic_matching") = use_semantic_matching),
                                          4);
                if (length(nearer[1]) > 0 &&
                    letters_of(get(nearer[1][py::int_(0)], "schema_attribute_subject_name")) == letters_of(owner)) {
                    log(1, "Attribute", SO_element_name, "taken from the entity type nearest to the sentence's:", owner);
                    possible_attributes = nearer[1];
                    attribute_probability = nearer[3];
                }
            }
        }
        attribute_name = length(possible_attributes) > 0
                             ? py::object(get(possible_attributes[py::int_(0)], "schema_attribute_name"))
                             : py::object(py::str(" "));
    }
    py::object added = py::none();
    auto search_values = [&] {
        py::tuple v = unpack(get(self, "determine_attribute_from_classification_or_value_search_for_subj_or_obj")(
                                 SVO_sub_sentence, determine_attributes_from_classification, locale, SO_element_seq,
                                 SO_modifiers, schema_attribute_elements, schema_attribute_sequence,
                                 schema_entity_attributes, added, schema_subjects, schema_relation_elements,
                                 schema_objects, counter, schema_relations, synonyms_df,
                                 py::arg("identify_attribute_as_subject_or_object") = SO_element_type,
                                 py::arg("classification_or_value_search_method") = "value_search",
                                 py::arg("DbConnector_entity") = DbConnector_entity),
                             10);
        possible_attributes = v[0];
        attribute_probability = v[1];
        added = v[2];
        entity_type = v[3];
        probability = v[4];
        relation = v[5];
        counter = v[6];
        schema_subjects = v[7];
        schema_relation_elements = v[8];
        schema_objects = v[9];
    };
    // 5b. An attribute the term does not spell out (found by meaning or by a fuzzy score, however high
    // the entity types found so far lift it) gives way to a stored value of a classified attribute:
    // "Germany" in "customers in Germany" is a country, not the attribute country itself, and "Paris"
    // no misspelt "paid".
    const bool attribute_would_win = probability < attribute_probability && !nothing(attribute_name);
    bool value_found = false;
    if (attribute_would_win && truthy(determine_attributes_from_classification) &&
        (attribute_probability < high_enough_threshold ||
         !spells_attribute(SO_element_name, possible_attributes[py::int_(0)]))) {
        py::object kept_possible = possible_attributes, kept_probability = attribute_probability,
                   kept_entity_type = entity_type, kept_type_probability = probability, kept_relation = relation;
        search_values();
        value_found = !added.is_none();
        if (!value_found) {
            possible_attributes = kept_possible;
            attribute_probability = kept_probability;
            entity_type = kept_entity_type;
            probability = kept_type_probability;
            relation = kept_relation;
        } else {
            log(1, "A stored value rather than the loosely matched attribute:", attribute_name, "for:", SO_element_name);
        }
    }
    // 6./7. The entity type wins ties and every case without an attribute name.
    if (value_found) {
    } else if (probability >= attribute_probability || nothing(attribute_name)) {
        if (!nothing(entity_type_name(entity_type))) {
            log(1, "Adding schema_object_name:", entity_type_name(entity_type), "schema_relation_name:", relation,
                "schema_subject_name:", schema_subject_name);
            bump();
            if (is_subject)
                schema_subjects = name("dw_unique_list")(add(schema_subjects, entity_type));
            else
                schema_objects = name("dw_unique_list")(add(schema_objects, entity_type));
            added = entity_type;
            if (!nothing(relation)) {
                bump();
                schema_relation_elements.attr(KS("append"))(relation_element(rel_subject, upper(rel_subject),
                                                                         rel_subject_label, relation, relation_label,
                                                                         rel_object, upper(rel_object),
                                                                         rel_object_label));
            }
        }
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            py::object pair_subject = path[i], pair_object = path[i + 1];
            log(1, "selected_path_among_entity_types found among:", pair_subject, pair_object, path);
            schema_objects = name("dw_unique_list")(add(schema_objects, no_relation_entity));
            added = no_relation_entity;
            py::object svo_objects = get(SVO_sub_sentence, "objects");
            if (!contains(svo_objects, pair_object)) svo_objects.attr(KS("append"))(pair_object);
            py::tuple r = unpack(name("determine_both_ways_relation_name_in_schema")(
                                     py::arg("schema_subject_name") = pair_subject, py::arg("verb_name") = verb_name,
                                     py::arg("schema_object_name") = pair_object,
                                     py::arg("schema_subject_variable_name") = upper(pair_subject),
                                     py::arg("schema_object_variable_name") = upper(pair_object),
                                     py::arg("schema_relations") = schema_relations,
                                     py::arg("schema_entity_attributes") = schema_entity_attributes,
                                     py::arg("synonyms_df") = synonyms_df, py::arg("locale") = locale),
                                 6);
            if (!nothing(r[0])) {
                bump();
                schema_relation_elements.attr(KS("append"))(
                    relation_element(r[1], upper(r[1]), r[1], r[0], r[0], r[2], upper(r[2]), r[2]));
            }
        }
    } else {
        // 8. The attribute wins: every candidate of that name, with its owning entity type and one relation.
        for (py::handle candidate : copy_list(possible_attributes)) {
            if (!equal(get(candidate, "schema_attribute_name"), attribute_name)) continue;
            py::object owner = get(candidate, "schema_attribute_subject_name");
            log(1, SO_element_type, "schema_attribute_subject_name:", owner, "schema_attribute_name:",
                get(candidate, "schema_attribute_name"));
            schema_attribute_elements.attr(KS("append"))(candidate);
            added = py::reinterpret_borrow<py::object>(candidate);
            py::dict f;
            f["schema_entity_type_name"] = owner;
            f["schema_entity_type_var_name"] = get(candidate, "schema_attribute_subject_var_name");
            f["schema_entity_type_label"] = owner;
            f["schema_entity_type_modifiers"] = py::list();
            entity_type = name("schema_object_entity_type_class")(**f);
            py::list related;
            for (py::handle e : concatenated(schema_subjects, schema_objects))
                if (instance_of(e, "schema_subject_entity_type_class") ||
                    instance_of(e, "schema_object_entity_type_class"))
                    related.append(e);
            (is_subject ? schema_subjects : schema_objects).attr(KS("append"))(entity_type);
            for (py::handle element : related) {
                // An attribute of an entity type the sentence already names is that record's own: no
                // relation of the type to itself.
                if (equal(get(element, "schema_entity_type_name"), owner)) continue;
                py::tuple r = unpack(name("determine_both_ways_relation_name_in_schema")(
                                         py::arg("schema_subject_name") = get(element, "schema_entity_type_name"),
                                         py::arg("verb_name") = verb_name, py::arg("schema_object_name") = owner,
                                         py::arg("schema_subject_variable_name") = upper(schema_subject_name),
                                         py::arg("schema_object_variable_name") = upper(owner),
                                         py::arg("schema_relations") = schema_relations,
                                         py::arg("schema_entity_attributes") = schema_entity_attributes,
                                         py::arg("synonyms_df") = synonyms_df, py::arg("locale") = locale),
                                     6);
                if (nothing(r[0])) continue;
                bump();
                if (text_is(r[3], "to"))
                    schema_relation_elements.attr(KS("append"))(relation_element(
                        get(element, "schema_entity_type_name"), get(element, "schema_entity_type_var_name"),
                        get(element, "schema_entity_type_label"), r[0], r[0], r[2], r[5], r[2]));
                else
                    schema_relation_elements.attr(KS("append"))(relation_element(
                        r[1], r[4], r[1], r[0], r[0], get(element, "schema_entity_type_name"),
                        get(element, "schema_entity_type_var_name"), get(element, "schema_entity_type_label")));
                break;
            }
        }
    }
    // 8b. The name's condition on the entity type's main attribute.
    if (named_value.is_none() && !added.is_none() && !nothing(entity_type_name(added)) && length(tokens) > seq)
        named_value = apposed_name(tokens[py::int_(seq)], get(SVO_sub_sentence, "nl_sentence_text"));
    if (!named_value.is_none() && !added.is_none() && !nothing(entity_type_name(added))) {
        py::object named = main_attribute_element(schema_entity_types, added, named_value, SO_element_name);
        if (!named.is_none()) schema_attribute_elements.attr(KS("append"))(named);
    }
    // 9. The value search, when nothing was named.
    if (truthy(determine_attributes_from_classification) && added.is_none() && nothing(entity_type_name(entity_type)))
        search_values();
    // 10. Report.
    if (log.enabled(1)) {
        log(1, kRule);
        py::object relation_names = path.size() > 0 ? py::object(py::str(", ").attr(KS("join"))(path)) : relation;
        log(1, py::str("Determined ") + py::str(SO_element_type) + py::str(" as_entity_type_or_attribute_in_schema for:"),
            SO_element_name, "schema_SO_entity_type:", entity_type_name(entity_type), "schema_relation_name:",
            relation_names, "schema_SO_match_probability:", probability, "selected_path_among_entity_types:", path,
            "possible_schema_attributes:", possible_attributes, "schema_attribute_match_probability:",
            attribute_probability);
        log(1, kRule);
    }
    if (log.enabled(2)) {
        for (py::handle e : schema_subjects)
            log(2, "schema_subject:", entity_type_name(e), get_or(e, "schema_entity_type_var_name", py::none()));
        for (py::handle e : schema_objects)
            log(2, "schema_object:", entity_type_name(e), get_or(e, "schema_entity_type_var_name", py::none()));
        for (py::handle e : schema_relation_elements)
            log(2, "schema_relation:", get(e, "schema_relation_subject_name"), get(e, "schema_relation_name"),
                get(e, "schema_relation_object_name"));
        for (py::handle e : schema_attribute_elements)
            log(2, "schema_attribute:", get(e, "schema_attribute_subject_name"), get(e, "schema_attribute_name"));
    }
    return py::make_tuple(schema_subjects, schema_objects, schema_relation_elements, schema_attribute_elements,
                          counter, added);
}

py::tuple value_search(py::object self, py::object SVO_sub_sentence, py::object determine_attributes_from_classification,
                       py::object locale, py::object SO_element_seq, py::object SO_modifiers,
                       py::object schema_attribute_elements, py::object schema_attribute_sequence,
                       py::object schema_entity_attributes, py::object added, py::object schema_subjects,
                       py::object schema_relation_elements, py::object schema_objects, py::object counter,
                       py::object schema_relations, py::object synonyms_df, py::object as_subject_or_object,
                       py::object method, py::object DbConnector_entity) {
    (void)schema_attribute_sequence;
    Logger log;
    bool is_subject = text_is(as_subject_or_object, "Subject");
    py::tuple names = unpack(name("determine_attribute_in_schema_from_classification_or_attribute_value_search")(
                                 SO_element_seq, SVO_sub_sentence, locale, schema_entity_attributes, method,
                                 schema_subjects, schema_objects,
                                 py::arg("identify_attribute_as_subject_or_object") = as_subject_or_object,
                                 py::arg("match_probability_threshold") = 50, py::arg("entity") = get(self, "entity"),
                                 py::arg("determine_attributes_from_classification") = determine_attributes_from_classification,
                                 py::arg("synonyms_df") = synonyms_df, py::arg("DbConnector_entity") = DbConnector_entity),
                             2);
    py::object type_name = names[0], attribute_name = names[1];
    py::tuple m = unpack(name("determine_SO_entity_type_and_relation_in_schema")(
                             " ", type_name, SO_modifiers, schema_subjects, schema_objects,
                             get(self, "schema_entity_types"), get(self, "schema_relations"), synonyms_df,
                             py::arg("SO_type") = as_subject_or_object,
                             py::arg("enforce_schema_relations_among_entity_types") = true,
                             py::arg("match_probability_threshold") = 100),
                         8);
    py::object entity_type = m[0], relation = m[3], entity_probability = m[7];
    py::object possible = py::list();
    py::object attribute_probability = py::int_(0);
    auto result = [&] {
        return py::make_tuple(possible, attribute_probability, added, entity_type, entity_probability, relation,
                              counter, schema_subjects, schema_relation_elements, schema_objects);
    };
    if (nothing(entity_type_name(entity_type))) return result();
    // The term is one value: its attribute carries the match, the owner it brings along none (as an
    // attribute's owner never does), so that the term weighs as one term in the schema's score.
    if (py::hasattr(entity_type, KS("match_probability"))) py::setattr(entity_type, "match_probability", py::int_(0));
    (is_subject ? schema_subjects : schema_objects).attr(KS("append"))(entity_type);
    counter = counter + py::int_(1);
    py::object relation_made = py::none();
    if (!nothing(relation)) {
        relation_made = relation_element(m[1], upper(m[1]), m[2], relation, m[4], m[5], upper(m[5]), m[6]);
        schema_relation_elements.attr(KS("append"))(relation_made);
    }
    py::tuple a = unpack(name("determine_attribute_in_schema")(
                             type_name, attribute_name, SO_element_seq, SVO_sub_sentence, schema_entity_attributes,
                             py::arg("schema_subjects_so_far_in_sentence") = schema_subjects,
                             py::arg("schema_objects_so_far_in_sentence") = schema_objects,
                             py::arg("synonyms_df") = synonyms_df, py::arg("locale") = locale),
                         4);
    possible = a[1];
    attribute_probability = a[3];
    py::object terms = get(SVO_sub_sentence, is_subject ? "subjects" : "objects");
    for (py::handle candidate : copy_list(possible)) {
        py::object candidate_name = get(candidate, "schema_attribute_name");
        if (!equal(candidate_name, attribute_name)) continue;
        if (text_is(candidate_name, "")) continue;
        py::list similar;
        similar.append(py::str("similar"));
        similar.append(terms[SO_element_seq]);
        get(candidate, "schema_attribute_modifiers").attr(KS("append"))(similar);
        py::object matched = get(candidate, "match_probability");
        if (!matched.is_none() && matched > py::int_(100)) py::setattr(candidate, "match_probability", py::int_(100));
        if (log.enabled(1)) {
            log(1, kRule);
            log(1, "schema_attribute_subject_name:", get(candidate, "schema_attribute_subject_name"),
                "schema_attribute_name:", candidate_name, "schema_relation_from_classification:",
                relation_made.is_none() ? py::object(py::str("none determined")) : relation_made);
            log(1, kRule);
        }
        schema_attribute_elements.attr(KS("append"))(candidate);
        added = py::reinterpret_borrow<py::object>(candidate);
    }
    return result();
}

}  // namespace

void add_resolution_steps(py::object cls) {
    py::setattr(cls, "determine_and_append_sentence_SO_as_entity_type_or_attribute_in_schema",
                as_method(py::cpp_function(
                    &determine_and_append,
                    py::name("determine_and_append_sentence_SO_as_entity_type_or_attribute_in_schema"), py::arg("self"),
                    py::arg("schema_subject_name"), py::arg("verb_name"), py::arg("SO_element_name"),
                    py::arg("SO_element_type"), py::arg("SVO_sub_sentence"), py::arg("SO_entity_sequence"),
                    py::arg("SO_element_seq"), py::arg("schema_relation_sequence"),
                    py::arg("schema_attribute_sequence"), py::arg("schema_subjects"), py::arg("schema_objects"),
                    py::arg("schema_relation_elements"), py::arg("schema_attribute_elements"),
                    py::arg("schema_entity_types"), py::arg("schema_relations"), py::arg("schema_entity_attributes"),
                    py::arg("synonyms_df"), py::arg("locale"),
                    py::arg("determine_attributes_from_classification") = true,
                    py::arg("enforce_schema_relations_among_entity_types") = true,
                    py::arg("DbConnector_entity") = py::none(),
                    py::arg("SO_high_enough_match_probability_threshold") = 90,
                    py::arg("use_semantic_matching") = true)));
    py::setattr(cls, "determine_attribute_from_classification_or_value_search_for_subj_or_obj",
                as_method(py::cpp_function(
                    &value_search, py::name("determine_attribute_from_classification_or_value_search_for_subj_or_obj"),
                    py::arg("self"), py::arg("SVO_sub_sentence"), py::arg("determine_attributes_from_classification"),
                    py::arg("locale"), py::arg("SO_element_seq"),
                    py::arg("SO_modifiers_from_classification_or_value_search"), py::arg("schema_attribute_elements"),
                    py::arg("schema_attribute_sequence"),
                    py::arg("schema_entity_attributes_from_classification_or_value_search"),
                    py::arg("schema_SO_added_from_classification_or_value_search"), py::arg("schema_subjects"),
                    py::arg("schema_relation_elements"), py::arg("schema_objects"),
                    py::arg("schema_relation_sequence_from_classification"), py::arg("schema_relations"),
                    py::arg("synonyms_df"), py::arg("identify_attribute_as_subject_or_object"),
                    py::arg("classification_or_value_search_method"), py::arg("DbConnector_entity"))));
}

}  // namespace kestrum::ostrin::parse
