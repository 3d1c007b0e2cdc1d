/*
 * Turns texts into script literals and HTML pieces for widgets that share a page. widget_id makes
 * an id, and style_block puts the id it is given before each selector, so that one widget's rules
 * stay off the others. The literal functions start from JSON text and rewrite the sequences that
 * would end a script element or an attribute. The markup functions paste their arguments in
 * unchanged, so escaping has to happen before the call.
 */
#include "widget_support.hpp"

#include "toolkit.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::widgets {

std::string widget_id(const std::string& prefix) {
    py::object n = state("random").attr(KS("randint"))(1, 10000000);
    return prefix + str_utf8(n);
}

// py::str comes first, so a number or None becomes quoted text: 5 gives "5".
std::string js_literal(py::handle text) {
    std::string json = utf8(py::module_::import("json").attr(KS("dumps"))(py::str(text)));
    replace_all(json, "</", "<\\/");
    return json;
}

std::string js_literal(const std::string& utf8_text) { return js_literal(to_py(utf8_text)); }

std::string js_literal_direct(py::handle text) {
    // Holds a reference for the whole loop, since data points into this object's own buffer.
    py::str held(text);
    PyObject* s = held.ptr();
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::string out;
    out.reserve(static_cast<size_t>(n) + 2);
    out += '"';
    for (Py_ssize_t i = 0; i < n; ++i) toolkit::append_json_code_point(out, PyUnicode_READ(kind, data, i));
    out += '"';
    replace_all(out, "</", "<\\/");
    return out;
}

std::string js_attribute_literal(const std::string& utf8_text, char quote) {
    // json.dumps with ensure_ascii gives pure ASCII; only its quotes and the HTML-special
    // characters need rewriting.
    std::string json = utf8(py::module_::import("json").attr(KS("dumps"))(to_py(utf8_text)));
    std::string body = json.substr(1, json.size() - 2), out(1, quote);
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (quote == '\'' && c == '\\' && i + 1 < body.size() && body[i + 1] == '"') {
            out += "\\u0022";
            ++i;
            continue;
        }
        // Copies an escape as a pair, so the second half of an escaped backslash is never taken
        // for the start of another escape.
        if (c == '\\' && i + 1 < body.size()) {
            out += c;
            out += body[++i];
            continue;
        }
        switch (c) {
            case '\'': out += "\\u0027"; break;
            case '&': out += "\\u0026"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '"': out += "\\u0022"; break;
            default: out += c;
        }
    }
    return out + quote;
}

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
            // Each selector gets its own prefix; a comma inside one string would leave the part
            // after it unscoped.
            out += "#" + widget_id + " " + rule.selectors[i];
        }
        out += " { " + rule.declarations + " }";
    }
    out += "</style>";
    return out;
}

// key must not be empty: an empty one is found at every position and the loop would not end.
void replace_all(std::string& text, const std::string& key, const std::string& value) {
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        text.replace(at, key.size(), value);
        // Steps over the inserted value, so a value that contains the key is not replaced again.
        at += value.size();
    }
}

std::string fill_placeholders(const std::string& text,
                              const std::vector<std::pair<std::string, std::string>>& holes) {
    std::string out;
    out.reserve(text.size() + 256);
    size_t from = 0;
    for (;;) {
        size_t best = std::string::npos;
        const std::pair<std::string, std::string>* which = nullptr;
        for (const auto& hole : holes) {
            if (hole.first.empty()) continue;
            size_t at = text.find(hole.first, from);
            // The strict comparison lets the earlier hole win a tie: if one placeholder begins
            // with another, the longer one must be listed first.
            if (at < best) best = at, which = &hole;
        }
        if (!which) break;
        out.append(text, from, best - from);
        out += which->second;
        from = best + which->first.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace kestrum::dremont::widgets
