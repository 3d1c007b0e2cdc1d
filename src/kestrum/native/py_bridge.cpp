#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/dict_items.hpp"
#include "kestrum/native/interned_text.hpp"

#include <dlfcn.h>
#include <link.h>

#include <memory>
#include <string>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::native {

py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object import_name(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (!py::hasattr(mod, name)) {
        raise_python(PyExc_ImportError,
                     std::string("cannot import name '") + name + "' from '" + module + "'");
    }
    return mod.attr(name);
}

namespace {

// The interned text of a spelling, by its contents, with the kept copy of the spelling: made once for
// the process and kept.
struct KeptText {
    PyObject* text;
    std::string_view spelled;  // views the table's own copy
};

KeptText interned_by_contents(const char* spelling) {
    // Read and changed with the GIL held; the text is made before the table changes, so that a Python
    // call it may cause never sees the table half changed.
    static auto* texts = new std::unordered_map<std::string_view, PyObject*>();
    static auto* spellings = new std::vector<std::unique_ptr<std::string>>();  // what the keys view
    std::string_view spelled(spelling);
    auto it = texts->find(spelled);
    if (it != texts->end()) return {it->second, it->first};
    PyObject* text = PyUnicode_InternFromString(spelling);
    if (!text) throw py::error_already_set();
    it = texts->find(spelled);
    if (it != texts->end()) {
        Py_DECREF(text);
        return {it->second, it->first};
    }
    spellings->push_back(std::make_unique<std::string>(spelled));
    it = texts->emplace(std::string_view(*spellings->back()), text).first;
    return {text, it->first};
}

// Most spellings come from the code's own literals, whose addresses stay put: a slot per address hash
// keeps the last address seen there with its text, given again while the spelling at that address is
// still its text (so a reused address is told apart; a literal's text, in read-only memory, is not read
// again). A slot taken by another address is overwritten; any spelling not in its slot is found by its
// contents.
constexpr std::size_t kSpellingSlots = 4096;

struct SpellingSlot {
    const char* spelling = nullptr;
    PyObject* text = nullptr;
    std::string_view spelled;  // the contents table's copy of the spelling
    bool fixed = false;        // the spelling lies in this file's read-only memory: it cannot change
};

// The address ranges of this extension file's read-only loaded segments. The code's own literals lie
// there, and the file stays loaded for the life of the process (Python never unloads an extension), so
// text at such an address never changes. Empty when the file's segments cannot be read.
struct ReadOnlyRange {
    std::uintptr_t from, to;
};

struct OwnFile {
    std::uintptr_t probe;  // an address inside this file's code
    std::vector<ReadOnlyRange> ranges;
};

int collect_read_only_ranges(dl_phdr_info* object, std::size_t, void* data) {
    auto* own = static_cast<OwnFile*>(data);
    bool ours = false;
    for (int i = 0; i < object->dlpi_phnum && !ours; ++i) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t from = object->dlpi_addr + segment.p_vaddr;
        ours = own->probe >= from && own->probe < from + segment.p_memsz;
    }
    if (!ours) return 0;
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
        const std::uintptr_t from = object->dlpi_addr + segment.p_vaddr;
        own->ranges.push_back({from, from + segment.p_memsz});
    }
    return 1;  // found: stop
}

bool in_read_only_memory(const char* spelling) {
    static const std::vector<ReadOnlyRange>* const ranges = [] {
        auto* own = new OwnFile{reinterpret_cast<std::uintptr_t>(&collect_read_only_ranges), {}};
        dl_iterate_phdr(collect_read_only_ranges, own);
        return &own->ranges;
    }();
    const auto address = reinterpret_cast<std::uintptr_t>(spelling);
    for (const ReadOnlyRange& range : *ranges)
        if (address >= range.from && address < range.to) return true;
    return false;
}

std::size_t slot_of(const void* address, std::size_t slots) {
    const auto bits = reinterpret_cast<std::uintptr_t>(address) * UINT64_C(0x9E3779B97F4A7C15);
    return static_cast<std::size_t>(bits >> 40) & (slots - 1);
}

// Whether the text at `spelling` is `kept` (read up to the first difference only).
bool spells(std::string_view kept, const char* spelling) {
    return std::strncmp(kept.data(), spelling, kept.size()) == 0 && spelling[kept.size()] == '\0';
}

}  // namespace

py::handle interned(const char* spelling) {
    static auto* slots = new SpellingSlot[kSpellingSlots];
    SpellingSlot& slot = slots[slot_of(spelling, kSpellingSlots)];
    if (slot.spelling == spelling && (slot.fixed || spells(slot.spelled, spelling))) return slot.text;
    KeptText kept = interned_by_contents(spelling);
    slot.spelling = spelling;
    slot.text = kept.text;  // kept by the contents table
    slot.spelled = kept.spelled;
    slot.fixed = in_read_only_memory(spelling);
    return kept.text;
}

void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string module_name(const py::module_& m) {
    return py::cast<std::string>(m.attr(KS("__name__")));
}

namespace {

// Module objects seen once they had finished loading. A module object does not start loading again (a new
// import makes a new module object; a reload gives the module a spec of its own, not one marked as
// loading), so these are not asked again. A slot per address hash keeps the last one seen there,
// referenced so that its address names it alone; one in no slot is asked.
constexpr std::size_t kFinishedModuleSlots = 512;

PyObject** finished_modules() {
    static auto* finished = new PyObject* [kFinishedModuleSlots]();
    return finished;
}

// Whether the module's spec marks it as still loading (a module without a spec is not).
bool spec_says_initializing(PyObject* module) {
    static PyObject* const module_spec_key = PyUnicode_InternFromString("__spec__");
    static PyObject* const flag_key = PyUnicode_InternFromString("_initializing");
    PyObject* module_spec = PyDict_GetItemWithError(PyModule_GetDict(module), module_spec_key);  // borrowed
    if (module_spec == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (module_spec == Py_None) return false;
    PyObject* flag = PyObject_GetAttr(module_spec, flag_key);
    if (flag == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    const int on = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (on < 0) throw py::error_already_set();
    return on == 1;
}

}  // namespace

bool module_initializing(PyObject* module) {
    if (!PyModule_Check(module)) return false;
    PyObject*& finished = finished_modules()[slot_of(module, kFinishedModuleSlots)];
    if (finished == module) return false;
    const bool on = spec_says_initializing(module);
    if (!on) {
        Py_INCREF(module);
        Py_XSETREF(finished, module);
    }
    return on;
}

py::module_ loaded_module(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != nullptr && PyDict_CheckExact(modules)) {
        PyObject* found = PyDict_GetItemWithError(modules, interned(name).ptr());
        if (found != nullptr && found != Py_None && !module_initializing(found))
            return py::reinterpret_borrow<py::module_>(found);
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    return py::module_::import(name);
}

PyObject* module_if_loaded(py::handle key) {
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found == nullptr || found == Py_None) return nullptr;
    if (!module_initializing(found)) return found;
    // Loading in another thread: the import waits for it; the entry it leaves is returned borrowed.
    py::object imported = py::reinterpret_steal<py::object>(PyImport_Import(key.ptr()));
    if (!imported) throw py::error_already_set();
    found = PyDict_GetItemWithError(PyImport_GetModuleDict(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found == Py_None ? nullptr : found;
}

bool switch_on(PyObject* dict, PyObject* key, bool missing) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return missing;
    }
    const int on = PyObject_IsTrue(value);
    if (on < 0) throw py::error_already_set();
    return on == 1;
}

py::list unique_list(py::handle items) {
    py::list out;
    for (py::handle item : items) {
        const int found = PySequence_Contains(out.ptr(), item.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 0) out.append(item);
    }
    return out;
}

py::object answer_holder(PyObject* settings) {
    PyObject* var = PyDict_GetItemWithError(settings, interned("_dw_config_answer_var").ptr());
    if (var == nullptr || !PyContextVar_CheckExact(var)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    PyObject* value = nullptr;
    if (PyContextVar_Get(var, Py_None, &value) < 0) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(value);
    if (!PyList_CheckExact(holder.ptr()) || PyList_GET_SIZE(holder.ptr()) != 2) return py::none();
    return holder;
}

py::object answer_file_memo() {
    PyObject* tamberl = PyDict_GetItemWithError(PyImport_GetModuleDict(),
                                                interned("kestrum.modules.nlp.platform.tamberl").ptr());
    if (tamberl == nullptr || !PyModule_Check(tamberl)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object holder = answer_holder(PyModule_GetDict(tamberl));
    if (holder.is_none()) return holder;
    PyObject* memo = PyList_GET_ITEM(holder.ptr(), 1);
    return PyDict_CheckExact(memo) ? py::reinterpret_borrow<py::object>(memo) : py::object(py::none());
}

PyObject* dict_item(PyObject* dict, const char* name) {
    PyObject* value = PyDict_GetItemWithError(dict, interned(name).ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

namespace {

// The item of `dict` under the interned text of `key`, borrowed; null when missing (a failed lookup
// counts as missing, as PyDict_GetItemString takes it).
PyObject* item_spelled(PyObject* dict, const char* key) {
    PyObject* item = PyDict_GetItemWithError(dict, interned(key).ptr());
    if (!item && PyErr_Occurred()) PyErr_Clear();
    return item;
}

// The dict `cache_name` of the loaded module `module`, borrowed; null when either is missing. Both
// names are looked up by their interned texts, without a text made for each lookup.
PyObject* loaded_module_cache(const char* module, const char* cache_name) {
    PyObject* loaded = item_spelled(PyImport_GetModuleDict(), module);
    if (!loaded || !PyModule_Check(loaded)) return nullptr;
    PyObject* cache = item_spelled(PyModule_GetDict(loaded), cache_name);
    return cache && PyDict_Check(cache) ? cache : nullptr;
}

}  // namespace

bool held_in_module_cache(const char* module, const char* cache_name, py::handle value) {
    PyObject* cache = loaded_module_cache(module, cache_name);
    if (!cache) return false;
    PyObject *key, *entry;
    Py_ssize_t at = 0;
    while (PyDict_Next(cache, &at, &key, &entry)) {
        if (entry == value.ptr()) return true;
        if (!PyTuple_Check(entry) && !PyList_Check(entry)) continue;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(entry);
        PyObject** items = PySequence_Fast_ITEMS(entry);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (items[i] == value.ptr()) return true;
    }
    return false;
}

bool held_in_module_cache_entries(const char* module, const char* cache_name, Py_ssize_t size, Py_ssize_t at,
                                  py::handle value) {
    PyObject* cache = loaded_module_cache(module, cache_name);
    if (!cache) return false;
    PyObject *key, *entry;
    Py_ssize_t next = 0;
    while (PyDict_Next(cache, &next, &key, &entry)) {
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != size) continue;
        PyObject* items = PyTuple_GET_ITEM(entry, at);
        if (!PyTuple_Check(items) && !PyList_Check(items)) continue;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
        PyObject** item = PySequence_Fast_ITEMS(items);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (item[i] == value.ptr()) return true;
    }
    return false;
}

}  // namespace kestrum::native
