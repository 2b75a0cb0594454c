#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <Eigen/Dense>

#include "map/map.hpp"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

/// One contamination simulation over one sea map: its parameters, generator and episode state.
class SIMULATOR {
public:
    double dt;
    double kw;
    double kc;
    double gamma;
    double flow;
    int32_t number_of_sources;
    int32_t max_contamination_value;
    int32_t source_fuel;
    int32_t random_seed;
    float emission_credit = 0.0f;
    bool initiated = false;
    int32_t step_count = 0;
    double kernel_sigma = 1.0;
    double kernel[5][5] = {};
    double kernel_sum = 0.0;
    std::unique_ptr<MAP> map;
    std::unique_ptr<std::random_device> entropy_source;
    std::mt19937 rng;
    bool triangular;
    double current_scale = 1.0;
    double current_exponent = 1.2;

    MatrixXi source_points;
    MatrixXd contamination_position;
    MatrixXi density;
    MatrixXi x;
    MatrixXi y;
    MatrixXd v;
    MatrixXd u;
    VectorXd wind_speed;

    SIMULATOR(std::string path, double dt, double kw, double kc, double gamma, double flow,
              int number_of_sources, int max_contamination_value, int source_fuel, int random_seed,
              bool triangular);
    SIMULATOR(MatrixXi base_matrix, double dt, double kw, double kc, double gamma, double flow,
              int number_of_sources, int max_contamination_value, int source_fuel, int random_seed,
              bool triangular);
    ~SIMULATOR();

    SIMULATOR(const SIMULATOR&) = delete;
    SIMULATOR& operator=(const SIMULATOR&) = delete;

    void reset(int seed, MatrixXi source_points_pos);
    void step();
    MatrixXd get_normalized_density(bool gaussian) const;
    VectorXd get_closest_neighbourgh(VectorXd position);
    void removeColumn(MatrixXd& matrix, unsigned int column);

private:
    /// True once a reset has set up particles, counts, wind and current (a failed first reset does not).
    bool has_episode = false;

    void construct(std::unique_ptr<MAP> built_map);
    void seed_generator();
    void build_grids();
    void build_kernel();

    void place_sources(const MatrixXi& given);
    void build_triangular_current();
    void build_random_current();

    void transport_sweep();
    void emission_phase();
    void release_from(Eigen::Index source);

    /// Cell of a position by truncation toward zero; false when it lies outside the map.
    bool cell_of(double px, double py, int32_t& cx, int32_t& cy) const {
        // NaN fails both comparisons; anything beyond the 32-bit range is outside too.
        if (!(px > -2147483649.0 && px < 2147483648.0)) return false;
        if (!(py > -2147483649.0 && py < 2147483648.0)) return false;
        cx = static_cast<int32_t>(px);
        cy = static_cast<int32_t>(py);
        return cx >= 0 && cx <= map->x_size - 1 && cy >= 0 && cy <= map->y_size - 1;
    }
};
