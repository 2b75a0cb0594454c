#include "simulator/simulator.hpp"

MatrixXd SIMULATOR::get_normalized_density(bool gaussian) const {
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    MatrixXd out = MatrixXd::Zero(xs, ys);
    // Before the first reset there are no counts yet: the grid is empty water.
    if (density.rows() != xs || density.cols() != ys) return out;
    const double cap = static_cast<double>(max_contamination_value);

    if (!gaussian) {
        for (const auto& cell : map->visitable) {
            out(cell.first, cell.second) = static_cast<double>(density(cell.first, cell.second)) / cap;
        }
        return out;
    }

    for (const auto& cell : map->visitable) {
        const int32_t cx = cell.first;
        const int32_t cy = cell.second;
        double divisor = kernel_sum;
        double value = 0.0;
        // The window is 2 <= i <= x_size - 3 but 2 <= j <= y_size - 2; excluded weights leave the
        // divisor one at a time and terms are summed in loop order, so the rounding is fixed.
        for (int a = 0; a < 5; ++a) {
            const int32_t i = cx - 2 + a;
            if (i < 2 || i > xs - 3) {
                for (int b = 0; b < 5; ++b) divisor -= kernel[a][b];
                continue;
            }
            for (int b = 0; b < 5; ++b) {
                const int32_t j = cy - 2 + b;
                if (j < 2 || j > ys - 2 || map->value(i, j) == 0) {
                    divisor -= kernel[a][b];
                } else {
                    value += (static_cast<double>(density(i, j)) * kernel[a][b]) / cap;
                }
            }
        }
        out(cx, cy) = value / divisor;
    }
    return out;
}
