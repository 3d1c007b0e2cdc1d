#pragma once
// The execution overview's grouping pass and KPI totals over plain columns: no Python in here, so the
// bindings run it with the GIL released.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::nessel::core {

inline constexpr std::size_t kBuckets = 6;
inline constexpr std::size_t kSeries = kBuckets * 4 + 2;

// One token column, as the frame's numeric coercion left it: whole numbers (integer and boolean
// columns, summed exactly as int64 with its wrap-around) or floating-point ones (missing values are 0).
struct Tokens {
    bool whole = true;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    double at(std::size_t i) const { return whole ? static_cast<double>(ints[i]) : reals[i]; }
};

// What a row's baseline source says for the overview.
enum class Source : std::uint8_t { none, planner, other };

// The rows of an execution frame, column by column.
struct Rows {
    std::size_t count = 0;
    std::vector<std::int8_t> bucket;  // bucket index of the execution mode, -1 for a mode of no bucket
    std::vector<Source> source;
    Tokens baseline_in, baseline_out, saved_in, saved_out;
};

// A per-label sum: exact int64 for whole columns, compensated (as pandas' grouped sum does) otherwise.
struct Sum {
    std::int64_t whole = 0;
    double real = 0.0;
    double compensation = 0.0;
    void add_whole(std::int64_t v) {
        whole = static_cast<std::int64_t>(static_cast<std::uint64_t>(whole) + static_cast<std::uint64_t>(v));
    }
    void add_real(double v) {
        double y = v - compensation;
        double t = real + y;
        compensation = t - real - y;
        if (compensation != compensation) compensation = 0.0;
        real = t;
    }
};

// The summary of one grouping: labels ascending by code point, and per label the 26 series in key
// order (for each bucket used in, used out, saved in, saved out; then the two baseline totals).
struct Overview {
    std::vector<std::string> labels;
    std::array<bool, kSeries> whole{};  // whether series k is summed as whole numbers
    std::vector<std::array<Sum, kSeries>> sums;  // per label
};

// The grouping pass: `category[i]` is the index of row i's category text in `texts`, or -1 when the row
// has none. Rows of baseline source "none", and rows whose category is blank (str.strip() gives ""), are
// left out; planner-based rows count in their bucket's series but not in the baseline totals.
Overview summarise(const Rows& rows, const std::vector<std::int32_t>& category, const std::vector<std::string>& texts);

// The KPI totals over every row: used (baseline minus saved) and saved tokens, input and output.
struct Totals {
    bool whole_used_in = true, whole_used_out = true, whole_saved_in = true, whole_saved_out = true;
    Sum used_in, used_out, saved_in, saved_out;
};
Totals totals(const Rows& rows);

// The calendar year and month (1-12) of a count of `per_day` units since 1970-01-01 (proleptic
// Gregorian, as numpy's datetime64 counts).
void year_month(std::int64_t count, std::int64_t per_day, std::int64_t& year, std::int64_t& month);

// "%b-%Y" of a year and month, with the English month names.
std::string month_label(int year, int month);

}  // namespace kestrum::nessel::core
