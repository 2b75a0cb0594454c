// The relocation figures: what a search for a free cell costs on an open 120 x 120 water map at cap 1,
// against writing one flushed diagnostic line, measured in the same program. Built by bench/run.py
// (-O2 -march=native, with the simulator's sources); its standard output must go to a file, since
// every failed search writes its line there. Results go to standard error:
//
//   relocation CALLS REPEATS  ->  "<ns per line> <ns per failed search> <ns at ring 5> <20> <80>"
//
// Line: "looked for too long" written with std::endl (a flush per line) to standard output.
// Failed search: every cell holds 2 particles (past saturation), so no cell is free.
// Ring R: every cell full but one, at offset (R, 0) from the searching position; the search returns
// it without drawing (one candidate), and the counts do not change, so every call does the same work.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "simulator/simulator.hpp"

namespace {

template <typename Body>
double best_ns(long calls, int repeats, Body body) {
    double best = 1e300;
    for (int rep = 0; rep < repeats; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        for (long k = 0; k < calls; ++k) body();
        const auto stop = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(calls);
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 20000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    SIMULATOR sim(MatrixXi::Ones(120, 120), 1.0, 0.0, 0.0, 0.0, 0.0, 0, 1, 0, 1, true);
    sim.reset(1, MatrixXi(2, 0));
    VectorXd from(2);
    from << 20.5, 60.5;

    const double line = best_ns(calls, repeats, [] { std::cout << "looked for too long" << std::endl; });

    sim.density.setConstant(2);
    sim.rebuild_derived();
    const double failed = best_ns(calls, repeats, [&] { sim.get_closest_neighbourgh(from); });

    double ring[3] = {0, 0, 0};
    const int radii[3] = {5, 20, 80};
    for (int k = 0; k < 3; ++k) {
        sim.density.setOnes();
        sim.density(20 + radii[k], 60) = 0;
        sim.rebuild_derived();
        const VectorXd found = sim.get_closest_neighbourgh(from);
        if (found(0) != 20.5 + radii[k] || found(1) != 60.5) {
            std::fprintf(stderr, "ring %d: found (%g, %g)\n", radii[k], found(0), found(1));
            return 1;
        }
        ring[k] = best_ns(calls, repeats, [&] { sim.get_closest_neighbourgh(from); });
    }
    std::fprintf(stderr, "%.3f %.3f %.3f %.3f %.3f\n", line, failed, ring[0], ring[1], ring[2]);
    return 0;
}
