#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_settings(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
