// The relations an entity to insert may or must have: which are fulfilled, which mandatory ones are
// missing, which optional ones; and the report of it for the user.
#include <string>
#include <vector>

#include "quavel.hpp"

namespace kestrum::quavel {

// A relation is mandatory for the new entity when its side towards it is "1" or "+": the first
// cardinality character for direction "to", the last for "from".
bool relation_is_mandatory(const std::string& direction, const std::string& cardinality) {
    // front() and back() need at least one character, so an empty cardinality ends here as not
    // mandatory.
    if (cardinality.empty()) return false;
    // Stays zero for a direction other than "to" and "from", which makes the relation not
    // mandatory. With cardinality "1*", direction "to" looks at '1' and gives true, while "from"
    // looks at '*' and gives false.
    char side = 0;
    if (direction == "to") side = cardinality.front();
    else if (direction == "from") side = cardinality.back();
    return side == '1' || side == '+';
}

namespace {

// The order here is also the column order of the tables returned by
// obtain_required_possible_relation_for_insert.
const char* const kColumns[] = {"SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_NAME_LOCALE",
                                "ENTITY_RELATION_NAME_LOCALE", "ENTITY_RELATION_NAME", "OBJECT_ENTITY_TYPE_NAME_LOCALE",
                                "OBJECT_ENTITY_TYPE_NAME", "CARDINALITY", "COMPOSITE", "VALUES_TO_INSERT",
                                "RELATION_DIRECTION"};

py::list columns_of(std::initializer_list<const char*> names) {
    py::list out;
    for (const char* n : names) out.append(n);
    return out;
}

py::list ten_columns() {
    py::list out;
    for (const char* n : kColumns) out.append(n);
    return out;
}

// iloc gets a list even for one row or none, so the result is always a DataFrame: an empty list
// gives a frame without rows that still has its columns, which display_table relies on. The rows
// keep their original index labels.
py::object rows_at(const py::object& df, const std::vector<long>& positions) {
    py::list p;
    for (long i : positions) p.append(i);
    return df.attr(KS("iloc"))[p];
}

// None, NaN and other values that are not text count as empty; for a direction or cardinality this
// means the relation is not mandatory.
std::string text_or_empty(const py::handle& v) { return PyUnicode_Check(v.ptr()) ? std::string(py::str(v)) : std::string(); }

// Sorts the rows of with_names into three groups by their VALUES_TO_INSERT; required is merely cut
// down to the ten columns and passed through. A frame lacking one of these columns raises a
// KeyError.
py::tuple obtain_required_possible_relation_for_insert(py::object required, py::object with_names) {
    py::list cols = ten_columns();
    py::object narrowed_required = required[cols];
    py::object narrowed = with_names[cols];
    py::list values = narrowed[py::str("VALUES_TO_INSERT")].attr(KS("tolist"))();
    py::list directions = narrowed[py::str("RELATION_DIRECTION")].attr(KS("tolist"))();
    py::list cardinalities = narrowed[py::str("CARDINALITY")].attr(KS("tolist"))();
    std::vector<long> fulfilled, mandatory, optional;
    // Counts positions, not index labels: the three lists and the later iloc calls agree on them
    // whatever index the frame carries.
    for (long i = 0; i < static_cast<long>(py::len(values)); ++i) {
        py::handle v = values[i];
        // A row whose value is not text, such as None or NaN, goes into none of the three groups.
        if (!PyUnicode_Check(v.ptr())) continue;
        // Non-empty text settles the row as fulfilled; direction and cardinality are looked at
        // only for empty text.
        if (py::len(v) > 0) {
            fulfilled.push_back(i);
        } else if (relation_is_mandatory(text_or_empty(directions[i]), text_or_empty(cardinalities[i]))) {
            mandatory.push_back(i);
        } else {
            optional.push_back(i);
        }
    }
    // The groups are told apart by position in the tuple: fulfilled, the narrowed input, missing
    // mandatory, missing optional.
    return py::make_tuple(rows_at(narrowed, fulfilled), narrowed_required, rows_at(narrowed, mandatory),
                          rows_at(narrowed, optional));
}

// Works on a copy, so the new headings do not reach the caller's frame, and numbers the rows from
// 0 again after the selection left gaps. capitalize lowers the other letters:
// "ENTITY_RELATION_NAME" becomes "Entity relation name".
py::object display_table(const py::object& df, const py::list& columns) {
    py::object table = df[columns].attr(KS("copy"))().attr(KS("reset_index"))(py::arg("drop") = true);
    py::list pretty;
    for (py::handle c : table.attr(KS("columns"))) {
        pretty.append(py::str(c).attr(KS("replace"))("_", " ").attr(KS("capitalize"))());
    }
    table.attr(KS("columns")) = pretty;
    return table;
}

// The insert executor gives (result set, list); a result set of None means the insert did not run.
py::object insert_row_count(const py::object& insert_command_rset) {
    if (insert_command_rset.is_none()) return py::none();
    py::object rset = insert_command_rset;
    // Takes the first item of a tuple, and None for an empty one; a result set passed without a
    // tuple is used as it is.
    if (PyTuple_Check(rset.ptr())) rset = py::len(rset) > 0 ? py::object(rset[py::int_(0)]) : py::object(py::none());
    if (rset.is_none()) return py::none();
    return attr_or_none(rset, "rowcount");
}

// Returns the HTML text, while the details header and footer are separate calls on dremont whose
// return values are not used here.
py::object render_required_possible_relations_fulfillment(py::object fulfilled, py::object insert_command_rset,
                                                          py::object required, py::object schema_SO_to_insert,
                                                          py::object self, py::object missing_mandatory,
                                                          py::object missing_optional) {
    (void)required;
    py::object escape = loaded_module("html").attr(KS("escape"));
    py::object count = insert_row_count(insert_command_rset);
    bool changed_rows = false;
    if (!count.is_none()) {
        // The comparison returns -1 when it raises, for instance for a count that cannot be
        // ordered against 0, and that Python error must be passed on before r is used.
        int r = PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        changed_rows = r == 1;
    }
    py::object dremont = loaded_module(kDremont);
    // The details start folded only if rows were really changed; with no count, 0 or a negative
    // count they are shown.
    dremont.attr(KS("render_results_details_header"))(self, py::arg("shown_by_default") = !changed_rows);
    py::list four = columns_of({"SUBJECT_ENTITY_TYPE_NAME_LOCALE", "ENTITY_RELATION_NAME_LOCALE",
                                "OBJECT_ENTITY_TYPE_NAME_LOCALE", "CARDINALITY"});
    py::list five = columns_of({"SUBJECT_ENTITY_TYPE_NAME_LOCALE", "ENTITY_RELATION_NAME_LOCALE",
                                "OBJECT_ENTITY_TYPE_NAME_LOCALE", "CARDINALITY", "VALUES_TO_INSERT"});
    py::object fulfilled_table = display_table(fulfilled, five);
    py::object optional_table = display_table(missing_optional, four);
    py::object mandatory_table = display_table(missing_mandatory, four);
    py::object type_name = attr_or_none(schema_SO_to_insert, "schema_entity_type_name");
    // Names are escaped before they are joined to the markup, because the finished text contains
    // tags and cannot be escaped as a whole. The translated name is escaped after its translation.
    py::object name_html = escape(py::str(type_name));
    py::object translated_name = escape(py::str(translate(py::str(type_name))));
    py::object pretty = dremont.attr(KS("dw_pretty_df"));
    py::str h("");
    // Python strings cannot be changed in place, so h is bound to a new, longer string at each
    // call; the lambda captures h by reference for that.
    auto add = [&](const py::object& part) { h = py::str(h + py::str(part)); };
    // The length of a DataFrame is its row count, so a single missing mandatory relation is enough
    // for the "cannot be created yet" text.
    if (py::len(mandatory_table) > 0) {
        add(py::str("<br>"));
        add(py::str("<h4><i>"));
        add(translate("Not all mandatory pre-requisites have been fulfilled, so the new entity cannot be created yet. "
                      "See details below:"));
        add(py::str("</i>"));
        add(py::str(" "));
        add(name_html);
        add(py::str("</h4>"));
        add(py::str("<br><br>"));
        add(translate("Please define the following mandatory pre-requisites for"));
        add(py::str(" "));
        add(translated_name);
        add(py::str("<hr><br><br>"));
        add(pretty(mandatory_table));
        add(py::str("<hr><br>"));
    } else {
        add(py::str("<br>"));
        add(py::str("<h4><i><b>"));
        // Here translate gets the finished sentence with name and tags in it, unlike the branch
        // above, which translates fixed phrases and adds the name separately.
        std::string whole = "READY to insert the  " + std::string(py::str(translated_name)) + "! </b></i>" +
                            "All mandatory pre-requisites have been fulfilled, so the new entity can be created with "
                            "the following:" + "</h4>";
        add(translate(py::str(whole)));
        add(py::str("<br>"));
    }
    // This section and the optional one do not depend on the branch above: fulfilled relations are
    // listed even while mandatory ones are missing.
    if (py::len(fulfilled_table) > 0) {
        add(py::str("<br>"));
        add(translate("Fulfilled pre-requisites for"));
        add(py::str(" "));
        add(translated_name);
        add(py::str("<br><br>"));
        add(pretty(fulfilled_table));
        add(py::str("<br>"));
    }
    if (py::len(optional_table) > 0) {
        add(py::str("<br>"));
        std::string text = "Optionally, you could also define the following data entities for " +
                           std::string(py::str(translated_name));
        add(translate(py::str(text)));
        add(py::str("<br><br>"));
        add(pretty(optional_table));
        add(py::str("<br>"));
    }
    dremont.attr(KS("render_results_details_footer"))(self);
    return h;
}

}  // namespace

void bind_insert_relations(py::module_& m) {
    m.def("obtain_required_possible_relation_for_insert", &obtain_required_possible_relation_for_insert,
          py::arg("required_possible_relations"), py::arg("required_possible_relations_with_entity_names"),
          "(fulfilled, required narrowed, missing mandatory, missing optional) relation tables of an insert.");
    // The argument names are tied to the C++ parameters by position, so their order must follow
    // the signature: missing_mandatory, for example, is the sixth and is known to Python as
    // unfulfilled_mandatory_required_possible_relations.
    m.def("render_required_possible_relations_fulfillment", &render_required_possible_relations_fulfillment,
          py::arg("fulfilled_possible_relations"), py::arg("insert_command_rset"), py::arg("required_possible_relations"),
          py::arg("schema_SO_to_insert"), py::arg("self"), py::arg("unfulfilled_mandatory_required_possible_relations"),
          py::arg("unfulfilled_required_possible_relations"),
          "The HTML report of an insert's relation requirements.");
    m.def("_relation_is_mandatory", &relation_is_mandatory, py::arg("direction"), py::arg("cardinality"),
          "Whether a relation of that direction and cardinality is mandatory for the entity to insert.");
}

}  // namespace kestrum::quavel
