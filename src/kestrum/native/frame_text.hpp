#pragma once
// The text str() gives the pandas DataFrames the log prints most, made here without pandas' formatter (a
// few hundred microseconds a frame there): a frame without rows, and a frame of text columns on a range
// index that pandas shows whole (no row or column left out, no wrapping, no cell cut short). The text is
// the one DataFrame.__repr__ gives under the display options as they stand; any other value, shape or
// option gives a null object, and the caller hands the frame itself over.
#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace kestrum::native {

namespace py = pybind11;

// str(value) for a DataFrame of the shapes above, else a null object.
py::object frame_text(py::handle value);

// str(frame.iloc[[]]) (the frame's columns, no row) while that is a frame without rows as above, else a
// null object; the rows are not taken.
py::object no_rows_frame_text(py::handle frame);

// A value about to be handed to the host's own dw_log: a DataFrame frame_text renders as that text (what
// the function would print for it), any other value as it is.
template <class T>
decltype(auto) printed_value(T&& value) {
    using Plain = std::decay_t<T>;
    if constexpr (std::is_base_of_v<py::handle, Plain>) {
        py::object text = frame_text(value);
        return text ? text : py::reinterpret_borrow<py::object>(value);
    } else {
        return std::forward<T>(value);
    }
}

}  // namespace kestrum::native
