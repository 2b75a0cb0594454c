#include <iostream>

#include "simulator/diagnostics.hpp"
#include "simulator/draws.hpp"
#include "simulator/simulator.hpp"

namespace {

/// Spawns outside the map in a row, with nothing else able to end a source's release loop, after which it stops.
constexpr int32_t max_idle_attempts = 1 << 16;

}  // namespace

void SIMULATOR::emission_phase() {
    if (source_points.cols() == 0 || source_fuel <= 0) return;
    for (Eigen::Index j = 0; j < source_points.cols(); ++j) {
        if (source_fuel <= 0) continue;
        // The credit is shared by every source and kept in single precision, so runs repeat.
        emission_credit = static_cast<float>(static_cast<double>(emission_credit) + flow);
        int32_t idle = 0;
        while (static_cast<double>(emission_credit) * dt > 1.0 && source_fuel > 0) {
            const int32_t fuel_before = source_fuel;
            release_from(j);
            emission_credit = emission_credit - 1.0f;
            if (source_fuel != fuel_before) {
                idle = 0;
                continue;
            }
            // When spending credit cannot end the loop (a credit too large for one unit to change it,
            // or a dt that is not positive), only releases can, through the fuel. A long run of spawns
            // outside the map shows that none is coming: the source stops here instead of looping on.
            const bool credit_cannot_end = !(dt > 0.0) || emission_credit - 1.0f == emission_credit;
            if (credit_cannot_end && ++idle >= max_idle_attempts) break;
        }
    }
}

void SIMULATOR::release_from(Eigen::Index source) {
    const draws::Offset s = draws::offset(rng, gamma);
    const double sx = static_cast<double>(source_points(0, source));
    const double sy = static_cast<double>(source_points(1, source));
    double px = s.s0 + sx;
    double py = s.s1 + sy;

    int32_t cx = 0;
    int32_t cy = 0;
    if (!cell_of(px, py, cx, cy)) {
        report(Event::spawn_outside, "something really bad happened with simulator, particle spawned outside map");
        return;
    }
    // Only a spawn cell of exactly 0 falls back to the source; other non-water values keep the particle.
    if (parts->cell_kind[static_cast<size_t>(cell_index(cx, cy))] == 0) {
        px = sx;
        py = sy;
        cell_of(px, py, cx, cy);
    }
    if (density(cx, cy) >= max_contamination_value && relocate(px, py)) cell_of(px, py, cx, cy);
    contamination_position.append(px, py);
    particles_released += 1;
    if (stranding) stranded.push_back(0);
    const int32_t arriving = density(cx, cy);
    density(cx, cy) = arriving + 1;
    recount(cx, cy, arriving, arriving + 1);
    source_fuel -= 1;
}
