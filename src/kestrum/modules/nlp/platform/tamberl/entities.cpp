#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_entities(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
