// One subject or object term to a schema entity type related to the entity types found so far: the
// synonym and direct tiers over the whole table, else the far ends of relations read both ways.
#include <algorithm>
#include <numeric>

#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "ostrin.hpp"
#include "query_parse.hpp"

namespace kestrum::ostrin {

namespace fz = kestrum::native::fuzzy;

py::tuple entity_type_in_schema(py::object so_name, py::object so_modifiers, py::object entity_types,
                                py::object so_type, py::object threshold, py::object synonyms_df,
                                py::object use_semantic, py::object source_term, py::object entity_attributes,
                                const py::object* known_synonym);

// The schema's entity type whose own name the term writes, singular or plural, or None.
py::object entity_type_written_by(const py::object& entity_types, const py::object& term);

py::object make_entity_element(const py::object& so_type, const py::object& entity_name, const py::object& label,
                               const py::object& modifiers, const py::object& probability, const py::object& svo_name);

namespace {

// Every item an exact str that has a UTF-8 form (a column of them is read back as the same texts).
bool plain_texts(const py::list& items) {
    for (py::handle item : items) {
        if (!PyUnicode_CheckExact(item.ptr())) return false;
        if (!PyUnicode_AsUTF8AndSize(item.ptr(), nullptr)) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// The relations table read once, each row both as stored ("to") and read backwards ("from").
struct RelationRows {
    py::list s, sl, r, rl, o, ol;
    std::size_t n = 0;
    explicit RelationRows(py::handle table) {
        s = column(table, "SUBJECT_ENTITY_TYPE_NAME");
        sl = column(table, "SUBJECT_ENTITY_TYPE_NAME_LOCALE");
        r = column(table, "ENTITY_RELATION_NAME");
        rl = column(table, "ENTITY_RELATION_NAME_LOCALE");
        o = column(table, "OBJECT_ENTITY_TYPE_NAME");
        ol = column(table, "OBJECT_ENTITY_TYPE_NAME_LOCALE");
        n = s.size();
    }
    // No rows, when no relation can start anywhere: the columns are only checked to be there.
    RelationRows(py::handle table, bool) {
        py::object columns = table.attr(KS("columns"));
        for (const char* c : {"SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_NAME_LOCALE", "ENTITY_RELATION_NAME",
                              "ENTITY_RELATION_NAME_LOCALE", "OBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME_LOCALE"}) {
            int contains = PySequence_Contains(columns.ptr(), py::str(c).ptr());
            if (contains < 0) throw py::error_already_set();
            if (contains == 0) throw py::key_error(c);
        }
    }
    std::size_t size() const { return 2 * n; }
    bool backwards(std::size_t j) const { return j >= n; }
    std::size_t row(std::size_t j) const { return j % n; }
    py::object subject(std::size_t j) const { return backwards(j) ? o[row(j)] : s[row(j)]; }
    py::object subject_label(std::size_t j) const { return backwards(j) ? ol[row(j)] : sl[row(j)]; }
    py::object object(std::size_t j) const { return backwards(j) ? s[row(j)] : o[row(j)]; }
    py::object object_label(std::size_t j) const { return backwards(j) ? sl[row(j)] : ol[row(j)]; }
    py::object relation(std::size_t j) const { return r[row(j)]; }
    py::object relation_label(std::size_t j) const { return rl[row(j)]; }
    const char* direction(std::size_t j) const { return backwards(j) ? "from" : "to"; }

    // The rows at `positions` as a table of the columns read, numbered by their place in the two-way
    // table (for the trace lines and a replaced ordering).
    py::object table(const std::vector<std::size_t>& positions) const {
        py::dict data;
        py::list cs, csl, cr, crl, co, col, cd, index;
        for (std::size_t j : positions) {
            cs.append(subject(j));
            csl.append(subject_label(j));
            cr.append(relation(j));
            crl.append(relation_label(j));
            co.append(object(j));
            col.append(object_label(j));
            cd.append(direction(j));
            index.append(j);
        }
        data["SUBJECT_ENTITY_TYPE_NAME"] = cs;
        data["SUBJECT_ENTITY_TYPE_NAME_LOCALE"] = csl;
        data["ENTITY_RELATION_NAME"] = cr;
        data["ENTITY_RELATION_NAME_LOCALE"] = crl;
        data["OBJECT_ENTITY_TYPE_NAME"] = co;
        data["OBJECT_ENTITY_TYPE_NAME_LOCALE"] = col;
        data["RELATION_DIRECTION"] = cd;
        return name("DataFrame")(data, py::arg("index") = index);
    }
};

// Whether `entity_name` is, exactly, one of the table's entity type names.
bool names_an_entity_type(const py::object& entity_types, const py::object& entity_name) {
    for (py::handle n : column(entity_types, "ENTITY_TYPE_NAME"))
        if (cell_equals(n, entity_name)) return true;
    return false;
}

// A label handed out: a missing one is its name.
py::object label_or_name(const py::object& label, const py::object& fallback) {
    return is_missing(label) ? fallback : label;
}

py::tuple determine_SO_entity_type_and_relation_in_schema(
    py::object subject_name, py::object so_name, py::object so_modifiers, py::object subjects_so_far,
    py::object objects_so_far, py::object entity_types, py::object relations, py::object synonyms_df,
    py::object so_type, py::object enforce_relations, py::object threshold, py::object use_semantic,
    py::object entity_attributes) {
    ColumnScope columns_once;
    Logger log;
    log(1, "");
    log(1, "In determine_SO_entity_type_and_relation_in_schema");
    log(1, "SO_name:", so_name, "->", so_name.attr(KS("lower"))());
    log(1, "");
    // 2. The entity types so far.
    py::list names_so_far;
    bool any_so_far = (!subjects_so_far.is_none() && py::len(subjects_so_far) > 0) ||
                      (!objects_so_far.is_none() && py::len(objects_so_far) > 0);
    if (any_so_far) {
        py::list lowered;
        for (py::object* group : {&subjects_so_far, &objects_so_far}) {
            if (group->is_none()) continue;
            for (py::handle element : *group) lowered.append(py::str(element.attr(KS("schema_entity_type_name"))).attr(KS("lower"))());
        }
        names_so_far = py::list(unique_list_of(lowered));
    }
    // 3-4. The identity match and whether a relation is required.
    bool identity = false;
    if (names_so_far.size() > 0) identity = py::cast<bool>(call_best_text_match(so_name, names_so_far, threshold)[0]);
    const bool enforce = py::bool_(enforce_relations);
    const bool relation_not_required = names_so_far.size() == 0 || !enforce || identity;

    py::object possible_name = py::str(" ");
    py::object element = py::none();
    py::object probability = py::int_(0);
    py::object relation_subject = subject_name;
    py::object relation_subject_label = py::str(" ");
    py::object relation_name = py::str(" ");
    py::object relation_label = py::str("");
    py::object object_name = py::str(" ");
    py::object object_label = py::str(" ");
    std::string direction;
    py::list entity_type_only;
    entity_type_only.append("entity_type");
    py::object match_entity_type = name("determine_SO_entity_type_in_schema");
    auto take = [&](const py::object& pair) {
        py::tuple t = py::tuple(pair);
        element = t[0];
        probability = t[1];
        possible_name = element.attr(KS("schema_entity_type_name"));
    };
    // 5. The synonym tier.
    py::object synonym_of_term;  // the lookup of the term, when it was made
    if (is_blank(possible_name) && relation_not_required) {
        // The entity type whose own name the term writes comes before any synonym shared by every database.
        py::object written = entity_type_written_by(entity_types, so_name);
        possible_name = !written.is_none()
                            ? written
                            : call_schema_name_by_synonym(possible_name, so_name, entity_type_only, synonyms_df);
        // A synonym may name entity types of several databases ("sales": orders here, invoices there):
        // the first of its rows that names an entity type of this database.
        if (!is_blank(possible_name) && !entity_types.is_none() && !names_an_entity_type(entity_types, possible_name) &&
            !synonyms_df.is_none()) {
            py::list synonyms = synonyms_column(synonyms_df, "synonym"), types = synonyms_column(synonyms_df, "keyword_type"),
                     terms = synonyms_column(synonyms_df, "term");
            py::object wanted = so_name.attr(KS("lower"))();
            // Names compared as the matcher does: a server may fold their case.
            py::object normalise = name("_normalize_entity_type_name_for_matching");
            py::list schema_names;
            for (py::handle n : column(entity_types, "ENTITY_TYPE_NAME"))
                if (PyUnicode_Check(n.ptr())) schema_names.append(normalise(n));
            for (std::size_t i = 0; i < synonyms.size(); ++i)
                if (PyUnicode_Check(py::handle(synonyms[i]).ptr()) && PyUnicode_Check(py::handle(terms[i]).ptr()) &&
                    cell_equals(types[i], py::str("entity_type")) && py::str(synonyms[i]).attr(KS("lower"))().equal(wanted) &&
                    schema_names.contains(normalise(terms[i]))) {
                    possible_name = terms[i];
                    break;
                }
        }
        synonym_of_term = possible_name;
        if (!is_blank(possible_name))
            take(match_entity_type(possible_name, so_modifiers, entity_types, so_type, threshold, synonyms_df,
                                   py::arg("attribute_value_source_term") = so_name));
        // The synonyms file is shared by every database: a name it gives counts only when this
        // database has that entity type, and then it is a certain match. The name's own synonym row
        // ("customer" for Customer) answers the second lookup without a score, which would leave
        // the sentence's database unscored.
        if (!is_blank(possible_name) && !entity_types.is_none() && !element.is_none()) {
            if (!names_an_entity_type(entity_types, possible_name)) {
                element = py::none();
                probability = py::int_(0);
                possible_name = py::str(" ");
                synonym_of_term = py::str(" ");
            } else if (py::float_(probability).cast<double>() <= 0.0) {
                probability = py::int_(100);
                element.attr(KS("match_probability")) = probability;
            }
        }
    }
    // 6. The direct tier.
    if (is_blank(possible_name) && relation_not_required) {
        // The module's own matchers: the term's synonym lookup just made is not made again.
        if (synonym_of_term && is_own("determine_SO_entity_type_in_schema") &&
            is_own("determine_schema_name_by_synonym"))
            take(entity_type_in_schema(so_name, so_modifiers, entity_types, so_type, threshold, synonyms_df,
                                       use_semantic, py::none(), entity_attributes, &synonym_of_term));
        else
            take(match_entity_type(so_name, so_modifiers, entity_types, so_type, threshold, synonyms_df, use_semantic,
                                   py::arg("schema_entity_attributes") = entity_attributes));
        // A synonym found by spelling may name an entity type of another database too.
        if (!is_blank(possible_name) && !entity_types.is_none() && !names_an_entity_type(entity_types, possible_name)) {
            element = make_entity_element(so_type, py::str(" "), py::str(" "), so_modifiers, py::int_(0), so_name);
            probability = py::int_(0);
            possible_name = py::str(" ");
        }
    }
    // 7. The relation step.
    if (is_blank(possible_name) && enforce && !relations.is_none()) {
        log(1, ".    ");
        log(1, ".    Find relations for ", so_name,
            py::str("with schema_subject_name<") + py::str(relation_subject) + py::str(">"));
        log(1, ".    or with these schema_SO_entity_type_names_so_far_in_sentence:", names_so_far);
        // The caller's table is read, never changed; with a blank subject and no entity type so far no
        // relation starts anywhere.
        RelationRows rows = (is_blank(subject_name) && names_so_far.size() == 0) ? RelationRows(relations, true)
                                                                                : RelationRows(relations);
        std::vector<std::size_t> starting;
        if (is_blank(subject_name)) {
            // Lower-cased subjects compared in C++ against the (already lower-cased) names so far.
            std::vector<std::u32string> wanted;
            for (py::handle n : names_so_far) wanted.push_back(fz::u32_of(py::str(n).ptr()));
            if (!wanted.empty()) {
                // An ASCII text lower-cases to ASCII of its own length: one of another length, or with
                // no ASCII name so far, is no start and is not lower-cased.
                std::vector<std::size_t> ascii_lengths;
                for (const std::u32string& w : wanted)
                    if (std::all_of(w.begin(), w.end(), [](char32_t c) { return c < 128; }))
                        ascii_lengths.push_back(w.size());
                // A stored row starts there by its subject; read backwards, by its object.
                auto hits = [&](const py::list& cells) {
                    std::vector<bool> out(rows.n, false);
                    for (std::size_t i = 0; i < rows.n; ++i) {
                        py::handle cell = cells[i];
                        if (is_missing(cell)) continue;
                        if (PyUnicode_Check(cell.ptr()) && PyUnicode_IS_ASCII(cell.ptr()) &&
                            std::find(ascii_lengths.begin(), ascii_lengths.end(),
                                      std::size_t(PyUnicode_GET_LENGTH(cell.ptr()))) == ascii_lengths.end())
                            continue;
                        std::u32string low = fz::py_lower(fz::u32_of(py::str(cell).ptr()));
                        out[i] = std::find(wanted.begin(), wanted.end(), low) != wanted.end();
                    }
                    return out;
                };
                std::vector<bool> by_subject = hits(rows.s), by_object = hits(rows.o);
                for (std::size_t j = 0; j < rows.size(); ++j)
                    if (rows.backwards(j) ? by_object[rows.row(j)] : by_subject[rows.row(j)]) starting.push_back(j);
            }
        } else {
            for (std::size_t j = 0; j < rows.size(); ++j)
                if (cell_equals(rows.subject(j), subject_name)) starting.push_back(j);
        }
        if (!starting.empty()) {
            std::vector<std::size_t> chosen;
            auto choose = [&] {
                if (chosen.empty()) return;
                std::size_t at = 0;
                if (names_so_far.size() > 0) {
                    if (is_own("order_relations_by_name_length")) {
                        std::vector<std::size_t> lengths;
                        for (std::size_t j : chosen) lengths.push_back(std::size_t(py::len(py::str(rows.relation(j)))));
                        std::vector<std::size_t> order(chosen.size());
                        std::iota(order.begin(), order.end(), std::size_t(0));
                        std::stable_sort(order.begin(), order.end(),
                                         [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
                        std::vector<std::size_t> sorted;
                        for (std::size_t k : order) sorted.push_back(chosen[k]);
                        chosen = sorted;
                    } else {
                        py::object ordered = name("order_relations_by_name_length")(rows.table(chosen));
                        chosen.clear();
                        for (py::handle j : ordered.attr(KS("index")).attr(KS("tolist"))()) chosen.push_back(py::cast<std::size_t>(j));
                    }
                    at = py::cast<std::size_t>(name("relation_candidate_position")(chosen.size()));
                }
                std::size_t j = chosen[at];
                object_name = rows.object(j);
                object_label = label_or_name(rows.object_label(j), object_name);
                if (names_so_far.size() > 0) {
                    relation_name = rows.relation(j);
                    relation_label = label_or_name(rows.relation_label(j), relation_name);
                    relation_subject = rows.subject(j);
                    relation_subject_label = label_or_name(rows.subject_label(j), relation_subject);
                    direction = rows.direction(j);
                }
            };
            // 6. The fuzzy sub-tier over the far ends' names and labels.
            py::list candidates;
            for (std::size_t j : starting) candidates.append(rows.object(j));
            for (std::size_t j : starting) candidates.append(rows.object_label(j));
            py::tuple r = call_best_text_match(so_name, candidates, threshold);
            probability = r[2];
            if (py::cast<bool>(r[0])) {
                py::object best = r[1];
                for (std::size_t j : starting)
                    if (cell_equals(rows.object(j), best) || cell_equals(rows.object_label(j), best)) chosen.push_back(j);
                choose();
            } else {
                // 7.1. Word by word over the names.
                py::list far_names;
                for (std::size_t j : starting) far_names.append(rows.object(j));
                py::tuple w = name("best_word_by_word_name_or_label_match")(so_name, far_names, py::none(), threshold);
                probability = w[0];
                py::object matched_name = w[1];
                if (probability > py::int_(0)) {
                    for (std::size_t j : starting)
                        if (cell_equals(rows.object(j), matched_name)) chosen.push_back(j);
                    choose();
                }
                if (log.enabled(2)) {
                    log(2, "");
                    log(2, "Found word by word similarity best match for:", so_name, "with:", matched_name,
                        "with determined_match_probability:", probability);
                    log(2, rows.table(chosen));
                    log(2, "");
                }
                // 7.3. By meaning.
                if (probability.equal(py::int_(0)) && py::bool_(use_semantic) &&
                    py::cast<bool>(name("semantic_matching_is_enabled")()) &&
                    !py::cast<bool>(name("term_names_a_schema_attribute")(so_name, entity_attributes))) {
                    py::list labels;
                    for (std::size_t j : starting) labels.append(rows.object_label(j));
                    py::list matches;
                    if (is_own("find_semantic_entity_type_matches") && is_own("DataFrame") && plain_texts(far_names) &&
                        plain_texts(labels)) {
                        // A table of these two text columns gives the matcher back the same texts: they are
                        // handed over without it.
                        matches = py::list(native::loaded_module(kRostaneModule)
                                               .attr(KS("_find_semantic_entity_type_matches_in_columns"))(
                                                   so_name, far_names, labels, synonyms_df));
                    } else {
                        py::dict data;
                        data["ENTITY_TYPE_NAME"] = far_names;
                        data["ENTITY_TYPE_NAME_LOCALE"] = labels;
                        py::object candidate_entity_types = name("DataFrame")(data);
                        matches = py::list(
                            name("find_semantic_entity_type_matches")(so_name, candidate_entity_types, synonyms_df));
                    }
                    if (matches.size() > 0) {
                        py::tuple first = py::tuple(py::object(matches[0]));
                        py::object semantic_name = first[0];
                        probability = first[2];
                        chosen.clear();
                        for (std::size_t j : starting)
                            if (cell_equals(rows.object(j), semantic_name)) chosen.push_back(j);
                        log(2, "Found semantic similarity match for:", so_name, "with:", semantic_name,
                            "with determined_match_probability:", probability);
                        choose();
                    }
                }
            }
            // 9. Closing the step.
            if (probability.equal(py::int_(0))) {
                relation_subject = py::str(" ");
                relation_subject_label = py::str(" ");
                object_name = py::str(" ");
                relation_name = py::str(" ");
                relation_label = py::str("");
            }
            if (log.enabled(1)) {
                log(1, "");
                log(1, ".    Finding SO_name :", so_name);
                log(1, ".    from these schema_SO_entity_type_names_so_far_in_sentence :", names_so_far);
                log(1, ".    schema_SO_df found :");
                log(1, rows.table(chosen));
            }
        }
        // 10. The element.
        element = make_entity_element(so_type, object_name, object_label, so_modifiers, probability, so_name);
    }
    // 8. The final trace lines.
    if (log.enabled(1)) {
        log(1, "");
        log(1, kRule63);
        log(1, py::str(".    determined_schema_SO_entity_type_name determined : <") + py::str(object_name) + py::str(">"),
            py::str(" for SO_name : <") + py::str(so_name) + py::str(">"),
            py::str(" using determined_schema_entity_SO_relation_name: <") + py::str(relation_name) + py::str(">"),
            py::str("schema_subject_name: <") + py::str(relation_subject), ">");
        log(1, "determined_schema_SO_entity_type:");
        log(1, element);
        log(1, kRule63);
        log(1, "");
    }
    // 9. Subject and object as the relation stores them.
    if (direction == "from") {
        std::swap(relation_subject, object_name);
        std::swap(relation_subject_label, object_label);
    }
    return py::make_tuple(element, relation_subject, relation_subject_label, relation_name, relation_label, object_name,
                          object_label, probability);
}

}  // namespace

py::object call_entity_type_and_relation(py::handle subject_name, py::handle so_name, py::handle modifiers,
                                         py::handle subjects, py::handle objects, py::handle entity_types,
                                         py::handle relations, py::handle synonyms_df, py::handle so_type,
                                         py::handle enforce, py::handle threshold, py::handle use_semantic,
                                         py::handle entity_attributes) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    if (is_own("determine_SO_entity_type_and_relation_in_schema"))
        return as_python_call([&] {
            return py::object(determine_SO_entity_type_and_relation_in_schema(
                own(subject_name), own(so_name), own(modifiers), own(subjects), own(objects), own(entity_types),
                own(relations), own(synonyms_df), own(so_type), own(enforce), own(threshold),
                use_semantic ? own(use_semantic) : py::object(py::bool_(false)),
                entity_attributes ? own(entity_attributes) : py::object(py::none())));
        });
    py::dict keywords;
    keywords["SO_type"] = so_type;
    keywords["enforce_schema_relations_among_entity_types"] = enforce;
    keywords["match_probability_threshold"] = threshold;
    if (use_semantic) keywords["use_semantic_matching"] = use_semantic;
    if (entity_attributes) keywords["schema_entity_attributes"] = entity_attributes;
    return name("determine_SO_entity_type_and_relation_in_schema")(subject_name, so_name, modifiers, subjects, objects,
                                                                   entity_types, relations, synonyms_df, **keywords);
}

bool entity_relation_repeat_is_idle() {
    static const char* const kReached[] = {
        "determine_SO_entity_type_and_relation_in_schema", "determine_SO_entity_type_in_schema",
        "determine_schema_name_by_synonym", "_normalize_entity_type_name_for_matching", "best_text_match",
        "best_word_by_word_name_or_label_match", "order_relations_by_name_length", "relation_candidate_position",
        "semantic_matching_is_enabled", "term_names_a_schema_attribute", "find_semantic_entity_type_matches",
        "dw_unique_list", "DataFrame", "dw_log"};
    for (const char* key : kReached)
        if (!is_own(key)) return false;
    // Every line of these functions has a relevance of 1 or more.
    Logger log;
    if (log.enabled(1)) return false;
    // The semantic matcher logs through its own module's dw_log.
    PyObject* semantic = PyDict_GetItemWithError(PyModule_GetDict(native::loaded_module(kRostaneModule).ptr()),
                                                 KS("dw_log").ptr());
    if (!semantic && PyErr_Occurred()) throw py::error_already_set();
    return semantic == log.function().ptr();
}

void bind_entity_relation_matching(py::module_& m) {
    define("determine_SO_entity_type_and_relation_in_schema",
           py::cpp_function(&determine_SO_entity_type_and_relation_in_schema,
                            py::name("determine_SO_entity_type_and_relation_in_schema"), py::scope(m),
                            py::arg("determine_schema_subject_name_in_same_sub_sentence"), py::arg("SO_name"),
                            py::arg("SO_modifiers"), py::arg("schema_subjects_so_far_in_sentence"),
                            py::arg("schema_objects_so_far_in_sentence"), py::arg("schema_entity_types"),
                            py::arg("schema_relations"), py::arg("synonyms_df"), py::arg("SO_type"),
                            py::arg("enforce_schema_relations_among_entity_types") = true,
                            py::arg("match_probability_threshold") = 80, py::arg("use_semantic_matching") = false,
                            py::arg("schema_entity_attributes") = py::none()));
}

}  // namespace kestrum::ostrin
