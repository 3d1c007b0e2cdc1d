// A new record of a mapped model class written directly, as its constructor cls(**fields) writes it (see
// direct_record below for when it applies).
#include "kestrum/native/direct_record.hpp"

#include <vector>

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace record_making {

// The pieces of a new record's construction as they were when the calling module loaded: SQLModel's
// __init__ (the models' own constructor under SQLAlchemy's instrumented one), FieldInfo.get_default with
// its unset marker, SQLAlchemy's init hook of a mapper, its instrumented attribute and scalar attribute
// classes, its NO_VALUE and DONT_SET markers, and its listener collections with the way they are walked.
// While a model class is built of these alone, direct_record writes what that constructor would write.
struct LoadedConstruction {
    PyObject* model_init = nullptr;
    PyObject* get_default = nullptr;
    PyObject* unset = nullptr;
    PyObject* event_on_init = nullptr;
    PyObject* instrumented_attribute = nullptr;
    PyObject* scalar_impl = nullptr;
    PyObject* no_value = nullptr;
    PyObject* dont_set = nullptr;
    PyObject* empty_listener = nullptr;       // SQLAlchemy's listener collection of an unlistened event
    PyObject* empty_listener_bool = nullptr;  // and its __bool__ (the truth of its class-level listeners)
    PyObject* deque = nullptr;                // collections.deque, the container of those
    PyObject* empty_listener_iter = nullptr;  // _EmptyListener.__iter__ (its class-level listeners)
    PyObject* listener_collection = nullptr;  // the collection of an event listened on one attribute
    PyObject* listener_collection_iter = nullptr;  // and its __iter__ (class-level listeners, then its own)
    PyObject* passive_return_no_value = nullptr;   // the flag a set with active history reads the old value by
};

// A function's text attribute (its __qualname__, or its globals' __name__ for `module`) compared with `text`.
bool function_named(PyObject* fn, const char* qualname, const char* module) {
    if (!PyFunction_Check(fn)) return false;
    PyObject* own = reinterpret_cast<PyFunctionObject*>(fn)->func_qualname;
    if (own == nullptr || !PyUnicode_Check(own) || PyUnicode_CompareWithASCIIString(own, qualname) != 0) return false;
    PyObject* globals = PyFunction_GET_GLOBALS(fn);
    PyObject* name = globals != nullptr && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
    return name != nullptr && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, module) == 0;
}

LoadedConstruction& loaded_construction() {
    static LoadedConstruction kept;  // references held for the process
    return kept;
}

void remember_loaded_construction() {
    try {
        py::module_ orm = native::loaded_module("corvane_framework.orm");
        py::object model = orm.attr(KS("SQLModel")), field_info = orm.attr(KS("FieldInfo"));
        py::object model_init = model.attr(KS("__dict__"))["__init__"];
        py::object get_default = field_info.attr(KS("__dict__"))["get_default"];
        // The host's own constructor and default reader (a replacement is called, never written here).
        if (!function_named(model_init.ptr(), "SQLModel.__init__", "corvane_framework.orm") ||
            !function_named(get_default.ptr(), "FieldInfo.get_default", "corvane_framework.orm"))
            return;
        LoadedConstruction kept;
        kept.model_init = model_init.release().ptr();
        kept.get_default = get_default.release().ptr();
        kept.unset = py::object(orm.attr(KS("_UNSET"))).release().ptr();
        kept.event_on_init = py::object(py::module_::import("sqlalchemy.orm.mapper").attr(KS("_event_on_init"))).release().ptr();
        py::module_ attributes = py::module_::import("sqlalchemy.orm.attributes");
        kept.instrumented_attribute = py::object(attributes.attr(KS("InstrumentedAttribute"))).release().ptr();
        kept.scalar_impl = py::object(attributes.attr(KS("_ScalarAttributeImpl"))).release().ptr();
        kept.no_value = py::object(attributes.attr(KS("NO_VALUE"))).release().ptr();
        kept.dont_set = py::object(py::module_::import("sqlalchemy.orm.base").attr(KS("DONT_SET"))).release().ptr();
        kept.passive_return_no_value =
            py::object(py::module_::import("sqlalchemy.orm.base").attr(KS("PASSIVE_RETURN_NO_VALUE"))).release().ptr();
        py::object empty_listener = py::module_::import("sqlalchemy.event.attr").attr(KS("_EmptyListener"));
        kept.empty_listener_bool = py::object(empty_listener.attr(KS("__dict__"))[KS("__bool__")]).release().ptr();
        kept.empty_listener_iter = py::object(empty_listener.attr(KS("__dict__"))[KS("__iter__")]).release().ptr();
        kept.empty_listener = empty_listener.release().ptr();
        py::object collection = py::module_::import("sqlalchemy.event.attr").attr(KS("_ListenerCollection"));
        PyObject* collection_iter = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(collection.ptr()), KS("__iter__").ptr());
        if (collection_iter == nullptr) return;
        Py_INCREF(collection_iter);
        kept.listener_collection_iter = collection_iter;
        kept.listener_collection = collection.release().ptr();
        kept.deque = py::object(py::module_::import("collections").attr(KS("deque"))).release().ptr();
        loaded_construction() = kept;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // without them every record is made by its class
    }
}

PyObject* class_member(PyObject* cls, py::handle member) {
    return PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, member.ptr());
}

// An attribute, or an empty object where it has none (the error cleared).
py::object attr_or_null(PyObject* owner, py::handle member) {
    PyObject* value = PyObject_GetAttr(owner, member.ptr());
    if (value == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(value);
}

// A field of a new record and the value it gets (empty: its default, computed when the record is made from
// the field's default and default factory as read when it was checked).
struct RecordSet {
    PyObject* name;
    py::object value;
    py::object default_value, factory, primary_key;
    py::object on_set, impl;  // a field whose set listeners are the model's validators: those listeners
    bool active_history = false;  // its old value read as its set reads it (through its implementation)
};

// Whether a scalar attribute's set listener collection has a listener, as the scalar set sees it: an empty
// collection's truth is that of its class-level listeners (a plain container's, read here). -1 on error.
int set_listened(const LoadedConstruction& k, PyObject* on_set) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(on_set)) == k.empty_listener &&
        _PyType_Lookup(Py_TYPE(on_set), KS("__bool__").ptr()) == k.empty_listener_bool) {
        py::object parents = attr_or_null(on_set, KS("parent_listeners"));
        if (parents && (PyList_CheckExact(parents.ptr()) || PyTuple_CheckExact(parents.ptr()) ||
                        reinterpret_cast<PyObject*>(Py_TYPE(parents.ptr())) == k.deque))
            return PyObject_IsTrue(parents.ptr());
    }
    return PyObject_IsTrue(on_set);
}

// Whether a set listener is one SQLAlchemy's validates hook registered for a model's validator: the event
// system's wrapper of the hook's set function (the validator called with the record, key and value).
bool validator_listener(PyObject* fn) {
    if (!function_named(fn, "AttributeEvents._listen.<locals>.wrap", "sqlalchemy.orm.events")) return false;
    PyObject* code = PyFunction_GET_CODE(fn);
    PyObject* closure = PyFunction_GET_CLOSURE(fn);
    if (code == nullptr || closure == nullptr || !PyTuple_Check(closure)) return false;
    PyObject* free_names = PyObject_GetAttrString(code, "co_freevars");
    if (free_names == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object names = py::reinterpret_steal<py::object>(free_names);
    if (!PyTuple_Check(names.ptr()) || PyTuple_GET_SIZE(names.ptr()) != PyTuple_GET_SIZE(closure)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
        PyObject* n = PyTuple_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_Check(n) || PyUnicode_CompareWithASCIIString(n, "fn") != 0) continue;
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        if (!PyCell_Check(cell)) return false;
        PyObject* inner = PyCell_GET(cell);
        return inner != nullptr && function_named(inner, "_validator_events.<locals>.set_", "sqlalchemy.orm.util");
    }
    return false;
}

// The listeners of a listener collection (an attribute's set, a class's init) in the order they are called
// (its class-level listeners, then its own), read from the containers they are kept in: false when the
// collection is not one of SQLAlchemy's two kinds walked as loaded.
bool set_listeners(const LoadedConstruction& k, PyObject* on_set, std::vector<py::object>& out) {
    out.clear();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(on_set));
    std::vector<const char*> parts;
    if (type == k.empty_listener && _PyType_Lookup(Py_TYPE(on_set), KS("__iter__").ptr()) == k.empty_listener_iter) {
        parts = {"parent_listeners"};
    } else if (k.listener_collection != nullptr && type == k.listener_collection &&
               _PyType_Lookup(Py_TYPE(on_set), KS("__iter__").ptr()) == k.listener_collection_iter) {
        parts = {"parent_listeners", "listeners"};
    } else {
        return false;
    }
    for (const char* part : parts) {
        py::object container = attr_or_null(on_set, py::handle(native::interned(part)));
        if (!container || reinterpret_cast<PyObject*>(Py_TYPE(container.ptr())) != k.deque) return false;
        for (py::handle fn : container) out.push_back(py::reinterpret_borrow<py::object>(fn));
    }
    return true;
}

// A set listener collection read for a record made directly: 0 with no listener, 1 when its listeners are
// all the model's validators (the record's set calls them), -1 otherwise (the class makes the record).
int validated_set(const LoadedConstruction& k, PyObject* on_set) {
    int listened = set_listened(k, on_set);
    if (listened < 0) throw py::error_already_set();
    if (listened == 0) return 0;
    std::vector<py::object> fns;
    if (!set_listeners(k, on_set, fns) || fns.empty()) return -1;
    for (const py::object& fn : fns)
        if (!validator_listener(fn.ptr())) return -1;
    return 1;
}

// What checked_fields found of the fields of one model class, kept for the next record of that class:
// the class, its manager, model_fields and relationships dicts (held), the class's type version (which
// any change of its attributes or its bases' renews), and for each field in model_fields order its name
// and FieldInfo, its instrumented attribute, the attribute's scalar implementation (whose dispatch, key
// and modified-events flag SQLAlchemy sets once, when it makes it) and its set listener collection.
// kept_fields_apply gives the same sets while all of these are the same objects and the class's version
// the same, reading again each call what an event registration or a default's replacement changes: the
// attribute's implementation, the set listener collection of its dispatch and its listeners, the
// dispatch's active history, each default and get_default. One
// class kept (another class replaces it); off through the calling module's `_kept_record_fields`.
struct KeptField {
    py::object name, info, attr, impl, dispatch, on_set;
};

struct KeptFields {
    py::object cls, manager, model_fields, relationships;
    unsigned int type_version = 0;
    std::vector<KeptField> fields;
};

KeptFields& kept_fields() {
    static KeptFields* kept = new KeptFields();  // held for the process (never destroyed after Python)
    return *kept;
}

bool valid_version(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
}

// The default-read checks of a field with no value given (see direct_record): false when its default is
// not read by FieldInfo.get_default as loaded; `skip` when the field is left unset.
bool default_read(const LoadedConstruction& k, PyObject* info, bool& skip, RecordSet& read) {
    skip = false;
    PyObject* get_default_name = KS("get_default").ptr();
    PyObject** info_dict = _PyObject_GetDictPtr(info);
    if (info_dict != nullptr && *info_dict != nullptr && PyDict_Contains(*info_dict, get_default_name) != 0)
        return false;
    py::object default_value = attr_or_null(info, KS("default"));
    py::object factory = attr_or_null(info, KS("default_factory"));
    py::object primary_key = attr_or_null(info, KS("primary_key"));
    if (!default_value || !factory || !primary_key) return false;
    if (default_value.ptr() == k.unset && factory.is_none()) skip = true;
    // A primary key whose default is None is left unset: its attribute is not touched.
    if (factory.is_none() && default_value.is_none() && py::bool_(primary_key)) skip = true;
    read.default_value = std::move(default_value);
    read.factory = std::move(factory);
    read.primary_key = std::move(primary_key);
    return true;
}

// The set listener and active-history checks of a kept field, read again: true while its set has no
// listener but the model's validators (`validated` when it has those); `active` when its dispatch's
// active history is on (True), false when it is off (False, the dispatch's own or its class's).
bool kept_field_listeners(const LoadedConstruction& k, const KeptField& f, bool& validated, bool& active_history) {
    py::object on_set = attr_or_null(f.dispatch.ptr(), KS("set"));
    if (!on_set || !on_set.is(f.on_set)) return false;
    py::object active = attr_or_null(f.dispatch.ptr(), KS("_active_history"));
    if (!active || (active.ptr() != Py_False && active.ptr() != Py_True)) return false;
    active_history = active.ptr() == Py_True;
    int listened = validated_set(k, on_set.ptr());
    validated = listened == 1;
    return listened >= 0;
}

// The value a record is given for a field (`given`), or, when it is given none, the field's default read
// into `set` (`skip` when the field is left unset): false when the field keeps the record from being
// written directly.
bool given_or_default(const LoadedConstruction& k, const py::dict& fields, PyObject* name, PyObject* info,
                      PyObject*& given, RecordSet& set, bool& skip) {
    given = PyDict_GetItemWithError(fields.ptr(), name);
    if (given == nullptr && PyErr_Occurred()) throw py::error_already_set();
    skip = false;
    if (given != nullptr) return true;
    if (_PyType_Lookup(Py_TYPE(info), KS("get_default").ptr()) != k.get_default) return false;
    return default_read(k, info, skip, set);
}

// The sets of a record of the kept class (see KeptFields), or false when it is not the kept class or one
// of its kept pieces is no longer the one kept (checked_fields then checks all again).
bool kept_fields_apply(const py::object& cls, const py::object& manager, const py::object& model_fields,
                       const py::object& relationships, const py::dict& fields, std::vector<RecordSet>& sets,
                       PyObject* switches) {
    if (switches == nullptr || !native::switch_on(switches, KS("_kept_record_fields").ptr(), false))
        return false;
    const LoadedConstruction& k = loaded_construction();
    const KeptFields& kept = kept_fields();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!kept.cls || !kept.cls.is(cls) || !kept.manager.is(manager) || !kept.model_fields.is(model_fields) ||
        !kept.relationships.is(relationships) || !valid_version(type) || type->tp_version_tag != kept.type_version ||
        PyDict_GET_SIZE(model_fields.ptr()) != Py_ssize_t(kept.fields.size()))
        return false;
    Py_ssize_t pos = 0;
    PyObject *name, *info;
    std::size_t i = 0;
    while (PyDict_Next(model_fields.ptr(), &pos, &name, &info)) {
        if (i >= kept.fields.size()) return false;
        const KeptField& f = kept.fields[i++];
        if (name != f.name.ptr() || info != f.info.ptr()) return false;
        PyObject* given = nullptr;
        RecordSet set{name, py::object()};
        bool skip = false;
        if (!given_or_default(k, fields, name, info, given, set, skip)) return false;
        if (skip) continue;
        if (!f.attr) return false;  // kept as left unset, now given a value
        PyObject* attr = PyDict_GetItemWithError(manager.ptr(), name);
        if (attr != f.attr.ptr()) {
            if (attr == nullptr && PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        PyObject* impl = PyObject_GetAttr(attr, KS("impl").ptr());
        if (impl == nullptr) {
            PyErr_Clear();
            return false;
        }
        bool same_impl = impl == f.impl.ptr();
        Py_DECREF(impl);
        bool validated = false, active_history = false;
        if (!same_impl || !kept_field_listeners(k, f, validated, active_history)) return false;
        if (validated || active_history) set.impl = f.impl;
        if (validated) set.on_set = f.on_set;
        set.active_history = active_history;
        if (given != nullptr) set.value = py::reinterpret_borrow<py::object>(given);
        sets.push_back(std::move(set));
    }
    if (i != kept.fields.size()) return false;
    return true;
}

// The sets of a record of `cls` (see direct_record), every field checked: false when a field keeps the
// record from being written directly. What it found is kept for the next record (see KeptFields).
bool checked_fields(const py::object& cls, const py::object& manager, const py::object& model_fields,
                    const py::object& relationships, const py::dict& fields, std::vector<RecordSet>& sets) {
    sets.clear();  // what a kept_fields_apply that gave up left
    const LoadedConstruction& k = loaded_construction();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* manager_ptr = manager.ptr();
    KeptFields found;
    bool keepable = valid_version(type);
    Py_ssize_t pos = 0;
    PyObject *name, *info;
    while (PyDict_Next(model_fields.ptr(), &pos, &name, &info)) {
        if (!PyUnicode_CheckExact(name)) return false;
        KeptField kept_field{py::reinterpret_borrow<py::object>(name), py::reinterpret_borrow<py::object>(info),
                             py::object(), py::object(), py::object(), py::object()};
        PyObject* given = nullptr;
        RecordSet set{name, py::object()};
        bool skip = false;
        if (!given_or_default(k, fields, name, info, given, set, skip)) return false;
        if (skip) {
            // Left unset: kept without its attribute (a record given its value checks all again).
            found.fields.push_back(std::move(kept_field));
            continue;
        }
        PyObject* attr = PyDict_GetItemWithError(manager_ptr, name);
        if (attr == nullptr) {
            PyErr_Clear();
            return false;
        }
        if (reinterpret_cast<PyObject*>(Py_TYPE(attr)) != k.instrumented_attribute ||
            _PyType_Lookup(type, name) != attr)
            return false;
        py::object impl = attr_or_null(attr, KS("impl"));
        if (!impl || reinterpret_cast<PyObject*>(Py_TYPE(impl.ptr())) != k.scalar_impl) return false;
        py::object impl_dispatch = attr_or_null(impl.ptr(), KS("dispatch"));
        if (!impl_dispatch) return false;
        py::object on_set = attr_or_null(impl_dispatch.ptr(), KS("set"));
        py::object active = attr_or_null(impl_dispatch.ptr(), KS("_active_history"));
        py::object modified_events = attr_or_null(impl.ptr(), KS("send_modified_events"));
        py::object key = attr_or_null(impl.ptr(), KS("key"));
        if (!on_set || !active) return false;
        int listened = validated_set(k, on_set.ptr());
        if (listened < 0 || (active.ptr() != Py_False && active.ptr() != Py_True) || !modified_events ||
            modified_events.ptr() != Py_True || !key || !py::reinterpret_borrow<py::object>(name).equal(key))
            return false;
        set.active_history = active.ptr() == Py_True;
        if (listened == 1 || set.active_history) set.impl = impl;
        if (listened == 1) set.on_set = on_set;
        if (keepable) {
            kept_field.attr = py::reinterpret_borrow<py::object>(attr);
            kept_field.impl = impl;
            kept_field.dispatch = impl_dispatch;
            kept_field.on_set = on_set;
            found.fields.push_back(std::move(kept_field));
        }
        if (given != nullptr) set.value = py::reinterpret_borrow<py::object>(given);
        sets.push_back(std::move(set));
    }
    if (keepable) {
        found.cls = cls;
        found.manager = manager;
        found.model_fields = model_fields;
        found.relationships = relationships;
        found.type_version = type->tp_version_tag;
        kept_fields() = std::move(found);
    }
    return true;
}

// A new record of the mapped model class `cls` with the keyword values `fields`, as cls(**fields) makes
// it: the instance and its state as SQLAlchemy's instrumented constructor makes them, its init hooks
// fired, then every field as SQLModel's __init__ sets it (the given value, else the field's default; a
// primary key without one left unset), each value stored as a scalar attribute's set stores it on a new
// record (its committed value NO_VALUE, the record marked modified). Written directly only while that
// is all cls(**fields) would do: the class's constructor and instance creation are the instrumented
// one over SQLModel's __init__ as loaded, the only init hook is the mapper's, every field is a plain
// scalar attribute with no set listener but the model's validators (called as the set calls them, the
// value they give stored; an attribute with active history has its old value read as the set reads it),
// every field's default is read by
// FieldInfo.get_default as loaded, and no value given is a relationship. An empty object otherwise
// (the caller then calls the class).
py::object direct_record(const py::object& cls, const py::dict& fields, PyObject* switches) {
    const LoadedConstruction& k = loaded_construction();
    if (k.model_init == nullptr || !PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr()) != &PyType_Type) return py::object();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return py::object();
    PyObject* manager_ptr = class_member(cls.ptr(), KS("_sa_class_manager"));
    if (manager_ptr == nullptr || !PyDict_Check(manager_ptr)) return py::object();
    py::object manager = py::reinterpret_borrow<py::object>(manager_ptr);
    py::object class_of = attr_or_null(manager_ptr, KS("class_"));
    py::object new_init = attr_or_null(manager_ptr, KS("new_init"));
    py::object original_init = attr_or_null(manager_ptr, KS("original_init"));
    if (!class_of || !class_of.is(cls) || !new_init || !original_init || original_init.ptr() != k.model_init ||
        class_member(cls.ptr(), KS("__init__")) != new_init.ptr())
        return py::object();
    py::object init_calls = attr_or_null(new_init.ptr(), KS("_sa_original_init"));
    if (!init_calls || init_calls.ptr() != k.model_init) return py::object();
    py::object dispatch = attr_or_null(manager_ptr, KS("dispatch"));
    if (!dispatch) return py::object();
    py::object init_hooks = attr_or_null(dispatch.ptr(), KS("init"));
    if (!init_hooks) return py::object();
    {
        // Its listeners read from their containers where it is one of SQLAlchemy's two collections as
        // loaded, else as iterating it gives them.
        std::vector<py::object> hooks;
        if (!set_listeners(k, init_hooks.ptr(), hooks))
            for (py::handle hook : init_hooks) hooks.push_back(py::reinterpret_borrow<py::object>(hook));
        if (hooks.size() != 1 || hooks[0].ptr() != k.event_on_init) return py::object();
    }
    py::object model_fields = attr_or_null(cls.ptr(), KS("model_fields"));
    py::object relationships = attr_or_null(cls.ptr(), KS("__sqlmodel_relationships__"));
    if (!model_fields || !PyDict_CheckExact(model_fields.ptr()) || !relationships ||
        !PyDict_CheckExact(relationships.ptr()))
        return py::object();
    {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(fields.ptr(), &pos, &key, &value))
            if (PyDict_Contains(relationships.ptr(), key) != 0) return py::object();
    }
    // The fields and the values they get, checked and computed before the record is made.
    std::vector<RecordSet> sets;
    if (!kept_fields_apply(cls, manager, model_fields, relationships, fields, sets, switches) &&
        !checked_fields(cls, manager, model_fields, relationships, fields, sets))
        return py::object();
    PyObject* empty_args = PyTuple_New(0);
    if (empty_args == nullptr) throw py::error_already_set();
    py::object no_args = py::reinterpret_steal<py::object>(empty_args);
    PyObject* made = type->tp_new(type, no_args.ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    py::object instance = py::reinterpret_steal<py::object>(made);
    py::object state = manager.attr(KS("_new_state_if_none"))(instance);
    if (state.is_none() || state.ptr() == Py_False) return py::object();  // cannot be: a new instance has none
    py::dict kwargs(fields);  // the constructor's own keyword dict
    init_hooks(state, no_args, kwargs);
    try {
        PyObject** dict_slot = _PyObject_GetDictPtr(instance.ptr());
        if (dict_slot == nullptr || *dict_slot == nullptr) throw py::type_error("a mapped record has no __dict__");
        PyObject* dict = *dict_slot;
        py::object committed = state.attr(KS("committed_state"));
        py::object last_known = state.attr(KS("_last_known_values"));
        bool marked = false;
        for (RecordSet& s : sets) {
            py::object value = s.value;
            if (!value) {
                if (!s.factory.is_none()) {
                    value = s.factory();
                } else {
                    value = s.default_value.ptr() == k.unset ? py::object(py::none()) : s.default_value;
                }
                if (value.is_none() && py::bool_(s.primary_key)) continue;
            }
            if (value.ptr() == k.dont_set) continue;
            py::object old;
            if (s.active_history) {
                // As the set reads it with active history on: through the attribute's implementation.
                old = s.impl.attr(KS("get"))(state, py::handle(dict), py::handle(k.passive_return_no_value));
            } else {
                PyObject* previous = PyDict_GetItemWithError(dict, s.name);
                if (previous == nullptr && PyErr_Occurred()) throw py::error_already_set();
                old = py::reinterpret_borrow<py::object>(previous != nullptr ? previous : k.no_value);
            }
            if (s.on_set) {
                // The value the model's validators give, each called as the scalar set calls its listeners.
                py::object token = s.impl.attr(KS("_replace_token"));
                for (py::handle fn : py::iter(s.on_set)) value = py::reinterpret_borrow<py::object>(fn)(state, value, old, token);
            }
            if (PyDict_Contains(committed.ptr(), s.name) == 0) {
                if (PyObject_SetItem(committed.ptr(), s.name, old.ptr()) < 0) throw py::error_already_set();
            }
            if (!last_known.is_none() && last_known.contains(py::reinterpret_borrow<py::object>(s.name)))
                last_known[py::reinterpret_borrow<py::object>(s.name)] = py::reinterpret_borrow<py::object>(k.no_value);
            if (!marked) {
                state.attr(KS("modified")) = py::bool_(true);
                marked = true;
            }
            if (PyDict_SetItem(dict, s.name, value.ptr()) < 0) throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        // As SQLAlchemy's constructor: the init failure hooks fire, the error reaches the caller.
        dispatch.attr(KS("init_failure"))(state, no_args, kwargs);
        throw;
    }
    return instance;
}

}  // namespace record_making

void remember_loaded_construction() { record_making::remember_loaded_construction(); }

bool construction_remembered() { return record_making::loaded_construction().model_init != nullptr; }

py::object direct_record(const py::object& cls, const py::dict& fields, PyObject* switches) {
    return record_making::direct_record(cls, fields, switches);
}

}  // namespace kestrum::native
