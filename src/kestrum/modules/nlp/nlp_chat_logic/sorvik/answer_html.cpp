// Answer content to HTML: any value an answering method produces (texts with Markdown and pipe
// tables, JSON and literal texts, mappings, lists of rows, DataFrames, chart pictures) becomes one
// HTML fragment. Every text that reaches the page is escaped or goes through the Markdown converter
// with raw HTML off; only markupsafe.Markup values pass as ready-made HTML.
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/native/html_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

using native::python_strip;

const char* const kTableClasses = "table table-striped";
// Relative to the working directory, which chart_file asks for at each call.
const char* const kChartFolder = "assets/images/pandasai_charts";

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool starts_with(std::string_view s, std::string_view head) {
    return s.size() >= head.size() && s.compare(0, head.size(), head) == 0;
}

// The object is allocated once and never freed, so it holds its reference for the process. A
// failed import leaves the slot null, and the next call imports again.
py::object& cached_import(py::object*& slot, const char* module, const char* name) {
    if (!slot) slot = new py::object(native::import_name(module, name));
    return *slot;
}

py::object string_io() {
    static py::object* io = nullptr;
    return cached_import(io, "io", "StringIO");
}

bool matches_any(py::error_already_set& e, std::initializer_list<PyObject*> types) {
    for (PyObject* t : types)
        if (e.matches(t)) return true;
    return false;
}

// RAII around Py_EnterRecursiveCall: deep nesting raises RecursionError like a Python function.
struct RecursionGuard {
    // When this throws, the destructor doesn't run, so a leave is only made for an enter that
    // succeeded.
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while formatting content")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    // A copy would leave the recursion level a second time.
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Three bytes become four characters of six bits each, and a shorter last group is padded with
// "=": "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because the size is unsigned: size - 2 would wrap around for an
    // input of zero or one byte.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte above 127 could be a negative char, and its sign bits would
        // spill over the other two bytes.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The resolved path of a chart picture the data-frame answering method wrote: an existing regular
// file inside its chart folder under the working directory (links resolved first, so none leads out
// of it). Any other text gives "", and goes on as text.
std::string chart_file(py::handle text) {
    py::module_ os = bound("os");
    py::object path = os.attr(KS("path"));
    py::object realpath = path.attr(KS("realpath"));
    // The folder is resolved too: if the working directory is itself reached through a link, a
    // resolved target would never start with the unresolved folder.
    py::object folder = realpath(path.attr(KS("join"))(os.attr(KS("getcwd"))(), kChartFolder));
    py::object resolved;
    try {
        resolved = realpath(text);
    } catch (py::error_already_set& e) {
        if (!matches_any(e, {PyExc_ValueError, PyExc_OSError})) throw;  // an embedded NUL, an unusable name
        return std::string();
    }
    std::string base = utf8(folder), target = utf8(resolved);
    // The slash matters: without it a sibling folder whose name merely begins with the chart
    // folder's name would match. The length test refuses a path that ends at that slash.
    if (!starts_with(target, base + "/") || target.size() <= base.size() + 1) return std::string();
    if (!truthy(path.attr(KS("isfile"))(resolved))) return std::string();
    return target;
}

// One converter serves one call. Nested values come back through node(), so a pipe table found at
// any depth is added to the same collected list.
class Converter {
public:
    explicit Converter(py::handle collected) : collected_(collected) {}

    // Dispatches on type, and the order counts: texts, mappings and sequences are handled before
    // to_html is looked for, and whatever is left is shown as its escaped str(). The guard counts
    // each nested level, so a list that contains itself ends in a RecursionError instead of
    // exhausting the stack.
    std::string node(py::handle data) {
        RecursionGuard guard;
        PyObject* p = data.ptr();
        if (PyUnicode_Check(p)) return text_node(data);
        if (PyDict_Check(p)) return mapping_node(data);
        if (PyList_Check(p) || PyTuple_Check(p)) return sequence_node(data);
        if (has_attr(data, "to_html")) {
            try {
                py::object html = data.attr(KS("to_html"))(py::arg("classes") = kTableClasses, py::arg("index") = false);
                return str_utf8(html);
            } catch (py::error_already_set& e) {
                // A failing to_html falls through to the escaped str() below.
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        return html_escape(str_utf8(data));
    }

private:
    // Borrowed: the caller's object must outlive the converter. It may be None, so it is checked
    // to be a list before use.
    py::handle collected_;

    // Tries the readings from most to least specific: ready-made markup, chart picture, image
    // reference, JSON or literal, then Markdown. The tests that look at the ends of the text must
    // come before Markdown, which takes any text that isn't blank.
    std::string text_node(py::handle data) {
        if (is_markup(data)) return utf8(data);
        std::string raw = utf8(data);
        // Tested on the untrimmed text and in lower case only. A text ending in ".PNG", or in
        // ".png" and a space, is not looked up as a chart but becomes an image reference below.
        if (ends_with(raw, ".png")) {
            std::string file = chart_file(data);
            if (!file.empty()) return embedded_chart(file);
        }
        std::string s(python_strip(raw));
        // The lowered copy serves the test only; the src keeps its spelling, since paths and URLs
        // can be case-sensitive.
        std::string lowered = lower_of(s);
        for (const char* ext : {".png", ".jpg", ".jpeg", ".gif"}) {
            if (ends_with(lowered, ext)) {
                return "<div style=\"margin:10px;\"><img src=\"" + html_escape(s) +
                       "\" style=\"max-width:100%; border:1px solid #ddd;\"></div>";
            }
        }
        // The brackets are only a hint. "[draft]" parses neither as JSON nor as a literal and
        // comes back as escaped text, without passing through Markdown.
        if ((starts_with(s, "{") && ends_with(s, "}")) || (starts_with(s, "[") && ends_with(s, "]")))
            return structured_text(data, raw);
        std::string html = markdown_text(raw);
        if (!html.empty()) return html;
        // Reached by an empty or blank text, for which Markdown gives nothing.
        return html_escape(raw);
    }

    // An exact str can't be a Markup, which is a subclass, so the common case skips the isinstance
    // call.
    static bool is_markup(py::handle value) {
        if (PyUnicode_CheckExact(value.ptr())) return false;
        int r = PyObject_IsInstance(value.ptr(), markup_class().ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // Bytes are lowered directly only when all are ASCII; other texts go through Python's lower(),
    // which knows letters that take several bytes in UTF-8.
    static std::string lower_of(const std::string& s) {
        bool ascii = true;
        for (unsigned char c : s) ascii = ascii && c < 0x80;
        if (!ascii) return utf8(to_py(s).attr(KS("lower"))());
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }

    // Reading a chart uses it up: the file is deleted once its bytes are in the HTML. The same
    // path rendered again is no longer an existing file, so it gives an image reference instead.
    static std::string embedded_chart(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            // The error indicator has to be set before error_already_set is thrown, since that
            // exception takes its content from it. It ends as the error paragraph of
            // reformat_content_as_html.
            py::object err = builtin("OSError")(py::str("could not read the chart picture ") + py::repr(to_py(file)));
            PyErr_SetObject(PyExc_OSError, err.ptr());
            throw py::error_already_set();
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Closed before the removal, because Windows refuses to delete a file that is still open.
        in.close();
        std::string html = "<img src=\"data:image/png;base64," + base64(bytes) + "\">";
        bound("os").attr(KS("remove"))(to_py(file));
        return html;
    }

    // JSON is tried first, then a Python literal: {"a": true} is read by the first only, {'a': 1}
    // by the second only. The parsed value goes through node(), so texts inside it get the full
    // treatment too, nested JSON included.
    std::string structured_text(py::handle data, const std::string& raw) {
        try {
            py::object parsed = json_loads()(data);
            return node(parsed);
        } catch (py::error_already_set& e) {
            // JSONDecodeError is a ValueError; a rendering's own TypeError also goes on to the literal.
            if (!matches_any(e, {PyExc_ValueError, PyExc_TypeError})) throw;
            // A ValueError that is no JSONDecodeError came from rendering the parsed value, not
            // from reading it, so it isn't answered with a second parse.
            if (e.matches(PyExc_ValueError) && !e.matches(json_decode_error().ptr())) throw;
        }
        try {
            py::object parsed = literal_eval()(data);
            return node(parsed);
        } catch (py::error_already_set& e) {
            // RecursionError is not among the types caught here or above, so content nested too
            // deeply fails once as a whole instead of being tried again at each level on the way
            // out.
            if (!matches_any(e, {PyExc_ValueError, PyExc_SyntaxError, PyExc_TypeError})) throw;
        }
        return html_escape(raw);
    }

    std::string mapping_node(py::handle data) {
        static const char* cell = "<td style=\"padding: 8px; border: 1px solid #ddd; vertical-align: top;\">";
        std::string out =
            "<table style=\"border-collapse: collapse; width: 100%; border: 1px solid #ddd; margin: 10px 0;\">"
            "<thead style=\"background-color: #f2f2f2;\"><tr><th style=\"padding: 8px; border: 1px solid #ddd; "
            "vertical-align: top;\">Key</th><th style=\"padding: 8px; border: 1px solid #ddd; vertical-align: top;\">"
            "Value</th></tr></thead><tbody>";
        // A snapshot of the items: a rendering never sees the mapping change under it.
        py::list items = py::reinterpret_borrow<py::dict>(data).attr(KS("items"))();
        items = py::list(items);
        for (auto item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            out += "<tr><td style=\"padding: 8px; border: 1px solid #ddd; font-weight: bold; vertical-align: top;\">";
            // A key is only turned into text and escaped; unlike a value, it is never read as
            // JSON, Markdown or a picture.
            out += html_escape(str_utf8(pair[0]));
            out += "</td>";
            out += cell;
            out += node(pair[1]);
            out += "</td></tr>";
        }
        out += "</tbody></table>";
        return out;
    }

    // Gives a table when every item is a list or tuple of one common, non-zero length, else a
    // column of nested boxes: [[1, 2], [3, 4]] has "Column 1" and "Column 2", while [[1, 2], [3]]
    // gives two boxes.
    std::string sequence_node(py::handle data) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(data);
        Py_ssize_t n = PySequence_Size(items.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0) return std::string();
        // -1 stands for "no row measured yet", since 0 is a real width.
        Py_ssize_t width = -1;
        bool rows = true;
        for (Py_ssize_t i = 0; i < n && rows; ++i) {
            py::object item = items[i];
            if (!PyList_Check(item.ptr()) && !PyTuple_Check(item.ptr())) {
                rows = false;
                break;
            }
            Py_ssize_t len = PySequence_Size(item.ptr());
            if (len < 0) throw py::error_already_set();
            if (width < 0) width = len;
            else if (len != width) rows = false;
        }
        // A list of empty rows passes the length check with width 0; having no columns to show, it
        // goes on to the boxes.
        if (rows && width > 0) {
            try {
                // Cells are formatted and escaped by pandas, not by node(), so Markdown or JSON
                // inside a cell stays plain text.
                py::object frame = bound("pd").attr(KS("DataFrame"))(py::list(py::reinterpret_borrow<py::object>(data)));
                py::list names;
                for (Py_ssize_t c = 1; c <= width; ++c) names.append(py::str("Column " + std::to_string(c)));
                frame.attr(KS("columns")) = names;
                return str_utf8(frame.attr(KS("to_html"))(py::arg("classes") = kTableClasses, py::arg("index") = false));
            } catch (py::error_already_set& e) {
                // If pandas can't build or print the frame, the rows are shown as nested boxes
                // below.
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        std::string out = "<div style=\"margin-left: 10px; border-left: 2px solid #eee; padding-left: 10px;\">";
        for (Py_ssize_t i = 0; i < n; ++i) {
            out += "<div style=\"margin-bottom: 10px;\">";
            out += node(items[i]);
            out += "</div>";
        }
        out += "</div>";
        return out;
    }

    // Markdown paragraphs and pipe tables of a text; "" when the text has no non-blank line.
    std::string markdown_text(const std::string& raw) {
        // The views point into raw, so they are good only while this call runs. At most one of the
        // two blocks holds lines at a time, because each kind of line flushes the other; this
        // keeps the output in the order of the text.
        std::vector<std::string_view> text_block, table_block;
        std::string out;
        std::string_view all(raw);
        size_t start = 0;
        while (true) {
            size_t stop = all.find('\n', start);
            std::string_view line = all.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
            std::string_view t = python_strip(line);
            bool bar = t.find('|') != std::string_view::npos;
            // A bar alone is not enough: "| a | b" and "--- | ---" are table lines, "a | b" is
            // text.
            bool table_line = bar && (starts_with(t, "|") || ends_with(t, "|") || t.find("---") != std::string_view::npos);
            if (table_line) {
                flush_text(text_block, out);
                table_block.push_back(t);
            } else {
                // A blank line ends a table too, so two tables with one between them are parsed
                // apart. It doesn't end a text block: "a", blank, "b" is passed on as two adjacent
                // lines.
                flush_table(table_block, out);
                if (!t.empty()) text_block.push_back(t);
            }
            if (stop == std::string_view::npos) break;
            start = stop + 1;
        }
        flush_text(text_block, out);
        flush_table(table_block, out);
        return out;
    }

    static std::string joined(const std::vector<std::string_view>& lines, std::string_view separator) {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) out += separator;
            out += lines[i];
        }
        return out;
    }

    static void flush_text(std::vector<std::string_view>& block, std::string& out) {
        if (block.empty()) return;
        // Copied into a string of its own within this expression, because the joined text is a
        // temporary that ends with it.
        std::string source(python_strip(joined(block, "\n")));
        block.clear();
        if (source.empty()) return;
        // The shortcut copies characters without escaping them, which holds only while
        // plain_paragraph refuses "&", "<" and ">". Allowing more characters there means checking
        // this loop as well.
        if (plain_paragraph(source)) {
            // What the converter makes of it, without the call: one paragraph, its lines broken.
            out += "<p>";
            for (char c : source) {
                if (c == '\n') out += "<br />\n";
                else out += c;
            }
            out += "</p>";
            return;
        }
        out += str_utf8(bound("_dw_markdown_to_safe_html")(to_py(source)));
    }

    // A text the Markdown converter turns into one paragraph, unchanged but for its line breaks: ASCII
    // letters, digits, spaces and punctuation that opens no Markdown construct, on lines (already
    // trimmed) that do not start an ordered list item ("12. ").
    static bool plain_paragraph(const std::string& source) {
        bool line_start = true;
        for (size_t i = 0; i < source.size(); ++i) {
            char c = source[i];
            if (c == '\n') {
                line_start = true;
                continue;
            }
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool digit = c >= '0' && c <= '9';
            if (!letter && !digit && c != ' ') {
                switch (c) {
                    case ',': case '.': case ';': case ':': case '?': case '!': case '\'': case '"':
                    case '(': case ')': case '/': case '%':
                        break;
                    // Anything else, such as "*", "_", "#", "-", a tab or a non-ASCII byte, leaves
                    // the text to the converter.
                    default:
                        return false;
                }
            }
            if (line_start) {
                if (c == ' ') return false;
                if (digit) {
                    size_t j = i;
                    while (j < source.size() && source[j] >= '0' && source[j] <= '9') ++j;
                    // Stricter than list syntax needs: "12.5 km" at a line start is refused along
                    // with "12. km". That costs only the converter call, while "2024 was" still
                    // takes the shortcut.
                    if (j < source.size() && (source[j] == '.' || source[j] == ')')) return false;
                }
            }
            // Cleared after any character, so the digit check looks at the first one of a line
            // only.
            line_start = false;
        }
        return true;
    }

    // Lets pandas read the block as "|"-separated text with its first line as header, cleans the
    // frame, and has dw_pretty_df make the HTML. Any Exception on the way turns the block into a
    // plain paragraph of its lines.
    void flush_table(std::vector<std::string_view>& block, std::string& out) {
        if (block.empty()) return;
        std::string lines = joined(block, "\n");
        try {
            py::object pd = bound("pd");
            py::object table = pd.attr(KS("read_csv"))(string_io()(to_py(lines)), py::arg("sep") = "|",
                                                   py::arg("skipinitialspace") = true, py::arg("engine") = "python");
            // The outer bars of "| a | b |" make an empty field at each end, read as columns
            // without values; this drops them, along with any real column that has no value.
            table = table.attr(KS("dropna"))(py::arg("axis") = 1, py::arg("how") = "all");
            // skipinitialspace removes only the blanks after a bar, so "a " still has its trailing
            // one.
            table.attr(KS("columns")) = table.attr(KS("columns")).attr(KS("str")).attr(KS("strip"))();
            Py_ssize_t rows = py::len(table);
            if (rows > 0) {
                // The line of dashes under a Markdown header arrives as the first data row. One
                // cell containing "---" is enough to recognize it, and later rows are not tested.
                bool separator = false;
                for (auto value : py::list(table.attr(KS("iloc"))[py::int_(0)].attr(KS("tolist"))()))
                    if (str_utf8(value).find("---") != std::string::npos) separator = true;
                if (separator) {
                    // The index is reset so that the remaining rows count from 0 again.
                    table = table.attr(KS("iloc"))[py::slice(1, rows, 1)].attr(KS("reset_index"))(py::arg("drop") = true);
                    --rows;
                }
            }
            std::string html = str_utf8(bound("dw_pretty_df")(table, py::arg("reformat_column_names") = true));
            // A table with only a header and dashes is down to zero rows here: it is shown but not
            // collected. The caller gets a copy, apart from the frame handed to dw_pretty_df.
            if (PyList_Check(collected_.ptr()) && rows > 0) {
                py::object copy = table.attr(KS("copy"))();
                if (PyList_Append(collected_.ptr(), copy.ptr()) < 0) throw py::error_already_set();
            }
            // Added last, so a failure in any step before it leaves only the fallback paragraph in
            // the output, not both.
            out += html;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string paragraph = "<p>";
            for (size_t i = 0; i < block.size(); ++i) {
                if (i) paragraph += "<br>";
                html_escape_append(paragraph, block[i]);
            }
            out += paragraph + "</p>";
        }
        // Cleared only now because the fallback still reads the lines.
        block.clear();
    }
};

// exclude_formats is accepted and ignored: whatever a caller passes there, the result is the same.
py::str reformat_entry(py::object content_to_convert, py::object exclude_formats, py::object collected_tables) {
    (void)exclude_formats;
    return to_py(reformat_content_as_html(content_to_convert, collected_tables));
}

}  // namespace

// Turns any Exception into an error paragraph, so steps_html can add the result to its table
// without handling failures. KeyboardInterrupt and SystemExit are no Exception and still go
// through to the caller.
std::string reformat_content_as_html(py::handle content, py::handle collected_tables) {
    try {
        Converter converter(collected_tables);
        return "<div class=\"formatted-result\">" + converter.node(content) + "</div>";
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message;
        try {
            // Taking str() of an exception can run Python code that fails in turn, hence the inner
            // try and the fixed message.
            message = str_utf8(e.value());
        } catch (py::error_already_set& inner) {
            if (!inner.matches(PyExc_Exception)) throw;
            message = "unprintable error";
        }
        return "<p>Error formatting content: " + html_escape(message) + "</p>";
    }
}

namespace {
// Holds a strong reference: while it is kept, no other object can take the function's address and
// pass for it in is_own_reformat.
PyObject* g_own_reformat = nullptr;  // kept for the process
}  // namespace

// Compares identity, not behaviour, so a replacement or wrapper gives false. The null test keeps a
// null argument from matching before bind_answer_html has run.
bool is_own_reformat(PyObject* function) { return function != nullptr && function == g_own_reformat; }

void bind_answer_html(py::module_& m) {
    m.def("dw_reformat_content_as_html", &reformat_entry, py::arg("content_to_convert"),
          py::arg("exclude_formats") = py::make_tuple("Markdown"), py::arg("collected_tables") = py::none(),
          "Answer content as one HTML fragment: Markdown texts and pipe tables, JSON and literal texts, mappings "
          "as Key/Value tables, lists of rows as tables, DataFrames, chart pictures. Texts are escaped; only "
          "markupsafe.Markup passes as HTML. Tables parsed from the text are appended to collected_tables "
          "when it is a list. Never raises: a failure gives an error paragraph.");
    // Has to follow the def, which creates the attribute. release() hands the reference to the
    // global instead of dropping it here.
    g_own_reformat = py::object(m.attr(KS("dw_reformat_content_as_html"))).release().ptr();
}

}  // namespace kestrum::sorvik
