#pragma once
// Plain views of the module tables, for their consistency checks.
#include <string>
#include <utility>
#include <vector>

namespace kestrum::pelmar {

struct SettingRow {
    std::string section, key, type, subsection, label;
};
struct Panel {
    std::string model, chart_url, source_type;
};
struct Cell {
    std::string id;
    long row = 0, col = 0;
};
struct TableData {
    std::vector<SettingRow> settings;
    std::vector<Panel> panels;
    std::vector<std::pair<std::string, std::vector<Cell>>> cells;                                    // page -> cells
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> meta;      // page -> id, url
};

std::vector<std::string> check_tables(const TableData& data);

}  // namespace kestrum::pelmar
