#pragma once
// displaCy's markup pieces written here: its templates (plain {name} fields only), its escape function and
// Python's float text.
#include <pybind11/pybind11.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::vinsk {

namespace py = pybind11;

struct MarkupTemplate {
    PyObject* source = nullptr;                               // the template text it was read from (held)
    std::vector<std::pair<std::string, std::string>> pieces;  // (literal text, field name or "")
};

inline std::optional<MarkupTemplate> parse_template(PyObject* text) {
    if (!text || !PyUnicode_Check(text)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string_view s(data, static_cast<size_t>(size));
    MarkupTemplate t;
    t.source = text;
    Py_INCREF(text);
    std::string literal;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '}') {
            if (i + 1 < s.size() && s[i + 1] == '}') {
                literal += '}';
                ++i;
                continue;
            }
            return std::nullopt;
        }
        if (c != '{') {
            literal += c;
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '{') {
            literal += '{';
            ++i;
            continue;
        }
        const size_t close = s.find('}', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view name = s.substr(i + 1, close - i - 1);
        if (name.empty()) return std::nullopt;
        for (char k : name)
            if (!(std::isalnum(static_cast<unsigned char>(k)) || k == '_')) return std::nullopt;
        if (std::isdigit(static_cast<unsigned char>(name[0]))) return std::nullopt;
        t.pieces.emplace_back(std::move(literal), std::string(name));
        literal.clear();
        i = close;
    }
    t.pieces.emplace_back(std::move(literal), std::string());
    return t;
}

// A template's text with its fields filled by `value(name)`.
template <class Value>
inline void fill(std::string& out, const MarkupTemplate& t, Value&& value) {
    for (const auto& [literal, name] : t.pieces) {
        out += literal;
        if (!name.empty()) value(out, name);
    }
}

// repr of a float. A multiple of 1/4 below 2**40 in size (what the diagrams' coordinates are) is written
// here: its digits are at most 15 and no shorter decimal is as near to it, so repr gives the integer part
// and ".0", ".25", ".5" or ".75".
inline std::string py_float_text(double v) {
    constexpr double kExactQuarters = 1099511627776.0;  // 2**40
    if (v > -kExactQuarters && v < kExactQuarters && v != 0) {
        const double quarters = v * 4;
        const auto whole = static_cast<long long>(quarters);
        if (static_cast<double>(whole) == quarters) {
            static constexpr const char* kFractions[] = {".0", ".25", ".5", ".75"};
            const unsigned long long size = whole < 0 ? 0ULL - static_cast<unsigned long long>(whole)
                                                      : static_cast<unsigned long long>(whole);
            std::string out = whole < 0 ? "-" : "";
            out += std::to_string(size / 4);
            out += kFractions[size % 4];
            return out;
        }
    }
    char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// displaCy's escape_html: & < > " replaced (the apostrophe kept).
inline void displacy_escape_into(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

}  // namespace kestrum::vinsk
