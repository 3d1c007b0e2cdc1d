// The view-preferences store: the locked read-change-write of views_preferences.json, and the plain
// grid placement of the dashboard writers.
#include "view_preferences.hpp"

#include <algorithm>
#include <unordered_set>

#include "kestrum/native/file_locks.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/plan_files.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::prefs {

namespace pf = kestrum::native::plan_files;

namespace {

// Enters a context manager now and exits it (None, None, None) when the scope ends, whichever way.
// Entering a threading.Lock blocks in the interpreter, which lets other threads run meanwhile.
class Entered {
public:
    // If `__enter__` raises, the object was never constructed and its destructor does not run, so
    // `__exit__` is not called for a lock that was not taken.
    explicit Entered(py::object manager) : manager_(std::move(manager)) { manager_.attr("__enter__")(); }
    // A copy would call `__exit__` a second time for one `__enter__`.
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() {
        // An exception that left a destructor would end the process, so a failed release is only
        // reported.
        try {
            manager_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing the view-preferences lock");
        }
    }

private:
    py::object manager_;
};

}  // namespace

// The path is fixed once at the start, so a change of working directory during the call cannot
// split the read and the write between two files.
Outcome update(const std::function<bool(py::object& document)>& change) {
    std::string path;
    try {
        path = pf::join_path(pf::working_directory(), kFileName);
    } catch (const pf::FileError& e) {
        pf::raise_file_error(e);
    }
    // Threads of this process queue here first, so one at a time goes on to the cross-process
    // lock. The destructors release the two in reverse order on every way out.
    Entered thread_lock(kestrum::native::file_lock(kFileName));
    // Other worker processes of the host write the same file: their read-change-write waits for ours.
    Entered process_lock(kestrum::native::import_attr("kestrum.modules.nlp.platform.file_locks", "os_lock")(
        py::module_::import("os").attr("fsdecode")(py::bytes(path))));

    pf::FileText file;
    {
        // Other Python threads run during the disk access; nothing in this scope may touch a
        // Python object.
        py::gil_scoped_release unlocked;
        file = pf::read_text(path);
    }
    py::object document;
    switch (file.state) {
        case pf::FileText::State::missing:
            document = py::dict();
            break;
        case pf::FileText::State::unreadable:
            return Outcome::unusable;
        case pf::FileText::State::read:
            document = pf::loads(file.text);
            if (!document) return Outcome::unusable;
            break;
    }
    // The change may have edited the document before it threw. Those edits exist only in memory
    // and are dropped with it, since the write below is not reached.
    try {
        if (!change(document)) return Outcome::unchanged;
    } catch (const Misshapen&) {
        return Outcome::unusable;
    }
    // Needs the interpreter, so the text is completed before the lock is given up for the write.
    std::string text = pf::dumps(document, false, 2);
    text += '\n';
    try {
        py::gil_scoped_release unlocked;
        pf::write_atomically(path, text);
    } catch (const pf::FileError& e) {
        // Unwinding out of the try block has already taken the interpreter lock back, which
        // raising a Python error requires.
        pf::raise_file_error(e);
    }
    return Outcome::written;
}

py::dict member_object(const py::handle& container, const char* key, const std::function<py::object()>& fallback) {
    if (!PyDict_Check(container.ptr())) throw Misshapen{};
    py::str name(key);
    PyObject* found = PyDict_GetItemWithError(container.ptr(), name.ptr());
    if (found == nullptr) {
        // A null result means either a missing key or a failed lookup; only the error indicator
        // tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object inserted = fallback();
        if (PyDict_SetItem(container.ptr(), name.ptr(), inserted.ptr()) != 0) throw py::error_already_set();
        // Stays valid after `inserted` goes out of scope, because the container now holds its own
        // reference.
        found = inserted.ptr();
    }
    if (!PyDict_Check(found)) throw Misshapen{};
    return py::reinterpret_borrow<py::dict>(found);
}

py::str new_identifier() {
    std::string hex = py::cast<std::string>(py::module_::import("uuid").attr("uuid4")().attr("hex"));
    return py::str(hex.substr(0, 24));
}

std::vector<Placement> place_cells(const std::vector<std::string>& models_on_tab,
                                   const std::vector<std::string>& requested, long long last_row, int columns) {
    std::unordered_set<std::string> taken(models_on_tab.begin(), models_on_tab.end());
    std::vector<Placement> out;
    // With a last row of 1 and two columns, three new models get (2, 0), (2, 1) and (3, 0). The
    // column count must be at least 1, or the wrap below is never reached.
    long long row = last_row + 1;
    long long col = 0;
    for (std::size_t i = 0; i < requested.size(); ++i) {
        // Skipped before a position is used, so duplicates leave no gap in the grid, though the
        // `item` indexes then jump.
        if (!taken.insert(requested[i]).second) continue;
        out.push_back({i, row, col});
        if (++col == columns) {
            col = 0;
            ++row;
        }
    }
    return out;
}

std::u32string folded(std::u32string_view text) {
    return kestrum::native::fuzzy::py_lower(kestrum::native::fuzzy::py_strip(text));
}

}  // namespace kestrum::pelmar::prefs
