// A connector's schema-enrichment document: the scaffold mirroring its introspected schema tables,
// the shape check every document passes before it is written or proposed, the JSON-level merge of a
// proposal onto the file, and the one write path (confirmation, backup, one-step replacement).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "chat_endpoints.hpp"
#include "connector_endpoints.hpp"
#include "kestrum/native/file_locks.hpp"
#include "kestrum/native/plan_files.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar::connectors {

namespace pf = kestrum::native::plan_files;
using namespace pybind11::literals;

bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_rows(const py::handle& table) { return !table.is_none() && py::len(table) > 0; }

py::list column(const py::handle& table, const char* name) {
    py::object series = table[py::str(name)];
    if (py::hasattr(series, "tolist")) return py::list(series.attr("tolist")());
    return py::list(series);
}

py::list optional_column(const py::handle& table, const char* name, Py_ssize_t rows) {
    py::object columns = py::getattr(table, "columns", py::none());
    bool present = !columns.is_none() && truthy(columns.attr("__contains__")(name));
    if (present) return column(table, name);
    py::list out;
    for (Py_ssize_t i = 0; i < rows; ++i) out.append(py::none());
    return out;
}

py::object alias_of(const py::object& connector) {
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = py::getattr(connector, field, py::none());
        if (!value.is_none() && truthy(value)) return value;
    }
    return py::none();
}

namespace {

py::object member(const py::handle& mapping, const char* key) {
    PyObject* value = PyDict_GetItemString(mapping.ptr(), key);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

bool is_dict(const py::handle& value) { return PyDict_Check(value.ptr()); }
bool is_list(const py::handle& value) { return PyList_Check(value.ptr()); }
bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()); }

std::string text(const py::handle& value) { return py::cast<std::string>(py::str(value)); }
std::string quoted(const py::handle& value) { return py::cast<std::string>(py::repr(value)); }

// Whether a table cell holds something: a truth value, and not a missing value of the table (a
// float NaN, or pandas' NA whose truth cannot be told).
bool filled_cell(const py::handle& cell) {
    if (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AS_DOUBLE(cell.ptr()))) return false;
    int r = PyObject_IsTrue(cell.ptr());
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

// The cell when it holds something, else "".
py::object or_blank(const py::handle& cell) {
    return filled_cell(cell) ? py::reinterpret_borrow<py::object>(cell) : py::object(py::str(""));
}

// ---- scaffold

py::list main_attribute_names(const py::handle& cell) {
    py::list names;
    // The schema loader's merge stores a file's array as it is; introspection joins names with ",".
    if (is_list(cell) || PyTuple_Check(cell.ptr())) {
        for (py::handle item : cell) names.append(item);
        return names;
    }
    py::str joined = py::str(or_blank(cell));
    for (py::handle piece : joined.attr("split")(",")) {
        if (truthy(piece)) names.append(piece);
    }
    return names;
}

py::object valid_values(const py::handle& cell) {
    py::object raw = or_blank(cell);
    if (!truthy(raw)) return py::list();
    try {
        return py::module_::import("json").attr("loads")(raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::list();
    }
}

py::list copied_list(const py::handle& cell) {
    py::list out;
    if (!filled_cell(cell)) return out;
    for (py::handle item : cell) out.append(item);
    return out;
}

}  // namespace

py::dict build_scaffold(const py::object& entity_types, const py::object& attributes, const py::object& relations) {
    py::dict types;
    if (has_rows(entity_types)) {
        const Py_ssize_t n = py::len(entity_types);
        py::list names = column(entity_types, "ENTITY_TYPE_NAME");
        py::list mains = optional_column(entity_types, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES", n);
        py::list descs = optional_column(entity_types, "ENTITY_TYPE_DESC", n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::dict entry;
            entry["description"] = or_blank(descs[i]);
            entry["main_attribute_names"] = main_attribute_names(mains[i]);
            types[names[i]] = entry;
        }
    }
    py::dict attrs;
    if (has_rows(attributes)) {
        const Py_ssize_t n = py::len(attributes);
        py::list owners = column(attributes, "ENTITY_TYPE_NAME");
        py::list names = column(attributes, "ENTITY_ATTR_NAME");
        py::list values = optional_column(attributes, "ENTITY_ATTR_VALID_VALUES", n);
        py::list descs = optional_column(attributes, "ENTITY_ATTR_DESC", n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object owner = owners[i];
            if (!attrs.contains(owner)) attrs[owner] = py::dict();
            py::dict entry;
            entry["description"] = or_blank(descs[i]);
            entry["valid_values"] = valid_values(values[i]);
            attrs[owner][names[i]] = entry;
        }
    }
    py::list rels;
    if (has_rows(relations)) {
        const Py_ssize_t n = py::len(relations);
        py::list subjects = optional_column(relations, "SUBJECT_ENTITY_TYPE_NAME", n);
        py::list names = optional_column(relations, "ENTITY_RELATION_NAME", n);
        py::list objects = optional_column(relations, "OBJECT_ENTITY_TYPE_NAME", n);
        py::list subject_cols = optional_column(relations, "SUBJECT_ENTITY_TYPE_COLUMNS", n);
        py::list object_cols = optional_column(relations, "OBJECT_ENTITY_TYPE_COLUMNS", n);
        py::list cards = optional_column(relations, "CARDINALITY", n);
        py::list composites = optional_column(relations, "COMPOSITE", n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object subject = or_blank(subjects[i]), name = or_blank(names[i]), object = or_blank(objects[i]);
            if (!truthy(subject) || !truthy(name) || !truthy(object)) continue;
            py::dict entry;
            entry["subject_entity_type"] = subject;
            entry["subject_columns"] = copied_list(subject_cols[i]);
            entry["relation_name"] = name;
            entry["object_entity_type"] = object;
            entry["object_columns"] = copied_list(object_cols[i]);
            entry["cardinality"] = or_blank(cards[i]);
            entry["composite"] = or_blank(composites[i]);
            rels.append(entry);
        }
    }
    py::dict document;
    document["entity_types"] = types;
    document["entity_attributes"] = attrs;
    document["relations"] = rels;
    return document;
}

// ---- shape

namespace {

[[noreturn]] void violation(const std::string& message) { throw py::value_error(message); }

// The member when it has a truth value, else `fallback` (an empty value counts as none).
py::object or_empty(const py::handle& document, const char* key, py::object fallback) {
    py::object value = member(document, key);
    return truthy(value) ? value : fallback;
}

}  // namespace

void validate_shape(const py::handle& overrides) {
    if (!is_dict(overrides)) violation("overrides must be a JSON object");
    py::list unknown;
    for (auto item : py::reinterpret_borrow<py::dict>(overrides)) {
        py::handle key = item.first;
        bool known = is_text(key) && (text(key) == "entity_types" || text(key) == "entity_attributes" ||
                                      text(key) == "relations");
        if (!known) unknown.append(key);
    }
    if (!unknown.empty()) {
        py::list keys = py::module_::import("builtins").attr("sorted")(unknown);
        std::string joined;
        for (py::handle key : keys) joined += (joined.empty() ? "" : ", ") + text(key);
        violation("Unknown top-level key(s): " + joined);
    }

    py::object types = or_empty(overrides, "entity_types", py::dict());
    if (!is_dict(types)) violation("entity_types must be an object keyed by entity type name");
    for (auto item : py::reinterpret_borrow<py::dict>(types)) {
        if (!is_text(item.first) || !is_dict(item.second))
            violation("entity_types." + quoted(item.first) + " must be an object");
        const std::string where = "entity_types." + text(item.first);
        if (item.second.contains("description") && !is_text(member(item.second, "description")))
            violation(where + ".description must be a string");
        if (item.second.contains("main_attribute_names") && !is_list(member(item.second, "main_attribute_names")))
            violation(where + ".main_attribute_names must be a list");
    }

    py::object attributes = or_empty(overrides, "entity_attributes", py::dict());
    if (!is_dict(attributes)) violation("entity_attributes must be an object keyed by entity type name");
    for (auto owner : py::reinterpret_borrow<py::dict>(attributes)) {
        if (!is_text(owner.first) || !is_dict(owner.second))
            violation("entity_attributes." + quoted(owner.first) + " must be an object");
        const std::string entity = "entity_attributes." + text(owner.first);
        for (auto item : py::reinterpret_borrow<py::dict>(owner.second)) {
            if (!is_text(item.first) || !is_dict(item.second))
                violation(entity + "." + quoted(item.first) + " must be an object");
            const std::string where = entity + "." + text(item.first);
            if (item.second.contains("description") && !is_text(member(item.second, "description")))
                violation(where + ".description must be a string");
            if (item.second.contains("valid_values") && !is_list(member(item.second, "valid_values")))
                violation(where + ".valid_values must be a list");
        }
    }

    py::object relations = or_empty(overrides, "relations", py::list());
    if (!is_list(relations)) violation("relations must be a list");
    std::size_t i = 0;
    for (py::handle relation : relations) {
        const std::string where = "relations[" + std::to_string(i++) + "]";
        if (!is_dict(relation)) violation(where + " must be an object");
        for (const char* key : {"subject_entity_type", "relation_name", "object_entity_type"}) {
            if (!truthy(member(relation, key))) violation(where + "." + key + " is required");
        }
        for (const char* key : {"subject_columns", "object_columns"}) {
            if (relation.contains(key) && !is_list(member(relation, key))) violation(where + "." + key + " must be a list");
        }
    }
}

// ---- merge

namespace {

py::dict object_entry(const py::handle& value, const char* what) {
    if (!is_dict(value)) {
        kestrum::native::raise_python(PyExc_TypeError, std::string(what) + " must be an object, not " +
                                                           py::cast<std::string>(py::type::of(value).attr("__name__")));
    }
    return py::reinterpret_borrow<py::dict>(value);
}

// A new object of the existing entry's members, then the patch entry's (the patch wins).
py::dict merged_entry(const py::handle& existing, const py::handle& patch, const char* what) {
    py::dict out;
    if (existing) out.attr("update")(object_entry(existing, what));
    out.attr("update")(object_entry(patch, what));
    return out;
}

py::dict mapping_member(const py::handle& document, const char* key) {
    py::object value = or_empty(document, key, py::dict());
    return object_entry(value, key);
}

// A new dict of the same members (one level).
py::dict copy_of(const py::dict& mapping) {
    PyObject* copy = PyDict_Copy(mapping.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

py::handle found(const py::dict& mapping, const py::handle& key) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

bool same(const py::handle& a, const py::handle& b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

py::dict merge_documents(const py::object& base, const py::object& patch) {
    object_entry(base, "the existing document");
    object_entry(patch, "the proposed document");
    py::dict types = copy_of(mapping_member(base, "entity_types"));
    py::dict attributes;
    for (auto item : mapping_member(base, "entity_attributes"))
        attributes[item.first] = copy_of(object_entry(item.second, "an entity type's attributes"));
    py::list relations;
    {
        py::object base_relations = or_empty(base, "relations", py::list());
        for (py::handle relation : base_relations) relations.append(relation);
    }

    for (auto item : mapping_member(patch, "entity_types"))
        types[item.first] = merged_entry(found(types, item.first), item.second, "an entity type entry");

    for (auto owner : mapping_member(patch, "entity_attributes")) {
        py::handle current = found(attributes, owner.first);
        py::dict copy = current ? copy_of(object_entry(current, "an entity type's attributes")) : py::dict();
        for (auto item : object_entry(owner.second, "an entity type's attributes"))
            copy[item.first] = merged_entry(found(copy, item.first), item.second, "an attribute entry");
        attributes[owner.first] = copy;
    }

    py::object patch_relations = or_empty(patch, "relations", py::list());
    for (py::handle relation : patch_relations) {
        object_entry(relation, "a relation");
        py::object subject = member(relation, "subject_entity_type"), name = member(relation, "relation_name"),
                   object = member(relation, "object_entity_type");
        bool replaced = false;
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(relations.size()); ++i) {
            py::dict existing = object_entry(relations[i], "a relation");
            if (same(member(existing, "subject_entity_type"), subject) && same(member(existing, "relation_name"), name) &&
                same(member(existing, "object_entity_type"), object)) {
                relations[i] = merged_entry(existing, relation, "a relation");
                replaced = true;
                break;
            }
        }
        if (!replaced) relations.append(relation);
    }

    py::dict result;
    result["entity_types"] = types;
    result["entity_attributes"] = attributes;
    result["relations"] = relations;
    return result;
}

// ---- the write

namespace {

// Enters a context manager now and exits it when the scope ends, whichever way.
class Entered {
public:
    explicit Entered(py::object manager) : manager_(std::move(manager)) { manager_.attr("__enter__")(); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            manager_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing the schema overrides file lock");
        }
        PyErr_Restore(type, value, trace);
    }

private:
    py::object manager_;
};

std::string utc_stamp(std::time_t now) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &parts);
    return out;
}

// Whether `name` is one of the hidden temporaries a write of the file `leaf` makes beside it: the backup's
// copy, "." + leaf + ".bak." and the six letters or digits of mkstemp's template, or the new content before
// it replaces the file, "." + leaf + "." and twelve lower-case letters or digits + ".tmp".
bool leftover_temporary_of(const std::string& leaf, const std::string& name) {
    auto all_of = [&](std::size_t from, std::size_t count, bool upper) {
        for (std::size_t i = from; i < from + count; ++i) {
            const char c = name[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (upper && c >= 'A' && c <= 'Z'))) return false;
        }
        return true;
    };
    const std::string backup = "." + leaf + ".bak.";
    if (name.size() == backup.size() + 6 && name.compare(0, backup.size(), backup) == 0)
        return all_of(backup.size(), 6, true);
    const std::string content = "." + leaf + ".";
    if (name.size() == content.size() + 16 && name.compare(0, content.size(), content) == 0 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0)
        return all_of(content.size(), 12, false);
    return false;
}

// Removes the temporaries of the file at `path` that a writer killed mid-write left beside it. Only the
// write path below makes them, under the file's locks, so while they are held every one is a leftover.
void remove_leftover_temporaries(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    std::vector<std::string> leftovers;
    while (const struct dirent* entry = ::readdir(listing)) {
        if (leftover_temporary_of(leaf, entry->d_name)) leftovers.push_back(folder + "/" + entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& leftover : leftovers) ::unlink(leftover.c_str());
}

// Copies `path` to the first free name of "<path>.bak.<stamp>", then "<stamp>.1", ".2", ..., with its
// bytes, permission bits and time stamps; returns the name. The copy is made whole in a hidden temporary
// file beside it and then put under the name without ever replacing a taken one: linked there, or, where
// the file system makes no hard links (`link_error` stands in for link()'s failure when not 0), moved
// over an empty file created under the name exclusively. So a backup is never seen half-written, the
// temporary is gone on every path out of here, and a failing copy leaves nothing behind (FileError).
std::string back_up(const std::string& path, std::time_t now, int link_error) {
    int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) throw pf::FileError(errno, path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } close_source{source};
    struct stat info{};
    if (::fstat(source, &info) != 0) throw pf::FileError(errno, path);

    const std::string base = path + ".bak." + utc_stamp(now);
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = folder + "/." + leaf + ".bak.XXXXXX";
    int target = ::mkstemp(temporary.data());
    if (target < 0) throw pf::FileError(errno, folder);
    // The temporary goes with this frame, whatever leaves it; a name it was moved to stays.
    struct Temporary {
        const std::string& name;
        int& fd;
        bool moved = false;
        ~Temporary() {
            if (fd >= 0) ::close(fd);
            if (!moved) ::unlink(name.c_str());
        }
    } remove_temporary{temporary, target};
    auto fail = [](int error, const std::string& about) { throw pf::FileError(error, about); };
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno, path);
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(target, buffer + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                fail(errno, temporary);
            }
            done += put;
        }
    }
    if (::fchmod(target, info.st_mode & 07777) != 0) fail(errno, temporary);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(target, times) != 0) fail(errno, temporary);
    if (::fsync(target) != 0) fail(errno, temporary);
    int closed = ::close(target);
    target = -1;
    if (closed != 0) fail(errno, temporary);

    std::string name = base;
    bool links = true;
    for (int n = 1;; name = base + "." + std::to_string(n++)) {
        if (links) {
            int linked = link_error ? (errno = link_error, -1) : ::link(temporary.c_str(), name.c_str());
            if (linked == 0) break;
            if (errno == EEXIST) continue;
            // No hard link here (a file system without them, or one that refuses this one): the name is
            // taken by an exclusive create instead, this name first.
            links = false;
        }
        int reserved = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (reserved < 0) {
            if (errno == EEXIST) continue;
            fail(errno, name);
        }
        ::close(reserved);
        if (::rename(temporary.c_str(), name.c_str()) != 0) {
            const int error = errno;
            ::unlink(name.c_str());
            fail(error, name);
        }
        remove_temporary.moved = true;
        break;
    }
    return name;
}

// str() of the OSError a FileError stands for.
std::string os_error_text(const pf::FileError& e) {
    py::object error = py::module_::import("builtins")
                           .attr("OSError")(e.code().value(), std::string(std::strerror(e.code().value())), e.path());
    return text(error);
}

void log1(const std::string& message) { chat::attr("dw_log")(1, message); }

// Whether the alias can be the name of one file inside the folder.
bool nameable(const py::object& alias) {
    if (alias.is_none() || !truthy(alias)) return false;
    const std::string name = text(alias);
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

py::dict write_result(bool created, bool exists, const py::object& path, const py::object& backup) {
    py::dict out;
    out["created"] = py::bool_(created);
    out["exists"] = py::bool_(exists);
    out["backed_up"] = py::bool_(!backup.is_none());
    out["path"] = path;
    out["backup_path"] = backup;
    return out;
}

}  // namespace

py::dict write_overrides_file(const py::object& alias, const py::object& overrides, const py::object& confirm) {
    try {
        validate_shape(overrides);
    } catch (py::value_error& e) {
        chat::http_error(400, std::string(e.what()));
    }
    if (!nameable(alias)) chat::http_error(400, chat::translated("This connector's alias cannot name a schema overrides file"));
    py::object path =
        kestrum::native::import_attr("kestrum.modules.nlp.nlp_chat_logic.grellin", "connector_schema_overrides_path")(alias);
    if (path.is_none()) chat::http_error(500, chat::translated("connector_schema_overrides_dir is not configured"));
    const std::string where = text(path);
    // Serialised before anything is touched, so that a document JSON cannot hold changes nothing.
    std::string document = pf::dumps(overrides, false, 2);
    document += '\n';

    py::module_ os = py::module_::import("os");
    const bool confirmed = truthy(confirm);
    auto awaiting = [&] {
        log1("_write_connector_schema_overrides_file: '" + where +
             "' already exists, awaiting confirmation before overwriting");
        return write_result(false, true, path, py::none());
    };
    // Without a confirmation an existing file is only reported: nothing on disk is touched, lock files
    // included.
    if (!confirmed && truthy(os.attr("path").attr("isfile")(path))) return awaiting();

    os.attr("makedirs")(os.attr("path").attr("dirname")(path), "exist_ok"_a = true);
    // One writer per file at a time, in this process and in the host's other worker processes, from
    // the test of the file's existence to its replacement.
    Entered thread_lock(kestrum::native::file_lock(where.c_str()));
    Entered process_lock(kestrum::native::import_attr("kestrum.modules.nlp.platform.file_locks", "os_lock")(path));

    const bool exists = truthy(os.attr("path").attr("isfile")(path));
    if (exists && !confirmed) return awaiting();
    if (exists) {
        pf::FileText current;
        {
            py::gil_scoped_release unlocked;
            current = pf::read_text(where);
        }
        if (current.state != pf::FileText::State::read || !pf::loads(current.text))
            chat::http_error(409, chat::translated(
                                      "The existing schema overrides file cannot be parsed; fix or remove it first"));
    }
    {
        py::gil_scoped_release unlocked;
        remove_leftover_temporaries(where);
    }
    py::object backup = py::none();
    if (exists) {
        // A test switch: the errno that link() is made to fail with (0: link() is called).
        const int link_error = py::cast<int>(chat::attr("_backup_link_error"));
        try {
            std::string name;
            {
                py::gil_scoped_release unlocked;
                name = back_up(where, std::time(nullptr), link_error);
            }
            backup = py::str(name);
            log1("_write_connector_schema_overrides_file: backed up '" + where + "' to '" + name + "'");
        } catch (const pf::FileError& e) {
            py::object detail =
                chat::translated("Could not back up the existing schema overrides file: {error}").attr("replace")(
                    "{error}", os_error_text(e));
            chat::http_error(500, detail);
        }
    }
    try {
        py::gil_scoped_release unlocked;
        pf::write_atomically(where, document);
    } catch (const pf::FileError& e) {
        pf::raise_file_error(e);
    }
    log1("_write_connector_schema_overrides_file: wrote schema overrides for '" + text(alias) + "' to '" + where + "'");
    return write_result(true, exists, path, backup);
}

void bind_overrides(py::module_& m) {
    // The errno the enrichment file's backup takes link() to fail with: 0, link() is called (tests set
    // one, as a file system without hard links gives it).
    m.attr("_backup_link_error") = 0;
    m.def("_build_schema_overrides_scaffold_from_introspection", &build_scaffold, py::arg("entity_types_df"),
          py::arg("attrs_df"), py::arg("relations_df"),
          "A schema-enrichment document mirroring a connector's three introspected schema tables.");
    m.def(
        "_validate_schema_overrides_shape", [](const py::object& overrides) { validate_shape(overrides); },
        py::arg("overrides"), "Raises ValueError naming the first violation of the enrichment document's shape.");
    m.def("_merge_schema_overrides_json", &merge_documents, py::arg("base"), py::arg("patch"),
          "A new document: `patch` merged onto `base` (override or add), neither changed.");
    m.def("_write_connector_schema_overrides_file", &write_overrides_file, py::arg("alias"), py::arg("overrides"),
          py::arg("confirm"),
          "Validates and writes a connector's enrichment file; an existing file is replaced only with `confirm`, "
          "after a backup beside it.");
}

}  // namespace kestrum::pelmar::connectors
