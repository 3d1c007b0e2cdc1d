/*
 * Computes where the elements of a chart level go. A position starts in level_point, which places
 * the element on an unrotated grid and pulls it along the level axis by element_bulge; orient then
 * turns the point into the wanted direction. level_positions repeats this for a whole level. The
 * functions keep no state, so they can be called in any order.
 */
#include "kestrum/native/cause_effect.hpp"

#include <cmath>
#include <utility>

namespace kestrum::native::cause_effect {

// The match is exact, including case and spaces, so "Left to right" gives Unrotated.
Orientation parse_orientation(std::string_view text) {
    if (text == "right to left") return Orientation::RightToLeft;
    if (text == "left to right") return Orientation::LeftToRight;
    if (text == "bottom to top") return Orientation::BottomToTop;
    if (text == "top to bottom") return Orientation::TopToBottom;
    return Orientation::Unrotated;
}

std::string_view orientation_name(Orientation orientation) {
    switch (orientation) {
        case Orientation::RightToLeft: return "right to left";
        case Orientation::LeftToRight: return "left to right";
        case Orientation::BottomToTop: return "bottom to top";
        case Orientation::TopToBottom: return "top to bottom";
        case Orientation::Unrotated: break;
    }
    return "";
}

// Works on the distance to the floor, which also holds below zero: -2.5 has floor -3 and distance
// 0.5, -3 is odd, so the result is -2.
double round_half_even(double value) {
    if (!std::isfinite(value)) return value;
    double floor = std::floor(value);
    double diff = value - floor;
    if (diff > 0.5) return floor + 1;
    if (diff < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// The value climbs to the middle and drops after it, one extra unit lower past the middle. For T =
// 4 the middle is 2 and elements 1 to 4 get 1, 2, 0 and -1.
double element_bulge(double sequence, double elements_in_level) {
    double middle = round_half_even(elements_in_level / 2);
    double bulge = middle - std::fabs(middle - sequence);
    if (sequence > middle) bulge -= 1;
    return bulge;
}

// With N = 3, L = 1, V = T = 4 and s = 1, the scale is 12, x is 2 * 12 - 1 = 23 and y is (2 - 2 +
// 1) * 12 = 12.
LevelPoint level_point(const LevelLayout& layout, double sequence) {
    const double n = layout.number_of_levels;
    const double t = layout.elements_in_level;
    const double scale = n * 4;
    LevelPoint point;
    point.x = (n - layout.level) * scale - element_bulge(sequence, t);
    point.y = (layout.larger_vertical_elements / 2 - t / 2 + sequence) * scale;
    return point;
}

// The last value records where x ended up: 0 for the horizontal directions, 1 for the vertical
// ones, which swap the axes. position_value relies on it to choose the number type, so it must
// change along with the coordinates.
ChartPoint orient(const LevelPoint& point, double level, Orientation orientation) {
    switch (orientation) {
        case Orientation::RightToLeft: return {point.x, point.y + level, 0};
        case Orientation::LeftToRight: return {-point.x, -(point.y + level), 0};
        case Orientation::BottomToTop: return {-point.y, -point.x, 1};
        case Orientation::TopToBottom: return {point.y, point.x, 1};
        case Orientation::Unrotated: break;
    }
    return {point.x, point.y, 0};
}

ChartPoint element_position(const LevelLayout& layout, double sequence, Orientation orientation) {
    return orient(level_point(layout, sequence), layout.level, orientation);
}

std::vector<ChartPoint> level_positions(const LevelLayout& layout, Orientation orientation) {
    std::vector<ChartPoint> out;
    const double total = std::floor(layout.elements_in_level);
    // Written as a negated test so that a NaN count also gives an empty list and does not reach
    // the cast below.
    if (!(total > 0)) return out;
    out.reserve(static_cast<std::size_t>(total));
    for (double s = 1; s <= total; s += 1) out.push_back(element_position(layout, s, orientation));
    return out;
}

EdgeSegment edge_segment(const ChartPoint& from, const ChartPoint& to) {
    return {from.first, from.second, to.first, to.second};
}

ColorScaleMarker color_scale_marker(std::string colorbar_title) {
    ColorScaleMarker marker;
    marker.colorbar.title = std::move(colorbar_title);
    return marker;
}

}  // namespace kestrum::native::cause_effect
