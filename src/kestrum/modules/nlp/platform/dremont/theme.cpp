// The theme variables style block: light values by default, dark values when the document root
// carries data-dw-dark (content inside an iframe) or the body the class dw-dark (inline content).
#include "dremont.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

namespace {

// One row of the table: a single name with both of its values, so the light and the dark rule
// cannot differ in the names they define.
struct ThemeVariable {
    // Written out as it stands, so it carries the two leading dashes that a CSS custom property
    // needs.
    const char* name;
    const char* light;
    const char* dark;
};

// Row order is output order in both rules, and a new row reaches both without further code. The
// first row becomes --dw-bg: #ffffff; in the light rule and --dw-bg: #141414; in the dark one.
// Values go out unescaped, so one may hold commas but no semicolon or closing brace.
constexpr ThemeVariable kThemeVariables[] = {
    {"--dw-bg", "#ffffff", "#141414"},
    {"--dw-bg-secondary", "#f5fbff", "#1a1a2e"},
    {"--dw-bg-tertiary", "#f3f6f9", "#1f1f33"},
    {"--dw-bg-elevated", "#ffffff", "#1c1c1c"},
    {"--dw-text-primary", "#0f172a", "#e4e4e7"},
    {"--dw-text-secondary", "#475569", "#a1a1aa"},
    {"--dw-text-tertiary", "#6b7280", "#71717a"},
    {"--dw-text-link", "#1677FF", "#4ea4f6"},
    {"--dw-border", "#dbe3ef", "#2e2e3a"},
    {"--dw-border-secondary", "#d1d5db", "#3f3f50"},
    {"--dw-border-cell", "#eef2f7", "#232336"},
    {"--dw-separator", "#e0e0e0", "#2e2e3a"},
    {"--dw-card-bg", "#ffffff", "#1c1c2e"},
    {"--dw-card-border", "#cfe0eb", "#2e3d4f"},
    {"--dw-card-header-from", "#f5fbff", "#1a1a2e"},
    {"--dw-card-header-to", "#eff8ff", "#1e2230"},
    {"--dw-card-shadow", "rgba(18, 47, 64, 0.10)", "rgba(0, 0, 0, 0.30)"},
    {"--dw-card-back-bg", "#f8fcff", "#181828"},
    {"--dw-card-back-border", "#e2eef6", "#2a2a40"},
    {"--dw-btn-bg", "#fff", "#23233a"},
    {"--dw-btn-border", "#d9d9d9", "#3f3f50"},
    {"--dw-btn-text", "rgba(0,0,0,0.88)", "rgba(228,228,231,0.88)"},
    {"--dw-btn-hover-bg", "#ffffff", "#2a2a44"},
    {"--dw-input-bg", "#ffffff", "#1a1a2e"},
    {"--dw-input-text", "#111111", "#e4e4e7"},
    {"--dw-input-placeholder", "#9aa7b5", "#6b6b80"},
    {"--dw-input-editable-bg", "#f3f6f9", "#1f1f33"},
    {"--dw-kpi-banner-bg", "#F2FFFF", "#141828"},
    {"--dw-kpi-user-bg", "#d6f0ff", "#162030"},
    {"--dw-kpi-ask-bg", "#edf7ff", "#161e30"},
    {"--dw-kpi-label", "#3f5565", "#8fa4b5"},
    {"--dw-kpi-value", "#1677FF", "#4ea4f6"},
    {"--dw-kpi-paragraph", "#333", "#b0b0c0"},
    {"--dw-tone-soft", "#dbeafe", "#1e2a40"},
    {"--dw-tone-softer", "#eff6ff", "#181e30"},
    {"--dw-carousel-btn-bg", "#ffffff", "#23233a"},
    {"--dw-carousel-btn-text", "#456277", "#8fa4b5"},
    {"--dw-carousel-btn-border", "#b8d0e0", "#2e3d4f"},
    {"--dw-carousel-active-bg", "#eaf5ff", "#1a2840"},
    {"--dw-carousel-active-border", "#8eb3ca", "#3a5570"},
    {"--dw-carousel-active-text", "#194f6f", "#a0c8e8"},
    {"--dw-carousel-header-from", "#f6fafc", "#1a1a2e"},
    {"--dw-carousel-header-to", "#eef5f8", "#1e2230"},
    {"--dw-filter-popover-bg", "#fff", "#1c1c2e"},
    {"--dw-filter-popover-shadow", "rgba(17,24,39,.16)", "rgba(0,0,0,.40)"},
    {"--dw-sort-arrow", "#9ca3af", "#6b6b80"},
    {"--dw-filter-icon", "#6b7280", "#71717a"},
    {"--dw-numeric-bar", "rgba(37,99,235,.16)", "rgba(78,164,246,.20)"},
    {"--dw-no-results", "#6b7280", "#71717a"},
};

std::string css_vars_root() {
    std::string out = "\n<style>\n:root {\n";
    for (const auto& v : kThemeVariables) out += std::string("  ") + v.name + ": " + v.light + ";\n";
    out += "}\n\n";
    // The three escaped bytes are the UTF-8 form of a dash. The space after \x94 also ends that
    // escape: a hex escape takes in every hex digit that follows, so the first letter of "applied"
    // would otherwise join it.
    out += "/* Dark-mode overrides \xE2\x80\x94 applied via data attribute (iframes) or body class (inline) */\n";
    // The attribute selector outranks plain :root by specificity. The body rule works by
    // inheritance instead: it sets the variables anew on body for the elements inside it, while
    // the html element keeps the light ones.
    out += ":root[data-dw-dark],\nbody.dw-dark {\n";
    for (const auto& v : kThemeVariables) out += std::string("  ") + v.name + ": " + v.dark + ";\n";
    out += "}\n</style>\n";
    return out;
}

}  // namespace

// The text is built once, while the module is being bound; later reads of the attribute do not run
// the loops again.
void bind_theme(py::module_& m) { m.attr(KS("DW_CSS_VARS_ROOT")) = to_py(css_vars_root()); }

}  // namespace kestrum::dremont
