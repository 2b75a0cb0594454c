#pragma once

#include <cstddef>
#include <cstdint>

/// The bits of word w (cells 64 w .. 64 w + 63 of a column) that stand for the cells low .. high.
inline uint64_t cells_between(size_t w, int64_t low, int64_t high) {
    const int64_t first = static_cast<int64_t>(w) * 64;
    uint64_t mask = ~uint64_t{0};
    if (low > first) mask = low - first >= 64 ? 0 : mask & (~uint64_t{0} << (low - first));
    if (high < first + 63) mask = high < first ? 0 : mask & (~uint64_t{0} >> (63 - (high - first)));
    return mask;
}
