// How many answers this process works on at once. An answer is mostly work under the interpreter lock
// with many short stretches without it (database calls, the matching cores); dozens of threads doing that
// at once spend their time handing the lock to each other, and every answer ends late. The answers
// therefore take one of a few slots (CORVANE_NLP_CONCURRENT_ANSWERS, default 2) and queue for one in
// arrival order, holding no pooled connection of the host while they wait.
//
// Every `_heap_trim_every` answers (0: never) the C heap gives its free pages back to the system. An
// answer allocates and frees tens of megabytes (frames, parses, statements) in whichever worker thread
// runs it; glibc keeps freed memory in that thread's arena, so a server's resident size would otherwise
// climb towards the sum of every arena's largest answer and stay there.
#include <atomic>
#include <cstdlib>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

std::atomic<unsigned long> g_answers_ended{0};

void trim_heap_now_and_then() {
#if defined(__GLIBC__)
    long every = 0;
    try {
        every = py::cast<long>(state("_heap_trim_every"));
    } catch (py::error_already_set&) {
        return;
    } catch (py::cast_error&) {
        return;
    }
    if (every <= 0) return;
    unsigned long ended = g_answers_ended.fetch_add(1) + 1;
    if (ended % static_cast<unsigned long>(every) != 0) return;
    py::gil_scoped_release unlocked;
    malloc_trim(0);
#endif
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
    trim_heap_now_and_then();
}

void bind_answer_slots(py::module_& m) {
    // Made at the first answer with CORVANE_NLP_CONCURRENT_ANSWERS slots; None makes it again.
    m.attr("_answer_slots") = py::none();
    // Answers between two returns of the C heap's free pages to the system (0: never).
    m.attr("_heap_trim_every") = 32;
}

}  // namespace kestrum::quillet
