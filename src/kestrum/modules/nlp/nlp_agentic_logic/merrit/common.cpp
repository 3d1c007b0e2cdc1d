// The module's glue: its dict, values' truth and text, the log lines, the pool's records and the
// callbacks of the scorer, the gate and the binder.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/module_dict.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"
#include "merrit.hpp"

namespace kestrum::merrit {

namespace {

std::string replaced(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

}  // namespace

// Made on first use and never deleted, so its destructor does not run at process exit, when the
// interpreter may already be gone.
native::ModuleDict& module_dict() {
    static auto* dict = new native::ModuleDict();
    return *dict;
}

bool truthy(py::handle value) { return native::py_truthy(value); }

std::string text_of(py::handle value) { return native::str_utf8_of(value); }

py::str text(const std::string& utf8) { return native::py_text(utf8); }

py::object required_attr(const py::handle& object, const char* name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), native::interned(name).ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Python's == with its identity shortcut: an object equals itself without its __eq__ being called,
// so the same NaN object compares equal. An exception raised by the comparison is passed on.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// KeyboardInterrupt and SystemExit derive from BaseException and not from Exception, so they do
// not match here.
bool catchable(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

const std::string& separator() {
    static const std::string line(84, '_');
    return line;
}

bool log_drops(int relevance) { return native::host_log_drops(bound("dw_log"), relevance); }

// The drop test comes before the line is turned into a Python text, so a dropped line costs no
// conversion. A null colour leaves the keyword out of the call altogether.
void log_line(int relevance, const std::string& line, const char* colour) {
    py::object log = bound("dw_log");
    if (native::host_log_drops(log, relevance)) return;
    if (colour)
        log(relevance, text(line), py::arg("text_color") = colour);
    else
        log(relevance, text(line));
}

// render runs only when the line will be kept, so callers can put costly string building inside
// it, as build_chain does for its message about a missing provider.
void log_lazy(int relevance, const std::function<std::string()>& render, const char* colour) {
    if (log_drops(relevance)) return;
    log_line(relevance, render(), colour);
}

// ---- records ----

namespace {

// Like required_attr, but takes a ready-made name object and so skips the lookup of the interned
// name.
py::object required_attr_key(const py::handle& object, py::handle name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// text.replace(a, " ") and then .replace(b, " ") (b may equal a), as one new text: an ASCII text is
// written in one pass, any other goes through str.replace itself.
py::object blanked(PyObject* text, Py_UCS1 a, Py_UCS1 b) {
    // A compact ASCII text stores one byte per character, and a blank is ASCII too, so the result
    // has the same length and can be filled byte by byte. With '_' and '-', "get-user_name"
    // becomes "get user name".
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        const Py_UCS1* from = PyUnicode_1BYTE_DATA(text);
        Py_ssize_t first = 0;
        while (first < n && from[first] != a && from[first] != b) ++first;
        // With nothing to replace, the same object is returned instead of a copy.
        if (first == n) return py::reinterpret_borrow<py::object>(text);
        PyObject* out = PyUnicode_New(n, 127);
        if (!out) throw py::error_already_set();
        Py_UCS1* to = PyUnicode_1BYTE_DATA(out);
        for (Py_ssize_t i = 0; i < n; ++i) to[i] = (from[i] == a || from[i] == b) ? ' ' : from[i];
        return py::reinterpret_steal<py::object>(out);
    }
    char sa[2] = {static_cast<char>(a), 0}, sb[2] = {static_cast<char>(b), 0};
    py::object once = py::reinterpret_steal<py::object>(PyUnicode_Replace(text, py::str(sa).ptr(), KS(" ").ptr(), -1));
    if (!once) throw py::error_already_set();
    // With equal characters the first pass has already replaced them all.
    if (a == b) return once;
    py::object twice = py::reinterpret_steal<py::object>(PyUnicode_Replace(once.ptr(), py::str(sb).ptr(), KS(" ").ptr(), -1));
    if (!twice) throw py::error_already_set();
    return twice;
}

// The texts made from an exact text by blanked(): a function of the text's value alone, so made once per
// value for the process (a text is immutable). Bounded: past kMadeTexts values the table starts again.
constexpr Py_ssize_t kMadeTexts = 16384;

// Takes the caller's static pointer by reference, so each caller keeps its own table, created on
// first use. A full table is dropped whole; texts handed out earlier survive because the callers
// hold their own references.
PyObject* made_table(PyObject*& table) {
    if (table == nullptr || PyDict_GET_SIZE(table) >= kMadeTexts) {
        Py_XDECREF(table);
        table = PyDict_New();
        if (!table) throw py::error_already_set();
    }
    return table;
}

// The name text of an exact text name: blanked(name, '_', '-').
py::object name_text_of(PyObject* name) {
    static PyObject* table = nullptr;
    // A str subclass may define its own hash or equality, so only an exact str serves as a table
    // key.
    if (!PyUnicode_CheckExact(name)) return blanked(name, '_', '-');
    PyObject* found = PyDict_GetItemWithError(made_table(table), name);
    if (found) return py::reinterpret_borrow<py::object>(found);
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object made = blanked(name, '_', '-');
    if (PyDict_SetItem(table, name, made.ptr()) < 0) throw py::error_already_set();
    return made;
}

// The scorer's input of a field: (field with blanks, "").
py::object field_pair(py::object blank) {
    PyObject* pair = PyTuple_New(2);
    if (!pair) throw py::error_already_set();
    PyTuple_SET_ITEM(pair, 0, blank.release().ptr());
    Py_INCREF(KS("").ptr());
    PyTuple_SET_ITEM(pair, 1, KS("").ptr());
    PyObject_GC_UnTrack(pair);  // two texts: never part of a cycle (the collector would untrack it too)
    return py::reinterpret_steal<py::object>(pair);
}

// The scorer's pair of an exact text field.
py::object field_pair_of(PyObject* field) {
    static PyObject* table = nullptr;
    PyObject* found = PyDict_GetItemWithError(made_table(table), field);
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Passing '_' twice replaces underscores only, so a hyphen stays in a field although it is
    // blanked in a tool name. "user_id" gives ("user id", "").
    py::object made = field_pair(blanked(field, '_', '_'));
    if (PyDict_SetItem(table, field, made.ptr()) < 0) throw py::error_already_set();
    return made;
}

}  // namespace

// The view points into memory owned by a Python object: value itself when it is a text with a
// UTF-8 form, otherwise the object placed in holder. The caller must keep both alive as long as
// the view is used. For the integer 42, holder receives the text "42" and the view points into
// that.
std::string_view text_view(py::handle value, py::object& holder) {
    PyObject* text = value.ptr();
    if (!PyUnicode_Check(text)) {
        holder = py::reinterpret_steal<py::object>(PyObject_Str(text));
        if (!holder) throw py::error_already_set();
        text = holder.ptr();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data) return std::string_view(data, static_cast<size_t>(size));
    // A lone surrogate: its bytes as utf8_of writes them.
    PyErr_Clear();
    holder = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!holder) throw py::error_already_set();
    return std::string_view(PyBytes_AS_STRING(holder.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(holder.ptr())));
}

namespace {

void read_into(ToolRecord& r, const py::object& tool, bool with_texts) {
    r.tool = tool;
    // The record keeps name_obj, and name_holder where one was needed, because name is read from
    // their memory.
    r.name_obj = required_attr_key(tool, KS("name"));
    r.name = text_view(r.name_obj, r.name_holder);
    if (with_texts) {
        // str(name) is the name itself when it is a text (a str subclass's text included).
        py::object name = PyUnicode_Check(r.name_obj.ptr()) ? r.name_obj : py::object(text(std::string(r.name)));
        r.name_text = name_text_of(name.ptr());
        py::object description = required_attr_key(tool, KS("description"));
        // None and an empty description both become the empty text, so later readers need no test
        // for None.
        r.description = truthy(description) ? description : py::reinterpret_borrow<py::object>(KS(""));
        // The goal gates' attributes; the provider side never reads them.
        py::object group = optional_attr(tool, KS("dw_tool_route_group"));
        if (!group.is_none()) {
            r.route_group = text_view(group, r.group_holder);
            // text_view fills the holder only when it had to make a new object. Otherwise the view
            // points into group itself, a local that would be released at the end of this block,
            // so the record takes it over.
            if (!r.group_holder) r.group_holder = std::move(group);
        }
    }
}

}  // namespace

ToolRecord read_tool(const py::object& tool, bool with_texts) {
    ToolRecord r;
    read_into(r, tool, with_texts);
    return r;
}

namespace {

void read_fields(Pool& p, int index);

void read_details(Pool& p, int index) {
    ToolRecord& r = p.tools[index];
    if (r.details_read) return;
    // Set before the attributes are read, so a nested or later call returns at once, even if the
    // reading raised.
    r.details_read = true;
    py::object method = optional_attr(r.tool, KS("dw_tool_http_method"));
    if (PyUnicode_Check(method.ptr())) {
        // str(method).upper() in ("GET", "HEAD"): no other character's upper case is one of these letters.
        Py_ssize_t size = 0;
        const char* m = PyUnicode_AsUTF8AndSize(method.ptr(), &size);
        if (!m) {
            PyErr_Clear();  // a lone surrogate: neither name
            size = 0;
        }
        auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
        auto is = [&](const char* word, Py_ssize_t len) {
            // The length test comes first, so m is not touched when the conversion failed and left
            // it null with size 0. "get" passes for GET, and "gets" fails on length alone.
            if (size != len) return false;
            for (Py_ssize_t i = 0; i < len; ++i)
                if (upper(m[i]) != word[i]) return false;
            return true;
        };
        r.offers_fields = is("GET", 3) || is("HEAD", 4);
    }
    // For other methods the field list stays unread here; with_fields reads it whatever the method
    // is.
    if (r.offers_fields) read_fields(p, index);
}

void add_field_record(std::vector<FieldRecord>& fields, PyObject* f) {
    FieldRecord& e = fields.emplace_back();
    e.obj = py::reinterpret_borrow<py::object>(f);
    e.text = text_view(f, e.holder);
    if (PyUnicode_CheckExact(f)) {
        e.pair = field_pair_of(f);
        return;
    }
    // Fields that are not exact texts bypass the table. A str subclass can still be blanked
    // directly, while any other object is blanked through its text form.
    e.pair = field_pair(PyUnicode_Check(f) ? blanked(f, '_', '_') : py::object(text(replaced(std::string(e.text), '_', ' '))));
}

// A tool's fields form one unbroken run in the pool's shared list, given by the half-open range
// field_begin to field_end. If the list holds 5 records and the tool declares 3, the range is 5 to
// 8; a tool with no fields gets an empty range. Runs lie in the order of reading, not in the order
// of the tools.
void read_fields(Pool& p, int index) {
    if (p.tools[index].fields_read) return;
    p.tools[index].fields_read = true;
    py::object fields = optional_attr(p.tools[index].tool, KS("output_fields"));
    int begin = static_cast<int>(p.fields.size());
    if (truthy(fields)) {
        for_each_item(fields, [&](py::handle f) { add_field_record(p.fields, f.ptr()); });
    }
    // Read again by index: a field's text may run code, never this pool's.
    p.tools[index].field_begin = begin;
    p.tools[index].field_end = static_cast<int>(p.fields.size());
}

void read_search(ToolRecord& r) {
    if (r.search_read) return;
    r.search_read = true;
    py::object search = optional_attr(r.tool, KS("dw_free_text_search_param"));
    // An empty string stands for a tool without a search parameter, and build_chain tests for
    // exactly that.
    r.search_param = truthy(search) ? text_of(search) : std::string();
}

}  // namespace

ToolRecord& Pool::details(int index) {
    read_details(*this, index);
    return tools[index];
}

// read_details may already have read the fields; the flag inside read_fields then makes the second
// call do nothing.
ToolRecord& Pool::with_fields(int index) {
    read_details(*this, index);
    read_fields(*this, index);
    return tools[index];
}

const std::string& Pool::search_of(int index) {
    read_search(tools[index]);
    return tools[index].search_param;
}

// Appends a record that belongs to no tool's range. The caller gets an index because the list may
// move its records as it grows.
int Pool::add_field(const py::object& field) {
    add_field_record(fields, field.ptr());
    return static_cast<int>(fields.size() - 1);
}

Pool read_pool(const py::handle& pool, bool with_texts) {
    Pool p;
    p.with_texts = with_texts;
    if (PyList_CheckExact(pool.ptr())) {
        // As a list iterator walks it: the length read at each step.
        p.tools.reserve(static_cast<size_t>(PyList_GET_SIZE(pool.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pool.ptr()); ++i) {
            // An owned reference, because reading the tool's attributes can run Python code that
            // removes it from the list.
            py::object t = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pool.ptr(), i));
            read_into(p.tools.emplace_back(), t, with_texts);
        }
    } else {
        // The hint only sizes the reservation, so a wrong or missing one does no harm. A negative
        // value means that asking for it raised.
        Py_ssize_t n = PyObject_LengthHint(pool.ptr(), 0);
        if (n < 0) throw py::error_already_set();
        p.tools.reserve(static_cast<size_t>(n));
        for (py::handle t : pool) read_into(p.tools.emplace_back(), py::reinterpret_borrow<py::object>(t), with_texts);
    }
    // Two fields per tool is only a starting capacity; the list grows past it when needed.
    p.fields.reserve(2 * p.tools.size());
    return p;
}

// Compares by identity, so an equal but separate tool object is not a match and gets a record of
// its own.
int Pool::index_of(const py::object& tool) {
    for (size_t i = 0; i < tools.size(); ++i)
        if (tools[i].tool.ptr() == tool.ptr()) return static_cast<int>(i);
    // The added record is read without texts, so its name_text and description are not filled in.
    // Growing the vector can move the records: references taken earlier become invalid, while
    // indexes stay good.
    tools.push_back(read_tool(tool, false));
    return static_cast<int>(tools.size() - 1);
}

namespace {

void read_required(ToolRecord& r) {
    if (r.required_read) return;
    py::set names = required_param_names(r.tool);
    std::vector<std::pair<std::string, py::object>> sorted;
    for (py::handle n : names) sorted.emplace_back(text_of(n), py::reinterpret_borrow<py::object>(n));
    // A set has no dependable order, so the names are sorted by text, which makes build_chain look
    // for providers in a repeatable order. Only the texts are compared, not the Python objects.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    py::list list;
    for (auto& [t, o] : sorted) {
        r.required.push_back(t);
        list.append(o);
    }
    r.required_list = list;
    // Set last, so if required_param_names raises, the next call tries again.
    r.required_read = true;
}

}  // namespace

const std::vector<std::string>& Pool::required_of(int index) {
    read_required(tools[index]);
    return tools[index].required;
}

// This is the record's own list, not a copy. It runs parallel to required, and build_chain indexes
// both with one position, so callers must not reorder or change it.
py::list Pool::required_list_of(int index) {
    read_required(tools[index]);
    return py::reinterpret_borrow<py::list>(tools[index].required_list);
}

// ---- callbacks ----

std::vector<double> combined_scores(const py::object& query, const py::list& candidates) {
    py::object triples = bound("score_candidates_by_semantic_and_word_overlap")(query, candidates);
    std::vector<double> scores;
    scores.reserve(py::len(candidates));
    auto add = [&](py::handle t) {
        double value;
        if (PyTuple_Check(t.ptr()) && PyTuple_GET_SIZE(t.ptr()) > 2) {
            value = PyFloat_AsDouble(PyTuple_GET_ITEM(t.ptr(), 2));
        } else {
            py::object combined = py::reinterpret_steal<py::object>(PySequence_GetItem(t.ptr(), 2));
            if (!combined) throw py::error_already_set();
            value = PyFloat_AsDouble(combined.ptr());
        }
        // -1.0 is both a possible score and the conversion's error signal, so the error indicator
        // decides.
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        scores.push_back(value);
    };
    for_each_item(triples, add);
    return scores;
}

std::vector<double> combined_scores(const py::object& query,
                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The list starts with empty slots that PyList_SET_ITEM fills, taking over each new pair just
    // as the pair takes over its two texts.
    py::list candidates(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        PyObject* pair = PyTuple_New(2);
        if (!pair) throw py::error_already_set();
        PyTuple_SET_ITEM(pair, 0, text(pairs[i].first).release().ptr());
        PyTuple_SET_ITEM(pair, 1, text(pairs[i].second).release().ptr());
        PyList_SET_ITEM(candidates.ptr(), static_cast<Py_ssize_t>(i), pair);
    }
    return combined_scores(query, candidates);
}

// When is_own is false for this name, the bound Python object makes the choice and its (index,
// score) result is unpacked. Otherwise select_best_plain runs directly, with no Python call.
std::pair<std::optional<int>, double> select_best(const std::vector<double>& scores, double min_confidence,
                                                  double min_margin) {
    constexpr const char* kName = "select_best_candidate_by_combined_score";
    if (!module_dict().is_own(kName)) {
        py::list values;
        for (double s : scores) values.append(s);
        py::object r = bound(kName)(values, min_confidence, min_margin);
        py::object index = r[py::int_(0)];
        double best = py::cast<double>(r[py::int_(1)]);
        if (index.is_none()) return {std::nullopt, best};
        return {py::cast<int>(index), best};
    }
    return select_best_plain(scores, min_confidence, min_margin);
}

// The top score is returned even when no index is, so the caller can still report how close the
// best candidate came. No scores at all give 0.0.
std::pair<std::optional<int>, double> select_best_plain(const std::vector<double>& scores, double min_confidence,
                                                        double min_margin) {
    if (scores.empty()) return {std::nullopt, 0.0};
    size_t best = 0;
    // The strict comparison keeps the first of several equal top scores.
    for (size_t i = 1; i < scores.size(); ++i)
        if (scores[i] > scores[best]) best = i;
    double top = scores[best];
    if (top < min_confidence) return {std::nullopt, top};
    // A single candidate has no rival, so the margin does not apply to it.
    if (scores.size() == 1) return {0, top};
    double runner = -1e300;
    bool have = false;
    for (size_t i = 0; i < scores.size(); ++i)
        if (i != best && (!have || scores[i] > runner)) runner = scores[i], have = true;
    // With scores 0.9, 0.7 and 0.85 and a margin of 0.1, the lead is about 0.05, so no index is
    // returned although 0.9 may pass the confidence test. A tie has a lead of 0 and fails under
    // any positive margin.
    if (top - runner < min_margin) return {std::nullopt, top};
    return {static_cast<int>(best), top};
}

// The result stays a Python object; build_chain walks it through items_of, which accepts mappings
// other than a plain dict.
py::object bind_literals(const py::object& attributes_values, const py::list& params) {
    return bound("map_attributes_to_tool_parameters")(attributes_values, py::list(params));
}

}  // namespace kestrum::merrit
