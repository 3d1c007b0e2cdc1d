// The SRO sentence schema record and its element models: made at load as real pydantic models and a
// real dataclass; their copy, text form and stored JSON form are ours.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "ostrin.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::ostrin {

// At module load, bind_records builds pydantic element classes and a sentence record dataclass,
// and attaches native functions to them. A record goes out as printable text or as JSON, where
// elements become tagged dicts that from_json_str turns back into instances. Shortcuts write an
// element's dump, its text form and plain JSON without calling pydantic or the json module. Each
// first checks that the Python code it stands in for is still the expected one, and otherwise
// falls back to that code. These checks rely on references remembered at load, so bind_records has
// to run before the shortcuts can apply.
void bind_deduplicate(py::module_& m);

namespace {

// The order is a contract: record_copy passes the values positionally in this order, and
// bind_records builds the constructor from the same table. bind_records also picks types and
// defaults by index, so moving a name means adjusting the index tests there.
const char* const kRecordFields[16] = {
    "nl_sentence_text",
    "sentence_schema_subjects",
    "sentence_schema_relations",
    "sentence_schema_objects",
    "sentence_schema_attributes",
    "sentence_schema_orders",
    "sentence_schema_groups",
    "sentence_executable_command",
    "sentence_executable_command_type",
    "sentence_executable_command_any_clause_labels",
    "sentence_action_to_execute",
    "sentence_action_specifics",
    "sentence_db_connector_entities",
    "sentence_schema_unmatched_svo_terms",
    "sentence_schema_modifier_consumed_svo_terms",
    "SRO_to_SVO_match_probability",
};

// Stored JSON member order: the two term lists come right after the attributes.
const char* const kJsonConverted[9] = {
    "nl_sentence_text",         "sentence_schema_subjects",
    "sentence_schema_relations", "sentence_schema_objects",
    "sentence_schema_attributes", "sentence_schema_unmatched_svo_terms",
    "sentence_schema_modifier_consumed_svo_terms", "sentence_schema_orders",
    "sentence_schema_groups",
};
const char* const kJsonUnchanged[7] = {
    "sentence_executable_command",
    "sentence_executable_command_type",
    "sentence_executable_command_any_clause_labels",
    "sentence_action_to_execute",
    "sentence_action_specifics",
    "sentence_db_connector_entities",
    "SRO_to_SVO_match_probability",
};

// A pybind11 function object is a builtin and does not bind self when found on a class. The
// instance method wrapper adds that binding; without it record.copy() would call the function with
// no argument.
py::object method(py::cpp_function f) {
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

// The subject and object classes derive from schema_entity_type_class, so three entries are enough
// to recognise them too. The result is a tuple because isinstance accepts one directly.
py::object element_bases() {
    return py::make_tuple(name("schema_entity_type_class"), name("schema_attribute_class"),
                          name("schema_relation_class"));
}

// isinstance can run Python code and fail, which shows as -1. That is raised here instead of being
// read as a yes or a no.
bool is_element(py::handle value, const py::object& bases) {
    int r = PyObject_IsInstance(value.ptr(), bases.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// How an element model's fields are dumped directly: a text, a float, a list of plain items.
enum class DumpKind { kText, kFloat, kList };

// A model class whose model_dump is pydantic's own with nothing of the class's own in the way: no
// config, no serializers or computed fields, every field a plain str, float or list with nothing excluded. Its
// fields (names held) in their order, for the class's fields and serializer as they were read.
struct DirectDump {
    // Holding the three objects makes comparing them by address meaningful: while an entry lives,
    // no new class or dict can appear at the same address and be mistaken for it.
    PyObject* cls = nullptr;         // held
    PyObject* fields = nullptr;      // the class's __pydantic_fields__ (held)
    PyObject* serializer = nullptr;  // the class's __pydantic_serializer__ (held)
    bool direct = false;
    std::vector<std::pair<PyObject*, DumpKind>> kinds;  // names held
};

// The class's entry of the direct dumps (at most 8 classes, then all read anew), or nullptr when its
// dump must go through model_dump.
const DirectDump* direct_dump_of(PyTypeObject* type) {
    // The vector is allocated once and never destroyed, so no destructor touches Python references
    // while the process is shutting down.
    static std::vector<DirectDump>* kept = new std::vector<DirectDump>();
    static PyObject* own_dump = nullptr;  // BaseModel.model_dump (held)
    PyObject* type_dict = type->tp_dict;
    if (type_dict == nullptr) return nullptr;
    // The class's own dict is read, not its bases', so a class without its own fields and
    // serializer entries is sent to model_dump. Both results are borrowed.
    PyObject* fields = PyDict_GetItemWithError(type_dict, KS("__pydantic_fields__").ptr());
    PyObject* serializer = fields ? PyDict_GetItemWithError(type_dict, KS("__pydantic_serializer__").ptr()) : nullptr;
    if (fields == nullptr || serializer == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    if (own_dump == nullptr) {
        py::object base = native::loaded_module("pydantic.main").attr(KS("BaseModel"));
        PyObject* dump = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(base.ptr()), KS("model_dump").ptr());
        if (dump == nullptr) return nullptr;
        Py_INCREF(dump);
        own_dump = dump;
    }
    // The lookup follows the class's inheritance order, so an override of model_dump in the class
    // or in a base gives a different object and rules out the shortcut.
    if (_PyType_Lookup(type, KS("model_dump").ptr()) != own_dump) return nullptr;
    // Fields and serializer are part of the key because a model can be rebuilt in place. The class
    // then keeps its address but has new objects here, the old entry no longer matches, and the
    // class is examined again.
    for (const DirectDump& entry : *kept) {
        if (entry.cls == reinterpret_cast<PyObject*>(type) && entry.fields == fields && entry.serializer == serializer)
            return entry.direct ? &entry : nullptr;
    }
    // A class that fails the tests is kept as well, with direct false, so the attribute reads
    // below are not repeated for each of its instances.
    DirectDump made;
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
    auto empty = [](const py::object& v) { return !native::truthy(v); };
    py::object decorators = cls.attr(KS("__pydantic_decorators__"));
    // A config or decorator can change what model_dump returns, for example through a field
    // serializer, so one non-empty entry is enough to give up the direct path.
    made.direct = PyDict_CheckExact(fields) && empty(cls.attr(KS("model_config"))) &&
                  empty(decorators.attr(KS("field_serializers"))) && empty(decorators.attr(KS("model_serializers"))) &&
                  empty(decorators.attr(KS("computed_fields"))) && empty(cls.attr(KS("__pydantic_computed_fields__")));
    if (made.direct) {
        PyObject* str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
        PyObject* float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
        PyObject* list_t = reinterpret_cast<PyObject*>(&PyList_Type);
        PyObject *key, *info;
        Py_ssize_t at = 0;
        while (made.direct && PyDict_Next(fields, &at, &key, &info)) {
            py::handle field(info);
            py::object annotation = field.attr(KS("annotation"));
            py::object excluded = field.attr(KS("exclude"));
            // Nothing excluded, not even conditionally, and no annotations of its own (a serializer among them).
            if (!PyUnicode_CheckExact(key) || !(excluded.is_none() || excluded.ptr() == Py_False) ||
                !field.attr(KS("exclude_if")).is_none() || native::truthy(field.attr(KS("metadata")))) {
                made.direct = false;
                break;
            }
            DumpKind kind;
            // Annotations are compared by identity with the builtin types. A field annotated list
            // is accepted, while list[str] or an optional str is a different object and sends the
            // whole class to model_dump.
            if (annotation.ptr() == str_t) kind = DumpKind::kText;
            else if (annotation.ptr() == float_t) kind = DumpKind::kFloat;
            else if (annotation.ptr() == list_t) kind = DumpKind::kList;
            else {
                made.direct = false;
                break;
            }
            // PyDict_Next lends the key, so it gets a reference of its own here. The clearing loop
            // below gives it back, including for classes that were found not direct after some
            // names had been added.
            Py_INCREF(key);
            made.kinds.emplace_back(key, kind);
        }
    }
    // With eight entries kept, a ninth class first empties the list and then becomes its single
    // entry. References are released by hand because DirectDump has no destructor that would do
    // it.
    if (kept->size() >= 8) {
        for (DirectDump& entry : *kept) {
            for (auto& [n, k] : entry.kinds) Py_DECREF(n);
            Py_DECREF(entry.cls);
            Py_DECREF(entry.fields);
            Py_DECREF(entry.serializer);
        }
        kept->clear();
    }
    made.cls = cls.inc_ref().ptr();
    Py_INCREF(fields);
    made.fields = fields;
    Py_INCREF(serializer);
    made.serializer = serializer;
    kept->push_back(std::move(made));
    return kept->back().direct ? &kept->back() : nullptr;
}

// A list item model_dump gives back equal, of the same types: an exact text, integer or float, a boolean,
// None, or an exact tuple or list of such items (a few levels deep).
bool plain_item(PyObject* item, int depth = 0) {
    if (item == Py_None || PyUnicode_CheckExact(item) || PyLong_CheckExact(item) || PyFloat_CheckExact(item) ||
        PyBool_Check(item))
        return true;
    // Scalars pass at any depth, but a container is refused from depth 4 on. An item [[[[1]]]]
    // passes, since its lists sit at depths 0 to 3 and the 1 at depth 4; one more level fails. The
    // limit also ends the walk for a list that contains itself.
    if (depth >= 4 || !(PyTuple_CheckExact(item) || PyList_CheckExact(item))) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(item);
    PyObject** items = PySequence_Fast_ITEMS(item);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_item(items[i], depth + 1)) return false;
    return true;
}

// value.model_dump() of an element read from its own dict while its class dumps directly (see
// direct_dump_of) and every value is of its field's type exactly (a float field's also an int; a list of
// plain items, copied: the dump is only written as JSON text, which its items give alike); an empty object
// otherwise.
py::object direct_model_dump(py::handle value) {
    const DirectDump* dump = direct_dump_of(Py_TYPE(value.ptr()));
    if (dump == nullptr) return py::object();
    PyObject** slot = _PyObject_GetDictPtr(value.ptr());
    if (slot == nullptr || *slot == nullptr || !PyDict_CheckExact(*slot)) return py::object();
    PyObject* own = *slot;
    // model_dump includes extra values beside the declared fields. They are not in the class's
    // field list, so an instance with extras, or without this attribute, is left to pydantic.
    PyObject* extra = PyObject_GetAttr(value.ptr(), KS("__pydantic_extra__").ptr());
    if (extra == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    Py_DECREF(extra);
    if (extra != Py_None) return py::object();
    py::dict out;
    // Walking the class's fields, not the instance's dict, gives the members in declaration order
    // however the attributes were set. A field missing from the instance drops the partly filled
    // dict and hands over to model_dump.
    for (const auto& [key, kind] : dump->kinds) {
        PyObject* item = PyDict_GetItemWithError(own, key);  // borrowed
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        py::object dumped;
        if (kind == DumpKind::kText) {
            // The exact check turns away None and str subclasses, which can end up in a text field
            // by plain assignment when the model does not validate it.
            if (!PyUnicode_CheckExact(item)) return py::object();
            dumped = py::reinterpret_borrow<py::object>(item);
        } else if (kind == DumpKind::kFloat) {
            // An int stays as it is in the dump (an unvalidated default such as 0).
            if (!PyFloat_CheckExact(item) && !PyLong_CheckExact(item)) return py::object();
            dumped = py::reinterpret_borrow<py::object>(item);
        } else {
            if (!PyList_CheckExact(item)) return py::object();
            const Py_ssize_t n = PyList_GET_SIZE(item);
            // The items are checked before the slice is taken, so a list holding a dict or a model
            // goes to model_dump, which converts nested models. The slice copies the outer list
            // alone; inner lists stay shared with the element.
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!plain_item(PyList_GET_ITEM(item, i))) return py::object();
            PyObject* copied = PyList_GetSlice(item, 0, n);
            if (copied == nullptr) throw py::error_already_set();
            dumped = py::reinterpret_steal<py::object>(copied);
        }
        if (PyDict_SetItem(out.ptr(), key, dumped.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// value.model_dump(), directly where direct_model_dump applies and the module's `_direct_element_dumps` is on.
py::object element_dump(py::handle value) {
    // bind_records sets this switch to true on the module. Turning it off sends each dump through
    // pydantic, which should not change the stored text.
    if (native::switch_on(PyModule_GetDict(module().ptr()), KS("_direct_element_dumps").ptr(), false)) {
        py::object dumped = direct_model_dump(value);
        if (dumped) return dumped;
    }
    return value.attr(KS("model_dump"))();
}

// Lists are converted item by item, so a group nested in a list keeps its shape. A tuple has no
// __dict__ and is returned as it is; JSON writes it as an array, and it comes back as a list.
py::object serialize_object(py::handle value, const py::object& bases) {
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(serialize_object(item, bases));
        return out;
    }
    // This test must come before the __dict__ branch: an element also has a __dict__, and its data
    // should come from the model's dump, not from its raw attributes.
    if (is_element(value, bases)) {
        py::dict out;
        // The name is taken from the value's own class, not from the base that matched. A subject
        // is stored as schema_subject_entity_type_class, which deserialize_object can look up.
        out["__class__"] = py::type::of(value).attr(KS("__name__"));
        out["data"] = element_dump(value);
        return out;
    }
    // Strings, dicts and classes are kept out, since some of them have a __dict__ too. For the
    // rest the live attribute dict itself is used, neither copied nor converted further, so it
    // should be written before the object changes.
    if (!PyUnicode_Check(value.ptr()) && !PyDict_Check(value.ptr()) && py::hasattr(value, KS("__dict__")) &&
        !PyType_Check(value.ptr())) {
        py::dict out;
        out["__class__"] = py::type::of(value).attr(KS("__name__"));
        out["data"] = value.attr(KS("__dict__"));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object deserialize_object(py::handle value, const py::dict& class_mapping) {
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(deserialize_object(item, class_mapping));
        return out;
    }
    if (PyDict_Check(value.ptr())) {
        py::dict object = py::reinterpret_borrow<py::dict>(value);
        if (object.contains("__class__")) {
            py::object class_name = object["__class__"];
            // A dict whose tag is not in the mapping is ordinary data and is returned unchanged by
            // the last line. With a known tag, missing or non-dict data is an error, so a damaged
            // element does not slip through as a plain dict.
            if (PyUnicode_Check(class_name.ptr()) && class_mapping.contains(class_name)) {
                if (!object.contains("data")) throw py::value_error("element " + std::string(py::str(class_name)) + " has no data");
                py::object data = object["data"];
                if (!PyDict_Check(data.ptr()))
                    throw py::value_error("data of element " + std::string(py::str(class_name)) + " is not an object");
                // The class is called with the stored members as keywords, so pydantic validates
                // them again and its validation error reaches the caller.
                return class_mapping[class_name](**data);
            }
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::str str_text_of(py::handle value) { return py::str(value); }

// pydantic's text form of a model as the bound BaseModel had it at load: its __str__, __repr_str__ and
// __repr_args__, and the names read on the way.
struct ModelText {
    PyObject* str_fn = nullptr;
    PyObject* repr_str = nullptr;
    PyObject* repr_args = nullptr;
    PyObject* str_name = nullptr;
    PyObject* repr_str_name = nullptr;
    PyObject* repr_args_name = nullptr;
    PyObject* fields_name = nullptr;
    PyObject* computed_name = nullptr;
    PyObject* extra_name = nullptr;
    PyObject* repr_name = nullptr;
};
ModelText* g_model_text = nullptr;  // kept for the process

void remember_model_text(const py::object& base_model) {
    auto* t = new ModelText();
    t->str_name = KS("__str__").ptr();
    t->repr_str_name = KS("__repr_str__").ptr();
    t->repr_args_name = KS("__repr_args__").ptr();
    t->fields_name = KS("__pydantic_fields__").ptr();
    t->computed_name = KS("__pydantic_computed_fields__").ptr();
    t->extra_name = KS("__pydantic_extra__").ptr();
    t->repr_name = KS("repr").ptr();
    // If BaseModel is not a class, the three functions stay null. plain_model_text then returns
    // null at its first test and the text comes from str().
    if (PyType_Check(base_model.ptr())) {
        auto* type = reinterpret_cast<PyTypeObject*>(base_model.ptr());
        t->str_fn = _PyType_Lookup(type, t->str_name);
        t->repr_str = _PyType_Lookup(type, t->repr_str_name);
        t->repr_args = _PyType_Lookup(type, t->repr_args_name);
        Py_XINCREF(t->str_fn);
        Py_XINCREF(t->repr_str);
        Py_XINCREF(t->repr_args);
    }
    g_model_text = t;
}

// A value whose repr runs no Python code: None, a bool, an exact int, float or str, or an exact list or
// tuple of such values (at most 8 deep).
bool plain_repr(PyObject* v, int depth) {
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v))
        return true;
    // Eight nested containers are accepted, at depths 0 to 7. A list that contains itself would
    // recurse without end but for this limit; it is refused here and Python's own repr deals with
    // it.
    if (depth >= 8) return false;
    if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
            if (!plain_repr(PyList_GET_ITEM(v, i), depth + 1)) return false;
        return true;
    }
    if (PyTuple_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i)
            if (!plain_repr(PyTuple_GET_ITEM(v, i), depth + 1)) return false;
        return true;
    }
    return false;
}

// Whether `_element_text_direct` is on (missing: on).
bool element_text_direct() {
    return switch_on("_element_text_direct");
}

// str(model) written here as pydantic's BaseModel.__str__ writes it ("name=repr(value)" for each item of
// the instance's dict that names a field shown in the repr, joined by spaces), while the model's class
// takes __str__, __repr_str__ and __repr_args__ from the BaseModel bound at load (none shadowed on the
// instance), has no computed fields and the instance no extra values, and every value shown is one whose
// repr runs no Python code (see plain_repr). Null otherwise: str() is asked.
PyObject* plain_model_text(PyObject* item) {
    const ModelText* t = g_model_text;
    if (!t || !t->str_fn || !t->repr_str || !t->repr_args) return nullptr;
    PyTypeObject* type = Py_TYPE(item);
    // The functions are compared by identity with those remembered at load. A subclass with its
    // own __str__ or __repr_args__, or a BaseModel patched later, fails here and its own text is
    // used.
    if (_PyType_Lookup(type, t->str_name) != t->str_fn || _PyType_Lookup(type, t->repr_str_name) != t->repr_str ||
        _PyType_Lookup(type, t->repr_args_name) != t->repr_args)
        return nullptr;
    PyObject* fields = _PyType_Lookup(type, t->fields_name);
    PyObject* computed = _PyType_Lookup(type, t->computed_name);
    if (!fields || !PyDict_CheckExact(fields) || !computed || !PyDict_CheckExact(computed) ||
        PyDict_GET_SIZE(computed) != 0)
        return nullptr;
    PyObject** dict_slot = _PyObject_GetDictPtr(item);
    if (!dict_slot || !*dict_slot || !PyDict_CheckExact(*dict_slot)) return nullptr;
    PyObject* own = *dict_slot;
    // pydantic reads these names through self, where an entry in the instance's dict could hide
    // the class's. __str__ is not in the list because str() looks it up on the type.
    for (PyObject* shadowing : {t->repr_str_name, t->repr_args_name, t->fields_name, t->computed_name}) {
        if (PyDict_GetItemWithError(own, shadowing)) return nullptr;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // The generic lookup does not go through a __getattr__ of the model. A missing attribute
    // counts as having no extra values, while an error of another kind is passed on.
    PyObject* extra = PyObject_GenericGetAttr(item, t->extra_name);
    if (!extra) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    } else {
        const bool none = extra == Py_None;
        Py_DECREF(extra);
        if (!none) return nullptr;
    }
    // The values to show, checked first: nothing is written unless the whole text is.
    std::vector<std::pair<PyObject*, PyObject*>> shown;
    Py_ssize_t at = 0;
    PyObject *key, *value;
    // The walk follows the instance's dict, so the text lists fields in the order they are stored
    // there. Keys that are not declared fields are skipped, as are fields declared with repr off.
    while (PyDict_Next(own, &at, &key, &value)) {
        PyObject* field = PyDict_GetItemWithError(fields, key);
        if (!field) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        int truth = PyObject_IsTrue(field);
        if (truth < 0) throw py::error_already_set();
        if (!truth) continue;
        PyObject* shows = PyObject_GetAttr(field, t->repr_name);
        if (!shows) throw py::error_already_set();
        truth = PyObject_IsTrue(shows);
        Py_DECREF(shows);
        if (truth < 0) throw py::error_already_set();
        if (!truth) continue;
        if (!PyUnicode_CheckExact(key) || value == item || !plain_repr(value, 0)) return nullptr;
        // Both pointers are borrowed from the instance's dict. They stay valid through the next
        // loop because the repr of a plain value runs no Python code that could change that dict.
        shown.emplace_back(key, value);
    }
    py::list parts;
    for (auto& [k, v] : shown) {
        py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(v));
        if (!text) throw py::error_already_set();
        // A field svo_name holding an empty text becomes svo_name='', and match_probability
        // holding 0 becomes match_probability=0. The value goes through repr, so texts appear
        // quoted.
        PyObject* joined = PyUnicode_FromFormat("%U=%U", k, text.ptr());
        if (!joined) throw py::error_already_set();
        parts.append(py::reinterpret_steal<py::object>(joined));
    }
    PyObject* done = PyUnicode_Join(spelled(" ").ptr(), parts.ptr());
    if (!done) throw py::error_already_set();
    return done;
}

// One item of an element group line: an element in its text form, a pair in debug form, text as is.
py::str item_text(py::handle item, const py::object& bases, bool direct) {
    if (PyUnicode_Check(item.ptr())) return py::reinterpret_borrow<py::str>(item);
    // Iterating a pydantic model yields (field name, value) tuples. When record_text walks an
    // element itself, its fields arrive here as such pairs and are written with repr.
    if (PyTuple_Check(item.ptr())) return py::repr(item);
    if (direct)
        if (PyObject* text = plain_model_text(item.ptr())) return py::reinterpret_steal<py::str>(text);
    return py::str(item);
}

// The pieces are collected as Python strings and joined once at the end, so no text has to pass
// through a C++ string. self is read by attribute, and an exception from an attribute or a repr
// reaches whoever asked for the text.
py::str record_text(py::object self) {
    py::object bases = element_bases();
    const bool direct = element_text_direct();
    std::string rule(64, '_');
    py::list parts;
    auto add = [&](py::handle piece) { parts.append(piece); };
    add(py::str("\n\nSRO_sentence_schema_class \n" + rule + "\n"));
    add(py::str("nl_sentence_text: <"));
    add(str_text_of(self.attr(KS("nl_sentence_text"))));
    add(py::str(">\n\n"));
    add(py::str("sub_sentence_executable_command_type: <"));
    add(str_text_of(self.attr(KS("sentence_executable_command_type"))));
    add(py::str(">\n\n"));
    const std::pair<const char*, const char*> groups[6] = {
        {"sentence_schema_subjects", "subject: <"},   {"sentence_schema_relations", "relation: <"},
        {"sentence_schema_objects", "object: <"},     {"sentence_schema_attributes", "attribute: <"},
        {"sentence_schema_orders", "order: <"},       {"sentence_schema_groups", "group: <"},
    };
    for (auto& [field_name, prefix] : groups) {
        py::object entries = self.attr(field_name);
        // None and an empty list both print nothing for the group. The other groups and the fixed
        // lines around them are still written.
        if (entries.is_none()) continue;
        for (py::handle entry : entries) {
            auto line = [&](py::handle item) {
                add(py::str(prefix));
                add(item_text(item, bases, direct));
                add(py::str(">\n\n"));
            };
            // A nested list or tuple gives one line per member under the same prefix. An element
            // standing directly in the group is also iterated, so it gives one line per field,
            // such as subject: <('svo_name', '')>. Other entries, plain text among them, take a
            // single line.
            if (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr()) || is_element(entry, bases)) {
                for (py::handle item : entry) line(item);
            } else {
                line(entry);
            }
        }
    }
    add(py::str("sub_sentence_executable_command:\n"));
    add(str_text_of(self.attr(KS("sentence_executable_command"))));
    add(py::str("\n\n"));
    add(py::str("sub_sentence_any_clause_elements_labels_added: "));
    // The label, specifics and connector values are shown by repr, so texts in them are quoted and
    // None shows as None. The command and action above and below use str and appear unquoted.
    add(py::repr(self.attr(KS("sentence_executable_command_any_clause_labels"))));
    add(py::str(" \nsentence_action_to_execute: "));
    add(str_text_of(self.attr(KS("sentence_action_to_execute"))));
    add(py::str(" \nsentence_action_specifics: "));
    add(py::repr(self.attr(KS("sentence_action_specifics"))));
    add(py::str(" \nsentence_db_connector_entities: "));
    add(py::repr(self.attr(KS("sentence_db_connector_entities"))));
    add(py::str(" \n" + rule + " \n \n"));
    return py::str("").attr(KS("join"))(parts);
}

// The copy is shallow: both records share the same lists and elements, so appending to a list in
// one shows in the other. The class is taken from self, so a subclass copies to itself and must
// accept the same sixteen positional values.
py::object record_copy(py::object self) {
    py::list values;
    for (const char* f : kRecordFields) values.append(self.attr(f));
    return py::type::of(self)(*values);
}

// json.dumps with its default options, written directly for values made only of None, bools, and exact
// str, int, float, list, tuple and dict (str keys) objects: the same text the encoder gives them. False
// (the text left unfinished) for anything else or a nesting deeper than kPlainJsonDepth (json.dumps
// then says what it says of such a value).
constexpr int kPlainJsonDepth = 64;

void json_hex4(std::string& out, unsigned int c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    out.push_back(digits[(c >> 12) & 0xf]);
    out.push_back(digits[(c >> 8) & 0xf]);
    out.push_back(digits[(c >> 4) & 0xf]);
    out.push_back(digits[c & 0xf]);
}

// The output is pure ASCII, as the encoder's default gives it, and that is what allows the callers
// to decode the finished buffer as ASCII.
void json_ascii_text(std::string& out, PyObject* text) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out.push_back(char(c));
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x10000) {
                    Py_UCS4 v = c - 0x10000;
                    json_hex4(out, 0xd800 | ((v >> 10) & 0x3ff));
                    json_hex4(out, 0xdc00 | (v & 0x3ff));
                } else {
                    json_hex4(out, c);
                }
        }
    }
    out.push_back('"');
}

bool append_ascii_repr(std::string& out, PyObject* value) {
    PyObject* text = PyObject_Repr(value);
    // repr can fail, for instance on an int with more digits than the interpreter converts. The
    // error is cleared because json.dumps is called next and raises its own.
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        Py_DECREF(text);
        return false;
    }
    out.append(utf8, size_t(size));
    Py_DECREF(text);
    return true;
}

// On false, out holds a half-written text, so the caller has to throw it away and not append to
// it.
bool plain_json(std::string& out, PyObject* value, int depth) {
    // The outermost value is at depth 0. Besides bounding the recursion, the limit stops a
    // container that holds itself; json.dumps then reports the circular reference.
    if (depth > kPlainJsonDepth) return false;
    if (value == Py_None) { out += "null"; return true; }
    if (value == Py_True) { out += "true"; return true; }
    if (value == Py_False) { out += "false"; return true; }
    if (PyUnicode_CheckExact(value)) { json_ascii_text(out, value); return true; }
    // Exact types are required because a subclass, such as an integer enum, may have a repr that
    // is not a number.
    if (PyLong_CheckExact(value)) return append_ascii_repr(out, value);
    if (PyFloat_CheckExact(value)) {
        double d = PyFloat_AS_DOUBLE(value);
        // Python's repr would give nan, inf and -inf here, but the json module spells them NaN,
        // Infinity and -Infinity, so they are handled before repr. NaN is the one value not equal
        // to itself.
        if (d != d) { out += "NaN"; return true; }
        if (d == std::numeric_limits<double>::infinity()) { out += "Infinity"; return true; }
        if (d == -std::numeric_limits<double>::infinity()) { out += "-Infinity"; return true; }
        return append_ascii_repr(out, value);
    }
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        bool list = PyList_CheckExact(value);
        Py_ssize_t n = list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
        out.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            // A list item is held while it is written: nothing here runs Python code that could change
            // the list, but the reference keeps that so.
            py::object item = py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(value, i)
                                                                        : PyTuple_GET_ITEM(value, i));
            if (!plain_json(out, item.ptr(), depth + 1)) return false;
            if (list && PyList_GET_SIZE(value) != n) return false;
        }
        out.push_back(']');
        return true;
    }
    if (PyDict_CheckExact(value)) {
        out.push_back('{');
        Py_ssize_t pos = 0, n = PyDict_GET_SIZE(value);
        PyObject *key, *item;
        bool first = true;
        while (PyDict_Next(value, &pos, &key, &item)) {
            // json.dumps turns keys such as 1, True or None into texts and rejects others. Those
            // rules are not repeated here; one such key hands the whole value over.
            if (!PyUnicode_CheckExact(key)) return false;
            if (!first) out += ", ";
            first = false;
            json_ascii_text(out, key);
            out += ": ";
            py::object held = py::reinterpret_borrow<py::object>(item);
            if (!plain_json(out, held.ptr(), depth + 1)) return false;
            if (PyDict_GET_SIZE(value) != n) return false;
        }
        out.push_back('}');
        return true;
    }
    return false;
}

// The json module's dumps, default encoder and encoder class as loaded; the direct text is written
// only while they are all still in place, the encoder with its default options.
struct LoadedJson {
    PyObject* module = nullptr;
    PyObject* dumps = nullptr;
    PyObject* encoder = nullptr;
    PyObject* encoder_class = nullptr;
    // Filled in the order of kEncoderClassMembers. A member the class does not have stays null and
    // later compares equal as long as it is still absent.
    PyObject* class_members[4] = {nullptr, nullptr, nullptr, nullptr};
};
const char* const kEncoderClassMembers[4] = {"encode", "iterencode", "item_separator", "key_separator"};

LoadedJson& loaded_json() {
    static LoadedJson kept;  // references held for the process
    return kept;
}

// The dict lookups below return borrowed references or null; this makes them owned and lets null
// through.
PyObject* held(PyObject* value) {
    Py_XINCREF(value);
    return value;
}

void remember_loaded_json() {
    py::module_ json = py::module_::import("json");
    PyObject* dict = PyModule_GetDict(json.ptr());
    LoadedJson kept;
    kept.module = held(json.ptr());
    kept.dumps = held(PyDict_GetItemString(dict, "dumps"));
    kept.encoder = held(PyDict_GetItemString(dict, "_default_encoder"));
    kept.encoder_class = held(PyDict_GetItemString(dict, "JSONEncoder"));
    // Returning before the final assignment leaves loaded_json() as it was. On a first load its
    // module is then null, and json_is_as_loaded answers false from there on.
    if (kept.encoder_class == nullptr || !PyType_Check(kept.encoder_class)) return;
    PyObject* members = reinterpret_cast<PyTypeObject*>(kept.encoder_class)->tp_dict;
    for (int i = 0; i < 4; ++i) kept.class_members[i] = held(PyDict_GetItemString(members, kEncoderClassMembers[i]));
    loaded_json() = kept;
}

// The comparisons are by identity and run before each direct write, so replacing json.dumps or a
// method of the encoder at run time takes effect with the next call.
bool json_is_as_loaded(const py::object& json) {
    const LoadedJson& kept = loaded_json();
    if (kept.module == nullptr || json.ptr() != kept.module) return false;
    PyObject* dict = PyModule_GetDict(json.ptr());
    if (PyDict_GetItemString(dict, "dumps") != kept.dumps) return false;
    if (PyDict_GetItemString(dict, "_default_encoder") != kept.encoder) return false;
    if (Py_TYPE(kept.encoder) != reinterpret_cast<PyTypeObject*>(kept.encoder_class)) return false;
    PyObject* members = reinterpret_cast<PyTypeObject*>(kept.encoder_class)->tp_dict;
    for (int i = 0; i < 4; ++i)
        if (PyDict_GetItemString(members, kEncoderClassMembers[i]) != kept.class_members[i]) return false;
    PyObject** slot = _PyObject_GetDictPtr(kept.encoder);
    if (slot == nullptr || *slot == nullptr) return false;
    PyObject* own = *slot;
    auto is = [&](const char* key, PyObject* expected) { return PyDict_GetItemString(own, key) == expected; };
    // JSONEncoder's constructor sets six attributes on the instance by default. A custom default
    // function or custom separators would be stored as further ones, so the size test catches them
    // where the six option tests alone would not.
    return PyDict_GET_SIZE(own) == 6 && is("skipkeys", Py_False) && is("ensure_ascii", Py_True) &&
           is("check_circular", Py_True) && is("allow_nan", Py_True) && is("sort_keys", Py_False) &&
           is("indent", Py_None);
}

// The key order of the stored text is the insertion order here: kJsonConverted first, then
// kJsonUnchanged. Both the direct writer and json.dumps keep that order.
py::str record_to_json(py::object self) {
    py::object bases = element_bases();
    py::dict out;
    for (const char* f : kJsonConverted) out[f] = serialize_object(self.attr(native::interned(f)), bases);
    for (const char* f : kJsonUnchanged) out[f] = self.attr(native::interned(f));
    py::object json = name("json");
    if (json_is_as_loaded(json)) {
        std::string text;
        text.reserve(2048);
        // An ordinary record stays far below the depth limit: the record is at 0, a group list at
        // 1, an element's tagged dict at 2, its data at 3 and a modifiers list at 4.
        if (plain_json(text, out.ptr(), 0))
            return py::reinterpret_steal<py::str>(PyUnicode_DecodeASCII(text.data(), Py_ssize_t(text.size()), nullptr));
    }
    return json.attr(KS("dumps"))(out);
}

py::object record_from_json(py::object cls, py::object json_string) {
    py::object parsed;
    try {
        parsed = name("json").attr(KS("loads"))(json_string);
    } catch (py::error_already_set& e) {
        // A JSON syntax error is a ValueError already and keeps its message and position. Another
        // error, such as the TypeError for None as input, is turned into a ValueError, so the
        // caller has one type to catch.
        if (e.matches(PyExc_ValueError)) throw;
        throw py::value_error("the stored record is not JSON text: " + std::string(py::str(e.value())));
    }
    if (!PyDict_Check(parsed.ptr())) throw py::value_error("the stored record is not a JSON object");
    py::dict members = py::reinterpret_borrow<py::dict>(parsed);
    py::dict class_mapping;
    // These are the class names serialize_object writes into the tags. A new element class has to
    // be added here too, or its stored elements come back as plain dicts.
    for (const char* c : {"schema_subject_entity_type_class", "schema_relation_class",
                          "schema_object_entity_type_class", "schema_attribute_class"})
        class_mapping[c] = name(c);
    auto get = [&](const char* key, py::object fallback) -> py::object {
        // The fallback is for a missing member only. A member stored as null stays None, also
        // where the fallback would have been a list.
        return members.contains(key) ? py::object(members[key]) : fallback;
    };
    py::dict fields;
    for (const char* f : {"nl_sentence_text", "sentence_executable_command", "sentence_executable_command_type",
                          "sentence_action_to_execute", "sentence_action_specifics"})
        fields[f] = get(f, py::none());
    // Each pass of the loop makes its own fallback list, so two missing groups of a record do not
    // end up sharing one.
    for (const char* f : {"sentence_schema_subjects", "sentence_schema_relations", "sentence_schema_objects",
                          "sentence_schema_attributes", "sentence_schema_unmatched_svo_terms",
                          "sentence_schema_modifier_consumed_svo_terms", "sentence_schema_orders",
                          "sentence_schema_groups"})
        fields[f] = deserialize_object(get(f, py::list()), class_mapping);
    for (const char* f : {"sentence_executable_command_any_clause_labels", "sentence_db_connector_entities"})
        fields[f] = get(f, py::list());
    fields["SRO_to_SVO_match_probability"] = get("SRO_to_SVO_match_probability", py::float_(0.0));
    // The four steps above fill all sixteen fields and pass them by keyword, so their order does
    // not matter here. cls is the class the method was called on, so a subclass restores its own
    // type.
    return cls(**fields);
}

// The calendar period a date attribute element is grouped by: the tail "__PER_<PERIOD>" of its
// variable name ("" for an attribute taken as it is).
std::string period_tail(py::handle element) {
    py::object var = py::getattr(element, KS("schema_attribute_var_name"), py::none());
    // A variable name that is missing or not a text counts as having no period, so comparing such
    // elements does not fail.
    if (!PyUnicode_Check(var.ptr())) return "";
    std::string v = var.cast<std::string>();
    // The last occurrence is used: for d1__PER_MONTH it is at 2 and the result is __PER_MONTH,
    // with the marker included.
    std::size_t at = v.rfind("__PER_");
    return at == std::string::npos ? "" : v.substr(at);
}

// This replaces pydantic's field-by-field equality: label, modifiers, probability and the variable
// name before the period marker make no difference. For other types NotImplemented lets Python ask
// the other operand and finally compare identity.
py::object attribute_eq(py::object self, py::object other) {
    if (!is_element(other, py::make_tuple(name("schema_attribute_class"))))
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // A date and the same date per year or per month are different elements of a sentence.
    return py::bool_(self.attr(KS("schema_attribute_name")).equal(other.attr(KS("schema_attribute_name"))) &&
                     self.attr(KS("schema_attribute_subject_name")).equal(other.attr(KS("schema_attribute_subject_name"))) &&
                     period_tail(self) == period_tail(other));
}

// The period is left out of the hash. Equal elements still hash alike, as required, because
// equality includes both names used here; a date and the same date per month share a hash but stay
// two members of a set.
py::int_ attribute_hash(py::object self) {
    return py::int_(py::hash(py::make_tuple(self.attr(KS("schema_attribute_name")),
                                            self.attr(KS("schema_attribute_subject_name")))));
}

struct Field {
    const char* name;
    py::object type;
    py::object default_value;  // null when required
};

// Calling the base's metaclass does what a class statement would, so pydantic collects the fields
// and builds its validators in that call. Whatever the class needs must be in ns before it.
py::object make_model(py::module_& m, const char* cls_name, py::object base, const std::vector<Field>& fields,
                      py::dict ns) {
    // ns is filled in place and passing a py::dict does not copy it, so each class needs a dict of
    // its own. With a shared one, the defaults of one class would leak into the next.
    ns["__module__"] = m.attr(KS("__name__"));
    ns["__qualname__"] = cls_name;
    py::dict annotations;
    for (auto& f : fields) {
        annotations[f.name] = f.type;
        // A null default adds nothing to the namespace, which makes the field required. An empty
        // text is a non-null object and counts as a real default.
        if (f.default_value) ns[f.name] = f.default_value;
    }
    ns["__annotations__"] = annotations;
    py::object metaclass = py::type::of(base);
    py::object cls = metaclass(cls_name, py::make_tuple(base), ns);
    define(cls_name, cls);
    return cls;
}

}  // namespace

// json.dumps(value) of `json` (the module's bound json module): the text written directly while json
// and its encoder are as loaded and the value is made only of plain values (see plain_json), else
// json.dumps' own.
py::object json_dumps_text(const py::object& json, const py::object& value) {
    if (json_is_as_loaded(json)) {
        std::string text;
        if (plain_json(text, value.ptr(), 0)) {
            PyObject* done = PyUnicode_DecodeASCII(text.data(), Py_ssize_t(text.size()), nullptr);
            if (done == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(done);
        }
    }
    // Reached also when plain_json gave up midway; its partial text is dropped and json.dumps
    // writes or rejects the value from the start.
    return json.attr(KS("dumps"))(value);
}

// The order matters in places. The json and BaseModel references are taken first because the
// shortcuts compare against them later, and the entity class must exist before the subject and
// object classes derive from it.
void bind_records(py::module_& m) {
    m.attr(KS("_direct_element_dumps")) = true;
    remember_loaded_json();
    py::object base_model = name("BaseModel");
    remember_model_text(base_model);
    m.attr(KS("_element_text_direct")) = true;
    py::object str_t = py::module_::import("builtins").attr(KS("str"));
    py::object list_t = py::module_::import("builtins").attr(KS("list"));
    py::object float_t = py::module_::import("builtins").attr(KS("float"));
    py::object entity = make_model(m, "schema_entity_type_class", base_model,
                                   {{"schema_entity_type_name", str_t, {}},
                                    {"schema_entity_type_var_name", str_t, {}},
                                    {"schema_entity_type_label", str_t, {}},
                                    {"schema_entity_type_modifiers", list_t, {}},
                                    {"match_probability", float_t, py::int_(0)},
                                    {"svo_name", str_t, py::str("")}},
                                   py::dict());
    // Neither class adds fields. They exist as separate types so that the tag in the stored JSON
    // tells a subject from an object.
    make_model(m, "schema_subject_entity_type_class", entity, {}, py::dict());
    make_model(m, "schema_object_entity_type_class", entity, {}, py::dict());
    py::dict attribute_ns;
    // Both methods have to be given together: Python sets __hash__ to None on a class that defines
    // __eq__ alone, and attributes could then not be put in sets or used as keys.
    attribute_ns["__eq__"] = method(py::cpp_function(&attribute_eq, py::name("__eq__")));
    attribute_ns["__hash__"] = method(py::cpp_function(&attribute_hash, py::name("__hash__")));
    make_model(m, "schema_attribute_class", base_model,
               {{"schema_attribute_name", str_t, {}},
                {"schema_attribute_var_name", str_t, {}},
                {"schema_attribute_label", str_t, {}},
                {"schema_attribute_subject_name", str_t, {}},
                {"schema_attribute_subject_var_name", str_t, {}},
                {"schema_attribute_modifiers", list_t, {}},
                {"match_probability", float_t, py::float_(0.0)},
                {"svo_name", str_t, py::str("")}},
               attribute_ns);
    bind_deduplicate(m);
    // The eight fields are required texts with no defaults, so a stored relation lacking one of
    // them fails validation when it is read back.
    std::vector<Field> relation_fields;
    for (const char* f : {"schema_relation_subject_name", "schema_relation_subject_var_name",
                          "schema_relation_subject_label", "schema_relation_name", "schema_relation_label",
                          "schema_relation_object_name", "schema_relation_object_var_name",
                          "schema_relation_object_label"})
        relation_fields.push_back({f, str_t, {}});
    make_model(m, "schema_relation_class", base_model, relation_fields, py::dict());

    py::object field = name("field");
    py::list fields;
    for (int i = 0; i < 16; ++i) {
        const char* f = kRecordFields[i];
        // The first thirteen fields have no default and must come before those that do, or the
        // dataclass machinery refuses the class. Of these, indexes 0, 7, 8 and 10 are texts: the
        // sentence, the command, its type and the action.
        if (i < 13) {
            py::object type = (i == 0 || i == 7 || i == 8 || i == 10) ? str_t : list_t;
            fields.append(py::make_tuple(f, type));
        } else if (i < 15) {
            // The factory gives each record a new list. Dataclasses reject a plain list as a
            // default, since all instances would share it.
            fields.append(py::make_tuple(f, list_t, field(py::arg("default_factory") = list_t)));
        } else {
            fields.append(py::make_tuple(f, float_t, field(py::arg("default") = 0.0)));
        }
    }
    py::dict ns;
    ns["copy"] = method(py::cpp_function(&record_copy, py::name("copy")));
    // The dataclass generates __repr__ but not __str__, so print shows record_text's layout while
    // repr keeps the generated one-line form.
    ns["__str__"] = method(py::cpp_function(&record_text, py::name("__str__")));
    ns["to_json_str"] = method(py::cpp_function(&record_to_json, py::name("to_json_str")));
    // classmethod supplies the class as the first argument itself, so this function is not wrapped
    // by method() as the others are.
    ns["from_json_str"] = py::module_::import("builtins").attr(KS("classmethod"))(
        py::cpp_function(&record_from_json, py::name("from_json_str"), py::arg("cls"), py::arg("json_string")));
    py::object record = py::module_::import("dataclasses").attr(KS("make_dataclass"))(
        "SRO_sentence_schema_class", fields, py::arg("namespace") = ns);
    // Set after creation so that the class names this module as its home. pickle, for one, finds a
    // class again through this name.
    record.attr(KS("__module__")) = m.attr(KS("__name__"));
    define("SRO_sentence_schema_class", record);
}

}  // namespace kestrum::ostrin
