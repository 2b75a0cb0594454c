#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "map/map.hpp"
#include "simulator/diagnostics.hpp"
#include "simulator/draws.hpp"
#include "simulator/mt19937_block.hpp"
#include "simulator/particles.hpp"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

/// What a sea map alone gives a simulator: the map, the grids, the cell kinds, the water box and the
/// bitmaps. Built once and never changed after, so that every simulator of one map (its clones, the
/// simulators restored from its snapshots) holds the same one and a clone or restore copies none of it.
struct MapParts {
    /// Blocks of the free-cell index: squares of 2^block_shift cells a side.
    static constexpr int32_t block_shift = 3;

    explicit MapParts(MAP built);
    MapParts(const MapParts&) = delete;
    MapParts& operator=(const MapParts&) = delete;

    MAP map;
    /// The grids of the `x` and `y` views: y_size rows by x_size columns.
    MatrixXi x;
    MatrixXi y;
    /// Cell kinds in the layout of the counts (index x + y * x_size): 0 land (value 0), 1 water, 2 any other value.
    std::vector<uint8_t> cell_kind;
    /// The smallest box of cells holding every water cell; empty when the map has no water.
    int32_t water_x_min = 0, water_x_max = -1, water_y_min = 0, water_y_max = -1;
    /// Water cells per block of the free-cell index (x first): the room of each block while every
    /// count is 0 and the cap positive.
    std::vector<int32_t> water_in_block;
    /// Words of 64 cells per column of the bitmaps below (bit x of column y's words).
    size_t column_words = 0;
    /// The water cells, and the cells whose smoothed value takes all 25 neighbours (each inside the
    /// window and not land), so that its divisor is the kernel's sum.
    std::vector<uint64_t> water_bits;
    std::vector<uint64_t> whole_bits;

private:
    void index_cells();
    void build_grids();
    void index_bitmaps();
};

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
    /// The map of `parts` (null until a map is given).
    const MAP* map = nullptr;
    std::unique_ptr<std::random_device> entropy_source;
    /// The one generator of every draw: std::mt19937's sequence, drawn in blocks.
    MT19937Block rng;
    bool triangular;
    double current_scale = 1.0;
    double current_exponent = 1.2;

    MatrixXi source_points;
    Particles contamination_position;
    MatrixXi density;
    MatrixXd v;
    MatrixXd u;
    VectorXd wind_speed;

    /// Events reported on standard output since construction, per kind (indexed by Event).
    std::array<int64_t, event_kinds> events{};

    /// Particles put into the episode since its reset (one per source at the reset, each emitted one and
    /// each appended from outside), and those of them that have left over the map edge. The particles
    /// alive are the rest: released = alive + gone.
    int64_t particles_released = 0;
    int64_t particles_gone = 0;
    /// Whether a particle whose move is blocked by land strands: it stays where it struck and moves no
    /// more until the next reset, still counted in its cell. Off unless switched on from outside.
    bool stranding = false;
    /// While stranding is on, one flag per particle in the order of `contamination_position`: 1 once
    /// it has stranded. Empty while stranding is off.
    std::vector<uint8_t> stranded;
    /// While stranding is on, per cell (map layout) the steps done when a particle first stranded there,
    /// -1 where none has; empty while stranding is off or before the first reset.
    MatrixXi first_stranding;

    /// Switches stranding on or off. On: every particle alive is afloat. Off: the stranded state is
    /// dropped and stranded particles move again.
    void set_stranding(bool on);
    /// Counts `count` particles appended at the end of `contamination_position` from outside the simulator
    /// as released and, while stranding is on, gives each an afloat flag. Call it after every append.
    void adopt_appended(Eigen::Index count);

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
    /// The smoothed density of one cell, bit for bit what get_normalized_density(true) gives there,
    /// without computing the others (0.0 outside the map).
    double normalized_density_at(int32_t cx, int32_t cy) const;
    /// The cells at which get_normalized_density(true) computes a value, in ascending index order
    /// (x + y * x_size), and their values, bit for bit as it gives them: every other cell holds 0.0.
    void smoothed_cells(std::vector<Eigen::Index>& cells, std::vector<double>& values) const;
    /// get_normalized_density(gaussian) written into `out`, C-ordered [x, y] (x_size * y_size doubles),
    /// the same bits, without a matrix of its own.
    void normalized_density_into(bool gaussian, double* out) const;
    VectorXd get_closest_neighbourgh(VectorXd position);
    void removeColumn(MatrixXd& matrix, unsigned int column);

    /// Recomputes everything kept alongside `density` to speed up the step and the density output (the
    /// free-cell index, the occupied cells); call it after writing `density`, the particles or
    /// `max_contamination_value` from outside the simulator (a restored snapshot, a test).
    void rebuild_derived();

    /// Adds n particles at the positions xy (x0, y0, x1, y1, ... in cells) between two steps, each
    /// counted in its cell, and moved on to a free cell when its cell is at the cap, as an emitted one
    /// is. Positions off the map or on a cell that is not water are refused (std::invalid_argument)
    /// before anything changes. `replace` first removes every particle (the reset's one per source).
    /// Returns the particles added: the one way particles join a run from outside, so that whatever
    /// is kept per particle is extended here.
    Eigen::Index add_particles(const double* xy, Eigen::Index n, bool replace);

    /// The grids of the map: y_size rows by x_size columns of the cells' x and y.
    const MatrixXi& grid_x() const { return parts->x; }
    const MatrixXi& grid_y() const { return parts->y; }

    /// Whether cell (cx, cy), which must lie on the map, is water (its value exactly 1).
    bool water_at(int32_t cx, int32_t cy) const {
        return parts->cell_kind[static_cast<size_t>(cell_index(cx, cy))] == 1;
    }

    /// Writes an event's line and counts it.
    void report(Event kind, std::string line) {
        events[static_cast<size_t>(kind)] += 1;
        write_line(std::move(line));
    }

    /// Serialises the calls made on one object from several threads; the simulation itself never takes it.
    std::mutex call_lock;

    /// Snapshots read and write the whole state, the private part included.
    friend class SnapshotAccess;

private:
    /// A simulator with no map and nothing built, for a snapshot to fill in field by field; it prints
    /// nothing and reads nothing from the operating system.
    struct Blank {};
    explicit SIMULATOR(Blank);
    /// Builds what follows from `kernel_sigma` and the counts once a snapshot has set them.
    void build_restored();
    /// Takes what `from` built from its kernel and counts, instead of building it again: the rest of a
    /// clone, whose fields (and map) the snapshot's field table has taken.
    void copy_built(const SIMULATOR& from);
    /// Holds `given` as this simulator's map and what follows from it.
    void take_map(std::shared_ptr<const MapParts> given) {
        parts = std::move(given);
        map = parts ? &parts->map : nullptr;
    }

    /// True once a reset has set up particles, counts, wind and current (a failed first reset does not).
    bool has_episode = false;

    /// The map and what it alone gives, shared with the other simulators of that map.
    std::shared_ptr<const MapParts> parts;
    /// Reused between searches so that relocating a particle allocates nothing.
    std::vector<std::pair<double, double>> candidates;

    // Kept beside `density` and recomputed from it by rebuild_derived(); every change of a count
    // goes through recount() so that they stay in step with it.
    /// The free-cell index: the map is cut into square blocks of 2^block_shift cells a side, and each
    /// block keeps how many free cells (water, count below the cap) it holds.
    static constexpr int32_t block_shift = MapParts::block_shift;
    int32_t blocks_x = 0, blocks_y = 0;
    std::vector<int32_t> block_free;
    int64_t free_total = 0;
    /// How many cells of each block (same blocks) have a count other than 0: the density output passes
    /// over the blocks where none has.
    std::vector<int16_t> block_occupied;
    /// Terms of the smoothed density for the counts 0 .. term_counts - 1 and each kernel weight,
    /// (count * weight) / cap exactly as the sum takes them, for the cap they were made for.
    static constexpr int32_t term_counts = 32;
    std::vector<double> term_table;
    int32_t term_table_cap = 0;
    /// A free block met by a search, with the lowest and highest ring that can reach its cells.
    struct Reach {
        int64_t low, high;
    };
    std::vector<Reach> reachable;

    void construct(MAP built_map);
    /// The smoothed value of one cell from its 5 x 5 neighbourhood.
    double smoothed(int32_t cx, int32_t cy) const;
    void seed_generator();
    void build_kernel();
    /// Fills term_table for the current cap and kernel.
    void build_terms();

    void place_sources(const MatrixXi& given);
    void build_triangular_current();
    void build_random_current();

    void transport_sweep();
    /// The sweep with or without the stranded state: the second keeps a flag per particle beside it.
    template <bool strands>
    void sweep();
    void emission_phase();
    void release_from(Eigen::Index source);
    /// Moves (px, py) to a free water cell of the nearest ring that holds one; false when it gives up.
    bool relocate(double& px, double& py);
    /// Appends the free cells of ring r around (px, py) to `candidates`, in scan order.
    void scan_ring(double px, double py, int64_t r, int64_t dx_first, int64_t dx_last, int64_t dy_first,
                   int64_t dy_last);
    /// The first ring from `from` on that passes through a block with room; above `reach` when none does.
    int64_t next_ring_with_room(double px, double py, int64_t from, int64_t reach, int64_t& shells_done);

    /// Smoothed density of the cells x0 .. x0 + length - 1 (length <= 64) of column y, all of which
    /// take every neighbour: one accumulator per cell, each adding its 25 terms in the fixed order.
    void smooth_whole_run(double* target, int32_t x0, int32_t y, int32_t length) const;
    /// Sets the derived structures to what counts that are all 0 give.
    void clear_derived();
    /// Keeps the derived structures in step with one count going from `before` to `after`. It runs for
    /// every move, so it touches only the block's count of occupied cells unless the count crosses the cap.
    void recount(int32_t cx, int32_t cy, int32_t before, int32_t after) {
        const auto block = static_cast<size_t>((cx >> block_shift) + (cy >> block_shift) * blocks_x);
        block_occupied[block] = static_cast<int16_t>(block_occupied[block] + (after != 0) - (before != 0));
        const bool was_free = before < max_contamination_value;
        const bool is_free = after < max_contamination_value;
        if (was_free != is_free && parts->cell_kind[static_cast<size_t>(cell_index(cx, cy))] == 1) {
            const int32_t change = is_free ? 1 : -1;
            block_free[block] += change;
            free_total += change;
        }
    }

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
