// Readable, unique column names for chart and summary DataFrames, and the decomposition view of the
// entities a result set holds.
#include <string>
#include <unordered_map>
#include <vector>

#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

// The name cut before its last "_" (when that "_" is not the first character), other "_" as blanks.
std::string pretty_core(std::string name) {
    // "order_total_sum" becomes "order total". "_id" keeps its text because its last "_" is at
    // position 0, giving " id"; a name without "_" passes whole.
    auto last = name.rfind('_');
    if (last != std::string::npos && last > 0) name.erase(last);
    // Replacing byte by byte keeps UTF-8 text valid, as "_" is ASCII and never part of a longer
    // character.
    for (char& c : name)
        if (c == '_') c = ' ';
    return name;
}

// The cut name, not the original one, is the key handed to `_`, which is looked up again at each
// call.
py::object prettify_column_name(const py::str& df_column_name) {
    return bound("_")(to_py(pretty_core(utf8(df_column_name))));
}

// Length and order are kept, since callers can match names to columns by position: ["a", "b", "a",
// "a"] gives ["a", "b", "a (2)", "a (3)"]. The input itself is not changed.
py::list deduplicate_column_names(const py::object& column_names) {
    py::list names = py::list(column_names);
    py::list result;
    bool all_text = true;
    // The test is for exact str, since a subclass may define its own equality or hash, which a
    // count by UTF-8 text would ignore. One other name sends the whole list to the slower loop.
    for (auto name : names)
        if (!PyUnicode_CheckExact(name.ptr())) { all_text = false; break; }
    if (all_text) {
        std::unordered_map<std::string, long> counts;
        for (auto name : names) {
            std::string text = utf8(name);
            // A missing key starts at 0, so the first copy counts as 1 and keeps its own object.
            long count = ++counts[text];
            if (count == 1) result.append(name);
            else result.append(to_py(text + " (" + std::to_string(count) + ")"));
        }
        return result;
    }
    // Here Python's hash and equality decide what a copy is: [1, 1.0] gives [1, "1.0 (2)"]. Second
    // and later copies become text, whatever their type was, and an unhashable name raises
    // TypeError.
    py::dict counts;
    for (auto name : names) {
        long count = (counts.contains(name) ? py::cast<long>(counts[name]) : 0) + 1;
        counts[name] = count;
        if (count == 1) result.append(name);
        else result.append(to_py(str_utf8(name) + " (" + std::to_string(count) + ")"));
    }
    return result;
}

// A schema relation with one of these CARDINALITY values is shown as a part whatever its COMPOSITE
// value; the match is on the exact text.
const char* const kChildCardinalities[] = {"+1", "+?", "*1", "*?"};

// The comparison is strict: with a threshold of 100, 100 rows still get the normal view type and
// 101 the large one.
py::object view_type_for(const py::object& entity, const py::object& rows) {
    py::object count = rows.attr(KS("rowcount"));
    if (truthy(count.attr(KS("__gt__"))(entity.attr(KS("large_row_threshold")))))
        return entity.attr(KS("nl_sentence_large_results_view_type"));
    return entity.attr(KS("nl_sentence_view_type"));
}

// Builds one block per cell that holds an entity: its heading, its "identity" rows, then the
// related rows of each schema relation that marks parts. The whole text is collected first, so an
// exception that escapes leaves it neither written nor returned.
py::str show_decomposition(py::object view, py::object entity, py::object resulting_rset, py::object schema_relations,
                           py::object show) {
    py::object translate = view.attr(KS("_cw")).attr(KS("__"));
    auto tr_view = [&](const py::object& value) { return str_utf8(translate(py::str(value))); };
    std::string out;
    long r = 0;
    // The row serves just for its length; the cells are fetched by position, so r must advance
    // with each row.
    for (auto row : resulting_rset) {
        long length = static_cast<long>(py::len(row));
        for (long c = 0; c < length; ++c) {
            py::object cell;
            // A cell for which get_entity raises is skipped like one that gives None.
            // KeyboardInterrupt and others outside Exception still pass through.
            try {
                cell = resulting_rset.attr(KS("get_entity"))(r, c);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                cell = py::none();
            }
            if (cell.is_none()) continue;
            py::object own = cell.attr(KS("related"))("identity", "subject");
            py::object types = cell.attr(KS("related"))("is_instance_of", "subject");
            // The type name is the third column of the first row, so the entity needs at least one
            // "is_instance_of" row; further rows are not looked at.
            py::object type_name = types[py::int_(0)][py::int_(2)];
            py::tuple found = bound("ostrin").attr(KS("determine_all_relation_names_in_schema"))(
                type_name, "", "*", schema_relations, py::arg("locale") = "en");
            py::object candidates = found[1];
            py::object own_view_type = view_type_for(entity, own);
            // The column position sets the indent: column 0 starts at 0px, column 2 at 80px.
            out += "<div style=\"margin-left: " + std::to_string(c * 40) + "px;\"><h4>";
            out += html_escape(tr_view(type_name)) + ": " + html_escape(str_utf8(cell.attr(KS("dc_title"))()));
            out += "</h4><hr><br>";
            if (truthy(own.attr(KS("rowcount")).attr(KS("__gt__"))(0))) {
                // A failed rendering costs this one section: the text is appended after the call
                // has returned, so no partial HTML remains and the div is still closed below.
                try {
                    out += str_utf8(bound("dw_render_html_from_rset")(view, own, own_view_type));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
            out += "<br>";
            // An empty table is left alone, so its columns are not looked up.
            if (py::len(candidates) > 0) {
                py::list wanted;
                for (const char* k : kChildCardinalities) wanted.append(k);
                py::object by_cardinality = candidates[py::str("CARDINALITY")].attr(KS("isin"))(wanted);
                py::object composite = candidates[py::str("COMPOSITE")].attr(KS("__eq__"))(py::str("object"));
                // The two masks are joined row by row: a "+?" relation is kept whatever its
                // COMPOSITE, while one with another cardinality needs COMPOSITE to be "object".
                py::object selected = candidates[by_cardinality.attr(KS("__or__"))(composite)];
                // itertuples gives named tuples, which is why the columns can be read as
                // attributes below.
                for (auto item : selected.attr(KS("itertuples"))(py::arg("index") = false)) {
                    py::object object_type = item.attr(KS("OBJECT_ENTITY_TYPE_NAME"));
                    py::object relation = item.attr(KS("ENTITY_RELATION_NAME"));
                    py::object related = cell.attr(KS("related"))(relation, "subject");
                    // Tested before the heading is added, so a relation without rows leaves no
                    // empty section.
                    if (!truthy(related.attr(KS("rowcount")).attr(KS("__gt__"))(0))) continue;
                    out += "<h3>" + html_escape(tr_view(py::str("The following are my"))) + " " +
                           html_escape(tr_view(object_type)) + "</h3><hr>";
                    bound("render_results_details_header")(view, py::arg("details_bar_text") = "Show/Hide breakdown",
                                                           py::arg("shown_by_default") = true);
                    // The view type is chosen anew for this relation's own row count. Unlike the
                    // "identity" rows above, an exception here ends the whole method.
                    out += str_utf8(bound("dw_render_html_from_rset")(view, related, view_type_for(entity, related)));
                    bound("render_results_details_footer")(view);
                }
            }
            out += "</div>";
        }
        out += "<br>";
        ++r;
    }
    py::str text = to_py(out);
    if (truthy(show)) view.attr(KS("w"))(text);
    return text;
}

}  // namespace

// In Python the last argument of show_decomposition bears the function's own name; it arrives as
// `show` and is false by default, so the HTML is returned without being written.
void bind_column_names(py::module_& m) {
    m.def("_prettify_column_name", &prettify_column_name, py::arg("df_column_name"),
          "The readable, translated name of a result column (cut at its last underscore).");
    m.def("_deduplicate_column_names", &deduplicate_column_names, py::arg("column_names"),
          "The names with ' (N)' added to the second and later copies of each name.");
    m.def("show_decomposition", &show_decomposition, py::arg("view"), py::arg("entity"), py::arg("resulting_rset"),
          py::arg("schema_relations"), py::arg("show_decomposition") = false,
          "Each entity of the result set with the entities that are its parts, as nested HTML.");
}

}  // namespace kestrum::sorvik
