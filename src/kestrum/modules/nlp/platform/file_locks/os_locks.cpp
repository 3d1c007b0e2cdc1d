// Locks and writes shared with other processes: several web server workers read, change and write
// the same registry files. os_lock(path) holds an exclusive flock on the sidecar "<path>.lock" (taken
// inside the file's thread lock, around the read-modify-write); write_atomically(path, text) replaces
// the file in one step, so a reader, or a writer killed half-way, sees the old file or the new one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kestrum/native/plan_files.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

namespace kestrum::file_locks {

namespace {

std::string path_text(const py::object& path) {
    return py::cast<std::string>(py::module_::import("os").attr("fsdecode")(path));
}

[[noreturn]] void raise_os_error(int error, const std::string& path) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The sidecar's flock, from __enter__ to __exit__. Not re-entrant: a holder that asks again for the
// same path in the same process gets a second descriptor, which waits (flock locks belong to open
// file descriptions), so the thread lock around it is what keeps one thread from doing so.
class OsLock {
public:
    explicit OsLock(std::string path) : path_(std::move(path)), lock_path_(path_ + ".lock") {}
    ~OsLock() { release(); }

    OsLock& enter() {
        if (fd_ >= 0) kestrum::native::raise_python(PyExc_RuntimeError, "os_lock of " + path_ + " is already held");
        int fd = -1;
        int error = 0;
        {
            py::gil_scoped_release unlocked;
            fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) {
                error = errno;
            } else {
                int taken;
                do {
                    taken = ::flock(fd, LOCK_EX);
                } while (taken != 0 && errno == EINTR);
                if (taken != 0) {
                    error = errno;
                    ::close(fd);
                    fd = -1;
                }
            }
        }
        if (fd < 0) raise_os_error(error, lock_path_);
        fd_ = fd;
        return *this;
    }

    void release() {
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }

    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    const std::string& lock_path() const { return lock_path_; }

private:
    std::string path_, lock_path_;
    int fd_ = -1;
};

void write_atomically(const py::object& path_object, const py::str& text) {
    const std::string path = path_text(path_object);
    const std::string data = py::cast<std::string>(text);  // UTF-8
    try {
        py::gil_scoped_release unlocked;
        kestrum::native::plan_files::write_atomically(path, data);
    } catch (const kestrum::native::plan_files::FileError& e) {
        raise_os_error(e.code().value(), e.path());
    }
}

}  // namespace

void bind_os_locks(py::module_& m) {
    py::class_<OsLock>(m, "OsLock", "An exclusive flock on the sidecar file <path>.lock, held inside a with block.")
        .def("__enter__", &OsLock::enter, py::return_value_policy::reference_internal)
        .def("__exit__", [](OsLock& lock, const py::args&) {
            lock.release();
            return false;
        })
        .def_property_readonly("held", &OsLock::held)
        .def_property_readonly("path", &OsLock::path)
        .def_property_readonly("lock_path", &OsLock::lock_path)
        .def("__repr__", [](const OsLock& lock) {
            return "<os_lock " + lock.lock_path() + (lock.held() ? " held>" : ">");
        });
    m.def(
        "os_lock", [](const py::object& path) { return OsLock(path_text(path)); }, py::arg("path"),
        "A context manager holding an exclusive flock on `path` + \".lock\" (created when missing) while its "
        "with block runs: take it inside lock_for(name) around a read-modify-write of a file that other "
        "processes write too.");
    m.def("write_atomically", &write_atomically, py::arg("path"), py::arg("text"),
          "Replaces the file `path` with `text` (UTF-8) in one step: a unique temporary file in its folder, "
          "written and synced, the old file's mode kept, moved over the target (os.replace); the temporary "
          "file is removed when a step fails (OSError).");
}

}  // namespace kestrum::file_locks
