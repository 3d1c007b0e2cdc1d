// Parse details: the collapsible results-details section, dependency diagrams, the semantic-context
// links and the console summary of a sentence's subjects, verbs and objects.
#include "vinsk.hpp"

namespace kestrum::vinsk {

namespace {

constexpr const char* kTextColor = "color:var(--dw-text-tertiary, #666666);";

std::string header(const py::object& details_bar_text, bool render, bool shown_by_default,
                   const py::object& background_color, bool delimiter) {
    if (!render) return "";
    std::string out;
    if (delimiter) out += "<hr>";
    out += shown_by_default ? std::string("<details open align=\"left\" style=\"") + kTextColor + "\">"
                            : std::string("<details align=\"left\" style=\"") + kTextColor + "\">";
    out += "<summary style=\"background-color:";
    out += std::string(py::str(background_color));
    out += std::string("; ") + kTextColor + "\">";
    out += std::string(html_escape(details_bar_text));
    out += "</summary>";
    out += "<br>";
    return out;
}

std::string footer(bool render, bool delimiter) {
    if (!render) return "";
    return delimiter ? "</details><br><hr><br>" : "</details><br>";
}

std::string dict_to_html(const py::object& data) {
    std::string out;
    try {
        if (!py::hasattr(data, "items")) return out;
        for (py::handle item : data.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            std::string piece = "<li><strong>" + std::string(html_escape(py::str(kv[0]))) + ":</strong> " +
                                std::string(html_escape(py::str(kv[1]))) + "</li>";
            out += piece;
        }
    } catch (py::error_already_set&) {
    }
    return out;
}

std::string diagrams(const py::handle& doc) {
    py::list sents = py::list(doc.attr("sents"));
    if (!py::len(sents)) return "";
    py::dict options;
    options["compact"] = true;
    return py::str(py::module_::import("spacy").attr("displacy").attr("render")(
        sents, py::arg("style") = "dep", py::arg("options") = options, py::arg("jupyter") = false));
}

bool web_address(const std::string& s) {
    std::string lower;
    for (char c : s.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

py::str html_escape(const py::handle& value) {
    return py::module_::import("html").attr("escape")(py::str(value));
}

std::string dependency_block(const py::handle& sentence, const py::handle& root) {
    std::string out = "<br>" + std::string(html_escape(root.attr("text")));
    out += header(py::str("Show/Hide syntax parsing dependencies diagram:"), true, false,
                  py::str("var(--dw-kpi-banner-bg, #E0FFFF)"), true);
    out += "<h5>From this Sentence:</h5>";
    out += diagrams(sentence);
    out += "<br>";
    out += "<h5>We obtained this Sub-sentence:</h5>";
    out += diagrams(root);
    out += footer(true, false);
    return out;
}

std::string semantic_context_block(const py::handle& root) {
    py::object ents = root.attr("ents");
    if (!py::len(ents)) return "";
    std::string out = "<h3>Semantic Context</h3>";
    for (py::handle ent : ents) {
        std::string kb = py::str(ent.attr("kb_id_"));
        out += "<a href = \"";
        if (web_address(kb)) out += std::string(html_escape(py::str(kb)));
        out += "\">";
        out += std::string(html_escape(ent.attr("text")));
        out += "</a> :";
        try {
            py::object raw = ent.attr("_").attr("dbpedia_raw_result");
            if (!raw.is_none() && py::bool_(raw)) out += " [" + dict_to_html(raw) + "] ";
        } catch (py::error_already_set&) {
        }
    }
    return out;
}

void bind_render(py::module_& m) {
    m.def(
        "render_results_details_header_html",
        [](const py::object& text, bool render, bool shown, const py::object& bg, bool delimiter) {
            return header(text, render, shown, bg, delimiter);
        },
        py::arg("details_bar_text") = "Show/Hide detailed results", py::arg("render_dw_commands_results") = true,
        py::arg("shown_by_default") = true, py::arg("background_color") = "var(--dw-kpi-banner-bg, #E0FFFF)",
        py::arg("render_delimiter_line") = true, "Opens a collapsible results-details section.");
    m.def("render_results_details_footer_html", &footer, py::arg("render_dw_commands_results") = true,
          py::arg("render_delimiter_line") = true, "Closes a results-details section.");
    m.def("convert_dict_to_html", &dict_to_html, py::arg("data_dict"),
          "A mapping as a run of list items; never raises.");
    m.def(
        "show_sentence_SVO_and_predicate",
        [](const py::object& sentence_text, const py::object& svos, const py::object& subs, const py::object& verbs,
           const py::object& objs) {
            log(1, "");
            log(1, "Sentence text." + rule(79));
            log(1, sentence_text);
            log(1, "Subject, Verb and Object from each sentence." + rule(49));
            log(1, svos);
            log(1, "Subjects:" + rule(84));
            log(1, subs);
            log(1, "Verbs:" + rule(87));
            log(1, verbs);
            log(1, "Objects:" + rule(85));
            log(1, objs);
            log(1, "");
        },
        py::arg("sentence_text"), py::arg("SVOs"), py::arg("subs"), py::arg("verbs"), py::arg("objs"),
        "Logs the subjects, verbs and objects of a sentence.");
}

}  // namespace kestrum::vinsk
