// The collapsible results-details block: a header that opens it (optional rule, <details>,
// summary bar) and a footer that closes it. Both return their markup and, when asked, also write
// it into the calling view's page through its `w` member.
#include "dremont.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

namespace {

// The markup is converted once and the same str goes to the page and back to the caller. The flag
// is tested before the view, so with it off the view is never touched and may be any object. A
// view without `w` is passed over silently and the caller still gets the text, while an error
// raised by `w` itself reaches the caller.
py::str emit(const py::object& view, const py::object& render_dw_commands_results, std::string markup) {
    py::str text = to_py(markup);
    if (truthy(render_dw_commands_results) && py::hasattr(view, KS("w"))) view.attr(KS("w"))(text);
    return text;
}

py::str results_details_header(py::object self, py::object details_bar_text, py::object render_dw_commands_results,
                               py::object shown_by_default, py::object background_color, py::object text_color,
                               py::object font_size, py::object render_delimiter_line) {
    // Only None picks the translated label; an empty text is not None and stays as an empty
    // summary.
    if (details_bar_text.is_none()) details_bar_text = translate("Show/Hide detailed results");
    std::string markup;
    if (truthy(render_delimiter_line)) markup += "<hr>";
    // The two variants differ only in the `open` attribute. The element stays open when this
    // returns, so the caller's content falls inside it until results_details_footer() adds the
    // closing tag.
    markup += truthy(shown_by_default) ? "<details open align=\"left\" style=\"color:var(--dw-text-tertiary, #666666);\">"
                                       : "<details align=\"left\" style=\"color:var(--dw-text-tertiary, #666666);\">";
    markup += "<summary style=\"background-color:" + str_utf8(background_color) + "; color:" + str_utf8(text_color) +
              "; font-size:" + str_utf8(font_size) + ";\">" + str_utf8(details_bar_text) + "</summary>";
    return emit(self, render_dw_commands_results, std::move(markup));
}

py::str results_details_footer(py::object self, py::object render_dw_commands_results,
                               py::object render_delimiter_line) {
    std::string markup = "</details>";
    // The rule comes after the closing tag, so it stays visible while the block is collapsed.
    if (truthy(render_delimiter_line)) markup += "<hr><br>";
    return emit(self, render_dw_commands_results, std::move(markup));
}

}  // namespace

void bind_details(py::module_& m) {
    // Header and footer share the same defaults for writing and for the rule, so a pair called
    // with the view alone writes both parts and draws one rule above and one below.
    m.def("render_results_details_header", &results_details_header, py::arg("self"),
          py::arg("details_bar_text") = py::none(), py::arg("render_dw_commands_results") = true,
          py::arg("shown_by_default") = true, py::arg("background_color") = "var(--dw-kpi-banner-bg, #E0FFFF)",
          py::arg("text_color") = "var(--dw-text-tertiary, #666666)", py::arg("font_size") = "13px",
          py::arg("render_delimiter_line") = true,
          "Opens a collapsible results-details block; returns the markup and writes it with self.w when asked.");
    m.def("render_results_details_footer", &results_details_footer, py::arg("self"),
          py::arg("render_dw_commands_results") = true, py::arg("render_delimiter_line") = true,
          "Closes the block a results-details header opened; returns the markup and writes it with self.w when asked.");
}

}  // namespace kestrum::dremont
