// Plain-data cores of route discovery (see route_core.hpp).
#include "route_core.hpp"

#include <algorithm>
#include <array>

namespace kestrum::fennick::registry {

namespace {

// Whether `s` at `i` holds a letter that re.IGNORECASE takes for the lower-case ASCII `letter`; moves
// `i` past it. Beyond the two ASCII cases only "s" has a partner among the letters of a scheme:
// U+017F LATIN SMALL LETTER LONG S (UTF-8 C5 BF).
bool letter_at(std::string_view s, std::size_t& i, char letter) {
    if (i < s.size() && (s[i] == letter || s[i] == letter - 'a' + 'A')) {
        ++i;
        return true;
    }
    if (letter == 's' && i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC5 &&
        static_cast<unsigned char>(s[i + 1]) == 0xBF) {
        i += 2;
        return true;
    }
    return false;
}

// The length of a leading "https?://" in any letter case, 0 when there is none.
std::size_t scheme_length(std::string_view s) {
    std::size_t i = 0;
    for (char letter : {'h', 't', 't', 'p'})
        if (!letter_at(s, i, letter)) return 0;
    letter_at(s, i, 's');
    if (s.substr(i, 3) != "://") return 0;
    return i + 3;
}

std::string_view trim_slashes(std::string_view s) {
    const std::size_t begin = s.find_first_not_of('/');
    if (begin == std::string_view::npos) return {};
    const std::size_t end = s.find_last_not_of('/');
    return s.substr(begin, end - begin + 1);
}

std::string_view trailing_slashes_removed(std::string_view s) {
    const std::size_t end = s.find_last_not_of('/');
    return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

void add_once(std::vector<std::string>& names, const std::string& name, bool& changed) {
    changed = true;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::string tool_key_slug(std::string_view path) {
    std::string_view slug = trim_slashes(path);
    slug.remove_prefix(scheme_length(slug));
    std::string out;
    out.reserve(slug.size() + 8);
    for (char c : slug) {
        if (c == '/') {
            out += "__";
        } else if (c != '{' && c != '}') {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> ordered_methods(std::vector<std::string> methods) {
    static constexpr std::array<std::string_view, 5> kFirst = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    auto rank = [](const std::string& m) {
        for (std::size_t i = 0; i < kFirst.size(); ++i)
            if (m == kFirst[i]) return i;
        return kFirst.size();
    };
    // UTF-8 byte order is code point order, the order of Python's sorted() on texts.
    std::sort(methods.begin(), methods.end(), [&](const std::string& a, const std::string& b) {
        const std::size_t ra = rank(a), rb = rank(b);
        return ra != rb ? ra < rb : a < b;
    });
    return methods;
}

void link_list_and_detail(std::vector<LinkEntry>& entries) {
    for (std::size_t l = 0; l < entries.size(); ++l) {
        if (!entries[l].list_route) continue;
        const std::string list_path(trailing_slashes_removed(entries[l].path));
        const std::string below = list_path + "/";
        for (std::size_t d = 0; d < entries.size(); ++d) {
            if (d == l) continue;
            LinkEntry& detail = entries[d];
            if (detail.path_params.empty()) continue;
            const std::string_view detail_path = trailing_slashes_removed(detail.path);
            if (detail_path.substr(0, below.size()) != below) continue;
            LinkEntry& list = entries[l];
            for (const std::string& name : detail.path_params) {
                add_once(list.output_fields, name, list.changed);
                add_once(detail.output_fields, name, detail.changed);
            }
            std::sort(list.output_fields.begin(), list.output_fields.end());
            std::sort(detail.output_fields.begin(), detail.output_fields.end());
        }
    }
}

}  // namespace kestrum::fennick::registry
