#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_state(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
