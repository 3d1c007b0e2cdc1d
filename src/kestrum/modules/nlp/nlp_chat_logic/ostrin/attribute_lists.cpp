// Main-attribute name lists in any stored shape, and duplicate attribute elements merged.
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

// Entries go through str() and lose outer whitespace, and those left empty are dropped. Order and
// duplicates are kept, so a number 5 comes back as "5".
py::list texts_of_entries(py::handle entries) {
    py::list out;
    for (py::handle entry : entries) {
        py::object text = py::str(entry).attr(KS("strip"))();
        if (py::len(text) > 0) out.append(text);
    }
    return out;
}

// Unwraps at most one container level, then reads what is left as a text, a collection or a single
// value. None and blank text give an empty list.
py::list normalize_attribute_name_list(py::object raw) {
    if (raw.is_none()) return py::list();
    bool sequence = PyList_Check(raw.ptr()) || PyTuple_Check(raw.ptr());
    // A dict is kept out because its `values` is a method, not something to index; it ends up as
    // one name, its str() text.
    if (!sequence && !PyUnicode_Check(raw.ptr()) && !PyDict_Check(raw.ptr()) && py::hasattr(raw, KS("values"))) {
        py::object values = raw.attr(KS("values"));
        if (py::len(values) == 0) return py::list();
        raw = values[py::int_(0)];
    } else if (sequence && py::len(raw) == 1) {
        // Unwrapping lets ["a,b"] be split into "a" and "b", while in ["a,b", "c"] the first entry
        // stays one name.
        raw = raw[py::int_(0)];
    }
    // Checked again because the unwrapped cell may itself be None, which str() would turn into the
    // name "None".
    if (raw.is_none()) return py::list();
    if (PyUnicode_Check(raw.ptr())) {
        py::str trimmed = raw.attr(KS("strip"))();
        py::list single;
        if (py::len(trimmed) == 0) return single;
        single.append(trimmed);
        if (!py::cast<bool>(trimmed.attr(KS("startswith"))("[")) || !py::cast<bool>(trimmed.attr(KS("endswith"))("]"))) {
            // A reflected table keeps its main attributes joined with "," ("first_name,last_name").
            if (!py::cast<bool>(trimmed.attr(KS("__contains__"))(","))) return single;
            return texts_of_entries(trimmed.attr(KS("split"))(","));
        }
        py::object parsed;
        try {
            parsed = name("ast").attr(KS("literal_eval"))(trimmed);
        } catch (py::error_already_set&) {
            return single;  // not a literal: the text itself is the one name
        }
        // Text such as "['a'], ['b']" passes the bracket test but parses to a tuple, so it is kept
        // whole as one name.
        if (!PyList_Check(parsed.ptr())) return single;
        raw = parsed;
    }
    if (PyList_Check(raw.ptr()) || PyTuple_Check(raw.ptr()) || PyAnySet_Check(raw.ptr())) return texts_of_entries(raw);
    py::object text = py::str(raw).attr(KS("strip"))();
    py::list out;
    if (py::len(text) > 0) out.append(text);
    return out;
}

// Elements are duplicates when both name and var name compare equal. The first one keeps its place
// and is changed in place, so the caller's object changes too; an element without a duplicate
// keeps its modifiers' shape.
py::list deduplicate(py::object schema_attribute_list) {
    py::list result;
    for (py::handle element : schema_attribute_list) {
        py::object name_value = element.attr(KS("schema_attribute_name"));
        py::object var_value = element.attr(KS("schema_attribute_var_name"));
        py::object kept;
        for (py::handle candidate : result) {
            if (py::object(candidate.attr(KS("schema_attribute_name"))).equal(name_value) &&
                py::object(candidate.attr(KS("schema_attribute_var_name"))).equal(var_value)) {
                kept = py::reinterpret_borrow<py::object>(candidate);
                break;
            }
        }
        if (!kept) {
            result.append(element);
            continue;
        }
        kept.attr(KS("schema_attribute_name")) = name_value;
        py::object modifiers = kept.attr(KS("schema_attribute_modifiers"));
        py::list added(element.attr(KS("schema_attribute_modifiers")));  // a snapshot: the same list may be merged into itself
        for (py::handle entry : added) modifiers.attr(KS("append"))(entry);
        py::list flattened;
        // Flattens one level: kept [[m1]] plus added [m2] is [[m1], m2] here and becomes [m1, m2].
        for (py::handle entry : modifiers) {
            if (PyList_Check(entry.ptr())) {
                for (py::handle inner : entry) flattened.append(inner);
            } else {
                flattened.append(entry);
            }
        }
        // The extra list level is stored again, giving [[m1, m2]], which the next duplicate's
        // merge flattens in the same way.
        py::list wrapped;
        wrapped.append(flattened);
        kept.attr(KS("schema_attribute_modifiers")) = wrapped;
    }
    return result;
}

}  // namespace

void bind_attribute_lists(py::module_& m) {
    define("_normalize_attribute_name_list",
           py::cpp_function(&normalize_attribute_name_list, py::name("_normalize_attribute_name_list"), py::scope(m),
                            py::arg("raw_attribute_names")));
}

void bind_deduplicate(py::module_& m) {
    // The argument name is part of the Python signature, so renaming it breaks callers that pass
    // it by keyword.
    define("deduplicate_schema_attributes_and_combine_their_modifiers",
           py::cpp_function(&deduplicate, py::name("deduplicate_schema_attributes_and_combine_their_modifiers"),
                            py::scope(m), py::arg("schema_attribute_list")));
}

}  // namespace kestrum::ostrin
