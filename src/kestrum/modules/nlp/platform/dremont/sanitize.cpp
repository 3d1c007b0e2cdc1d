// Chart embedding and the custom-HTML sanitiser: _dw_guard_duplicate_plotly_container_ids,
// dw_get_plotly_chart_embeddable_html, _dw_wrap_plotly_inline_script, dw_satinize_custom_html.
//
// The patterns are matched by small scanners written for exactly these expressions, with the rules of
// Python's `re` on str patterns: case-insensitive letters fold as `re` folds them (i also matches
// U+0130/U+0131, k U+212A, s U+017F), `\s` and `\b` follow the interpreter's Unicode tables.
// tests/dremont_charts/test_sanitize.py checks them against `re` on a table of cases.
#include <Python.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "kestrum/native/py_bridge.hpp"
#include "toolkit.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::toolkit {

namespace {

using std::string;
using std::string_view;

// The patterns' source texts, exposed as module constants for callers that want them.
constexpr const char* kDoctypeRe = R"((?is)<!doctype[^>]*>)";
constexpr const char* kStripTagsRe = R"((?is)</?(?:html|head|body|meta|title|link)\b[^>]*>)";
constexpr const char* kScriptTagRe = R"((?is)<script\b([^>]*)>(.*?)</script>)";
constexpr const char* kScriptSrcRe = R"((?is)\bsrc=["\']?([^"\'>\s]+)["\']?)";
constexpr const char* kUnquotedAttrRe = R"((?i)\b(href|src)=([^\s"\'>]+))";
constexpr const char* kPlotlyApiRe = R"(Plotly\.(?:newPlot|react|relayout|restyle|addTraces|update|animate|purge)\b)";
constexpr const char* kPlotlyCdnHost = "cdn.plot.ly";

// ---- code points -------------------------------------------------------------------------------

// The code point starting at byte i (i < size), its length in `len`. Input is well-formed UTF-8
// (lone surrogates encoded as three bytes).
char32_t decode_at(string_view s, size_t i, size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (c < 0x80) {
        len = 1;
        return c;
    }
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
        len = 4;
        return (static_cast<char32_t>(c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    if (c >= 0xE0 && i + 2 < s.size()) {
        len = 3;
        return (static_cast<char32_t>(c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    if (c >= 0xC0 && i + 1 < s.size()) {
        len = 2;
        return (static_cast<char32_t>(c & 0x1F) << 6) | cont(1);
    }
    len = 1;
    return c;
}

// The code point ending just before byte i (i > 0).
char32_t decode_before(string_view s, size_t i) {
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    return decode_at(s, start, len);
}

bool is_word(char32_t c) {
    if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

bool is_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

// `\b` at byte offset i.
bool word_boundary(string_view s, size_t i) {
    const bool before = i > 0 && is_word(decode_before(s, i));
    size_t len = 0;
    const bool after = i < s.size() && is_word(decode_at(s, i, len));
    return before != after;
}

// The whitespace code point at i, or 0 bytes.
size_t space_len(string_view s, size_t i) {
    if (i >= s.size()) return 0;
    size_t len = 0;
    return is_space(decode_at(s, i, len)) ? len : 0;
}

size_t skip_spaces(string_view s, size_t i) {
    while (size_t n = space_len(s, i)) i += n;
    return i;
}

// Matches the ASCII literal `lit` (lower case letters) at i, letters folded as `re` folds them;
// returns the end offset or npos.
size_t match_ci(string_view s, size_t i, string_view lit) {
    for (char l : lit) {
        if (i >= s.size()) return string::npos;
        const auto c = static_cast<unsigned char>(s[i]);
        if (l >= 'a' && l <= 'z') {
            if ((c | 0x20) == static_cast<unsigned char>(l) && c < 0x80) {
                ++i;
                continue;
            }
            auto has = [&](string_view seq) { return s.substr(i, seq.size()) == seq; };
            if (l == 'i' && (has("\xC4\xB0") || has("\xC4\xB1"))) {
                i += 2;
                continue;
            }
            if (l == 's' && has("\xC5\xBF")) {
                i += 2;
                continue;
            }
            if (l == 'k' && has("\xE2\x84\xAA")) {
                i += 3;
                continue;
            }
            return string::npos;
        }
        if (c != static_cast<unsigned char>(l)) return string::npos;
        ++i;
    }
    return i;
}

size_t match_exact(string_view s, size_t i, string_view lit) {
    return s.substr(i, lit.size()) == lit ? i + lit.size() : string::npos;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// ---- the sanitiser's patterns --------------------------------------------------------------------

struct Span {
    size_t begin = string::npos, end = string::npos;
    bool found() const { return begin != string::npos; }
};

// (?is)<!doctype[^>]*>  at i
size_t doctype_at(string_view s, size_t i) {
    size_t j = match_exact(s, i, "<!");
    if (j == string::npos || (j = match_ci(s, j, "doctype")) == string::npos) return string::npos;
    const size_t gt = s.find('>', j);
    return gt == string::npos ? string::npos : gt + 1;
}

// (?is)</?(?:html|head|body|meta|title|link)\b[^>]*>  at i
size_t strip_tag_at(string_view s, size_t i) {
    if (i >= s.size() || s[i] != '<') return string::npos;
    size_t j = i + 1;
    if (j < s.size() && s[j] == '/') ++j;
    for (string_view name : {"html", "head", "body", "meta", "title", "link"}) {
        const size_t k = match_ci(s, j, name);
        if (k == string::npos || !word_boundary(s, k)) continue;
        const size_t gt = s.find('>', k);
        return gt == string::npos ? string::npos : gt + 1;
    }
    return string::npos;
}

// Removes every non-overlapping match of `at` (a matcher anchored at an offset), as re.sub(..., "").
template <class At>
string remove_all(string_view s, At at) {
    string out;
    out.reserve(s.size());
    size_t i = 0, copied = 0;
    while (i < s.size()) {
        const size_t lt = s.find('<', i);
        if (lt == string::npos) break;
        const size_t end = at(s, lt);
        if (end == string::npos) {
            i = lt + 1;
            continue;
        }
        out.append(s.substr(copied, lt - copied));
        copied = i = end;
    }
    out.append(s.substr(copied));
    return out;
}

struct ScriptMatch {
    size_t begin, end;
    string_view attrs, body;
};

// (?is)<script\b([^>]*)>(.*?)</script>  searched from i
bool next_script(string_view s, size_t i, ScriptMatch& m) {
    while (true) {
        const size_t lt = s.find('<', i);
        if (lt == string::npos) return false;
        size_t j = match_ci(s, lt + 1, "script");
        if (j == string::npos || !word_boundary(s, j)) {
            i = lt + 1;
            continue;
        }
        const size_t gt = s.find('>', j);
        if (gt == string::npos) return false;
        // The shortest body: the first closing tag after the opening one.
        size_t k = gt + 1;
        while (true) {
            const size_t close = s.find("</", k);
            if (close == string::npos) return false;  // no later start can find a closing tag either
            const size_t e = match_ci(s, close + 2, "script>");
            if (e != string::npos) {
                m.begin = lt;
                m.end = e;
                m.attrs = s.substr(j, gt - j);
                m.body = s.substr(gt + 1, close - gt - 1);
                return true;
            }
            k = close + 1;
        }
    }
}

// (?is)\bsrc=["\']?([^"\'>\s]+)["\']?  searched in the attribute text; group 1 or nothing.
std::optional<string_view> script_src(string_view a) {
    for (size_t i = 0; i < a.size(); ++i) {
        size_t j = match_ci(a, i, "src=");
        if (j == string::npos || !word_boundary(a, i)) continue;
        if (j < a.size() && is_quote(a[j])) ++j;
        size_t k = j;
        while (k < a.size() && !is_quote(a[k]) && a[k] != '>' && !space_len(a, k)) {
            size_t len = 0;
            decode_at(a, k, len);
            k += len;
        }
        if (k > j) return a.substr(j, k - j);
    }
    return std::nullopt;
}

// Plotly\.(?:newPlot|react|relayout|restyle|addTraces|update|animate|purge)\b  anywhere
bool calls_plotly_api(string_view body) {
    for (size_t i = body.find("Plotly."); i != string::npos; i = body.find("Plotly.", i + 1)) {
        const size_t j = i + 7;
        for (string_view name : {"newPlot", "react", "relayout", "restyle", "addTraces", "update", "animate", "purge"}) {
            const size_t k = match_exact(body, j, name);
            if (k != string::npos && word_boundary(body, k)) return true;
        }
    }
    return false;
}

// (?i)\b(href|src)=([^\s"\'>]+)  rewritten with the value in double quotes, appended to out.
void quote_attributes(string_view s, string& out) {
    size_t copied = 0;
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i] | 0x20);
        const bool candidate = c == 'h' || c == 's' || static_cast<unsigned char>(s[i]) == 0xC5;
        if (candidate && word_boundary(s, i)) {
            for (string_view name : {"href", "src"}) {
                size_t j = match_ci(s, i, name);
                if (j == string::npos || j >= s.size() || s[j] != '=') continue;
                const size_t v = j + 1;
                size_t k = v;
                while (k < s.size() && !is_quote(s[k]) && s[k] != '>' && !space_len(s, k)) {
                    size_t len = 0;
                    decode_at(s, k, len);
                    k += len;
                }
                if (k == v) continue;
                out.append(s.substr(copied, i - copied));
                out.append(s.substr(i, j - i));
                out.append("=\"");
                out.append(s.substr(v, k - v));
                out.push_back('"');
                copied = k;
                i = k;
                goto next;
            }
        }
        ++i;
    next:;
    }
    out.append(s.substr(copied));
}

// ---- URLs, as urllib.parse.urlsplit reads them ------------------------------------------------------

struct SplitUrl {
    string scheme, netloc, path;
    bool has_netloc = false;
};

SplitUrl split_url(string url) {
    SplitUrl u;
    size_t lead = 0;
    while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
    url.erase(0, lead);
    std::erase_if(url, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
    const size_t colon = url.find(':');
    if (colon != string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
        static_cast<unsigned char>(url[0]) < 0x80) {
        bool ok = true;
        for (size_t i = 0; i < colon; ++i) {
            const auto c = static_cast<unsigned char>(url[i]);
            if (!(c < 0x80 && (std::isalnum(c) || c == '+' || c == '-' || c == '.'))) ok = false;
        }
        if (ok) {
            u.scheme = url.substr(0, colon);
            for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            url.erase(0, colon + 1);
        }
    }
    if (url.compare(0, 2, "//") == 0) {
        size_t delim = url.size();
        for (char d : {'/', '?', '#'}) {
            const size_t p = url.find(d, 2);
            if (p != string::npos) delim = std::min(delim, p);
        }
        u.netloc = url.substr(2, delim - 2);
        u.has_netloc = true;
        url.erase(0, delim);
    }
    const size_t cut = url.find_first_of("?#");
    u.path = url.substr(0, cut);
    return u;
}

// The host of a netloc, lower-cased (ASCII, as the comparison needs), "" when there is none.
string url_host(const string& netloc) {
    string host = netloc.substr(netloc.rfind('@') == string::npos ? 0 : netloc.rfind('@') + 1);
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        host = close == string::npos ? string() : host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

void append_json_string(string& out, string_view s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        const char32_t c = decode_at(s, i, len);
        i += len;
        append_json_code_point(out, c);
    }
    out.push_back('"');
}

// ---- container patterns ---------------------------------------------------------------------------

// (?i)<div id="([^"]+)" class="plotly-graph-div"  at i; on success `id` and the offset after it.
size_t container_head_at(string_view s, size_t i, string_view& id) {
    size_t j = match_ci(s, i, "<div id=\"");
    if (j == string::npos) return string::npos;
    const size_t q = s.find('"', j);
    if (q == string::npos || q == j) return string::npos;
    const size_t k = match_ci(s, q, "\" class=\"plotly-graph-div\"");
    if (k == string::npos) return string::npos;
    id = s.substr(j, q - j);
    return k;
}

// height\s*:\s*100%  anywhere (case-insensitive)
bool full_height(string_view style) {
    for (size_t i = 0; i < style.size(); ++i) {
        size_t j = match_ci(style, i, "height");
        if (j == string::npos) continue;
        j = skip_spaces(style, j);
        if (j >= style.size() || style[j] != ':') continue;
        j = skip_spaces(style, j + 1);
        if (match_exact(style, j, "100%") != string::npos) return true;
    }
    return false;
}

// Target ids: getElementById\(["\']([^"\']+)["\']\)  then  Plotly\.(?:newPlot|react)\(\s*["\']([^"\']+)["\']
std::vector<string> target_ids(string_view body) {
    std::vector<string> ids;
    auto quoted_at = [&](size_t j, size_t& end) -> std::optional<string_view> {
        if (j >= body.size() || !is_quote(body[j])) return std::nullopt;
        size_t k = j + 1;
        while (k < body.size() && !is_quote(body[k])) ++k;
        if (k == j + 1 || k >= body.size()) return std::nullopt;
        end = k + 1;
        return body.substr(j + 1, k - j - 1);
    };
    for (size_t i = body.find("getElementById("); i != string::npos;) {
        size_t end = 0;
        auto id = quoted_at(i + 15, end);
        if (id && end < body.size() && body[end] == ')') {
            ids.emplace_back(*id);
            i = body.find("getElementById(", end + 1);
        } else {
            i = body.find("getElementById(", i + 1);
        }
    }
    for (size_t i = body.find("Plotly."); i != string::npos;) {
        size_t end = string::npos;
        for (string_view name : {"newPlot(", "react("}) {
            const size_t k = match_exact(body, i + 7, name);
            if (k == string::npos) continue;
            size_t e = 0;
            if (auto id = quoted_at(skip_spaces(body, k), e)) {
                ids.emplace_back(*id);
                end = e;
            }
            break;
        }
        i = body.find("Plotly.", end == string::npos ? i + 1 : end);
    }
    std::vector<string> unique;
    std::unordered_set<string> seen;
    for (auto& id : ids)
        if (seen.insert(id).second) unique.push_back(std::move(id));
    return unique;
}

}  // namespace

void append_json_code_point(std::string& out, char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape_unit = [&out](char32_t unit) {
        out += "\\u";
        out += kHex[(unit >> 12) & 0xf];
        out += kHex[(unit >> 8) & 0xf];
        out += kHex[(unit >> 4) & 0xf];
        out += kHex[unit & 0xf];
    };
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
    } else if (c >= 0x10000) {
        const char32_t v = c - 0x10000;
        escape_unit(0xD800 | ((v >> 10) & 0x3FF));
        escape_unit(0xDC00 | (v & 0x3FF));
    } else {
        escape_unit(c);
    }
}

// ---- the cores -------------------------------------------------------------------------------------

GuardResult guard_plotly_containers(const std::string& input) {
    GuardResult r;
    string_view s = input;
    // Height fix: (<div id="[^"]+" class="plotly-graph-div" style=")([^"]*)("></div>)
    string fixed;
    fixed.reserve(s.size());
    size_t copied = 0;
    for (size_t i = s.find('<'); i != string::npos; i = s.find('<', i + 1)) {
        string_view id;
        size_t j = container_head_at(s, i, id);
        if (j == string::npos) continue;
        j = match_ci(s, j, " style=\"");
        if (j == string::npos) continue;
        const size_t q = s.find('"', j);
        if (q == string::npos) continue;
        const size_t end = match_ci(s, q, "\"></div>");
        if (end == string::npos) continue;
        const string_view style = s.substr(j, q - j);
        fixed.append(s.substr(copied, j - copied));
        fixed.append(full_height(style) ? string_view("height:420px; width:100%;") : style);
        fixed.append(s.substr(q, end - q));
        copied = end;
        i = end - 1;
    }
    fixed.append(s.substr(copied));
    // Duplicate scan: <div id="([^"]+)" class="plotly-graph-div"[^>]*></div>
    std::unordered_set<string> seen;
    size_t cut = string::npos;
    string_view f = fixed;
    for (size_t i = f.find('<'); i != string::npos; i = f.find('<', i + 1)) {
        string_view id;
        const size_t j = container_head_at(f, i, id);
        if (j == string::npos) continue;
        const size_t gt = f.find('>', j);
        if (gt == string::npos) break;
        const size_t end = match_ci(f, gt, "></div>");
        if (end == string::npos) continue;
        if (!seen.insert(string(id)).second) {
            r.duplicated_ids.emplace_back(id);
            if (cut == string::npos) cut = i;
        }
        i = end - 1;
    }
    if (cut != string::npos) fixed.resize(cut);
    r.html = std::move(fixed);
    return r;
}

std::string wrap_plotly_inline_script(const std::string& body, const std::string& url) {
    const std::vector<string> ids = target_ids(body);
    string test = "true";
    string json = "[";
    if (!ids.empty()) {
        test = "(";
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) {
                test += " && ";
                json += ", ";
            }
            // Each id as a JSON string literal, so no id can end the string or the script early.
            test += "document.getElementById(";
            append_json_string(test, ids[i]);
            test += ")";
            append_json_string(json, ids[i]);
        }
        test += ")";
    }
    json += "]";
    string out;
    out.reserve(body.size() + 2400);
    out += "(function(){\n";
    out += "  var __dwPlotIds = " + json + ";\n";
    out += "  var __dwEnsurePlotly = function(){\n";
    out += "    if (window.Plotly) { return; }\n";
    out += "    if (document.querySelector('script[data-dw-plotly-loader=\"1\"]')) { return; }\n";
    out += "    var s = document.createElement('script');\n";
    out += "    s.src = '" + url + "';\n";
    out += "    s.async = true;\n";
    out += "    s.setAttribute('data-dw-plotly-loader', '1');\n";
    out += "    document.head.appendChild(s);\n";
    out += "  };\n";
    out += "  var __dwWarnZeroHeight = function(){\n";
    out += "    if (!Array.isArray(__dwPlotIds) || __dwPlotIds.length === 0) { return; }\n";
    out += "    setTimeout(function(){\n";
    out += "      __dwPlotIds.forEach(function(plotId){\n";
    out += "        var el = document.getElementById(plotId);\n";
    out += "        if (!el) { console.warn('[DW Plotly] container missing after init:', plotId); return; }\n";
    out += "        var h = el.clientHeight || el.offsetHeight || 0;\n";
    out += "        var w = el.clientWidth || el.offsetWidth || 0;\n";
    out += "        if (w <= 0 || h <= 0) {\n";
    out += "          console.warn('[DW Plotly] zero-sized container after init:', plotId, {width:w, height:h});\n";
    out += "          return;\n";
    out += "        }\n";
    out += "        if (!el.querySelector('.svg-container, canvas, svg')) {\n";
    out += "          console.warn('[DW Plotly] container has size but no rendered plot nodes:', plotId);\n";
    out += "        }\n";
    out += "      });\n";
    out += "    }, 800);\n";
    out += "  };\n";
    out += "  var __dwPlotlyRun = function(){\n";
    out += body;
    out += "\n  };\n";
    out += "  __dwEnsurePlotly();\n";
    out += "  if (window.Plotly && " + test + ") {\n";
    out += "    __dwPlotlyRun();\n";
    out += "    __dwWarnZeroHeight();\n";
    out += "    return;\n";
    out += "  }\n";
    out += "  var __dwPlotlyTries = 0;\n";
    out += "  var __dwPlotlyTimer = setInterval(function(){\n";
    out += "    __dwEnsurePlotly();\n";
    out += "    if (window.Plotly && " + test + ") {\n";
    out += "      clearInterval(__dwPlotlyTimer);\n";
    out += "      __dwPlotlyRun();\n";
    out += "      __dwWarnZeroHeight();\n";
    out += "      return;\n";
    out += "    }\n";
    out += "    if (++__dwPlotlyTries > 40) {\n";
    out += "      clearInterval(__dwPlotlyTimer);\n";
    out += "      console.warn('[DW Plotly] init timed out waiting for Plotly or container ids:', __dwPlotIds);\n";
    out += "    }\n";
    out += "  }, 250);\n";
    out += "})();";
    return out;
}

bool script_source_allowed(const std::string& src, const std::string& plotly_url) {
    const SplitUrl u = split_url(src);
    if (u.scheme.empty() && !u.has_netloc && u.path == plotly_url) return true;
    if (!u.has_netloc) return false;
    return url_host(u.netloc) == kPlotlyCdnHost && (u.scheme == "https" || u.scheme.empty());
}

std::string sanitize_custom_html(const std::string& raw, const std::string& plotly_url) {
    if (raw.empty()) return {};
    const string no_doctype = remove_all(raw, doctype_at);
    const string text = remove_all(no_doctype, strip_tag_at);
    string_view s = text;
    string out = "<div class=\"nlchat-custom-html\">";
    out.reserve(text.size() + text.size() / 4 + 64);
    size_t pos = 0;
    ScriptMatch m{};
    while (pos <= s.size() && next_script(s, pos, m)) {
        if (m.begin > pos) quote_attributes(s.substr(pos, m.begin - pos), out);
        if (auto src = script_src(m.attrs)) {
            if (script_source_allowed(string(*src), plotly_url)) {
                out += "<script";
                out += m.attrs;
                out += ">";
                out += m.body;
                out += "</script>";
            }
        } else {
            out += "<script";
            out += m.attrs;
            out += ">";
            if (calls_plotly_api(m.body))
                out += wrap_plotly_inline_script(string(m.body), plotly_url);
            else
                out += m.body;
            out += "</script>";
        }
        pos = m.end;
    }
    if (pos < s.size()) quote_attributes(s.substr(pos), out);
    out += "</div>";
    return out;
}

// ---- Python side --------------------------------------------------------------------------------------

namespace {
PyObject* g_own_import = nullptr;  // builtins.__import__ as it was when the module loaded
}  // namespace

// The module as importing it gives it. Importing a loaded module calls builtins.__import__ and then
// hands back its sys.modules entry; while __import__ is the one seen at load (which only looks a loaded
// module up) and `_toolkit_self_direct` is on, that entry is read directly.
py::module_ self_module() {
    if (g_own_import != nullptr) {
        PyObject* builtins = PyEval_GetBuiltins();
        PyObject* now = builtins ? PyDict_GetItemWithError(builtins, KS("__import__").ptr()) : nullptr;
        if (now == g_own_import) {
            PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), kestrum::native::interned(kModuleName).ptr());
            if (found != nullptr && PyModule_CheckExact(found)) {
                PyObject* direct = PyDict_GetItemWithError(PyModule_GetDict(found),
                                                           KS("_toolkit_self_direct").ptr());
                if (direct == Py_True) return py::reinterpret_borrow<py::module_>(found);
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::module_::import(kModuleName);
}

py::object module_attr(const char* name, const char* fallback_module) {
    py::module_ m = self_module();
    if (py::hasattr(m, name)) return m.attr(name);
    if (fallback_module) return py::module_::import(fallback_module).attr(name);
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", kModuleName, name);
    throw py::error_already_set();
}

py::object library(const char* name, const char* module_path) {
    py::module_ m = self_module();
    if (py::hasattr(m, name)) {
        py::object value = m.attr(name);
        if (!value.is_none()) return value;
    }
    return py::module_::import(module_path);
}

py::object translate(const py::object& text) {
    return module_attr("_", "corvane_framework.utils.orrin")(text);
}

std::string utf8(const py::handle& text) {
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

py::str to_str(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string local_plotly_url() {
    py::module_ m = self_module();
    if (py::hasattr(m, KS("_DW_LOCAL_PLOTLY_URL"))) {
        py::object v = m.attr(KS("_DW_LOCAL_PLOTLY_URL"));
        if (py::isinstance<py::str>(v)) return utf8(v);
    }
    return kLocalPlotlyUrl;
}

namespace {

// Text of a str argument; a non-str raises TypeError as `re` does for a non-string.
std::string text_arg(const py::handle& value, const char* fn) {
    if (!py::isinstance<py::str>(value)) {
        PyErr_Format(PyExc_TypeError, "%s() expects a str, not %s", fn, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return utf8(value);
}

bool empty_value(const py::handle& value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 0;
}

py::object guard(const py::object& html) {
    if (empty_value(html)) return html;
    const std::string in = text_arg(html, "_dw_guard_duplicate_plotly_container_ids");
    GuardResult r;
    {
        py::gil_scoped_release nogil;
        r = guard_plotly_containers(in);
    }
    if (!r.duplicated_ids.empty()) {
        py::list ids;
        for (auto& id : r.duplicated_ids) ids.append(to_str(id));
        log(1, "Duplicate Plotly graph container id detected. Truncating duplicated HTML block.", ids);
    }
    return to_str(r.html);
}

py::object embed(const py::object& html) {
    py::object guarded = html.is_none() ? py::str("") : guard(html);
    const std::string g = text_arg(guarded, "dw_get_plotly_chart_embeddable_html");
    return to_str("<div><script src=\"" + local_plotly_url() + "\"></script> " + g + "</div>");
}

py::object wrap(const py::object& body) {
    const std::string in = text_arg(body, "_dw_wrap_plotly_inline_script");
    const std::string url = local_plotly_url();
    std::string out;
    {
        py::gil_scoped_release nogil;
        out = wrap_plotly_inline_script(in, url);
    }
    return to_str(out);
}

py::object sanitize(const py::object& raw) {
    if (raw.is_none() || empty_value(raw)) return py::str("");
    const std::string in = text_arg(raw, "dw_satinize_custom_html");
    const std::string url = local_plotly_url();
    std::string out;
    {
        py::gil_scoped_release nogil;
        out = sanitize_custom_html(in, url);
    }
    return to_str(out);
}

}  // namespace

py::object call_sanitize(const py::object& html) { return module_attr("dw_satinize_custom_html")(html); }
py::object call_embed(const py::object& html) { return module_attr("dw_get_plotly_chart_embeddable_html")(html); }

void bind_sanitize(py::module_& m) {
    // False: the module is imported again wherever its own attributes are read.
    m.attr(KS("_toolkit_self_direct")) = true;
    if (PyObject* builtins = PyEval_GetBuiltins()) {
        g_own_import = PyDict_GetItemString(builtins, "__import__");
        Py_XINCREF(g_own_import);  // kept for the process
    }
    m.attr(KS("_DW_DOCTYPE_RE")) = kDoctypeRe;
    m.attr(KS("_DW_STRIP_TAGS_RE")) = kStripTagsRe;
    m.attr(KS("_DW_SCRIPT_TAG_RE")) = kScriptTagRe;
    m.attr(KS("_DW_SCRIPT_SRC_RE")) = kScriptSrcRe;
    m.attr(KS("_DW_UNQUOTED_ATTR_RE")) = kUnquotedAttrRe;
    m.attr(KS("_DW_PLOTLY_API_RE")) = kPlotlyApiRe;
    m.attr(KS("_DW_PLOTLY_SCRIPT_SRC_ALLOWLIST")) = py::make_tuple(kLocalPlotlyUrl, kPlotlyCdnHost);
    m.def("_dw_guard_duplicate_plotly_container_ids", &guard, py::arg("html_embeddable_plot"),
          "The fragment with full-height containers given a fixed height and any repeated chart block cut off.");
    m.def("dw_get_plotly_chart_embeddable_html", &embed, py::arg("html_embeddable_plot"),
          "The guarded chart fragment behind the page-local Plotly library script.");
    m.def("_dw_wrap_plotly_inline_script", &wrap, py::arg("script_body"),
          "An inline Plotly script body turned into a guard that loads the library and waits for its containers.");
    m.def("dw_satinize_custom_html", &sanitize, py::arg("raw_html"),
          "Engine-made HTML without page markup and foreign scripts, Plotly scripts guarded, wrapped in one div.");
    m.def("_dw_script_source_allowed", [](const py::object& src) {
        return script_source_allowed(text_arg(src, "_dw_script_source_allowed"), local_plotly_url());
    }, py::arg("src"));
}

}  // namespace kestrum::dremont::toolkit
