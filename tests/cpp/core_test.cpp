// Checks of the native core that the Python interface cannot reach: the drawing rules on raw
// generator outputs, column removal, the kernel, the diagnostics of counts that go negative, and
// the particle storage's growth.
// Built and run by tests/test_cpp.py; prints one line per failed check and exits non-zero.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <random>
#include <utility>
#include <vector>
#include <sstream>
#include <string>

#include "simulator/draws.hpp"
#include "simulator/simulator.hpp"

namespace {

int failures = 0;

#define CHECK(condition)                                                                 \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::cerr << __FILE__ << ":" << __LINE__ << ": failed: " #condition "\n";  \
            ++failures;                                                                  \
        }                                                                                \
    } while (0)

/// Captures what the simulator writes to standard output while `body` runs.
template <typename Body>
std::string captured(Body body) {
    std::ostringstream sink;
    std::streambuf* previous = std::cout.rdbuf(sink.rdbuf());
    body();
    std::cout.rdbuf(previous);
    return sink.str();
}

SIMULATOR still_water(int rows, int cols, int sources, int cap) {
    MatrixXi grid = MatrixXi::Ones(rows, cols);
    // dt 1, no wind, no current, no random walk, no fuel: particles move only as a test sets them up.
    return SIMULATOR(grid, 1.0, 0.0, 0.0, 0.0, 0.0, sources, cap, 0, 5, true);
}

void integer_draws() {
    std::mt19937 a(42), b(42);
    // A single value consumes nothing.
    CHECK(draws::integer(a, 7, 7) == 7);
    CHECK(a() == b());
    // Three values: the lowest two bits of each output, 3 rejected.
    for (int k = 0; k < 200; ++k) {
        const int got = draws::integer(a, -1, 1);
        uint32_t out;
        do {
            out = static_cast<uint32_t>(b()) & 3u;
        } while (out == 3u);
        CHECK(got == -1 + static_cast<int>(out));
    }
    // The whole 32-bit range: one output, as it is.
    CHECK(draws::integer(a, INT32_MIN, INT32_MAX) == static_cast<int32_t>(static_cast<uint32_t>(b())));
    CHECK(a() == b());
}

void unit_draws() {
    std::mt19937 a(9), b(9);
    for (int k = 0; k < 100; ++k) {
        const double g1 = static_cast<double>(b());
        const double g2 = static_cast<double>(b());
        CHECK(draws::unit(a) == (g1 + g2 * 4294967296.0) / 18446744073709551616.0);
    }
    // The offset is two real draws over [-2, 2), each then scaled.
    std::mt19937 c(3), d(3);
    const draws::Offset s = draws::offset(c, 0.5);
    const double u0 = draws::unit(d);
    const double u1 = draws::unit(d);
    CHECK(s.s0 == (4.0 * u0 + (-2.0)) * 0.5);
    CHECK(s.s1 == (4.0 * u1 + (-2.0)) * 0.5);
}

void column_removal() {
    SIMULATOR sim = still_water(3, 3, 0, 5);
    MatrixXd m(2, 3);
    m << 1, 2, 3, 4, 5, 6;
    MatrixXd first = m;
    sim.removeColumn(first, 0);
    CHECK(first.cols() == 2 && first(0, 0) == 2 && first(0, 1) == 3 && first(1, 1) == 6);
    for (unsigned int column : {2u, 7u}) {
        MatrixXd last = m;
        sim.removeColumn(last, column);
        CHECK(last.cols() == 2 && last(0, 0) == 1 && last(0, 1) == 2 && last(1, 1) == 5);
    }
}

void kernel_weights() {
    SIMULATOR sim = still_water(3, 3, 0, 5);
    double sum = 0.0;
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            CHECK(sim.kernel[a][b] == sim.kernel[b][a]);
            CHECK(sim.kernel[a][b] == sim.kernel[4 - a][b]);
            CHECK(sim.kernel[a][b] >= sim.kernel[0][0]);
            sum = sum + sim.kernel[a][b];
        }
    }
    CHECK(sim.kernel[2][2] == 1.0 / (3.14159265358979323846 * 2.0));
    CHECK(sim.kernel_sum == sum);
    // the corner weight keeps the rounding of the square root it was squared from
    const double r = std::sqrt(8.0);
    CHECK(sim.kernel[0][0] == std::exp(-(r * r) / 2.0) / (3.14159265358979323846 * 2.0));
    CHECK(sim.kernel[0][0] != std::exp(-8.0 / 2.0) / (3.14159265358979323846 * 2.0));
}

void negative_count_lines() {
    // A particle at (3, 10.5) whose cell count has been lost: moving within the map prints the
    // move-in line with two blanks and repairs the count; the particle is counted in its new cell.
    SIMULATOR sim = still_water(8, 16, 1, 5);
    sim.reset(-1, (MatrixXi(2, 1) << 3, 10).finished());
    MatrixXd at(2, 1);
    at << 3.0, 10.5;
    sim.contamination_position.assign(at);
    sim.density.setZero();
    sim.rebuild_derived();
    const std::string in = captured([&] { sim.step(); });
    CHECK(in == "something weird happened, erased particle where should be none, move in at 0     3 10.5\n");
    CHECK(sim.density(3, 10) == 1);

    // Leaving the map from a cell whose count is 0: the move-out line without a separator, and -1 stays.
    SIMULATOR out = still_water(8, 16, 1, 5);
    out.reset(-1, (MatrixXi(2, 1) << 3, 10).finished());
    out.wind_speed << 100.0, 0.0;
    out.kw = 1.0;
    out.contamination_position.assign(at);
    out.density.setZero();
    out.rebuild_derived();
    const std::string gone = captured([&] { out.step(); });
    CHECK(gone == "something weird happened, erased particle where should be none, move out at 0   3 10.5\n");
    CHECK(out.density(3, 10) == -1);
    CHECK(out.contamination_position.cols() == 0);
}

void relocation_edges() {
    // 2 x 2 map: no ring to search; the position comes back with no draw.
    SIMULATOR tiny = still_water(2, 2, 1, 1);
    tiny.reset(-1, (MatrixXi(2, 1) << 0, 0).finished());
    const MT19937Block before = tiny.rng;
    VectorXd p(2);
    p << 0.25, 0.75;
    VectorXd q;
    const std::string said = captured([&] { q = tiny.get_closest_neighbourgh(p); });
    CHECK(said == "looked for too long\n");
    CHECK(q(0) == 0.25 && q(1) == 0.75);
    CHECK(tiny.rng == before);

    // Truncation folds two ring-1 offsets onto cell (0, 6) at the low edge: both are candidates.
    SIMULATOR edge = still_water(12, 12, 1, 1);
    edge.reset(-1, (MatrixXi(2, 1) << 0, 5).finished());
    edge.density.setOnes();
    edge.density(0, 6) = 0;
    edge.rebuild_derived();
    MT19937Block probe = edge.rng;
    p << 0.5, 5.5;
    q = edge.get_closest_neighbourgh(p);
    const uint32_t bit = static_cast<uint32_t>(probe()) & 1u;
    CHECK(q(1) == 6.5);
    CHECK(q(0) == (bit == 0 ? -0.5 : 0.5));
}

/// The search without any index: every offset of every ring, in scan order, each candidate tested on
/// the map and the counts. Returns the position, or p itself with `gave_up` set.
VectorXd plain_search(const SIMULATOR& sim, MT19937Block& rng, double px, double py, bool& gave_up) {
    const int64_t xs = sim.map->x_size;
    const int64_t ys = sim.map->y_size;
    const int64_t limit = xs / 3 + ys / 3;
    std::vector<std::pair<double, double>> found;
    gave_up = false;
    for (int64_t r = 1; r <= limit; ++r) {
        found.clear();
        for (int64_t dx = -r; dx <= r; ++dx) {
            for (int64_t dy = -r; dy <= r; ++dy) {
                if (static_cast<int64_t>(std::sqrt(static_cast<double>(dx * dx + dy * dy))) != r) continue;
                const double qx = px + static_cast<double>(dx);
                const double qy = py + static_cast<double>(dy);
                if (!(qx > -1.0 && qy > -1.0 && qx < static_cast<double>(xs) && qy < static_cast<double>(ys))) continue;
                const auto cx = static_cast<int32_t>(qx);
                const auto cy = static_cast<int32_t>(qy);
                if (sim.map->value(cx, cy) == 1 && sim.density(cx, cy) < sim.max_contamination_value) {
                    found.emplace_back(qx, qy);
                }
            }
        }
        if (!found.empty()) {
            const auto k = static_cast<size_t>(draws::integer(rng, 0, static_cast<int32_t>(found.size()) - 1));
            VectorXd q(2);
            q << found[k].first, found[k].second;
            return q;
        }
    }
    gave_up = true;
    VectorXd q(2);
    q << px, py;
    return q;
}

/// The indexed search against the plain one on random seas: land, odd cell values, caps, nearly every
/// cell full (so searches go far, skip blocks and rings, or fail), positions at the low edges (where
/// truncation folds two offsets onto one cell) and just outside the map.
void indexed_search_matches_plain_scan() {
    std::mt19937 setup(77);
    const auto uniform = [&setup](int low, int high) { return std::uniform_int_distribution<int>(low, high)(setup); };
    int searches = 0, failed = 0, far = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const int xs = uniform(2, trial % 10 == 0 ? 130 : 48);
        const int ys = uniform(1, trial % 10 == 0 ? 130 : 40);
        const int land = uniform(0, 60);
        MatrixXi grid(xs, ys);
        for (int x = 0; x < xs; ++x) {
            for (int y = 0; y < ys; ++y) {
                const int roll = uniform(0, 99);
                grid(x, y) = roll < land ? 0 : (roll < land + 3 ? 2 : 1);
            }
        }
        const int cap = uniform(0, 3);
        SIMULATOR sim(grid, 1.0, 0.0, 0.0, 0.0, 0.0, 0, cap, 0, trial, true);
        sim.reset(trial, MatrixXi(2, 0));
        // most cells full; a handful of free ones, or none at all
        const int free_cells = uniform(0, 3) == 0 ? 0 : uniform(1, 6);
        for (int x = 0; x < xs; ++x) {
            for (int y = 0; y < ys; ++y) sim.density(x, y) = cap + uniform(0, 1);
        }
        for (int k = 0; k < free_cells; ++k) sim.density(uniform(0, xs - 1), uniform(0, ys - 1)) = cap - uniform(1, 2);
        sim.rebuild_derived();
        for (int probe = 0; probe < 6; ++probe) {
            double px = uniform(0, xs - 1) + uniform(0, 3) * 0.25;
            double py = uniform(0, ys - 1) + uniform(0, 3) * 0.25;
            if (probe == 1) px = -0.5;
            if (probe == 2) py = -0.25;
            if (probe == 3) px = xs + 1.5;
            if (probe == 4) py = -2.75;
            MT19937Block plain_rng = sim.rng;
            bool gave_up = false;
            const VectorXd expected = plain_search(sim, plain_rng, px, py, gave_up);
            VectorXd p(2);
            p << px, py;
            VectorXd got;
            const std::string said = captured([&] { got = sim.get_closest_neighbourgh(p); });
            CHECK(got(0) == expected(0) && got(1) == expected(1));
            CHECK(sim.rng == plain_rng);
            CHECK(said == (gave_up ? "looked for too long\n" : ""));
            ++searches;
            failed += gave_up ? 1 : 0;
            far += !gave_up && std::abs(expected(0) - px) + std::abs(expected(1) - py) > 10 ? 1 : 0;
        }
    }
    // the trials reach every outcome many times
    CHECK(failed > 500 && far > 500 && searches - failed - far > 500);
}

MatrixXd plain_density(const SIMULATOR& sim, bool gaussian);
bool same_bits(const MatrixXd& a, const MatrixXd& b);

/// Counts kept up to date step by step give the same run as an index rebuilt from the counts before
/// every step: a crowded sea at cap 1 and 2, with land, particles leaving at the edges and releases.
void index_follows_the_counts() {
    MatrixXi grid = MatrixXi::Ones(40, 30);
    grid.block(10, 5, 6, 12).setZero();
    grid(30, 20) = 2;
    for (const int cap : {1, 2}) {
        // more particles than the water holds, so searches fail too
        SIMULATOR kept(grid, 1.0, 0.3, 0.3, 0.8, 5.0, 1150 * cap, cap, 300, 3, false);
        SIMULATOR rebuilt(grid, 1.0, 0.3, 0.3, 0.8, 5.0, 1150 * cap, cap, 300, 3, false);
        kept.reset(8, MatrixXi());
        rebuilt.reset(8, MatrixXi());
        const std::string lines = captured([&] {
            for (int step = 0; step < 40; ++step) {
                kept.step();
                rebuilt.rebuild_derived();
                rebuilt.step();
                CHECK(kept.density == rebuilt.density);
                CHECK(kept.contamination_position.matrix() == rebuilt.contamination_position.matrix());
                CHECK(kept.rng == rebuilt.rng);
                // the occupied cells that the density output follows are kept up to date too
                for (const bool gaussian : {false, true}) {
                    CHECK(same_bits(kept.get_normalized_density(gaussian), plain_density(kept, gaussian)));
                }
            }
        });
        CHECK(lines.find("looked for too long") != std::string::npos);
    }
}

/// The density output computed the straightforward way: every visitable cell, every neighbour.
MatrixXd plain_density(const SIMULATOR& sim, bool gaussian) {
    const int32_t xs = sim.map->x_size;
    const int32_t ys = sim.map->y_size;
    const double cap = static_cast<double>(sim.max_contamination_value);
    MatrixXd out = MatrixXd::Zero(xs, ys);
    for (const auto& cell : sim.map->visitable) {
        const int32_t x = cell.first;
        const int32_t y = cell.second;
        if (!gaussian) {
            out(x, y) = static_cast<double>(sim.density(x, y)) / cap;
            continue;
        }
        double divisor = sim.kernel_sum;
        for (int a = 0; a < 5; ++a) {
            const int32_t i = x - 2 + a;
            if (i < 2 || i > xs - 3) {
                for (int b = 0; b < 5; ++b) divisor -= sim.kernel[a][b];
                continue;
            }
            for (int b = 0; b < 5; ++b) {
                const int32_t j = y - 2 + b;
                if (j < 2 || j > ys - 2 || sim.map->value(i, j) == 0) {
                    divisor -= sim.kernel[a][b];
                } else {
                    out(x, y) += (static_cast<double>(sim.density(i, j)) * sim.kernel[a][b]) / cap;
                }
            }
        }
        out(x, y) /= divisor;
    }
    return out;
}

/// Equal bit for bit (NaN included, and +0.0 told from -0.0).
bool same_bits(const MatrixXd& a, const MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<size_t>(a.size())) == 0;
}

/// Both density outputs against the straightforward computation: small and odd map sizes, land and
/// other values, every cap from -2 up, negative counts, counts above the table of terms, empty seas,
/// sparse and crowded ones, and runs of cells that cross the 64-cell words of the bitmaps.
void density_matches_plain_computation() {
    std::mt19937 setup(5);
    const auto uniform = [&setup](int low, int high) { return std::uniform_int_distribution<int>(low, high)(setup); };
    int compared = 0;
    for (int trial = 0; trial < 600; ++trial) {
        const int xs = uniform(1, trial % 7 == 0 ? 150 : 24);
        const int ys = uniform(1, trial % 7 == 0 ? 70 : 24);
        const int land = uniform(0, 4) == 0 ? 0 : uniform(0, 50);
        MatrixXi grid(xs, ys);
        for (int x = 0; x < xs; ++x) {
            for (int y = 0; y < ys; ++y) {
                const int roll = uniform(0, 99);
                grid(x, y) = roll < land ? 0 : (roll < land + 4 ? (roll % 2 == 0 ? 2 : -1) : 1);
            }
        }
        const int cap = uniform(-2, 6);
        SIMULATOR sim(grid, 1.0, 0.0, 0.0, 0.0, 0.0, 0, cap, 0, trial, true);
        sim.reset(trial, MatrixXi(2, 0));
        const int fill = uniform(0, 3);  // empty, sparse, half full, every cell
        for (int x = 0; x < xs; ++x) {
            for (int y = 0; y < ys; ++y) {
                const bool set = fill == 3 || (fill == 2 && uniform(0, 1) == 0) || (fill == 1 && uniform(0, 40) == 0);
                sim.density(x, y) = set ? uniform(1, 7) : 0;
            }
        }
        if (uniform(0, 3) == 0) sim.density(uniform(0, xs - 1), uniform(0, ys - 1)) = -uniform(1, 3);
        if (uniform(0, 3) == 0) sim.density(uniform(0, xs - 1), uniform(0, ys - 1)) = uniform(32, 5000);
        sim.rebuild_derived();
        for (const bool gaussian : {false, true}) {
            CHECK(same_bits(sim.get_normalized_density(gaussian), plain_density(sim, gaussian)));
            ++compared;
        }
    }
    CHECK(compared == 1200);
    // the divisor of a cell that takes no neighbour is the positive rounding residue, so its 0.0 stays +0.0
    SIMULATOR sim = still_water(3, 3, 0, 5);
    double rest = sim.kernel_sum;
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) rest -= sim.kernel[a][b];
    }
    CHECK(rest > 0.0);
}

void map_printing() {
    MatrixXi grid(2, 3);
    grid << 1, 0, 2, -1, 1, 0;
    const MAP map(grid);
    // non-zero cells print as 1 whatever their value; the header names the path
    CHECK(captured([&] { map.print(); }) == "map \"Not provided\"\n101\n110\n");
    // a map without columns prints its header, then fails like a bound-checked access
    const MAP empty(MatrixXi(0, 0));
    std::string header;
    bool failed = false;
    header = captured([&] {
        try {
            empty.print();
        } catch (const std::out_of_range& error) {
            failed = std::string(error.what()) == "vector";
        }
    });
    CHECK(failed && header == "map \"Not provided\"\n");
}

void particle_storage() {
    Particles particles;
    MatrixXd start(2, 3);
    start << 0, 1, 2, 3, 4, 5;
    particles.assign(start);
    const double* first = particles.data();
    Eigen::Index peak = 0;
    for (int k = 0; k < 100000; ++k) {
        particles.append(k, -k);
        peak = std::max(peak, particles.cols());
    }
    CHECK(particles.cols() == 100003);
    CHECK(particles(0, 0) == 0 && particles(1, 0) == 3 && particles(0, 100002) == 99999);
    // geometric growth: the live buffer is at most twice the particles, and the outgrown ones kept
    // for old views add less than the live one
    CHECK(particles.capacity() <= 2 * peak);
    CHECK(particles.bytes_held() <= 4 * 16 * static_cast<size_t>(peak));
    // the first buffer is still held: an old view of it reads the values it had
    CHECK(first[0] == 0 && first[5] == 5);
    // a reset with fewer particles reuses the live buffer
    const size_t held = particles.bytes_held();
    particles.assign(start);
    particles.truncate(2);
    CHECK(particles.bytes_held() == held && particles.cols() == 2);
    CHECK(particles.matrix().cols() == 2 && particles.matrix()(1, 1) == 4);
}

}  // namespace

int main() {
    integer_draws();
    unit_draws();
    column_removal();
    kernel_weights();
    negative_count_lines();
    relocation_edges();
    indexed_search_matches_plain_scan();
    index_follows_the_counts();
    density_matches_plain_computation();
    particle_storage();
    map_printing();
    if (failures == 0) std::cout << "all native checks passed\n";
    return failures == 0 ? 0 : 1;
}
