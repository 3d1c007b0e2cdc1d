#pragma once
// The field delimiter of a text: the most frequent of " ", "_", "-", ",", ";", "|" and tab, ties
// going to the earlier of that list; none when none of them occurs.
#include <optional>
#include <string_view>

namespace kestrum::native {

std::optional<char32_t> detect_delimiter(std::u32string_view text);

}  // namespace kestrum::native
