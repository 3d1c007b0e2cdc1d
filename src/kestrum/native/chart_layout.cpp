/*
 * Assembles Plotly layout fragments as new Python dicts, which the caller can place in a figure's
 * layout and alter freely, plus an HTML fragment for a chart without data.
 */
#include "kestrum/native/chart_layout.hpp"

#include "kestrum/native/py_text.hpp"

namespace kestrum::native::charts {

py::dict font(int size) {
    py::dict f;
    f["size"] = size;
    return f;
}

py::dict top_left_title(const py::object& text, double y) {
    py::dict title;
    title["text"] = text;
    title["x"] = 0;
    title["xanchor"] = "left";
    title["y"] = y;
    // Fixes the upper edge of the text at `y`, so a longer title grows downwards.
    title["yanchor"] = "top";
    title["font"] = font(14);
    py::dict pad;
    pad["b"] = 12;
    title["pad"] = pad;
    return title;
}

py::dict top_legend(double y, int font_size) {
    py::dict legend;
    legend["orientation"] = "h";
    // The lower edge sits at `y`, in units of the plot height: 1.04 leaves a gap of 4% above the
    // plot.
    legend["yanchor"] = "bottom";
    legend["y"] = y;
    legend["xanchor"] = "left";
    legend["x"] = 0;
    legend["font"] = font(font_size);
    return legend;
}

py::dict margins(int left, int right, int top, int bottom) {
    py::dict margin;
    margin["l"] = left;
    margin["r"] = right;
    margin["t"] = top;
    margin["b"] = bottom;
    return margin;
}

py::dict value_axis(const py::object& title) {
    py::dict axis;
    axis["title"] = title;
    axis["automargin"] = true;
    axis["tickfont"] = font(11);
    return axis;
}

py::dict reversed_category_axis(const py::object& title) {
    py::dict axis;
    axis["title"] = title;
    // Stated outright so that Plotly does not read number-like or date-like labels as a continuous
    // axis.
    axis["type"] = "category";
    // Plotly draws the first category of a vertical axis at the bottom; reversing puts it at the
    // top.
    axis["autorange"] = "reversed";
    axis["automargin"] = true;
    axis["tickfont"] = font(11);
    return axis;
}

py::str empty_chart_html(const py::handle& message) {
    return py_text("<div style=\"padding:24px;color:var(--dw-text-tertiary,#6b7280);\">" + str_utf8_of(message) +
                   "</div>");
}

}  // namespace kestrum::native::charts
