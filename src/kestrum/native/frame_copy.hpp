#pragma once
// Shallow copies of plain DataFrames made without pandas' generic copy machinery.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// `frame.copy(deep=False)` for a plain pandas DataFrame over a plain BlockManager, made as that call
// makes it while the methods it goes through are the ones loaded: each block remade once over a view of
// its values (sharing its references), each axis viewed once (the generic path views both axes twice and
// drops the first views), the manager's block numbers copied, the frame made of the new manager and
// finalized from the original (its attrs deep-copied, its flags). Null when the frame, its manager, a
// block or one of those methods is not the one the copy was written for: the caller copies through pandas.
// Given `columns` (an Index as long as the frame's columns), the copy takes it as its column labels where
// the frame's were to be viewed: what setting `copy.columns = columns` afterwards leaves (null for an
// Index of another length, which that setting refuses).
py::object shallow_frame_copy(const py::object& frame, const py::object& columns = py::object());

}  // namespace kestrum::native
