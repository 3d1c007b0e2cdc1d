#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_cell_entity(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
