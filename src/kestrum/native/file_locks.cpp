#include "kestrum/native/file_locks.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::native {

pybind11::object file_lock(const char* name) {
    return pybind11::module_::import("kestrum.modules.nlp.platform.file_locks").attr(KS("lock_for"))(name);
}

}  // namespace kestrum::native
