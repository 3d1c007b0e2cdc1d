#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_dates(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
