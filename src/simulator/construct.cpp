/*
 * Prepares everything a simulator needs before it can run. A map is indexed once into a shared,
 * read-only MapParts: a kind for each cell, water counts by block, bitmaps and coordinate grids.
 * The simulator then seeds its generator, computes the 5 x 5 smoothing weights and rebuilds its
 * derived state. Order matters: the bitmaps are read off the cell kinds, and the term table is
 * computed from the weights. The density code relies on these tables agreeing with each other.
 */
#include <algorithm>
#include <cmath>
#include <iostream>
#include <new>

#include "simulator/bits.hpp"
#include "simulator/diagnostics.hpp"
#include "simulator/simulator.hpp"

namespace {

/// Integer linear spacing of n values from 0 to n inclusive (n = 1 gives 1; n = 2 gives 0, 2).
Eigen::VectorXi spacing(int32_t n) {
    Eigen::VectorXi values(n);
    if (n == 1) {
        values(0) = 1;
    } else if (n >= 2) {
        // Integer division makes the step 2 for n = 2 and 1 for every larger n, so n = 5 gives 0,
        // 1, 2, 3, 4.
        const int32_t step = n / (n - 1);
        for (int32_t k = 0; k < n; ++k) values(k) = k * step;
    }
    return values;
}

}  // namespace

SIMULATOR::SIMULATOR(std::string path, double dt_, double kw_, double kc_, double gamma_, double flow_,
                     int number_of_sources_, int max_contamination_value_, int source_fuel_,
                     int random_seed_, bool triangular_)
    : dt(dt_), kw(kw_), kc(kc_), gamma(gamma_), flow(flow_), number_of_sources(number_of_sources_),
      max_contamination_value(max_contamination_value_), source_fuel(source_fuel_),
      random_seed(random_seed_), triangular(triangular_) {
    // Must exist before construct runs, because seed_generator draws from it when the seed is -1.
    entropy_source = std::make_unique<std::random_device>("/dev/urandom");
    construct(MAP(std::move(path)));
}

SIMULATOR::SIMULATOR(MatrixXi base_matrix, double dt_, double kw_, double kc_, double gamma_,
                     double flow_, int number_of_sources_, int max_contamination_value_,
                     int source_fuel_, int random_seed_, bool triangular_)
    : dt(dt_), kw(kw_), kc(kc_), gamma(gamma_), flow(flow_), number_of_sources(number_of_sources_),
      max_contamination_value(max_contamination_value_), source_fuel(source_fuel_),
      random_seed(random_seed_), triangular(triangular_) {
    entropy_source = std::make_unique<std::random_device>("/dev/urandom");
    construct(MAP(std::move(base_matrix)));
}

// Sets the plain settings only and skips construct, so no map is taken, nothing is seeded and no
// weights are computed here.
SIMULATOR::SIMULATOR(Blank)
    : dt(0.0), kw(0.0), kc(0.0), gamma(0.0), flow(0.0), number_of_sources(0), max_contamination_value(0),
      source_fuel(0), random_seed(0), triangular(false) {}

SIMULATOR::~SIMULATOR() = default;

// Takes over finished tables instead of recomputing them. term_table_cap has to travel with
// term_table: smooth_whole_run uses the table only while that cap equals max_contamination_value.
void SIMULATOR::copy_built(const SIMULATOR& from) {
    std::copy(&from.kernel[0][0], &from.kernel[0][0] + 25, &kernel[0][0]);
    kernel_sum = from.kernel_sum;
    blocks_x = from.blocks_x;
    blocks_y = from.blocks_y;
    block_free = from.block_free;
    free_total = from.free_total;
    block_occupied = from.block_occupied;
    term_table = from.term_table;
    term_table_cap = from.term_table_cap;
}

// Repeats the last two steps of construct without taking a map or calling seed_generator. The
// weights come first, as in construct.
void SIMULATOR::build_restored() {
    build_kernel();
    rebuild_derived();
}

void SIMULATOR::construct(MAP built_map) {
    take_map(std::make_shared<const MapParts>(std::move(built_map)));
    // The matrix library refuses a negative size as an allocation failure.
    if (number_of_sources < 0) throw std::bad_alloc();
    source_points.resize(2, number_of_sources);
    seed_generator();
    build_kernel();
    rebuild_derived();
}

MapParts::MapParts(MAP built) : map(std::move(built)) {
    index_cells();
    build_grids();
}

void MapParts::index_cells() {
    const int32_t xs = map.x_size;
    const int32_t ys = map.y_size;
    // Cell (x, y) sits at x + y * xs, so x runs fastest, as in the column-major density matrix;
    // one index serves both.
    cell_kind.assign(static_cast<size_t>(xs) * static_cast<size_t>(ys), 0);
    for (int32_t cy = 0; cy < ys; ++cy) {
        const auto& values = map.columns.at(static_cast<size_t>(cy)).second;
        uint8_t* kinds = cell_kind.data() + static_cast<size_t>(cy) * static_cast<size_t>(xs);
        for (int32_t cx = 0; cx < xs; ++cx) {
            const int32_t value = values[static_cast<size_t>(cx)];
            // 0 is land and 1 is water; any other value, negative ones included, becomes 2. Kind 2
            // gets no density of its own but still takes part in its neighbours' smoothing.
            kinds[cx] = value == 0 ? 0 : (value == 1 ? 1 : 2);
        }
    }
    const int32_t side = int32_t{1} << block_shift;
    // Rounds up so that a partial block at the edge gets its own counter: with blocks of 8, 20
    // cells give (20 + 7) >> 3 = 3 blocks.
    water_in_block.assign(static_cast<size_t>((xs + side - 1) >> block_shift) *
                              static_cast<size_t>((ys + side - 1) >> block_shift), 0);
    index_bitmaps();
    for (const auto& cell : map.visitable) {
        water_in_block[static_cast<size_t>((cell.first >> block_shift) +
                                           (cell.second >> block_shift) * ((xs + side - 1) >> block_shift))] += 1;
        // A maximum below the minimum marks the bounding box as still empty, so the first water
        // cell sets all four limits.
        if (water_x_max < water_x_min) {
            water_x_min = water_x_max = cell.first;
            water_y_min = water_y_max = cell.second;
        }
        water_x_min = std::min(water_x_min, cell.first);
        water_x_max = std::max(water_x_max, cell.first);
        water_y_min = std::min(water_y_min, cell.second);
        water_y_max = std::max(water_y_max, cell.second);
    }
}

void MapParts::build_grids() {
    const int32_t xs = map.x_size;
    const int32_t ys = map.y_size;
    const Eigen::VectorXi along_y = spacing(ys);
    const Eigen::VectorXi along_x = spacing(xs);
    // Both grids have a row per y and a column per x, the transpose of the density matrix's
    // layout.
    y = along_y.replicate(1, xs);
    x = along_x.transpose().replicate(ys, 1);
}

void SIMULATOR::seed_generator() {
    if (random_seed != -1) {
        // Other negative seeds are valid and wrap modulo 2^32: -2 seeds with 4294967294.
        rng.seed(static_cast<uint32_t>(random_seed));
        return;
    }
    rng.seed(static_cast<uint32_t>((*entropy_source)()));
    report(Event::random_seed, "no seed specified (-1), using random seed");
}

void SIMULATOR::build_kernel() {
    const double s = (2.0 * kernel_sigma) * kernel_sigma;
    const double pi = 3.14159265358979323846;
    kernel_sum = 0.0;
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            // r is rounded by the square root before it is squared again: the weights keep that ulp.
            const double r = std::sqrt(static_cast<double>((a - 2) * (a - 2) + (b - 2) * (b - 2)));
            kernel[a][b] = std::exp(-(r * r) / s) / (pi * s);
            // Summed in the same a, b order each time. The weights are not scaled to add up to 1;
            // smoothing divides by this sum, less any excluded weights.
            kernel_sum = kernel_sum + kernel[a][b];
        }
    }
}

namespace {

/// Bit x of a column (words of 64 cells) moved to x + s (s > 0) or x - s (s < 0), |s| <= 2; 0 beyond.
uint64_t shifted(const uint64_t* column, size_t words, size_t w, int s) {
    const uint64_t here = column[w];
    // s must not be 0: the other branch would then shift by 64, which is undefined.
    if (s > 0) {
        const uint64_t before = w > 0 ? column[w - 1] : 0;
        // The top s bits of the previous word become the lowest bits here: with s = 2, cells 62
        // and 63 move to 64 and 65.
        return (here << s) | (before >> (64 - s));
    }
    const uint64_t after = w + 1 < words ? column[w + 1] : 0;
    return (here >> -s) | (after << (64 + s));
}

}  // namespace

void MapParts::index_bitmaps() {
    const int32_t xs = map.x_size;
    const int32_t ys = map.y_size;
    column_words = (static_cast<size_t>(xs) + 63) / 64;
    const size_t words = column_words;
    water_bits.assign(words * static_cast<size_t>(ys), 0);
    whole_bits.assign(words * static_cast<size_t>(ys), 0);
    // cells that are not land, then those with four more such cells around them in x (two each side)
    std::vector<uint64_t> along_x(words * static_cast<size_t>(ys), 0);
    {
        std::vector<uint64_t> not_land(words * static_cast<size_t>(ys), 0);
        for (int32_t cy = 0; cy < ys; ++cy) {
            for (int32_t cx = 0; cx < xs; ++cx) {
                const uint8_t kind = cell_kind[static_cast<size_t>(cx) + static_cast<size_t>(cy) * static_cast<size_t>(xs)];
                const size_t word = static_cast<size_t>(cy) * words + static_cast<size_t>(cx >> 6);
                const uint64_t bit = uint64_t{1} << (cx & 63);
                if (kind == 1) water_bits[word] |= bit;
                if (kind != 0) not_land[word] |= bit;
            }
        }
        for (int32_t cy = 0; cy < ys; ++cy) {
            const uint64_t* column = not_land.data() + static_cast<size_t>(cy) * words;
            for (size_t w = 0; w < words; ++w) {
                // A bit survives only if cells x - 2 to x + 2 are all not land. Cells beyond the
                // column read as 0, so the two at either end drop out.
                along_x[static_cast<size_t>(cy) * words + w] = column[w] & shifted(column, words, w, 1) &
                                                               shifted(column, words, w, 2) &
                                                               shifted(column, words, w, -1) &
                                                               shifted(column, words, w, -2);
            }
        }
    }
    // the window is 2 <= i <= x_size - 3 and 2 <= j <= y_size - 2, so a cell's 5 x 5 neighbours all lie
    // in it when 4 <= x <= x_size - 5 and 4 <= y <= y_size - 4
    for (int32_t cy = 4; cy <= ys - 4; ++cy) {
        for (size_t w = 0; w < words; ++w) {
            // For xs = 100 the last allowed x is 95, so word 1 keeps bits 0 to 31. For xs below 9
            // the range is empty and the mask is 0.
            uint64_t all = cells_between(w, 4, static_cast<int64_t>(xs) - 5);
            // Combining five columns leaves the cells whose 25 neighbours all count.
            // smooth_whole_run depends on this to divide by the full kernel_sum without checking
            // kinds or edges.
            for (int32_t j = cy - 2; j <= cy + 2; ++j) all &= along_x[static_cast<size_t>(j) * words + w];
            whole_bits[static_cast<size_t>(cy) * words + w] = all;
        }
    }
}

void SIMULATOR::build_terms() {
    term_table_cap = max_contamination_value;
    term_table.assign(static_cast<size_t>(25 * term_counts), 0.0);
    const double cap = static_cast<double>(max_contamination_value);
    for (int ab = 0; ab < 25; ++ab) {
        for (int32_t count = 0; count < term_counts; ++count) {
            // Row ab holds weight (ab / 5, ab % 5), so ab = 7 is kernel[1][2]. The product is
            // taken before the division, exactly as in the untabled sums, so a looked-up term has
            // the same rounding.
            term_table[static_cast<size_t>(ab * term_counts + count)] =
                (static_cast<double>(count) * kernel[ab / 5][ab % 5]) / cap;
        }
    }
}
