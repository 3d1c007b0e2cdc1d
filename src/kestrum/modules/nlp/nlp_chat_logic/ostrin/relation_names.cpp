// Relation names between two entity types: one way, both ways, and every relation leaving or reaching one.
#include <algorithm>

#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace fz = kestrum::native::fuzzy;

// The cells of a column read by column() (`cells`) lower-cased as str(cell).lower() gives them, None for a
// missing cell; kept where column() keeps the column (a host schema table's for the process, any other
// table's while a column scope is open).
py::list lowered_column(py::handle table, const char* column_name, const py::list& cells);

namespace {

const char* const kSeparator = "_______________________________________________________________";

py::object empty_table() { return py::module_::import("pandas").attr(KS("DataFrame"))(); }

// Lower-cased text of a name cell; a missing cell is no name.
struct Names {
    // Both vectors have one entry for each table row, in row order, so an index into either is
    // also a row position for rows_at.
    std::vector<py::object> lower;  // None for a missing cell
    std::vector<py::object> raw;
};

Names names_of(py::handle table, const char* column_name) {
    Names out;
    py::list cells = column(table, column_name);
    py::list lowered = lowered_column(table, column_name, cells);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        out.raw.push_back(py::reinterpret_borrow<py::object>(cells[i]));
        out.lower.push_back(py::reinterpret_borrow<py::object>(lowered[i]));
    }
    return out;
}

// A missing cell equals nothing, so a row without a type cannot be matched by a type whose name
// happens to read "none".
bool equal_lower(const py::object& cell_lower, const py::object& wanted_lower) {
    return !cell_lower.is_none() && cell_lower.equal(wanted_lower);
}

// The rows of `candidates` carrying `relation_name` exactly.
py::object rows_named(const py::object& candidates, const py::object& relation_name) {
    // The match is exact and case-sensitive, and cells that are not text are passed over. Several
    // rows can share one relation name, and all of them are returned.
    py::list names = column(candidates, "ENTITY_RELATION_NAME");
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!is_missing(names[i]) && py::isinstance<py::str>(names[i]) && relation_name.equal(names[i]))
            keep.push_back(i);
    return rows_at(candidates, keep);
}

// The best score of `verb` against the name and label of the rows carrying `relation_name`.
int score_of(const py::object& verb, const py::object& candidates, const py::object& relation_name) {
    py::list names = column(candidates, "ENTITY_RELATION_NAME");
    py::list labels = column(candidates, "ENTITY_RELATION_NAME_LOCALE");
    // Name and label are both scored, so a verb in the language of the labels can match where the
    // name itself does not. A missing label adds no text.
    std::vector<std::u32string> texts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (is_missing(names[i]) || !relation_name.equal(names[i])) continue;
        texts.push_back(fz::u32_of(py::str(names[i]).ptr()));
        if (!is_missing(labels[i])) texts.push_back(fz::u32_of(py::str(labels[i]).ptr()));
    }
    std::u32string query = fz::u32_of(py::str(verb.attr(KS("strip"))()).ptr());
    // Stays 0 when no row carries the name.
    int best = 0;
    {
        // The verb and the texts were copied into C++ strings above, so the scoring touches no
        // Python object and other threads can run meanwhile. Nothing in this block may use a py::
        // value.
        py::gil_scoped_release released;
        fz::QueryScorer scorer(query);
        std::u32string scratch;
        for (const auto& t : texts) best = std::max(best, scorer.score(t, scratch));
    }
    return best;
}

// The ranked choice among the candidates' names, or None when the verb names none.
py::object choose_name(const py::object& verb, const py::object& candidates) {
    // Ranks the candidates, then lets the open relation choice decide how far down the ranking to
    // go: with three ranked names and index 1 the second is taken, without an open choice the
    // first. The empty check must come before the position is used, because a count of 0 also
    // gives position 0.
    py::list ranked = name("rank_relation_names_by_text_match")(verb, candidates);
    if (ranked.size() == 0) return py::none();
    py::object at = name("relation_candidate_position")(ranked.size());
    py::object picked = ranked[at];
    if (is_missing(picked)) return py::none();  // a row without a name is never chosen
    return py::str(picked);
}

// A table of pandas' own class (its row selection is pandas' own).
bool is_plain_frame(py::handle table) {
    // The class is looked up once and kept by the added reference, which is never released.
    static PyObject* frame_class = [] {
        PyObject* c = py::module_::import("pandas").attr(KS("DataFrame")).ptr();
        Py_INCREF(c);
        return c;
    }();
    // The exact type is compared on purpose: a subclass may redefine row selection, so it does not
    // count as plain.
    return reinterpret_cast<PyObject*>(Py_TYPE(table.ptr())) == frame_class;
}

py::list cells_at(const py::list& cells, const std::vector<std::size_t>& positions) {
    py::list out;
    for (std::size_t i : positions) out.append(cells[i]);
    return out;
}

// choose_name over the rows of `relations` at `positions`, ranked by the module's own ranking without
// the rows made a table: the same cells, in the same order.
py::object choose_name_among(const py::object& verb, const py::object& relations, const std::vector<std::size_t>& positions) {
    // Has to give the same result as choose_name on the table of those rows, so a change to the
    // picking steps in one belongs in the other as well.
    py::object trimmed = verb.attr(KS("strip"))();
    // Names and labels are taken at the same positions, which keeps each label beside its own
    // name.
    py::list names = cells_at(column(relations, "ENTITY_RELATION_NAME"), positions);
    py::list labels = cells_at(column(relations, "ENTITY_RELATION_NAME_LOCALE"), positions);
    py::list ranked = rank_relation_names_of(trimmed, names, labels);
    if (ranked.size() == 0) return py::none();
    py::object at = name("relation_candidate_position")(ranked.size());
    py::object picked = ranked[at];
    if (is_missing(picked)) return py::none();  // a row without a name is never chosen
    return py::str(picked);
}

// Replaces the verb by the first item that identify_keywords returns when limited to relation
// types.
py::object keyword_verb(const py::object& locale, const py::object& verb) {
    py::list types;
    types.append("relation_type");
    py::object pair = name("identify_keywords")(locale, verb, py::arg("include_keyword_types") = types);
    return pair[py::int_(0)];
}

void log_rows(const Logger& log, const py::object& rows) {
    log(1, ".    relation_names ________________________________________");
    log(1, rows);
    log(1, kSeparator);
}

// Collects the rows that relate subject to object, then chooses a relation name by the verb. It
// returns the name, its rows and all candidates. No candidates give " " and two empty tables; a
// blank verb gives " " and the candidates twice; a name that scores too low gives " ", an empty
// table and the candidates.
py::tuple all_relation_names(py::object subject, py::object verb, py::object object, py::object relations,
                             py::object locale, py::object exclude, bool keyword_verb_option, double threshold) {
    Logger log;
    log(1, "");
    // The lambdas capture by value, so the trace text keeps the verb as it was passed even though
    // verb may be reassigned below.
    log(1, native::lazy_text([subject] { return "-    determine_all_relation_names_in_schema : <" + std::string(py::str(subject)) + ">"; }),
        native::lazy_text([verb, object] { return std::string(py::str(verb)) + " <" + std::string(py::str(object)) + ">"; }));
    // Every column read before anything is decided: a missing one raises KeyError here.
    Names subjects = names_of(relations, "SUBJECT_ENTITY_TYPE_NAME");
    Names objects = names_of(relations, "OBJECT_ENTITY_TYPE_NAME");
    column(relations, "ENTITY_RELATION_NAME");
    // A "*" lifts the test on its side, so the caller can ask for every relation leaving or
    // reaching a type.
    const bool any_subject = py::str(subject).equal(py::str("*"));
    const bool any_object = py::str(object).equal(py::str("*"));
    py::object subject_lower = py::str(subject).attr(KS("lower"))();
    py::object object_lower = py::str(object).attr(KS("lower"))();
    // Tests the cell as written, so exclusion is case-sensitive although subject and object are
    // matched without regard to case. A None list excludes nothing.
    auto excluded = [&](const py::object& cell) {
        return !exclude.is_none() && PySequence_Contains(exclude.ptr(), cell.ptr()) == 1;
    };
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < subjects.raw.size(); ++i) {
        // A row without one of its entity types relates nothing.
        if (subjects.lower[i].is_none() || objects.lower[i].is_none()) continue;
        if (!any_subject && !equal_lower(subjects.lower[i], subject_lower)) continue;
        if (excluded(subjects.raw[i]) || excluded(objects.raw[i])) continue;
        // Drops relations of the subject type to itself. For Person and "*", Person to Company
        // stays, while Person to Person and, by the default exclusions, Person to CWUser go. With
        // "*" as subject this test compares with the star itself, so such relations stay in.
        if (equal_lower(objects.lower[i], subject_lower)) continue;
        if (!any_object && !equal_lower(objects.lower[i], object_lower)) continue;
        keep.push_back(i);
    }
    py::object candidates = rows_at(relations, keep);
    py::object chosen = py::str(" ");
    py::object rows = empty_table();
    if (!keep.empty()) {
        // Done before the blank test, so it is the replaced verb that decides whether there is
        // anything to choose by.
        if (keyword_verb_option) verb = keyword_verb(locale, verb);
        if (py::len(py::str(verb).attr(KS("strip"))()) == 0) {
            // No verb to choose by: the caller works on every candidate row.
            rows = candidates;
        } else {
            py::object picked = choose_name(verb, candidates);
            // Only the picked name is scored; if it falls short, no other is tried. With the
            // default threshold of 100.0, a best score of 99 chooses nothing.
            if (!picked.is_none() && score_of(verb, candidates, picked) >= threshold) {
                chosen = picked;
                rows = rows_named(candidates, picked);
            }
        }
    }
    log_rows(log, rows);
    return py::make_tuple(chosen, rows, candidates);
}

// Looks for a relation that leaves subject and reaches object, and failing that, for an attribute
// of subject named like object. It returns the name, or " " when neither is found.
py::object one_way_relation_name(py::object subject, py::object verb, py::object object, py::object relations,
                                 py::object attributes, py::object synonyms, py::object locale,
                                 bool keyword_verb_option) {
    Logger log;
    log(1, "");
    log(1, native::lazy_text([subject] { return "-    determine_one_way_relation_name_in_schema : <" + std::string(py::str(subject)) + ">"; }),
        native::lazy_text([verb, object] { return std::string(py::str(verb)) + " <" + std::string(py::str(object)) + ">"; }));
    py::object chosen = py::str(" ");
    Names subjects = names_of(relations, "SUBJECT_ENTITY_TYPE_NAME");
    Names objects = names_of(relations, "OBJECT_ENTITY_TYPE_NAME");
    column(relations, "ENTITY_RELATION_NAME");
    // With an empty relations table the search goes straight on to the attributes.
    if (!subjects.raw.empty()) {
        py::object subject_lower = py::str(subject).attr(KS("lower"))();
        py::object object_lower = py::str(object).attr(KS("lower"))();
        std::vector<std::size_t> keep;
        // The middle condition rules out a type related to itself: when subject and object differ
        // at most in case, no row is kept and only the attribute search can answer.
        for (std::size_t i = 0; i < subjects.raw.size(); ++i)
            if (equal_lower(subjects.lower[i], subject_lower) && !equal_lower(objects.lower[i], subject_lower) &&
                equal_lower(objects.lower[i], object_lower))
                keep.push_back(i);
        if (!keep.empty()) {
            // The candidate rows become a table only where one is seen: by a replaced ranking, or in the
            // trace lines. The module's own ranking reads the same cells from the relations' columns.
            const bool own_ranking = is_own("rank_relation_names_by_text_match") && is_plain_frame(relations);
            // This stays a null object when the module's own ranking runs without tracing. The two
            // later uses are guarded by the same conditions, the other ranking branch and
            // log.enabled(1), so all three must change together.
            py::object candidates = (own_ranking && !log.enabled(1)) ? py::object() : rows_at(relations, keep);
            // For "en" the verb is used as passed even when the option is on.
            if (keyword_verb_option && !py::str(locale).equal(py::str("en"))) verb = keyword_verb(locale, verb);
            // No threshold applies here, unlike in all_relation_names: the ranked pick is taken
            // whatever its score.
            py::object picked = own_ranking ? choose_name_among(verb, relations, keep) : choose_name(verb, candidates);
            if (!picked.is_none()) chosen = picked;
            if (log.enabled(1)) log_rows(log, picked.is_none() ? empty_table() : rows_named(candidates, picked));
        }
    }
    // Runs also when rows matched but the verb picked none of them. A blank object cannot name an
    // attribute, so it ends the search.
    if (is_blank(chosen) && !is_blank(object)) {
        {
            py::tuple found =
                name("determine_attribute_in_schema")(subject, object, 1, py::none(), attributes, py::none(), py::none(),
                                                      synonyms, py::arg("find_exact_attribute_name") = true,
                                                      py::arg("locale") = locale);
            py::object found_attributes = found[1];
            log(1, ".    possible_schema_attribute_names for ", object, found_attributes);
            log(1, kSeparator);
            if (!found_attributes.is_none() && py::len(found_attributes) > 0) {
                // The object's own text becomes the relation name, in the caller's spelling: for
                // Person and "age" the result is "age".
                chosen = object;
                log(1, "attribute_schema_subject_name :", found[0], "possible_attribute_name :", object,
                    "relation_name :", chosen);
            }
        }
    }
    return chosen;
}

// Tries subject to object, then object to subject, and returns name, subject, object, direction
// word and the two variable names. The subject place holds the end the relation leaves: for Person
// and Company with a relation found only from Company, the result is that name, Company, Person,
// "from", object_var, subject_var.
py::tuple both_ways_relation_name(py::object subject, py::object verb, py::object object, py::object subject_var,
                                  py::object object_var, py::object relations, py::object attributes,
                                  py::object synonyms, py::object locale) {
    Logger log;
    log(1, "");
    log(1, native::lazy_text([subject] { return "-    determine_both_ways_relation_name_in_schema : <" + std::string(py::str(subject)) + ">"; }),
        native::lazy_text([verb, object] { return std::string(py::str(verb)) + " <" + std::string(py::str(object)) + ">"; }));
    py::object one_way = name("determine_one_way_relation_name_in_schema");
    py::object first = one_way(subject, verb, object, relations, attributes, synonyms, locale);
    py::tuple result = py::make_tuple(first, subject, object, "to", subject_var, object_var);
    // The reverse is asked only after a blank first answer, so the given direction wins when both
    // exist. Since one_way includes the attribute search, an attribute of subject also comes
    // before a reverse relation.
    if (is_blank(first)) {
        py::object second = one_way(object, verb, subject, relations, attributes, synonyms, locale);
        // When both directions fail, the names keep the order in which they were asked, with "to"
        // and a blank relation name.
        if (is_blank(second))
            result = py::make_tuple(second, subject, object, "to", subject_var, object_var);
        else
            result = py::make_tuple(second, object, subject, "from", object_var, subject_var);
    }
    log(2, "schema_relation_name AFTER: [", result[0], "]", result[1], result[2], result[3]);
    return result;
}

}  // namespace

void bind_relation_names(py::module_& m) {
    // These are whole names compared exactly, not patterns as in the path search. The list is
    // shared by every call that relies on the default, so it must not be changed while searching.
    py::list exclude;
    for (const char* n : {"CWSource", "CWEType", "CWUser", "is", "Querydefinition"}) exclude.append(n);
    define("determine_all_relation_names_in_schema",
           py::cpp_function(&all_relation_names, py::name("determine_all_relation_names_in_schema"), py::scope(m),
                            py::arg("schema_subject_name"), py::arg("verb_name"), py::arg("schema_object_name"),
                            py::arg("schema_relations"), py::arg("locale") = "en",
                            py::arg("schema_entity_types_to_exclude") = exclude,
                            py::arg("identify_keywords_synonyms_on_subject_name") = false,
                            py::arg("match_probability_threshold") = 100.0));
    // The last option turns on keyword_verb, which rewrites the verb. Both-ways calls do not pass
    // it, so they run with it off.
    define("determine_one_way_relation_name_in_schema",
           py::cpp_function(&one_way_relation_name, py::name("determine_one_way_relation_name_in_schema"),
                            py::scope(m), py::arg("schema_subject_name"), py::arg("verb_name"),
                            py::arg("schema_object_name"), py::arg("schema_relations"),
                            py::arg("schema_entity_attributes"), py::arg("synonyms_df"), py::arg("locale") = "en",
                            py::arg("identify_keyword_synonyms_for_subject_name") = false));
    define("determine_both_ways_relation_name_in_schema",
           py::cpp_function(&both_ways_relation_name, py::name("determine_both_ways_relation_name_in_schema"),
                            py::scope(m), py::arg("schema_subject_name"), py::arg("verb_name"),
                            py::arg("schema_object_name"), py::arg("schema_subject_variable_name"),
                            py::arg("schema_object_variable_name"), py::arg("schema_relations"),
                            py::arg("schema_entity_attributes"), py::arg("synonyms_df"), py::arg("locale") = "en"));
}

}  // namespace kestrum::ostrin
