#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_connectors(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
