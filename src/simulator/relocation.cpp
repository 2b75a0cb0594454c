#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "simulator/diagnostics.hpp"
#include "simulator/draws.hpp"
#include "simulator/simulator.hpp"

namespace {

/// Largest s with s * s <= n.
int64_t floor_sqrt(int64_t n) {
    auto s = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
    while (s * s > n) --s;
    while ((s + 1) * (s + 1) <= n) ++s;
    return s;
}

/// Smallest s with s * s >= n (n >= 0).
int64_t ceil_sqrt(int64_t n) {
    const int64_t s = floor_sqrt(n);
    return s * s == n ? s : s + 1;
}

/// The cell coordinate of p + d, truncated toward zero as the cell rule says.
int64_t cell_at(double p, int64_t d) { return static_cast<int64_t>(p + static_cast<double>(d)); }

/// The offsets d (within [-reach, reach]) for which the cell of p + d lies in [low, high]. The cell
/// grows monotonically with d, so they form one interval; empty when first > last.
void offsets_onto(double p, int64_t low, int64_t high, int64_t reach, int64_t& first, int64_t& last) {
    first = std::max<int64_t>(-reach, static_cast<int64_t>(std::floor(static_cast<double>(low) - p)) - 2);
    while (first <= reach && cell_at(p, first) < low) ++first;
    last = std::min<int64_t>(reach, static_cast<int64_t>(std::floor(static_cast<double>(high) - p)) + 2);
    while (last >= first && cell_at(p, last) > high) --last;
}

}  // namespace

VectorXd SIMULATOR::get_closest_neighbourgh(VectorXd position) {
    double px = position(0);
    double py = position(1);
    relocate(px, py);
    VectorXd found(2);
    found << px, py;
    return found;
}

bool SIMULATOR::relocate(double& px, double& py) {
    // Rings are the offsets whose truncated Euclidean length is r, scanned with dx outer and dy inner,
    // both ascending; (3, 3) lies in ring 4. Only the part of a ring that can reach the box around the
    // water is visited, and the search ends once no later ring can reach it: the candidates, their
    // order and therefore the draw are those of a scan over every offset of every ring.
    const int64_t limit = map->x_size / 3 + map->y_size / 3;
    const int32_t cap = max_contamination_value;
    if (limit >= 1 && water_x_min <= water_x_max) {
        int64_t dx_first = 0, dx_last = -1, dy_first = 0, dy_last = -1;
        offsets_onto(px, water_x_min, water_x_max, limit, dx_first, dx_last);
        offsets_onto(py, water_y_min, water_y_max, limit, dy_first, dy_last);
        int64_t reach = 0;
        if (dx_first <= dx_last && dy_first <= dy_last) {
            const int64_t dx_far = std::max(std::abs(dx_first), std::abs(dx_last));
            const int64_t dy_far = std::max(std::abs(dy_first), std::abs(dy_last));
            reach = std::min<int64_t>(limit, floor_sqrt(dx_far * dx_far + dy_far * dy_far));
        }
        const int32_t* counts = density.data();
        const uint8_t* kinds = cell_kind.data();
        const int64_t xs = map->x_size;

        const auto scan = [&](int64_t cx, int64_t dy_from, int64_t dy_to) {
            dy_from = std::max(dy_from, dy_first);
            dy_to = std::min(dy_to, dy_last);
            for (int64_t dy = dy_from; dy <= dy_to; ++dy) {
                const double qy = py + static_cast<double>(dy);
                const int64_t cell = cx + static_cast<int64_t>(qy) * xs;
                if (kinds[cell] == 1 && counts[cell] < cap) candidates.emplace_back(0.0, qy);
            }
        };

        for (int64_t r = 1; r <= reach; ++r) {
            candidates.clear();
            const int64_t inner = r * r;
            const int64_t outer = (r + 1) * (r + 1) - 1;
            for (int64_t dx = std::max(-r, dx_first); dx <= std::min(r, dx_last); ++dx) {
                const int64_t rest_low = inner - dx * dx;
                const int64_t dy_high = floor_sqrt(outer - dx * dx);
                const int64_t dy_low = rest_low <= 0 ? 0 : ceil_sqrt(rest_low);
                if (dy_low > dy_high) continue;
                const double qx = px + static_cast<double>(dx);
                const auto cx = static_cast<int64_t>(qx);
                const size_t before = candidates.size();
                if (dy_low == 0) {
                    scan(cx, -dy_high, dy_high);
                } else {
                    scan(cx, -dy_high, -dy_low);
                    scan(cx, dy_low, dy_high);
                }
                for (size_t k = before; k < candidates.size(); ++k) candidates[k].first = qx;
            }
            if (!candidates.empty()) {
                const auto k = draws::integer(rng, 0, static_cast<int32_t>(candidates.size()) - 1);
                px = candidates[static_cast<size_t>(k)].first;
                py = candidates[static_cast<size_t>(k)].second;
                return true;
            }
        }
    }
    write_line("looked for too long");
    return false;
}

void SIMULATOR::removeColumn(MatrixXd& matrix, unsigned int column) {
    const auto rows = static_cast<unsigned int>(matrix.rows());
    const auto last = static_cast<unsigned int>(matrix.cols() - 1);
    if (column < last) {
        for (unsigned int c = column; c < last; ++c) matrix.col(c) = matrix.col(c + 1);
    }
    matrix.conservativeResize(rows, last);
}

void SIMULATOR::rebuild_derived() {}
