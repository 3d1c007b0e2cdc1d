#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_orm_spec(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
