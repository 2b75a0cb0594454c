#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "simulator/diagnostics.hpp"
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

/// How many particles ahead the sweep asks the memory for the cells it will read.
constexpr Eigen::Index prefetch_distance = 16;

void SIMULATOR::step() {
    // A first reset that failed leaves nothing to advance: no particles, counts, wind or current.
    if (!initiated || !has_episode) throw std::runtime_error("Environment not initiated!");
    transport_sweep();
    emission_phase();
    // The count stops at its largest value instead of wrapping to a negative one; a snapshot taken
    // there restores like any other.
    if (step_count < std::numeric_limits<int32_t>::max()) step_count += 1;
}

void SIMULATOR::set_stranding(bool on) {
    stranding = on;
    if (!on) {
        stranded.clear();
        stranded.shrink_to_fit();
        first_stranding.resize(0, 0);
        return;
    }
    stranded.assign(static_cast<size_t>(contamination_position.cols()), 0);
    if (has_episode) first_stranding.setConstant(map->x_size, map->y_size, -1);
}

void SIMULATOR::adopt_appended(Eigen::Index count) {
    particles_released += count;
    if (stranding) stranded.resize(static_cast<size_t>(contamination_position.cols()), 0);
}

void SIMULATOR::transport_sweep() {
    if (stranding) {
        sweep<true>();
    } else {
        sweep<false>();
    }
}

template <bool strands>
void SIMULATOR::sweep() {
    const double wx = kw * wind_speed(0);
    const double wy = kw * wind_speed(1);
    const int32_t cap = max_contamination_value;
    const Eigen::Index rows = v.rows();
    const double* vs = v.data();
    const double* us = u.data();
    int32_t* counts = density.data();
    const uint8_t* kinds = parts->cell_kind.data();

    // One pass that compacts in place. A particle that leaves the map is dropped, and the particle
    // right after it is kept where it is for this step: it takes the leaver's column, which the sweep
    // has already passed. This is the order that removing the column and moving on would give.
    const Eigen::Index n = contamination_position.cols();
    double* pos = contamination_position.data();
    // A stranded particle keeps its flag through the compaction: flags[kept] follows pos[kept].
    uint8_t* flags = nullptr;
    int32_t* first = nullptr;
    if constexpr (strands) {
        stranded.resize(static_cast<size_t>(n), 0);
        if (first_stranding.rows() != map->x_size || first_stranding.cols() != map->y_size) {
            first_stranding.setConstant(map->x_size, map->y_size, -1);
        }
        flags = stranded.data();
        first = first_stranding.data();
    }
    [[maybe_unused]] const int32_t steps_done = step_count < std::numeric_limits<int32_t>::max() ? step_count + 1 : step_count;
    Eigen::Index kept = 0;
    bool hold_next = false;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double ox = pos[2 * i];
        const double oy = pos[2 * i + 1];
        if constexpr (strands) {
            // A stranded particle stays put and draws nothing.
            if (hold_next || flags[i] != 0) {
                hold_next = false;
                pos[2 * kept] = ox;
                pos[2 * kept + 1] = oy;
                flags[kept] = flags[i];
                ++kept;
                continue;
            }
        } else {
            if (hold_next) {
                hold_next = false;
                pos[2 * kept] = ox;
                pos[2 * kept + 1] = oy;
                ++kept;
                continue;
            }
        }
        if (i + prefetch_distance < n) {
            // The cells a few particles on are known already: ask for their current and counts early.
            const auto px = static_cast<int32_t>(pos[2 * (i + prefetch_distance)]);
            const auto py = static_cast<int32_t>(pos[2 * (i + prefetch_distance) + 1]);
            const Eigen::Index ahead_field = static_cast<Eigen::Index>(py) + static_cast<Eigen::Index>(px) * rows;
            const Eigen::Index ahead_cell = cell_index(px, py);
            __builtin_prefetch(vs + ahead_field);
            __builtin_prefetch(us + ahead_field);
            __builtin_prefetch(counts + ahead_cell);
            __builtin_prefetch(kinds + ahead_cell);
        }
        const auto cx = static_cast<int32_t>(ox);
        const auto cy = static_cast<int32_t>(oy);
        const Eigen::Index old_cell = cell_index(cx, cy);
        const Eigen::Index field = static_cast<Eigen::Index>(cy) + static_cast<Eigen::Index>(cx) * rows;

        const draws::Offset s = draws::offset(rng, gamma);
        const double cux = kc * vs[field];
        const double cuy = kc * us[field];
        double nx = ((cux + wx) * dt + s.s0) + ox;
        double ny = ((cuy + wy) * dt + s.s1) + oy;

        int32_t ncx = 0;
        int32_t ncy = 0;
        if (!cell_of(nx, ny, ncx, ncy)) {
            const int32_t leaving = counts[old_cell];
            counts[old_cell] = leaving - 1;
            recount(cx, cy, leaving, leaving - 1);
            if (counts[old_cell] < 0) {
                report(Event::negative_count, "something weird happened, erased particle where should be none, move out at " +
                           std::to_string(step_count) + position_row(ox, oy));
            }
            particles_gone += 1;
            hold_next = true;
            continue;
        }
        Eigen::Index target = cell_index(ncx, ncy);
        if (kinds[target] != 1) {
            pos[2 * kept] = ox;
            pos[2 * kept + 1] = oy;
            if constexpr (strands) {
                flags[kept] = 1;
                if (first[old_cell] < 0) first[old_cell] = steps_done;
            }
            ++kept;
            continue;
        }

        const int32_t leaving = counts[old_cell];
        counts[old_cell] = leaving - 1;
        if (counts[old_cell] < 0) {
            report(Event::negative_count, "something weird happened, erased particle where should be none, move in at " +
                       std::to_string(step_count) + "  " + position_row(ox, oy));
            counts[old_cell] = 0;
        }
        recount(cx, cy, leaving, counts[old_cell]);
        if (counts[target] >= cap && relocate(nx, ny)) {
            cell_of(nx, ny, ncx, ncy);
            target = cell_index(ncx, ncy);
        }
        pos[2 * kept] = nx;
        pos[2 * kept + 1] = ny;
        if constexpr (strands) flags[kept] = 0;
        ++kept;
        const int32_t arriving = counts[target];
        counts[target] = arriving + 1;
        recount(ncx, ncy, arriving, arriving + 1);
    }
    contamination_position.truncate(kept);
    if constexpr (strands) stranded.resize(static_cast<size_t>(kept));
}

