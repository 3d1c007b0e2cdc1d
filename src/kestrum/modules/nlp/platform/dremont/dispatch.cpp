// The door through which query results become one dashboard view: result sets and fetched rows,
// the view-type dispatch, and the two entries that always answer with a fragment.
#include "cells.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "sql_text.hpp"
#include "text.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

std::string resolve_view_type(py::handle raw);
py::tuple serialize_query_rset_rows(py::object sql_rset);
py::list derive_display_column_names(py::object sql_statement, py::object alias_columns, SelectList& select_list);
void resolve_entity_eid_cells(py::list sql_columns, py::list sql_rows, py::object sql_statement,
                              SelectList& select_list);
py::list build_primary_items(py::object sql_columns, py::object sql_rows, py::object sql_statement);

namespace {

// The module's entity-link and display-name functions as bound at load (owned for the process).
PyObject* g_own_resolve_cells = nullptr;
PyObject* g_own_display_names = nullptr;

// Compares by identity the function now in the module dict with the one bind_dispatch() stored. A
// replaced function gives false, and so does a missing name; the caller then goes through state(),
// which calls the replacement or raises AttributeError.
bool is_own(const char* name, PyObject* own) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(self_module().ptr()), kestrum::native::interned(name).ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found != nullptr && found == own;
}

bool is_one_of(const std::string& v, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (v == n) return true;
    return false;
}

py::object table_call(const py::list& columns, const py::list& rows, const py::list& display) {
    return state("_render_searchable_paginated_table_html")(columns, rows, py::arg("display_columns") = display);
}

// Checks each row before anything is rendered. Lists and tuples also pass PyMapping_Check because
// they can be subscripted, so it is the sequence test that turns away a row such as [1, 2]. The
// first unfit row raises TypeError with its type name.
void require_mapping_rows(const py::list& rows) {
    for (py::handle row : rows) {
        if (PyDict_Check(row.ptr())) continue;
        if (PyMapping_Check(row.ptr()) && !PySequence_Check(row.ptr()) && py::hasattr(row, KS("keys"))) continue;
        std::string message = "result rows must be mappings, not " + std::string(Py_TYPE(row.ptr())->tp_name);
        PyErr_SetString(PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
}

}  // namespace

// Turns rows into one view in a fixed order: the view type is resolved, empty rows are answered,
// rows are checked, entity cells are resolved, display names are derived, and only then is a
// renderer chosen. The renderers are looked up through state(), so replacements in the module dict
// take effect.
py::object render_rows(py::object sql_columns, py::object sql_rows, py::object requested_view_type,
                       py::object sql_statement, py::object primary_max_height_px) {
    std::string view = resolve_view_type(requested_view_type);
    // Lists are changed in place, as the callers expect; other sequences are read into new lists.
    py::list columns = PyList_Check(sql_columns.ptr()) ? py::reinterpret_borrow<py::list>(sql_columns)
                                                       : py::list(sql_columns);
    py::list rows = PyList_Check(sql_rows.ptr()) ? py::reinterpret_borrow<py::list>(sql_rows) : py::list(sql_rows);
    // Answered before the hooks run, so an empty result never reaches them, whatever the view
    // type.
    if (py::len(rows) == 0) return py::str("No results found for this ask. (1).");
    // Has to precede the entity step, which works on the caller's own lists: a bad row then raises
    // while they are still unchanged.
    require_mapping_rows(rows);
    py::object statement = sql_statement.is_none() ? py::object(py::str("")) : sql_statement;
    // While both are the module's own, they read the statement's SELECT list once between them.
    SelectList select_list;
    // The direct call can share `select_list`; a replacement is a Python callable that takes three
    // arguments, so it gets the lists and the statement only.
    if (is_own("_resolve_entity_eid_cells", g_own_resolve_cells)) {
        resolve_entity_eid_cells(columns, rows, statement, select_list);
    } else {
        state("_resolve_entity_eid_cells")(columns, rows, statement);
    }
    // Runs after the entity step and therefore sees the columns as that step leaves them. If only
    // this function was replaced, the parsed list is not passed on and the replacement works from
    // the statement itself.
    py::list display = is_own("_derive_display_column_names", g_own_display_names)
                           ? derive_display_column_names(statement, columns, select_list)
                           : py::list(state("_derive_display_column_names")(statement, columns));
    if (is_one_of(view, {"table", "editable-table", "totals-details"})) return table_call(columns, rows, display);
    if (view == "list")
        return state("_render_searchable_paginated_list_html")(columns, rows, py::arg("display_columns") = display);
    if (view == "gallery") return state("_render_searchable_paginated_gallery_html")(columns, rows);
    if (view == "image") return state("_render_image_view_html")(columns, rows);
    // The header uses the raw column names, not the display names. For columns a and b the text is
    // "a,b", then for each row a line break and its two cells joined by a comma, all in one styled
    // div. A cell the row lacks is rendered from the empty text.
    if (view == "csv") {
        std::string header;
        bool first = true;
        for (py::handle c : columns) {
            header += (first ? "" : ",") + html_escape(str_utf8(c));
            first = false;
        }
        std::string out = "<div style=\"" + str_utf8(state("DASHBOARD_WIDGET_BASE_STYLE")) + "\">" + header;
        py::str empty("");
        for (py::handle row : rows) {
            out += "<br/>";
            bool f = true;
            for (py::handle c : columns) {
                out += (f ? "" : ",") + cells::render_cell_html(cells::row_value(row, c, empty));
                f = false;
            }
        }
        return to_py(out + "</div>");
    }
    // The two empty cases have their own messages: no columns is reported before items are built,
    // and columns that yield no items are reported after.
    if (view == "primary") {
        if (py::len(columns) == 0) return py::str("Primary view requires at least one result column.");
        py::list items = state("_build_primary_items")(columns, rows, statement);
        if (py::len(items) == 0) return py::str("No primary objects returned.");
        return state("_render_searchable_paginated_primary_html")(items, py::arg("primary_max_height_px") = primary_max_height_px);
    }
    // Each view type not handled above ends here. It is shown as primary items whose embedded
    // address carries the view name, or as the plain table when no items can be built.
    py::list items = state("_build_primary_items")(columns, rows, statement);
    if (py::len(items) == 0) return table_call(columns, rows, display);
    std::string parameter = html_escape(view);
    for (py::handle item : items) {
        py::object url = item.attr(KS("get"))("embedded_show_url");
        if (url.is_none() || !truthy(url)) continue;
        std::string u = str_utf8(url);
        // An address that already has a query is extended, another starts one: with view "x",
        // "/e/7" becomes "/e/7?view=x" and "/e/7?a=1" becomes "/e/7?a=1&view=x". Items without an
        // address are skipped above and stay as they are.
        u += (u.find('?') != std::string::npos ? "&" : "?") + std::string("view=") + parameter;
        item["embedded_show_url"] = to_py(u);
    }
    return state("_render_searchable_paginated_primary_html")(items, py::arg("primary_max_height_px") = primary_max_height_px);
}

// Serialises the result set, swaps in object labels for the text-like views, then hands over to
// the row renderer through the module dict. The view resolved here only decides about the labels;
// the type as requested is passed on, and render_rows() resolves it again.
py::object render_results(py::object sql_rset, py::object sql_statement, py::object requested_view_type,
                          py::object primary_max_height_px) {
    std::string view = resolve_view_type(requested_view_type);
    py::tuple serialised = state("serialize_query_rset_rows")(sql_rset);
    py::list columns = serialised[0];
    py::object rows = serialised[1];
    // Gallery, image and the other view types are not in this list, so their rows go on as
    // serialised.
    if (is_one_of(view, {"table", "editable-table", "list", "csv", "primary", "totals-details"})) {
        py::object statement =
            (sql_statement.is_none() || !truthy(sql_statement)) ? py::object(py::str("")) : sql_statement;
        rows = state("replace_query_results_with_object_labels")(statement, columns, rows);
        // The label step may return another kind of sequence; a list is made of it so that the row
        // renderer can change it in place.
        if (!PyList_Check(rows.ptr())) rows = py::list(rows);
    }
    return state("render_query_rows_as_dashboard_view_html")(columns, rows, requested_view_type,
                                                            py::arg("sql_statement") = sql_statement,
                                                            py::arg("primary_max_height_px") = primary_max_height_px);
}

namespace {

// `rset_type` left out: the sentinel that stands for "SQL".
py::object rset_type_default() {
    // A unique object tells an omitted argument from an explicit None, which means "RQL". It is
    // allocated once and never deleted, so no Python reference is released during static
    // destruction, when the interpreter may be gone.
    static py::object* sentinel = new py::object(py::module_::import("builtins").attr(KS("object"))());
    return *sentinel;
}

}  // namespace

// The kind is settled first: left out means SQL, None or another false value means RQL, and other
// values are stripped and upper-cased, so " sql " also selects SQL. Each kind then has its own
// chain of fallbacks that ends in a translated sentence.
py::object render_html_from_rset(py::object view, py::object rset, py::object view_type, py::object rset_type) {
    std::string kind;
    if (rset_type.is(rset_type_default())) kind = "SQL";
    else if (rset_type.is_none() || !truthy(rset_type)) kind = "RQL";
    else kind = utf8(py::str(rset_type).attr(KS("strip"))().attr(KS("upper"))());
    if (kind == "SQL") {
        // A result set without `query_command`, or with an empty one, is rendered with the empty
        // statement.
        py::object command = attr_or(rset, "query_command", py::none());
        py::object statement = (command.is_none() || !truthy(command)) ? py::object(py::str("")) : py::object(py::str(command));
        py::object results = state("render_query_results_as_dashboard_view_html");
        try {
            return results(rset, statement, view_type);
        } catch (py::error_already_set& e) {
            // Only subclasses of Python's Exception lead to the next attempt; KeyboardInterrupt
            // and SystemExit are thrown on.
            if (!is_exception(e)) throw;
        }
        // The second attempt leaves the statement out, so a failure that came from its text does
        // not cost the whole view.
        try {
            return results(rset, "", view_type);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
        }
        return translate("This query results cannot be rendered.");
    }
    if (kind == "RQL") {
        // The requested view is tried first, then "list". Lookup, selection and rendering are all
        // inside the try, so a failure in one of them moves on to the next candidate.
        for (py::object vt : {view_type, py::object(py::str("list"))}) {
            try {
                py::object cw = view.attr(KS("_cw"));
                py::object views = cw.attr(KS("vreg"))[py::str("views")];
                return views.attr(KS("select"))(vt, cw, py::arg("rset") = rset).attr(KS("render"))();
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
            }
        }
        // Reached when both views failed. A missing `rowcount` counts as 0, which leads to the
        // "empty" answer; otherwise the id of the entity at row 0, column 0 is shown. Errors
        // raised here are no longer caught.
        if (!rset.is_none() && truthy(rset) && attr_or(rset, "rowcount", py::int_(0)) > py::int_(0)) {
            py::object first = rset.attr(KS("get_entity"))(0, 0);
            if (!first.is_none())
                return translate("The entity ID is:") + py::str(" ") + py::str(first.attr(KS("entity")).attr(KS("eid")));
        }
        return translate("The entity ID cannot be found, the results are empty.");
    }
    return translate("The resultset type is not supported for HTML rendering.");
}

// Renders one object by making up a result set of one row and one column for the primary view.
// With table name "orders" and id 12 the column is "orders__id" and the row maps it to 12.
py::object render_entity_as_primary_view(py::object entity_eid) {
    py::object entity = kestrum::native::import_name("kestrum.modules.nlp.platform.tamberl", "dw_obtain_entity_by_eid")(
        py::none(), py::none(), entity_eid);
    if (entity.is_none()) return py::str("");
    py::object model = py::type::of(entity);
    py::object table = attr_or(model, "__tablename__", py::none());
    // The table name counts only when it is a non-empty str; otherwise the lower-cased class name
    // takes its place.
    std::string name = (!table.is_none() && PyUnicode_Check(table.ptr()) && truthy(table))
                           ? utf8(table)
                           : cells::lower(utf8(model.attr(KS("__name__"))));
    std::string html;
    try {
        py::list columns;
        columns.append(to_py(name + "__id"));
        py::dict row;
        // The conversion sits inside the try, so an id that int() refuses is logged and gives the
        // empty text instead of an error.
        row[columns[0]] = py::module_::import("builtins").attr(KS("int"))(entity_eid);
        py::list rows;
        rows.append(row);
        py::object out = state("render_query_rows_as_dashboard_view_html")(columns, rows, "primary");
        html = out.is_none() ? std::string() : str_utf8(out);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        state("dw_log")(1, "dw_render_entity_as_primary_view_html: could not render eid " + str_utf8(entity_eid) + ":",
                        e.value());
        return py::str("");
    }
    // The row renderer also answers with plain sentences such as "No primary objects returned." An
    // embedded address in the markup is the sign that an object was really rendered; without it
    // the result is logged and dropped.
    if (html.find("/embedded/") != std::string::npos) return to_py(html);
    state("dw_log")(1, "dw_render_entity_as_primary_view_html: no primary view for eid", entity_eid);
    return py::str("");
}

void bind_dispatch(py::module_& m) {
    // Both names must already be bound on the module, or the attribute lookup raises during load.
    // release() hands the strong reference to the global, so the pointer is_own() compares with
    // stays valid.
    g_own_resolve_cells = py::object(m.attr(KS("_resolve_entity_eid_cells"))).release().ptr();
    g_own_display_names = py::object(m.attr(KS("_derive_display_column_names"))).release().ptr();
    m.def("render_query_rows_as_dashboard_view_html", &render_rows, py::arg("sql_columns"), py::arg("sql_rows"),
          py::arg("requested_view_type"), py::arg("sql_statement") = "", py::arg("primary_max_height_px") = py::none(),
          "The HTML of fetched rows as a dashboard view (columns and rows are changed in place).");
    m.def("render_query_results_as_dashboard_view_html", &render_results, py::arg("sql_rset"), py::arg("sql_statement"),
          py::arg("requested_view_type"), py::arg("primary_max_height_px") = py::none(),
          "The HTML of an executed result set as a dashboard view.");
    // The default must be the very object rset_type_default() returns, because the function
    // recognises an omitted argument by identity.
    m.def("dw_render_html_from_rset", &render_html_from_rset, py::arg("view"), py::arg("rset"), py::arg("view_type"),
          py::arg("rset_type") = rset_type_default(),
          "The HTML of a result set; never raises for SQL result sets.");
    m.def("dw_render_entity_as_primary_view_html", &render_entity_as_primary_view, py::arg("entity_eid"),
          "The primary view of one object, or the empty text.");
}

}  // namespace kestrum::dremont
