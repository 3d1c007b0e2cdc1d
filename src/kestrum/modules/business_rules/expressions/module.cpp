// expressions: the business-rule expression functions under their old import path; they live in
// zentar now.
#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/reexport.hpp"

PYBIND11_MODULE(expressions, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Deprecated: use zentar.modules.business_rules.expressions.";
        kestrum::native::reexport_moved_module(
            m, "zentar.modules.business_rules.expressions",
            "[DEPRECATION] kestrum.modules.business_rules.expressions has moved to "
            "zentar.modules.business_rules.expressions. Update this import before the shim is removed in a "
            "future release.",
            {"ExpressionError", "evaluate_expression", "validate_expression"});
    });
}
