#include "kestrum/native/delimiter.hpp"

#include <array>
#include <cstddef>

namespace kestrum::native {

std::optional<char32_t> detect_delimiter(std::u32string_view text) {
    static constexpr std::array<char32_t, 7> kCandidates{U' ', U'_', U'-', U',', U';', U'|', U'\t'};
    std::array<std::size_t, 7> counts{};
    for (char32_t c : text)
        for (std::size_t i = 0; i < kCandidates.size(); ++i)
            if (c == kCandidates[i]) ++counts[i];
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[best]) best = i;
    if (counts[best] == 0) return std::nullopt;
    return kCandidates[best];
}

}  // namespace kestrum::native
