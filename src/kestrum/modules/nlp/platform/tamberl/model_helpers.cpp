#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_model_helpers(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
