#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_orm_exec(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
