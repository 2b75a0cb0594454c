#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "simulator/draws.hpp"
#include "simulator/simulator.hpp"

namespace {

/// A position as the matrix library prints a row: default stream format, both padded to one width.
std::string position_row(double px, double py) {
    std::ostringstream a;
    std::ostringstream b;
    a << px;
    b << py;
    const std::string sa = a.str();
    const std::string sb = b.str();
    const size_t width = sa.size() > sb.size() ? sa.size() : sb.size();
    return std::string(width - sa.size(), ' ') + sa + " " + std::string(width - sb.size(), ' ') + sb;
}

}  // namespace

void SIMULATOR::step() {
    // A first reset that failed leaves nothing to advance: no particles, counts, wind or current.
    if (!initiated || !has_episode) throw std::runtime_error("Environment not initiated!");
    transport_sweep();
    emission_phase();
    step_count += 1;
}

void SIMULATOR::transport_sweep() {
    const double wx = kw * wind_speed(0);
    const double wy = kw * wind_speed(1);
    for (int32_t i = 0; i < contamination_position.cols(); ++i) {
        const double ox = contamination_position(0, i);
        const double oy = contamination_position(1, i);
        const auto cx = static_cast<int32_t>(ox);
        const auto cy = static_cast<int32_t>(oy);

        const draws::Offset s = draws::offset(rng, gamma);
        const double cux = kc * v(cy, cx);
        const double cuy = kc * u(cy, cx);
        const double nx = ((cux + wx) * dt + s.s0) + ox;
        const double ny = ((cuy + wy) * dt + s.s1) + oy;

        int32_t ncx = 0;
        int32_t ncy = 0;
        if (!cell_of(nx, ny, ncx, ncy)) {
            density(cx, cy) -= 1;
            if (density(cx, cy) < 0) {
                std::cout << "something weird happened, erased particle where should be none, move out at "
                          << step_count << position_row(ox, oy) << std::endl;
            }
            removeColumn(contamination_position, static_cast<unsigned int>(i));
            continue;
        }
        if (map->value(ncx, ncy) != 1) continue;

        density(cx, cy) -= 1;
        if (density(cx, cy) < 0) {
            std::cout << "something weird happened, erased particle where should be none, move in at "
                      << step_count << "  " << position_row(ox, oy) << std::endl;
            density(cx, cy) = 0;
        }
        VectorXd target(2);
        target << nx, ny;
        if (density(ncx, ncy) >= max_contamination_value) target = get_closest_neighbourgh(target);
        contamination_position(0, i) = target(0);
        contamination_position(1, i) = target(1);
        int32_t tx = 0;
        int32_t ty = 0;
        cell_of(target(0), target(1), tx, ty);
        density(tx, ty) += 1;
    }
}
