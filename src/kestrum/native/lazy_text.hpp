#pragma once
// Log values rendered only when their line is printed. dw_log turns its values into text only for an
// entry it prints, so a line that is put together from pieces (no spaces between them) is handed over
// as one of these objects, never as the finished text: an unprinted line costs the closure alone.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace kestrum::native {

namespace py = pybind11;

// An object whose str() is `render()` (called each time it is asked for).
py::object lazy_text(std::function<std::string()> render);

}  // namespace kestrum::native
