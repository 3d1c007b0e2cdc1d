/*
 * Sums token columns into per-label series for the charts and into overall totals for the KPI
 * figures, and turns date counts into month labels. summarise first settles which labels exist and
 * where each category lands, then adds the rows up in a second pass. Both it and totals go through
 * add, which keeps whole columns exact and sums the others with compensation.
 */
#include "overview_core.hpp"

#include <algorithm>
#include <numeric>

#include "kestrum/native/html_text.hpp"

namespace kestrum::nessel::core {

namespace {

// Adds a whole or a real value (left minus right for the used series) to a sum.
void add(Sum& sum, bool whole, const Tokens& left, const Tokens* right, std::size_t i) {
    if (whole) {
        std::int64_t v = left.ints[i];
        if (right != nullptr) {
            // Subtracting as unsigned wraps around on overflow, where signed subtraction would be
            // undefined behaviour.
            v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(right->ints[i]));
        }
        sum.add_whole(v);
    } else {
        sum.add_real(right != nullptr ? left.at(i) - right->at(i) : left.at(i));
    }
}

}  // namespace

Overview summarise(const Rows& rows, const std::vector<std::int32_t>& category, const std::vector<std::string>& texts) {
    Overview out;
    // The kept categories, ascending by code point (UTF-8 byte order is code point order).
    std::vector<std::int32_t> position(texts.size(), -1);
    std::vector<bool> used(texts.size(), false);
    for (std::size_t i = 0; i < rows.count; ++i) {
        // Only rows that will be counted mark their category, so a text found solely on rows of
        // source none gets no label.
        if (category[i] >= 0 && rows.source[i] != Source::none) used[category[i]] = true;
    }
    std::vector<std::int32_t> order;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        if (used[t] && !native::python_strip(texts[t]).empty()) order.push_back(static_cast<std::int32_t>(t));
    }
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return texts[a] < texts[b]; });
    // Equal texts under two indices (the caller's coding keeps them apart only by their origin) share
    // one label.
    for (std::size_t k = 0; k < order.size(); ++k) {
        // With texts "b", "a", "b" all in use, the labels become "a", "b" and the positions 1, 0,
        // 1. Sorting has put equal texts next to each other, so comparing with the last label is
        // enough.
        if (out.labels.empty() || out.labels.back() != texts[order[k]]) out.labels.push_back(texts[order[k]]);
        position[order[k]] = static_cast<std::int32_t>(out.labels.size() - 1);
    }
    out.sums.assign(out.labels.size(), {});
    // A used figure is baseline minus saved, so it is exact only if both columns are whole;
    // otherwise both are read as doubles.
    const bool used_in_whole = rows.baseline_in.whole && rows.saved_in.whole;
    const bool used_out_whole = rows.baseline_out.whole && rows.saved_out.whole;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        // Each bucket takes four consecutive slots, so bucket 2 has 8 to 11, and the baseline
        // totals follow at 24 and 25. The second pass must use the same layout.
        out.whole[b * 4 + 0] = used_in_whole;
        out.whole[b * 4 + 1] = used_out_whole;
        out.whole[b * 4 + 2] = rows.saved_in.whole;
        out.whole[b * 4 + 3] = rows.saved_out.whole;
    }
    out.whole[kBuckets * 4] = rows.baseline_in.whole;
    out.whole[kBuckets * 4 + 1] = rows.baseline_out.whole;
    for (std::size_t i = 0; i < rows.count; ++i) {
        if (category[i] < 0 || rows.source[i] == Source::none) continue;
        std::int32_t p = position[category[i]];
        // A blank category never received a position, so its rows drop out here.
        if (p < 0) continue;
        auto& sums = out.sums[p];
        // A row of no bucket skips the bucket series but can still count in the baseline totals
        // below.
        if (int b = rows.bucket[i]; b >= 0) {
            add(sums[b * 4 + 0], used_in_whole, rows.baseline_in, &rows.saved_in, i);
            add(sums[b * 4 + 1], used_out_whole, rows.baseline_out, &rows.saved_out, i);
            add(sums[b * 4 + 2], rows.saved_in.whole, rows.saved_in, nullptr, i);
            add(sums[b * 4 + 3], rows.saved_out.whole, rows.saved_out, nullptr, i);
        }
        if (rows.source[i] != Source::planner) {
            add(sums[kBuckets * 4], rows.baseline_in.whole, rows.baseline_in, nullptr, i);
            add(sums[kBuckets * 4 + 1], rows.baseline_out.whole, rows.baseline_out, nullptr, i);
        }
    }
    return out;
}

// No row is filtered by source, category or bucket, so these totals can differ from the sum of a
// chart's series.
Totals totals(const Rows& rows) {
    Totals t;
    t.whole_used_in = rows.baseline_in.whole && rows.saved_in.whole;
    t.whole_used_out = rows.baseline_out.whole && rows.saved_out.whole;
    t.whole_saved_in = rows.saved_in.whole;
    t.whole_saved_out = rows.saved_out.whole;
    for (std::size_t i = 0; i < rows.count; ++i) {
        add(t.used_in, t.whole_used_in, rows.baseline_in, &rows.saved_in, i);
        add(t.used_out, t.whole_used_out, rows.baseline_out, &rows.saved_out, i);
        add(t.saved_in, t.whole_saved_in, rows.saved_in, nullptr, i);
        add(t.saved_out, t.whole_saved_out, rows.saved_out, nullptr, i);
    }
    return t;
}

void year_month(std::int64_t count, std::int64_t per_day, std::int64_t& year, std::int64_t& month) {
    std::int64_t days = count / per_day;
    // Division cuts toward zero, so counts before 1970 need a step down: -1 hour at 24 per day
    // gives day 0, corrected to -1, which is 31 December 1969.
    if (count % per_day != 0 && count < 0) --days;  // floor
    // Civil date of a day count (H. Hinnant's days_from_civil, inverted).
    days += 719468;
    // Years are counted from 1 March here, which puts the leap day last. Count 0 gives era 4, day
    // 135080 of the era, year 369 of the era, day 306 and month index 10, hence January 1970.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

std::string month_label(int year, int month) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string year_text = std::to_string(year);
    // Year 987 becomes "0987"; negative years are left unpadded.
    if (year >= 0 && year_text.size() < 4) year_text.insert(0, 4 - year_text.size(), '0');
    return std::string(kMonths[(month - 1) % 12]) + "-" + year_text;
}

}  // namespace kestrum::nessel::core
