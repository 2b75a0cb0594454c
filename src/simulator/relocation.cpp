#include <cmath>
#include <iostream>
#include <vector>

#include "simulator/draws.hpp"
#include "simulator/simulator.hpp"

VectorXd SIMULATOR::get_closest_neighbourgh(VectorXd position) {
    const double px = position(0);
    const double py = position(1);
    const int32_t limit = map->x_size / 3 + map->y_size / 3;
    std::vector<std::pair<double, double>> candidates;
    for (int32_t r = 1; r <= limit; ++r) {
        candidates.clear();
        for (int32_t dx = -r; dx <= r; ++dx) {
            for (int32_t dy = -r; dy <= r; ++dy) {
                // Rings follow the truncated Euclidean distance, so (3, 3) lies in ring 4.
                if (static_cast<int32_t>(std::sqrt(static_cast<double>(dx * dx + dy * dy))) != r) continue;
                const double qx = px + static_cast<double>(dx);
                const double qy = py + static_cast<double>(dy);
                int32_t cx = 0;
                int32_t cy = 0;
                if (!cell_of(qx, qy, cx, cy)) continue;
                if (map->value(cx, cy) != 1 || density(cx, cy) >= max_contamination_value) continue;
                candidates.emplace_back(qx, qy);
            }
        }
        if (!candidates.empty()) {
            const auto k = draws::integer(rng, 0, static_cast<int32_t>(candidates.size()) - 1);
            VectorXd found(2);
            found << candidates[static_cast<size_t>(k)].first, candidates[static_cast<size_t>(k)].second;
            return found;
        }
    }
    std::cout << "looked for too long" << std::endl;
    return position;
}

void SIMULATOR::removeColumn(MatrixXd& matrix, unsigned int column) {
    const auto rows = static_cast<unsigned int>(matrix.rows());
    const auto last = static_cast<unsigned int>(matrix.cols() - 1);
    if (column < last) {
        for (unsigned int c = column; c < last; ++c) matrix.col(c) = matrix.col(c + 1);
    }
    matrix.conservativeResize(rows, last);
}
