// The card views renderer: one sentence's view-content list laid out as HTML, one table per grid
// row, each card in a table cell or as a slide of the row's carousel, flipping cards by default.
//
// The layout is walked once with the interpreter (card values, the caller's render function, the
// translations); what comes out is a list of text pieces, some of them support contents still to
// be localised. Those label passes and the assembly run without the GIL.
#include "cards.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/dict_items.hpp"

namespace kestrum::dremont::cards {

namespace {

constexpr const char* kRowTable =
    "<table style=\"width:100%; background: transparent; border-collapse: separate; border-spacing: 0;\">";
constexpr const char* kRow = "<tr style=\"width:100%; text-align: left; vertical-align: top;\">";
constexpr const char* kCarouselCell = "<td style=\"border-radius: 14px; padding: 0;\">";
constexpr const char* kCarouselContainer = "<div class=\"carousel-container\" data-carousel>";
constexpr const char* kCarouselViewport = "<div class=\"carousel-viewport\">";
constexpr const char* kCarouselTrack = "<div class=\"carousel-track\" id=\"carousel-track\">";
// Left open inside the style attribute: render_card appends the card's html_format_to_render as
// further CSS, and kTagEnd then closes both the attribute and the tag.
constexpr const char* kCardCellStart = "<td style=\"border-radius: 16px; vertical-align: top; ";
constexpr const char* kTagEnd = "\">";
// Leaves data-slide-label open. The escaped label goes in, kSlideMiddle closes it and opens style,
// and kTagEnd ends the tag, so the four writes have to stay in that order.
constexpr const char* kSlideStart = "<div class=\"carousel-slide\" data-slide-label=\"";
constexpr const char* kSlideMiddle = "\" style=\"";
constexpr const char* kSpacerCell = "<td style=\"min-width:10px; vertical-align: top;\">";
constexpr const char* kPrevButtonStart = "<button class=\"carousel-nav-button carousel-prev-button\" aria-label=\"";
constexpr const char* kPrevButtonEnd = "\"> &lt; </button>";
constexpr const char* kNextButtonStart = "<button class=\"carousel-nav-button carousel-next-button\" aria-label=\"";
constexpr const char* kNextButtonEnd = "\"> &gt; </button>";
// The id attribute is left open for the decimal card id. The same id is appended to kCardStart and
// passed to the button functions and the initialization script, which is how these refer to one
// card.
constexpr const char* kCardContainerStart = "<div class=\"container\" id=\"cardContainer";
constexpr const char* kCardStart = "<div class=\"card\" id=\"myCard";
constexpr const char* kFront = "<div class=\"front\">";
constexpr const char* kBack = "<div class=\"back\">";
constexpr const char* kBackContent = "<div class=\"back-content\">";
constexpr const char* kSupportHeadingStart = "<h4>\xF0\x9F\x93\x9A ";
constexpr const char* kSupportHeadingEnd = " </h4>";
constexpr const char* kHeader = "<div class=\"dw-card-header\"><div class=\"dw-card-buttons\">";
constexpr const char* kButtonStart = "<button ";
// Followed by the function name, an opening parenthesis, the card id and kButtonCallEnd. For card
// id 10001100 the flip button gets onclick="flipCard(10001100)".
constexpr const char* kButtonOnclick = " onclick=\"";
constexpr const char* kButtonCallEnd = ")\">";
constexpr const char* kButtonStyle =
    "style=\"height:20px; width:20px; min-width:20px; padding:0; border:1px solid var(--dw-btn-border, #d9d9d9); "
    "border-radius:6px; background:var(--dw-btn-bg, #fff); cursor:pointer; font-size:12px; line-height:1; "
    "display:inline-flex; align-items:center; justify-content:center; color:var(--dw-btn-text, rgba(0,0,0,0.88));\"";

struct CardButton {
    const char* label;
    const char* function;
};
// The buttons appear on the card in this order. A label is passed to tr() with its surrounding
// spaces, so changing a label also changes the text that is looked up for translation; the
// function name is written into onclick as it stands.
constexpr std::array<CardButton, 6> kButtons = {{
    {" \xE2\x9E\x96 ", "reduceCardWidth"},
    {" \xE2\x9E\x95 ", "increaseCardWidth"},
    {" \xE3\x80\x87 ", "optimizeCardSizeInViewPort"},
    {" \xF0\x9F\x97\x96 ", "maximizeCardSize"},
    {" \xF0\x9F\x97\x95 ", "minimizeCardSize"},
    {" \xF0\x9F\x93\x9A ", "flipCard"},
}};

// The module's own functions as bound at load; a caller or test that replaces one in the module
// dict gets its replacement called instead.
struct Originals {
    PyObject* localize = nullptr;
    PyObject* badges = nullptr;
    PyObject* init_scripts = nullptr;
    PyObject* card_styles = nullptr;
    PyObject* resizing_scripts = nullptr;
    PyObject* carousel_styles = nullptr;
    PyObject* thresholds = nullptr;
};
// Filled once by bind_card_render with strong references that are not given back. Since the
// remembered objects stay alive, no later object can take over their address and pass the identity
// test in is_original.
Originals g_originals;

// dict[name] (nullptr when absent), by the name's interned text.
PyObject* dict_get(PyObject* dict, const char* name) { return kestrum::native::dict_item(dict, name); }

// Looks the name up again at the time of the call, so a replacement made after load is seen. A
// name missing from the module dict counts as replaced, even when it was also missing at load.
bool is_original(const char* name, PyObject* original) {
    PyObject* value = dict_get(PyModule_GetDict(self_module().ptr()), name);
    return value != nullptr && value == original;
}

// Accepts what Python accepts as an index: an int or an object with __index__, but not a float.
// Values beyond 64 bits raise OverflowError. Because -1 is both a valid result and the error mark,
// the pending exception decides between them.
long long as_index(const py::handle& value) {
    py::object index = steal(PyNumber_Index(value.ptr()));
    long long out = PyLong_AsLongLong(index.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Output pieces: literal text, a str handed in by the caller (kept as it is when it is not ASCII, so
// that it is neither encoded here nor decoded again at the end), or a support content still to be
// localised.
class Pieces {
public:
    // Consecutive literals grow the last piece instead of making new ones. A new piece is opened
    // after a support content, whose text would otherwise be localised together with plain HTML,
    // and after a caller's str, whose text member is not used by to_str.
    void add(std::string_view text) {
        if (pieces_.empty() || pieces_.back().localize || pieces_.back().object) pieces_.push_back({});
        pieces_.back().text.append(text);
    }
    // A value concatenated to the HTML: a str (else the TypeError of `str + value`).
    void add_str(const py::handle& value) {
        PyObject* text = value.ptr();
        if (!PyUnicode_Check(text)) raise_concat_type_error(value);
        // With keep_texts off, the value is encoded right away, has_objects_ stays false, and
        // to_str takes its single-string path.
        if (!keep_texts_) {
            add(utf8(value));
            return;
        }
        // Compact ASCII storage is already valid UTF-8 with one byte per character, so the bytes
        // can be copied directly and the character count serves as the byte count.
        if (PyUnicode_IS_COMPACT_ASCII(text)) {
            add(std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))));
            return;
        }
        // The piece owns a reference to the str, which keeps it alive until the join. Setting
        // has_objects_ switches to_str to that join, because such a piece has an empty text and
        // assemble() would leave it out.
        pieces_.push_back({std::string(), false, py::reinterpret_borrow<py::object>(value)});
        has_objects_ = true;
    }
    // Kept as a piece of its own because localize_labels must see exactly the support content. The
    // work is put off until to_str, where it can run without the GIL.
    void add_localized(std::string content) { pieces_.push_back({std::move(content), true}); }
    void keep_texts(bool keep) { keep_texts_ = keep; }

    // The whole text as a str; the support contents localised without the GIL.
    py::str to_str(const LabelTranslations* tr) {
        // With no caller's str among the pieces, the page is one UTF-8 string: it is put together
        // with the GIL released and decoded once. The GIL is taken back at the end of the inner
        // block, before to_py creates a Python object.
        if (!has_objects_) {
            std::string html;
            {
                py::gil_scoped_release release;
                html = assemble(tr);
            }
            return to_py(html);
        }
        {
            // This loop may run without the GIL because it works on the std::string members and
            // merely steps over the object members. Copying a Piece in here would touch a Python
            // reference count and must not be done.
            py::gil_scoped_release release;
            for (auto& p : pieces_) {
                if (p.localize) {
                    if (tr) p.text = localize_labels(p.text, *tr);
                    // Cleared once the text is done, so that another call would not localise an
                    // already localised text.
                    p.localize = false;
                }
            }
        }
        py::list parts;
        for (const auto& p : pieces_) {
            if (p.object) {
                parts.append(p.object);
            } else {
                parts.append(to_py(p.text));
            }
        }
        // Joining with an empty separator keeps the order in which the pieces were added. The
        // caller's texts go in as the very objects that were handed over.
        PyObject* joined = PyUnicode_Join(py::str("").ptr(), parts.ptr());
        if (!joined) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(joined);
    }

private:
    std::string assemble(const LabelTranslations* tr) const {
        std::size_t size = 0;
        for (const auto& p : pieces_) size += p.text.size();
        std::string out;
        // The sum counts the texts before localisation, which may lengthen them, so a sixteenth is
        // added: 16,000 bytes reserve 17,000. It is a hint for speed; a longer result makes the
        // string grow.
        out.reserve(size + size / 16);
        for (const auto& p : pieces_) {
            if (p.localize && tr) {
                out += localize_labels(p.text, *tr);
            } else {
                out += p.text;
            }
        }
        return out;
    }

    struct Piece {
        std::string text;
        bool localize = false;
        py::object object;  // a str of the caller's, when set
    };
    std::vector<Piece> pieces_;
    bool has_objects_ = false;
    bool keep_texts_ = true;
};

// The host's settings reader as bound at load and what it reads in its module and in os, while they are
// the ones loaded: then its memo is found as it finds it, without the Python call (strong references).
struct HostSettingsReader {
    // Null means that no reader was remembered. The record is assigned in one step after its
    // checks have passed, so a non-null function implies that the other members are set too.
    PyObject* function = nullptr;
    PyObject* globals = nullptr;
    PyObject* config_files = nullptr;
    PyObject* os = nullptr;
    PyObject* getcwd = nullptr;
    PyObject* stat = nullptr;
    PyObject* path = nullptr;
    PyObject* join = nullptr;
    PyObject* environ = nullptr;
};
HostSettingsReader g_host_settings;

// Returns a borrowed dict, or nullptr for null and for anything but a plain module. A module
// subclass may answer attribute reads in its own way, so its dict would not reliably show what the
// reader sees.
PyObject* module_dict_of(PyObject* module) {
    return (module != nullptr && PyModule_CheckExact(module)) ? PyModule_GetDict(module) : nullptr;
}

void remember_host_settings_reader(const py::object& reader) {
    PyObject* fn = reader.ptr();
    // This and the later early returns leave g_host_settings untouched. host_settings_kept then
    // answers nullopt and the reader is called for each rendering, so a failed check here costs
    // speed but not correctness.
    if (!PyFunction_Check(fn)) return;
    PyObject* globals = PyFunction_GetGlobals(fn);
    if (globals == nullptr || !PyDict_CheckExact(globals)) return;
    PyObject* files = dict_get(globals, "_config_files");
    PyObject* os = dict_get(globals, "os");
    PyObject* os_dict = module_dict_of(os);
    // The helper has to live in the reader's own globals, since host_settings_kept later looks for
    // its name there and compares by identity.
    if (files == nullptr || !PyFunction_Check(files) || PyFunction_GetGlobals(files) != globals || os_dict == nullptr)
        return;
    PyObject* path = dict_get(os_dict, "path");
    PyObject* path_dict = module_dict_of(path);
    if (path_dict == nullptr) return;
    HostSettingsReader r{fn, globals, files, os, dict_get(os_dict, "getcwd"), dict_get(os_dict, "stat"), path,
                         dict_get(path_dict, "join"), dict_get(os_dict, "environ")};
    if (!r.getcwd || !r.stat || !r.join || !r.environ) return;
    // The references are taken before the record is stored and are kept for good, so the pointer
    // comparisons in host_settings_kept are made against live objects.
    for (PyObject* o : {r.function, r.globals, r.config_files, r.os, r.getcwd, r.stat, r.path, r.join, r.environ})
        Py_INCREF(o);
    g_host_settings = r;
}

// st_mtime_ns of the file at `path` (following links) as os.stat gives it, or None when stat fails.
py::object mtime_ns(const std::string& path) {
    // The sum is made with Python ints, so it cannot overflow and compares equal to the int from
    // os.stat. 1,700,000,000 seconds and 5 nanoseconds give 1700000000000000005.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return py::none();
    py::object seconds = steal(PyLong_FromLongLong(static_cast<long long>(st.st_mtim.tv_sec)));
    py::object scaled = steal(PyNumber_Multiply(seconds.ptr(), py::int_(1000000000).ptr()));
    return steal(PyNumber_Add(scaled.ptr(), py::int_(static_cast<long long>(st.st_mtim.tv_nsec)).ptr()));
}

// Restricted to exact str objects, so no overridden comparison runs. Anything else, including
// None, counts as different, which sends the caller to the reader.
bool same_text(PyObject* a, PyObject* b) {
    return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0;
}

// The settings object the host's reader keeps, when what it would check now is what it kept it for
// (the same candidate files, their modification stamps and the override variables' values); nullopt
// when that is not known here: the reader is then called.
std::optional<py::object> host_settings_kept() {
    const HostSettingsReader& r = g_host_settings;
    if (r.function == nullptr) return std::nullopt;
    PyObject* d = PyModule_GetDict(self_module().ptr());
    if (!kestrum::native::switch_on(d, KS("_host_settings_direct").ptr(), true)) return std::nullopt;
    // The rest of this function repeats the reader's checks natively, which holds only while the
    // reader would run the same code. A replaced reader, a replaced _config_files or a rebound os,
    // as in a test, therefore ends the shortcut.
    if (dict_get(d, "dw_obtain_config") != r.function || dict_get(r.globals, "_config_files") != r.config_files ||
        dict_get(r.globals, "os") != r.os)
        return std::nullopt;
    PyObject* os_dict = PyModule_GetDict(r.os);
    // Functions patched inside os or os.path would change what the reader sees while the native
    // calls below would not notice, so these are compared by identity as well.
    if (dict_get(os_dict, "getcwd") != r.getcwd || dict_get(os_dict, "stat") != r.stat ||
        dict_get(os_dict, "path") != r.path || dict_get(os_dict, "environ") != r.environ ||
        dict_get(PyModule_GetDict(r.path), "join") != r.join)
        return std::nullopt;
    // A module global named tuple, zip or str would hide the builtin from the reader, so these
    // three must be absent. For _lock the test is the other way round: it must exist, because it
    // is acquired below.
    for (const char* shadow : {"tuple", "zip", "str", "_lock"}) {
        PyObject* found = dict_get(r.globals, shadow);
        if (std::string_view(shadow) == "_lock" ? found == nullptr : found != nullptr) return std::nullopt;
    }
    PyObject* packaged = dict_get(r.globals, "_PACKAGED_CONFIG");
    PyObject* overrides = dict_get(r.globals, "OVERRIDES");
    if (packaged == nullptr || !PyUnicode_CheckExact(packaged) || overrides == nullptr || !PyDict_CheckExact(overrides))
        return std::nullopt;
    // On POSIX, os.environ keeps its encoded variables in the dict _data, with bytes for keys and
    // values. If the attribute is missing, the AttributeError is cleared, because falling back to
    // the reader is not a failure.
    PyObject* data = PyObject_GetAttrString(r.environ, "_data");
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object data_object = py::reinterpret_steal<py::object>(data);
    if (!PyDict_CheckExact(data)) return std::nullopt;

    // The candidate files: the packaged defaults, then config/dw_config.ini and dw_config.ini of the
    // working directory, as os.getcwd and os.path.join give them.
    std::string cwd(256, '\0');
    // ERANGE means that the buffer is too small, so it doubles from 256 to 512 to 1024 bytes and
    // so on. Other errors, such as a deleted working directory, are left to the reader to deal
    // with.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) return std::nullopt;
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    if (cwd.empty()) return std::nullopt;
    // Avoids a double slash when the working directory is the root: "/" gives "/dw_config.ini",
    // and "/srv" gives "/srv/dw_config.ini". The text must equal the kept path exactly, or the
    // memo is not used.
    const std::string folder = cwd.back() == '/' ? cwd : cwd + "/";
    py::object packaged_bytes = steal(PyUnicode_EncodeFSDefault(packaged));
    const std::string packaged_path(PyBytes_AS_STRING(packaged_bytes.ptr()),
                                    static_cast<std::size_t>(PyBytes_GET_SIZE(packaged_bytes.ptr())));
    // stat() would stop at an embedded NUL and look at a different file, so such a path is left to
    // the reader.
    if (packaged_path.find('\0') != std::string::npos) return std::nullopt;
    const std::array<std::string, 3> paths{packaged_path, folder + "config/dw_config.ini", folder + "dw_config.ini"};
    std::array<py::object, 3> stamps;
    // The stamps are taken before the lock is acquired, so it is held for two dict lookups and not
    // for file system calls.
    for (std::size_t i = 0; i < paths.size(); ++i) stamps[i] = mtime_ns(paths[i]);

    // The key and the memo are read under the reader's own lock, so that they are taken as a pair.
    // An exception between the two calls still releases the lock, in the catch block.
    py::object lock = py::reinterpret_borrow<py::object>(dict_get(r.globals, "_lock"));
    steal(PyObject_CallMethodNoArgs(lock.ptr(), KS("acquire").ptr()));
    PyObject* key = nullptr;
    PyObject* memo = nullptr;
    try {
        key = dict_get(r.globals, "_memo_key");
        memo = dict_get(r.globals, "_memo");
    } catch (...) {
        steal(PyObject_CallMethodNoArgs(lock.ptr(), KS("release").ptr()));
        throw;
    }
    // dict_get hands out borrowed pointers, so both objects are given their own references before
    // the lock is released. After that another thread may rebind the two names, while files, times
    // and values below still point into this key.
    py::object kept_key = py::reinterpret_borrow<py::object>(key);
    py::object kept = py::reinterpret_borrow<py::object>(memo);
    steal(PyObject_CallMethodNoArgs(lock.ptr(), KS("release").ptr()));
    // Tested after the release, so that returning early cannot leave the lock held. A usable key
    // is a tuple of three: the candidate files, their stamps and the override values.
    if (key == nullptr || memo == nullptr || memo == Py_None || !PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 3)
        return std::nullopt;
    PyObject* files = PyTuple_GET_ITEM(key, 0);
    PyObject* times = PyTuple_GET_ITEM(key, 1);
    PyObject* values = PyTuple_GET_ITEM(key, 2);
    // The sizes are checked up front because PyTuple_GET_ITEM does no bounds check. The last
    // comparison also covers an override added to or removed from the table since the memo was
    // made.
    if (!PyTuple_CheckExact(files) || PyTuple_GET_SIZE(files) != 3 || !PyTuple_CheckExact(times) ||
        PyTuple_GET_SIZE(times) != 3 || !PyTuple_CheckExact(values) || PyTuple_GET_SIZE(values) != PyDict_GET_SIZE(overrides))
        return std::nullopt;
    if (!same_text(PyTuple_GET_ITEM(files, 0), packaged)) return std::nullopt;
    for (std::size_t i = 1; i < 3; ++i) {
        py::object path = steal(PyUnicode_DecodeFSDefaultAndSize(paths[i].data(), static_cast<Py_ssize_t>(paths[i].size())));
        if (!same_text(PyTuple_GET_ITEM(files, i), path.ptr())) return std::nullopt;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        PyObject* was = PyTuple_GET_ITEM(times, i);
        // A missing file has the stamp None and matches just a kept None, so a settings file that
        // has appeared or vanished since counts as a change, like a new modification time.
        if (stamps[i].is_none()) {
            if (was != Py_None) return std::nullopt;
        } else if (!PyLong_CheckExact(was) || PyObject_RichCompareBool(was, stamps[i].ptr(), Py_EQ) != 1) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
    }
    // The override variables' values as os.environ.get gives them, in the table's order.
    Py_ssize_t pos = 0, i = 0;
    PyObject* variable = nullptr;
    PyObject* ignored = nullptr;
    while (PyDict_Next(overrides, &pos, &variable, &ignored)) {
        if (!PyUnicode_CheckExact(variable)) return std::nullopt;
        // The environment dict is keyed by bytes, so the name is encoded first. An unset variable
        // matches a kept None, while one set to an empty value becomes an empty str and does not
        // match None.
        py::object encoded = steal(PyUnicode_EncodeFSDefault(variable));
        PyObject* raw = PyDict_GetItemWithError(data, encoded.ptr());
        if (raw == nullptr && PyErr_Occurred()) throw py::error_already_set();
        PyObject* was = PyTuple_GET_ITEM(values, i++);
        if (raw == nullptr) {
            if (was != Py_None) return std::nullopt;
            continue;
        }
        if (!PyBytes_CheckExact(raw)) return std::nullopt;
        py::object value = steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw)));
        if (!same_text(was, value.ptr())) return std::nullopt;
    }
    // Reached when files, stamps and override values all agree. This is the kept object itself and
    // not a copy, so it must not be modified.
    return kept;
}

// The host's settings object, as its reader gives it now.
py::object host_settings() {
    if (std::optional<py::object> kept = host_settings_kept()) return *kept;
    return state("dw_obtain_config")();
}

class Renderer {
public:
    Renderer(py::object view, py::object entity, py::object cards, py::object render_function,
             bool flipping, py::object render_style, bool include_buttons, py::object init_actions)
        : view_(std::move(view)),
          entity_(std::move(entity)),
          cards_(std::move(cards)),
          render_function_(std::move(render_function)),
          flipping_(flipping),
          include_buttons_(include_buttons),
          init_actions_(std::move(init_actions)) {
        // A style other than these two, or a value that is not a str, leaves both flags false; the
        // cards are then written into the row without a cell or slide of their own.
        if (PyUnicode_Check(render_style.ptr())) {
            const std::string style = utf8(render_style);
            tabular_ = style == "tabular";
            carousel_ = style == "rows with carousel";
        }
    }

    py::str render() {
        // Settings and cells come first because the rows depend on them, and keep_texts has to be
        // set before the first add_str. The shared style and script blocks then precede the
        // tables, and to_str finishes the delayed label work.
        read_settings();
        collect_cells();
        out_.keep_texts(truthy(state("_card_texts_kept")));
        out_.add_str(state("DW_CSS_VARS_ROOT"));
        // The module's own blocks are ASCII texts: written as they are, without making them Python texts.
        if (is_original("dw_render_flipping_card_styles", g_originals.card_styles)) {
            out_.add(flipping_card_styles());
        } else {
            out_.add_str(state("dw_render_flipping_card_styles")(view_));
        }
        if (is_original("dw_render_flipping_card_resizing_scripts", g_originals.resizing_scripts)) {
            out_.add(flipping_card_resizing_scripts());
        } else {
            out_.add_str(state("dw_render_flipping_card_resizing_scripts")(view_));
        }
        if (is_original("dw_render_carousel_styles", g_originals.carousel_styles)) {
            out_.add(carousel_styles());
        } else {
            out_.add_str(state("dw_render_carousel_styles")(view_));
        }
        // Decided once per rendering, so the cards of one page take the same route through native
        // code or through the module's functions.
        fast_localize_ = is_original("_localize_support_content_labels", g_originals.localize);
        fast_badges_ = is_original("render_answer_indicator_badges", g_originals.badges);
        fast_init_ = is_original("dw_render_flipping_card_initialization_scripts", g_originals.init_scripts);
        // Grid rows count from 1, so without cards rows_ is 0 and the page consists of the shared
        // blocks alone.
        for (long long r = 1; r <= rows_; ++r) render_row(r);
        // labels_ is fetched when the first card back needs it. If none did, the null pointer
        // tells to_str that there is nothing to localise.
        return out_.to_str(labels_ ? &*labels_ : nullptr);
    }

private:
    // ---- per-call reads ----
    void read_settings() {
        py::object config = host_settings();
        // The back of the cards is shown unless the setting says otherwise.
        show_back_ = PlainSettings(config).get_boolean("views", "show_back_of_cards", true);
        if (is_original("_resolve_answer_indicator_thresholds", g_originals.thresholds)) {
            thresholds_ = resolve_thresholds(config);
        } else {
            thresholds_ = state("_resolve_answer_indicator_thresholds")(config);
        }
    }

    void collect_cells() {
        py::object iterator = steal(PyObject_GetIter(cards_.ptr()));
        while (PyObject* raw = PyIter_Next(iterator.ptr())) {
            py::object card = py::reinterpret_steal<py::object>(raw);
            py::object rc = item(card, "row_column");
            cards_list_.push_back(card);
            py::object first = steal(PyObject_GetItem(rc.ptr(), py::int_(0).ptr()));
            py::object second = steal(PyObject_GetItem(rc.ptr(), py::int_(1).ptr()));
            cell_objects_.push_back({first, second});
        }
        // PyIter_Next returns null both at the end and on an error, so an exception raised by the
        // caller's iterator has to be looked for here.
        if (PyErr_Occurred()) throw py::error_already_set();
        // Converted in a second pass, after the iterator is used up. cells_[k] stays the position
        // of cards_list_[k], on which render_row relies.
        for (const auto& cell : cell_objects_) cells_.push_back({as_index(cell.first), as_index(cell.second)});
        rows_ = columns_ = 0;
        for (std::size_t k = 0; k < cells_.size(); ++k) {
            // The first card sets both maxima and later ones raise them. Cells (1,1), (1,3) and
            // (2,1) give 2 rows and 3 columns.
            if (k == 0 || cells_[k].first > rows_) rows_ = cells_[k].first;
            if (k == 0 || cells_[k].second > columns_) columns_ = cells_[k].second;
        }
    }

    const std::string& tr(const char* text) {
        // Each text is translated once per rendering. The returned reference stays valid while
        // more entries are added, because an unordered_map does not move its elements when it
        // rehashes; render_card_buttons holds two such references at once.
        auto it = translations_.find(text);
        if (it != translations_.end()) return it->second;
        return translations_.emplace(text, concat_text(translate(text))).first->second;
    }

    // The card id eid * 10,000,000 + row * 1,000 + column * 100 + i, as decimal text.
    std::string card_id(long long r, long long c, std::size_t i) {
        // The entity's eid is read on first use and kept. An int that fits 64 bits is also stored
        // as a plain number, so that the usual id needs no Python arithmetic.
        if (!eid_read_) {
            eid_ = entity_.attr(KS("eid"));
            eid_read_ = true;
            if (PyLong_Check(eid_.ptr())) {
                int overflow = 0;
                eid_plain_ = PyLong_AsLongLongAndOverflow(eid_.ptr(), &overflow);
                if (eid_plain_ == -1 && PyErr_Occurred()) throw py::error_already_set();
                eid_is_plain_ = !overflow;
            }
        }
        const long long tail = r * 1000 + c * 100 + static_cast<long long>(i);
        long long scaled = 0, id = 0;
        // Both steps are checked for overflow. With eid 42, row 2, column 3 and i 5, the tail is
        // 2305 and the id 420002305.
        if (eid_is_plain_ && !__builtin_mul_overflow(eid_plain_, 10000000LL, &scaled) &&
            !__builtin_add_overflow(scaled, tail, &id)) {
            return std::to_string(id);
        }
        // Taken when eid is not an int or the result leaves the 64-bit range; Python ints have no
        // such limit.
        py::object big = steal(PyNumber_Multiply(eid_.ptr(), py::int_(10000000).ptr()));
        big = steal(PyNumber_Add(big.ptr(), py::int_(tail).ptr()));
        return str_utf8(big);
    }

    py::object call_render_function(py::dict content) {
        py::dict kwargs;
        kwargs["view_content"] = py::str("");
        kwargs["complete_nl_ask_sentence_text"] = entity_.attr(KS("nl_sentence"));
        return render_function_(content, **kwargs);
    }

    // ---- layout ----
    void render_row(long long r) {
        out_.add(kRowTable);
        out_.add(kRow);
        std::size_t row_count = 0;
        if (carousel_) {
            out_.add(kCarouselCell);
            out_.add(kCarouselContainer);
            out_.add(kCarouselViewport);
            out_.add(kCarouselTrack);
        }
        for (long long c = 1; c <= columns_; ++c) {
            std::size_t cell_count = 0;
            // The whole list is searched for each cell, so cards that share a cell come out in
            // list order. A card whose row or column is below 1 matches no cell and is not
            // written.
            for (std::size_t i = 0; i < cards_list_.size(); ++i) {
                const std::string id = card_id(r, c, i);
                if (cells_[i].first != r || cells_[i].second != c) continue;
                render_card(cards_list_[i], i, id);
                ++cell_count;
                ++row_count;
            }
            // Keeps the columns aligned: with cards in columns 1 and 3, column 2 gets a spacer, so
            // the third column does not slide to the left.
            if (tabular_ && cell_count == 0) {
                out_.add(kSpacerCell);
                out_.add("</td>");
            }
        }
        if (carousel_) {
            // These two close the track and the viewport. The buttons then stand inside the
            // container but outside the scrolled part, and the closings after them end the
            // container and its cell.
            out_.add("</div>");
            out_.add("</div>");
            // A single slide has nothing to move to, so the buttons need at least two cards in
            // this row, whichever columns they are in.
            if (row_count > 1) {
                out_.add(kPrevButtonStart);
                out_.add(tr("Previous Slide"));
                out_.add(kPrevButtonEnd);
                out_.add(kNextButtonStart);
                out_.add(tr("Next Slide"));
                out_.add(kNextButtonEnd);
            }
            out_.add("</div>");
            out_.add("</td>");
        }
        out_.add("</tr>");
        out_.add("</table>");
    }

    void render_card(const py::object& card, std::size_t i, const std::string& id) {
        if (tabular_) {
            out_.add(kCardCellStart);
            out_.add_str(item(card, "html_format_to_render"));
            out_.add(kTagEnd);
        } else if (carousel_) {
            py::object ask = item(card, "sentence_ask_text");
            std::string label;
            if (truthy(ask)) {
                // Mirrors the AttributeError that Python's html.escape gives for a truthy value
                // without a replace method, so callers see the same exception from native code.
                if (!PyUnicode_Check(ask.ptr())) {
                    // html.escape() of a value that is not a str
                    const std::string type_name = py::str(py::type::handle_of(ask).attr(KS("__name__"))).cast<std::string>();
                    PyErr_SetString(PyExc_AttributeError,
                                    ("'" + type_name + "' object has no attribute 'replace'").c_str());
                    throw py::error_already_set();
                }
                label = utf8(ask);
            } else {
                // Numbered by the position in the whole card list and not within the row: the card
                // with i 2 is labelled "File view 3" in whatever row it stands.
                label = tr("File view") + " " + std::to_string(i + 1);
            }
            out_.add(kSlideStart);
            out_.add(html_escape(label));
            out_.add(kSlideMiddle);
            out_.add_str(item(card, "html_format_to_render"));
            out_.add(kTagEnd);
        }
        py::object type = item(card, "element_to_render_type");
        const bool html_type = PyUnicode_Check(type.ptr()) && utf8(type) == "HTML";
        // A card of another type, or whose type is not a str, gets its cell or slide without a
        // front or back.
        if (html_type) {
            if (flipping_) {
                render_flipping_card(card, id);
            } else {
                render_plain_card(card);
            }
        }
        // Flipping cards carry the support content on their back. Without flipping it is rendered
        // below the front by a second call of the caller's function, with an empty answer, and is
        // left out when no function was given.
        if (!flipping_ && !render_function_.is_none()) {
            py::object support = item(card, "element_support_content");
            if (truthy(support)) {
                py::dict content;
                content["answer_view_content"] = py::str("");
                content["steps_view_content"] = support;
                out_.add_str(call_render_function(content));
            }
        }
        if (tabular_) {
            out_.add("</td>");
        } else if (carousel_) {
            out_.add("</div>");
        }
    }

    void render_front(const py::object& card, bool no_results_text) {
        py::object front = item(card, "element_to_render_as_view");
        // Without a render function the front is written unchanged and has to be a str. With one,
        // it is the function's result that has to be a str, while the front itself may be any
        // object.
        if (render_function_.is_none()) {
            out_.add_str(front);
            return;
        }
        py::dict content;
        content["sentence_ask_text"] = item(card, "sentence_ask_text");
        // Flipping cards replace an empty or None front with the translated message; plain cards
        // hand the front to the render function as it is.
        if (no_results_text && !truthy(front)) {
            content["answer_view_content"] = to_py(tr("No results found for this ask. (9)."));
        } else {
            content["answer_view_content"] = front;
        }
        out_.add_str(call_render_function(content));
    }

    void render_plain_card(const py::object& card) { render_front(card, false); }

    void render_flipping_card(const py::object& card, const std::string& id) {
        out_.add(kCardContainerStart);
        out_.add(id);
        out_.add(kTagEnd);
        // The buttons are written before the card element, inside its container, so they belong to
        // neither the front nor the back.
        if (include_buttons_) render_card_buttons(card, id);
        out_.add(kCardStart);
        out_.add(id);
        out_.add(kTagEnd);
        out_.add(kFront);
        render_front(card, true);
        out_.add("</div>");
        out_.add(kBack);
        out_.add(kBackContent);
        // When the back is switched off, its elements are still written but stay empty, so the
        // structure of the card is the same either way.
        if (show_back_) {
            out_.add(kSupportHeadingStart);
            out_.add(tr("Support"));
            out_.add(kSupportHeadingEnd);
            out_.add("<div>");
            py::object support = item(card, "element_support_content");
            if (fast_localize_) {
                // None and an empty text add nothing. Otherwise the text is only queued here, and
                // the translations are fetched once, for the first card that needs them.
                if (!support.is_none()) {
                    std::string text = str_utf8(support);
                    if (!text.empty()) {
                        if (!labels_) labels_ = fetch_label_translations();
                        out_.add_localized(std::move(text));
                    }
                }
            } else {
                out_.add_str(state("_localize_support_content_labels")(support));
            }
            out_.add("</div>");
        }
        // Closes, in this order, back-content, back, the card and its container. The script
        // follows after them, so the elements it refers to by id are already in the page.
        out_.add("</div>");
        out_.add("</div>");
        out_.add("</div>");
        out_.add("</div>");
        if (fast_init_) {
            if (!actions_) actions_ = read_actions(init_actions_);
            out_.add(initialization_scripts(id, *actions_));
        } else {
            py::dict kwargs;
            kwargs["view"] = view_;
            // The replaced function receives the id as an int. It is parsed from the decimal text
            // because an id may be too large for 64 bits.
            kwargs["id_unique_suffix"] = steal(PyLong_FromString(id.c_str(), nullptr, 10));
            kwargs["actions"] = init_actions_;
            out_.add_str(state("dw_render_flipping_card_initialization_scripts")(**kwargs));
        }
    }

    void render_card_buttons(const py::object& card, const std::string& id) {
        out_.add(kHeader);
        for (const CardButton& button : kButtons) {
            out_.add(kButtonStart);
            out_.add(kButtonStyle);
            out_.add(kButtonOnclick);
            out_.add(button.function);
            out_.add("(");
            out_.add(id);
            out_.add(kButtonCallEnd);
            out_.add(tr(button.label));
            out_.add("</button>");
        }
        // Ends the button group while the header stays open, so that the badges land beside the
        // buttons; the last closing of this method ends the header.
        out_.add("</div>");
        if (fast_badges_) {
            const BadgeSet badges = compute_badges(card, thresholds_);
            // A named string, so that both arms of the conditionals below are lvalues of the same
            // type and no copy is made. A label is translated only when its badge is present.
            const std::string none;
            out_.add(badges_html(badges, badges.confidence ? tr("Confidence") : none,
                                 badges.tokens ? tr("Token Savings-Consumption") : none));
        } else {
            out_.add_str(state("render_answer_indicator_badges")(card, thresholds_));
        }
        out_.add("</div>");
    }

    py::object view_, entity_, cards_, render_function_;
    bool flipping_ = true;
    bool include_buttons_ = true;
    py::object init_actions_;
    bool tabular_ = false;
    bool carousel_ = false;

    bool show_back_ = true;
    py::object thresholds_;
    // These three vectors run in parallel: index i names the same card in each, and it is also the
    // i that goes into the card id.
    std::vector<py::object> cards_list_;
    std::vector<std::pair<py::object, py::object>> cell_objects_;
    std::vector<std::pair<long long, long long>> cells_;
    long long rows_ = 0, columns_ = 0;

    py::object eid_;
    bool eid_read_ = false;
    bool eid_is_plain_ = false;
    // Meaningful only while eid_is_plain_ is true; after an overflow it holds -1, which card_id
    // does not use.
    long long eid_plain_ = 0;

    bool fast_localize_ = true, fast_badges_ = true, fast_init_ = true;
    std::unordered_map<std::string, std::string> translations_;
    std::optional<LabelTranslations> labels_;
    std::optional<InitActions> actions_;
    // A Renderer serves a single render() call: the card vectors and this output are appended to
    // and not cleared.
    Pieces out_;
};

}  // namespace

void bind_card_render(py::module_& m) {
    // Built once at load and shared as the default by all calls that pass no actions, so it must
    // not be changed in place.
    py::list default_actions;
    default_actions.append("optimize card");
    m.def(
        "dw_render_views",
        [](py::object view, py::object entity, py::object views_content, py::object render_using_function,
           py::object render_using_flipping_cards, py::object render_style, py::object include_view_buttons,
           py::object view_initialization_actions) {
            Renderer renderer(view, entity, views_content, render_using_function, truthy(render_using_flipping_cards),
                              render_style, truthy(include_view_buttons), view_initialization_actions);
            return renderer.render();
        },
        py::arg("view"), py::arg("entity"), py::arg("dw_render_views_content") = py::none(),
        py::arg("render_using_function") = py::none(), py::arg("render_using_flipping_cards") = true,
        py::arg("render_style") = "tabular", py::arg("include_view_buttons") = true,
        py::arg("view_initialization_actions") = default_actions,
        "The HTML of a sentence's answer cards: the style and script blocks, then one table per grid row "
        "with each card in a cell (\"tabular\") or as a slide of the row's carousel (\"rows with carousel\").");
    // False: the caller's non-ASCII texts are encoded into the page's UTF-8 like the rest and decoded
    // with it at the end (the same page, at the cost of both passes over them).
    m.attr(KS("_card_texts_kept")) = true;
    // False: the host's settings reader is called for every rendering.
    m.attr(KS("_host_settings_direct")) = true;
    // Needs dw_obtain_config to be in the module already, so this function has to run after that
    // name has been set.
    remember_host_settings_reader(m.attr(KS("dw_obtain_config")));
    // Remembered so that replacements put in the module dict are honoured.
    py::dict d = m.attr(KS("__dict__"));
    // These lookups return borrowed references, or null for a name not bound yet. The functions
    // must therefore be in the module before this point; otherwise is_original is false for them
    // and each use takes the slower call through the module dict.
    g_originals.localize = PyDict_GetItemString(d.ptr(), "_localize_support_content_labels");
    g_originals.badges = PyDict_GetItemString(d.ptr(), "render_answer_indicator_badges");
    g_originals.init_scripts = PyDict_GetItemString(d.ptr(), "dw_render_flipping_card_initialization_scripts");
    g_originals.card_styles = PyDict_GetItemString(d.ptr(), "dw_render_flipping_card_styles");
    g_originals.resizing_scripts = PyDict_GetItemString(d.ptr(), "dw_render_flipping_card_resizing_scripts");
    g_originals.carousel_styles = PyDict_GetItemString(d.ptr(), "dw_render_carousel_styles");
    g_originals.thresholds = PyDict_GetItemString(d.ptr(), "_resolve_answer_indicator_thresholds");
    for (PyObject* original : {g_originals.localize, g_originals.badges, g_originals.init_scripts, g_originals.card_styles,
                               g_originals.resizing_scripts, g_originals.carousel_styles, g_originals.thresholds})
        Py_XINCREF(original);
}

}  // namespace kestrum::dremont::cards
