// How many answers this process works on at once. An answer is mostly work under the interpreter lock
// with many short stretches without it (database calls, the matching cores); dozens of threads doing that
// at once spend their time handing the lock to each other, and every answer ends late. The answers
// therefore take one of a few slots (CORVANE_NLP_CONCURRENT_ANSWERS, default 2) and queue for one in
// arrival order, holding no pooled connection of the host while they wait. One signed-in user's answers hold
// all but one of the slots at most (one of one): a user who asks several long questions at once queues
// behind their own answers, and another user's question still finds a slot free of them.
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

// The name of the user the answer is for (the request's, on the answering context), or None. None as well
// while the host lets anonymous requests pass as one user (CORVANE_AUTH_DISABLED): every answer is then
// that user's, and a share would only halve what the process answers at once.
py::object asking_user() {
    py::object environ = py::module_::import("os").attr("environ");
    const std::string auth_off = py::cast<std::string>(py::str(environ.attr("get")("CORVANE_AUTH_DISABLED", "")));
    if (auth_off == "1" || auth_off == "true" || auth_off == "True") return py::none();
    py::object modules = py::module_::import("sys").attr("modules");
    py::object calvet = modules.attr("get")("kestrum.modules.nlp.nlp_agentic_logic.calvet");
    if (calvet.is_none()) return py::none();
    py::object var = kestrum::native::getattr_or(calvet, "_current_request_user", py::none());
    if (var.is_none()) return py::none();
    py::object user = var.attr("get")(py::none());
    return PyUnicode_Check(user.ptr()) && PyUnicode_GET_LENGTH(user.ptr()) > 0 ? user : py::object(py::none());
}

// The user's share of the slots: a semaphore of max(1, slots - 1), made at the user's first answer and
// kept in `_answer_slots_by_user` (replaced with `_answer_slots`).
py::object user_slots(const py::object& user, long slots) {
    py::object by_user = state("_answer_slots_by_user");
    py::object lock = state("_answer_slots_lock");
    lock.attr("acquire")();
    try {
        if (!PyDict_Check(by_user.ptr())) {
            by_user = py::dict();
            module_ref().attr("_answer_slots_by_user") = by_user;
        }
        py::dict shares = py::reinterpret_borrow<py::dict>(by_user);
        if (!shares.contains(user)) {
            shares[user] = py::module_::import("threading").attr("BoundedSemaphore")(slots > 1 ? slots - 1 : 1);
        }
        py::object share = shares[user];
        lock.attr("release")();
        return share;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

}  // namespace

AnswerSlot::AnswerSlot() {
    py::object slots = state("_answer_slots");
    if (slots.is_none()) {
        const long count = slot_count();
        slots = py::module_::import("threading").attr("BoundedSemaphore")(count);
        module_ref().attr("_answer_slots_size") = count;
        module_ref().attr("_answer_slots_by_user") = py::dict();
        module_ref().attr("_answer_slots") = slots;
    }
    py::object user = asking_user();
    py::object share = user.is_none() ? py::object() : user_slots(user, py::cast<long>(state("_answer_slots_size")));
    // The thread's sessions give their host connections back before it waits (the request's reads
    // are done): a queued answer holds none.
    py::object host_db = py::module_::import("corvane_framework.db");
    py::object give_back = kestrum::native::getattr_or(host_db, "give_back_thread_connections", py::none());
    if (!give_back.is_none()) give_back();
    if (share) share.attr("acquire")();
    try {
        slots.attr("acquire")();
    } catch (...) {
        if (share) share.attr("release")();
        throw;
    }
    user_slots_ = std::move(share);
    slots_ = std::move(slots);
}

AnswerSlot::~AnswerSlot() {
    if (!slots_) return;
    try {
        slots_.attr("release")();
    } catch (py::error_already_set&) {
    }
    if (user_slots_) {
        try {
            user_slots_.attr("release")();
        } catch (py::error_already_set&) {
        }
    }
    trim_heap_now_and_then();
}

void bind_answer_slots(py::module_& m) {
    // Made at the first answer with CORVANE_NLP_CONCURRENT_ANSWERS slots; None makes it again.
    m.attr("_answer_slots") = py::none();
    m.attr("_answer_slots_size") = kDefaultSlots;
    // Each asking user's share of the slots (see above), by user name; guarded by the lock.
    m.attr("_answer_slots_by_user") = py::dict();
    m.attr("_answer_slots_lock") = py::module_::import("threading").attr("Lock")();
    // Answers between two returns of the C heap's free pages to the system (0: never).
    m.attr("_heap_trim_every") = 32;
}

}  // namespace kestrum::quillet
