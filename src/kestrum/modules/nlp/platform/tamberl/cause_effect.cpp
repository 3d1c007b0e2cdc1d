#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_cause_effect(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
