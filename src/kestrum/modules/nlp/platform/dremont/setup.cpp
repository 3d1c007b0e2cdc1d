// Load-time set-up of the rendering module: the libraries and host services its functions call,
// the shared style constants and text patterns, and the module attribute hook that serves `engine`.
#include "dremont.hpp"

#include <functional>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::dremont {

namespace {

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

py::object compile_setup_pattern(const char* pattern, int flags = 0) {
    return py::module_::import("re").attr("compile")(py::str(pattern), flags);
}

// Any error while importing an optional library counts as its absence.
bool try_import(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        return false;
    }
}

void bind_libraries(py::module_& m) {
    for (const char* name : {"decimal", "json", "random", "html", "re", "colorsys", "traceback"})
        m.attr(name) = py::module_::import(name);
    m.attr("ceil") = py::module_::import("math").attr("ceil");
    m.attr("requests") = py::module_::import("requests");
    m.attr("np") = py::module_::import("numpy");
    py::module_ pandas = py::module_::import("pandas");
    m.attr("pandas") = pandas;
    m.attr("pivot_table") = pandas.attr("pivot_table");
    m.attr("DataFrame") = pandas.attr("DataFrame");
    m.attr("pyo") = py::module_::import("plotly.offline");
    m.attr("go") = py::module_::import("plotly.graph_objects");
    m.attr("make_subplots") = py::module_::import("plotly.subplots").attr("make_subplots");

    // `seasonal_decompose` is bound at its first read (module_getattr): statsmodels brings SciPy's
    // statistics with it, seconds of every process's start for two chart kinds.

    py::module_ orm = py::module_::import("corvane_framework.orm");
    m.attr("Session") = orm.attr("Session");
    m.attr("text") = orm.attr("text");

    bool have_colorama = try_import([&] {
        py::module_ colorama = py::module_::import("colorama");
        py::object fore = colorama.attr("Fore"), style = colorama.attr("Style"), init = colorama.attr("init");
        m.attr("Fore") = fore;
        m.attr("Style") = style;
        m.attr("init") = init;
    });
    if (!have_colorama) {
        py::object type = py::module_::import("builtins").attr("type");
        py::dict body;
        body["__module__"] = m.attr("__name__");
        body["__doc__"] = py::str("Stands in for colorama's Fore and Style: every attribute reads as the empty text.");
        body["__qualname__"] = py::str("_NoColor");
        py::object no_color = type("_NoColor", py::make_tuple(py::module_::import("builtins").attr("object")), body);
        no_color.attr("__getattr__") = py::cpp_function([](py::object, py::object) { return py::str(""); },
                                                         py::name("__getattr__"), py::is_method(no_color));
        m.attr("_NoColor") = no_color;
        py::object shared = no_color();
        m.attr("Fore") = shared;
        m.attr("Style") = shared;
        m.def("init", [](py::args, py::kwargs) { return py::none(); }, "Does nothing (no terminal colours).");
    }
}

void bind_host_services(py::module_& m) {
    py::object host_translate = py::module_::import("corvane_framework.utils.orrin").attr("_");
    m.attr("_") = host_translate;
    remember_host_translation(host_translate);
    // False: every translation is asked of `_` itself.
    m.attr("_default_locale_direct") = true;
    py::module_ utils = py::module_::import("corvane_framework.utils.tamberl");
    for (const char* name : kHostUtilityNames) m.attr(name) = utils.attr(name);
}

void bind_constants(py::module_& m) {
    m.attr("DYNAMIC_RESOURCE_FONT_STACK") = kFontStack;
    m.attr("DASHBOARD_WIDGET_BASE_STYLE") =
        std::string("background-color:var(--dw-bg,#fff);font-family:") + kFontStack +
        ";font-size:14px;line-height:1.5715;";
    m.attr("DASHBOARD_TONE_SOLID") = "#2563eb";
    m.attr("DASHBOARD_TONE_SOFT") = "#dbeafe";
    m.attr("DASHBOARD_TONE_SOFTER") = "#eff6ff";
    m.attr("DASHBOARD_TONE_TEXT") = "#1e3a8a";
    m.attr("DASHBOARD_TEXT_PRIMARY") = "#0f172a";
    m.attr("DASHBOARD_TEXT_SECONDARY") = "#475569";
    m.attr("DASHBOARD_BORDER") = "#dbe3ef";
}

void bind_patterns(py::module_& m) {
    m.attr("_MARKDOWN_BLOCK_PATTERN") = compile_setup_pattern(R"re((?m)^ {0,3}(#{1,6}\s|[-*+]\s|\d+[.)]\s|>|```))re");
    m.attr("_MARKDOWN_INLINE_PATTERN") =
        compile_setup_pattern(R"re(\*\*[^*\n]+\*\*|__[^_\n]+__|\[[^\]\n]+\]\([^)\s]+\)|`[^`\n]+`)re");
    m.attr("_MARKDOWN_SAFE_HREF_PATTERN") = compile_setup_pattern(R"re(^(https?:|mailto:|/|#|\.))re", re_flag("IGNORECASE"));
    py::set extensions;
    for (const char* e : {"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg", "tif", "tiff"}) extensions.add(e);
    m.attr("_IMAGE_EXTENSIONS") = extensions;
    m.attr("_LEADING_SQL_FUNCTION_CALL_RE") = compile_setup_pattern(R"re(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*\()re");
    m.attr("_DW_LOCAL_PLOTLY_URL") = "/ext/kestrum/plotly.min.js";
    py::dict colors;
    colors["green"] = "#52c41a";
    colors["yellow"] = "#fadb14";
    colors["orange"] = "#fa8c16";
    colors["red"] = "#f5222d";
    m.attr("_ANSWER_INDICATOR_COLORS") = colors;
}

// statsmodels' `seasonal_decompose`, or None when the library cannot be imported (any error counts
// as its absence); bound in the module at the first read, which later reads find there.
py::object bind_seasonal_decompose() {
    py::object seasonal = py::none();
    try_import([&] { seasonal = py::module_::import("statsmodels.tsa.seasonal").attr("seasonal_decompose"); });
    self_module().attr("seasonal_decompose") = seasonal;
    return seasonal;
}

// Module-level attribute hook: `engine` is the host's live engine, asked for on every read;
// `seasonal_decompose` is bound at its first read.
py::object module_getattr(const py::str& name) {
    if (name.equal(py::str("engine"))) {
        return kestrum::native::import_name("kestrum.modules.nlp.platform.db", "get_engine")();
    }
    if (name.equal(py::str("seasonal_decompose"))) return bind_seasonal_decompose();
    std::string message = std::string("module '") + kModuleName + "' has no attribute " +
                          py::repr(name).cast<std::string>();
    PyErr_SetString(PyExc_AttributeError, message.c_str());
    throw py::error_already_set();
}

}  // namespace

void bind_setup(py::module_& m) {
    set_self_module(m);
    bind_libraries(m);
    bind_host_services(m);
    bind_constants(m);
    bind_patterns(m);
}

void bind_module_getattr(py::module_& m) {
    m.def("__getattr__", &module_getattr, py::arg("name"),
          "`engine`: the host's database engine at this moment; `seasonal_decompose`: statsmodels' function (None "
          "without the library), imported at its first read; any other unknown name raises AttributeError.");
}

}  // namespace kestrum::dremont
