#pragma once
// oskarn: the embedding service, the text scorers, the similarity match combiner and the sentence
// document context of the matchers. Each feature file binds its own names; module.cpp calls them.
#include <pybind11/pybind11.h>

#include "kestrum/native/interned_text.hpp"

#include "kestrum/native/py_bridge.hpp"

#include <utility>

namespace kestrum::oskarn {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.oskarn";

// The module itself, for its state (caches, clock, dw_log, SCORERS), read at every call: its sys.modules
// entry, as importing it gives it.
inline py::module_ self_module() { return native::loaded_module_by_key(KS(kModuleName), kModuleName); }
inline py::object state(const char* name) { return self_module().attr(name); }
inline py::object state(py::handle name) { return self_module().attr(name); }

// Calls the module's current dw_log; a failing log is dropped.
template <class... Values>
void log(Values&&... values) {
    try {
        state(KS("dw_log"))(std::forward<Values>(values)...);
    } catch (py::error_already_set&) {
    }
}

// Holds a Python lock (threading.Lock) for a scope; acquire() waits with the GIL released.
class PyLockGuard {
public:
    explicit PyLockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr(KS("acquire"))(); }
    ~PyLockGuard() {
        try {
            lock_.attr(KS("release"))();
        } catch (py::error_already_set&) {
        }
    }
    PyLockGuard(const PyLockGuard&) = delete;
    PyLockGuard& operator=(const PyLockGuard&) = delete;

private:
    py::object lock_;
};

void bind_embeddings(py::module_& m);
void bind_scorers(py::module_& m);
void bind_combiner(py::module_& m);
void bind_sentence_doc(py::module_& m);

}  // namespace kestrum::oskarn
