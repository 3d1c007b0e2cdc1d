// The view-content list of one answered sentence: a plain list of card mappings, appended to in
// place by the answering steps and laid out by the card renderer.
#include "cards.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::cards {

namespace {

constexpr const char* kDefaultCardFormat = "width: 100%; min-width: 500px; padding: 2px;";

// A column count below 1 places cards as the default of 2 does: a negative count would put them in
// rows or columns that the renderer never reaches.
py::object columns_for_placement(const py::object& maximum_columns_per_row) {
    // Only ints and floats, bool included, are compared with zero, because ordering a str or None
    // against an int raises TypeError in Python. So -3 becomes 2, while 4, 0 and None are returned
    // unchanged.
    if (PyLong_Check(maximum_columns_per_row.ptr()) || PyFloat_Check(maximum_columns_per_row.ptr())) {
        py::object zero = py::int_(0);
        int negative = PyObject_RichCompareBool(maximum_columns_per_row.ptr(), zero.ptr(), Py_LT);
        // A result of -1 means the comparison itself raised, and the pending Python error has to
        // travel on as a C++ exception.
        if (negative < 0) throw py::error_already_set();
        if (negative == 1) return py::int_(2);
    }
    return maximum_columns_per_row;
}

// Builds one card and appends it as the last step, so an exception from the interpretations or the
// placement leaves the list without a half-filled card. maximum_columns_per_row only steers the
// placement and is not kept in the card.
void append_view_content(py::object views_content, py::object sentence_ask_text,
                             py::object element_to_render_as_view, py::object element_to_render_type,
                             py::object render_vid, py::object view_load_method, py::object element_support_content,
                             py::object html_format_to_render, py::object tab_id, py::object row_column,
                             py::object maximum_columns_per_row, py::object answer_confidence,
                             py::object saved_input_tokens, py::object saved_output_tokens,
                             py::object consumed_input_tokens, py::object consumed_output_tokens) {
    // Bound now: it reads the colloquial-term context of the request on this thread.
    py::object add_interpretations = kestrum::native::import_name("kestrum.modules.nlp.nlp_chat_logic.lurrow",
                                                                  "add_interpretations_to_support_content");
    py::object support = add_interpretations(element_support_content);

    // A fresh dict for each call. It refers to the objects it is given without copying them, so a
    // list passed as row_column, for example, stays shared with the caller.
    py::dict card;
    card["sentence_ask_text"] = sentence_ask_text;
    card["element_to_render_as_view"] = element_to_render_as_view;
    card["element_to_render_type"] = element_to_render_type;
    card["render_vid"] = render_vid;
    card["element_support_content"] = support;
    card["view_load_method"] = view_load_method;
    card["html_format_to_render"] = html_format_to_render;
    // The one key that differs from its parameter's name: tab_id is stored as render_tab_id.
    card["render_tab_id"] = tab_id;
    card["answer_confidence"] = answer_confidence;
    card["saved_input_tokens"] = saved_input_tokens;
    card["saved_output_tokens"] = saved_output_tokens;
    card["consumed_input_tokens"] = consumed_input_tokens;
    card["consumed_output_tokens"] = consumed_output_tokens;
    // Only None asks for automatic placement; an empty list or string counts as a given position.
    if (row_column.is_none()) {
        py::object place = state("dw_position_within_table_with_max_columns");
        // The length is read before the append, so it is the zero-based index of the new card: 0
        // for an empty list, 3 when three cards are there. Cards with an explicit row_column or
        // another tab_id count too.
        py::object cell = place(py::int_(py::len(views_content)), columns_for_placement(maximum_columns_per_row));
        // The first two items are copied into a new list, so the card holds a list of two whatever
        // kind of sequence the placement returns.
        py::list row_col;
        row_col.append(cell[py::int_(0)]);
        row_col.append(cell[py::int_(1)]);
        card["row_column"] = row_col;
    } else {
        card["row_column"] = row_column;
    }
    views_content.attr(KS("append"))(card);
}

}  // namespace

void bind_view_content(py::module_& m) {
    m.def(
        "dw_initialize_views_content", [] { return py::list(); },
        "A new, empty view-content list for the answer cards of one sentence.");
    // Python callers who use keywords name the first parameter dw_render_views_content. The
    // defaults are made once, at binding, and shared by all calls, which works because each is an
    // immutable str, int or None.
    m.def(
        "dw_append_view_content",
        [](py::object views_content, py::object sentence_ask_text, py::object element_to_render_as_view,
           py::object element_to_render_type, py::object render_vid, py::object view_load_method,
           py::object element_support_content, py::object html_format_to_render, py::object tab_id,
           py::object row_column, py::object maximum_columns_per_row, py::object answer_confidence,
           py::object saved_input_tokens, py::object saved_output_tokens, py::object consumed_input_tokens,
           py::object consumed_output_tokens) -> py::object {
            // All sixteen parameters have the same C++ type, so the compiler cannot notice two
            // that are swapped. The order here, in the lambda and in the py::arg list must agree.
            append_view_content(views_content, sentence_ask_text, element_to_render_as_view, element_to_render_type,
                                render_vid, view_load_method, element_support_content, html_format_to_render, tab_id,
                                row_column, maximum_columns_per_row, answer_confidence, saved_input_tokens,
                                saved_output_tokens, consumed_input_tokens, consumed_output_tokens);
            return views_content;
        },
        py::arg("dw_render_views_content"), py::arg("sentence_ask_text") = "",
        py::arg("element_to_render_as_view") = "", py::arg("element_to_render_type") = "HTML",
        py::arg("render_vid") = "list", py::arg("view_load_method") = "eager",
        py::arg("element_support_content") = "", py::arg("html_format_to_render") = kDefaultCardFormat,
        py::arg("tab_id") = "001", py::arg("row_column") = py::none(), py::arg("maximum_columns_per_row") = 2,
        py::arg("answer_confidence") = py::none(), py::arg("saved_input_tokens") = py::none(),
        py::arg("saved_output_tokens") = py::none(), py::arg("consumed_input_tokens") = py::none(),
        py::arg("consumed_output_tokens") = py::none(),
        "Appends one card to the view-content list and returns the same list. The support content first "
        "gets the sentence's colloquial-term interpretations; without row_column the card takes the next "
        "grid cell of a grid of maximum_columns_per_row columns.");
}

}  // namespace kestrum::dremont::cards
