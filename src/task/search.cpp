/*
 * Runs search episodes for many environments kept side by side in flat arrays, `env` picking the
 * slice to work on. Both `start` and `step` go through the same chain: `read_density` fetches the
 * simulator's field into `truth`, `sense` looks at it through the drones' windows and updates the
 * beliefs, then `observe` and `write_info` copy results out. The order matters, since `sense`
 * needs the cell list just built and `observe` the windows and block sums `sense` leaves. `error`
 * survives from one call to the next, so that a step can be rewarded for lowering it.
 */
#include "task/search.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace task {

namespace {

// A NaN fails both comparisons and comes out as NaN.
double clip01(double value) { return std::min(std::max(value, 0.0), 1.0); }

}  // namespace

// A lone drone counts as shared whatever the caller asked, because its own map is already the
// team's. `owners` is computed from the member `shared`, so `shared` must stay declared before it
// in the class.
Search::Search(Settings settings_, Layout layout_, std::int32_t envs_, std::int32_t drones_, bool shared_)
    : settings(std::move(settings_)),
      layout(std::move(layout_)),
      envs(envs_),
      drones(drones_),
      shared(shared_ || drones_ == 1),
      owners(shared ? 1 : drones_) {
    const auto b = static_cast<std::size_t>(envs);
    const auto n = static_cast<std::size_t>(drones);
    const auto o = static_cast<std::size_t>(owners);
    const auto w = static_cast<std::size_t>(settings.window());
    pos.assign(b * n * 2, 0);
    t.assign(b, 0);
    belief.assign(b * o * area(), 0.0);
    seen_at.assign(b * o * area(), never);
    // When shared, these two stay empty, so team data must be reached through `team_belief_of` and
    // `team_seen_at_of`, which fall back to the single owner's map.
    if (!shared) {
        team_belief.assign(b * area(), 0.0);
        team_seen_at.assign(b * area(), never);
    }
    detected_at.assign(b * area(), never);
    error.assign(b, 0.0);
    coverage.assign(b, 0.0);
    local.assign(b * n * 4 * w * w, 0.0f);
    belief_sums.assign(b * o * blocks(), 0.0);
    visited_sums.assign(b * o * blocks(), 0.0);
    truth.assign(b * area(), 0.0);
    believed_bits.assign(b * bit_words(), 0);
    scratch.resize(b);
}

// Updates `truth` sparsely: it undoes the cells written last time and writes the new ones, so the
// cost follows the number of cells read rather than the map's area. It also leaves in `wet` the
// ascending row-major list that `sense` sums over.
void Search::read_density(std::size_t env, const SIMULATOR& sim) {
    Scratch& mine = scratch[env];
    double* dense = truth.data() + env * area();
    const auto xs = static_cast<Eigen::Index>(layout.xs);
    const auto ys = static_cast<std::size_t>(layout.ys);
    // Must run before `written` is resized for the new read, or old densities would linger in
    // `truth`. It also clears what the previous episode left, which is why `start` does not reset
    // `truth` itself.
    for (const std::size_t at : mine.written) dense[at] = 0.0;
    sim.smoothed_cells(mine.cells, mine.values);
    mine.written.resize(mine.cells.size());
    mine.wet_row.resize(mine.cells.size());
    // One entry longer than the rows: row x is counted at x + 1, so the running sum below turns
    // entry x into the first slot of row x.
    mine.per_row.assign(static_cast<std::size_t>(layout.xs) + 1, 0);
    // The cells come column by column (y outer, x inner, ascending), so y grows as the index passes
    // whole columns.
    std::size_t y = 0;
    Eigen::Index column_start = 0;
    std::size_t wet = 0;
    for (std::size_t k = 0; k < mine.cells.size(); ++k) {
        const Eigen::Index cell = mine.cells[k];
        // A loop rather than a single test, because whole columns may hold no cell. With xs = 5,
        // index 12 moves column_start to 10 and y to 2, leaving x = 2 and the row-major index 2 *
        // ys + 2.
        while (cell >= column_start + xs) {
            column_start += xs;
            ++y;
        }
        const auto x = static_cast<std::size_t>(cell - column_start);
        const std::size_t at = x * ys + y;
        dense[at] = mine.values[k];
        mine.written[k] = at;
        // A listed cell may still hold 0. It stays in `written` but is kept out of `wet`.
        if (mine.values[k] != 0.0) {
            mine.wet_row[wet++] = x;
            ++mine.per_row[x + 1];
        }
    }
    // Row-major order of the cells whose value is not 0: counted per row, then placed row by row; a
    // row's cells arrive in ascending y, so each row stays in order.
    for (std::size_t x = 1; x < mine.per_row.size(); ++x) mine.per_row[x] += mine.per_row[x - 1];
    mine.wet.resize(wet);
    // per_row[x] now serves as the next free slot of row x. If the wet cells arrive in rows 2, 0,
    // 2, the starts are 0, 1, 1 and the cells land in slots 1, 0, 2. `w` advances on nonzero
    // values only, matching how `wet_row` was filled.
    for (std::size_t k = 0, w = 0; k < mine.cells.size(); ++k) {
        if (mine.values[k] != 0.0) mine.wet[mine.per_row[mine.wet_row[w++]]++] = mine.written[k];
    }
}

// With a shared map there is one owner per environment, so its map starts at env * area() just as
// a team map would.
double* Search::team_belief_of(std::size_t env) {
    return shared ? belief.data() + env * area() : team_belief.data() + env * area();
}

std::int64_t* Search::team_seen_at_of(std::size_t env) {
    return shared ? seen_at.data() + env * area() : team_seen_at.data() + env * area();
}

// `error`, `coverage` and `local` need no reset here because `sense` overwrites this environment's
// part of them in full. The reward and end flags in `out` are left untouched.
void Search::start(std::size_t env, const SIMULATOR& sim, const std::int64_t* start_cells, const Outputs& out) {
    const auto n = static_cast<std::size_t>(drones);
    const std::size_t maps = static_cast<std::size_t>(owners) * area();
    std::copy(start_cells, start_cells + 2 * n, pos.begin() + static_cast<std::ptrdiff_t>(env * n * 2));
    t[env] = 0;
    std::fill_n(belief.begin() + static_cast<std::ptrdiff_t>(env * maps), maps, 0.0);
    std::fill_n(seen_at.begin() + static_cast<std::ptrdiff_t>(env * maps), maps, never);
    const std::size_t sums = static_cast<std::size_t>(owners) * blocks();
    std::fill_n(belief_sums.begin() + static_cast<std::ptrdiff_t>(env * sums), sums, 0.0);
    std::fill_n(visited_sums.begin() + static_cast<std::ptrdiff_t>(env * sums), sums, 0.0);
    if (!shared) {
        std::fill_n(team_belief.begin() + static_cast<std::ptrdiff_t>(env * area()), area(), 0.0);
        std::fill_n(team_seen_at.begin() + static_cast<std::ptrdiff_t>(env * area()), area(), never);
    }
    std::fill_n(detected_at.begin() + static_cast<std::ptrdiff_t>(env * area()), area(), never);
    // The bits mirror the team's belief, so they are emptied together with it.
    std::fill_n(believed_bits.begin() + static_cast<std::ptrdiff_t>(env * bit_words()), bit_words(), 0);
    read_density(env, sim);
    sense(env);
    observe(env, out);
    write_info(env, static_cast<std::int64_t>(sim.contamination_position.cols()), out);
}

// The order is fixed: drones move, the clock advances, the simulator runs, and only then do the
// drones look, so they see the field as it is after the move. Actions index `moves` without a
// check here.
void Search::step(std::size_t env, SIMULATOR& sim, const std::int64_t* actions, const Outputs& out) {
    const auto n = static_cast<std::size_t>(drones);
    std::int64_t* cells = pos.data() + env * n * 2;
    std::vector<bool> refused(n, false);
    for (std::size_t d = 0; d < n; ++d) {
        const auto action = static_cast<std::size_t>(actions[d]);
        const std::int64_t tx = cells[2 * d] + settings.moves[2 * action] * settings.drone_speed;
        const std::int64_t ty = cells[2 * d + 1] + settings.moves[2 * action + 1] * settings.drone_speed;
        // A move is judged by its end cell alone and refused whole: at x = xs - 1, a diagonal step
        // with dx = 1 leaves y unchanged too. Land does not block a move.
        if (tx >= 0 && tx < layout.xs && ty >= 0 && ty < layout.ys) {
            cells[2 * d] = tx;
            cells[2 * d + 1] = ty;
        } else {
            refused[d] = true;
        }
    }
    // Advanced before the look, so what `sense` sees is stamped with the new step number; the look
    // made by `start` has number 0.
    t[env] += 1;
    for (std::int32_t s = 0; s < settings.sim_steps; ++s) sim.step();
    // Saved now because `sense` overwrites error[env].
    const double error_before = error[env];
    read_density(env, sim);
    const std::int64_t found = sense(env);

    const auto window_area = static_cast<double>(settings.window() * settings.window());
    double gain = 0.0;
    switch (settings.reward) {
        // `found` counts for the whole team, so several drones can push this above 1. With radius
        // 3 the window has 49 cells, and 7 finds give 7 / 49, about 0.143.
        case Reward::detect: gain = static_cast<double>(found) / window_area; break;
        case Reward::coverage: gain = coverage[env]; break;
        // Positive when the team's map came closer to the truth, negative when the field changed
        // faster than the looks could follow.
        case Reward::map_error: gain = (error_before - error[env]) / window_area; break;
    }
    gain -= settings.step_cost;
    // The gain is common to all drones, while the penalties are each drone's own. Collisions
    // compare final cells, so two drones that swap places do not collide, and a refused drone that
    // stayed put still can.
    for (std::size_t d = 0; d < n; ++d) {
        bool collided = false;
        for (std::size_t e = 0; e < n && !collided; ++e) {
            collided = e != d && cells[2 * e] == cells[2 * d] && cells[2 * e + 1] == cells[2 * d + 1];
        }
        // a penalty not owed subtracts +0.0, which leaves the reward's bits as they are
        const double off = settings.off_map_penalty * (refused[d] ? 1.0 : 0.0);
        const double crowd = settings.collision_penalty * (collided ? 1.0 : 0.0);
        out.reward[env * n + d] = (gain - off) - crowd;
    }
    const auto alive = static_cast<std::int64_t>(sim.contamination_position.cols());
    // Both conditions are needed: with fuel left, an empty map may still receive new particles.
    out.terminated[env] = alive == 0 && sim.source_fuel <= 0;
    // `t` was already advanced, so a limit of 200 truncates on the 200th step. Both end flags can
    // be set by the same step.
    out.truncated[env] = t[env] >= settings.limit;
    observe(env, out);
    write_info(env, alive, out);
}

// Works in two phases: it first fills all windows from the old beliefs, then writes this look into
// them. After that it recomputes coverage and error from the updated team map.
std::int64_t Search::sense(std::size_t env) {
    const std::int32_t xs = layout.xs;
    const std::int32_t ys = layout.ys;
    const std::int32_t r = settings.sensor_radius;
    const std::int32_t w = settings.window();
    const auto n = static_cast<std::size_t>(drones);
    const auto ww = static_cast<std::size_t>(w) * static_cast<std::size_t>(w);
    const std::int64_t now = t[env];
    const std::int64_t revisit = settings.revisit_after;
    const std::size_t maps = area();
    const std::int64_t* cells = pos.data() + env * n * 2;
    const double* dense = truth.data() + env * maps;
    const auto value_at = [&](std::int64_t x, std::int64_t y) { return dense[x * ys + y]; };

    // The window of every drone, read before anything of this look is written.
    struct Seen {
        std::int64_t owner;
        std::int64_t x;
        std::int64_t y;
        double value;
    };
    std::vector<Seen> seen;
    seen.reserve(n * ww);
    // Writing while reading would go wrong with a shared map: a second drone over the same cell
    // would find age 0 instead of the age before this look.
    for (std::size_t d = 0; d < n; ++d) {
        const std::int64_t owner = shared ? 0 : static_cast<std::int64_t>(d);
        const std::int64_t* owner_seen = seen_at.data() + (env * static_cast<std::size_t>(owners) + static_cast<std::size_t>(owner)) * maps;
        float* view = local.data() + (env * n + d) * 4 * ww;
        for (std::int32_t i = 0; i < w; ++i) {
            const std::int64_t x = cells[2 * d] + i - r;
            const bool x_in = x >= 0 && x < xs;
            // Clamped so that the lookup of `before` stays inside the map for window cells beyond
            // the edge; what it reads there is discarded.
            const std::int64_t xc = std::min<std::int64_t>(std::max<std::int64_t>(x, 0), xs - 1);
            for (std::int32_t j = 0; j < w; ++j) {
                const std::int64_t y = cells[2 * d + 1] + j - r;
                const bool inside = x_in && y >= 0 && y < ys;
                const std::int64_t yc = std::min<std::int64_t>(std::max<std::int64_t>(y, 0), ys - 1);
                const std::size_t at = static_cast<std::size_t>(i * w + j);
                const double value = inside ? value_at(xc, yc) : 0.0;
                const std::int64_t before = owner_seen[static_cast<std::size_t>(xc * ys + yc)];
                // Runs from 0 to 1: with revisit_after = 20, a cell seen 5 steps ago gives 0.25.
                // For a cell never seen the difference is huge and the cap makes it 1.
                // `revisit_after` must not be 0.
                const double age = static_cast<double>(std::min(now - before, revisit)) / static_cast<double>(revisit);
                // Four channels follow one another, each w * w long: clipped density, land,
                // off-map and age. A cell off the map reads 0, 0, 1, 1.
                view[at] = static_cast<float>(clip01(value));
                view[ww + at] = inside && layout.water[static_cast<std::size_t>(xc * ys + yc)] == 0 ? 1.0f : 0.0f;
                view[2 * ww + at] = inside ? 0.0f : 1.0f;
                view[3 * ww + at] = inside ? static_cast<float>(age) : 1.0f;
                // Keeps the raw value, not the clipped one, so beliefs and error work on the true
                // density.
                if (inside) seen.push_back({owner, xc, yc, value});
            }
        }
    }

    // The team's look counts each cell once however many drones see it; one drone's window holds
    // each cell once and in ascending order already.
    std::vector<std::size_t> order(seen.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    const auto cell_of = [&](const Seen& s) { return static_cast<std::size_t>(s.x * ys + s.y); };
    std::vector<std::size_t> team = order;
    if (n > 1) {
        // Sorting indices brings repeated sightings of a cell together so that `unique` can drop
        // them, and leaves `seen` and `order` untouched for the per-owner updates.
        std::stable_sort(team.begin(), team.end(), [&](std::size_t a, std::size_t b) { return cell_of(seen[a]) < cell_of(seen[b]); });
        team.erase(std::unique(team.begin(), team.end(), [&](std::size_t a, std::size_t b) { return cell_of(seen[a]) == cell_of(seen[b]); }),
                   team.end());
    }
    std::int64_t found = 0;
    std::int64_t* detected = detected_at.data() + env * maps;
    for (const std::size_t k : team) {
        if (seen[k].value <= settings.threshold) continue;
        std::int64_t& last = detected[cell_of(seen[k])];
        // `last` moves on at every sighting above the threshold, so a cell under watch never pays
        // again. With revisit_after = 20, a cell seen at steps 5 and 24 counts once, and next
        // counts at step 44 if not seen in between.
        if (now - last >= revisit) ++found;
        last = now;
    }

    // The beliefs remember what was seen and when; their block sums follow, added in the reference's
    // order: one owner's cells once each, in ascending order when the drones share one map.
    const std::vector<std::size_t>& once = (n > 1 && owners == 1) ? team : order;
    const std::size_t sums = blocks();
    for (const std::size_t k : once) {
        const Seen& s = seen[k];
        const std::size_t owner_map = (env * static_cast<std::size_t>(owners) + static_cast<std::size_t>(s.owner));
        const std::size_t cell = owner_map * maps + cell_of(s);
        const std::size_t block = owner_map * sums +
                                  static_cast<std::size_t>(layout.cell_x[static_cast<std::size_t>(s.x)]) * static_cast<std::size_t>(layout.uy) +
                                  static_cast<std::size_t>(layout.cell_y[static_cast<std::size_t>(s.y)]);
        // Adjusts the block sum by the change alone, so it must run before the belief is
        // overwritten. Going from 0.2 to 1.5 adds 0.8, while the belief stores 1.5.
        belief_sums[block] += clip01(s.value) - clip01(belief[cell]);
        // Counts a cell on its owner's first sighting in the episode, which is why `seen_at` is
        // updated only afterwards.
        visited_sums[block] += seen_at[cell] == never ? 1.0 : 0.0;
        belief[cell] = s.value;
        seen_at[cell] = now;
    }
    std::uint64_t* believed_words = believed_bits.data() + env * bit_words();
    const auto mark = [&](std::size_t cell, double value) {
        const std::uint64_t bit = std::uint64_t{1} << (cell & 63);
        // A value of 0 clears the bit, so cells found dry again leave the scan below. Cell 70 is
        // bit 6 of word 1.
        believed_words[cell >> 6] = value != 0.0 ? believed_words[cell >> 6] | bit : believed_words[cell >> 6] & ~bit;
    };
    if (shared) {
        for (const std::size_t k : once) mark(cell_of(seen[k]), seen[k].value);
    } else {
        // (drones that saw a cell saw the same value, so the order of these writes does not matter)
        for (const std::size_t k : order) {
            const Seen& s = seen[k];
            team_belief[env * maps + cell_of(s)] = s.value;
            team_seen_at[env * maps + cell_of(s)] = now;
            mark(cell_of(s), s.value);
        }
    }

    // Coverage and belief error over the map, each a sum in row-major cell order.
    const double* believed = team_belief_of(env);
    const std::int64_t* team_seen = team_seen_at_of(env);
    double recent = 0.0;
    std::int64_t dirty = 0;
    double wet_error = 0.0;
    for (const std::size_t cell : scratch[env].wet) {
        const double value = dense[cell];
        if (value > settings.threshold) {
            ++dirty;
            // Counts contaminated cells the team saw less than `revisit_after` steps ago. The
            // team's times already include this look, so cells in view count.
            recent += now - team_seen[cell] < revisit ? 1.0 : 0.0;
        }
        wet_error += std::fabs(believed[cell] - value);
    }
    // the cells believed not 0, in ascending order as a scan of the map meets them
    double dry_error = 0.0;
    for (std::size_t w = 0; w < bit_words(); ++w) {
        // Each round drops the lowest set bit, so cells come in ascending order, and the loop ends
        // before `__builtin_ctzll` could get 0, for which it is undefined.
        for (std::uint64_t bits = believed_words[w]; bits != 0; bits &= bits - 1) {
            const std::size_t cell = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            // Wet cells were summed above, so only dry ones count here. Their truth is 0, so the
            // error is the belief itself, given densities that are not negative.
            if (dense[cell] == 0.0) dry_error += believed[cell];
        }
    }
    // With no contaminated cell the divisor becomes 1 and coverage is 0.
    coverage[env] = recent / static_cast<double>(std::max<std::int64_t>(dirty, 1));
    error[env] = wet_error + dry_error;
    return found;
}

// Builds the global view from the block sums `sense` keeps up to date, so its cost depends on G
// and not on the map's area.
void Search::observe(std::size_t env, const Outputs& out) const {
    const auto n = static_cast<std::size_t>(drones);
    const auto ww = static_cast<std::size_t>(settings.window()) * static_cast<std::size_t>(settings.window());
    const auto g = static_cast<std::size_t>(layout.g);
    const std::size_t gg = g * g;
    std::copy_n(local.data() + env * n * 4 * ww, n * 4 * ww, out.local + env * n * 4 * ww);
    const std::int64_t* cells = pos.data() + env * n * 2;
    // At least 1, so a map one cell wide does not divide by zero. With xs = 101, x = 50 becomes
    // 0.5.
    const double x_scale = static_cast<double>(std::max(layout.xs - 1, 1));
    const double y_scale = static_cast<double>(std::max(layout.ys - 1, 1));
    // With a horizon of 200, step 50 leaves 0.75. Past the horizon, which may be shorter than
    // `limit`, the clip holds it at 0.
    const double left = clip01(static_cast<double>(settings.horizon - t[env]) / static_cast<double>(settings.horizon));
    for (std::size_t d = 0; d < n; ++d) {
        const std::size_t owner_map = env * static_cast<std::size_t>(owners) + (shared ? 0 : d);
        const double* sums = belief_sums.data() + owner_map * blocks();
        const double* visits = visited_sums.data() + owner_map * blocks();
        float* picture = out.global + (env * n + d) * 3 * gg;
        for (std::size_t a = 0; a < g; ++a) {
            for (std::size_t b = 0; b < g; ++b) {
                // Several output rows or columns may map to the same distinct block, whose sum is
                // stored once and read for each of them.
                const std::size_t block = static_cast<std::size_t>(layout.of_x[a]) * static_cast<std::size_t>(layout.uy) +
                                          static_cast<std::size_t>(layout.of_y[b]);
                const double size = layout.block_size[a * g + b];
                // The mean clipped belief over the block's cells. The clip also absorbs rounding
                // that the running sums gather over an episode.
                picture[a * g + b] = static_cast<float>(clip01(sums[block] / size));
                picture[gg + a * g + b] = static_cast<float>(clip01(visits[block] / size));
                picture[2 * gg + a * g + b] = static_cast<float>(clip01(layout.land[a * g + b]));
            }
        }
        float* agent = out.agent + (env * n + d) * 3;
        agent[0] = static_cast<float>(static_cast<double>(cells[2 * d]) / x_scale);
        agent[1] = static_cast<float>(static_cast<double>(cells[2 * d + 1]) / y_scale);
        agent[2] = static_cast<float>(left);
    }
}

void Search::write_info(std::size_t env, std::int64_t alive, const Outputs& out) const {
    out.coverage[env] = coverage[env];
    // The summed error becomes a mean per water cell here; error[env] itself stays a sum for the
    // reward in `step`. `water_cells` must not be 0.
    out.belief_error[env] = error[env] / layout.water_cells;
    out.alive[env] = alive;
}

}  // namespace task
