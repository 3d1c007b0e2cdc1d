// How many answers this process works on at once. An answer is mostly work under the interpreter lock
// with many short stretches without it (database calls, the matching cores); dozens of threads doing that
// at once spend their time handing the lock to each other, and every answer ends late. The answers
// therefore take one of a few slots (CORVANE_NLP_CONCURRENT_ANSWERS, default 2) and queue for one in
// arrival order, holding no pooled connection of the host while they wait.
#include <cstdlib>
#include <string>

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "quillet.hpp"

namespace kestrum::quillet {

namespace {

constexpr const char* kSlotsVariable = "CORVANE_NLP_CONCURRENT_ANSWERS";
constexpr long kDefaultSlots = 2;

long slot_count() {
    py::object raw = py::module_::import("os").attr("environ").attr("get")(kSlotsVariable, "");
    std::string text = py::cast<std::string>(py::str(raw).attr("strip")());
    if (text.empty()) return kDefaultSlots;
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || n < 1) {
        kestrum::native::raise_python(PyExc_ValueError,
                                      std::string(kSlotsVariable) + " must be a whole number of at least 1, not '" +
                                          text + "'");
    }
    return n;
}

}  // namespace

AnswerSlot::AnswerSlot() {
    py::object slots = state("_answer_slots");
    if (slots.is_none()) {
        slots = py::module_::import("threading").attr("BoundedSemaphore")(slot_count());
        module_ref().attr("_answer_slots") = slots;
    }
    // The thread's sessions give their host connections back before it waits (the request's reads
    // are done): a queued answer holds none.
    py::object host_db = py::module_::import("corvane_framework.db");
    py::object give_back = kestrum::native::getattr_or(host_db, "give_back_thread_connections", py::none());
    if (!give_back.is_none()) give_back();
    slots.attr("acquire")();
    slots_ = std::move(slots);
}

AnswerSlot::~AnswerSlot() {
    if (!slots_) return;
    try {
        slots_.attr("release")();
    } catch (py::error_already_set&) {
    }
}

void bind_answer_slots(py::module_& m) {
    // Made at the first answer with CORVANE_NLP_CONCURRENT_ANSWERS slots; None makes it again.
    m.attr("_answer_slots") = py::none();
}

}  // namespace kestrum::quillet
