#pragma once
// elbram's feature files.
#include <pybind11/pybind11.h>

#include <functional>

namespace kestrum::elbram {

namespace py = pybind11;

// `load()` run with thinc's current operations set to the pipelines' own (see matrix_ops.cpp) while the
// module's switch `_own_matrix_products` is on, the previous operations put back after it whatever happens;
// the models a pipeline builds keep the operations current when they are made.
py::object built_with_pipeline_ops(const std::function<py::object()>& load);

void bind_matrix_ops(py::module_& m);

}  // namespace kestrum::elbram
