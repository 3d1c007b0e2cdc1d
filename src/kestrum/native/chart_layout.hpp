#pragma once
// The parts of a Plotly layout that the reporting charts (confidence, plan and native-query savings,
// cross-method savings) share: the title at the top left, the legend above the plot, margins, fonts,
// axes, and the message a chart shows when it has nothing to draw. Each part is a new dict, its keys in
// the order the figures have always been written with.
#include <pybind11/pybind11.h>

#include <string>

namespace kestrum::native::charts {

namespace py = pybind11;

// {"size": size}
py::dict font(int size);

// The figure title at the top left, `y` from the top of the figure (font 14, 12 px below it).
py::dict top_left_title(const py::object& text, double y = 0.96);

// A horizontal legend above the plot, at the left.
py::dict top_legend(double y = 1.04, int font_size = 11);

// {"l": left, "r": right, "t": top, "b": bottom}
py::dict margins(int left, int right, int top, int bottom);

// A value axis with its title (automargin, 11-point ticks).
py::dict value_axis(const py::object& title);

// The category axis of horizontal bars: categories top down.
py::dict reversed_category_axis(const py::object& title);

// The padded grey message of a chart with nothing to draw, as an HTML fragment.
py::str empty_chart_html(const py::handle& message);

}  // namespace kestrum::native::charts
