// The plan registry and the candidate-plans file: paths, readers, writers and the candidate merge.
#include "plan_files.hpp"

#include <ctime>

#include "kestrum/native/file_locks.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "vocabulary.hpp"

namespace kestrum::nodrin {

namespace pf = native::plan_files;
using pf::path_text;
using pf::fs_bytes;
using pf::in_working_directory;

namespace files {

py::module_ self_module() { return native::loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(name); }

// Reads `dw_log` at each call, so a replacement set on the module takes effect at once. When the
// host would drop the line, it returns before any wrapper or argument is built.
void log_lazy(std::function<std::string()> render, const char* colour) {
    py::object log = state("dw_log");
    if (native::host_log_drops(log, 1)) return;
    py::dict kwargs;
    kwargs["text_color"] = colour;
    // The text may be rendered after this function returns, so a `render` callback must own what
    // it uses. The callers in this file capture their strings by value.
    log(1, native::lazy_text(std::move(render)), **kwargs);
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// None, 0 and "" all give 0 without reaching int(). Other values follow int(): 3.9 gives 3, "12"
// gives 12 and "abc" raises ValueError.
py::object count_of(py::handle value) {
    if (value.is_none() || !truthy(value)) return py::int_(0);
    PyObject* n = PyNumber_Long(value.ptr());
    if (n == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

py::object attr_or_none(const py::handle& o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (v == nullptr) {
        // Only a missing attribute turns into None. An error raised inside a property, for
        // example, is passed on rather than hidden.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        // The error indicator must be cleared before returning normally, or a later Python call
        // would appear to fail with this old error.
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

bool is_mapping(const py::handle& o) {
    // Plain dicts are answered here without importing anything; the abstract class is needed only
    // for other types.
    if (PyDict_Check(o.ptr())) return true;
    py::object mapping = native::import_attr("collections.abc", "Mapping");
    int r = PyObject_IsInstance(o.ptr(), mapping.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::dict tokens_block(py::handle input_tokens, py::handle output_tokens) {
    py::dict block;
    block["input_tokens"] = count_of(input_tokens);
    block["output_tokens"] = count_of(output_tokens);
    return block;
}

namespace {

std::string sample_path() {
    // The sample is found relative to the module's own `__file__`, not the working directory. A
    // path ending in "nodrin/x.so" leads to "nodrin/../config" and the registry file name.
    std::string file = fs_bytes(state("__file__"));
    const std::size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash);
    return pf::join_path(pf::join_path(pf::join_path(folder, ".."), "config"), kRegistryFileName);
}

// Sets a file that does not read as a plan file aside, with one warning naming it.
void keep_aside(const std::string& path) {
    std::string aside;
    try {
        aside = pf::keep_aside(path, std::time(nullptr));
    } catch (const pf::FileError& e) {
        pf::raise_file_error(e);
    }
    // The lambda copies both paths because the log may render its text after this function has
    // ended.
    log_lazy([path, aside] {
        return "⚠️ The plan file '" + path + "' did not read as JSON: it is kept as '" + aside +
               "' and a new one is written.";
    }, "YELLOW");
}

// The step shared by both save paths. The text is complete before it gets here, so a value that
// cannot be serialised fails while the old file is still in place.
void write_file(const std::string& path, const std::string& text, bool broken) {
    // The unreadable file is moved out of the way first, since the write below replaces whatever
    // is at `path`. If setting it aside fails, the error leaves this function and nothing is
    // written.
    if (broken) keep_aside(path);
    try {
        // Other Python threads can run during the disk work, which uses only C++ strings. The
        // guard is destroyed during unwinding, so the handler below holds the GIL again when it
        // raises the Python error.
        py::gil_scoped_release unlocked;
        pf::write_atomically(path, text);
    } catch (const pf::FileError& e) {
        pf::raise_file_error(e);
    }
}

py::dict load_registry() {
    pf::PlanFile file = pf::read_plan_file(in_working_directory(kRegistryFileName), false);
    // Only a missing host file falls back to the sample. One that exists but does not parse gives
    // an empty registry, so the sample never stands in for a damaged file.
    if (file.state == pf::PlanFile::State::missing) file = pf::read_plan_file(sample_path(), false);
    if (file.state != pf::PlanFile::State::read) return py::dict();
    py::str status("status");
    py::str active("Active");
    PyObject *key, *plan;
    Py_ssize_t position = 0;
    // Adding "status" changes the inner plan and never the dict being walked, which PyDict_Next
    // requires. Entries that are not dicts are left as they are.
    while (PyDict_Next(file.data.ptr(), &position, &key, &plan)) {
        if (!PyDict_Check(plan)) continue;
        int has = PyDict_Contains(plan, status.ptr());
        if (has < 0) throw py::error_already_set();
        // The default goes only into the loaded data. It reaches the disk if the caller later
        // passes this dict to `save_registry`.
        if (!has && PyDict_SetItem(plan, status.ptr(), active.ptr()) < 0) throw py::error_already_set();
    }
    return file.data;
}

void save_registry(const py::object& data) {
    if (!PyDict_Check(data.ptr()))
        native::raise_python(PyExc_TypeError,
                             std::string("the plan registry is a mapping, not ") + Py_TYPE(data.ptr())->tp_name);
    // Serialising comes before any file access, so data that JSON cannot hold raises with the
    // registry untouched.
    const std::string text = pf::dumps(data, false);
    const std::string path = in_working_directory(kRegistryFileName);
    // The file on disk is checked again at save time, so one that was damaged after loading is
    // also set aside instead of overwritten.
    write_file(path, text, pf::broken_plan_file(path, false));
}

void check_mapping(const py::object& data) {
    // Looser than the registry's check: any object with an `items` attribute passes, not just a
    // dict.
    if (!PyDict_Check(data.ptr()) && !py::hasattr(data, "items"))
        native::raise_python(PyExc_TypeError,
                             std::string("the candidate plans are a mapping, not ") + Py_TYPE(data.ptr())->tp_name);
}

py::dict parse_potential_plans() { return pf::read_plan_file(in_working_directory(kPotentialFileName), true).data; }

void save_potential_plans(const py::object& data) {
    check_mapping(data);
    const std::string text = pf::candidate_fragments(data);
    const std::string path = in_working_directory(kPotentialFileName);
    write_file(path, text, pf::broken_plan_file(path, true));
}

// plan_dict[field] when plan_dict has it, else None.
py::object field_of(const py::object& plan_dict, const char* field) {
    if (plan_dict.is_none()) return py::none();
    if (PyDict_Check(plan_dict.ptr())) {
        // PyDict_GetItemString returns a borrowed reference, so the result takes its own before
        // the dict can change.
        PyObject* v = PyDict_GetItemString(plan_dict.ptr(), field);
        return v ? py::reinterpret_borrow<py::object>(v) : py::none();
    }
    return plan_dict.attr("get")(field);
}

// Decides whether a field may overwrite a stored one. None, "" and {} do not; other values do,
// including 0 and an empty list.
bool empty_value(const py::object& value) {
    if (value.is_none()) return true;
    if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) == 0;
    if (PyDict_Check(value.ptr())) return PyDict_GET_SIZE(value.ptr()) == 0;
    return false;
}

// The candidate of `plan_key` merged with the plan's fields, a token block and a baseline source.
void merge_candidate(py::dict& candidates, const py::object& plan_key, const py::object& plan_dict,
                     const py::object& token_key, const py::object& input_tokens, const py::object& output_tokens,
                     const py::object& baseline_source) {
    // The merge builds a new dict and copies the stored entry into it, so fields this call does
    // not mention survive, such as token blocks under other keys.
    py::dict entry;
    PyObject* current = PyDict_GetItemWithError(candidates.ptr(), plan_key.ptr());
    // A null result means either an absent key or a failed lookup, such as an unhashable key; the
    // error indicator tells them apart.
    if (current == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // A stored entry that is not a dict cannot be merged, so the new entry replaces it.
    if (current != nullptr && PyDict_Check(current)) {
        if (PyDict_Update(entry.ptr(), current) < 0) throw py::error_already_set();
    }
    for (const char* field : {"description", "start_node", "nodes"}) {
        py::object value = field_of(plan_dict, field);
        if (!empty_value(value)) entry[field] = value;
    }
    // The block under this key is replaced, not added to. Recording 100 input tokens and later 40
    // under the same key leaves 40.
    if (!token_key.is_none() && truthy(token_key)) entry[token_key] = tokens_block(input_tokens, output_tokens);
    if (!baseline_source.is_none() && truthy(baseline_source)) entry[kBaselineSourceKey] = baseline_source;
    candidates[plan_key] = entry;
}

// Exits a context manager (None, None, None) when the scope ends, whichever way.
struct Held {
    // If `__enter__` raises, the object was never constructed, so its destructor does not run and
    // a lock that was not taken is not released.
    explicit Held(py::object manager) : manager_(std::move(manager)) { manager_.attr("__enter__")(); }
    ~Held() {
        try {
            manager_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            // A destructor must not throw, above all while another exception unwinds, so a failing
            // `__exit__` is reported as unraisable.
            e.discard_as_unraisable(__func__);
        }
    }
    py::object manager_;
};

// One read, merge and write under two locks. An error at any step leaves the block, releases the
// locks and skips the log line.
void upsert_candidate_plan(const py::object& plan_key, const py::object& plan_dict, const py::object& token_key,
                           const py::object& input_tokens, const py::object& output_tokens,
                           const py::object& baseline_source) {
    {
        // The thread lock is taken first and the process lock second. C++ destroys them in reverse
        // order, so the process lock is released first.
        Held thread_lock(state("_POTENTIAL_LOCK"));
        const std::string path = in_working_directory(kPotentialFileName);
        // Other processes write the file too: their read-modify-write waits for this one.
        Held process_lock(native::import_attr("kestrum.modules.nlp.platform.file_locks", "os_lock")(path_text(path)));
        // The read has to happen inside both locks. A copy read earlier could lack a candidate
        // that another writer has just added, and the write below would erase it.
        pf::PlanFile file = pf::read_plan_file(path, true);
        merge_candidate(file.data, plan_key, plan_dict, token_key, input_tokens, output_tokens, baseline_source);
        const std::string text = pf::candidate_fragments(file.data);
        // The state from the first read is reused, as both locks are still held, and it decides
        // whether the old file is kept aside.
        write_file(path, text, file.state == pf::PlanFile::State::broken);
    }
    // The block above has ended, so both locks are free before any text is made or logged, and a
    // slow log does not hold up other writers.
    const std::string key = text_of(plan_key);
    const std::string tokens = (!token_key.is_none() && truthy(token_key)) ? text_of(token_key) : "no tokens";
    log_lazy([key, tokens] { return "💾 Candidate plan '" + key + "' recorded (" + tokens + ")."; }, "GREEN");
}

}  // namespace

void bind_paths_and_files(py::module_& m) {
    // The path is worked out at each call, so it follows a later change of working directory.
    m.def("registry_path", [] { return path_text(in_working_directory(kRegistryFileName)); },
          "The host's plan registry file: the current working directory's deterministic_plan_registry.json.");
    m.def("sample_registry_path", [] { return path_text(sample_path()); },
          "The packaged sample registry (read-only): ../config/deterministic_plan_registry.json beside this module.");
    m.def("potential_path", [] { return path_text(in_working_directory(kPotentialFileName)); },
          "The candidate-plans file: the current working directory's potential_deterministic_plans.txt.");
    m.def("load_registry", &load_registry,
          "The plan registry (plan name to plan), read now from the host file, else the packaged sample; an "
          "empty mapping when neither reads. Plans without a status read as \"Active\".");
    m.def("save_registry", &save_registry, py::arg("data"),
          "Replaces the host registry file with `data` (json.dumps(indent=4, ensure_ascii=False), no final "
          "newline) in one atomic step. Takes no lock: callers hold _REGISTRY_LOCK around load, change and save.");
    m.def("_tokens_block", [](py::object i, py::object o) { return tokens_block(i, o); }, py::arg("input_tokens"),
          py::arg("output_tokens"), "{\"input_tokens\": int, \"output_tokens\": int}; a false value counts 0.");
    m.def("parse_potential_plans", &parse_potential_plans,
          "The candidate plans (plan name to plan), read now; an empty mapping when the file is missing or "
          "does not read.");
    m.def("save_potential_plans", &save_potential_plans, py::arg("data"),
          "Replaces the candidate-plans file with `data` as appended fragments, in one atomic step. Takes no lock.");
    // Everything after `plan_dict` is keyword-only, which keeps the two token counts from being
    // swapped by position.
    m.def("upsert_candidate_plan", &upsert_candidate_plan, py::arg("plan_key"), py::arg("plan_dict"), py::kw_only(),
          py::arg("token_key") = py::none(), py::arg("input_tokens") = 0, py::arg("output_tokens") = 0,
          py::arg("baseline_source") = py::none(),
          "Merges one candidate (its description, start node and nodes when given, a token block under "
          "`token_key`, a baseline source) into the candidate-plans file under _POTENTIAL_LOCK and the file's "
          "process lock, and logs it.");
}

}  // namespace files

void bind_plan_files(py::module_& m) {
    bind_vocabulary(m);
    // The locks of the two plan files: the very objects every other writer of them takes.
    m.attr("_REGISTRY_LOCK") = native::file_lock(kRegistryFileName);
    // `upsert_candidate_plan` looks this lock up by name at each call, so the attribute must stay
    // on the module.
    m.attr("_POTENTIAL_LOCK") = native::file_lock(kPotentialFileName);
    files::bind_paths_and_files(m);
    files::bind_param_mappings(m);
    files::bind_candidates(m);
    files::bind_baselines(m);
}

}  // namespace kestrum::nodrin
