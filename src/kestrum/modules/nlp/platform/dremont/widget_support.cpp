#include "widget_support.hpp"

namespace kestrum::dremont::widgets {

std::string widget_id(const std::string& prefix) {
    py::object n = state("random").attr("randint")(1, 10000000);
    return prefix + str_utf8(n);
}

std::string js_literal(py::handle text) {
    std::string json = utf8(py::module_::import("json").attr("dumps")(py::str(text)));
    replace_all(json, "</", "<\\/");
    return json;
}

std::string js_literal(const std::string& utf8_text) { return js_literal(to_py(utf8_text)); }

std::string toolbar(const std::string& placeholder) {
    return "<div class=\"dw-toolbar\"><input type=\"text\" class=\"dw-search\" placeholder=\"" + placeholder +
           "\" /></div>";
}

std::string pagination(const std::string& prev, const std::string& next) {
    return "<div class=\"dw-pagination\"><button type=\"button\" class=\"dw-prev\">" + prev +
           "</button><span class=\"dw-page-info\"></span><button type=\"button\" class=\"dw-next\">" + next +
           "</button><select class=\"dw-page-size\"><option value=\"10\">10</option><option value=\"20\">20</option>"
           "<option value=\"50\">50</option><option value=\"100\">100</option></select></div>";
}

std::string style_block(const std::string& widget_id, const std::vector<Rule>& rules) {
    std::string out = "<style>";
    for (const auto& rule : rules) {
        for (size_t i = 0; i < rule.selectors.size(); ++i) {
            if (i) out += ", ";
            out += "#" + widget_id + " " + rule.selectors[i];
        }
        out += " { " + rule.declarations + " }";
    }
    out += "</style>";
    return out;
}

void replace_all(std::string& text, const std::string& key, const std::string& value) {
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        text.replace(at, key.size(), value);
        at += value.size();
    }
}

}  // namespace kestrum::dremont::widgets
