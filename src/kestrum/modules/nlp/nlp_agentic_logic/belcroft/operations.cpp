// Operation records: one per path and method of an OpenAPI document, walked as the JSON or YAML reader gave
// it (mappings, lists, scalars; no reference followed). A problem inside one operation becomes a warning and
// the rest of the document is still read.
#include "belcroft.hpp"

#include <array>
#include <map>
#include <string>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::belcroft {

namespace {

// The key and value texts of the walk, made once and kept for the process (never freed), so that no
// lookup hashes a spelling at each use.
struct Texts {
    // Texts looked up in the document, along with two method names, get and values, called on
    // objects that are not plain dicts.
    PyObject *servers, *url, *paths, *parameters, *summary, *description, *name, *in, *schema, *type, *required,
        *request_body_key, *content, *json, *responses, *s200, *s201, *deflt, *ref, *items, *properties,
        *operation_id_key, *tags, *get, *values;
    PyObject *path, *query, *header, *cookie, *array, *object, *string, *empty;
    // Keys of the finished record. Those spelled as in the document, such as tags, share its
    // object, while others differ, as operation_id does from operationId.
    PyObject *r_operation_id, *r_tags, *r_http_method, *r_path, *r_base_url, *r_summary, *r_description,
        *r_parameters, *r_request_body, *r_response_type, *r_output_fields;
};
// Null until make_texts has run. The helpers below read it unchecked, so a new entry point must
// call make_texts first.
const Texts* T = nullptr;

// Returns a reference that is deliberately not released. Interning lets a dict lookup usually
// match by pointer.
PyObject* kept(const char* spelling) {
    PyObject* t = PyUnicode_InternFromString(spelling);
    if (t == nullptr) throw py::error_already_set();
    return t;
}

void make_texts() {
    if (T != nullptr) return;
    auto* t = new Texts{};
    t->servers = kept("servers"); t->url = kept("url"); t->paths = kept("paths"); t->parameters = kept("parameters");
    t->summary = kept("summary"); t->description = kept("description"); t->name = kept("name"); t->in = kept("in");
    t->schema = kept("schema"); t->type = kept("type"); t->required = kept("required");
    t->request_body_key = kept("requestBody"); t->content = kept("content"); t->json = kept("application/json");
    t->responses = kept("responses"); t->s200 = kept("200"); t->s201 = kept("201"); t->deflt = kept("default");
    t->ref = kept("$ref"); t->items = kept("items"); t->properties = kept("properties");
    t->operation_id_key = kept("operationId"); t->tags = kept("tags"); t->get = kept("get"); t->values = kept("values");
    t->path = kept("path"); t->query = kept("query"); t->header = kept("header"); t->cookie = kept("cookie");
    t->array = kept("array"); t->object = kept("object"); t->string = kept("string"); t->empty = kept("");
    t->r_operation_id = kept("operation_id"); t->r_tags = t->tags; t->r_http_method = kept("http_method");
    t->r_path = t->path; t->r_base_url = kept("base_url"); t->r_summary = t->summary;
    t->r_description = t->description; t->r_parameters = t->parameters; t->r_request_body = kept("request_body");
    t->r_response_type = kept("response_type"); t->r_output_fields = kept("output_fields");
    // Assigned last, so if a text cannot be made T stays null and the next call starts afresh.
    T = t;
}

// Takes over a new reference from a C API call and turns null into the pending Python error. A
// borrowed reference must not be passed here, or it would be released once too often.
py::object own(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// `obj.get(key, fallback)`: a dict directly, anything else through its own `get`, failing as that would.
py::object get(py::handle obj, PyObject* key, py::handle fallback = py::none()) {
    if (PyDict_Check(obj.ptr())) {
        // Returns a borrowed reference and, unlike PyDict_GetItem, keeps an error raised during
        // the lookup.
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key);
        if (v == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(fallback);
        }
        // A key present with a null value gives None, not the fallback. Callers that must tell
        // null from missing also ask has_key.
        return py::reinterpret_borrow<py::object>(v);
    }
    // A list or a text has no get, so this raises AttributeError and, in a full import, the
    // operation is skipped with a warning.
    return own(PyObject_CallMethodObjArgs(obj.ptr(), T->get, key, fallback.ptr(), nullptr));
}

// The shortcuts test exact types because a subclass may define its own truth value. Those go
// through PyObject_IsTrue.
bool truthy(py::handle v) {
    PyObject* p = v.ptr();
    if (p == Py_None || p == Py_False) return false;
    if (p == Py_True) return true;
    if (PyUnicode_CheckExact(p)) return PyUnicode_GET_LENGTH(p) > 0;
    if (PyDict_CheckExact(p)) return PyDict_GET_SIZE(p) > 0;
    if (PyList_CheckExact(p)) return PyList_GET_SIZE(p) > 0;
    int r = PyObject_IsTrue(p);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Anything but an exact dict answers as Python's `in` does: a list by its elements, a text by
// substring.
bool has_key(py::handle obj, PyObject* key) {
    int r = PyDict_CheckExact(obj.ptr()) ? PyDict_Contains(obj.ptr(), key) : PySequence_Contains(obj.ptr(), key);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_text(py::handle v, PyObject* text) {
    if (!PyUnicode_Check(v.ptr())) return false;
    if (v.ptr() == text) return true;
    int r = PyUnicode_Compare(v.ptr(), text);
    // PyUnicode_Compare returns -1 both for "less" and for failure, so the error indicator has to
    // decide.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

// PyDict_SetItem takes its own references to key and value, so callers keep theirs and may pass
// temporaries.
void set(PyObject* dict, PyObject* key, py::handle value) {
    if (PyDict_SetItem(dict, key, value.ptr()) < 0) throw py::error_already_set();
}

void append(PyObject* list, py::handle value) {
    if (PyList_Append(list, value.ptr()) < 0) throw py::error_already_set();
}

// The names of a schema's properties (the keys of its mapping), ordered as `sorted()` orders them. Any
// other kind of `properties` (a list, a text) fails as reading its keys does, and the record is skipped.
py::object sorted_names(py::handle properties) {
    if (!truthy(properties)) return own(PyList_New(0));
    py::object names = PyDict_Check(properties.ptr())
                           ? own(PySequence_List(properties.ptr()))
                           : own(PySequence_List(own(PyObject_CallMethod(properties.ptr(), "keys", nullptr)).ptr()));
    // Keys that cannot be compared, such as 1 and "a" from a YAML document, raise TypeError here.
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    return names;
}

// Calls each for every item of a list or other iterable and does nothing for null or empty values.
// A mapping yields its keys, which the parameter reader then ignores because they are not
// mappings.
template <class Each>
void for_each_item(py::handle values, Each&& each) {
    if (!truthy(values)) return;
    if (PyList_CheckExact(values.ptr())) {
        py::object keep = py::reinterpret_borrow<py::object>(values);
        // The size is read again at each turn and the item held by its own reference, so a list
        // that changes during the call is not read past its end.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i)
            each(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), i)));
        return;
    }
    py::object it = own(PyObject_GetIter(values.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) each(py::reinterpret_steal<py::object>(item));
    // PyIter_Next returns null both at the end and on an error, so the two are told apart here.
    if (PyErr_Occurred()) throw py::error_already_set();
}

// ASCII only and independent of the locale, which is enough for HTTP method names.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Removes all trailing slashes, not just one: "/v1//" becomes "/v1", and "/" becomes empty.
std::string rstrip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string lstrip_slashes(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && s[i] == '/') ++i;
    return s.substr(i);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "{METHOD} {path}", made the first time a record or a warning needs it.
struct Where {
    // This reference and the path handle below own nothing, so a Where must not outlive the method
    // text and path it was made from.
    const std::string& method_upper;
    py::handle path;
    py::object text;
    py::handle get() {
        if (!text) {
            // A YAML key may be a number, so the path is converted: 200 under get reads "GET 200".
            py::object shown = own(PyObject_Str(path.ptr()));
            py::object head = own(PyUnicode_FromStringAndSize(method_upper.data(),
                                                              static_cast<Py_ssize_t>(method_upper.size())));
            py::object space = own(PyUnicode_FromString(" "));
            text = own(PyUnicode_Concat(head.ptr(), space.ptr()));
            text = own(PyUnicode_Concat(text.ptr(), shown.ptr()));
        }
        return text;
    }
};

// The concatenation of texts (each a str).
py::object joined(std::initializer_list<PyObject*> parts) {
    py::object list = own(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (PyObject* part : parts) {
        // PyList_SET_ITEM takes over a reference, while the parts are borrowed from the caller,
        // hence the increment.
        Py_INCREF(part);
        PyList_SET_ITEM(list.ptr(), i++, part);
    }
    return own(PyUnicode_Join(T->empty, list.ptr()));
}

// Holds the cyclic collector off for a scope, putting it back as it was found.
class GcPause {
public:
    // PyGC_Disable returns the earlier state, so a pause inside another finds the collector off
    // and leaves it off when it ends.
    GcPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    // A copy would switch the collector back on when destroyed, while the first pause still holds.
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace

// The first server's URL made absolute with the hint (the scheme and host the document came from).
std::string resolve_base_url(py::handle spec, const std::string& hint) {
    // Needed here as well, because Python can call this function directly as _resolve_base_url.
    make_texts();
    py::object servers = get(spec, T->servers);
    // Only the first server is considered. If it has no usable url, or there are no servers, the
    // hint alone is the result.
    if (PyList_Check(servers.ptr()) && PyList_GET_SIZE(servers.ptr()) > 0) {
        py::handle first = PyList_GET_ITEM(servers.ptr(), 0);
        if (PyDict_Check(first.ptr())) {
            py::object url = get(first, T->url);
            if (PyUnicode_Check(url.ptr()) && truthy(url)) {
                std::string u = url.cast<std::string>();
                if (starts_with(u, "http://") || starts_with(u, "https://")) return rstrip_slashes(u);
                // One slash joins the two parts however they are written: a hint ending in "/" and
                // the url "/v1" give the hint, a single slash and "v1".
                if (!hint.empty()) return rstrip_slashes(hint) + "/" + lstrip_slashes(u);
                // Without a hint a relative url stays relative.
                return rstrip_slashes(u);
            }
        }
    }
    return rstrip_slashes(hint);
}

// The texts of a method made once: its upper-case spelling for the record and "<method>_" for the
// identifier of an operation that has none.
struct MethodTexts {
    PyObject* upper;
    PyObject* id_prefix;
};

// The returned reference stays valid as the map grows, because std::map does not move its entries.
const MethodTexts& method_texts(const std::string& method) {
    // Reached with the GIL held only, which guards the map; its texts live as long as the process.
    static std::map<std::string, MethodTexts>* known = new std::map<std::string, MethodTexts>();
    auto found = known->find(method);
    if (found != known->end()) return found->second;
    // For "get" this makes "GET" and "get_". The prefix keeps the spelling it was given, so "Get"
    // would make its own entry with "Get_".
    MethodTexts made{kept(upper(method).c_str()), kept((method + "_").c_str())};
    return known->emplace(method, made).first->second;
}

// Builds the record in stages: texts, parameters, request body, response, then identifier and
// tags. A value of the wrong kind raises partway, and warnings added up to then stay on the list.
py::dict build_operation(py::handle path, const std::string& method, py::handle op, py::handle shared,
                         py::handle base_url, py::list& warnings) {
    make_texts();
    const MethodTexts& texts = method_texts(method);
    const std::string M = upper(method);
    Where where{M, path, py::object()};
    // The tail follows the method and path directly, so it has to bring its own ": ".
    auto warn = [&](PyObject* tail) { append(warnings.ptr(), joined({where.get().ptr(), tail})); };

    py::object summary = get(op, T->summary);
    if (!truthy(summary)) summary = py::reinterpret_borrow<py::object>(T->empty);
    py::object description = get(op, T->description);
    // Falls back to the summary. If that is empty too, the record below gets the method and path
    // for both, such as "GET /pets".
    if (!truthy(description)) description = summary;

    py::object path_params = own(PyList_New(0)), query_params = own(PyList_New(0));
    // Sorts one parameter into the path or query list. An entry that is no mapping or has no name
    // is passed over without a warning.
    auto take = [&](py::handle p) {
        if (!PyDict_Check(p.ptr())) return;
        py::object name = get(p, T->name);
        if (!truthy(name)) return;
        py::object loc = get(p, T->in);
        const bool in_path = is_text(loc, T->path), in_query = !in_path && is_text(loc, T->query);
        // Header and cookie parameters leave a warning. Any other location, such as "body", is
        // dropped silently.
        if (!in_path && !in_query) {
            if (is_text(loc, T->header) || is_text(loc, T->cookie))
            {
                py::object shown_name = own(PyObject_Str(name.ptr()));
                static PyObject* a = kept(": '");
                static PyObject* b = kept("' is a ");
                static PyObject* c = kept(" parameter \u2014 unsupported section, add it manually if needed.");
                append(warnings.ptr(), joined({where.get().ptr(), a, shown_name.ptr(), b, loc.ptr(), c}));
            }
            return;
        }
        // The type comes from the schema, else from the parameter itself as Swagger 2 writes it,
        // else it is "string". A parameter with no schema and type "integer" therefore gives
        // "integer".
        py::object type = py::none();
        py::object schema = get(p, T->schema);
        if (truthy(schema)) type = get(schema, T->type);
        if (!truthy(type)) type = get(p, T->type);
        if (!truthy(type)) type = py::reinterpret_borrow<py::object>(T->string);
        // A private CPython call that sizes the table for the four keys below. The number is a
        // size hint, not a limit.
        py::object entry = own(_PyDict_NewPresized(4));
        set(entry.ptr(), T->name, name);
        set(entry.ptr(), T->type, type);
        // A path parameter is required whatever the document says, since the path cannot be filled
        // in without it.
        const bool required = in_path || truthy(get(p, T->required, Py_False));
        set(entry.ptr(), T->required, required ? Py_True : Py_False);
        set(entry.ptr(), T->description, get(p, T->description, T->empty));
        append((in_path ? path_params : query_params).ptr(), entry);
    };
    // Parameters shared by the whole path are read first, so within each list they stand ahead of
    // the operation's own.
    for_each_item(shared, take);
    for_each_item(get(op, T->parameters), take);

    py::object request_body = py::none();
    py::object body = get(op, T->request_body_key);
    if (PyDict_Check(body.ptr())) {
        py::object content = get(body, T->content);
        // A missing content is treated as empty and gives no request body and no warning. An
        // explicit null stays None, and the get below then raises.
        if (content.ptr() == Py_None && !has_key(body, T->content)) content = own(PyDict_New());
        py::object media = get(content, T->json);
        // Without a JSON entry the first media type in document order is used, so an XML entry
        // with a schema still yields a request body.
        if (!truthy(media)) {
            media = py::none();
            if (truthy(content)) {
                py::object values = own(PyObject_CallMethodObjArgs(content.ptr(), T->values, nullptr));
                py::object it = own(PyObject_GetIter(values.ptr()));
                PyObject* first = PyIter_Next(it.ptr());
                if (first == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (first != nullptr) media = py::reinterpret_steal<py::object>(first);
            }
        }
        if (truthy(media) && has_key(media, T->schema)) {
            py::object rb = own(_PyDict_NewPresized(2));
            set(rb.ptr(), T->description, get(body, T->description, T->empty));
            set(rb.ptr(), T->schema, own(PyObject_GetItem(media.ptr(), T->schema)));
            request_body = rb;
        } else if (truthy(content)) {
            // Reached when content is not empty but the chosen media type has no schema. The
            // record then keeps None as its request body.
            static PyObject* not_json = kept(": request body content-type is not JSON \u2014 schema skipped.");
            warn(not_json);
        }
    }

    // Stays "object" unless a JSON schema of the response says otherwise.
    py::object response_type = py::reinterpret_borrow<py::object>(T->object);
    py::object output_fields;
    py::object responses = get(op, T->responses);
    if (truthy(responses)) {
        // Takes the first non-empty response out of 200, 201 and default. Other codes, such as
        // 204, are not looked at.
        py::object success = get(responses, T->s200);
        if (!truthy(success)) success = get(responses, T->s201);
        if (!truthy(success)) success = get(responses, T->deflt);
        if (PyDict_Check(success.ptr()) && has_key(success, T->content)) {
            py::object content = own(PyObject_GetItem(success.ptr(), T->content));
            py::object json_media = get(content, T->json);
            if (truthy(json_media) && has_key(json_media, T->schema)) {
                py::object schema = own(PyObject_GetItem(json_media.ptr(), T->schema));
                py::object type = get(schema, T->type, T->object);
                // An array lists the fields of its items: items with properties name and id give
                // "array" with the fields id and name. Any other schema lists its own properties.
                if (is_text(type, T->array)) {
                    response_type = py::reinterpret_borrow<py::object>(T->array);
                    py::object items = get(schema, T->items);
                    if (truthy(items)) output_fields = sorted_names(get(items, T->properties));
                } else if (has_key(schema, T->ref)) {
                    static PyObject* unresolved = kept(
                        ": response schema uses an unresolved $ref \u2014 output fields skipped, add them manually "
                        "if needed.");
                    warn(unresolved);
                } else {
                    response_type = type;
                    output_fields = sorted_names(get(schema, T->properties));
                }
            }
        }
    }
    // An empty handle means no branch set the fields. The record gets an empty list, so readers
    // need not expect None.
    if (!output_fields) output_fields = own(PyList_New(0));

    py::object operation_id = get(op, T->operation_id_key);
    // An operation without an identifier gets one from method and path: get on /pets gives
    // "get_/pets", with the slash kept.
    if (!truthy(operation_id)) {
        operation_id = PyUnicode_CheckExact(path.ptr())
                           ? own(PyUnicode_Concat(texts.id_prefix, path.ptr()))
                           : own(PyUnicode_FromFormat("%s_%S", method.c_str(), path.ptr()));
    }
    py::object tags = get(op, T->tags);
    // As with content, missing tags become an empty list while an explicit null stays None in the
    // record.
    if (tags.ptr() == Py_None && !has_key(op, T->tags)) tags = own(PyList_New(0));
    py::object parameters = own(_PyDict_NewPresized(2));
    set(parameters.ptr(), T->path, path_params);
    set(parameters.ptr(), T->query, query_params);

    // Sized for its keys up front, as a dict display is: no table grows while it is filled.
    py::dict record = py::reinterpret_steal<py::dict>(own(_PyDict_NewPresized(11)).release());
    // Summary and description are settled here: an empty one is replaced by the method and path,
    // so neither is left empty in the record.
    PyObject* r = record.ptr();
    set(r, T->r_operation_id, operation_id);
    set(r, T->r_tags, tags);
    set(r, T->r_http_method, texts.upper);
    set(r, T->r_path, path);
    set(r, T->r_base_url, base_url);
    set(r, T->r_summary, truthy(summary) ? py::handle(summary) : where.get());
    set(r, T->r_description, truthy(description) ? py::handle(description) : where.get());
    set(r, T->r_parameters, parameters);
    set(r, T->r_request_body, request_body);
    set(r, T->r_response_type, response_type);
    set(r, T->r_output_fields, output_fields);
    return record;
}

// Walks every path and method and returns (records, warnings). Without usable paths it still
// resolves the base URL, then returns no records and the one warning that says why.
py::tuple parse_openapi_operations(py::handle spec, const std::string& hint) {
    make_texts();
    py::list warnings;
    py::list records;
    py::object paths = get(spec, T->paths);
    // An empty mapping counts as missing here, as does null.
    if (!truthy(paths)) {
        warnings.append(py::str("Spec has no 'paths' section \u2014 nothing to import."));
        paths = py::dict();
    } else if (!PyDict_Check(paths.ptr())) {
        warnings.append(py::str("Spec 'paths' is not an object \u2014 nothing to import."));
        paths = py::dict();
    }
    py::str base_url(resolve_base_url(spec, hint));
    // This order is the order of the records within a path. Other keys of a path item, such as
    // head, are not read as operations.
    static const std::array<std::string, 5> kMethods{"get", "post", "put", "patch", "delete"};
    // The size has to match kMethods, as the loops run to the length of that array.
    py::object keys[5];
    for (size_t i = 0; i < kMethods.size(); ++i) keys[i] = py::str(kMethods[i]);
    // The walk makes a few containers per operation and no cycle among them: the collector is held off
    // until the records are made, so that it looks at them once rather than at every few hundred.
    GcPause pause;
    auto each_path = [&](py::handle path, py::handle path_item) {
        if (!PyDict_Check(path_item.ptr())) return;
        py::object shared = get(path_item, T->parameters);
        for (size_t i = 0; i < kMethods.size(); ++i) {
            py::object op = get(path_item, keys[i].ptr());
            // A missing method comes back as None and ends here too, so neither it nor a value of
            // the wrong kind is reported.
            if (!PyDict_Check(op.ptr())) continue;
            try {
                // The record is appended once it is complete, so a failed operation leaves no
                // partial record behind.
                append(records.ptr(), build_operation(path, kMethods[i], op, shared, base_url, warnings));
            } catch (py::error_already_set& e) {
                // KeyboardInterrupt and the like are not turned into a warning but end the whole
                // walk.
                if (!e.matches(PyExc_Exception)) throw;
                warnings.append(py::str("Skipped " + upper(kMethods[i]) + " " + text_of(path) + ": " +
                                        text_of(e.value())));
            }
        }
    };
    if (PyDict_CheckExact(paths.ptr())) {
        // Nothing in the walk changes the document, so its table is read in place.
        py::object keep = paths;
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(keep.ptr(), &at, &key, &value)) {
            // PyDict_Next hands out borrowed references, so key and value are held for the length
            // of the call.
            py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
            each_path(k, v);
        }
    } else {
        // A dict subclass may define its own items(), so that is called instead of reading the
        // table. PyTuple_GET_ITEM does not check its argument, so each item has to be a tuple of
        // two.
        py::object items = py::list(paths.attr("items")());
        for (py::handle pair : items) each_path(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
    }
    return py::make_tuple(records, warnings);
}

void bind_operations(py::module_& m) {
    // Makes the texts at import, so a failure shows there and not in the first call.
    make_texts();
    m.def("parse_openapi_operations", &parse_openapi_operations, py::arg("spec"), py::arg("base_url_hint") = "",
          "One operation record per path and method (get, post, put, patch, delete) of the document, with the "
          "warnings of what was not taken over: (records, warnings).");
    m.def("_resolve_base_url", &resolve_base_url, py::arg("spec"), py::arg("base_url_hint"),
          "The document's base URL: the first server's, made absolute with the hint when relative.");
    // Called this way, an error reaches the caller, because the try that turns it into a "Skipped"
    // warning is in parse_openapi_operations. Warnings are added to the caller's own list.
    m.def(
        "_build_operation",
        [](py::object path, const std::string& method, py::object op, py::object shared, py::str base_url,
           py::list warnings) { return build_operation(path, method, op, shared, base_url, warnings); },
        py::arg("path"), py::arg("method"), py::arg("op"), py::arg("shared_params"), py::arg("base_url"),
        py::arg("warnings"), "The record of one operation; raises when a value has the wrong kind.");
}

}  // namespace kestrum::belcroft
