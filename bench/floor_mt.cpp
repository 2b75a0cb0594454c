// The generator floor of the benchmark: what drawing the random walk alone costs on this CPU.
// For each of N particles it takes the four 32-bit outputs of std::mt19937 that one random offset needs
// and folds them into a sink, so the compiler keeps the work. Built by bench/run.py with -O2 -march=native.
//
//   floor_mt N ROUNDS REPEATS   ->  prints the best nanoseconds per particle over REPEATS timings,
//                                    each timing ROUNDS passes over the N particles
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 100000;
    const long rounds = argc > 2 ? std::atol(argv[2]) : 20;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 7;
    std::mt19937 rng(12345u);
    uint64_t sink = 0;
    double best = 1e300;
    for (int rep = 0; rep < repeats; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        for (long r = 0; r < rounds; ++r) {
            for (long i = 0; i < n; ++i) {
                const uint32_t a = rng();
                const uint32_t b = rng();
                const uint32_t c = rng();
                const uint32_t d = rng();
                sink += (static_cast<uint64_t>(a) ^ b) + (static_cast<uint64_t>(c) ^ d);
            }
        }
        const auto stop = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
        const double per = ns / static_cast<double>(n * rounds);
        if (per < best) best = per;
    }
    std::printf("%.6f %llu\n", best, static_cast<unsigned long long>(sink & 0xffff));
    return 0;
}
