#include <stdexcept>
#include <string>

#include "simulator/simulator.hpp"

Eigen::Index SIMULATOR::add_particles(const double* xy, Eigen::Index n, bool replace) {
    if (!initiated || !has_episode) throw std::runtime_error("Environment not initiated!");
    // Every position is checked before the first is added, so a refused call changes nothing.
    for (Eigen::Index k = 0; k < n; ++k) {
        int32_t cx = 0;
        int32_t cy = 0;
        if (!cell_of(xy[2 * k], xy[2 * k + 1], cx, cy) || xy[2 * k] < 0.0 || xy[2 * k + 1] < 0.0) {
            throw std::invalid_argument("particle " + std::to_string(k) + " lies outside the map");
        }
        if (parts->cell_kind[static_cast<size_t>(cell_index(cx, cy))] != 1) {
            throw std::invalid_argument("particle " + std::to_string(k) + " lies on land (cell " + std::to_string(cx) +
                                        "," + std::to_string(cy) + ")");
        }
    }
    if (replace) {
        contamination_position.truncate(0);
        density.setZero();
        clear_derived();
        // the particles replaced were never part of the run: its counts start again from these
        particles_released = 0;
        particles_gone = 0;
        stranded.clear();
    }
    for (Eigen::Index k = 0; k < n; ++k) {
        double px = xy[2 * k];
        double py = xy[2 * k + 1];
        int32_t cx = 0;
        int32_t cy = 0;
        cell_of(px, py, cx, cy);
        // a cell at the cap sends the particle on to a free cell, as an emitted one would be
        if (density(cx, cy) >= max_contamination_value && relocate(px, py)) cell_of(px, py, cx, cy);
        contamination_position.append(px, py);
        const int32_t arriving = density(cx, cy);
        density(cx, cy) = arriving + 1;
        recount(cx, cy, arriving, arriving + 1);
    }
    // counted as released, and afloat while stranding is on
    adopt_appended(n);
    return n;
}
