// Model lookup by name: the ORM model class whose class name or table name equals a name,
// ignoring letter case. The class tree is walked afresh on every call, so models defined after
// start-up are found too.
#include "kestrum/native/py_bridge.hpp"
#include "tamberl.hpp"
#include "kestrum/native/interned_text.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrum::tamberl {

namespace {

// Depth-first over the subclass tree of `base`, as the lookup by name walks it: a class is met when it is
// first pushed, the most recently pushed class is expanded first, and a class reached along two paths
// counts once. `expand(current)`, asked before a class's subclasses are read, and `meet(cls)`, for each
// class met, stop the walk by returning false; gives whether the walk went to its end.
template <class Expand, class Meet>
bool walk_subclasses(const py::object& base, Expand&& expand, Meet&& meet) {
    static PyObject* subclasses_name = PyUnicode_InternFromString("__subclasses__");
    py::set seen;
    std::vector<py::object> stack{base};
    while (!stack.empty()) {
        py::object current = std::move(stack.back());
        stack.pop_back();
        if (!expand(current)) return false;
        py::object subclasses =
            py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(current.ptr(), subclasses_name));
        if (!subclasses) throw py::error_already_set();
        for (py::handle cls : subclasses) {
            int known = PySet_Contains(seen.ptr(), cls.ptr());
            if (known < 0) throw py::error_already_set();
            if (known) continue;
            if (PySet_Add(seen.ptr(), cls.ptr()) < 0) throw py::error_already_set();
            stack.push_back(py::reinterpret_borrow<py::object>(cls));
            if (!meet(cls)) return false;
        }
    }
    return true;
}

// The UTF-8 bytes of an ASCII str, or nothing for any other str.
bool ascii_view(PyObject* text, std::string_view& out) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    out = std::string_view(reinterpret_cast<const char*>(PyUnicode_DATA(text)),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    return true;
}

// name.lower() == wanted, where `wanted` is already lowered. An ASCII name is lowered here, which is
// what str.lower gives for it; any other name (or a str subclass) through str.lower itself.
bool lowered_equals(const py::handle& name, const py::object& wanted, std::string_view wanted_ascii,
                    bool wanted_is_ascii) {
    std::string_view text;
    if (wanted_is_ascii && ascii_view(name.ptr(), text)) {
        if (text.size() != wanted_ascii.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != wanted_ascii[i]) return false;
        }
        return true;
    }
    return name.attr(KS("lower"))().equal(wanted);
}

// True when the class has a table name (text, not empty) equal to `wanted` ignoring case. A class
// without a table name matches no name, the empty one included.
// A failing read of the table name (of any kind) counts as no table name.
bool table_name_matches(const py::handle& cls, const py::object& wanted, std::string_view wanted_ascii,
                        bool wanted_is_ascii) {
    static PyObject* table_name = PyUnicode_InternFromString("__tablename__");
    PyObject* raw = nullptr;
    // A class of metaclass `type` reads the name from its own MRO (`type` has no such attribute): a
    // plain value found there is what getattr gives, and nothing found is the AttributeError that
    // getattr would raise (and that counts as no table name), without the error being made.
    if (Py_TYPE(cls.ptr()) == &PyType_Type) {
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), table_name);
        if (found == nullptr) return false;
        if (Py_TYPE(found)->tp_descr_get == nullptr) raw = Py_NewRef(found);
    }
    if (raw == nullptr) raw = PyObject_GetAttr(cls.ptr(), table_name);
    if (raw == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object name = py::reinterpret_steal<py::object>(raw);
    if (!PyUnicode_Check(raw) || PyUnicode_GET_LENGTH(raw) == 0) return false;
    return lowered_equals(name, wanted, wanted_ascii, wanted_is_ascii);
}

// The class found for a lowered name by the walk below (or None), made again only when something the walk
// reads may have changed. The walk reads, for every class of the tree: its subclasses (in the order of its
// subclass dict), its __name__ and its __tablename__ as found on its MRO. So the tree is kept as it was
// walked, each class with its type version tag (made anew whenever the class, or a class it inherits
// from, has an attribute set, its bases or name included) and the version of its subclass dict (changed by
// every subclass added or gone), and every class held weakly (a class kept alive here would still be
// listed by __subclasses__). A tree is kept only when each of its classes is a plain class of metaclass
// `type`, with no __subclasses__ of its own on its MRO and no __tablename__ that is a descriptor: then
// those versions tell every change of what the walk reads.
struct KeptClass {
    py::object ref;  // weak reference to the class
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* subclasses = nullptr;
    std::uint64_t subclasses_version = 0;
};

struct KeptTree {
    bool valid = false;
    std::vector<KeptClass> classes;  // the base first
    py::dict found;                  // lowered name -> position in `classes`, or -1 for None
};

constexpr Py_ssize_t kKeptNames = 4096;

KeptTree& kept_tree() {
    static KeptTree* tree = new KeptTree();  // lives as long as the module
    return *tree;
}

bool model_lookup_direct() {
    return switch_on(KS("_model_lookup_direct"));
}

#if PY_VERSION_HEX < 0x030C0000
std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

bool class_unchanged(const KeptClass& kept) {
    PyObject* alive = PyWeakref_GET_OBJECT(kept.ref.ptr());
    if (alive != reinterpret_cast<PyObject*>(kept.type)) return false;
    const PyTypeObject* type = kept.type;
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag != kept.version) return false;
    if (type->tp_subclasses != kept.subclasses) return false;
    return kept.subclasses == nullptr || dict_version(kept.subclasses) == kept.subclasses_version;
}

bool tree_unchanged(const KeptTree& tree, const py::object& base) {
    if (!tree.valid || tree.classes.empty() || reinterpret_cast<PyObject*>(tree.classes[0].type) != base.ptr())
        return false;
    for (const KeptClass& kept : tree.classes)
        if (!class_unchanged(kept)) return false;
    return true;
}

// The tree under `base` as the walk meets it, or an invalid tree when one of its classes is not plain.
KeptTree walked_tree(const py::object& base) {
    static PyObject* subclasses_name = PyUnicode_InternFromString("__subclasses__");
    static PyObject* table_name = PyUnicode_InternFromString("__tablename__");
    KeptTree tree;
    std::vector<py::object> order{base};
    const bool walked = walk_subclasses(
        base, [](const py::object& current) { return Py_TYPE(current.ptr()) == &PyType_Type; },
        [&](py::handle cls) {
            order.push_back(py::reinterpret_borrow<py::object>(cls));
            return true;
        });
    if (!walked) return tree;
    for (const py::object& cls : order) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (Py_TYPE(cls.ptr()) != &PyType_Type || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return tree;
        if (_PyType_Lookup(type, subclasses_name) != nullptr) return tree;
        PyObject* table = _PyType_Lookup(type, table_name);  // also gives the class a version tag
        if (table != nullptr && Py_TYPE(table)->tp_descr_get != nullptr) return tree;
    }
    for (const py::object& cls : order) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return KeptTree{};
        KeptClass kept;
        kept.ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(cls.ptr(), nullptr));
        if (!kept.ref) throw py::error_already_set();
        kept.type = type;
        kept.version = type->tp_version_tag;
        kept.subclasses = type->tp_subclasses;
        if (kept.subclasses != nullptr) {
            if (!PyDict_CheckExact(kept.subclasses)) return KeptTree{};
            kept.subclasses_version = dict_version(kept.subclasses);
        }
        tree.classes.push_back(std::move(kept));
    }
    tree.valid = true;
    return tree;
}
#endif

py::object walk_for_model(const py::object& wanted, const py::object& base);

py::object obtain_model_by_name(const py::object& model_name) {
    // A value that is not text fails here, as str.lower would.
    py::object wanted = model_name.attr(KS("lower"))();
    py::object base = LOADED_MODULE("corvane_framework.orm").attr(KS("SQLModel"));
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_CheckExact(wanted.ptr()) && model_lookup_direct()) {
        KeptTree& tree = kept_tree();
        if (!tree_unchanged(tree, base)) {
            tree = walked_tree(base);
            if (!tree_unchanged(tree, base)) tree.valid = false;
        }
        if (tree.valid) {
            PyObject* position = PyDict_GetItemWithError(tree.found.ptr(), wanted.ptr());
            if (position == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (position != nullptr) {
                const long at = PyLong_AsLong(position);
                if (at < 0) return py::none();
                return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(tree.classes[at].type));
            }
            py::object model = walk_for_model(wanted, base);
            // Kept only while the walk changed nothing it read (a name's lower() runs Python code).
            if (tree_unchanged(tree, base)) {
                long at = -1;
                for (std::size_t i = 0; i < tree.classes.size(); ++i)
                    if (reinterpret_cast<PyObject*>(tree.classes[i].type) == model.ptr()) at = static_cast<long>(i);
                // Names come from sentences: the kept answers are bounded, started afresh when full.
                if (PyDict_GET_SIZE(tree.found.ptr()) >= kKeptNames) PyDict_Clear(tree.found.ptr());
                if (at >= 0 || model.is_none()) tree.found[wanted] = py::int_(at);
            }
            return model;
        }
    }
#endif
    return walk_for_model(wanted, base);
}

py::object walk_for_model(const py::object& wanted, const py::object& base) {
    std::string_view wanted_ascii;
    // str.lower of a str (a subclass's own lower may give anything) compared through Python otherwise.
    const bool wanted_is_ascii = ascii_view(wanted.ptr(), wanted_ascii);

    static PyObject* name_name = PyUnicode_InternFromString("__name__");
    py::object found = py::none();
    walk_subclasses(
        base, [](const py::object&) { return true; },
        [&](py::handle cls) {
            py::object class_name = py::reinterpret_steal<py::object>(PyObject_GetAttr(cls.ptr(), name_name));
            if (!class_name) throw py::error_already_set();
            if (lowered_equals(class_name, wanted, wanted_ascii, wanted_is_ascii) ||
                table_name_matches(cls, wanted, wanted_ascii, wanted_is_ascii)) {
                found = py::reinterpret_borrow<py::object>(cls);
                return false;
            }
            return true;
        });
    return found;
}

}  // namespace

void bind_model_lookup(pybind11::module_& m) {
    m.def("dw_obtain_model_by_name", &obtain_model_by_name, py::arg("model_name"),
          "The ORM model class (any subclass of SQLModel) whose class name or __tablename__ "
          "equals model_name, ignoring case; None when there is none.");
    // False: every lookup walks the class tree (none is answered from the tree as last walked).
    m.attr(KS("_model_lookup_direct")) = py::bool_(true);
}

}  // namespace kestrum::tamberl
