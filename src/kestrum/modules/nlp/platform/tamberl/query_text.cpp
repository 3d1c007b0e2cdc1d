#include "tamberl.hpp"

namespace kestrum::tamberl {

void bind_query_text(pybind11::module_& /*m*/) {}

}  // namespace kestrum::tamberl
