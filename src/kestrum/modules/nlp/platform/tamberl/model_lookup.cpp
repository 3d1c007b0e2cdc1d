#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_model_lookup(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
