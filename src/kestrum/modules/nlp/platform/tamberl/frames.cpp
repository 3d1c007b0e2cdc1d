#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_frames(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
