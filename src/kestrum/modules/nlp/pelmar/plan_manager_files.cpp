// The plan manager's two files: where they lie, how they are read (the text through the shared plan
// files core, its value through json.loads) and written (the shared writers, one atomic replace), the
// locks around them, the plan record and the plain cores of the lists.
#include <algorithm>

#include "chat_endpoints.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/plan_files.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "plan_manager.hpp"

namespace kestrum::pelmar::plans {

namespace pf = kestrum::native::plan_files;
namespace fz = kestrum::native::fuzzy;
using pf::fs_bytes;
using pf::in_working_directory;

// ------------------------------------------------------------------------------------- plain cores

Window slice_window(long long start, long long end, std::size_t n) {
    // Signed, so that it can be negated and compared with negative bounds.
    const long long size = static_cast<long long>(n);
    // A negative bound counts from the end, and both bounds land in 0..size. With 10 items, -3
    // becomes 7, -12 becomes 0 and 25 becomes 10. Comparing with -size before adding keeps even
    // the smallest long long, which clamped can hand over, out of any overflow.
    auto adjust = [size](long long i) {
        if (i < 0) {
            i = i < -size ? 0 : i + size;
        } else if (i > size) {
            i = size;
        }
        return i;
    };
    const long long b = adjust(start), e = adjust(end);
    // Crossed bounds give an empty window at the start, so begin <= end <= n holds for callers
    // that index with it: 5 and 2 over 10 items give [5, 5).
    if (e <= b) return {std::size_t(b), std::size_t(b)};
    return {std::size_t(b), std::size_t(e)};
}

namespace {

// Code points of UTF-8 text (the text comes from the interpreter, so it is valid).
std::u32string code_points(std::string_view text) {
    std::u32string out;
    // Enough for any input, since a code point takes at least one byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // The lead byte sets the length and keeps its payload bits; each further byte adds six.
        // For the bytes C3 A9, C3 & 1F is 3, and (3 << 6) | 29 gives E9, the letter é. The ranges
        // are not checked for stray continuation bytes, so the input must be valid UTF-8.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c, len = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F, len = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F, len = 3;
        } else {
            cp = c & 0x07, len = 4;
        }
        // The second condition keeps the loop inside the text if it ends within a sequence.
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string utf8_of(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) pf::append_utf8(out, c);
    return out;
}

// The needle must be lowered already, as the constructor of Search does. Both sides go through the
// same py_lower, so characters whose lower case is longer than they are still compare alike.
bool contains_lowered(std::string_view haystack, const std::u32string& needle) {
    return fz::py_lower(code_points(haystack)).find(needle) != std::u32string::npos;
}

}  // namespace

// Lowered once here, so that a list of many plans lowers just its own texts.
Search::Search(std::string_view needle) : needle_(fz::py_lower(code_points(needle))) {}

bool Search::matches(std::string_view name, std::string_view description) const {
    // Spares lowering both texts when there is nothing to look for.
    if (needle_.empty()) return true;
    // The needle has to lie wholly within one of the two texts; a match cannot run from the name
    // into the description.
    return contains_lowered(name, needle_) || contains_lowered(description, needle_);
}

// For "srv__Files__read_12__42" the pieces are "Files", "read_12" and "42": "files" and "read_12"
// are added, and "42" is dropped as digits. The part before the first "__" is not used, and a name
// without "__" gives the inputs alone.
std::vector<std::string> derived_outputs(const std::vector<std::string>& inputs, std::string_view tool_name) {
    std::vector<std::string> out = inputs;
    std::size_t at = tool_name.find("__");
    while (at != std::string_view::npos) {
        const std::size_t from = at + 2;
        const std::size_t next = tool_name.find("__", from);
        const std::string_view piece =
            tool_name.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
        // Advanced before the tests below, because their continue would otherwise look at the same
        // piece for ever.
        at = next;
        const std::u32string lowered = fz::py_lower(fz::py_strip(code_points(piece)));
        // Counts code points, not bytes, so a single accented letter is dropped although it takes
        // two bytes. This also removes empty pieces, such as the one between the separators in
        // "a____b".
        if (lowered.size() < 2) continue;
        // Digits of other scripts count as well, not just 0 to 9.
        if (std::all_of(lowered.begin(), lowered.end(), [](char32_t c) { return Py_UNICODE_ISDIGIT(c) != 0; }))
            continue;
        std::string text = utf8_of(lowered);
        // Compared with the inputs and with the pieces added so far, so a repeated piece enters
        // once.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    // UTF-8 byte order is code-point order.
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------------------- locks

py::object registry_lock() { return chat::attr("_REGISTRY_LOCK"); }
py::object potential_lock() { return chat::attr("_POTENTIAL_LOCK"); }

// ------------------------------------------------------------------------------------- locations

std::string registry_file() { return in_working_directory(pf::kRegistryFileName); }
// Both locations are worked out on each call. A handler computes the path for its lock and the
// save computes it again, so the working directory must not change in between, or the lock and the
// write would concern different files.
std::string potential_file() { return in_working_directory(pf::kPotentialFileName); }

std::string nlp_folder() {
    // Made absolute first, so that a relative module path still gives a folder: /app/nlp/pelmar.so
    // gives /app/nlp. The sample registry is looked up from here, independent of the working
    // directory.
    std::string file = fs_bytes(py::module_::import("os").attr("path").attr("abspath")(chat::mod().attr("__file__")));
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

namespace {

std::string sample_file() {
    return pf::join_path(pf::join_path(nlp_folder(), "config"), pf::kRegistryFileName);
}

// ---------------------------------------------------------------------------------------- reading

struct Read {
    // Missing and broken are kept apart because they lead to different answers: a missing registry
    // falls back to the sample, while a broken file is refused or logged. In both states `data` is
    // an empty dict ready for use.
    enum class State { missing, read, broken } state = State::missing;
    py::dict data;
};

// The file's text through the shared core (line ends as a text read gives them, UTF-8 checked), its
// value through json.loads; anything but one JSON object is broken.
Read read_file(const std::string& path, bool candidates) {
    Read result;
    pf::FileText file;
    {
        // Other Python threads run during the disk access and the text work, so nothing in this
        // block may touch a Python object; `file` holds plain C++ data.
        py::gil_scoped_release unlocked;
        file = pf::read_text(path);
        // The candidates file is kept as fragments, so its text is first turned into that of one
        // JSON object; the registry's text is parsed as it stands.
        if (file.state == pf::FileText::State::read && candidates) file.text = pf::candidates_object_text(file.text);
    }
    if (file.state == pf::FileText::State::missing) return result;
    // Broken is assumed from here on and withdrawn at the very end, so each early return below
    // reports it.
    result.state = Read::State::broken;
    if (file.state != pf::FileText::State::read) return result;
    py::object value;
    try {
        value = py::module_::import("json").attr("loads")(py::str(file.text));
    } catch (py::error_already_set& e) {
        // A parse error makes the file broken. What lies outside Exception, such as
        // KeyboardInterrupt, is passed on instead of being taken for a damaged file.
        if (!e.matches(PyExc_Exception)) throw;
        return result;
    }
    // Text such as [] or 3 is valid JSON but no plan mapping, so it stays broken. Where a name
    // occurs twice in one object, json.loads keeps the last value.
    if (PyDict_CheckExact(value.ptr())) {
        result.state = Read::State::read;
        result.data = py::reinterpret_steal<py::dict>(value.release());
    }
    return result;
}

void log_broken(const char* who, const std::string& path) {
    py::object log = chat::attr("dw_log");
    // Asked first, so that the message is not built when the log would drop it.
    if (kestrum::native::host_log_drops(log, 1)) return;
    std::string text = std::string(who) + ": " + path + " cannot be read or parsed; it reads as empty";
    log(1, text);
}

// Raised while reading, before the caller has changed or saved anything. The answer names the file
// without its folder.
[[noreturn]] void refuse_broken(const char* file_name) {
    chat::http_error(409, std::string(file_name) + " cannot be read or parsed; nothing was changed");
}

// Sets the status where the member is absent; a stored null stays. This adds to the plans, not to
// the registry dict being walked, so the PyDict_Next iteration stays valid. The guarded reader
// runs it too, so the filled statuses are written out by the next save.
void fill_status(py::dict& registry) {
    py::str status("status");
    py::str active("Active");
    PyObject *key, *plan;
    Py_ssize_t position = 0;
    while (PyDict_Next(registry.ptr(), &position, &key, &plan)) {
        if (!PyDict_Check(plan)) continue;  // entries that are no objects stay as they are
        const int has = PyDict_Contains(plan, status.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has && PyDict_SetItem(plan, status.ptr(), active.ptr()) < 0) throw py::error_already_set();
    }
}

// The host file wins whenever it exists. A broken one does not fall back to the sample, which
// would hide the damage and, on a change, lead to the host's plans being replaced by the sample's.
// If both files are missing, the registry is empty.
py::dict registry_read(bool guarded) {
    std::string path = registry_file();
    Read file = read_file(path, false);
    if (file.state == Read::State::missing) {
        path = sample_file();
        file = read_file(path, false);
        // The packaged sample is never written: a sample that does not read is shown as empty.
        if (file.state == Read::State::broken) {
            log_broken(guarded ? "_load_registry_for_update" : "_load_registry", path);
            return py::dict();
        }
    } else if (file.state == Read::State::broken) {
        // Leaves by exception, so the logging below is for plain reads.
        if (guarded) refuse_broken(pf::kRegistryFileName);
        log_broken("_load_registry", path);
        return py::dict();
    }
    fill_status(file.data);
    return file.data;
}

// Missing and, for a plain read, broken both give the empty dict that Read starts with. No
// statuses are filled in here; record_with shows "Active" for a candidate without one, and
// promoting sets it.
py::dict candidates_read(bool guarded) {
    const std::string path = potential_file();
    Read file = read_file(path, true);
    if (file.state == Read::State::broken) {
        if (guarded) refuse_broken(pf::kPotentialFileName);
        log_broken("_parse_potential_plans", path);
    }
    return file.data;
}

void write_file(const std::string& path, const std::string& text) {
    try {
        // Leaving the try block by an exception destroys this object first, so the interpreter
        // lock is held again when the handler below raises the Python error.
        py::gil_scoped_release unlocked;
        pf::write_atomically(path, text);
    } catch (const pf::FileError& e) {
        pf::raise_file_error(e);
    }
}

}  // namespace

py::dict load_registry() { return registry_read(false); }
py::dict load_registry_for_update() { return registry_read(true); }
py::dict parse_potential_plans() { return candidates_read(false); }
py::dict parse_potential_plans_for_update() { return candidates_read(true); }

void save_registry(const py::object& data) {
    // A value that cannot be serialised raises at this point, with the old registry still in
    // place.
    const std::string text = pf::dumps(data, false);  // before any file is touched
    write_file(registry_file(), text);
}

void save_potential_plans(const py::object& data) {
    // Anything with an "items" attribute is let through besides a dict; a list is refused here,
    // before the file is touched.
    if (!PyDict_Check(data.ptr()) && !py::hasattr(data, "items"))
        kestrum::native::raise_python(PyExc_TypeError, std::string("the candidate plans are a mapping, not ") +
                                                           Py_TYPE(data.ptr())->tp_name);
    const std::string text = pf::candidate_fragments(data);
    write_file(potential_file(), text);
}

// ------------------------------------------------------------------------------------- the record

PyObject* member(const py::handle& mapping, const char* key) {
    // Accepting any value lets callers step through nested plan data without checking each level.
    // The result is borrowed and lasts while the mapping keeps it; a JSON null comes back as None,
    // not as nullptr.
    if (!PyDict_Check(mapping.ptr())) return nullptr;
    PyObject* value = PyDict_GetItemString(mapping.ptr(), key);
    return value;
}

namespace {

py::object member_or(const py::handle& mapping, const char* key, const py::object& fallback) {
    PyObject* v = member(mapping, key);
    return v ? py::reinterpret_borrow<py::object>(v) : fallback;
}

// For keys held as Python objects, as the token names are. Unlike the version above, it passes on
// an error raised by the lookup itself.
py::object member_or(const py::handle& mapping, const py::handle& key, const py::object& fallback) {
    if (!PyDict_Check(mapping.ptr())) return fallback;
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : fallback;
}

// A node's own "id" goes before its key in the map. A node that is no object still gives a step,
// with its key as the id and an empty tool and purpose.
py::dict step_of(PyObject* key, PyObject* node) {
    py::dict step;
    py::str empty("");
    step["id"] = member_or(node, "id", py::reinterpret_borrow<py::object>(key));
    step["tool"] = member_or(node, "tool", empty);
    step["purpose"] = member_or(node, "purpose", empty);
    return step;
}

}  // namespace

TokenNames token_names() {
    py::object nodrin = chat::attr("nodrin");
    // Filled by position, so the order must follow the members of TokenNames: full, planner,
    // source, none.
    return {nodrin.attr("FULL_AGENTIC_TOKENS_KEY"), nodrin.attr("AGENTIC_PLANNER_TOKENS_KEY"),
            nodrin.attr("BASELINE_SOURCE_KEY"), nodrin.attr("BASELINE_SOURCE_NONE")};
}

// With nodes a, b and c, start node a, a's default b and b's default "__end__", the steps are a,
// b, c: the chain first, then what it did not reach. The record refers to the plan's own node map
// instead of copying it, so editing one shows in the other.
py::dict record_with(const py::handle& key, const py::handle& data, const TokenNames& names) {
    py::str empty("");
    py::object stored_nodes = member_or(data, "nodes", py::dict());
    // A node map, node or transitions that is no object is walked as empty.
    PyObject* nodes = PyDict_Check(stored_nodes.ptr()) ? stored_nodes.ptr() : nullptr;

    py::list tools;
    py::list steps;
    if (nodes != nullptr) {
        PyObject *k, *node;
        Py_ssize_t pos = 0;
        while (PyDict_Next(nodes, &pos, &k, &node)) {
            PyObject* tool = member(node, "tool");
            if (tool == nullptr || !truthy(tool)) continue;
            // Compared by equality, so a tool used by several nodes is listed once, at its first
            // place in the map.
            const int seen = PySequence_Contains(tools.ptr(), tool);
            if (seen < 0) throw py::error_already_set();
            if (!seen) tools.append(py::reinterpret_borrow<py::object>(tool));
        }
        py::set visited;
        py::object current = member_or(data, "start_node", py::none());
        // The chain ends at "__end__", an empty name or a value that is no string, which covers a
        // missing default. Conditional paths are not followed; nodes reached just through them
        // come in the second pass.
        while (PyUnicode_Check(current.ptr()) && PyUnicode_GET_LENGTH(current.ptr()) != 0 &&
               PyUnicode_CompareWithASCIIString(current.ptr(), "__end__") != 0) {
            PyObject* node = PyDict_GetItemWithError(nodes, current.ptr());
            // A name that is not in the map ends the chain without an error, so a plan with a
            // dangling transition can still be shown.
            if (node == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            // Without this a loop such as a to b to a would not end; here it gives a and b once
            // each.
            if (visited.contains(current)) break;
            steps.append(step_of(current.ptr(), node));
            visited.add(current);
            PyObject* transitions = member(node, "transitions");
            PyObject* next = transitions ? member(transitions, "default") : nullptr;
            current = next ? py::reinterpret_borrow<py::object>(next) : py::object(py::none());
        }
        pos = 0;
        // Adds the remaining nodes in map order, so each node has exactly one step.
        while (PyDict_Next(nodes, &pos, &k, &node)) {
            const int was = PySet_Contains(visited.ptr(), k);
            if (was < 0) throw py::error_already_set();
            if (!was) steps.append(step_of(k, node));
        }
    }

    py::dict record;
    record["id"] = key;
    record["name"] = key;
    record["description"] = member_or(data, "description", empty);
    record["status"] = member_or(data, "status", py::str("Active"));
    record["start_node"] = member_or(data, "start_node", empty);
    record["tools"] = tools;
    record["steps"] = steps;
    // The stored value as it is, even when it is no object and was walked as empty above.
    record["nodes"] = stored_nodes;
    record["full_agentic_tokens"] = member_or(data, names.full, py::none());
    record["agentic_planner_tokens"] = member_or(data, names.planner, py::none());
    record["baseline_source"] = member_or(data, names.source, names.none);
    return record;
}

// For a single plan; list_page takes the names once and calls record_with itself.
py::dict plan_to_record(const py::handle& key, const py::handle& data) { return record_with(key, data, token_names()); }

py::str trimmed_member(const py::dict& body, const char* name) {
    PyObject* value = PyDict_GetItemString(body.ptr(), name);
    // Falsy values such as null, 0 and [] count as absent, so 0 gives "" while 5 is refused. Text
    // of blanks also ends as "", which callers that need a name refuse themselves.
    if (value == nullptr || !truthy(value)) return py::str("");
    if (!PyUnicode_Check(value)) chat::http_error(400, std::string(name) + " must be a string");
    return py::str(py::reinterpret_borrow<py::object>(value).attr("strip")());
}

// The readers and writers are bound without their locks, so Python code that changes a file
// through them has to hold the matching lock from the read to the save, as the handlers do.
void bind_plan_files(py::module_& m) {
    m.def("_registry_path", [] { return path_text(registry_file()); },
          "The host's plan registry file: deterministic_plan_registry.json in the current working directory.");
    m.def("_sample_registry_path", [] { return path_text(sample_file()); },
          "The packaged sample registry (read-only): config/deterministic_plan_registry.json beside this module.");
    m.def("_potential_path", [] { return path_text(potential_file()); },
          "The candidate-plans file: potential_deterministic_plans.txt in the current working directory.");
    m.def("_load_registry", &load_registry,
          "The plan registry (plan name to plan) from the host file, else the packaged sample; plans without a "
          "status read as \"Active\". A file that does not read is logged and reads as empty. Takes no lock.");
    m.def("_load_registry_for_update", &load_registry_for_update,
          "The plan registry as _load_registry reads it, for a change: a host file that cannot be read or "
          "parsed is refused with 409, so that it is never saved over. Takes no lock.");
    m.def("_save_registry", &save_registry, py::arg("data"),
          "Replaces the host registry file with `data` (JSON indented by 4, non-ASCII as it is, no final line "
          "break) in one atomic step. Takes no lock.");
    m.def("_parse_potential_plans", &parse_potential_plans,
          "The candidate plans (plan name to plan); an empty mapping when the file is missing, or does not read "
          "(logged). Takes no lock.");
    m.def("_parse_potential_plans_for_update", &parse_potential_plans_for_update,
          "The candidate plans, for a change: a file that cannot be read or parsed is refused with 409.");
    m.def("_save_potential_plans", &save_potential_plans, py::arg("data"),
          "Replaces the candidate-plans file with `data` as appendable fragments in one atomic step. Takes no lock.");
    m.def("_plan_to_record", [](py::object key, py::object data) { return plan_to_record(key, data); },
          py::arg("key"), py::arg("data"),
          "The plan record of a plan: id, name, description, status, start_node, tools, steps (the default "
          "chain from the start node, then every other node), nodes and the token baselines.");
}

}  // namespace kestrum::pelmar::plans
