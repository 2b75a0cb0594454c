#pragma once

// The four ways a simulator turns 32-bit outputs of its Mersenne Twister into numbers. They are coded
// here directly because the standard library's distributions differ between implementations,
// and a seed must give the same run everywhere. Any source of 32-bit outputs with a call operator
// works: the simulator's MT19937Block, or a std::mt19937 in the checks.

#include <cstddef>
#include <cstdint>

namespace draws {

/// Integer draw over [a, b]: masked rejection on whole outputs; a single value consumes nothing.
template <typename Source>
inline int32_t integer(Source& rng, int32_t a, int32_t b) {
    if (a == b) return a;
    const uint32_t range = static_cast<uint32_t>(b) - static_cast<uint32_t>(a) + 1u;
    if (range == 0u) return static_cast<int32_t>(static_cast<uint32_t>(rng()));
    uint32_t bits = 0;
    while (bits < 32 && (uint64_t{1} << bits) < range) ++bits;
    const uint32_t mask = bits >= 32 ? 0xffffffffu : ((1u << bits) - 1u);
    uint32_t value;
    do {
        value = static_cast<uint32_t>(rng()) & mask;
    } while (value >= range);
    return static_cast<int32_t>(static_cast<uint32_t>(a) + value);
}

/// Unit draw in [0, 1] from two outputs, low word first; the sum is rounded once, the division is exact.
template <typename Source>
inline double unit(Source& rng) {
    const double low = static_cast<double>(static_cast<uint32_t>(rng()));
    const double high = static_cast<double>(static_cast<uint32_t>(rng()));
    return (low + high * 4294967296.0) / 18446744073709551616.0;
}

/// Real draw over [a, b): the width is formed first.
template <typename Source>
inline double real(Source& rng, double a, double b) {
    const double width = b - a;
    return width * unit(rng) + a;
}

/// Random offset of the random walk: two real draws over [-2, 2), each scaled by gamma (four outputs).
struct Offset {
    double s0;
    double s1;
};

template <typename Source>
inline Offset offset(Source& rng, double gamma) {
    const double s0 = real(rng, -2.0, 2.0) * gamma;
    const double s1 = real(rng, -2.0, 2.0) * gamma;
    return {s0, s1};
}

}  // namespace draws
