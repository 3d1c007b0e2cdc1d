/*
 * Adds up the saved input and output tokens by month, by label or over all rows, in one pass over
 * plain arrays. The functions share no state and check no lengths or indices, so the caller must
 * pass columns that cover every row. Month groups carry numeric keys, which month_label turns into
 * text afterwards.
 */
#include "savings_core.hpp"

#include <algorithm>
#include <map>
#include <numeric>

namespace kestrum::varrick::core {

MonthSums savings_by_month(const std::int64_t* year, const std::int64_t* month, const double* input,
                           const double* output, std::size_t rows) {
    std::map<int, Sums> groups;
    for (std::size_t i = 0; i < rows; ++i) {
        if (year[i] <= 0) continue;
        // March 2025 gives 2025 * 100 + 3 = 202503. Months stay below 100, so the ascending order
        // of the map is calendar order. A new key starts with zero sums.
        Sums& s = groups[static_cast<int>(year[i] * 100 + month[i])];
        s.input += input[i];
        s.output += output[i];
    }
    MonthSums out;
    out.keys.reserve(groups.size());
    out.sums.reserve(groups.size());
    for (const auto& [key, sums] : groups) {
        out.keys.push_back(key);
        out.sums.push_back(sums);
    }
    return out;
}

std::string month_label(int key) {
    static const char* const kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Undoes the key: 202503 gives year 2025 and month 3. A month outside 1 to 12 leaves the name
    // empty, as in '-2025'.
    int year = key / 100, month = key % 100;
    std::string label = (month >= 1 && month <= 12) ? kNames[month - 1] : "";
    std::string digits = std::to_string(year);
    // Years are padded to four digits: 987 becomes '0987'.
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return label + "-" + digits;
}

LabelSums savings_by_label(const std::vector<int>& label_of_row, const std::vector<std::string>& labels,
                           const double* input, const double* output) {
    // Labels are distinct texts: group by index, then order the indices by their texts.
    std::vector<Sums> sums(labels.size());
    std::vector<char> seen(labels.size(), 0);
    for (std::size_t i = 0; i < label_of_row.size(); ++i) {
        const int label = label_of_row[i];
        sums[label].input += input[i];
        sums[label].output += output[i];
        // Marks that a row used the label, so one whose sums are 0 is still listed while an unused
        // one is dropped.
        seen[label] = 1;
    }
    std::vector<int> order;
    for (std::size_t k = 0; k < labels.size(); ++k)
        if (seen[k]) order.push_back(static_cast<int>(k));
    // Only the indices are sorted, so labels and sums stay paired.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return labels[a] < labels[b]; });
    LabelSums out;
    for (int k : order) {
        out.labels.push_back(labels[k]);
        out.sums.push_back(sums[k]);
    }
    return out;
}

Sums savings_totals(const double* input, const double* output, std::size_t rows) {
    Sums s;
    for (std::size_t i = 0; i < rows; ++i) {
        s.input += input[i];
        s.output += output[i];
    }
    return s;
}

}  // namespace kestrum::varrick::core
