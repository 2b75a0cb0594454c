#include <algorithm>

#include "simulator/simulator.hpp"

namespace {

/// Whether value lies in [low, high].
inline bool within(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

}  // namespace

MatrixXd SIMULATOR::get_normalized_density(bool gaussian) const {
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    MatrixXd out = MatrixXd::Zero(xs, ys);
    // Before the first reset there are no counts yet: the grid is empty water.
    if (density.rows() != xs || density.cols() != ys) return out;
    const double cap = static_cast<double>(max_contamination_value);
    const bool positive_cap = max_contamination_value > 0;
    const int32_t* counts = density.data();
    const uint8_t* kinds = cell_kind.data();

    // Every count is the number of particles in its cell, so the cells holding particles are the only
    // ones with a count other than 0. With a positive cap, an empty cell's share is +0.0, which is what
    // the output already holds and which leaves a sum unchanged: the work can follow the particles. On
    // a crowded map (or with a cap of 0 or below, where 0 / cap is not +0.0) every water cell is visited.
    const Eigen::Index particles = contamination_position.cols();
    const auto water = static_cast<Eigen::Index>(map->visitable.size());
    const bool sparse = positive_cap && particles * (gaussian ? 25 : 1) < water;

    if (!gaussian) {
        if (sparse) {
            for (Eigen::Index k = 0; k < particles; ++k) {
                const auto cx = static_cast<int32_t>(contamination_position(0, k));
                const auto cy = static_cast<int32_t>(contamination_position(1, k));
                const Eigen::Index cell = cell_index(cx, cy);
                if (kinds[cell] == 1) out(cx, cy) = static_cast<double>(counts[cell]) / cap;
            }
            return out;
        }
        for (const auto& cell : map->visitable) {
            out(cell.first, cell.second) = static_cast<double>(density(cell.first, cell.second)) / cap;
        }
        return out;
    }

    // The window is 2 <= i <= x_size - 3 but 2 <= j <= y_size - 2; excluded weights leave the divisor
    // one at a time and terms are summed in loop order, so the rounding is fixed.
    const auto smooth = [&](int32_t cx, int32_t cy) {
        double divisor = kernel_sum;
        double value = 0.0;
        for (int a = 0; a < 5; ++a) {
            const int32_t i = cx - 2 + a;
            if (i < 2 || i > xs - 3) {
                for (int b = 0; b < 5; ++b) divisor -= kernel[a][b];
                continue;
            }
            for (int b = 0; b < 5; ++b) {
                const int32_t j = cy - 2 + b;
                if (j < 2 || j > ys - 2 || kinds[cell_index(i, j)] == 0) {
                    divisor -= kernel[a][b];
                } else if (const int32_t count = counts[cell_index(i, j)]; count != 0 || !positive_cap) {
                    // with a positive cap an empty neighbour's term is +0.0, which leaves the sum as it is
                    value += (static_cast<double>(count) * kernel[a][b]) / cap;
                }
            }
        }
        return value / divisor;
    };

    if (!sparse) {
        for (const auto& cell : map->visitable) out(cell.first, cell.second) = smooth(cell.first, cell.second);
        return out;
    }

    // Only water cells within two cells of an occupied cell of the window can differ from +0.0, and
    // each of those comes out positive (the occupied cell adds a positive term): a cell that is no
    // longer 0.0 has been computed already.
    for (Eigen::Index k = 0; k < particles; ++k) {
        const auto i = static_cast<int32_t>(contamination_position(0, k));
        const auto j = static_cast<int32_t>(contamination_position(1, k));
        if (!within(i, 2, xs - 3) || !within(j, 2, ys - 2) || kinds[cell_index(i, j)] == 0) continue;
        for (int32_t cy = std::max(0, j - 2); cy <= std::min(ys - 1, j + 2); ++cy) {
            for (int32_t cx = std::max(0, i - 2); cx <= std::min(xs - 1, i + 2); ++cx) {
                if (kinds[cell_index(cx, cy)] != 1 || out(cx, cy) != 0.0) continue;
                out(cx, cy) = smooth(cx, cy);
            }
        }
    }
    return out;
}
