// The rules the console, discovery and reporting tables keep, checked over plain data when the
// module loads (a data file that breaks one fails the load).
#include <map>
#include <set>

#include "table_checks.hpp"

namespace kestrum::pelmar {

// Runs the rules over one plain snapshot of the tables and gathers a message for each breach
// instead of stopping at the first, so an empty result means that the tables passed. Settings,
// panels and grids are checked in turn, and no group depends on the outcome of another. Rows and
// cells are compared with those before them, so the order of the vectors is itself part of what is
// checked. A broken rule throws nothing here; the caller decides what a problem means.
std::vector<std::string> check_tables(const TableData& data) {
    std::vector<std::string> problems;
    auto fail = [&](std::string what) { problems.push_back(std::move(what)); };

    // Console settings: 88 rows, keys and labels unique, known kinds, subsections contiguous in order.
    if (data.settings.size() != 88) fail("expected 88 console settings, got " + std::to_string(data.settings.size()));
    const std::vector<std::string> order{"native", "deterministic", "agentic", "llm", "suggestions", "all_methods",
                                         "datasets"};
    const std::set<std::string> kinds{"bool", "int", "float", "string", "multiline"};
    const std::set<std::string> sections{"nlp", "LLM", "documents"};
    std::set<std::string> keys, labels;
    // Only moves forward, so a subsection may be skipped but not returned to: a "native" row after
    // an "agentic" one runs the position to the end. It stays there, so the rows after it are
    // reported as well.
    std::size_t position = 0;
    for (const SettingRow& row : data.settings) {
        if (!keys.insert(row.key).second) fail("console setting key twice: " + row.key);
        if (!labels.insert(row.label).second) fail("console setting label twice: " + row.label);
        if (!kinds.count(row.type)) fail("console setting " + row.key + ": unknown kind " + row.type);
        if (!sections.count(row.section)) fail("console setting " + row.key + ": unknown section " + row.section);
        while (position < order.size() && order[position] != row.subsection) ++position;
        if (position == order.size()) fail("console setting " + row.key + ": subsection out of order");
    }

    // Dashboard panels.
    if (data.panels.size() != 10) fail("expected 10 dashboard panels");
    std::set<std::string> models;
    for (const Panel& panel : data.panels) {
        // A search that may start only at index 0 is a prefix test.
        if (panel.model.rfind("kestrum:chart:", 0) != 0) fail("panel model " + panel.model);
        if (panel.source_type != "plotly_chart") fail("panel source type of " + panel.model);
        if (panel.chart_url.rfind("/api/", 0) != 0) fail("panel chart address of " + panel.model);
        if (!models.insert(panel.model).second) fail("panel model twice: " + panel.model);
    }

    // Reporting grids: the same pages in both tables, every cell with one caption, unique ids and
    // positions, listed row by row.
    std::vector<std::string> cell_pages, meta_pages;
    for (const auto& [page, cells] : data.cells) cell_pages.push_back(page);
    for (const auto& [page, meta] : data.meta) meta_pages.push_back(page);
    // Vectors are compared, so the same pages in a different order also count as a difference.
    if (cell_pages != meta_pages) fail("the grid and caption tables name different pages");
    for (const auto& [page, cells] : data.cells) {
        std::vector<std::string> ids;
        std::set<std::string> unique;
        // Sorts before position (0, 0), so a first cell placed there passes.
        std::pair<long, long> last{-1, -1};
        for (const Cell& cell : cells) {
            if (!unique.insert(cell.id).second) fail(page + ": cell id twice: " + cell.id);
            ids.push_back(cell.id);
            std::pair<long, long> at{cell.row, cell.col};
            // Pairs compare by row, then by column, and strictly: (0, 1) followed by (1, 0)
            // passes, while (1, 0) twice fails.
            if (!(last < at)) fail(page + ": cell " + cell.id + " out of row order or on a taken position");
            if (cell.col != 0 && cell.col != 1) fail(page + ": cell " + cell.id + " outside the two columns");
            last = at;
        }
        for (const auto& [meta_page, meta] : data.meta) {
            // A page without captions matches nothing here and adds no message; the comparison of
            // page lists has already reported it.
            if (meta_page != page) continue;
            std::vector<std::string> meta_ids;
            for (const auto& [id, url] : meta) meta_ids.push_back(id);
            if (meta_ids != ids) fail(page + ": captions do not match the cells");
        }
    }
    return problems;
}

}  // namespace kestrum::pelmar
