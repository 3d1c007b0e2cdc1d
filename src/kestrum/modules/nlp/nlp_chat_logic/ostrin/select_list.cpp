// The select list of a query command: which elements are written, with which aggregate, and how each
// is written in the command's dialect; and the summary keyword of a modifier list.
#include <algorithm>
#include <cctype>
#include <set>

#include "compose_helpers.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

namespace {

// Numbers whose aggregates are rounded in SQL, and the other numeric type names the databases report
// (SQLite's REAL, PostgreSQL's BIGINT, MariaDB's DOUBLE...), summed and averaged alike but unrounded.
const char* const kNumericTypes[] = {"INT", "FLOAT", "DECIMAL", "SMALLINT", "INTEGER", "NUMERIC", "DOUBLE_PRECISION"};
const char* const kOtherNumericTypes[] = {"REAL", "DOUBLE", "BIGINT", "MEDIUMINT", "MONEY", "NUMBER"};

// The cast to unsigned char is needed because toupper is undefined for a negative char, which a
// byte above 127 can be. The text is taken by value, so the caller's string keeps its case.
std::string upper_ascii(std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}

// The upper-cased name must equal a listed one as a whole: "Integer" matches INTEGER, while a name
// carrying a precision, such as "DECIMAL(10,2)", matches nothing.
bool is_rounded_column_type(const std::string& type) {
    const std::string t = upper_ascii(type);
    for (const char* n : kNumericTypes)
        if (t == n) return true;
    return false;
}

// Every rounded type is numeric too, but not the reverse: "BIGINT" gives true here and false from
// is_rounded_column_type, so its sum is written without the rounding wrapper.
bool is_numeric_column_type(const std::string& type) {
    if (is_rounded_column_type(type)) return true;
    const std::string t = upper_ascii(type);
    for (const char* n : kOtherNumericTypes)
        if (t == n) return true;
    return false;
}

// A modifier list of grouping words only ("per", "by", "each"): it says how rows are grouped, not how a
// number is summarised.
bool only_grouping_words(py::handle list) {
    // Stays false for an empty list, so a list without words does not pass for one of grouping
    // words.
    bool any = false;
    for (py::handle w : list) {
        if (!PyUnicode_Check(w.ptr())) return false;
        std::string word = text(w);
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word != "per" && word != "by" && word != "each" && word != "every") return false;
        any = true;
    }
    return any;
}

// The modifier lists of an element: its own for entity types and attributes, none for others.
py::object modifier_lists(py::handle element) {
    // None tells the callers that the element has no lists to walk. A relation takes this default,
    // so it cannot bring an aggregate of its own.
    switch (kind_of(element)) {
        case Kind::Entity: return element.attr(KS("schema_entity_type_modifiers"));
        case Kind::Attribute: return element.attr(KS("schema_attribute_modifiers"));
        default: return py::none();
    }
}

// The function of QueryParser's identify_summary_function as first seen, when it is a native one (the
// module's own step), or null.
PyObject* own_summary_function() {
    // Resolved once, on the first call, and then fixed: if the class attribute was already
    // replaced by something that is not a native method, null is kept and call_summary goes
    // through Python each time. The extra reference keeps the function alive even if the class
    // attribute is replaced later, so its address cannot be reused by another object and the
    // pointer comparison in call_summary stays meaningful.
    static PyObject* own = []() -> PyObject* {
        PyObject* type_dict = reinterpret_cast<PyTypeObject*>(py::type::of<QueryParser>().ptr())->tp_dict;
        PyObject* entry = type_dict ? PyDict_GetItemString(type_dict, "identify_summary_function") : nullptr;
        if (!entry || !PyInstanceMethod_Check(entry)) return nullptr;
        PyObject* function = PyInstanceMethod_GET_FUNCTION(entry);
        if (!PyCFunction_Check(function)) return nullptr;
        Py_INCREF(function);  // kept for the process
        return function;
    }();
    return own;
}

}  // namespace

// Declared ahead because call_summary calls it directly, while its definition stands further down,
// outside the unnamed namespace.
O identify_summary_function(QueryParser& p, O modifiers, O synonyms);

namespace {

// The summary keyword of a modifier list by the step handed over: the parser's own step is run
// directly, any other is called.
std::string call_summary(QueryParser& p, const py::object& identify, py::handle modifiers, py::handle synonyms) {
    // A list that is an order group gives no aggregate, and the step is not even asked.
    if (is_order_group(modifiers)) return "";
    py::object k;
    bool own = false;
    // The direct call is taken when the bound method wraps the very function first registered and
    // is bound to this same parser. An override in a subclass, a replaced method or a method of
    // another parser fails one of these tests and is called through Python, so its behaviour is
    // respected.
    if (PyMethod_Check(identify.ptr())) {
        py::handle self = PyMethod_GET_SELF(identify.ptr());
        PyObject* function = own_summary_function();
        own = function && PyMethod_GET_FUNCTION(identify.ptr()) == function &&
              py::isinstance<QueryParser>(self) && &py::cast<QueryParser&>(self) == &p;
    }
    if (own) {
        // As the call would: a C++ exception reaches the caller as the Python exception it stands for.
        try {
            k = identify_summary_function(p, py::reinterpret_borrow<py::object>(modifiers),
                                          py::reinterpret_borrow<py::object>(synonyms));
        } catch (py::error_already_set&) {
            throw;
        } catch (...) {
            py::detail::try_translate_exceptions();
            throw py::error_already_set();
        }
    } else {
        k = identify(modifiers, synonyms);
    }
    // None, an empty text and a single space all mean that no keyword was found; callers need to
    // test for the empty string alone.
    if (k.is_none()) return "";
    std::string t = text(k);
    return t == " " ? "" : t;
}

// Uses Python's own upper, which handles letters beyond ASCII, unlike upper_ascii, which works
// byte by byte on type names.
std::string upper(const std::string& s) { return text(py::str(s).attr(KS("upper"))()); }

// Must hold the same names as kAggregates in identify_summary_function. A name present there but
// absent here would make aggregate_of_prefix return "", and the further aggregates of an attribute
// would then not be written.
const char* const kAggregateNames[] = {"SUM", "AVG", "MIN", "MAX", "COUNT"};

// The aggregate function a select prefix opens ("" when none).
std::string aggregate_of_prefix(const std::string& prefix) {
    // The position is compared, not the order of the name list, so the outermost call wins when
    // several names occur. The opening parenthesis is part of the search, so a name counts when it
    // is written as a call: "MAX(" gives "MAX".
    std::size_t best = std::string::npos;
    std::string found;
    for (const char* a : kAggregateNames) {
        std::size_t at = prefix.find(std::string(a) + "(");
        if (at != std::string::npos && (best == std::string::npos || at < best)) best = at, found = a;
    }
    return found;
}

// The aggregates an element's modifier words name, each once, in the sentence's order.
std::vector<std::string> element_aggregates(QueryParser& p, const py::object& identify, py::handle element,
                                            py::handle synonyms) {
    // Each word is handed over in a list of its own, because the parser's step stops at the first
    // aggregate it meets. Words standing for AVG, MIN and AVG, in that order, give AVG and MIN:
    // the linear search drops the repeat and keeps the order.
    std::vector<std::string> found;
    py::object lists = modifier_lists(element);
    if (lists.is_none()) return found;
    for (py::handle l : lists) {
        if (!PyList_Check(l.ptr())) continue;
        for (py::handle word : l) {
            py::list one;
            one.append(word);
            std::string k = call_summary(p, identify, one, synonyms);
            if (!k.empty() && std::find(found.begin(), found.end(), k) == found.end()) found.push_back(k);
        }
    }
    return found;
}

}  // namespace

// The first word whose keyword is one of the five aggregates decides, and the words after it are
// not looked at. A word with no keyword, or with a keyword that is no aggregate, is passed over.
// The result is an empty text, not None, when nothing fits. The words must be texts, since lower
// is called on each.
O identify_summary_function(QueryParser& p, O modifiers, O synonyms) {
    static const std::set<std::string> kAggregates = {"SUM", "AVG", "MIN", "MAX", "COUNT"};
    for (py::handle word : modifiers) {
        py::object lowered = word.attr(KS("lower"))();
        py::object found = p.keyword_text(lowered, "attribute_aggregate_modifier", 85, synonyms);
        if (found.is_none() || !PyUnicode_Check(found.ptr()) || is_blank(found)) continue;
        std::string term = upper(text(found));
        if (kAggregates.count(term)) return py::str(term);
        // A summary keyword that names no aggregate function of SQL: none.
        Logger log;
        log(1, "Summary keyword is no aggregate function (SUM, AVG, MIN, MAX, COUNT), ignored:", found);
    }
    return py::str("");
}

// Whether an attribute with no aggregate word of its own belongs to an entity type the command groups by.
static bool of_grouped_records(QueryParser& p, O identify, O element, O attribute_subject, O groups, O synonyms) {
    // Reads the attribute's modifier field directly, so the element must be an attribute. Any
    // aggregate word on it gives false, since an explicit "average" or "total" must win over
    // showing one value per group.
    if (!PyUnicode_Check(attribute_subject.ptr())) return false;
    for (py::handle l : element.attr(KS("schema_attribute_modifiers")))
        if (!only_grouping_words(l) && !call_summary(p, identify, l, synonyms).empty()) return false;
    // The match is on the entity type's name, not on its variable, so any grouped entity of the
    // attribute's subject type will do.
    for (py::handle entry : groups) {
        if (!PyList_Check(entry.ptr())) continue;
        for (py::handle g : entry)
            if (kind_of(g) == Kind::Entity && PyUnicode_Check(py::object(g.attr(KS("schema_entity_type_name"))).ptr()) &&
                text(g.attr(KS("schema_entity_type_name"))) == text(attribute_subject))
                return true;
    }
    return false;
}

// Returns the text before the column, the text after it, whether the column is shown, and the
// ending of its label. Each group entry is visited in turn and overwrites what the one before it
// decided, so the last entry has the final word. Without groups the loop does nothing: the element
// is shown bare unless force is set, in which case the block after the loop picks an aggregate.
py::tuple apply_group_by_logic_to_any_element(QueryParser& p, O force, O identify, O attribute_subject, O element,
                                              O attributes, O element_name, O var_name, O groups, O type,
                                              bool apply_not_in_groups) {
    std::string prefix, suffix, label_suffix;
    bool include = py::len(groups) == 0;
    // in_last_entry tells about the entry visited last, not about any entry, since each pass
    // assigns it anew. left_out, once set, stays set and is weighed against in_last_entry after
    // the loop.
    bool in_last_entry = false, left_out = false;
    py::object synonyms = p.step_synonyms();
    const bool sql = is_sql(type);
    const std::string rp = text(name("ROUNDED_AGGREGATE_PREFIX")), rs = text(name("ROUNDED_AGGREGATE_SUFFIX"));
    const bool attribute = kind_of(element) == Kind::Attribute;
    for (py::handle entry : groups) {
        py::list names = obtain_all_sentence_elements(p, py::reinterpret_borrow<py::object>(entry));
        // An element named by the entry is a grouping column: it is written bare, and whatever an
        // earlier entry set is cleared.
        in_last_entry = in_list(names, var_name);
        if (in_last_entry) {
            prefix.clear(), suffix.clear(), label_suffix.clear();
            include = true;
            continue;
        }
        const bool empty_entry = py::len(names) == 0;
        if (apply_not_in_groups) {
            include = true;
            if (!empty_entry) {
                std::string k;
                py::object lists = modifier_lists(element);
                if (!lists.is_none())
                    for (py::handle l : lists)
                        if (!(k = call_summary(p, identify, l, synonyms)).empty()) break;
                if (!k.empty()) {
                    prefix = k + "(", suffix = ")", label_suffix = "(" + text(name("_")(k)) + ")";
                } else if (!attribute && py::bool_(force)) {
                    // An answer of aggregates shows its groups and aggregates only: an entity type that
                    // is neither (the records counted or summed over, a table joined on the way) is
                    // left out, not shown as the largest of its titles.
                    prefix.clear(), suffix.clear(), label_suffix.clear();
                    left_out = true;
                    continue;
                } else {
                    // A column outside the groups has to be aggregated for the command to give one
                    // value per group. With rows grouped by country, an ungrouped name without an
                    // aggregate word becomes MAX(name).
                    prefix = "MAX(", suffix = ")", label_suffix = "(" + translated("max") + ")";
                }
            } else {
                prefix.clear(), suffix.clear(), label_suffix.clear();
            }
        } else {
            include = false;
        }
        if (attribute) {
            // For a numeric attribute this block replaces the prefix chosen above; an attribute of
            // another type keeps it, MAX included.
            const std::string column_type = attribute_type_of(p, attributes, element_name, attribute_subject);
            const bool numeric = is_numeric_column_type(column_type);
            const bool rounded = sql && is_rounded_column_type(column_type);
            if (numeric) {
                if (empty_entry) {
                    prefix.clear(), suffix.clear(), label_suffix.clear();
                } else if (of_grouped_records(p, identify, element, attribute_subject, groups, synonyms)) {
                    // An attribute of the records grouped ("the id and name of the document with the most
                    // paragraphs") is one value per group: shown, never summed.
                    prefix = "MAX(", suffix = ")", label_suffix = "(" + translated("max") + ")";
                    include = true;
                } else {
                    // SUM is the starting choice and remains when the attribute has no modifier
                    // lists or just grouping words, as in "hours per month". A list with other
                    // words moves it to AVG, and the first list that names an aggregate settles it
                    // and ends the search. Lists [["per"]] thus give SUM, and a list naming MIN
                    // gives MIN even after one that had set AVG.
                    prefix = rounded ? rp + "SUM(" : "SUM(";
                    suffix = rounded ? ")" + rs : ")";
                    label_suffix = "(" + translated("sum") + ")";
                    for (py::handle l : element.attr(KS("schema_attribute_modifiers"))) {
                        if (only_grouping_words(l)) continue;
                        std::string k = call_summary(p, identify, l, synonyms);
                        include = true;
                        if (!k.empty()) {
                            prefix = rounded ? rp + k + "(" : k + "(";
                            suffix = rounded ? ")" + rs : ")";
                            // SQL labels keep the keyword itself, other command types get its
                            // translation. The select list relies on finding the keyword in the
                            // label when it writes the further aggregates of the same attribute.
                            label_suffix = "(" + (sql ? k : text(name("_")(k))) + ")";
                            break;
                        }
                        prefix = rounded ? rp + "AVG(" : "AVG(";
                        suffix = rounded ? ")" + rs : ")";
                        label_suffix = "(" + translated("avg") + ")";
                    }
                }
            }
        }
    }
    if (left_out && !in_last_entry) return py::make_tuple(py::str(""), py::str(""), py::bool_(false), py::str(""));
    // Reached with an empty prefix when there are no groups or the last entry was an empty one.
    // Since some element is aggregated, this one cannot stand bare beside it: its own aggregate is
    // written and shown, or it gets MAX and is hidden.
    if (py::bool_(force) && prefix.empty() && !in_last_entry) {
        py::object lists = modifier_lists(element);
        if (!lists.is_none())
            for (py::handle l : lists) {
                std::string k = call_summary(p, identify, l, synonyms);
                if (!k.empty()) {
                    prefix = k + "(", suffix = ")", label_suffix = "(" + text(name("_")(k)) + ")";
                    include = true;
                    break;
                }
                // Provisional: a later list that names an aggregate still replaces it and turns
                // include back on.
                prefix = "MAX(", suffix = ")", label_suffix = "(" + translated("max") + ")";
                include = false;
            }
        // Covers elements without any modifier list. The prefix is returned although include is
        // false, because the caller records it before it decides whether to write the column.
        if (prefix.empty()) {
            prefix = "MAX(", suffix = ")", label_suffix = "(" + translated("max") + ")";
            include = false;
        }
    }
    return py::make_tuple(py::str(prefix), py::str(suffix), py::bool_(include), py::str(label_suffix));
}

// Appends the elements of one entry to the clause and returns the clause, the column count, the
// two lists and the row limit. added holds the keys already written and labels the names shown;
// both lists are extended in place, so the caller's own objects change too. For each element
// group_logic first settles the aggregate and whether it is shown, then the command type and the
// element type choose the form.
py::tuple add_schema_element_to_any_clause(QueryParser& p, O type, O any_clause, O entry, O count, O added, O labels,
                                           O schema_entity_types, O attributes, O element_type, O groups,
                                           O all_elements, bool include_main_attribute, O aggregated) {
    std::string body = text(any_clause);
    // Raised before each call of separator, which takes the new count to decide what goes before
    // the column. A branch that writes a column without raising it first would upset the
    // separators.
    long n = py::cast<long>(count);
    py::object synonyms = p.step_synonyms();
    // The bound step, handed to the grouping logic as the Parts do.
    py::object self = py::cast(&p, py::return_value_policy::reference);
    // Looked up on the Python object rather than taken as the C++ function, so that an override is
    // found; call_summary then decides whether the direct call is possible.
    py::object identify = self.attr(KS("identify_summary_function"));
    // One aggregate word anywhere in the command turns this on for all its elements, also those of
    // other entries. It is not switched off again, so the breaks just save work.
    bool force = false;
    for (py::handle e : all_elements)
        for (py::handle element : e) {
            py::object lists = kind_of(element) == Kind::Entity ? element.attr(KS("schema_entity_type_modifiers"))
                                                                : element.attr(KS("schema_attribute_modifiers"));
            for (py::handle l : lists)
                if (!call_summary(p, identify, l, synonyms).empty()) {
                    force = true;
                    break;
                }
            if (force) break;
        }
    // A number grouped without an aggregate word is summed or averaged (below): the answer is one of
    // groups and aggregates, and the records it runs over are not shown beside them ("hours per month").
    if (!force && py::len(groups) > 0) {
        // Collects the variable names of all groups. When the groups hold no names at all, the
        // loop below runs over an empty list and nothing is forced.
        std::set<std::string> grouped;
        for (py::handle g : groups)
            for (py::handle nm : obtain_all_sentence_elements(p, py::reinterpret_borrow<py::object>(g)))
                grouped.insert(text(nm));
        for (py::handle e : grouped.empty() ? py::list() : all_elements) {
            for (py::handle element : e) {
                // A date cut to a period is itself what the rows are grouped by, and an attribute
                // whose variable is in the groups is a grouping column; neither is a number to
                // sum. What remains and is numeric will be summed or averaged, so force is set.
                if (kind_of(element) != Kind::Attribute || !period_of(element).empty()) continue;
                if (grouped.count(text(element.attr(KS("schema_attribute_var_name"))))) continue;
                if (is_numeric_column_type(attribute_type_of(p, attributes, element.attr(KS("schema_attribute_name")),
                                                             element.attr(KS("schema_attribute_subject_name"))))) {
                    force = true;
                    break;
                }
            }
            if (force) break;
        }
    }
    py::object forced = py::bool_(force);
    // Stays None unless an element's modifiers give a limit. Where several do, the last one read
    // is returned; an element without a limit does not reset it.
    py::object row_limit = py::none();
    const bool sql = is_sql(type), rql = is_rql(type);
    // Fixes the arguments shared by all elements and unpacks the Python tuple into native values.
    // It passes true for apply_not_in_groups, so elements outside the groups are aggregated or
    // left out by the rules there rather than simply hidden.
    auto group_logic = [&](py::handle owner, py::handle element, py::handle nm, py::handle var) {
        py::tuple r = apply_group_by_logic_to_any_element(
            p, forced, identify, py::reinterpret_borrow<py::object>(owner), py::reinterpret_borrow<py::object>(element),
            attributes, py::reinterpret_borrow<py::object>(nm), py::reinterpret_borrow<py::object>(var), groups, type,
            true);
        return std::make_tuple(text(r[0]), text(r[1]), py::cast<bool>(r[2]), text(r[3]));
    };
    if (contains(element_type, "relation_type")) {
        for (py::handle element : entry) {
            py::object subject = element.attr(KS("schema_relation_subject_name"));
            py::object subject_var = element.attr(KS("schema_relation_subject_var_name"));
            if (!in_list(added, subject_var) && !is_blank(subject_var)) {
                // A relation has no modifier lists, so the prefix here is either empty or "MAX(".
                auto [prefix, suffix, include, label_suffix] = group_logic(py::str(" "), element, subject, subject_var);
                if (include && rql) {
                    ++n;
                    body += separator(n) + text(subject_var);
                    added.attr(KS("append"))(subject_var);
                    labels.attr(KS("append"))(py::make_tuple(subject, subject));
                } else if (include && sql) {
                    std::string table = entity_table(p, schema_entity_types, subject);
                    ++n;
                    py::object model;
                    std::vector<std::string> keys = primary_keys(p, table, &model);
                    std::string qt = quote(p, table);
                    std::vector<std::string> mains;
                    // Key columns are dropped from the title: with keys {id} and main attributes
                    // id and name, just name is left. If nothing is left, the key itself is
                    // written further down.
                    for (const std::string& m : main_attribute_names(p, schema_entity_types, "ENTITY_TYPE_DB_NAME", py::str(table))) {
                        bool is_key = false;
                        for (const std::string& k : keys) is_key = is_key || k == m;
                        if (!is_key) mains.push_back(m);
                    }
                    std::string title;
                    for (std::size_t i = 0; i < mains.size(); ++i)
                        title += (i ? ", " : "") + prefix + qt + "." + quote(p, mains[i]) + suffix;
                    if (!title.empty() && !is_host_database(p)) {
                        body += separator(n) + title + " as " + quote_always(p, text(subject_var) + label_suffix);
                    } else if (!keys.empty()) {
                        // Used when the table has no title column or the command runs on the host
                        // database: the first key is written under the alias made from the table
                        // and its model.
                        std::string alias = " as " + quote(p, entity_alias(table, model));
                        if (!prefix.empty())
                            body += separator(n) + prefix + qt + "." + quote(p, keys.front()) + suffix + alias;
                        else
                            body += separator(n) + qt + "." + quote(p, keys.front()) + alias;
                    } else {
                        body += separator(n) + qt + ".*";
                    }
                    added.attr(KS("append"))(subject_var);
                    labels.attr(KS("append"))(py::make_tuple(py::str(table), subject));
                }
            }
            py::object object = element.attr(KS("schema_relation_object_name"));
            py::object object_var = element.attr(KS("schema_relation_object_var_name"));
            if (!in_list(added, object_var) && !is_blank(object_var)) {
                auto [prefix, suffix, include, label_suffix] = group_logic(py::str(" "), element, object, object_var);
                // The object is written here for RQL alone; for SQL its variable is not put in
                // added.
                if (include && rql) {
                    ++n;
                    body += separator(n) + text(object_var) + " as \"" + text(object_var) + "\"";
                    added.attr(KS("append"))(object_var);
                    labels.attr(KS("append"))(py::make_tuple(object, object));
                }
            }
        }
    } else if (contains(element_type, "attribute") || contains(element_type, "entity_type")) {
        for (py::handle element : entry) {
            Kind k = kind_of(element);
            py::object owner, nm, var, label, key;
            if (k == Kind::Entity) {
                owner = py::none();
                nm = element.attr(KS("schema_entity_type_name"));
                var = element.attr(KS("schema_entity_type_var_name"));
                label = element.attr(KS("schema_entity_type_label"));
                // An entity type is recognised by its variable, an attribute by its owner and
                // name. The same attribute asked for twice is therefore written once, even under
                // different variables.
                key = var;
                py::object limit = detect_row_limit_from_schema_element_modifiers(
                    p, element.attr(KS("schema_entity_type_modifiers")), p.locale);
                if (!limit.is_none()) row_limit = limit;
            } else {
                owner = element.attr(KS("schema_attribute_subject_name"));
                nm = element.attr(KS("schema_attribute_name"));
                var = element.attr(KS("schema_attribute_var_name"));
                label = element.attr(KS("schema_attribute_label"));
                // A date grouped by a period is its own column beside the same date aggregated ("number
                // of hires per year": the count of hire dates and the year of them).
                const std::string period = period_of(element);
                // For a hire_date cut to the year the second part of the key is "hire_date per
                // year", which differs from the key of the plain hire_date, so both can be
                // written.
                key = period.empty() ? pair_key(owner, nm) : pair_key(owner, py::str(text(nm) + " per " + period));
                // "the top 5 countries": an attribute's own modifiers may limit the rows too. A number
                // alone in a group is the attribute's value ("whose age is 29 or 41"), no count of rows.
                py::list limiting;
                // A group of ["29"] is left out of the limit search, while ["top", "5"] is kept.
                // The order of these tests matters: the length must be known to be 1 before the
                // first word is read, and the word must be a text before isdecimal is called on
                // it.
                for (py::handle g : element.attr(KS("schema_attribute_modifiers"))) {
                    const bool lone_number = PyList_Check(g.ptr()) && py::len(g) == 1 &&
                                             PyUnicode_Check(py::handle(py::list(py::reinterpret_borrow<py::object>(g))[0]).ptr()) &&
                                             py::bool_(py::list(py::reinterpret_borrow<py::object>(g))[0].attr(KS("isdecimal"))());
                    if (!lone_number) limiting.append(g);
                }
                py::object limit = detect_row_limit_from_schema_element_modifiers(p, limiting, p.locale);
                if (!limit.is_none()) row_limit = limit;
            }
            auto [prefix, suffix, include, label_suffix] = group_logic(owner, element, nm, var);
            // Recorded before the check below, so the aggregate of an element is known to the
            // caller even when its column is hidden or already written.
            if (!aggregated.is_none() && !prefix.empty())
                aggregated[key] = py::make_tuple(py::str(prefix), py::str(suffix));
            if (is_blank(var) || in_list(added, key) || !include) continue;
            if (rql) {
                ++n;
                body += separator(n) + prefix + text(var) + suffix;
                added.attr(KS("append"))(key);
                labels.attr(KS("append"))(py::make_tuple(nm, label));
            } else if (sql && contains(element_type, "attribute_type")) {
                std::string table = entity_table(p, schema_entity_types, owner);
                std::string column = attribute_column(p, attributes, owner, nm);
                // The period is applied to the quoted column first and the aggregate is put around
                // the result, so it is the period that is aggregated and not the raw date.
                std::string written = period_expression(p, element, quote(p, table) + "." + quote(p, column));
                std::string shown = text(label);
                ++n;
                body += separator(n) + prefix + written + suffix + " as " + quote_always(p, shown + label_suffix);
                added.attr(KS("append"))(key);
                labels.attr(KS("append"))(py::make_tuple(nm, label));
                // "the average, lowest and highest price": every aggregate its words name, in their order.
                std::string current = aggregate_of_prefix(prefix);
                if (!current.empty())
                    for (const std::string& other : element_aggregates(p, identify, element, synonyms)) {
                        if (other == current) continue;
                        std::string other_prefix = prefix, other_label = label_suffix;
                        // Just the function name is exchanged, so a rounding wrapper and the
                        // closing suffix still fit: "AVG(" becomes "MIN(" and whatever stands
                        // before it is kept. The search cannot fail, since current was found in
                        // this same prefix together with its parenthesis.
                        other_prefix.replace(other_prefix.find(current + "("), current.size(), other);
                        // With current AVG and other MIN, the label ending "(AVG)" becomes
                        // "(MIN)". A translated ending in which the keyword does not occur is
                        // replaced as a whole by "(MIN)".
                        std::size_t at = other_label.find(current);
                        other_label = at == std::string::npos ? "(" + other + ")"
                                                              : other_label.replace(at, current.size(), other);
                        ++n;
                        body += separator(n) + other_prefix + written + suffix + " as " +
                                quote_always(p, shown + other_label);
                        labels.attr(KS("append"))(py::make_tuple(nm, py::str(shown + other_label)));
                    }
            } else if (sql && contains(element_type, "entity_type") && include_main_attribute) {
                // Raised once for the single column that one of the branches below writes; the
                // extra title columns raise it again for themselves.
                ++n;
                std::string table = entity_table(p, schema_entity_types, nm);
                std::string qt = quote(p, table);
                std::vector<std::string> mains = main_attribute_names(p, schema_entity_types, "ENTITY_TYPE_NAME", nm);
                std::string title_attr = mains.empty() ? "" : mains.front();
                py::object model;
                std::vector<std::string> keys = primary_keys(p, table, &model);
                // A first main attribute that is also a key does not count as a title. With main
                // attributes id and name and the key id, the title is empty and the branches
                // without a title apply.
                for (const std::string& k2 : keys)
                    if (k2 == title_attr) title_attr.clear();
                // Entries may be empty, so the length of groups alone does not tell whether rows
                // are grouped.
                bool grouped = false;
                for (py::handle g : groups) grouped = grouped || py::len(g) > 0;
                if (!title_attr.empty() && !is_host_database(p)) {
                    body += separator(n) + prefix + qt + "." + quote(p, title_attr) + suffix + " as " +
                            quote_always(p, text(var) + label_suffix);
                    // The title column is the entity type's, counted or shown: the same attribute named
                    // again (the name of the records counted) is not written beside it.
                    added.attr(KS("append"))(pair_key(nm, py::str(title_attr)));
                    labels.attr(KS("append"))(py::make_tuple(py::str(title_attr), py::str(title_attr).attr(KS("upper"))()));
                    // A row shown by several columns (a person's first and last name) shows them all, each
                    // under its own name; an aggregate of the row keeps to the first.
                    if (prefix.empty()) {
                        // Starts at 1 because the first main attribute has just been written.
                        // Columns that are keys or already in added are skipped, and each one
                        // written is added under its owner and name, so the same attribute named
                        // later is not repeated. For a variable X and a column last_name the alias
                        // is X_LAST_NAME.
                        for (std::size_t i = 1; i < mains.size(); ++i) {
                            const std::string& more = mains[i];
                            bool is_key = more == title_attr;
                            for (const std::string& k2 : keys) is_key = is_key || k2 == more;
                            py::object more_key = pair_key(nm, py::str(more));
                            if (is_key || in_list(added, more_key)) continue;
                            ++n;
                            std::string shown = text(py::str(text(var) + "_" + more).attr(KS("upper"))());
                            body += separator(n) + qt + "." + quote(p, more) + " as " + quote_always(p, shown);
                            added.attr(KS("append"))(more_key);
                            labels.attr(KS("append"))(py::make_tuple(py::str(more), py::str(more).attr(KS("upper"))()));
                        }
                    }
                } else if (!keys.empty() && !title_attr.empty() && prefix == "COUNT(") {
                    // A count of records is a number, not a key: no record alias, so it is shown as counted.
                    body += separator(n) + prefix + qt + "." + quote(p, keys.front()) + suffix + " as " +
                            quote_always(p, text(label) + label_suffix);
                } else if (!keys.empty() && !title_attr.empty()) {
                    // A title exists here, so this is the host database: the key is written under
                    // the record alias in place of the title.
                    body += separator(n) + prefix + qt + "." + quote(p, keys.front()) + suffix + " as " +
                            quote(p, entity_alias(table, model));
                } else if (!keys.empty() && grouped) {
                    // In a grouped command a table with a key but no title shows the number of its
                    // keys per group, whatever prefix the grouping logic chose.
                    body += separator(n) + "COUNT(" + qt + "." + quote(p, keys.front()) + ")" + " as " +
                            quote_always(p, text(label) + " (" + translated("count") + ")");
                } else if (!keys.empty()) {
                    body += separator(n) + qt + "." + quote(p, keys.front()) + " as " + quote(p, entity_alias(table, model));
                } else if (prefix == "COUNT(") {
                    // A table with no single key or title: its rows are counted.
                    body += separator(n) + "COUNT(*) as " + quote_always(p, text(label) + label_suffix);
                } else {
                    body += separator(n) + qt + ".*";
                }
                // Added whichever form was written, so a second mention of the same variable is
                // skipped by the check at the top of the loop.
                added.attr(KS("append"))(var);
                labels.attr(KS("append"))(py::make_tuple(nm, label));
            }
        }
    }
    return py::make_tuple(py::str(body), py::int_(n), added, labels, row_limit);
}

}  // namespace kestrum::ostrin::steps
