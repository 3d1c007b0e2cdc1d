#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_main_attributes(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
