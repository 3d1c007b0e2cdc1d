// One subject or object term to a schema entity type of the whole table: by synonym, by name or
// label (fuzzy, then word by word) and, when allowed, by meaning.
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "ostrin.hpp"
#include "query_parse.hpp"

namespace kestrum::ostrin {

// Whether synonyms_column keeps the column of that table: one of grellin's file-backed synonyms tables
// (never changed in place) whose column was read, so the table has it.
bool synonyms_column_is_kept(py::handle table, const char* column_name);
bool synonyms_table_has_column(py::handle table, const char* column_name);

namespace {

const char* const kRule40 = "________________________________________";

// A cell that holds a value: not missing and not the empty text.
bool holds_value(py::handle cell) {
    if (is_missing(cell)) return false;
    if (PyUnicode_Check(cell.ptr())) return PyUnicode_GET_LENGTH(cell.ptr()) > 0;
    return true;
}

// The synonym of the first attribute-value row for (term, wording), or None.
py::object attribute_value_synonym(const py::object& synonyms_df, const py::object& term, const py::object& wording) {
    if (synonyms_df.is_none() || !PyUnicode_Check(wording.ptr())) return py::none();
    if (!synonyms_column_is_kept(synonyms_df, "source_attribute") &&
        !synonyms_table_has_column(synonyms_df, "source_attribute"))
        return py::none();
    py::list terms = synonyms_column(synonyms_df, "term");
    py::list synonyms = synonyms_column(synonyms_df, "synonym");
    py::list sources = synonyms_column(synonyms_df, "source_attribute");
    py::object wanted = wording.attr(KS("lower"))();
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (is_missing(terms[i]) || !py::object(terms[i]).equal(term)) continue;
        if (!PyUnicode_Check(py::handle(synonyms[i]).ptr())) continue;  // a missing synonym equals nothing
        if (!py::object(synonyms[i]).attr(KS("lower"))().equal(wanted)) continue;
        if (!holds_value(sources[i])) continue;
        return py::reinterpret_borrow<py::object>(synonyms[i]);
    }
    return py::none();
}

}  // namespace

py::object make_entity_element(const py::object& so_type, const py::object& entity_name, const py::object& label,
                               const py::object& modifiers, const py::object& probability, const py::object& svo_name) {
    bool subject;
    if (PyUnicode_CheckExact(so_type.ptr()))
        subject = PyUnicode_CompareWithASCIIString(so_type.ptr(), "Subject") == 0;
    else
        subject = PyUnicode_Check(so_type.ptr()) && py::str(so_type).equal(py::str("Subject"));
    const char* cls = subject ? "schema_subject_entity_type_class" : "schema_object_entity_type_class";
    py::object text_name = py::str(entity_name);
    // A missing label is the name.
    py::object text_label = is_missing(label) ? text_name : py::object(py::str(label));
    py::object var_name = text_name.attr(KS("upper"))();
    py::object svo_text = py::str(svo_name);
    // The keywords' names, made once (the element's fields in the order they were always given).
    static PyObject* keywords = [] {
        py::tuple names = py::make_tuple(spelled("schema_entity_type_name"), spelled("schema_entity_type_var_name"),
                                         spelled("schema_entity_type_label"), spelled("schema_entity_type_modifiers"),
                                         spelled("match_probability"), spelled("svo_name"));
        return names.release().ptr();
    }();
    PyObject* values[] = {text_name.ptr(), var_name.ptr(), text_label.ptr(), modifiers.ptr(), probability.ptr(),
                          svo_text.ptr()};
    py::object type = name(cls);
    PyObject* made = PyObject_Vectorcall(type.ptr(), values, 0, keywords);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

namespace {

constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// The row of the schema's entity type that a synonym's term names: the exact spelling first, else
// the one whose normalised name equals the term's.
std::size_t schema_row_of_term(const py::list& names, const py::object& term) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (cell_equals(names[i], term)) return kNoRow;  // already the schema's own spelling
    py::object normalise = name("_normalize_entity_type_name_for_matching");
    py::object wanted = normalise(term);
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::handle n = names[i];
        if (PyUnicode_Check(n.ptr()) && normalise(n).equal(wanted)) return i;
    }
    return kNoRow;
}

}  // namespace

// Whether two spellings (letters and digits, lower-cased) are one word up to an English plural
// ending: "client"/"clients", "box"/"boxes", "category"/"categories".
bool same_up_to_plural(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    if (longer.compare(0, shorter.size(), shorter) == 0) {
        std::string tail = longer.substr(shorter.size());
        if (tail == "s" || tail == "es") return true;
    }
    if (shorter.size() >= 2 && shorter.back() == 'y' && longer.size() == shorter.size() + 2 &&
        longer.compare(0, shorter.size() - 1, shorter, 0, shorter.size() - 1) == 0 &&
        longer.compare(shorter.size() - 1, 3, "ies") == 0)
        return true;
    return false;
}

// The row of the schema's entity type whose own name the term writes, singular or plural, or kNoRow.
static std::size_t row_written_by(const py::list& names, const py::object& term) {
    if (!PyUnicode_Check(term.ptr())) return kNoRow;
    const std::string wanted = parse::letters_of(term);
    if (wanted.empty()) return kNoRow;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::handle n = names[i];
        if (PyUnicode_Check(n.ptr()) && same_up_to_plural(parse::letters_of(n), wanted)) return i;
    }
    return kNoRow;
}

py::object entity_type_written_by(const py::object& entity_types, const py::object& term) {
    if (entity_types.is_none()) return py::none();
    py::list names = column(entity_types, "ENTITY_TYPE_NAME");
    std::size_t row = row_written_by(names, term);
    return row == kNoRow ? py::object(py::none()) : py::reinterpret_borrow<py::object>(names[row]);
}

// The terms of the synonyms that name an entity type of the schema: its own spellings, or one whose
// normalised form is a normalised schema name. Each distinct term is normalised once.
class SchemaTerms {
    static std::string as_text(py::handle value) { return py::cast<std::string>(py::str(value)); }

public:
    explicit SchemaTerms(const py::list& names) {
        normalise_ = name("_normalize_entity_type_name_for_matching");
        for (py::handle n : names) {
            if (!PyUnicode_Check(n.ptr())) continue;
            own_.insert(as_text(n));
            normalised_.insert(as_text(normalise_(n)));
        }
    }
    bool names_one(py::handle term) {
        if (!PyUnicode_Check(term.ptr())) return false;
        std::string spelled = as_text(term);
        if (own_.count(spelled)) return true;
        auto it = seen_.find(spelled);
        if (it != seen_.end()) return it->second;
        bool found = normalised_.count(as_text(normalise_(term))) > 0;
        seen_.emplace(std::move(spelled), found);
        return found;
    }

private:
    py::object normalise_;
    std::set<std::string> own_, normalised_;
    std::map<std::string, bool> seen_;
};

namespace {

// The rows of a file-backed synonyms table grellin keeps (never changed in place) that the fuzzy
// synonym pass takes for a schema's entity type names (entity type rows whose term names one of them),
// kept per table and names while the name normaliser is the module's own: 32 at most, then emptied.
struct SchemaSynonymRows {
    py::object table;
    py::object names;  // a tuple of the names asked
    std::vector<std::size_t> rows;
};
std::vector<SchemaSynonymRows>& schema_synonym_rows() {
    static auto* kept = new std::vector<SchemaSynonymRows>();  // never destroyed: it holds Python objects
    return *kept;
}
constexpr std::size_t kSchemaSynonymRows = 32;

}  // namespace

// `known_synonym`: the synonym lookup of `so_name` when the caller has just made it (else null).
py::tuple entity_type_in_schema(py::object so_name, py::object so_modifiers, py::object entity_types,
                                py::object so_type, py::object threshold, py::object synonyms_df,
                                py::object use_semantic, py::object source_term, py::object entity_attributes,
                                const py::object* known_synonym) {
    Logger log;
    py::list entity_type_only;
    entity_type_only.append("entity_type");
    // 1. The exact synonym.
    py::object found_name = known_synonym ? *known_synonym
                                          : call_schema_name_by_synonym(py::str(" "), so_name, entity_type_only,
                                                                        synonyms_df);
    py::object label = found_name;
    py::object probability = py::int_(0);
    auto not_found = [&] { return PyUnicode_Check(found_name.ptr()) && py::str(found_name).equal(py::str(" ")); };
    // 2. The attribute value of that synonym.
    py::object value_modifier = py::none();
    if (!not_found()) value_modifier = attribute_value_synonym(synonyms_df, found_name, so_name);
    std::vector<std::size_t> matched;
    py::list names, labels;
    if (!entity_types.is_none()) {
        names = column(entity_types, "ENTITY_TYPE_NAME");
        labels = column(entity_types, "ENTITY_TYPE_NAME_LOCALE");
    }
    // A packaged synonym of an entity type this schema does not have ("clients" for a Customer, over a
    // database whose table is clients) hides none of the schema's own names: they are matched as if no
    // synonym had been found, and the synonym's answer stands only when none of them matches.
    std::optional<std::tuple<py::object, py::object, py::object, py::object>> set_aside;
    auto absent_from_schema = [&]() {
        if (not_found() || names.size() == 0 || !PyUnicode_Check(found_name.ptr())) return false;
        for (py::handle n : names)
            if (cell_equals(n, found_name)) return false;
        return schema_row_of_term(names, found_name) == kNoRow;
    };
    auto forget_absent = [&]() {
        if (!absent_from_schema()) return;
        log(2, "The synonym's entity type is not in the schema:", found_name, "for:", so_name);
        if (!set_aside) set_aside.emplace(found_name, label, value_modifier, probability);
        found_name = py::str(" ");
        label = found_name;
        value_modifier = py::none();
        probability = py::int_(0);
    };
    forget_absent();
    // A term that writes an entity type's own name, singular or plural ("client" for a table clients),
    // names that entity type, whatever the synonyms that every database shares make of it.
    std::size_t written = row_written_by(names, so_name);
    if (written != kNoRow && !not_found() && PyUnicode_Check(found_name.ptr()) &&
        (cell_equals(names[written], found_name) || schema_row_of_term(names, found_name) == written))
        written = kNoRow;  // the synonym names that entity type already
    if (written != kNoRow) {
        found_name = names[written];
        label = is_missing(labels[written]) ? found_name : py::reinterpret_borrow<py::object>(labels[written]);
        probability = py::int_(100);
        matched.push_back(written);
        value_modifier = attribute_value_synonym(synonyms_df, found_name, so_name);
    }
    if (not_found() && !entity_types.is_none()) {
        log(1, "");
        log(1, "SO_element Subject:", so_name, "->", so_name.attr(KS("lower"))());
        log(1, "");
        // 5. The fuzzy synonym.
        if (!synonyms_df.is_none() && py::len(synonyms_df) > 0) {
            py::list types = synonyms_column(synonyms_df, "keyword_type");
            py::list synonyms = synonyms_column(synonyms_df, "synonym");
            py::list terms = synonyms_column(synonyms_df, "term");
            bool has_source = synonyms_table_has_column(synonyms_df, "source_attribute");
            py::list sources = has_source ? synonyms_column(synonyms_df, "source_attribute") : py::list();
            std::vector<std::size_t> rows;
            py::list candidate_synonyms;
            // A kept table's rows for these names, when they were taken before.
            py::object names_key;
            const std::vector<std::size_t>* known_rows = nullptr;
            if (switch_on("_schema_synonym_rows_direct") && is_own("_normalize_entity_type_name_for_matching") &&
                native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache",
                                             synonyms_df)) {
                names_key = py::reinterpret_steal<py::object>(PySequence_Tuple(names.ptr()));
                if (!names_key) throw py::error_already_set();
                for (const SchemaSynonymRows& k : schema_synonym_rows())
                    if (k.table.ptr() == synonyms_df.ptr() && k.names.equal(names_key)) {
                        known_rows = &k.rows;
                        break;
                    }
            }
            if (known_rows) {
                rows = *known_rows;
                for (std::size_t i : rows) candidate_synonyms.append(synonyms[i]);
            } else {
            SchemaTerms schema_terms(names);
            for (std::size_t i = 0; i < types.size(); ++i) {
                PyObject* t = PyList_GET_ITEM(types.ptr(), Py_ssize_t(i));
                if (!PyUnicode_Check(t)) continue;
                // An exact text is compared by its code points; a subclass of str as before, by its own text.
                const bool entity_type = PyUnicode_CheckExact(t)
                                             ? PyUnicode_CompareWithASCIIString(t, "entity_type") == 0
                                             : py::reinterpret_borrow<py::str>(t).equal(py::str("entity_type"));
                if (!entity_type && PyUnicode_GET_LENGTH(t) != 0) continue;
                // The synonyms are shared by every database: a row counts here when its term is an
                // entity type of this schema, so that a near spelling of another database's synonym
                // does not hide this schema's own names from the name match below.
                if (!schema_terms.names_one(terms[i])) continue;
                rows.push_back(i);
                candidate_synonyms.append(synonyms[i]);
            }
            if (names_key) {
                if (schema_synonym_rows().size() >= kSchemaSynonymRows) schema_synonym_rows().clear();
                schema_synonym_rows().push_back({synonyms_df, names_key, rows});
            }
            }
            if (!rows.empty()) {
                py::tuple r = call_best_text_match(so_name, candidate_synonyms, threshold);
                if (py::cast<bool>(r[0])) {
                    py::object synonym = r[1];
                    for (std::size_t i : rows) {
                        if (!cell_equals(synonyms[i], synonym)) continue;
                        found_name = terms[i];
                        label = found_name;
                        probability = py::module_::import("builtins").attr(KS("round"))(r[2]);
                        if (has_source && holds_value(sources[i]))
                            value_modifier = py::reinterpret_borrow<py::object>(synonyms[i]);
                        break;
                    }
                    log(2, "");
                    log(2, "Found fuzzy synonym match:", so_name, "with synonym:", synonym, "-> entity type:",
                        found_name, "with deterimined_match_probability:", probability);
                    log(2, "");
                    forget_absent();
                }
            }
        }
        if (not_found()) {
            // 6-7. The fuzzy name or label.
            py::list candidates;
            for (py::handle n : names) candidates.append(n);
            for (py::handle l : labels) candidates.append(l);
            py::tuple r = call_best_text_match(so_name, candidates, threshold);
            probability = r[2];
            if (py::cast<bool>(r[0])) {
                py::object text = r[1];
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (cell_equals(names[i], text) || cell_equals(labels[i], text)) matched.push_back(i);
            } else {
                // 8. Word by word.
                py::tuple w = name("best_word_by_word_name_or_label_match")(so_name, names, labels, threshold);
                probability = w[0];
                py::object text = w[1];
                bool is_label = py::cast<bool>(w[2]);
                if (probability > py::int_(0)) {
                    py::list& where = is_label ? labels : names;
                    for (std::size_t i = 0; i < names.size(); ++i)
                        if (cell_equals(where[i], text)) matched.push_back(i);
                }
                if (log.enabled(2)) {
                    log(2, "");
                    log(2, "Found dw_words_within_other_words_percentage similarity:", so_name, "with:", text,
                        "with deterimined_match_probability:", probability);
                    log(2, rows_at(entity_types, matched));
                    log(2, "");
                }
            }
            // 9. By meaning.
            if (matched.empty() && py::bool_(use_semantic) &&
                py::cast<bool>(name("semantic_matching_is_enabled")()) &&
                !py::cast<bool>(name("term_names_a_schema_attribute")(so_name, entity_attributes))) {
                py::list matches = py::list(name("find_semantic_entity_type_matches")(so_name, entity_types, synonyms_df));
                if (matches.size() > 0) {
                    py::tuple first = py::tuple(py::object(matches[0]));
                    py::object semantic_name = first[0];
                    probability = first[2];
                    for (std::size_t i = 0; i < names.size(); ++i)
                        if (cell_equals(names[i], semantic_name)) matched.push_back(i);
                    log(2, "");
                    log(2, "Found semantic similarity match for:", so_name, "with:", semantic_name,
                        "with deterimined_match_probability:", probability);
                    log(2, "");
                }
            }
            // 10.
            if (!matched.empty()) {
                found_name = names[matched[0]];
                label = labels[matched[0]];
                if (is_missing(label)) label = found_name;
            } else {
                found_name = py::str(" ");
                label = py::str(" ");
            }
        }
    }
    if (set_aside && matched.empty() && not_found())
        std::tie(found_name, label, value_modifier, probability) = *set_aside;
    // A synonym's term is written as its author spells the entity type (the model's class name, often);
    // a schema reflected from a database spells it as the table does. The term names the schema's own
    // entity type when their normalised forms agree, so one entity type never appears under two names.
    if (!not_found() && matched.empty() && PyUnicode_Check(found_name.ptr())) {
        std::size_t own = schema_row_of_term(names, found_name);
        if (own != kNoRow) {
            found_name = names[own];
            label = found_name;
        }
    }
    // 11. The attribute value of the sentence's own term.
    if (value_modifier.is_none() && PyUnicode_Check(source_term.ptr()) && py::len(source_term) > 0 && !not_found())
        value_modifier = attribute_value_synonym(synonyms_df, found_name, source_term);
    // 12. The modifiers, the caller's list unchanged.
    py::object modifiers = so_modifiers;
    if (!value_modifier.is_none()) {
        py::list extended;
        for (py::handle m : so_modifiers) extended.append(m);
        py::list one;
        one.append(value_modifier);
        extended.append(one);
        modifiers = extended;
    }
    py::object element = make_entity_element(so_type, found_name, label, modifiers, probability, so_name);
    if (log.enabled(1)) {
        log(1, ".    schema_entity_type_names_df for SO_name:", so_name, kRule40);
        // No row matched: the text of the table without rows, made without taking them where it can be.
        py::object shown;
        if (entity_types.is_none())
            shown = name("DataFrame")();
        else if (matched.empty() && log.prints_str())
            shown = native::no_rows_frame_text(entity_types);
        log(1, shown ? shown : rows_at(entity_types, matched));
        log(1, kRule63);
    }
    return py::make_tuple(element, probability);
}

namespace {

py::tuple determine_SO_entity_type_in_schema(py::object so_name, py::object so_modifiers, py::object entity_types,
                                             py::object so_type, py::object threshold, py::object synonyms_df,
                                             py::object use_semantic, py::object source_term,
                                             py::object entity_attributes) {
    ColumnScope columns_once;
    return entity_type_in_schema(so_name, so_modifiers, entity_types, so_type, threshold, synonyms_df, use_semantic,
                                 source_term, entity_attributes, nullptr);
}

}  // namespace

void bind_entity_matching(py::module_& m) {
    m.attr(KS("_schema_synonym_rows_direct")) = true;  // off: the fuzzy synonym pass takes its rows anew
    define("determine_SO_entity_type_in_schema",
           py::cpp_function(&determine_SO_entity_type_in_schema, py::name("determine_SO_entity_type_in_schema"),
                            py::scope(m), py::arg("SO_name"), py::arg("SO_modifiers"), py::arg("schema_entity_types"),
                            py::arg("SO_type"), py::arg("match_probability_threshold"), py::arg("synonyms_df"),
                            py::arg("use_semantic_matching") = false, py::arg("attribute_value_source_term") = py::none(),
                            py::arg("schema_entity_attributes") = py::none()));
}

}  // namespace kestrum::ostrin
