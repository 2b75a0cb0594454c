#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "map/map.hpp"
#include "simulator/draws.hpp"
#include "simulator/mt19937_block.hpp"
#include "simulator/particles.hpp"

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
    /// The one generator of every draw: std::mt19937's sequence, drawn in blocks.
    MT19937Block rng;
    bool triangular;
    double current_scale = 1.0;
    double current_exponent = 1.2;

    MatrixXi source_points;
    Particles contamination_position;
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

    /// Recomputes everything kept alongside `density` to speed up the step; called after the counts
    /// have been written from outside the step (a restored snapshot).
    void rebuild_derived();

    /// Serialises the calls made on one object from several threads; the simulation itself never takes it.
    std::mutex call_lock;

    /// Snapshots read and write the whole state, the private part included.
    friend class SnapshotAccess;

private:
    /// True once a reset has set up particles, counts, wind and current (a failed first reset does not).
    bool has_episode = false;

    /// Cell kinds in the layout of `density` (index x + y * x_size): 0 land (value 0), 1 water, 2 any other value.
    std::vector<uint8_t> cell_kind;
    /// The smallest box of cells holding every water cell; empty when the map has no water.
    int32_t water_x_min = 0, water_x_max = -1, water_y_min = 0, water_y_max = -1;
    /// Reused between searches so that relocating a particle allocates nothing.
    std::vector<std::pair<double, double>> candidates;

    void construct(std::unique_ptr<MAP> built_map);
    void index_cells();
    void seed_generator();
    void build_grids();
    void build_kernel();

    void place_sources(const MatrixXi& given);
    void build_triangular_current();
    void build_random_current();

    void transport_sweep();
    void emission_phase();
    void release_from(Eigen::Index source);
    /// Moves (px, py) to a free water cell of the nearest ring that holds one; false when it gives up.
    bool relocate(double& px, double& py);

    Eigen::Index cell_index(int32_t cx, int32_t cy) const {
        return static_cast<Eigen::Index>(cx) + static_cast<Eigen::Index>(cy) * map->x_size;
    }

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
