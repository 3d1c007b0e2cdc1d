#pragma once
// Cause-effect charts: entities drawn as circular markers in levels (columns or rows), each linked
// to the entity it derives from. This is the layout and style core shared by every deliverable that
// builds or draws such a chart: plain values in, plain values out, no Python objects.
//
// A chart has N levels; level L holds T elements, numbered s = 1..T; V is the element count of the
// tallest level. Unrotated, levels are columns along x (a lower level lies farther out, x falls by
// 4N from one level to the next) and elements stack along y, centred on the tallest level; the
// middle elements of a level bulge towards the next level by up to T/2 units.
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::native::cause_effect {

enum class Orientation { RightToLeft, LeftToRight, BottomToTop, TopToBottom, Unrotated };

// "right to left", "left to right", "bottom to top", "top to bottom"; any other text is Unrotated.
Orientation parse_orientation(std::string_view text);
// The text form of an orientation ("" for Unrotated).
std::string_view orientation_name(Orientation orientation);

// round() of a real number to a whole number, halves to the even neighbour (2.5 -> 2, 1.5 -> 2).
double round_half_even(double value);

// Where a level sits in the chart.
struct LevelLayout {
    double number_of_levels = 1;          // N
    double level = 1;                     // L
    double larger_vertical_elements = 1;  // V
    double elements_in_level = 1;         // T
};

// How far element s of a level of T elements moves towards the next level.
double element_bulge(double sequence, double elements_in_level);

// Unrotated coordinates of one element.
struct LevelPoint {
    double x = 0;  // level axis
    double y = 0;  // element axis
};
LevelPoint level_point(const LevelLayout& layout, double sequence);

// A position as stored on a chart node: [first, second]. `level_axis` is the index (0 or 1) of the
// coordinate that comes from the level axis x; the other one comes from y, which is always a real
// number, while x is whole when N, L and s are.
struct ChartPoint {
    double first = 0;
    double second = 0;
    int level_axis = 0;
};

// Rotates an unrotated point: "right to left" [x, y + L], "left to right" [-x, -(y + L)],
// "bottom to top" [-y, -x], "top to bottom" [y, x], Unrotated [x, y].
ChartPoint orient(const LevelPoint& point, double level, Orientation orientation);

// The position of element s (1-based) of a level.
ChartPoint element_position(const LevelLayout& layout, double sequence, Orientation orientation);

// The positions of all T elements of a level (T rounded down to a whole count), in element order.
std::vector<ChartPoint> level_positions(const LevelLayout& layout, Orientation orientation);

// The straight line of an edge and the anchor of its label (the midpoint).
struct EdgeSegment {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double label_x() const { return (x0 + x1) / 2; }
    double label_y() const { return (y0 + y1) / 2; }
};
EdgeSegment edge_segment(const ChartPoint& from, const ChartPoint& to);

// Node styles. The fixed marker style keys its fill colour as "maker_color" (sic) in its dictionary
// form: the chart renderers read that key.
struct MarkerStyle {
    std::string marker_symbol = "circle";
    std::string maker_color = "lightblue";
    std::string marker_line_color = "lightgray";
    int marker_line_width = 2;
};

struct ColorBar {
    int thickness = 15;
    std::string title = "Progress";
    std::string xanchor = "left";
    std::string titleside = "right";
};

// A marker coloured on a blue scale by each node's progress.
struct ColorScaleMarker {
    bool showscale = true;
    std::string colorscale = "Blues";
    bool reversescale = false;
    std::vector<double> color;  // filled by the renderer, empty when built
    int size = 45;
    ColorBar colorbar;
    int line_width = 2;
    std::string line_color = "lightgray";
};
ColorScaleMarker color_scale_marker(std::string colorbar_title);

inline constexpr const char* kDefaultNodeColor = "lightblue";
inline constexpr const char* kDefaultColorbarLabel = "Progress";
// Progress values drawn for nodes that carry none lie in [kProgressMin, kProgressMax].
inline constexpr int kProgressMin = 0;
inline constexpr int kProgressMax = 9;

}  // namespace kestrum::native::cause_effect
