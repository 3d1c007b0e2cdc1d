#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_signals(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
