// The reporter's plain cores: no Python object is touched here.
#include <algorithm>
#include <cstdio>

#include "prandel.hpp"

namespace kestrum::prandel {

namespace {

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The length of the white-space character (as Python's str.isspace counts it) at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c < 0x80) return 0;
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if ((c & 0xe0) == 0xc0) cp = c & 0x1f, n = 2;
    else if ((c & 0xf0) == 0xe0) cp = c & 0x0f, n = 3;
    else if ((c & 0xf8) == 0xf0) cp = c & 0x07, n = 4;
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? n : 0;
}

std::string_view strip_ascii(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool is_safe_label(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    auto first = static_cast<unsigned char>(text[0]);
    if (!ascii_letter(first) && first != '_') return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

const std::vector<std::pair<const char*, const char*>>& db_class_table() {
    static const std::vector<std::pair<const char*, const char*>> table = {
        {"postgres", "postgres"}, {"postgresql", "postgres"}, {"mysql", "mysql"},     {"mariadb", "mariadb"},
        {"sqlite", "sqlite"},     {"mssql", "mssql"},         {"oracle", "oracle"},   {"db2", "db2"},
        {"ibm_db_sa", "db2"},     {"informix", "informix"},   {"snowflake", "snowflake"}, {"duckdb", "duckdb"},
        {"clickhouse", "clickhouse"}, {"bigquery", "bigquery"},
    };
    return table;
}

std::optional<std::string_view> db_class_of_key(std::string_view key) {
    auto plus = key.find('+');
    if (plus != std::string_view::npos) key = key.substr(0, plus);
    for (const auto& [name, cls] : db_class_table()) {
        if (key == name) return std::string_view(cls);
    }
    return std::nullopt;
}

std::string iso_week_key(std::int64_t iso_year, std::int64_t iso_week) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld-W%02lld", static_cast<long long>(iso_year),
                  static_cast<long long>(iso_week));
    return buffer;
}

bool report_due(bool has_new_milestones, bool never_reported, std::int64_t since_last_us, std::int64_t weekly_us,
                bool has_answers, bool has_errors) {
    if (has_new_milestones) return true;
    bool weekly_due = never_reported || since_last_us >= weekly_us;
    return weekly_due && (has_answers || has_errors);
}

std::vector<std::string> new_milestones(const std::vector<std::string>& known, const std::vector<bool>& reached,
                                        const std::vector<std::string>& reported) {
    std::vector<std::string> fresh;
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (i < reached.size() && reached[i] && !contains(reported, known[i])) fresh.push_back(known[i]);
    }
    return fresh;
}

std::vector<std::string> split_milestone_text(std::string_view text) {
    std::vector<std::string> names;
    while (true) {
        auto comma = text.find(',');
        std::string_view piece = strip_ascii(text.substr(0, comma));
        if (!piece.empty()) names.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return names;
}

std::vector<std::string> merge_milestones(const std::vector<std::string>& known, const std::vector<std::string>& stored,
                                          const std::vector<std::string>& added) {
    std::vector<std::string> merged;
    for (const auto& name : known) {
        if (contains(stored, name) || contains(added, name)) merged.push_back(name);
    }
    // Names this version does not know (written by another one) are kept, after the known ones.
    for (const auto* list : {&stored, &added}) {
        for (const auto& name : *list) {
            if (!contains(known, name) && !contains(merged, name)) merged.push_back(name);
        }
    }
    return merged;
}

std::string last_word(std::string_view text) {
    std::size_t end = text.size();
    // Trailing white space is not a word.
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        if (!space_at(text, start)) break;
        end = start;
    }
    std::size_t begin = 0;
    for (std::size_t i = 0; i < end;) {
        std::size_t n = space_at(text, i);
        if (n) {
            i += n;
            begin = i;
        } else {
            ++i;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::string user_agent_text(std::string_view app_version, std::string_view privacy_url) {
    std::string agent = "Kestrum-Pavrel/";
    agent += last_word(app_version);
    agent += " (+";
    agent += privacy_url;
    agent += ")";
    return agent;
}

}  // namespace kestrum::prandel
