// The generator figure: nanoseconds per 32-bit output of the simulator's block generator and of
// std::mt19937::operator(), drawn one call at a time into a sink in the same program. Built by
// bench/run.py twice: tuned for this CPU (-O2 -march=native, as the floor) and portable (-O2).
//
//   generator OUTPUTS REPEATS  ->  prints "<std ns> <block ns> <checksum agreement 0/1>", best of REPEATS

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "simulator/mt19937_block.hpp"

template <typename Generator>
double ns_per_output(Generator& rng, long outputs, uint64_t& sink) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (long k = 0; k < outputs; ++k) sum += rng();
    const auto stop = std::chrono::steady_clock::now();
    sink ^= sum;
    return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(outputs);
}

int main(int argc, char** argv) {
    const long outputs = argc > 1 ? std::atol(argv[1]) : 4000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
    std::mt19937 standard(12345u);
    MT19937Block block(12345u);
    uint64_t sink_standard = 0, sink_block = 0;
    double best_standard = 1e300, best_block = 1e300;
    for (int rep = 0; rep < repeats; ++rep) {  // interleaved, so that both see the same machine
        const double a = ns_per_output(standard, outputs, sink_standard);
        const double b = ns_per_output(block, outputs, sink_block);
        if (a < best_standard) best_standard = a;
        if (b < best_block) best_block = b;
    }
    std::printf("%.6f %.6f %d\n", best_standard, best_block, sink_standard == sink_block ? 1 : 0);
    return 0;
}
