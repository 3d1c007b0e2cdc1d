#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_rset(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
