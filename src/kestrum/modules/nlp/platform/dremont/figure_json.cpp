// Plain figure JSON and the offline div around it; see figure_json.hpp.
#include "figure_json.hpp"

#include <Python.h>
#include <sys/random.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::figure {

namespace {

// Writes Plotly figures as JSON text and wraps them in the div that Plotly's offline writer would
// give. Single values go through the json_* functions, whose texts are collected in Object and
// rendered in name order; offline_div then drops data, layout and a fresh id into a div shape cut
// once from an empty figure. Shapes and colour scales are kept for the life of the process, so
// Plotly is asked once per template or scale name. Input that cannot be written the same way
// throws NotPlain, which is no Python error and which the caller must catch to fall back to
// Plotly.
constexpr const char* kModuleName = "kestrum.modules.nlp.platform.dremont";

// Takes over a new reference from a C API call; a null result means that Python has set an error,
// which is rethrown here as a C++ exception.
py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void hex4(std::string& out, unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out += kHex[(v >> 12) & 0xF];
    out += kHex[(v >> 8) & 0xF];
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
}

// str() of an object as JSON text.
std::string json_str_of(const py::handle& value) { return json_str(steal(PyObject_Str(value.ptr()))); }

// Goes by the type's name and an item method, so numpy need not be imported to tell one of its
// scalars.
bool numpy_scalar(PyObject* v) {
    return std::strncmp(Py_TYPE(v)->tp_name, "numpy.", 6) == 0 && PyObject_HasAttrString(v, "item");
}

}  // namespace

bool direct_enabled() {
    static PyObject* key = KS("_figure_json_direct").ptr();
    // The module's dict is read at each call, so a switch changed at run time counts from the next
    // call on; just the interned key is kept.
    py::module_ self = kestrum::native::loaded_module(kModuleName);
    return kestrum::native::switch_on(PyModule_GetDict(self.ptr()), key, true);
}

// Expects valid UTF-8 and gives pure ASCII, as Python's json module does by default, so the result
// can stand in a page of any ASCII-compatible encoding.
std::string json_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': case '>': case '/': hex4(out, b); break;
                default:
                    if (b < 0x20 || b == 0x7F) hex4(out, b);
                    else out += static_cast<char>(b);
            }
            continue;
        }
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (i + len > s.size()) throw NotPlain{};
        unsigned cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            hex4(out, 0xD800 | (cp >> 10));
            hex4(out, 0xDC00 | (cp & 0x3FF));
        } else {
            hex4(out, cp);
        }
    }
    out += '"';
    return out;
}

std::string json_str(const py::handle& text) {
    if (!PyUnicode_Check(text.ptr())) throw NotPlain{};
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) {  // lone surrogates: Plotly's encoder writes them, the plain writer does not
        // The Python error must not stay pending once this turns into a C++ NotPlain, or a later,
        // unrelated Python call would seem to have failed.
        PyErr_Clear();
        throw NotPlain{};
    }
    return json_text(std::string_view(p, static_cast<size_t>(n)));
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    // Shortest text that reads back as the same double, with ".0" added to whole values: 2.0 stays
    // "2.0" and does not turn into the integer 2. The buffer belongs to the caller and is freed
    // below.
    char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// Recurses into lists and tuples, so one value that is not plain, at any depth, makes the whole
// call throw NotPlain.
std::string json_data(const py::handle& value) {
    PyObject* v = value.ptr();
    if (v == Py_None) return "null";
    // Must come before the int test: bool is a subclass of int, and True would otherwise be
    // written as 1.
    if (PyBool_Check(v)) return v == Py_True ? "true" : "false";
    if (PyLong_Check(v)) {
        // int's own repr is called, not that of the value's class, because a subclass such as an
        // IntEnum may print as <Color.RED: 1>, which is not JSON.
        py::object text = steal(PyLong_Type.tp_repr(v));
        return py::cast<std::string>(text);
    }
    // numpy.float64 is a subclass of float and is written here, without the detour through item().
    if (PyFloat_Check(v)) return json_number(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_Check(v)) return json_str(value);
    if (PyList_Check(v) || PyTuple_Check(v)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        PyObject** items = PySequence_Fast_ITEMS(v);
        std::string out = "[";
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ',';
            out += json_data(items[i]);
        }
        out += ']';
        return out;
    }
    if (numpy_scalar(v)) {
        py::object plain = steal(PyObject_CallMethod(v, "item", nullptr));
        // An item() that hands back another numpy scalar would make the recursion endless, so it
        // ends here.
        if (numpy_scalar(plain.ptr())) throw NotPlain{};
        return json_data(plain);
    }
    throw NotPlain{};
}

// Numbers become quoted text: 3 gives "3" in quotes, where json_data would give a bare 3. None is
// refused, which is why put_label filters it out first.
std::string json_label(const py::handle& value) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) return json_str(value);
    if (PyLong_Check(v) || PyFloat_Check(v)) return json_str_of(value);
    throw NotPlain{};
}

// Differs from json_data in that items other than None are always quoted: (1, None, "a") gives
// ["1",null,"a"].
std::string json_text_array(const py::handle& values) {
    PyObject* v = values.ptr();
    if (!PyList_Check(v) && !PyTuple_Check(v)) throw NotPlain{};
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    PyObject** items = PySequence_Fast_ITEMS(v);
    std::string out = "[";
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out += ',';
        PyObject* e = items[i];
        if (e == Py_None) out += "null";
        else if (PyUnicode_Check(e)) out += json_str(e);
        else out += json_str_of(e);
    }
    out += ']';
    return out;
}

// The second argument must already be JSON text, as it is pasted unescaped by render. A key put
// twice keeps its last value, so keys stay unique and the output has no duplicate members.
Object& Object::put(std::string key, std::string json) {
    for (auto& [k, v] : items_)
        if (k == key) {
            v = std::move(json);
            return *this;
        }
    items_.emplace_back(std::move(key), std::move(json));
    return *this;
}

Object& Object::put_label(std::string key, const py::handle& value) {
    if (value.is_none()) return *this;
    return put(std::move(key), json_label(value));
}

bool Object::has(std::string_view key) const {
    for (const auto& item : items_)
        if (item.first == key) return true;
    return false;
}

std::string Object::render(std::string_view type) const {
    std::vector<const std::pair<std::string, std::string>*> order;
    order.reserve(items_.size());
    for (const auto& item : items_) order.push_back(&item);
    // Sorts pointers, so the object itself keeps its insertion order and render can stay const.
    // Keys x and y put in either order, rendered with type "bar", give x, y and then type.
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{";
    bool first = true;
    for (const auto* item : order) {
        if (!first) out += ',';
        first = false;
        out += json_text(item->first);
        out += ':';
        out += item->second;
    }
    // The type is added after sorting and not checked against the items, so a caller that passes
    // it must not also put a "type" key.
    if (!type.empty()) {
        if (!first) out += ',';
        out += "\"type\":";
        out += json_text(type);
    }
    out += '}';
    return out;
}

const std::string& colorscale_json(const char* name) {
    // References into a std::map stay valid when other entries are added, so callers may hold on
    // to the returned string. If Plotly raises, nothing is stored and the next call tries again.
    static auto* kept = new std::map<std::string, std::string>();
    auto hit = kept->find(name);
    if (hit != kept->end()) return hit->second;
    // The validator's expansion of the name, written by Plotly's encoder.
    py::object marker = py::module_::import("plotly.graph_objects").attr(KS("scatter")).attr(KS("Marker"))(
        py::arg("colorscale") = name);
    py::object scale = marker.attr(KS("to_plotly_json"))()[py::str("colorscale")];
    std::string json = py::cast<std::string>(py::module_::import("plotly.io.json").attr(KS("to_json_plotly"))(scale));
    return kept->emplace(name, std::move(json)).first->second;
}

namespace {

// The offline div of an empty figure under one default template, cut into its parts: the text
// around the div id (three places), the data and the layout, and the template's JSON.
struct DivShape {
    std::vector<std::string> parts;  // text, then a hole code ('i' id, 'd' data, 'l' layout) per hole
    std::string holes;
    std::string template_json;
    bool usable = false;
};

// Finds its landmarks in order: the div id, the newPlot call, the id argument, the empty data
// list, the layout and the config. Any of them missing returns a shape with usable still false,
// which offline_div turns into NotPlain.
DivShape shape_of(const std::string& div) {
    DivShape s;
    static constexpr std::string_view kOpen = "<div id=\"", kTemplate = "{\"template\":", kConfig = "{\"responsive\": true}";
    const size_t at = div.find(kOpen);
    if (at == std::string::npos) return s;
    // 36 is the length of a UUID written with dashes.
    const std::string id = div.substr(at + kOpen.size(), 36);
    const size_t call = div.find("Plotly.newPlot(");
    if (call == std::string::npos) return s;
    const size_t id_arg = div.find("\"" + id + "\",", call);
    if (id_arg == std::string::npos) return s;
    const size_t data = div.find("[]", id_arg);
    const size_t layout = div.find(kTemplate, data);
    const size_t config = div.rfind(kConfig);
    if (data == std::string::npos || layout == std::string::npos || config == std::string::npos || config < layout)
        return s;
    // The last brace before the config closes the layout. For {"template":{"a":1}} it lies 19
    // characters after the layout's start; less the 12 of the opening text, that leaves the 7 of
    // {"a":1}.
    const size_t layout_end = div.rfind('}', config - 1);
    if (layout_end == std::string::npos || layout_end < layout) return s;
    s.template_json = div.substr(layout + kTemplate.size(), layout_end - layout - kTemplate.size());
    // Holes in order of position.
    std::vector<std::pair<size_t, std::pair<size_t, char>>> holes;  // position, (length, code)
    // The id is replaced wherever it occurs, so the element and the script that draws into it keep
    // naming the same id.
    for (size_t hit = div.find(id); hit != std::string::npos; hit = div.find(id, hit + id.size()))
        holes.push_back({hit, {id.size(), 'i'}});
    holes.push_back({data, {2, 'd'}});
    holes.push_back({layout, {layout_end + 1 - layout, 'l'}});
    std::sort(holes.begin(), holes.end());
    size_t from = 0;
    for (const auto& [pos, what] : holes) {
        // Overlapping holes would make the subtraction below wrap around; the shape is left
        // unusable instead.
        if (pos < from) return s;
        s.parts.push_back(div.substr(from, pos - from));
        s.holes += what.second;
        from = pos + what.first;
    }
    // The text after the last hole, so there is always one part more than there are holes.
    s.parts.push_back(div.substr(from));
    s.usable = s.holes.size() >= 3;
    return s;
}

const DivShape& current_shape() {
    static auto* shapes = new std::map<std::string, DivShape>();
    py::object templates = kestrum::native::loaded_module("plotly.io").attr(KS("templates"));
    const std::string name = py::cast<std::string>(py::str(templates.attr(KS("default"))));
    // Keyed by the default template's name, so switching the default gets a shape of its own.
    // Unusable shapes are kept too, which spares a second attempt at rendering and cutting the
    // same div.
    auto hit = shapes->find(name);
    if (hit != shapes->end()) return hit->second;
    py::object go = kestrum::native::loaded_module("plotly.graph_objects");
    py::object div = kestrum::native::loaded_module("plotly.offline").attr(KS("plot"))(
        go.attr(KS("Figure"))(), py::arg("output_type") = "div", py::arg("include_plotlyjs") = false);
    return shapes->emplace(name, shape_of(py::cast<std::string>(div))).first->second;
}

// Whether `uuid4` is the uuid module's own function (not one put in its place, say to make ids
// repeatable): told by its module and name, once per function object (the last one told kept).
bool own_uuid4(PyObject* uuid4) {
    static PyObject* told = nullptr;  // strong reference, the last function found to be the module's own
    if (uuid4 == told) return true;
    if (!PyFunction_Check(uuid4)) return false;
    py::handle function(uuid4);
    py::object module = py::getattr(function, KS("__module__"), py::none());
    py::object name = py::getattr(function, KS("__qualname__"), py::none());
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr()) ||
        PyUnicode_CompareWithASCIIString(module.ptr(), "uuid") != 0 ||
        PyUnicode_CompareWithASCIIString(name.ptr(), "uuid4") != 0)
        return false;
    // The reference held on the remembered function keeps its address from being reused by another
    // object, which the pointer comparison at the top relies on.
    Py_XDECREF(told);
    told = py::reinterpret_borrow<py::object>(uuid4).release().ptr();
    return true;
}

// A uuid4 written as lowercase hex, with dashes in groups of 8-4-4-4-12 (str of the UUID) or without
// (its hex). While `uuid4` is the uuid module's own, it is made here as that function makes one: 16 bytes
// of the system's random source (os.urandom's getrandom) with the version (4) and variant bits set;
// otherwise `uuid4` is asked. Empty when the random source gave too few bytes.
std::string own_uuid4_text(const py::handle& uuid4, bool dashed) {
    if (!own_uuid4(uuid4.ptr())) return {};
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until all 16 are there; other errors return empty, and the caller then asks the Python
    // function.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) return {};
    }
    // Version and variant overwrite the top bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
    // becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

// A fresh div id as str(uuid.uuid4()) writes it.
std::string fresh_div_id() {
    // Looked up at each call, so a function put in place of uuid.uuid4 is noticed and used.
    py::object uuid4 = kestrum::native::loaded_module("uuid").attr(KS("uuid4"));
    std::string id = own_uuid4_text(uuid4, true);
    return id.empty() ? py::cast<std::string>(py::str(uuid4())) : id;
}

}  // namespace

std::string uuid4_hex(const py::handle& uuid4) {
    std::string hex = own_uuid4_text(uuid4, false);
    return hex.empty() ? py::cast<std::string>(py::str(uuid4().attr(KS("hex")))) : hex;
}

std::string offline_div(const std::string& data_json, const Object& layout) {
    const DivShape& shape = current_shape();
    if (!shape.usable) throw NotPlain{};
    // The template goes into a copy, so the caller's layout stays as it was and can be used again.
    Object full = layout;
    full.put("template", shape.template_json);
    const std::string layout_json = full.render();
    const std::string id = fresh_div_id();
    std::string out;
    out.reserve(shape.template_json.size() + data_json.size() + layout_json.size() + 512);
    for (size_t i = 0; i < shape.parts.size(); ++i) {
        out += shape.parts[i];
        // The last part has no hole behind it.
        if (i >= shape.holes.size()) break;
        switch (shape.holes[i]) {
            case 'i': out += id; break;
            case 'd': out += data_json; break;
            default: out += layout_json; break;
        }
    }
    return out;
}

}  // namespace kestrum::dremont::figure
