// One subject or object term as a schema entity type or attribute: the entity-type matcher first (with a
// relation path for an object without a direct relation), the attribute matcher below the high-enough
// threshold, and the value search when neither named anything or the attribute found is not the one the
// term writes. A proper name beside an entity type's noun is a value of that type's main attribute.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "measures.hpp"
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

// The entity type one relation away from `type_name` one of whose text attributes stores `word` whole,
// case aside: (related type, attribute, stored value), or None.
py::object related_stored_value(const py::object& type_name, const py::object& word, const py::object& relations,
                                const py::object& attributes, const py::object& connector) {
    if (relations.is_none() || !PyUnicode_Check(type_name.ptr())) return py::none();
    py::object columns = relations.attr(KS("columns"));
    if (!py::bool_(columns.attr(KS("__contains__"))("SUBJECT_ENTITY_TYPE_NAME")) ||
        !py::bool_(columns.attr(KS("__contains__"))("OBJECT_ENTITY_TYPE_NAME")))
        return py::none();
    py::list subjects = column(relations, "SUBJECT_ENTITY_TYPE_NAME");
    py::list objects = column(relations, "OBJECT_ENTITY_TYPE_NAME");
    std::vector<py::object> others;
    auto keep = [&](py::handle other) {
        if (!PyUnicode_Check(other.ptr()) || py::object(py::reinterpret_borrow<py::object>(other)).equal(type_name)) return;
        for (const py::object& o : others)
            if (o.equal(other)) return;
        others.push_back(py::reinterpret_borrow<py::object>(other));
    };
    for (std::size_t i = 0; i < subjects.size() && i < objects.size(); ++i) {
        if (py::object(subjects[i]).equal(type_name)) keep(objects[i]);
        else if (py::object(objects[i]).equal(type_name)) keep(subjects[i]);
    }
    for (const py::object& other : others) {
        py::object hit = name("_stored_whole_value")(other, word, attributes, connector);
        if (!hit.is_none()) return py::make_tuple(other, hit[py::int_(0)], hit[py::int_(1)]);
    }
    return py::none();
}

namespace {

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

// Whether the term's words are words of the attribute's name, a word more in the name ("area" of
// SurfaceArea).
bool words_of_attribute_name(py::handle term, py::handle attribute) {
    if (!PyUnicode_Check(term.ptr())) return false;
    py::object name = py::getattr(attribute, KS("schema_attribute_name"), py::str(""));
    if (!PyUnicode_Check(name.ptr())) return false;
    std::vector<std::string> words;
    for (py::handle w : py::str(term).attr(KS("lower"))().attr(KS("split"))()) words.push_back(py::str(w).cast<std::string>());
    return !measures::name_holding_words(words, {py::str(name).cast<std::string>()}).empty();
}

// The letters of a file-backed synonyms table's rows that the resolution compares (grellin never changes
// such a table in place): the (synonym, term) spellings of its "attribute" rows and the (term, synonym)
// spellings of its "entity_type" rows, in row order, made once per table. A table with a keyword type,
// synonym or term of a subclass of str (which could compare or lower-case otherwise) is read row by row
// as before. Read and changed with the GIL held, each change one step; bounded, emptied when full.
struct SynonymLetters {
    py::object table;  // held, so that no other table takes its address while the entry lives
    std::set<std::pair<std::string, std::string>> attribute_pairs;
    std::vector<std::pair<std::string, std::string>> entity_type_rows;
};

std::vector<std::shared_ptr<const SynonymLetters>>& kept_synonym_letters() {
    static auto* kept = new std::vector<std::shared_ptr<const SynonymLetters>>();  // never destroyed: Python objects
    return *kept;
}
constexpr std::size_t kKeptSynonymLetters = 8;

std::shared_ptr<const SynonymLetters> synonym_letters(py::handle table) {
    if (!switch_on("_synonym_letters_kept") ||
        !native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", table))
        return nullptr;
    for (const auto& kept : kept_synonym_letters())
        if (kept->table.ptr() == table.ptr()) return kept;
    auto made = std::make_shared<SynonymLetters>();
    made->table = py::reinterpret_borrow<py::object>(table);
    py::list types = synonyms_column(table, "keyword_type");
    py::list synonyms = synonyms_column(table, "synonym");
    py::list terms = synonyms_column(table, "term");
    auto plain = [](PyObject* cell) { return !PyUnicode_Check(cell) || PyUnicode_CheckExact(cell); };
    for (std::size_t i = 0; i < types.size() && i < synonyms.size() && i < terms.size(); ++i) {
        PyObject* type = PyList_GET_ITEM(types.ptr(), Py_ssize_t(i));
        if (!PyUnicode_Check(type)) continue;
        if (!PyUnicode_CheckExact(type)) return nullptr;
        const bool attribute = PyUnicode_CompareWithASCIIString(type, "attribute") == 0;
        if (!attribute && PyUnicode_CompareWithASCIIString(type, "entity_type") != 0) continue;
        PyObject* synonym = PyList_GET_ITEM(synonyms.ptr(), Py_ssize_t(i));
        PyObject* term = PyList_GET_ITEM(terms.ptr(), Py_ssize_t(i));
        if (!plain(synonym) || !plain(term)) return nullptr;
        if (attribute)
            made->attribute_pairs.emplace(letters_of(synonym), letters_of(term));
        else
            made->entity_type_rows.emplace_back(letters_of(term), letters_of(synonym));
    }
    std::vector<std::shared_ptr<const SynonymLetters>> dropped;  // released once the store is consistent
    if (kept_synonym_letters().size() >= kKeptSynonymLetters) dropped.swap(kept_synonym_letters());
    kept_synonym_letters().push_back(made);
    return made;
}

// The letters of a kept attributes table's entity type and attribute names (grellin never changes its schema
// tables in place), made once per table for the nearest-owner search: each row's spellings, the entity
// types' spellings and the owners of each attribute spelling. A table with a name of a subclass of str is
// read row by row as before. Read and changed with the GIL held, each change one step; bounded, emptied
// when full.
struct SchemaLetters {
    py::object table;  // held, so that no other table takes its address while the entry lives
    py::list entity_cells;
    std::vector<std::string> entity, attribute;
    std::vector<char> entity_text;  // whether the row's entity type name is a text
    std::set<std::string> entity_letters;
    std::map<std::string, std::set<std::string>> attribute_owners;
};

std::vector<std::shared_ptr<const SchemaLetters>>& kept_schema_letters() {
    static auto* kept = new std::vector<std::shared_ptr<const SchemaLetters>>();  // never destroyed: Python objects
    return *kept;
}
constexpr std::size_t kKeptSchemaLetters = 8;

std::shared_ptr<const SchemaLetters> schema_letters(const py::object& table) {
    if (!switch_on("_schema_letters_kept") || !is_kept_schema_table(table)) return nullptr;
    for (const auto& kept : kept_schema_letters())
        if (kept->table.ptr() == table.ptr()) return kept;
    auto made = std::make_shared<SchemaLetters>();
    made->table = table;
    made->entity_cells = column(table, "ENTITY_TYPE_NAME");
    py::list attribute_cells = column(table, "ENTITY_ATTR_NAME");
    const std::size_t n = std::min(made->entity_cells.size(), attribute_cells.size());
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(made->entity_cells.ptr(), Py_ssize_t(i));
        PyObject* a = PyList_GET_ITEM(attribute_cells.ptr(), Py_ssize_t(i));
        if ((PyUnicode_Check(e) && !PyUnicode_CheckExact(e)) || (PyUnicode_Check(a) && !PyUnicode_CheckExact(a)))
            return nullptr;
        made->entity.push_back(letters_of(e));
        made->attribute.push_back(letters_of(a));
        made->entity_text.push_back(PyUnicode_Check(e) ? 1 : 0);
        const std::string& el = made->entity.back();
        const std::string& al = made->attribute.back();
        if (made->entity_text.back() && !el.empty()) made->entity_letters.insert(el);
        if (!el.empty() && !al.empty()) made->attribute_owners[al].insert(el);
    }
    std::vector<std::shared_ptr<const SchemaLetters>> dropped;  // released once the store is consistent
    if (kept_schema_letters().size() >= kKeptSchemaLetters) dropped.swap(kept_schema_letters());
    kept_schema_letters().push_back(made);
    return made;
}

// Whether the vocabulary names the attribute by the term: a row of keyword type "attribute" whose synonym
// is the term and whose schema name is the attribute's ("length" for Milliseconds), case and word breaks
// aside.
bool vocabulary_names_attribute(py::handle term, py::handle attribute, py::handle synonyms_df) {
    if (synonyms_df.is_none() || !py::hasattr(synonyms_df, KS("columns")) || py::len(synonyms_df) == 0) return false;
    const std::string t = letters_of(term);
    const std::string a = letters_of(py::getattr(attribute, KS("schema_attribute_name"), py::str("")));
    if (t.empty() || a.empty()) return false;
    if (auto kept = synonym_letters(synonyms_df)) return kept->attribute_pairs.count({t, a}) > 0;
    py::list types = synonyms_column(synonyms_df, "keyword_type");
    py::list synonyms = synonyms_column(synonyms_df, "synonym");
    py::list terms = synonyms_column(synonyms_df, "term");
    for (std::size_t i = 0; i < types.size() && i < synonyms.size() && i < terms.size(); ++i) {
        py::handle type = types[i];
        if (!PyUnicode_Check(type.ptr()) || !py::str(type).equal(py::str("attribute"))) continue;
        if (letters_of(synonyms[i]) == t && letters_of(terms[i]) == a) return true;
    }
    return false;
}

// Whether an attribute element the value search added asks for a value by a part of it (a "similar"
// condition on the term: a word inside a longer stored value) rather than a whole stored value.
bool asks_part_of_a_value(py::handle element) {
    if (element.is_none() || !py::hasattr(element, KS("schema_attribute_modifiers"))) return false;
    py::object groups = element.attr(KS("schema_attribute_modifiers"));
    if (!PyList_Check(groups.ptr()) || py::len(groups) == 0) return false;
    py::object last = groups[py::int_(py::len(groups) - 1)];
    return PyList_Check(last.ptr()) && py::len(last) == 2 && PyUnicode_Check(py::handle(last[py::int_(0)]).ptr()) &&
           py::str(last[py::int_(0)]).equal(py::str("similar"));
}

// Whether a term spells an entity type's name, case, word breaks and a plural ending aside.
bool spells_name(const std::string& term, const std::string& entity) {
    if (term.empty() || entity.empty()) return false;
    if (term == entity || term == entity + "s" || term == entity + "es") return true;
    if (entity.back() == 'y' && term == entity.substr(0, entity.size() - 1) + "ies") return true;
    // A table named in the plural, its noun written in the singular ("each warehouse": warehouses).
    if (entity == term + "s" || entity == term + "es") return true;
    return term.back() == 'y' && entity == term.substr(0, term.size() - 1) + "ies";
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
    const auto letters = schema_letters(attributes_table);
    py::list entity_cells = letters ? letters->entity_cells : column(attributes_table, "ENTITY_TYPE_NAME");
    py::list attribute_cells = letters ? py::list() : column(attributes_table, "ENTITY_ATTR_NAME");
    std::vector<std::string> owners;                 // spelled as letters
    std::map<std::string, py::object> owner_names;   // letters -> the schema's name
    std::set<std::string> own_entity_letters;
    if (letters) {
        for (std::size_t i = 0; i < letters->entity.size(); ++i) {
            const std::string& e = letters->entity[i];
            if (!letters->entity_text[i] || e.empty()) continue;
            if (letters->attribute[i] != wanted || owner_names.count(e)) continue;
            owners.push_back(e);
            owner_names[e] = py::reinterpret_borrow<py::object>(entity_cells[i]);
        }
    } else {
        for (std::size_t i = 0; i < entity_cells.size() && i < attribute_cells.size(); ++i) {
            if (!PyUnicode_Check(py::handle(entity_cells[i]).ptr())) continue;
            std::string e = letters_of(entity_cells[i]);
            if (e.empty()) continue;
            own_entity_letters.insert(e);
            if (letters_of(attribute_cells[i]) != wanted || owner_names.count(e)) continue;
            owners.push_back(e);
            owner_names[e] = py::reinterpret_borrow<py::object>(entity_cells[i]);
        }
    }
    const std::set<std::string>& entity_letters = letters ? letters->entity_letters : own_entity_letters;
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
    auto kept_letters = synonyms_df.is_none() || !py::hasattr(synonyms_df, KS("columns")) ? nullptr
                                                                                       : synonym_letters(synonyms_df);
    if (kept_letters) {
        for (const auto& [e, spelled] : kept_letters->entity_type_rows)
            if (!spelled.empty() && entity_letters.count(e)) synonym_types[spelled].push_back(e);
    } else if (!synonyms_df.is_none() && py::hasattr(synonyms_df, KS("columns"))) {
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
        // The owners of each attribute name that one entity type alone has ("destination city": the
        // shipments').
        std::map<std::string, std::set<std::string>> own_attribute_owners;
        if (!letters)
            for (std::size_t i = 0; i < entity_cells.size() && i < attribute_cells.size(); ++i) {
                std::string e = letters_of(entity_cells[i]), a = letters_of(attribute_cells[i]);
                if (!e.empty() && !a.empty()) own_attribute_owners[a].insert(e);
            }
        const auto& attribute_owners = letters ? letters->attribute_owners : own_attribute_owners;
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
                auto owned = attribute_owners.find(spelled);
                if (owned != attribute_owners.end() && owned->second.size() == 1) named.insert(*owned->second.begin());
            }
        }
        // The records the verb names ("total weight shipped": the shipments): an entity type among the
        // owners whose name starts with the verb's stem.
        py::object verbs = py::getattr(sub_sentence, KS("verb_tokens"), py::none());
        if (named.empty() && !verbs.is_none() && py::isinstance<py::list>(verbs))
            for (py::handle verb : verbs) {
                if (!py::hasattr(verb, KS("lemma_"))) continue;
                std::string stem = letters_of(verb.attr(KS("lemma_")));
                if (stem.size() >= 4 && stem.back() == 'e') stem.pop_back();
                if (stem.size() < 3) continue;
                std::vector<std::string> starting;
                for (const std::string& e : owners)
                    if (e.compare(0, stem.size(), stem) == 0) starting.push_back(e);
                if (starting.size() == 1) named.insert(starting.front());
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

// Adds to an attribute element the aggregate words ("total", "average") among its subject term's own
// modifier lists that its modifiers lack, as a list of their own (the element's lists are replaced by a
// copy, never changed in place: they may be the sub-sentence's).
void keep_subject_aggregate_words(py::handle element, const py::object& sub_sentence, const py::object& seq,
                                  const py::object& synonyms_df, const py::object& locale) {
    py::object lists = py::getattr(sub_sentence, KS("subject_modifiers"), py::none());
    if (lists.is_none() || !PyList_Check(lists.ptr()) || !PyLong_Check(seq.ptr())) return;
    const long at = py::cast<long>(seq);
    if (at < 0 || at >= long(py::len(lists))) return;
    py::object own = py::reinterpret_borrow<py::list>(lists)[at];
    py::object modifiers = get_or(element, "schema_attribute_modifiers", py::none());
    if (!PyList_Check(own.ptr()) || !PyList_Check(modifiers.ptr())) return;
    auto holds = [&](py::handle word) {
        for (py::handle group : modifiers)
            if (PyList_Check(group.ptr()))
                for (py::handle w : group)
                    if (w.equal(word)) return true;
        return false;
    };
    py::list words;
    py::list types;
    types.append(py::str("attribute_aggregate_modifier"));
    for (py::handle group : own) {
        if (!PyList_Check(group.ptr())) continue;
        for (py::handle word : group) {
            if (!PyUnicode_Check(word.ptr()) || holds(word)) continue;
            py::object found = call_identify_keywords(locale, py::str(word).attr(KS("lower"))(), types, synonyms_df,
                                                      py::int_(100));
            py::object k = found[py::int_(0)];
            if (!k.is_none() && PyUnicode_Check(k.ptr()) && !is_blank(k)) words.append(word);
        }
    }
    if (py::len(words) == 0) return;
    py::list kept;
    for (py::handle group : modifiers) kept.append(group);
    kept.append(words);
    py::setattr(element, KS("schema_attribute_modifiers"), kept);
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

// "the Physics department", "the Old Wing building": proper names right before the common noun that
// heads them (compounds of it, one after the other up to the noun). Gives (the noun's text, the names as
// the sentence spells them), or nothing.
std::optional<std::pair<py::object, py::object>> name_and_noun(const py::object& token, const py::object& sentence_text) {
    if (token.is_none() || !py::hasattr(token, KS("pos_")) || !text_is(token.attr(KS("pos_")), "NOUN")) return std::nullopt;
    const long noun_at = py::cast<long>(token.attr(KS("i")));
    py::object doc = token.attr(KS("doc"));
    long from = noun_at;
    for (long i = noun_at - 1; i >= 0; --i) {
        py::object t = doc[py::int_(i)];
        if (!text_is(t.attr(KS("pos_")), "PROPN") || !text_is(t.attr(KS("dep_")), "compound")) break;
        const long head_at = py::cast<long>(t.attr(KS("head")).attr(KS("i")));
        if (head_at <= i || head_at > noun_at) break;
        from = i;
    }
    if (from == noun_at) return std::nullopt;
    return std::make_pair(token.attr(KS("text")), as_spelled(doc, from, noun_at - 1, sentence_text));
}

// "crime books", "poetry books": common nouns right before the noun that heads them (compounds of it,
// one after the other up to the noun). Gives (the noun's text, the words before it as the sentence
// spells them), or nothing. Whether the words are a stored value is the caller's to check.
std::optional<std::pair<py::object, py::object>> words_and_noun(const py::object& token, const py::object& sentence_text) {
    if (token.is_none() || !py::hasattr(token, KS("pos_")) || !text_is(token.attr(KS("pos_")), "NOUN")) return std::nullopt;
    const long noun_at = py::cast<long>(token.attr(KS("i")));
    py::object doc = token.attr(KS("doc"));
    long from = noun_at;
    for (long i = noun_at - 1; i >= 0; --i) {
        py::object t = doc[py::int_(i)];
        if (!text_is(t.attr(KS("pos_")), "NOUN") || !text_is(t.attr(KS("dep_")), "compound")) break;
        const long head_at = py::cast<long>(t.attr(KS("head")).attr(KS("i")));
        if (head_at <= i || head_at > noun_at) break;
        from = i;
    }
    if (from == noun_at) return std::nullopt;
    return std::make_pair(token.attr(KS("text")), as_spelled(doc, from, noun_at - 1, sentence_text));
}

// A proper name in apposition to an entity type's noun ("the customer Julia Costa"), as spelled.
py::object apposed_name(const py::object& token, const py::object& sentence_text) {
    if (token.is_none() || !py::hasattr(token, KS("rights"))) return py::none();
    for (py::handle kid : token.attr(KS("rights")))
        if (text_is(kid.attr(KS("dep_")), "appos") && text_is(kid.attr(KS("pos_")), "PROPN"))
            return as_spelled(token.attr(KS("doc")), py::cast<long>(kid.attr(KS("left_edge")).attr(KS("i"))),
                              py::cast<long>(kid.attr(KS("right_edge")).attr(KS("i"))), sentence_text);
    // A code right after the noun ("the shipment SHP-24161", "the order SO-10006"), which the tagger
    // often leaves hanging from the root or takes for a verb: letters and digits in one word.
    py::object doc = token.attr(KS("doc"));
    const long next = py::cast<long>(token.attr(KS("i"))) + 1;
    if (next >= long(py::len(doc))) return py::none();
    py::object after = doc[py::int_(next)];
    py::object head = after.attr(KS("head"));
    if (py::cast<long>(head.attr(KS("i"))) == py::cast<long>(token.attr(KS("i")))) {
        const std::string dep = py::cast<std::string>(after.attr(KS("dep_")));
        if (dep != "appos" && dep != "compound" && dep != "nummod") return py::none();
    }
    py::str word(after.attr(KS("text")));
    bool digit = false, letter = false;
    for (py::handle c : word) {
        py::str ch(c);
        digit = digit || py::bool_(ch.attr(KS("isdigit"))());
        letter = letter || py::bool_(ch.attr(KS("isalpha"))());
    }
    if (digit && letter) return word;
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

std::set<std::string> joining_words_of(const py::object& sub_sentence);

py::tuple value_search(py::object self, py::object SVO_sub_sentence, py::object determine_attributes_from_classification,
                       py::object locale, py::object SO_element_seq, py::object SO_modifiers,
                       py::object schema_attribute_elements, py::object schema_attribute_sequence,
                       py::object schema_entity_attributes, py::object added, py::object schema_subjects,
                       py::object schema_relation_elements, py::object schema_objects, py::object counter,
                       py::object schema_relations, py::object synonyms_df, py::object as_subject_or_object,
                       py::object method, py::object DbConnector_entity);

// The functions the parser class was given as its resolution steps (held for the process).
PyObject* g_own_determine_and_append = nullptr;
PyObject* g_own_value_search = nullptr;

// Whether `method`, looked up on `self`, is the step `own` bound to it.
bool own_method(const py::object& method, const py::object& self, PyObject* own) {
    return own && PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == own &&
           PyMethod_GET_SELF(method.ptr()) == self.ptr();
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
            py::tuple by_noun = unpack(call_entity_type_and_relation(schema_subject_name, py::object(split->first), SO_modifiers, schema_subjects, schema_objects, schema_entity_types, schema_relations, synonyms_df, SO_element_type, py::bool_(false), py::int_(80), use_semantic_matching, schema_entity_attributes),
                                       8);
            if (!nothing(entity_type_name(by_noun[0])) && py::object(by_noun[7]) >= high_enough_threshold) {
                log(1, "A name after the entity type's noun:", split->first, "named", split->second);
                SO_element_name = split->first;
                named_value = split->second;
            }
        }
    }
    // 2c. Proper names before a common noun: a record of the entity type the noun names, by the
    // attribute storing the names whole ("the Physics department"), or a value of the attribute the noun
    // names ("the Old Wing building": building is 'Old Wing').
    py::object prefixed_value = py::none();
    if (named_value.is_none() && length(tokens) > seq) {
        auto split = name_and_noun(tokens[py::int_(seq)], get(SVO_sub_sentence, "nl_sentence_text"));
        if (split) {
            py::tuple by_noun = unpack(call_entity_type_and_relation(schema_subject_name, py::object(split->first), SO_modifiers, schema_subjects, schema_objects, schema_entity_types, schema_relations, synonyms_df, SO_element_type, py::bool_(false), py::int_(80), use_semantic_matching, schema_entity_attributes),
                                       8);
            py::object noun_type = entity_type_name(by_noun[0]);
            if (!nothing(noun_type) && py::object(by_noun[7]) >= high_enough_threshold &&
                !name("_stored_whole_value")(noun_type, split->second, schema_entity_attributes, DbConnector_entity)
                     .is_none()) {
                log(1, "A name before the entity type's noun:", split->first, "named", split->second);
                SO_element_name = split->first;
                named_value = split->second;
            } else {
                prefixed_value = split->second;
            }
        }
    }
    // 2c'. Common nouns before a noun that names an entity type, which are a whole stored value of one of
    // its text attributes ("how many crime books": genre is 'crime'): records of that type holding it.
    // Words that are not such a value ("customer orders") leave the term as it is.
    if (named_value.is_none() && prefixed_value.is_none() && length(tokens) > seq) {
        auto split = words_and_noun(tokens[py::int_(seq)], get(SVO_sub_sentence, "nl_sentence_text"));
        if (split) {
            py::tuple by_noun = unpack(call_entity_type_and_relation(schema_subject_name, py::object(split->first), SO_modifiers, schema_subjects, schema_objects, schema_entity_types, schema_relations, synonyms_df, SO_element_type, py::bool_(false), py::int_(80), use_semantic_matching, schema_entity_attributes),
                                       8);
            py::object noun_type = entity_type_name(by_noun[0]);
            if (!nothing(noun_type) && py::object(by_noun[7]) >= high_enough_threshold &&
                !name("_stored_whole_value")(noun_type, split->second, schema_entity_attributes, DbConnector_entity)
                     .is_none()) {
                log(1, "A stored value before the entity type's noun:", split->first, "holding", split->second);
                SO_element_name = split->first;
                named_value = split->second;
            } else if (!nothing(noun_type) && py::object(by_noun[7]) >= high_enough_threshold &&
                       !related_stored_value(noun_type, split->second, schema_relations, schema_entity_attributes,
                                             DbConnector_entity)
                            .is_none()) {
                // A whole stored value of an entity type one relation away ("the jazz tracks": a genre's
                // name): the noun is the term, qualified by the value, which then filters that type.
                log(1, "A related stored value before the entity type's noun:", split->first, "holding", split->second);
                SO_element_name = split->first;
                py::list group;
                group.append(split->second);
                SO_modifiers = copy_list(SO_modifiers);
                SO_modifiers.attr(KS("append"))(group);
            }
        }
    }
    // 2d. A common noun before the noun of an attribute, naming the entity type that has it ("per director
    // nationality", "the total admission cost"): that entity type's attribute.
    if (named_value.is_none() && prefixed_value.is_none() && length(tokens) > seq) {
        py::object token = tokens[py::int_(seq)];
        if (py::hasattr(token, KS("pos_")) && text_is(token.attr(KS("pos_")), "NOUN")) {
            const long noun_at = py::cast<long>(token.attr(KS("i")));
            py::object doc = token.attr(KS("doc"));
            py::object before = noun_at > 0 ? py::object(doc[py::int_(noun_at - 1)]) : py::object(py::none());
            if (!before.is_none() && text_is(before.attr(KS("pos_")), "NOUN") &&
                text_is(before.attr(KS("dep_")), "compound") &&
                py::cast<long>(before.attr(KS("head")).attr(KS("i"))) == noun_at) {
                py::tuple by_owner = unpack(call_entity_type_and_relation(py::str(" "), py::object(before.attr(KS("text"))), py::list(), py::list(), py::list(), schema_entity_types, schema_relations, synonyms_df, SO_element_type, py::bool_(false), py::int_(80), py::bool_(false), schema_entity_attributes),
                                            8);
                py::object owner = entity_type_name(by_owner[0]);
                if (!nothing(owner) && py::object(by_owner[7]) >= high_enough_threshold) {
                    py::tuple a = unpack(call_attribute_in_schema(owner, py::object(token.attr(KS("text"))), SO_element_seq, SVO_sub_sentence, schema_entity_attributes, AttributeAsk{.subjects_so_far=py::list(), .objects_so_far=py::list(), .synonyms_df=synonyms_df, .locale=locale, .use_semantic=py::bool_(false)}),
                                         4);
                    if (length(a[1]) > 0 && py::object(a[3]) >= high_enough_threshold &&
                        letters_of(get(a[1][py::int_(0)], "schema_attribute_subject_name")) == letters_of(owner)) {
                        log(1, "An attribute of the entity type the noun before it names:", owner, token.attr(KS("text")));
                        SO_element_name = token.attr(KS("text"));
                        schema_subject_name = owner;
                    }
                }
            }
        }
    }
    auto entity_matcher = [&](py::object enforce_now) {
        return unpack(call_entity_type_and_relation(schema_subject_name, SO_element_name, SO_modifiers, schema_subjects, schema_objects, schema_entity_types, schema_relations, synonyms_df, SO_element_type, enforce_now, py::int_(80), use_semantic_matching, schema_entity_attributes),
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
                // Each entity type named so far is asked once for a path: the question is the same for
                // every element of one name, whatever else the elements hold, so a sentence naming many
                // costs their number, not its square (the elements are not compared with each other).
                std::set<std::string> asked;
                for (py::handle element : concatenated(schema_subjects, schema_objects)) {
                    if (nothing(entity_type_name(element)) || nothing(entity_type_name(no_relation_entity))) continue;
                    py::object element_name = entity_type_name(element);
                    if (PyUnicode_CheckExact(element_name.ptr()) && !asked.insert(py::cast<std::string>(element_name)).second)
                        continue;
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
        py::tuple a = unpack(call_attribute_in_schema(schema_subject_name, SO_element_name, SO_element_seq, SVO_sub_sentence, schema_entity_attributes, AttributeAsk{.subjects_so_far=schema_subjects, .objects_so_far=schema_objects, .synonyms_df=synonyms_df, .as_subject_or_object=SO_element_type, .locale=locale, .use_semantic=use_semantic_matching}),
                             4);
        possible_attributes = a[1];
        attribute_probability = a[3];
        if (length(possible_attributes) == 1 && is_blank(schema_subject_name)) {
            py::object owner = nearest_owner(possible_attributes[py::int_(0)], schema_entity_attributes,
                                             schema_relations, SVO_sub_sentence, SO_element_name, schema_subjects,
                                             schema_objects, synonyms_df);
            if (!owner.is_none()) {
                py::tuple nearer = unpack(call_attribute_in_schema(owner, SO_element_name, SO_element_seq, SVO_sub_sentence, schema_entity_attributes, AttributeAsk{.subjects_so_far=schema_subjects, .objects_so_far=schema_objects, .synonyms_df=synonyms_df, .as_subject_or_object=SO_element_type, .locale=locale, .use_semantic=use_semantic_matching}),
                                          4);
                if (length(nearer[1]) > 0 &&
                    letters_of(get(nearer[1][py::int_(0)], "schema_attribute_subject_name")) == letters_of(owner)) {
                    log(1, "Attribute", SO_element_name, "taken from the entity type nearest to the sentence's:", owner);
                    possible_attributes = nearer[1];
                    attribute_probability = nearer[3];
                }
            }
        }
        // The attribute of a subject term takes the object's modifier lists (a copula's value: "whose
        // city is Paris"); an aggregate word of the subject's own ("total weight shipped per city") goes
        // with it too.
        if (is_subject && length(possible_attributes) > 0 && !SVO_sub_sentence.is_none())
            keep_subject_aggregate_words(possible_attributes[py::int_(0)], SVO_sub_sentence, SO_element_seq,
                                         synonyms_df, locale);
        attribute_name = length(possible_attributes) > 0
                             ? py::object(get(possible_attributes[py::int_(0)], "schema_attribute_name"))
                             : py::object(py::str(" "));
    }
    py::object added = py::none();
    auto search_values = [&] {
        py::object search = get(self, "determine_attribute_from_classification_or_value_search_for_subj_or_obj");
        py::tuple v = unpack(
            own_method(search, self, g_own_value_search)
                ? as_python_call([&] {
                      return py::object(value_search(
                          self, SVO_sub_sentence, determine_attributes_from_classification, locale, SO_element_seq,
                          SO_modifiers, schema_attribute_elements, schema_attribute_sequence, schema_entity_attributes,
                          added, schema_subjects, schema_relation_elements, schema_objects, counter, schema_relations,
                          synonyms_df, SO_element_type, py::str("value_search"), DbConnector_entity));
                  })
                : search(SVO_sub_sentence, determine_attributes_from_classification, locale, SO_element_seq,
                         SO_modifiers, schema_attribute_elements, schema_attribute_sequence, schema_entity_attributes,
                         added, schema_subjects, schema_relation_elements, schema_objects, counter, schema_relations,
                         synonyms_df, py::arg("identify_attribute_as_subject_or_object") = SO_element_type,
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
        // A term that writes the attribute's name, or that the vocabulary names it by ("top 10 tracks by
        // length": Milliseconds), is that attribute before any word of a longer stored value ("Full
        // Length Version").
        const bool named_by_vocabulary =
            spells_attribute(SO_element_name, possible_attributes[py::int_(0)]) ||
            vocabulary_names_attribute(SO_element_name, possible_attributes[py::int_(0)], synonyms_df) ||
            words_of_attribute_name(SO_element_name, possible_attributes[py::int_(0)]);
        py::list kept_subjects = copy_list(schema_subjects), kept_objects = copy_list(schema_objects),
                 kept_relations = copy_list(schema_relation_elements),
                 kept_attributes = copy_list(schema_attribute_elements);
        py::object kept_counter = counter;
        search_values();
        value_found = !added.is_none();
        if (value_found && named_by_vocabulary && asks_part_of_a_value(added)) {
            log(1, "The attribute the vocabulary names rather than a part of a stored value:", attribute_name,
                "for:", SO_element_name);
            replace_contents(schema_subjects, kept_subjects);
            replace_contents(schema_objects, kept_objects);
            replace_contents(schema_relation_elements, kept_relations);
            replace_contents(schema_attribute_elements, kept_attributes);
            counter = kept_counter;
            added = py::none();
            value_found = false;
        }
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
                schema_subjects = unique_list_of(add(schema_subjects, entity_type));
            else
                schema_objects = unique_list_of(add(schema_objects, entity_type));
            added = entity_type;
            if (!nothing(relation)) {
                bump();
                schema_relation_elements.attr(KS("append"))(relation_element(rel_subject, upper(rel_subject),
                                                                         rel_subject_label, relation, relation_label,
                                                                         rel_object, upper(rel_object),
                                                                         rel_object_label));
            }
            // A word qualifying the term that is a whole stored value of one of the type's text attributes
            // ("the returned shipments", "cancelled orders") asks for the records holding it.
            if (truthy(determine_attributes_from_classification)) {
                py::object type_name = entity_type_name(entity_type);
                // A subject's verb too: "how many shipments were cancelled".
                py::list words;
                for (py::handle group : SO_modifiers)
                    if (PyList_Check(group.ptr()))
                        for (py::handle word : group) words.append(word);
                const std::size_t modifier_words = py::len(words);
                if (is_subject) {
                    // A form of "be", "have" or "do" only links the clause ("how many countries are in
                    // Asia"): no value, whatever code a record stores ("ARE").
                    static const std::set<std::string> kLinking = {"is", "are", "was", "were", "be", "been", "being", "am",
                                                                   "has", "have", "had", "do", "does", "did"};
                    py::object verbs = get_or(SVO_sub_sentence, "verbs", py::none());
                    if (!verbs.is_none())
                        for (py::handle verb : verbs)
                            if (!(PyUnicode_Check(verb.ptr()) &&
                                  kLinking.count(py::str(verb).attr(KS("strip"))().attr(KS("lower"))().cast<std::string>())))
                                words.append(verb);
                }
                {
                    std::optional<std::set<std::string>> joiners;
                    for (std::size_t w = 0; w < py::len(words); ++w) {
                        py::object word = words[w];
                        if (!PyUnicode_Check(word.ptr())) continue;
                        py::object hit = name("_stored_whole_value")(type_name, word, schema_entity_attributes,
                                                                     DbConnector_entity);
                        if (hit.is_none() && w < modifier_words) {
                            // A word qualifying the term that is a whole stored value of an entity type
                            // related to it ("the tracks that are rock": a genre's name), which the
                            // sentence then names and joins.
                            if (!joiners) joiners = joining_words_of(SVO_sub_sentence);
                            const std::string lowered = py::str(word).attr(KS("strip"))().attr(KS("lower"))().cast<std::string>();
                            if (lowered.size() < 3 || joiners->count(lowered) ||
                                truthy(name("is_structural_keyword_term")(locale, word, synonyms_df)))
                                continue;
                            py::object related = related_stored_value(type_name, word, schema_relations,
                                                                      schema_entity_attributes, DbConnector_entity);
                            if (related.is_none()) continue;
                            py::tuple m = unpack(call_entity_type_and_relation(py::str(" "), py::object(related[py::int_(0)]), SO_modifiers, schema_subjects, schema_objects, schema_entity_types, schema_relations, synonyms_df, SO_element_type, py::bool_(true), py::int_(100)),
                                                 8);
                            if (nothing(entity_type_name(m[0])) || nothing(m[3])) continue;
                            py::object related_type = m[0];
                            if (py::hasattr(related_type, KS("match_probability")))
                                py::setattr(related_type, KS("match_probability"), py::int_(0));
                            (is_subject ? schema_subjects : schema_objects).attr(KS("append"))(related_type);
                            bump();
                            schema_relation_elements.attr(KS("append"))(
                                relation_element(m[1], upper(m[1]), m[2], m[3], m[4], m[5], upper(m[5]), m[6]));
                            py::object owner = related[py::int_(0)], attribute = related[py::int_(1)];
                            py::list condition, modifiers;
                            condition.append(py::str("equal"));
                            condition.append(related[py::int_(2)]);
                            modifiers.append(condition);
                            log(1, "A stored value of a related entity type qualifying", SO_element_name, ":", owner,
                                attribute, related[py::int_(2)]);
                            schema_attribute_elements.attr(KS("append"))(name("schema_attribute_class")(
                                py::arg("schema_attribute_name") = attribute,
                                py::arg("schema_attribute_var_name") = upper(owner) + py::str("_") + upper(attribute),
                                py::arg("schema_attribute_label") = attribute,
                                py::arg("schema_attribute_subject_name") = owner,
                                py::arg("schema_attribute_subject_var_name") = upper(owner),
                                py::arg("schema_attribute_modifiers") = modifiers, py::arg("match_probability") = 100,
                                py::arg("svo_name") = attribute));
                            continue;
                        }
                        if (hit.is_none()) continue;
                        py::object attribute = hit[py::int_(0)];
                        py::object owner_var = upper(type_name);
                        py::list condition, modifiers;
                        condition.append(py::str("equal"));
                        condition.append(hit[py::int_(1)]);
                        modifiers.append(condition);
                        log(1, "A stored value qualifying", SO_element_name, ":", attribute, hit[py::int_(1)]);
                        schema_attribute_elements.attr(KS("append"))(name("schema_attribute_class")(
                            py::arg("schema_attribute_name") = attribute,
                            py::arg("schema_attribute_var_name") = owner_var + py::str("_") + upper(attribute),
                            py::arg("schema_attribute_label") = attribute,
                            py::arg("schema_attribute_subject_name") = type_name,
                            py::arg("schema_attribute_subject_var_name") = owner_var,
                            py::arg("schema_attribute_modifiers") = modifiers, py::arg("match_probability") = 100,
                            py::arg("svo_name") = attribute));
                    }
                }
            }
        }
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            py::object pair_subject = path[i], pair_object = path[i + 1];
            log(1, "selected_path_among_entity_types found among:", pair_subject, pair_object, path);
            schema_objects = unique_list_of(add(schema_objects, no_relation_entity));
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
            if (!prefixed_value.is_none()) {
                // The names before the attribute's noun, when the attribute stores them whole, are its value.
                py::object hit = name("_stored_whole_value")(owner, prefixed_value, schema_entity_attributes,
                                                             DbConnector_entity);
                if (!hit.is_none() && equal(hit[py::int_(0)], get(candidate, "schema_attribute_name"))) {
                    py::list condition, modifiers;
                    condition.append(py::str("equal"));
                    condition.append(hit[py::int_(1)]);
                    modifiers.append(condition);
                    log(1, "The names before the attribute's noun are its value:", hit[py::int_(1)]);
                    candidate.attr(KS("schema_attribute_modifiers")) = modifiers;
                }
            }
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
        // The text attribute that stores the name whole, else the entity type's main attribute.
        py::object named = py::none();
        py::object hit = name("_stored_whole_value")(entity_type_name(added), named_value, schema_entity_attributes,
                                                     DbConnector_entity);
        if (!hit.is_none()) {
            py::object type_name = entity_type_name(added), attribute = hit[py::int_(0)];
            py::object owner_var = upper(type_name);
            py::list condition, modifiers;
            condition.append(py::str("equal"));
            condition.append(hit[py::int_(1)]);
            modifiers.append(condition);
            named = name("schema_attribute_class")(
                py::arg("schema_attribute_name") = attribute,
                py::arg("schema_attribute_var_name") = owner_var + py::str("_") + upper(attribute),
                py::arg("schema_attribute_label") = attribute, py::arg("schema_attribute_subject_name") = type_name,
                py::arg("schema_attribute_subject_var_name") = owner_var, py::arg("schema_attribute_modifiers") = modifiers,
                py::arg("match_probability") = 100, py::arg("svo_name") = SO_element_name);
        }
        // A person's name that no column stores whole, by its words in two text columns of one record
        // ("the employee Margaret Park": first name and last name), one condition on each.
        py::list named_parts;
        if (named.is_none()) {
            py::object split = name("_stored_split_value")(entity_type_name(added), named_value,
                                                           schema_entity_attributes, DbConnector_entity);
            if (!split.is_none()) {
                py::list parts;
                parts.append(py::make_tuple(split[py::int_(0)], split[py::int_(1)]));
                for (py::handle other : split[py::int_(2)]) parts.append(other);
                for (py::handle part : parts) {
                    py::object type_name = entity_type_name(added), attribute = py::reinterpret_borrow<py::tuple>(part)[0];
                    py::object owner_var = upper(type_name);
                    py::list condition, modifiers;
                    condition.append(py::str("equal"));
                    condition.append(py::reinterpret_borrow<py::tuple>(part)[1]);
                    modifiers.append(condition);
                    named_parts.append(name("schema_attribute_class")(
                        py::arg("schema_attribute_name") = attribute,
                        py::arg("schema_attribute_var_name") = owner_var + py::str("_") + upper(attribute),
                        py::arg("schema_attribute_label") = attribute, py::arg("schema_attribute_subject_name") = type_name,
                        py::arg("schema_attribute_subject_var_name") = owner_var,
                        py::arg("schema_attribute_modifiers") = modifiers,
                        py::arg("match_probability") = 100,
                        py::arg("svo_name") = named_parts.size() == 0 ? SO_element_name : attribute));
                }
            }
        }
        if (named_parts.size() > 0) {
            for (py::handle part : named_parts) schema_attribute_elements.attr(KS("append"))(part);
        } else {
            if (named.is_none()) named = main_attribute_element(schema_entity_types, added, named_value, SO_element_name);
            if (!named.is_none()) schema_attribute_elements.attr(KS("append"))(named);
        }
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

// The lowered words of the sub-sentence's document that only join (prepositions, determiners, pronouns,
// subordinating conjunctions, question words), as the parse tagged them.
std::set<std::string> joining_words_of(const py::object& sub_sentence) {
    std::set<std::string> out;
    static const std::set<std::string> kPos = {"ADP", "DET", "PRON", "SCONJ"};
    static const std::set<std::string> kTags = {"WDT", "WP", "WP$", "WRB"};
    for (const char* side : {"object_tokens", "subject_tokens", "verb_tokens"}) {
        py::object tokens = get_or(sub_sentence, side, py::none());
        if (tokens.is_none() || py::len(tokens) == 0) continue;
        py::object doc = py::getattr(tokens[py::int_(0)], KS("doc"), py::none());
        if (doc.is_none()) continue;
        for (py::handle t : doc) {
            const std::string pos = py::cast<std::string>(py::str(py::getattr(t, KS("pos_"), py::str(""))));
            const std::string tag = py::cast<std::string>(py::str(py::getattr(t, KS("tag_"), py::str(""))));
            if (kPos.count(pos) || kTags.count(tag))
                out.insert(py::cast<std::string>(py::str(t.attr(KS("text"))).attr(KS("lower"))()));
        }
        break;
    }
    return out;
}

// Whether the sentence holds a stored value as whole words, case aside.
bool whole_in_sentence(const py::object& value, const py::object& sentence_text) {
    if (!PyUnicode_Check(value.ptr()) || !PyUnicode_Check(sentence_text.ptr())) return false;
    py::object re = py::module_::import("re");
    py::object pattern = py::str("(?<!\\w)") + re.attr(KS("escape"))(py::str(value).attr(KS("strip"))()) + py::str("(?!\\w)");
    return !re.attr(KS("search"))(pattern, sentence_text, re.attr(KS("IGNORECASE"))).is_none();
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
    py::object found_slot = name("_value_search_found");
    found_slot.attr(KS("set"))(py::none());
    py::tuple names = unpack(call_classification_or_value_search(
                                 SO_element_seq, SVO_sub_sentence, locale, schema_entity_attributes, method,
                                 schema_subjects, schema_objects, as_subject_or_object, py::int_(50),
                                 determine_attributes_from_classification, get(self, "entity"), synonyms_df,
                                 DbConnector_entity),
                             2);
    py::object type_name = names[0], attribute_name = names[1];
    // The stored value found, when the search says which: a whole stored value is asked for as itself,
    // a value split across two attributes as one condition on each.
    py::object found = found_slot.attr(KS("get"))();
    found_slot.attr(KS("set"))(py::none());
    if (!PyTuple_Check(found.ptr()) || py::len(found) != 4 || !equal(found[py::int_(0)], type_name) ||
        !equal(found[py::int_(1)], attribute_name))
        found = py::none();
    py::tuple m = unpack(call_entity_type_and_relation(py::str(" "), type_name, SO_modifiers, schema_subjects, schema_objects, py::object(get(self, "schema_entity_types")), py::object(get(self, "schema_relations")), synonyms_df, as_subject_or_object, py::bool_(true), py::int_(100)),
                         8);
    py::object entity_type = m[0], relation = m[3], entity_probability = m[7];
    // Whether the value found is a stored value whole (not one that merely holds the term's words).
    auto found_whole = [&] {
        if (found.is_none()) return false;
        if (!py::object(found[py::int_(3)]).is_none()) return true;
        py::object terms = get(SVO_sub_sentence, is_subject ? "subjects" : "objects");
        if (length(terms) <= py::cast<std::size_t>(SO_element_seq)) return false;
        py::object term = terms[SO_element_seq];
        if (!PyUnicode_Check(term.ptr()) || !PyUnicode_Check(py::object(found[py::int_(2)]).ptr())) return false;
        return value_folded(py::str(found[py::int_(2)])).equal(value_folded(py::str(term).attr(KS("strip"))())) ||
               whole_in_sentence(found[py::int_(2)], get(SVO_sub_sentence, "nl_sentence_text"));
    };
    // Whether a stored value is the lemma of the term's one word ("engineers": 'Engineer').
    auto lemma_is = [&](py::handle value) {
        if (!PyUnicode_Check(value.ptr())) return false;
        py::object tokens = get(SVO_sub_sentence, is_subject ? "subject_tokens" : "object_tokens");
        if (length(tokens) <= py::cast<std::size_t>(SO_element_seq)) return false;
        py::object token = tokens[SO_element_seq];
        if (token.is_none() || !py::hasattr(token, KS("lemma_"))) return false;
        py::object terms = get(SVO_sub_sentence, is_subject ? "subjects" : "objects");
        py::object term = length(terms) > py::cast<std::size_t>(SO_element_seq) ? py::object(terms[SO_element_seq]) : py::object(py::none());
        if (!PyUnicode_Check(term.ptr()) || !py::str(term).attr(KS("strip"))().attr(KS("casefold"))().equal(
                                                   py::str(token.attr(KS("text"))).attr(KS("casefold"))()))
            return false;
        return py::str(value).attr(KS("casefold"))().equal(py::str(token.attr(KS("lemma_"))).attr(KS("casefold"))());
    };
    auto found_whole_or_lemma = [&] { return found_whole() || (!found.is_none() && lemma_is(found[py::int_(2)])); };
    // A proper name, not the unit of a number ("10 MB").
    auto named_by_proper_noun = [&] {
        py::object tokens = get(SVO_sub_sentence, is_subject ? "subject_tokens" : "object_tokens");
        if (length(tokens) <= py::cast<std::size_t>(SO_element_seq)) return false;
        py::object token = tokens[SO_element_seq];
        if (!py::hasattr(token, KS("pos_")) || !text_is(token.attr(KS("pos_")), "PROPN")) return false;
        for (py::handle kid : token.attr(KS("children")))
            if (text_is(kid.attr(KS("dep_")), "nummod") || text_is(kid.attr(KS("pos_")), "NUM")) return false;
        return true;
    };
    if (nothing(entity_type_name(entity_type)) && !nothing(type_name) && found_whole() && named_by_proper_noun()) {
        // A stored value whole of an entity type that no relation joins directly to the sentence's ("the
        // students enrolled in Poetry": a course's title, reached through the enrollments): the value's
        // entity type stands when a relation path of the schema leads to it from one of them.
        py::tuple loose = unpack(call_entity_type_and_relation(py::str(" "), type_name, SO_modifiers, schema_subjects, schema_objects, py::object(get(self, "schema_entity_types")), py::object(get(self, "schema_relations")), synonyms_df, as_subject_or_object, py::bool_(false), py::int_(100)),
                                 8);
        if (!nothing(entity_type_name(loose[0]))) {
            bool reached = false;
            for (py::handle element : unique_list_of(concatenated(schema_subjects, schema_objects))) {
                py::object from = entity_type_name(element);
                if (nothing(from) || equal(from, type_name)) continue;
                py::object path = name("determine_both_ways_relations_path_in_schema_using_graph")(
                    py::arg("schema_subject_name") = from, py::arg("verb_name") = py::str(""),
                    py::arg("SVO_sub_sentence") = SVO_sub_sentence, py::arg("schema_object_name") = type_name,
                    py::arg("schema_relations") = get(self, "schema_relations"),
                    py::arg("schema_entity_attributes") = schema_entity_attributes, py::arg("locale") = locale);
                if (truthy(path)) {
                    reached = true;
                    break;
                }
            }
            if (reached) {
                log(1, "A value of an entity type reached by a relation path:", type_name, attribute_name);
                entity_type = loose[0];
                relation = py::str("");
                entity_probability = loose[7];
            }
        }
    }
    py::object possible = py::list();
    py::object attribute_probability = py::int_(0);
    auto result = [&] {
        return py::make_tuple(possible, attribute_probability, added, entity_type, entity_probability, relation,
                              counter, schema_subjects, schema_relation_elements, schema_objects);
    };
    if (nothing(entity_type_name(entity_type))) return result();
    // The term is one value: its attribute carries the match, the owner it brings along none (as an
    // attribute's owner never does), so that the term weighs as one term in the schema's score.
    if (py::hasattr(entity_type, KS("match_probability"))) py::setattr(entity_type, KS("match_probability"), py::int_(0));
    (is_subject ? schema_subjects : schema_objects).attr(KS("append"))(entity_type);
    counter = counter + py::int_(1);
    py::object relation_made = py::none();
    if (!nothing(relation)) {
        relation_made = relation_element(m[1], upper(m[1]), m[2], relation, m[4], m[5], upper(m[5]), m[6]);
        schema_relation_elements.attr(KS("append"))(relation_made);
    }
    py::tuple a = unpack(call_attribute_in_schema(type_name, attribute_name, SO_element_seq, SVO_sub_sentence, schema_entity_attributes, AttributeAsk{.subjects_so_far=schema_subjects, .objects_so_far=schema_objects, .synonyms_df=synonyms_df, .locale=locale}),
                         4);
    possible = a[1];
    attribute_probability = a[3];
    py::object terms = get(SVO_sub_sentence, is_subject ? "subjects" : "objects");
    std::optional<std::set<std::string>> joiners;
    for (py::handle candidate : copy_list(possible)) {
        py::object candidate_name = get(candidate, "schema_attribute_name");
        if (!equal(candidate_name, attribute_name)) continue;
        if (text_is(candidate_name, "")) continue;
        py::object term = terms[SO_element_seq];
        // A group of the term's modifiers made only of joining words ("by" in "handled by Jan Keller")
        // says nothing of the value found: it neither filters nor orders.
        if (!joiners) joiners = joining_words_of(SVO_sub_sentence);
        py::list groups = get(candidate, "schema_attribute_modifiers");
        py::list kept_groups;
        for (py::handle group : groups) {
            bool only_joining = PyList_Check(group.ptr()) && py::len(group) > 0;
            if (only_joining)
                for (py::handle word : group)
                    only_joining = only_joining && PyUnicode_Check(word.ptr()) &&
                                   joiners->count(py::cast<std::string>(py::str(word).attr(KS("lower"))())) > 0;
            // A group of aggregate words ("many" in "how many engineers") counts the records the value
            // picks out: it is no value of the attribute.
            bool only_aggregates = PyList_Check(group.ptr()) && py::len(group) > 0 && !only_joining;
            if (only_aggregates)
                for (py::handle word : group) {
                    if (!PyUnicode_Check(word.ptr())) {
                        only_aggregates = false;
                        break;
                    }
                    py::list types;
                    types.append(py::str("attribute_aggregate_modifier"));
                    py::tuple kw = unpack(call_identify_keywords(locale, py::str(word).attr(KS("lower"))(), types,
                                                                 synonyms_df, py::int_(100)),
                                          2);
                    only_aggregates = !nothing(kw[0]);
                    if (!only_aggregates) break;
                }
            if (only_aggregates && found_whole_or_lemma()) continue;
            if (!only_joining) kept_groups.append(group);
        }
        if (py::len(kept_groups) != py::len(groups)) py::setattr(candidate, KS("schema_attribute_modifiers"), kept_groups);
        py::list similar;
        py::object parts = found.is_none() ? py::object(py::none()) : py::object(found[py::int_(3)]);
        if (!parts.is_none()) {
            similar.append(py::str("equal"));
            similar.append(found[py::int_(2)]);
        } else if (!found.is_none() && PyUnicode_Check(term.ptr()) &&
                   py::str(found[py::int_(2)]).attr(KS("casefold"))().equal(py::str(term).attr(KS("strip"))().attr(KS("casefold"))())) {
            similar.append(py::str("equal"));
            similar.append(term);
        } else if (!found.is_none() && PyUnicode_Check(term.ptr()) && PyUnicode_Check(py::object(found[py::int_(2)]).ptr()) &&
                   value_folded(py::str(found[py::int_(2)])).equal(value_folded(py::str(term).attr(KS("strip"))()))) {
            // The stored value written without its accents ("Sao Paulo": 'São Paulo'): the stored value.
            similar.append(py::str("equal"));
            similar.append(found[py::int_(2)]);
        } else if (!found.is_none() && PyUnicode_Check(term.ptr()) && lemma_is(found[py::int_(2)])) {
            // A plural standing for the singular stored value ("the engineers": 'Engineer').
            similar.append(py::str("equal"));
            similar.append(found[py::int_(2)]);
        } else if (!found.is_none() && PyUnicode_Check(term.ptr()) &&
                   whole_in_sentence(found[py::int_(2)], get(SVO_sub_sentence, "nl_sentence_text"))) {
            // The stored value holds the term and the sentence says all of it ("in transit").
            similar.append(py::str("equal"));
            similar.append(found[py::int_(2)]);
        } else {
            similar.append(py::str("similar"));
            similar.append(term);
        }
        get(candidate, "schema_attribute_modifiers").attr(KS("append"))(similar);
        if (!parts.is_none()) {
            for (py::handle part : parts) {
                py::object other = py::reinterpret_borrow<py::tuple>(part)[0];
                py::object owner_var = upper(type_name);
                py::list group, modifiers;
                group.append(py::str("equal"));
                group.append(py::reinterpret_borrow<py::tuple>(part)[1]);
                modifiers.append(group);
                schema_attribute_elements.attr(KS("append"))(name("schema_attribute_class")(
                    py::arg("schema_attribute_name") = other,
                    py::arg("schema_attribute_var_name") = owner_var + py::str("_") + upper(other),
                    py::arg("schema_attribute_label") = other, py::arg("schema_attribute_subject_name") = type_name,
                    py::arg("schema_attribute_subject_var_name") = owner_var,
                    py::arg("schema_attribute_modifiers") = modifiers, py::arg("match_probability") = 100,
                    py::arg("svo_name") = other));
            }
        }
        py::object matched = get(candidate, "match_probability");
        if (!matched.is_none() && matched > py::int_(100)) py::setattr(candidate, KS("match_probability"), py::int_(100));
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

py::object nearest_owner_of(const py::object& attribute, const py::object& attributes_table, const py::object& relations,
                            const py::object& sub_sentence, const py::object& term, const py::object& subjects,
                            const py::object& objects, const py::object& synonyms_df) {
    return nearest_owner(attribute, attributes_table, relations, sub_sentence, term, subjects, objects, synonyms_df);
}

bool attribute_named_by_vocabulary(py::handle term, py::handle attribute, py::handle synonyms_df) {
    return vocabulary_names_attribute(term, attribute, synonyms_df);
}

// The step as a method, the function kept (the first class given it keeps it).
py::object own_step(PyObject** kept, py::cpp_function f) {
    if (!*kept) *kept = py::object(f).release().ptr();
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

py::object call_determine_and_append(py::handle self, const py::object& step, const py::tuple& args,
                                     const py::dict& keywords) {
    if (!own_method(step, py::reinterpret_borrow<py::object>(self), g_own_determine_and_append) ||
        PyTuple_GET_SIZE(args.ptr()) != 17)
        return step(*args, **keywords);
    auto at = [&](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i)); };
    auto keyword = [&](const char* key, py::handle fallback) {
        PyObject* v = PyDict_GetItemString(keywords.ptr(), key);
        return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
    };
    static const char* const known[] = {"locale", "determine_attributes_from_classification",
                                        "enforce_schema_relations_among_entity_types", "DbConnector_entity",
                                        "use_semantic_matching"};
    Py_ssize_t matched = 0;
    for (const char* k : known) matched += PyDict_GetItemString(keywords.ptr(), k) ? 1 : 0;
    if (matched != PyDict_GET_SIZE(keywords.ptr()) || !PyDict_GetItemString(keywords.ptr(), "locale"))
        return step(*args, **keywords);
    return as_python_call([&] {
        return py::object(determine_and_append(
            py::reinterpret_borrow<py::object>(self), at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8),
            at(9), at(10), at(11), at(12), at(13), at(14), at(15), at(16), keyword("locale", Py_None),
            keyword("determine_attributes_from_classification", Py_True),
            keyword("enforce_schema_relations_among_entity_types", Py_True), keyword("DbConnector_entity", Py_None),
            py::int_(90), keyword("use_semantic_matching", Py_True)));
    });
}

void add_resolution_steps(py::object cls) {
    py::setattr(cls, KS("determine_and_append_sentence_SO_as_entity_type_or_attribute_in_schema"),
                own_step(&g_own_determine_and_append, py::cpp_function(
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
    py::setattr(cls, KS("determine_attribute_from_classification_or_value_search_for_subj_or_obj"),
                own_step(&g_own_value_search, py::cpp_function(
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
