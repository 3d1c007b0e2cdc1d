#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_mutability(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
