#pragma once

// The drone search task stepped natively: moves, the look at the smoothed density, the belief maps,
// the rewards and the observation of many environments, each over its own simulator. It follows the
// task's readable NumPy reference (kalvora_tools/rl/tracker.py) rule for rule, and every sum adds its
// terms in the order the reference does, so both give the same bits.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulator/simulator.hpp"

namespace task {

enum class Reward : std::int32_t { detect = 0, coverage = 1, map_error = 2 };

/// A cell never seen is this many steps old: far below any step number, and still exact in int64.
constexpr std::int64_t never = -(std::int64_t{1} << 40);

struct Settings {
    std::int32_t sensor_radius = 3;
    std::int32_t drone_speed = 1;
    std::int32_t revisit_after = 20;
    std::int32_t horizon = 200;   ///< what the time-left channel counts down
    std::int32_t limit = 200;     ///< steps after which an episode is truncated
    std::int32_t sim_steps = 1;   ///< simulator steps per action
    Reward reward = Reward::detect;
    double threshold = 0.02;
    double step_cost = 0.001;
    double off_map_penalty = 0.05;
    double collision_penalty = 0.05;
    std::vector<std::int64_t> moves;  ///< (actions, 2): dx, dy of each action

    std::int32_t window() const { return 2 * sensor_radius + 1; }
    std::int32_t actions() const { return static_cast<std::int32_t>(moves.size() / 2); }
};

/// The map as the task sees it, and the G x G global view's blocks (see tracker.Blocks).
struct Layout {
    std::int32_t xs = 0;
    std::int32_t ys = 0;
    std::int32_t g = 0;
    std::vector<std::uint8_t> water;     ///< (xs, ys) row-major: 1 water
    std::vector<std::int32_t> cell_x;    ///< (xs,) distinct block of each row
    std::vector<std::int32_t> cell_y;    ///< (ys,)
    std::vector<std::int32_t> of_x;      ///< (g,) distinct block of each output row
    std::vector<std::int32_t> of_y;      ///< (g,)
    std::int32_t ux = 0;                 ///< distinct blocks along x
    std::int32_t uy = 0;                 ///< and along y
    std::vector<double> block_size;      ///< (g, g) cells in each output block
    std::vector<double> land;            ///< (g, g) fraction of land in each output block
    double water_cells = 0.0;
};

/// Where a step writes its results: NumPy buffers of every environment, environment-major.
struct Outputs {
    float* local = nullptr;         ///< (B, N, 4, W, W)
    float* global = nullptr;        ///< (B, N, 3, G, G)
    float* agent = nullptr;         ///< (B, N, 3)
    double* reward = nullptr;       ///< (B, N)
    bool* terminated = nullptr;     ///< (B,)
    bool* truncated = nullptr;      ///< (B,)
    double* coverage = nullptr;     ///< (B,)
    double* belief_error = nullptr; ///< (B,)
    std::int64_t* alive = nullptr;  ///< (B,)
};

/// The state of B environments with N drones each; `shared` gives each environment one belief map for
/// all its drones, otherwise each drone keeps its own and the team's is kept beside them.
class Search {
public:
    Search(Settings settings, Layout layout, std::int32_t envs, std::int32_t drones, bool shared);

    /// Starts environment `env`'s episode: drones (N, 2) at their cells, nothing seen, then a first look
    /// at the simulator, which has just been reset.
    void start(std::size_t env, const SIMULATOR& sim, const std::int64_t* drones, const Outputs& out);
    /// One action of every drone of `env` (N,): moves, `sim_steps` simulator steps, a look, rewards
    /// and the episode's end. The actions were checked.
    void step(std::size_t env, SIMULATOR& sim, const std::int64_t* actions, const Outputs& out);

    const Settings settings;
    const Layout layout;
    const std::int32_t envs;
    const std::int32_t drones;
    const bool shared;
    const std::int32_t owners;

    // The state, kept for the readers of the Python side (rendering, the swarm's state, tests).
    std::vector<std::int64_t> pos;          ///< (B, N, 2)
    std::vector<std::int64_t> t;            ///< (B,)
    std::vector<double> belief;             ///< (B, owners, X, Y)
    std::vector<std::int64_t> seen_at;      ///< (B, owners, X, Y)
    std::vector<double> team_belief;        ///< (B, X, Y), unused when shared (the belief is the team's)
    std::vector<std::int64_t> team_seen_at; ///< (B, X, Y), likewise
    std::vector<std::int64_t> detected_at;  ///< (B, X, Y)
    std::vector<double> error;              ///< (B,) sum of |belief - truth| over the map
    std::vector<double> coverage;           ///< (B,)
    std::vector<float> local;               ///< (B, N, 4, W, W)
    std::vector<double> belief_sums;        ///< (B, owners, ux, uy)
    std::vector<double> visited_sums;       ///< (B, owners, ux, uy)
    std::vector<double> truth;              ///< (B, X, Y) the smoothed density of the last look, row-major
    /// (B, ceil(X Y / 64)) bit c of each environment's words: the team's belief at row-major cell c is not 0
    std::vector<std::uint64_t> believed_bits;

    double* team_belief_of(std::size_t env);
    std::int64_t* team_seen_at_of(std::size_t env);

private:
    /// Reads the smoothed density of `env`'s simulator where it is not 0 into `truth`.
    void read_density(std::size_t env, const SIMULATOR& sim);
    /// The look of every drone of `env` at `truth`; returns the contaminated cells the team sees for
    /// the first time in `revisit_after` steps.
    std::int64_t sense(std::size_t env);
    void observe(std::size_t env, const Outputs& out) const;
    void write_info(std::size_t env, std::int64_t alive, const Outputs& out) const;

    /// Per environment: the cells of the last density read (column-major indices) and their values,
    /// where they lie in `truth` (row-major indices), and those whose value is not 0 (row-major
    /// indices, ascending); `wet_row` and `per_row` hold the latter's rows and their count per row
    /// while they are put in order.
    struct Scratch {
        std::vector<Eigen::Index> cells;
        std::vector<double> values;
        std::vector<std::size_t> written;
        std::vector<std::size_t> wet;
        std::vector<std::size_t> wet_row;
        std::vector<std::size_t> per_row;
    };
    std::vector<Scratch> scratch;

    std::size_t area() const { return static_cast<std::size_t>(layout.xs) * static_cast<std::size_t>(layout.ys); }
    std::size_t bit_words() const { return (area() + 63) / 64; }
    std::size_t blocks() const { return static_cast<std::size_t>(layout.ux) * static_cast<std::size_t>(layout.uy); }
};

}  // namespace task
