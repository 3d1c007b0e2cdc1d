// The KPI banner and the summary pivot table: dw_banner_content, dw_render_summary_table.
#include "toolkit.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::toolkit {

// Builds two pieces of HTML for Python callers: a KPI banner with its own style block, and a
// styled pivot summary of a DataFrame. The banner resolves its alignment, writes the styles, then
// appends title, subtitle and sorted details to one string. The summary works on a copy of the
// frame, splits the columns into measures and row labels, may add a constant column when one kind
// is lacking, and pivots the result. In both, a Python error derived from Exception is logged and
// whatever was built by then is returned.
struct BannerAlignment {
    const char* justify;
    const char* text_align;
    const char* separator_margin;
};

// Alignment from the lower-cased `align` text.
BannerAlignment banner_alignment(std::string_view align) {
    if (align == "left" || align == "start") return {"flex-start", "left", "4px 0"};
    if (align == "right" || align == "end") return {"flex-end", "right", "4px 0 4px auto"};
    return {"center", "center", "4px auto"};
}

// The banner's head: meta elements and its style block.
std::string banner_head(const BannerAlignment& a, std::string_view value_font_size) {
    const std::string J = a.justify, T = a.text_align, M = a.separator_margin, F(value_font_size);
    std::string s;
    s.reserve(4096);
    s += "<meta charset=\"UTF-8\">\n";
    s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    s += "<style>\n";
    // The same keyword goes to both justify-content and align-items: the container is a column on
    // narrow screens and a row on wide ones, which swaps the axes the two properties act on.
    s += ".kpi-banner-container {\n  width: min(92%, 980px);\n  max-width: 100%;\n  margin: 6px auto;\n  padding: 5px;\n"
         "  background: var(--dw-kpi-banner-bg, #F2FFFF);\n  border: none;\n  box-shadow: 0 6px 16px rgba(27, 60, 80, 0.08);\n"
         "  border-radius: 14px;\n  display: flex;\n  flex-direction: column;\n  justify-content: " + J +
         ";\n  align-items: " + J + ";\n  gap: 8px;\n  color: var(--dw-text-primary, #0f172a);\n}\n";
    // Restyles a banner that contains an editable input with this data-attr: the auto left margin
    // moves it to the right, and its contents are right-aligned. The :has() part makes the
    // selector more specific than the plain container rule, so it overrides that rule's margin and
    // background.
    auto bubble = [&](const char* attr, const char* background) {
        const std::string sel = std::string(".kpi-banner-container:has(.dw-editable-input[data-attr=\"") + attr + "\"])";
        s += sel + " {\n  margin-left: auto;\n  margin-right: 0;\n  margin-bottom: 0;\n  padding-bottom: 0;\n  background: " +
             background + ";\n  align-items: flex-end;\n}\n";
        s += sel + " .kpi-label,\n" + sel + " .kpi-value {\n  text-align: right !important;\n}\n";
        s += sel + " .kpi-item {\n  padding-bottom: 0;\n}\n";
    };
    bubble("nl_sentence", "var(--dw-kpi-user-bg, #d6f0ff)");
    bubble("nl_asks_sentence", "var(--dw-kpi-ask-bg, #edf7ff)");
    s += ".kpi-item {\n  display: flex;\n  flex-direction: column;\n  align-items: " + J + ";\n  padding: 4px;\n  width: 100%;\n}\n";
    s += ".kpi-label {\n  font-size: 0.75rem;\n  color: var(--dw-kpi-label, #3f5565);\n  font-weight: 600;\n  margin-bottom: 4px;\n"
         "  letter-spacing: 0.04em;\n  text-align: " + T + ";\n}\n";
    s += ".kpi-value {\n  font-size: " + F + ";\n  color: var(--dw-kpi-value, #1677FF);\n  font-weight: 500;\n  text-align: " + T +
         ";\n  width: 100%;\n}\n";
    s += ".kpi-value .dw-editable-input {\n  width: 100%;\n  max-width: 100%;\n  box-sizing: border-box;\n  padding: 6px 10px;\n"
         "  border: none;\n  border-radius: 10px;\n  background: var(--dw-input-bg, #ffffff);\n  color: var(--dw-input-text, #111111);\n"
         "  font-size: 0.875rem;\n  line-height: 1.4;\n  font-weight: 400;\n  box-shadow: none;\n  outline: none;\n}\n";
    s += ".kpi-value textarea.dw-editable-input {\n  min-height: 96px;\n  resize: vertical;\n}\n";
    // The attribute selector outranks the textarea rule above, so these two inputs get a minimum
    // height of 34px even when they are textareas, not 96px.
    s += ".kpi-value .dw-editable-input[data-attr=\"nl_sentence\"],\n.kpi-value .dw-editable-input[data-attr=\"nl_asks_sentence\"] {\n"
         "  min-height: 34px;\n  resize: vertical;\n  overflow: auto;\n  background: var(--dw-input-editable-bg, #f3f6f9);\n}\n";
    s += ".kpi-value .dw-editable-input[data-attr=\"nl_sentence\"]::placeholder,\n"
         ".kpi-value .dw-editable-input[data-attr=\"nl_asks_sentence\"]::placeholder {\n"
         "  color: var(--dw-input-placeholder, #9aa7b5);\n  opacity: 1;\n}\n";
    s += ".kpi-value input[type=\"text\"].dw-editable-input {\n  height: 30px;\n}\n";
    // Undoes the full width and padding that the general input rule would give a checkbox.
    s += ".kpi-value input[type=\"checkbox\"].dw-editable-input {\n  width: 18px;\n  height: 18px;\n  padding: 0;\n}\n";
    s += ".kpi-value-paragraph {\n  font-size: 0.85rem;\n  color: var(--dw-kpi-paragraph, #333);\n  text-align: justify;\n"
         "  padding: 0 8px;\n  margin-top: 4px;\n}\n";
    s += ".kpi-separator {\n  height: 1px;\n  background: var(--dw-separator, #e0e0e0);\n  width: 50%;\n  margin: " + M + ";\n}\n";
    // Has to come after the base rules: a media query adds no specificity, so flex-direction: row
    // wins only by being later. The value size is repeated so that wide screens keep the requested
    // one.
    s += "@media (min-width: 768px) {\n  .kpi-banner-container {\n    flex-direction: row;\n    gap: 8px;\n  }\n"
         "  .kpi-item {\n    width: 100%;\n  }\n  .kpi-label {\n    font-size: 0.75rem;\n  }\n  .kpi-value {\n    font-size: " + F +
         ";\n  }\n}\n";
    s += "</style>\n";
    return s;
}

namespace {

// On a dict this tests the keys. A result of -1 means the test itself failed, and the pending
// Python error is raised instead of being read as absent.
bool has_key(const py::handle& mapping, const char* key) {
    const int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string text_of(const py::handle& value) { return utf8(py::str(value)); }

// Title, subtitle and details are each optional, and without them the result is the styles and an
// empty container. As out grows step by step, an error part-way returns the markup gathered before
// it.
py::object banner_content(const py::object& banner_elements, const py::object& kpi_value_font_size, const py::object& align) {
    std::string out;
    try {
        std::string align_text = "center";
        // None and an empty string both leave the text at center, while LEFT is lowered to left
        // and gives flex-start.
        if (!align.is_none()) {
            py::object lowered = align.attr(KS("lower"))();
            if (PyObject_IsTrue(lowered.ptr()) == 1) align_text = utf8(lowered);
        }
        out += banner_head(banner_alignment(align_text), text_of(kpi_value_font_size));
        out += "<div class=\"kpi-banner-container\">\n";
        if (has_key(banner_elements, "title"))
            out += "<p><div class=\"kpi-label\">" + text_of(banner_elements[py::str("title")]) + "</div></p><br>\n";
        if (has_key(banner_elements, "subtitle"))
            out += "<p><div class=\"kpi-label\">" + text_of(banner_elements[py::str("subtitle")]) +
                   "</div><div class=\"kpi-separator\"></div></p><br>\n";
        if (has_key(banner_elements, "details")) {
            py::object details = banner_elements[py::str("details")];
            // The sort below is a list method that works in place, so other sequences are turned
            // down with a TypeError, which the handler at the end logs.
            if (!py::isinstance<py::list>(details)) {
                PyErr_SetString(PyExc_TypeError, "banner details must be a list of detail items");
                throw py::error_already_set();
            }
            // Reorders the caller's own list. Items at (2, 1), (1, 2) and (1, 1) come out as (1,
            // 1), (1, 2), (2, 1), and items with equal positions keep their order. Each item needs
            // both row and column, or the key function raises.
            details.attr(KS("sort"))(py::arg("key") = py::cpp_function([](const py::object& item) {
                return py::make_tuple(item[py::str("row")], item[py::str("column")]);
            }));
            for (py::handle item : details) {
                // The block joins out only once it is complete, so an item whose label or text
                // can't be turned into a string leaves no part of itself behind.
                std::string block = "<div class=\"kpi-item\">";
                if (has_key(item, "label")) block += "<div class=\"kpi-label\">" + text_of(item[py::str("label")]) + "</div>";
                if (has_key(item, "text")) block += "<div class=\"kpi-value\">" + text_of(item[py::str("text")]) + "</div>";
                block += "</div>\n";
                out += block;
            }
        }
        out += "</div>\n";
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit don't derive from Exception and so go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "An error has occurred while trying to create the banner content.");
        log(1, e.value());
    }
    return to_str(out);
}

// Returns the labels of the numeric columns in frame order. Pandas counts booleans as numeric, so
// a boolean column becomes a measure, while an object column holding Decimals doesn't count.
py::list numeric_columns(const py::object& df) {
    py::object is_numeric = py::module_::import("pandas.api.types").attr(KS("is_numeric_dtype"));
    py::list out;
    py::object columns = df.attr(KS("columns")), dtypes = df.attr(KS("dtypes"));
    const size_t n = py::len(columns);
    // Goes by position because labels may repeat, and a lookup by a repeated label would give
    // several dtypes at once.
    for (size_t i = 0; i < n; ++i)
        if (PyObject_IsTrue(is_numeric(dtypes.attr(KS("iloc"))[py::int_(i)]).ptr()) == 1) out.append(columns[py::int_(i)]);
    return out;
}

// Returns the table's HTML, or an empty string when the pivot can't be made. The steps depend on
// their order: Decimals are converted before the numeric columns are picked, and the row labels
// are whatever those leave over.
py::object render_summary_table(const py::object& self, const py::object& df_to_summarize,
                                const py::object& maximum_of_index_levels_in_pivot, bool plot_the_summary_table,
                                bool shown_by_default, bool include_totals_in_pivot, const py::object& aggregate_function) {
    py::object html = py::str("");
    try {
        if (!py::isinstance(df_to_summarize, py::module_::import("pandas").attr(KS("DataFrame"))))
        {
            PyErr_SetString(PyExc_TypeError, "dw_render_summary_table expects a DataFrame");
            throw py::error_already_set();
        }
        // Added columns go to a copy: the caller's frame is published unchanged.
        py::object df = df_to_summarize.attr(KS("copy"))();
        // Exact decimals (PostgreSQL numeric, MariaDB decimal) are measures, as in the charts: a
        // column whose first present value is a Decimal is summed as Float64, not made a row label.
        if (py::len(df) > 0) {
            py::object decimal = py::module_::import("decimal").attr(KS("Decimal"));
            // Columns are read and replaced by position, so two with the same label are each
            // converted on their own.
            const size_t n = py::len(df.attr(KS("columns")));
            for (size_t i = 0; i < n; ++i) {
                py::object column = df.attr(KS("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
                // Leading nulls are skipped: None, Decimal 1.5, Decimal 2.5 becomes a Float64
                // column that sums to 4.0. A column with no values at all keeps its type.
                py::object present = column.attr(KS("dropna"))();
                if (py::len(present) > 0 && py::isinstance(present.attr(KS("iloc"))[py::int_(0)], decimal))
                    df.attr(KS("isetitem"))(i, column.attr(KS("astype"))("Float64"));
            }
        }
        py::list numeric = numeric_columns(df);
        // With nothing to measure, each row counts as 1, so under the default sum the labels a, a,
        // b give 2 and 1. If a non-numeric Count column exists, it is left alone and numeric stays
        // empty.
        if (numeric.empty() && !contains(df.attr(KS("columns")), py::str("Count"))) {
            df[py::str("Count")] = 1;
            numeric.append(py::str("Count"));
        }
        py::list others;
        for (py::handle label : df.attr(KS("columns")))
            if (!contains(numeric, label)) others.append(label);
        // When all columns are numeric, one constant label puts the rows into a single group. A
        // numeric column already called Totals isn't overwritten, and the index then stays empty.
        if (others.empty() && !contains(df.attr(KS("columns")), py::str("Totals"))) {
            df[py::str("Totals")] = py::str("Totals");
            others.append(py::str("Totals"));
        }
        // Accepts integers and objects that convert to one losslessly, but not floats. Converting
        // here, inside the try, means a bad value is logged rather than raised to the caller.
        PyObject* max_levels = PyNumber_Index(maximum_of_index_levels_in_pivot.ptr());
        if (!max_levels) throw py::error_already_set();
        const long levels_wanted = PyLong_AsLong(max_levels);
        Py_DECREF(max_levels);
        // A level count of -1 is also what a failed conversion returns, so only a pending error
        // tells the two apart.
        if (levels_wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Negative values are raised to 0 before the cast, which would otherwise turn them into
        // huge sizes. Asking for 5 levels with 3 label columns gives 3.
        const size_t levels = std::min(static_cast<size_t>(std::max(0L, levels_wanted)), others.size());
        py::list index;
        // Column order decides which labels are used: with region, city, name and 2 levels, rows
        // are grouped by region and city, and name stays out of the pivot.
        for (size_t i = 0; i < levels; ++i) index.append(others[i]);
        // A pivot needs at least one label and one measure, so a level count of 0 ends here with
        // the empty string.
        if (index.empty() || numeric.empty()) return html;
        py::object pivot = module_attr("pivot_table", "pandas")(df, py::arg("values") = numeric, py::arg("index") = index,
                                                                py::arg("margins") = include_totals_in_pivot,
                                                                py::arg("aggfunc") = aggregate_function);
        html = module_attr("dw_pretty_df")(pivot, py::arg("include_bars_on_columns") = numeric, py::arg("show_bars") = true);
        // The header, table and footer are written in this order so that the table sits between
        // them. As html is already set, an error while writing still returns the finished table.
        if (plot_the_summary_table) {
            module_attr("render_results_details_header")(self, py::arg("shown_by_default") = shown_by_default);
            self.attr(KS("w"))(html);
            module_attr("render_results_details_footer")(self);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "An exception has occurred in dw_render_summary_table while summarising the DataFrame.");
        log(1, e.value());
    }
    return html;
}

}  // namespace

// With these defaults a plain call to dw_render_summary_table both writes the table through self
// and returns it; pass plot_the_summary_table as false to get the HTML alone.
void bind_summaries(py::module_& m) {
    m.def("dw_banner_content", &banner_content, py::arg("banner_elements"), py::arg("kpi_value_font_size") = "1.0rem",
          py::arg("align") = "center",
          "A KPI banner of engine-made markup: title, subtitle and detail items in (row, column) order, with its styles.");
    m.def("dw_render_summary_table", &render_summary_table, py::arg("self"), py::arg("df_to_summarize"),
          py::arg("maximum_of_index_levels_in_pivot") = 2, py::arg("plot_the_summary_table") = true,
          py::arg("shown_by_default") = true, py::arg("include_totals_in_pivot") = false,
          py::arg("aggregate_function") = "sum",
          "A pivot summary of a DataFrame (leading text columns as index, numeric columns aggregated) as styled HTML.");
}

}  // namespace kestrum::dremont::toolkit
