// Load-time set-up of the rendering module: the libraries and host services its functions call,
// the shared style constants and text patterns, and the module attribute hook that serves `engine`.
#include "dremont.hpp"

#include <functional>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

namespace {

// The family names inside use single quotes, so the list can sit within a double-quoted HTML style
// attribute.
constexpr const char* kFontStack =
    "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, 'Noto Sans', sans-serif";

// The host's utility names bound at load, in this order.
constexpr const char* kHostUtilityNames[] = {
    "dw_obtain_config",
    "dw_log",
    "dw_obtain_model_by_name",
    "_parse_entity_type_from_column",
    "replace_query_results_with_object_labels",
    "dw_extract_column_names_from_SQL",
    "dw_identify_date_period_columns",
    "absolute_url",
};

// Compiles through Python's re, so what the module holds are ordinary Python pattern objects;
// flags of 0 means no options.
py::object compile_setup_pattern(const char* pattern, int flags = 0) {
    return py::module_::import("re").attr(KS("compile"))(py::str(pattern), flags);
}

// Any error while importing an optional library counts as its absence.
bool try_import(const std::function<void()>& body) {
    // Only Python errors are caught; any other C++ exception still propagates. Nothing is rolled
    // back, so attributes that body set before failing stay set.
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        return false;
    }
}

// Only colorama is optional here. A failure in any other import leaves this function as a Python
// error and ends the set-up.
void bind_libraries(py::module_& m) {
    for (const char* name : {"decimal", "json", "random", "html", "re", "colorsys", "traceback"})
        m.attr(name) = py::module_::import(name);
    m.attr(KS("ceil")) = py::module_::import("math").attr(KS("ceil"));
    m.attr(KS("requests")) = py::module_::import("requests");
    m.attr(KS("np")) = py::module_::import("numpy");
    py::module_ pandas = py::module_::import("pandas");
    m.attr(KS("pandas")) = pandas;
    m.attr(KS("pivot_table")) = pandas.attr(KS("pivot_table"));
    m.attr(KS("DataFrame")) = pandas.attr(KS("DataFrame"));
    m.attr(KS("pyo")) = py::module_::import("plotly.offline");
    m.attr(KS("go")) = py::module_::import("plotly.graph_objects");
    m.attr(KS("make_subplots")) = py::module_::import("plotly.subplots").attr(KS("make_subplots"));

    // `seasonal_decompose` is bound at its first read (module_getattr): statsmodels brings SciPy's
    // statistics with it, seconds of every process's start for two chart kinds.

    py::module_ orm = py::module_::import("corvane_framework.orm");
    m.attr(KS("Session")) = orm.attr(KS("Session"));
    m.attr(KS("text")) = orm.attr(KS("text"));

    bool have_colorama = try_import([&] {
        py::module_ colorama = py::module_::import("colorama");
        py::object fore = colorama.attr(KS("Fore")), style = colorama.attr(KS("Style")), init = colorama.attr(KS("init"));
        m.attr(KS("Fore")) = fore;
        m.attr(KS("Style")) = style;
        m.attr(KS("init")) = init;
    });
    if (!have_colorama) {
        py::object type = py::module_::import("builtins").attr(KS("type"));
        py::dict body;
        // A class made by calling type takes its __module__ from this dict, so it is reported as
        // belonging to this module.
        body["__module__"] = m.attr(KS("__name__"));
        body["__doc__"] = py::str("Stands in for colorama's Fore and Style: every attribute reads as the empty text.");
        body["__qualname__"] = py::str("_NoColor");
        py::object no_color = type("_NoColor", py::make_tuple(py::module_::import("builtins").attr(KS("object"))), body);
        // Python calls a class's __getattr__ only after normal lookup fails, so Fore.RED yields ""
        // and Fore.RED + "x" is just "x". is_method makes the function bind to the instance, which
        // arrives as the first argument.
        no_color.attr(KS("__getattr__")) = py::cpp_function([](py::object, py::object) { return py::str(""); },
                                                         py::name("__getattr__"), py::is_method(no_color));
        m.attr(KS("_NoColor")) = no_color;
        py::object shared = no_color();
        m.attr(KS("Fore")) = shared;
        m.attr(KS("Style")) = shared;
        m.def("init", [](py::args, py::kwargs) { return py::none(); }, "Does nothing (no terminal colours).");
    }
}

void bind_host_services(py::module_& m) {
    py::object host_translate = py::module_::import("corvane_framework.utils.orrin").attr(KS("_"));
    m.attr(KS("_")) = host_translate;
    remember_host_translation(host_translate);
    // False: every translation is asked of `_` itself.
    m.attr(KS("_default_locale_direct")) = true;
    py::module_ utils = py::module_::import("corvane_framework.utils.tamberl");
    // Each name is copied once: a missing one raises AttributeError and stops the set-up, and a
    // later rebinding in the host module is not seen here.
    for (const char* name : kHostUtilityNames) m.attr(name) = utils.attr(name);
}

void bind_constants(py::module_& m) {
    m.attr(KS("DYNAMIC_RESOURCE_FONT_STACK")) = kFontStack;
    // The var() call falls back to #fff when --dw-bg is unset. The closing semicolon lets further
    // declarations be appended directly.
    m.attr(KS("DASHBOARD_WIDGET_BASE_STYLE")) =
        std::string("background-color:var(--dw-bg,#fff);font-family:") + kFontStack +
        ";font-size:14px;line-height:1.5715;";
    m.attr(KS("DASHBOARD_TONE_SOLID")) = "#2563eb";
    m.attr(KS("DASHBOARD_TONE_SOFT")) = "#dbeafe";
    m.attr(KS("DASHBOARD_TONE_SOFTER")) = "#eff6ff";
    m.attr(KS("DASHBOARD_TONE_TEXT")) = "#1e3a8a";
    m.attr(KS("DASHBOARD_TEXT_PRIMARY")) = "#0f172a";
    m.attr(KS("DASHBOARD_TEXT_SECONDARY")) = "#475569";
    m.attr(KS("DASHBOARD_BORDER")) = "#dbe3ef";
}

void bind_patterns(py::module_& m) {
    // With (?m) the anchor matches at each line start, after at most three spaces. "## Title", "-
    // item" and "3) item" match; "#tag" does not, because whitespace must follow the marker.
    m.attr(KS("_MARKDOWN_BLOCK_PATTERN")) = compile_setup_pattern(R"re((?m)^ {0,3}(#{1,6}\s|[-*+]\s|\d+[.)]\s|>|```))re");
    // The alternatives are bold in two spellings, links and code spans. Each excludes newlines
    // from its text, so a span never runs across lines.
    m.attr(KS("_MARKDOWN_INLINE_PATTERN")) =
        compile_setup_pattern(R"re(\*\*[^*\n]+\*\*|__[^_\n]+__|\[[^\]\n]+\]\([^)\s]+\)|`[^`\n]+`)re");
    // Anchored only at the start, so it tests the prefix and not the rest of the address.
    // "MAILTO:a" passes through IGNORECASE, while "docs/page" has none of the listed prefixes and
    // fails.
    m.attr(KS("_MARKDOWN_SAFE_HREF_PATTERN")) = compile_setup_pattern(R"re(^(https?:|mailto:|/|#|\.))re", re_flag("IGNORECASE"));
    py::set extensions;
    // Entries are lower case without a dot, so a lookup must bring its extension to that form:
    // "png" is found, ".PNG" is not.
    for (const char* e : {"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg", "tif", "tiff"}) extensions.add(e);
    m.attr(KS("_IMAGE_EXTENSIONS")) = extensions;
    // Captures the leading name only when a parenthesis follows: " SUM (x)" gives "SUM", while
    // "SELECT a" does not match.
    m.attr(KS("_LEADING_SQL_FUNCTION_CALL_RE")) = compile_setup_pattern(R"re(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*\()re");
    m.attr(KS("_DW_LOCAL_PLOTLY_URL")) = "/ext/kestrum/plotly.min.js";
    py::dict colors;
    colors["green"] = "#52c41a";
    colors["yellow"] = "#fadb14";
    colors["orange"] = "#fa8c16";
    colors["red"] = "#f5222d";
    m.attr(KS("_ANSWER_INDICATOR_COLORS")) = colors;
}

// statsmodels' `seasonal_decompose`, or None when the library cannot be imported (any error counts
// as its absence); bound in the module at the first read, which later reads find there.
py::object bind_seasonal_decompose() {
    // None stays in place if the import fails, and it is bound like a real function, so a failed
    // import is not tried again on later reads.
    py::object seasonal = py::none();
    try_import([&] { seasonal = py::module_::import("statsmodels.tsa.seasonal").attr(KS("seasonal_decompose")); });
    self_module().attr(KS("seasonal_decompose")) = seasonal;
    return seasonal;
}

// Module-level attribute hook: `engine` is the host's live engine, asked for on every read;
// `seasonal_decompose` is bound at its first read.
py::object module_getattr(const py::str& name) {
    // The result is returned without being bound. Storing it on the module would make later reads
    // bypass this hook and keep returning the same engine.
    if (name.equal(py::str("engine"))) {
        return kestrum::native::import_name("kestrum.modules.nlp.platform.db", "get_engine")();
    }
    if (name.equal(py::str("seasonal_decompose"))) return bind_seasonal_decompose();
    std::string message = std::string("module '") + kModuleName + "' has no attribute " +
                          py::repr(name).cast<std::string>();
    // The type must be AttributeError, since hasattr and getattr with a default rely on it to
    // recognise an absent name.
    PyErr_SetString(PyExc_AttributeError, message.c_str());
    throw py::error_already_set();
}

}  // namespace

void bind_setup(py::module_& m) {
    // bind_seasonal_decompose stores its result through self_module, so the module has to be
    // registered before that name is first read.
    set_self_module(m);
    bind_libraries(m);
    bind_host_services(m);
    bind_constants(m);
    bind_patterns(m);
}

void bind_module_getattr(py::module_& m) {
    // Python consults a module's __getattr__ only for names absent from its namespace, so
    // everything bound by bind_setup is read without passing through here.
    m.def("__getattr__", &module_getattr, py::arg("name"),
          "`engine`: the host's database engine at this moment; `seasonal_decompose`: statsmodels' function (None "
          "without the library), imported at its first read; any other unknown name raises AttributeError.");
}

}  // namespace kestrum::dremont
