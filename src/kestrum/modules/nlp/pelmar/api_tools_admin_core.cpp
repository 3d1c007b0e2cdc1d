// The plain cores of the API-tool administration: paging, key suffixes, URL building, percent
// decoding as urllib.parse does it, path-segment classification, the query analysis of
// application/x-www-form-urlencoded text, and the matching of OpenAPI path keys. Strings and vectors
// only; the Unicode character classes come from the interpreter's tables (no GIL needed).
#include <Python.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api_tools_admin.hpp"

namespace kestrum::pelmar::api_tools {

namespace {

// Turns example URLs into templates and compares templates with real paths, working on plain text
// throughout. analyze_url cuts a path and a query into pieces, decodes them with unquote, keeps
// known words literal and lets classify_segment decide which other segments become typed
// placeholders. path_key_matches goes the opposite way and decides whether a templated key covers
// a concrete path. The pattern checks run on code points, not bytes, and follow the rules of
// Python's re.match. The functions keep no mutable state between calls, so they need no order
// among themselves.
constexpr std::array<std::string_view, 35> kKnownResources{
    "posts",    "post",   "users", "user",   "comments", "comment",  "todos",  "todo",   "albums",
    "album",    "photos", "photo", "articles", "products", "orders", "items",  "categories", "tags",
    "profiles", "settings", "auth", "login", "logout",   "api",      "v1",     "v2",     "v3",
    "latest",   "search", "upload", "status", "health",  "metrics",  "docs",   "admin"};

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, so a caller has to
// test the sign before combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Bytes decoded as UTF-8 with errors="replace": each maximal invalid subpart becomes one U+FFFD, as
// CPython's decoder does.
void decode_replacing(std::string_view bytes, std::string& out) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char b = at(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // `need` counts the continuation bytes and lo..hi bounds the first of them. The narrowed
        // bounds refuse overlong forms (after E0 and F0), surrogates (after ED) and values above
        // U+10FFFF (after F4).
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2, hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            // A stray continuation byte, C0, C1, or F5 and above can't start a sequence, so it is
            // replaced alone and reading resumes at the next byte.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            // Only the first continuation byte has a narrowed range; later ones take the full 80
            // to BF.
            const unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
            if (j >= n || at(j) < lower || at(j) > upper) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // Resumes at the byte that broke the sequence, not after it. For E2 82 41, j stops at 2:
        // the bytes E2 82 become one U+FFFD and 41 is then read as "A".
        i = j;
    }
}

// Valid UTF-8 as code points.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        int extra;
        // The lead byte alone fixes the length and nothing is validated, so input that isn't valid
        // UTF-8 would give meaningless code points.
        if (b < 0x80) {
            c = b, extra = 0;
        } else if (b < 0xE0) {
            c = b & 0x1F, extra = 1;
        } else if (b < 0xF0) {
            c = b & 0x0F, extra = 2;
        } else {
            c = b & 0x07, extra = 3;
        }
        ++i;
        // The bound on i stops a sequence cut off by the end of the text from reading past it.
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        out.push_back(c);
    }
    return out;
}

// Python's \d on text takes every Unicode decimal digit, so Arabic-Indic digits count as well as 0
// to 9.
bool decimal(char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
bool alnum(char32_t c) { return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

// The text a `^...$` pattern sees with re.match: `$` also matches before one final line feed.
std::u32string_view anchored(std::u32string_view s) {
    if (!s.empty() && s.back() == U'\n') s.remove_suffix(1);
    return s;
}

// Moves i over decimal digits. With `exactly` at 0 it wants at least one; otherwise it stops after
// that many and succeeds only if it found them all. i stays advanced on failure, so callers give
// up at once. On "20245" with 4 it succeeds and leaves the "5" for the caller to refuse.
bool digits_run(std::u32string_view s, std::size_t& i, std::size_t exactly = 0) {
    const std::size_t start = i;
    while (i < s.size() && decimal(s[i]) && (exactly == 0 || i - start < exactly)) ++i;
    return exactly ? i - start == exactly : i > start;
}

bool numeric(std::u32string_view whole) {
    std::u32string_view s = anchored(whole);
    std::size_t i = 0;
    if (i < s.size() && s[i] == U'-') ++i;
    if (!digits_run(s, i)) return false;
    // A point needs digits on both sides: "-5.25" passes, while "5." and ".5" fail.
    if (i < s.size() && s[i] == U'.') {
        ++i;
        if (!digits_run(s, i)) return false;
    }
    return i == s.size();
}

bool hex_digit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }

// Checks the shape only: hex groups of 8, 4, 4, 4 and 12 joined by hyphens, in either case. The
// version and variant digits are not looked at, and 32 hex digits without hyphens fail here.
bool uuid(std::u32string_view whole) {
    std::u32string_view s = anchored(whole);
    constexpr std::array<std::size_t, 5> groups{8, 4, 4, 4, 12};
    std::size_t i = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) {
            if (i >= s.size() || s[i] != U'-') return false;
            ++i;
        }
        for (std::size_t k = 0; k < groups[g]; ++k, ++i)
            if (i >= s.size() || !hex_digit(s[i])) return false;
    }
    return i == s.size();
}

// Checks the 4-2-2 digit shape, not the calendar, so "2024-99-99" passes. In each condition the
// bounds test stands before s[i++], which both reads the hyphen and steps over it.
bool date(std::u32string_view whole) {
    std::u32string_view s = anchored(whole);
    std::size_t i = 0;
    if (!digits_run(s, i, 4) || i >= s.size() || s[i++] != U'-') return false;
    if (!digits_run(s, i, 2) || i >= s.size() || s[i++] != U'-') return false;
    if (!digits_run(s, i, 2)) return false;
    return i == s.size();
}

// Compares without regard to ASCII case, so "Users" is known too. The caller keeps the segment's
// own spelling in the template.
bool known_resource(std::string_view decoded) {
    std::string lower;
    lower.reserve(decoded.size());
    for (char c : decoded) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;  // no member has a letter outside ASCII
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (std::string_view word : kKnownResources)
        if (word == lower) return true;
    return false;
}

// unquote(text.replace("+", " ")) for the form-encoded query.
std::string form_unquote(std::string_view text) {
    // Plus signs become spaces before the escapes are decoded; the other order would also turn an
    // escaped plus into a space. "a+b%2Bc" gives "a b+c".
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return unquote(spaced);
}

}  // namespace

// Follows Python's slice rules with step 1. For n = 10, (-3, 10) gives [7, 10) and (2, -1) gives
// [2, 9). A start further back than the first record is raised to 0.
Window page_window(long long start, long long end, std::size_t n) {
    const long long count = static_cast<long long>(n);
    if (start < 0) start = start + count < 0 ? 0 : start + count;
    if (end < 0) end += count;
    if (end > count) end = count;
    Window w;
    if (end <= start) return w;
    w.begin = static_cast<std::size_t>(start);
    w.end = static_cast<std::size_t>(end);
    return w;
}

// The loop has no upper limit and ends only when `taken` answers false. The key is free only as of
// that answer, so the caller has to keep the key set unchanged until it stores the key.
std::string next_free_key(const std::string& base, const std::function<bool(const std::string&)>& taken) {
    if (!taken(base)) return base;
    for (unsigned long long n = 2;; ++n) {
        std::string key = base + "_" + std::to_string(n);
        if (!taken(key)) return key;
    }
}

std::string rstrip_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

std::string lstrip_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return std::string(text);
}

std::string join_base_and_path(std::string_view base, std::string_view path) {
    return rstrip_slashes(base) + "/" + lstrip_slashes(path);
}

std::string replace_placeholder(std::string_view text, std::string_view name, std::string_view value) {
    // The closing brace belongs to the needle, so replacing "id" leaves "{id_2}" alone.
    const std::string needle = "{" + std::string(name) + "}";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (true) {
        const std::size_t j = text.find(needle, i);
        if (j == std::string_view::npos) break;
        out.append(text.substr(i, j - i));
        out.append(value);
        // The search goes on in the source text after the match, never in the output, so a value
        // that itself contains "{name}" is not expanded again.
        i = j + needle.size();
    }
    out.append(text.substr(i));
    return out;
}

std::string encode_segment(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Reading the bytes as unsigned keeps c >> 4 within 0 to 15 for bytes above 7F. A slash is
    // encoded too, so the value can't split into two segments: "a/b c" gives "a%2Fb%20c".
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '_' || c == '.' || c == '-' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Escapes are decoded per ASCII run, so the bytes of one character must stand together: "%C3%A9"
// gives one letter, but "%C3" followed by a raw non-ASCII character gives U+FFFD and then that
// character.
std::string unquote(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {  // a run outside ASCII is kept as it is
            out.push_back(text[i++]);
            continue;
        }
        std::string bytes;  // an ASCII run: its escapes to bytes, then decoded together
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
            // An escape needs two hex digits within the text. Otherwise the "%" is kept as an
            // ordinary character, so "100%" and "%zz" come back unchanged.
            if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
                bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
                i += 3;
            } else {
                bytes.push_back(text[i++]);
            }
        }
        decode_replacing(bytes, out);
    }
    return out;
}

bool numeric_text(std::string_view text) { return numeric(code_points(text)); }

// The order of the tests matters: "123" is alphanumeric as well, and only the earlier numeric test
// gives it the type integer. Numbers and other alphanumeric segments share the base "id", so they
// also share one counter in analyze_url.
SegmentClass classify_segment(std::string_view decoded) {
    const std::u32string s = code_points(decoded);
    if (numeric(s)) return {"id", "integer"};
    if (uuid(s)) return {"uuid", "string"};
    if (date(s)) return {"date", "string"};
    // Starts false for an empty text, which would otherwise pass the loop and be called an id.
    bool all_alnum = !s.empty();
    for (char32_t c : s)
        if (!alnum(c)) {
            all_alnum = false;
            break;
        }
    if (all_alnum) return {"id", "string"};
    return {"", ""};
}

// For "/users/7/posts/9" and "page=2" the template is "/users/{id}/posts/{id_2}", with two integer
// path parameters and one integer query parameter. Empty segments are dropped, so doubled slashes
// collapse, while a closing slash is kept.
UrlAnalysis analyze_url(std::string_view path, std::string_view query) {
    UrlAnalysis out;
    std::vector<std::string> parts;
    std::vector<std::pair<std::string, int>> counters;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) {
            std::string decoded = unquote(path.substr(i, j - i));
            // Has to come before the classification: "posts" and "v1" are plain alphanumeric text
            // and would otherwise become "{id}" placeholders.
            if (known_resource(decoded)) {
                parts.push_back(std::move(decoded));
            } else {
                SegmentClass cls = classify_segment(decoded);
                if (cls.base.empty()) {
                    parts.push_back(std::move(decoded));
                } else {
                    int* count = nullptr;
                    for (auto& [name, n] : counters)
                        if (name == cls.base) count = &n;
                    // The pointer into the vector is used only before the next emplace_back, which
                    // may move the elements.
                    if (count == nullptr) count = &counters.emplace_back(cls.base, 0).second;
                    ++*count;
                    // The first use of a base keeps the bare name and later ones get _2, _3 and so
                    // on, which keeps the generated placeholder names distinct within one
                    // template.
                    std::string name = *count > 1 ? cls.base + "_" + std::to_string(*count) : cls.base;
                    parts.push_back("{" + name + "}");
                    out.path_params.push_back({std::move(name), std::move(cls.type), std::move(cls.base)});
                }
            }
        }
        i = j + 1;
    }
    out.template_path = "/";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out.template_path.push_back('/');
        out.template_path += parts[k];
    }
    if (!path.empty() && path.back() == '/') out.template_path.push_back('/');

    // parse_qsl(query): "&"-separated pairs, those without "=" or with an empty value dropped.
    std::unordered_map<std::string, std::size_t> seen;
    i = 0;
    while (i <= query.size() && !query.empty()) {
        std::size_t j = query.find('&', i);
        if (j == std::string_view::npos) j = query.size();
        std::string_view pair = query.substr(i, j - i);
        const std::size_t eq = pair.find('=');
        if (!pair.empty() && eq != std::string_view::npos && eq + 1 < pair.size()) {
            std::string name = form_unquote(pair.substr(0, eq));
            // The first value of a repeated name wins: "page=2&page=x" records one integer
            // parameter with the value 2. Names are compared after decoding, so "a%62" and "ab"
            // are the same.
            if (seen.find(name) == seen.end()) {
                std::string value = form_unquote(pair.substr(eq + 1));
                const std::u32string cps = code_points(value);
                std::string type = "string";
                if (numeric(cps)) {
                    // The text is already known to be numeric, so a point is enough to make it a
                    // float: "42" is an integer and "4.2" a float.
                    bool digits_only = true;
                    for (char32_t c : cps)
                        if (!decimal(c)) digits_only = false;
                    type = digits_only ? "integer" : "float";
                }
                // The name is copied into `seen` first, because the next line moves it away.
                seen.emplace(name, out.query_params.size());
                out.query_params.push_back({std::move(name), std::move(type), std::move(value)});
            }
        }
        i = j + 1;
    }
    return out;
}

// Tries the cheap comparisons first and the placeholder match last. The first two ignore closing
// slashes; the last one uses both texts as written.
bool path_key_matches(std::string_view key, std::string_view endpoint_path) {
    const std::string key_trimmed = rstrip_slashes(key);
    const std::string path_trimmed = rstrip_slashes(endpoint_path);
    if (key_trimmed == path_trimmed) return true;
    // Lets a path that spells out the placeholder's name match: the key "/users/{id}" covers
    // "/users/id".
    std::string braceless;
    braceless.reserve(key_trimmed.size());
    for (char c : key_trimmed)
        if (c != '{' && c != '}') braceless.push_back(c);
    if (braceless == path_trimmed) return true;

    // The key as literal pieces and placeholders (a "{" up to the next "}", at least one character
    // between); each placeholder stands for one or more characters other than "/".
    struct Piece {
        bool slot;
        std::string_view text;
    };
    std::vector<Piece> pieces;
    std::size_t literal_start = 0, i = 0;
    while (i < key.size()) {
        // An unclosed "{" or an empty "{}" is no placeholder and stays part of the literal text.
        // The pieces are views into `key`, which outlives them.
        if (key[i] == '{') {
            const std::size_t close = key.find('}', i + 1);
            if (close != std::string_view::npos && close > i + 1) {
                if (i > literal_start) pieces.push_back({false, key.substr(literal_start, i - literal_start)});
                pieces.push_back({true, {}});
                i = close + 1;
                literal_start = i;
                continue;
            }
        }
        ++i;
    }
    if (key.size() > literal_start) pieces.push_back({false, key.substr(literal_start)});

    // Positions of the path reachable after each piece (a set as a bit vector), the whole path at the end.
    const std::size_t n = endpoint_path.size();
    // reach[p] is set when the pieces so far can use up exactly the first p characters. For
    // "/a/{x}-{y}" and "/a/1-2-3" the sets are {3}, {4..8}, {5, 7} and {6, 7, 8}; 8 is the path's
    // length, so it matches. Keeping all positions at once avoids backtracking over where a
    // placeholder ends.
    std::vector<char> reach(n + 1, 0), next(n + 1, 0);
    reach[0] = 1;
    for (const Piece& piece : pieces) {
        // After the swap below, `next` holds an older set, which has to be cleared before new
        // positions are marked.
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        if (piece.slot) {
            for (std::size_t p = 0; p < n; ++p) {
                if (!reach[p]) continue;
                for (std::size_t q = p; q < n && endpoint_path[q] != '/'; ++q) {
                    // An earlier start in the same segment has marked everything up to the next
                    // slash, so stopping here keeps a placeholder's cost linear in the path.
                    if (next[q + 1]) break;  // the rest of the run is marked already
                    next[q + 1] = 1;
                    any = true;
                }
            }
        } else {
            const std::size_t len = piece.text.size();
            for (std::size_t p = 0; p + len <= n; ++p)
                if (reach[p] && endpoint_path.compare(p, len, piece.text) == 0) next[p + len] = 1, any = true;
        }
        if (!any) return false;
        reach.swap(next);
    }
    // Only the position after the last character counts, so a key that covers just the beginning
    // of the path fails.
    return reach[n] != 0;
}

}  // namespace kestrum::pelmar::api_tools
