#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>
#include <iostream>
#include <stdexcept>
#include <string>

#include "simulator/diagnostics.hpp"
#include "simulator/draws.hpp"
#include "simulator/simulator.hpp"

namespace {

/// A reset error is printed as one line, then raised with the same text.
[[noreturn]] void fail(const std::string& message) {
    write_line(message);
    throw std::runtime_error(message);
}

/// A refused source point: printed, counted and raised.
[[noreturn]] void refuse_source(SIMULATOR& simulator, const std::string& message) {
    simulator.report(Event::bad_source, message);
    throw std::runtime_error(message);
}

std::string format(const char* pattern, int a, int b) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, a, b);
    return buffer;
}

std::string format(const char* pattern, int a, int b, int c) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
    return buffer;
}

}  // namespace

void SIMULATOR::reset(int seed, MatrixXi source_points_pos) {
    if (seed != -1) {
        random_seed = seed;
        rng.seed(static_cast<uint32_t>(seed));
    }
    initiated = true;
    step_count = 0;

    // Everything that can fail happens before the first draw and the first write of an episode field.
    place_sources(source_points_pos);

    wind_speed.resize(2);
    wind_speed(0) = draws::real(rng, -1.0, 1.0);
    wind_speed(1) = draws::real(rng, -1.0, 1.0);

    contamination_position.assign(source_points.cast<double>());
    particles_released = contamination_position.cols();
    particles_gone = 0;
    if (stranding) stranded.assign(static_cast<size_t>(contamination_position.cols()), 0);

    if (triangular) {
        build_triangular_current();
    } else {
        build_random_current();
    }

    // Fields whose shape stays from one episode to the next are rewritten in place.
    if (density.rows() != map->x_size || density.cols() != map->y_size) density.resize(map->x_size, map->y_size);
    density.setZero();
    clear_derived();
    for (Eigen::Index k = 0; k < contamination_position.cols(); ++k) {
        const auto cx = static_cast<int32_t>(contamination_position(0, k));
        const auto cy = static_cast<int32_t>(contamination_position(1, k));
        const int32_t arriving = density(cx, cy);
        density(cx, cy) = arriving + 1;
        recount(cx, cy, arriving, arriving + 1);
    }
    if (stranding) first_stranding.setConstant(map->x_size, map->y_size, -1);
    has_episode = true;
}

void SIMULATOR::place_sources(const MatrixXi& given) {
    const auto rows = static_cast<int>(given.rows());
    const auto cols = static_cast<int>(given.cols());
    if (given.size() == 0) {
        if (number_of_sources <= 0) return;
        if (map->visitable.empty()) fail("no water cell to place the sources on");
        const auto last = static_cast<int32_t>(map->visitable.size() - 1);
        MatrixXi placed(2, number_of_sources);
        for (int32_t k = 0; k < number_of_sources; ++k) {
            const auto& cell = map->visitable[static_cast<size_t>(draws::integer(rng, 0, last))];
            placed(0, k) = cell.first;
            placed(1, k) = cell.second;
        }
        source_points = placed;
        return;
    }
    if (cols != number_of_sources || rows != 2) {
        refuse_source(*this, format("bad source points shape %dx%d when it should be %dx2", cols, rows, number_of_sources));
    }
    for (int k = 0; k < cols; ++k) {
        const int px = given(0, k);
        const int py = given(1, k);
        if (map->visitable.empty()) refuse_source(*this, format("bad source point position %d,%d is not visitable", px, py));
        if (px > map->x_size - 1 || py > map->y_size - 1) {
            refuse_source(*this, format("bad source point position %d,%d is out of bounds", px, py));
        }
        if (px < 0 || py < 0 || map->value(px, py) != 1) {
            refuse_source(*this, format("bad source point position %d,%d is not visitable", px, py));
        }
    }
    source_points = given;
}

void SIMULATOR::build_triangular_current() {
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    if (u.rows() != ys || u.cols() != xs) u.resize(ys, xs);
    if (v.rows() != ys || v.cols() != xs) v.resize(ys, xs);
    u.setZero();
    v.setZero();
    // Without a source 0 there is nothing to build the field around: it stays zero.
    if (number_of_sources <= 0 || source_points.cols() == 0) return;
    if (ys < 3 || xs < 3) return;
    const double sx = static_cast<double>(source_points(0, 0));
    const double sy = static_cast<double>(source_points(1, 0));
    // Sources lie on the map, so every distance is a whole number of cells below the larger side:
    // each power is taken once per distance.
    std::vector<double> power(static_cast<size_t>(std::max(xs, ys)) + 1, 0.0);
    for (size_t d = 1; d < power.size(); ++d) power[d] = std::pow(static_cast<double>(d), current_exponent);
    const auto power_of = [&power](double distance) { return power[static_cast<size_t>(distance)]; };
    for (int32_t row = 1; row <= ys - 2; ++row) {
        for (int32_t col = 1; col <= xs - 2; ++col) {
            const double dx = static_cast<double>(col) - sx;
            const double dy = static_cast<double>(row) - sy;
            if (dx == 0.0 && dy == 0.0) {
                const int32_t k1 = draws::integer(rng, -1, 1);
                u(row, col) = static_cast<double>(k1) * current_scale;
                const int32_t k2 = draws::integer(rng, -1, 1);
                v(row, col) = static_cast<double>(k2) * current_scale;
            } else if (std::fabs(dx) > std::fabs(dy)) {
                v(row, col) = (current_scale * dx) / power_of(std::fabs(dx));
            } else {
                u(row, col) = (current_scale * dy) / power_of(std::fabs(dy));
            }
        }
    }
}

void SIMULATOR::build_random_current() {
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    // a1 ranges over the y extent and a2 over the x extent, and each is subtracted from the other grid.
    const int32_t a1 = draws::integer(rng, 0, ys - 1);
    const int32_t a2 = draws::integer(rng, 0, xs - 1);
    const double r1 = draws::real(rng, 3.0, 100.0);
    const double r2 = draws::real(rng, 3.0, 100.0);
    const double r3 = draws::real(rng, 3.0, 100.0);
    const double r4 = draws::real(rng, 3.0, 100.0);

    // Two of the four frequencies are divided in x87 extended precision and then rounded to double.
    const long double pi_extended = 3.141592653589793238462643383279502884L;
    const double pi = 3.14159265358979323846;
    const double fa = static_cast<double>(pi_extended / static_cast<long double>(r1));
    const double fb = pi / r2;
    const double fc = static_cast<double>(pi_extended / static_cast<long double>(r3));
    const double fd = pi / r4;

    if (u.rows() != ys || u.cols() != xs) u.resize(ys, xs);
    if (v.rows() != ys || v.cols() != xs) v.resize(ys, xs);
    if (xs == 0 || ys == 0) return;
    // The x grid is constant down a column and the y grid along a row, so each sine and cosine of the
    // C maths library is taken once per column or row (never a vectorised version: its last bits differ).
    std::vector<double> sin_a(static_cast<size_t>(xs)), cos_c(static_cast<size_t>(xs));
    std::vector<double> cos_b(static_cast<size_t>(ys)), sin_d(static_cast<size_t>(ys));
    for (int32_t col = 0; col < xs; ++col) {
        const double d1 = static_cast<double>(parts->x(0, col) - a1);
        sin_a[static_cast<size_t>(col)] = std::sin(d1 * fa);
        cos_c[static_cast<size_t>(col)] = -std::cos(d1 * fc);
    }
    for (int32_t row = 0; row < ys; ++row) {
        const double d2 = static_cast<double>(parts->y(row, 0) - a2);
        cos_b[static_cast<size_t>(row)] = std::cos(d2 * fb);
        sin_d[static_cast<size_t>(row)] = std::sin(d2 * fd);
    }
    for (int32_t col = 0; col < xs; ++col) {
        const double ua = sin_a[static_cast<size_t>(col)];
        const double vc = cos_c[static_cast<size_t>(col)];
        double* ucol = u.data() + static_cast<Eigen::Index>(col) * ys;
        double* vcol = v.data() + static_cast<Eigen::Index>(col) * ys;
        for (int32_t row = 0; row < ys; ++row) {
            ucol[row] = ua * cos_b[static_cast<size_t>(row)];
            vcol[row] = vc * sin_d[static_cast<size_t>(row)];
        }
    }
}
