#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_connections(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
