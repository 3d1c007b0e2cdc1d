// mirrane: the page-template resolver under its old import path; it lives in zentar now.
#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/reexport.hpp"

PYBIND11_MODULE(mirrane, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Deprecated: use zentar.modules.pageconfig.mirrane.";
        kestrum::native::reexport_moved_module(
            m, "zentar.modules.pageconfig.mirrane",
            "[DEPRECATION] kestrum.modules.pageconfig.mirrane has moved to zentar.modules.pageconfig.mirrane. "
            "Update this import before the shim is removed in a future release.",
            {"ModelField", "ModelRelation", "ModelDef", "load_template", "list_builtin_templates",
             "list_custom_templates", "list_all_templates", "resolve_template", "resolve_template_by_name",
             "model_def_from_dict", "_builtin_template_dir", "_custom_template_dir"});
    });
}
