// The console handlers' shared helpers, and the binding of their feature files.
#include "console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "chat_endpoints.hpp"
#include "kestrum/native/file_locks.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_text.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar {

namespace console {

using namespace pybind11::literals;

namespace {

// Set once by bind_console; package() dereferences it without a check, so nothing may call
// package() or neighbour() before that binding has run.
std::string* g_package = nullptr;  // never freed: read by handlers until the process ends

// errno is set again because Python reads it from there, and calls made since the failure may have
// changed it. OSError then picks its subclass from the number: ENOENT reaches the caller as
// FileNotFoundError. Needs the interpreter lock.
[[noreturn]] void raise_os_error(int error, const std::string& path) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The name lies in the target's own folder because rename and link work only within one file
// system. For folder "/x" and base "a.csv" it gives "/x/.a.csv.", twelve random characters and
// ".tmp". Each thread has its own generator, so no lock is needed while the interpreter lock is
// released.
std::string temporary_name(const std::string& folder, const std::string& base) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += digits[random() % 36];
    return folder + "/." + base + "." + suffix + ".tmp";
}

// Returns 0 or the errno of the failed write. A write may take only part of the data, so the loop
// drops what was written and goes on with the rest; a call interrupted by a signal is tried again.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

const std::string& package() { return *g_package; }

py::module_ neighbour(const char* relative) { return py::module_::import((package() + relative).c_str()); }

std::string nlp_folder() {
    py::object path = py::module_::import("os").attr("path");
    return py::cast<std::string>(path.attr("dirname")(path.attr("abspath")(chat::mod().attr("__file__"))));
}

void register_handler(const char* name, const py::object& implementation) {
    chat::attr("_register_handler")(name, implementation);
}

// An exception raised without a message, such as ValueError(), has an empty str(), so the caller
// gets "ValueError" instead of an empty text.
std::string error_text(const py::error_already_set& error) {
    std::string text = py::str(error.value());
    if (!text.empty()) return text;
    return py::cast<std::string>(error.type().attr("__name__"));
}

// KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they give
// false here and a caller can let them pass.
bool ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

void log_failure(const std::string& who, const py::error_already_set& error) {
    std::string kind = py::cast<std::string>(error.type().attr("__name__"));
    chat::attr("dw_log")(1, who + " failed (" + kind + "):", error_text(error));
}

FileGuard::FileGuard(const std::string& name, const std::string& path)
    : FileGuard(kestrum::native::file_lock(name.c_str()), &path) {}

FileGuard::FileGuard(py::object lock, const std::string* path) : lock_(std::move(lock)) {
    lock_.attr("acquire")();  // waits with the interpreter lock released
    locked_ = true;
    if (path == nullptr) return;
    // A constructor that throws gets no destructor call, so the thread lock has to be given back
    // here. Otherwise a failed import or a failed __enter__ would leave it held and block the next
    // user of that lock.
    try {
        os_lock_ = kestrum::native::import_attr("kestrum.modules.nlp.platform.file_locks", "os_lock")(
            kestrum::native::plan_files::path_text(*path));
        os_lock_.attr("__enter__")();
        entered_ = true;
    } catch (...) {
        lock_.attr("release")();
        locked_ = false;
        throw;
    }
}

FileGuard::~FileGuard() {
    // Released while an exception may be on its way: the error indicator is kept aside meanwhile.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // The flock goes first, while the thread lock is still held, so the next thread to get the
    // thread lock does not meet this guard's flock. Plain C calls are used because they report
    // failure by a null result; a C++ exception leaving a destructor would end the process.
    if (entered_) {
        PyObject* result = PyObject_CallMethod(os_lock_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        Py_XDECREF(result);
        PyErr_Clear();
    }
    if (locked_) {
        PyObject* result = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        Py_XDECREF(result);
        PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
}

void make_folders(const std::string& folder) {
    py::module_::import("os").attr("makedirs")(folder, "exist_ok"_a = true);
}

std::string folder_of(const std::string& path) {
    return py::cast<std::string>(py::module_::import("os").attr("path").attr("dirname")(path));
}

// Works in two phases: the first loop prepares a temporary for each target without touching any
// target, the second only renames. Locking is left to the caller, as update_classification does
// with its two FileGuards.
void replace_files(const std::vector<std::pair<std::string, std::string>>& path_and_text) {
    struct Pending {
        std::string target, temporary, kept;  // kept: a second name of the old file while the save runs
    };
    std::vector<Pending> pending;
    // Failures are only noted here while the interpreter lock is released, since raising a Python
    // exception needs that lock. The first error wins, and failed_path names the file or folder it
    // belongs to.
    int error = 0;
    std::string failed_path;
    // "/x/a.csv" gives "/x" and "a.csv", "/a.csv" gives "/" and "a.csv", and a bare "a.csv" gives
    // "." and "a.csv", so the folder part is never empty.
    auto folder_and_base = [](const std::string& target) {
        const std::size_t slash = target.rfind('/');
        if (slash == std::string::npos) return std::pair<std::string, std::string>(".", target);
        return std::pair<std::string, std::string>(slash == 0 ? "/" : target.substr(0, slash), target.substr(slash + 1));
    };
    auto remove_names = [&](std::size_t from) {
        for (std::size_t j = from; j < pending.size(); ++j) {
            ::unlink(pending[j].temporary.c_str());
            if (!pending[j].kept.empty()) ::unlink(pending[j].kept.c_str());
        }
    };
    {
        py::gil_scoped_release unlocked;
        for (const auto& [target, text] : path_and_text) {
            const auto [folder, base] = folder_and_base(target);
            struct stat old {};
            const bool existed = ::stat(target.c_str(), &old) == 0;
            // Refused before anything is created for this target, as a file cannot be renamed over
            // a folder.
            if (existed && S_ISDIR(old.st_mode)) {
                error = EISDIR;
                failed_path = target;
                break;
            }
            Pending p{target, {}, {}};
            int fd = -1;
            // O_EXCL makes the open fail if the name exists, so another writer's temporary is
            // never opened. Only that case (EEXIST) draws a new name, up to 100 times; another
            // error, such as a missing folder, ends the tries at once.
            for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
                p.temporary = temporary_name(folder, base);
                fd = ::open(p.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0 && errno != EEXIST) break;
            }
            if (fd < 0) {
                error = errno;
                failed_path = folder;
                break;
            }
            // Listed before the first byte is written, so that whatever fails from here on,
            // remove_names finds this temporary and deletes it.
            pending.push_back(p);
            // The mode given to open is cut down by the umask; a file that replaces an old one
            // gets the old permission bits back exactly. A new file keeps what the umask left.
            if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) error = errno;
            if (error == 0) error = write_all(fd, text);
            if (error == 0 && ::fsync(fd) != 0) error = errno;
            // The descriptor is closed even after an earlier error, but a failing close is only
            // recorded when nothing failed before it, so the first cause is the one reported.
            if (::close(fd) != 0 && error == 0) error = errno;
            if (error == 0 && existed) {
                // A second name of the old file, to put it back if a later replacement fails.
                std::string kept = temporary_name(folder, base);
                if (::link(target.c_str(), kept.c_str()) == 0) pending.back().kept = kept;
            }
            if (error != 0) {
                failed_path = target;
                break;
            }
        }
        if (error == 0) {
            // Every new file is whole on disk: the replacements follow one another.
            std::size_t done = 0;
            for (; done < pending.size(); ++done) {
                if (::rename(pending[done].temporary.c_str(), pending[done].target.c_str()) != 0) {
                    error = errno;
                    failed_path = pending[done].target;
                    break;
                }
            }
            // done counts the renames that succeeded. With three files and the third rename
            // failing, it is 2: the loop visits entries 0 and 1 only, as the third target was
            // never moved over.
            if (error != 0) {
                // Put back the files already replaced (a file that had none is removed again).
                for (std::size_t j = 0; j < done; ++j) {
                    if (!pending[j].kept.empty()) {
                        if (::rename(pending[j].kept.c_str(), pending[j].target.c_str()) == 0) pending[j].kept.clear();
                    } else {
                        ::unlink(pending[j].target.c_str());
                    }
                }
            }
            std::vector<std::string> folders;
            for (const Pending& p : pending) folders.push_back(folder_and_base(p.target).first);
            // After a full success the temporaries no longer exist under their old names, so
            // unlinking them does nothing, and the kept second names are what gets removed.
            remove_names(0);
            // A rename is a change to the folder, so the folder itself is synced to make it last
            // through a crash. Errors are ignored here because the targets have already been dealt
            // with.
            for (const std::string& folder : folders) {
                int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (folder_fd >= 0) {
                    ::fsync(folder_fd);
                    ::close(folder_fd);
                }
            }
        } else {
            remove_names(0);
        }
    }
    // Stands after the unlocked block, so the interpreter lock is held again when the exception is
    // made.
    if (error != 0) raise_os_error(error, failed_path);
}

std::string body_text(const py::handle& value, const std::string& what) {
    py::object text;
    if (PyUnicode_Check(value.ptr())) {
        text = py::reinterpret_borrow<py::object>(value);
    } else {
        PyObject* made = PyObject_Str(value.ptr());
        if (made == nullptr) {
            // Only a ValueError, which Python raises for an integer with too many digits to write,
            // is blamed on the request. Any other exception from str() goes on to the caller
            // unchanged.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            // The lines below would use a null pointer if http_error came back, so it must raise;
            // the same holds for the call further down.
            chat::http_error(400, what + " cannot be written as a text");
        }
        text = py::reinterpret_steal<py::object>(made);
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the Python string, so it is copied into the result while `text` still
    // holds that string. The explicit size keeps any zero characters inside the text.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
        PyErr_Clear();
        chat::http_error(400, what + " is not valid Unicode text");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string words_joined(std::string_view text) {
    return kestrum::native::sql_text::join(kestrum::native::sql_text::split_ws(text), " ");
}

std::string stripped(std::string_view text) { return std::string(kestrum::native::sql_text::strip_ws(text)); }

}  // namespace console

void bind_console(py::module_& m) {
    std::string name = kestrum::native::module_name(m);
    // Cuts the last part off the module's name: "kestrum.modules.nlp.pelmar" gives
    // "kestrum.modules.nlp". It comes before the bind calls so that they and their handlers can
    // use package().
    console::g_package = new std::string(name.substr(0, name.rfind('.')));
    console::bind_settings(m);
    console::bind_models(m);
    console::bind_synonyms(m);
    console::bind_classification(m);
    console::bind_lookups(m);
    console::bind_summaries(m);
}

}  // namespace kestrum::pelmar
