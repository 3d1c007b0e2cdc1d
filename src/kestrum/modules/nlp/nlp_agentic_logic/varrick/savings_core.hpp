#pragma once
// The grouping passes of the savings reports over plain data: no Python object is touched, so the
// callers run them with the GIL released.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::varrick::core {

// Sums of the saved input and output tokens of one group.
struct Sums {
    double input = 0.0;
    double output = 0.0;
};

// Saved tokens per calendar month, months in ascending order (only months that occur).
struct MonthSums {
    std::vector<int> keys;  // year * 100 + month
    std::vector<Sums> sums;
};

// One pass over the rows: `year` and `month` per row (year 0 for a row without a date, which is left
// out), the saved token columns with unparsable values already 0.
MonthSums savings_by_month(const std::int64_t* year, const std::int64_t* month, const double* input,
                           const double* output, std::size_t rows);

// "%b-%Y" of a month key, in English: Mar-2025.
std::string month_label(int key);

// Saved tokens per label: `label_of_row` holds each row's index into `labels`; the result lists the
// labels that occur, sorted by code point (UTF-8 byte order), with their sums.
struct LabelSums {
    std::vector<std::string> labels;
    std::vector<Sums> sums;
};

LabelSums savings_by_label(const std::vector<int>& label_of_row, const std::vector<std::string>& labels,
                           const double* input, const double* output);

// Totals over every row.
Sums savings_totals(const double* input, const double* output, std::size_t rows);

}  // namespace kestrum::varrick::core
