#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "simulator/diagnostics.hpp"
#include "simulator/draws.hpp"
#include "simulator/simulator.hpp"

namespace {

/// Largest s with s * s <= n.
int64_t floor_sqrt(int64_t n) {
    auto s = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
    while (s * s > n) --s;
    while ((s + 1) * (s + 1) <= n) ++s;
    return s;
}

/// Smallest s with s * s >= n (n >= 0).
int64_t ceil_sqrt(int64_t n) {
    const int64_t s = floor_sqrt(n);
    return s * s == n ? s : s + 1;
}

/// The cell coordinate of p + d, truncated toward zero as the cell rule says.
int64_t cell_at(double p, int64_t d) { return static_cast<int64_t>(p + static_cast<double>(d)); }

/// The offsets d (within [-reach, reach]) for which the cell of p + d lies in [low, high]. The cell
/// grows monotonically with d, so they form one interval; empty when first > last.
void offsets_onto(double p, int64_t low, int64_t high, int64_t reach, int64_t& first, int64_t& last) {
    first = std::max<int64_t>(-reach, static_cast<int64_t>(std::floor(static_cast<double>(low) - p)) - 2);
    while (first <= reach && cell_at(p, first) < low) ++first;
    last = std::min<int64_t>(reach, static_cast<int64_t>(std::floor(static_cast<double>(high) - p)) + 2);
    while (last >= first && cell_at(p, last) > high) --last;
}


/// Rings searched cell by cell before the search starts to skip rings: near rings are cheap to scan,
/// and a crowded sea finds room in them most of the time.
constexpr int64_t near_rings = 4;

/// Distance from c to the nearest and to the farthest of the integers low .. high.
int64_t nearest(int64_t c, int64_t low, int64_t high) { return c < low ? low - c : (c > high ? c - high : 0); }
int64_t farthest(int64_t c, int64_t low, int64_t high) { return std::max(std::abs(c - low), std::abs(c - high)); }

}  // namespace

VectorXd SIMULATOR::get_closest_neighbourgh(VectorXd position) {
    double px = position(0);
    double py = position(1);
    relocate(px, py);
    VectorXd found(2);
    found << px, py;
    return found;
}

bool SIMULATOR::relocate(double& px, double& py) {
    // Rings are the offsets whose truncated Euclidean length is r, scanned with dx outer and dy inner,
    // both ascending; (3, 3) lies in ring 4. A ring is scanned only where it can reach a free cell:
    // inside the box around the water, in blocks of the free-cell index that have room, and only rings
    // that pass through such a block at all; with no free cell anywhere the search gives up at once.
    // The candidates, their order and therefore the draw are those of a scan over every offset of
    // every ring.
    const int64_t limit = map->x_size / 3 + map->y_size / 3;
    const bool counted = density.rows() == map->x_size && density.cols() == map->y_size;
    // NaN fails these tests; a position beyond the 32-bit range has no cell to search around
    const bool placed = px > -2147483649.0 && px < 2147483648.0 && py > -2147483649.0 && py < 2147483648.0;
    if (limit >= 1 && counted && placed && free_total > 0 && parts->water_x_min <= parts->water_x_max) {
        int64_t dx_first = 0, dx_last = -1, dy_first = 0, dy_last = -1;
        offsets_onto(px, parts->water_x_min, parts->water_x_max, limit, dx_first, dx_last);
        offsets_onto(py, parts->water_y_min, parts->water_y_max, limit, dy_first, dy_last);
        int64_t reach = 0;
        if (dx_first <= dx_last && dy_first <= dy_last) {
            const int64_t dx_far = std::max(std::abs(dx_first), std::abs(dx_last));
            const int64_t dy_far = std::max(std::abs(dy_first), std::abs(dy_last));
            reach = std::min<int64_t>(limit, floor_sqrt(dx_far * dx_far + dy_far * dy_far));
        }
        int64_t shells_done = -1;
        for (int64_t r = 1; r <= reach; ++r) {
            if (r > near_rings) {
                r = next_ring_with_room(px, py, r, reach, shells_done);
                if (r > reach) break;
            }
            candidates.clear();
            scan_ring(px, py, r, dx_first, dx_last, dy_first, dy_last);
            if (!candidates.empty()) {
                const auto k = draws::integer(rng, 0, static_cast<int32_t>(candidates.size()) - 1);
                px = candidates[static_cast<size_t>(k)].first;
                py = candidates[static_cast<size_t>(k)].second;
                return true;
            }
        }
    }
    report(Event::no_free_cell, "looked for too long");
    return false;
}

void SIMULATOR::scan_ring(double px, double py, int64_t r, int64_t dx_first, int64_t dx_last,
                          int64_t dy_first, int64_t dy_last) {
    const int32_t* counts = density.data();
    const uint8_t* kinds = parts->cell_kind.data();
    const int32_t* room = block_free.data();
    const int64_t xs = map->x_size;
    const int64_t stride = blocks_x;
    const int32_t cap = max_contamination_value;

    // One column of the ring: offsets dy_from .. dy_to at the cell column cx. Every cell lies in the
    // box around the water (so in the map); a block without room is passed over in one go.
    const auto scan = [&](double qx, int64_t cx, int64_t dy_from, int64_t dy_to) {
        dy_from = std::max(dy_from, dy_first);
        dy_to = std::min(dy_to, dy_last);
        const int64_t block_column = cx >> block_shift;
        for (int64_t dy = dy_from; dy <= dy_to; ++dy) {
            const double qy = py + static_cast<double>(dy);
            const auto cy = static_cast<int64_t>(qy);
            if (room[block_column + (cy >> block_shift) * stride] == 0) {
                // go on at the first offset whose cell lies in the next block down the column; each
                // further offset moves the cell by at most one, so a short rest stays in this block
                const int64_t next_row = ((cy >> block_shift) + 1) << block_shift;
                if (cy + (dy_to - dy) < next_row) return;
                int64_t skip = std::max(dy + 1, static_cast<int64_t>(std::ceil(static_cast<double>(next_row) - py)) - 1);
                while (skip <= dy_to && cell_at(py, skip) < next_row) ++skip;
                dy = skip - 1;
                continue;
            }
            const int64_t cell = cx + cy * xs;
            if (kinds[cell] == 1 && counts[cell] < cap) candidates.emplace_back(qx, qy);
        }
    };

    const int64_t inner = r * r;
    const int64_t outer = (r + 1) * (r + 1) - 1;
    for (int64_t dx = std::max(-r, dx_first); dx <= std::min(r, dx_last); ++dx) {
        const int64_t rest_low = inner - dx * dx;
        const int64_t dy_high = floor_sqrt(outer - dx * dx);
        const int64_t dy_low = rest_low <= 0 ? 0 : ceil_sqrt(rest_low);
        if (dy_low > dy_high) continue;
        const double qx = px + static_cast<double>(dx);
        const auto cx = static_cast<int64_t>(qx);
        if (dy_low == 0) {
            scan(qx, cx, -dy_high, dy_high);
        } else {
            scan(qx, cx, -dy_high, -dy_low);
            scan(qx, cx, dy_low, dy_high);
        }
    }
}

int64_t SIMULATOR::next_ring_with_room(double px, double py, int64_t from, int64_t reach, int64_t& shells_done) {
    // Blocks are met in square shells of growing distance around the block of p's cell (clamped into
    // the map): a block in shell k >= 2 lies at least (k - 1) * side cells from p's cell in x or in y,
    // and an offset reaches a cell no nearer than the cell's distance from p's truncated coordinates
    // (nor more than one farther), so no cell of it lies in a ring below (k - 1) * side. Shells are
    // opened only as far as the rings about to be scanned need.
    const int64_t side = int64_t{1} << block_shift;
    const auto tx = static_cast<int64_t>(px);
    const auto ty = static_cast<int64_t>(py);
    const int64_t bx0 = std::clamp<int64_t>(tx, 0, map->x_size - 1) >> block_shift;
    const int64_t by0 = std::clamp<int64_t>(ty, 0, map->y_size - 1) >> block_shift;
    const int64_t bx_low = parts->water_x_min >> block_shift, bx_high = parts->water_x_max >> block_shift;
    const int64_t by_low = parts->water_y_min >> block_shift, by_high = parts->water_y_max >> block_shift;
    const int64_t last_shell = std::max({bx0 - bx_low, bx_high - bx0, by0 - by_low, by_high - by0});
    const auto lowest_ring = [side](int64_t k) { return k <= 1 ? int64_t{1} : (k - 1) * side; };
    if (shells_done < 0) reachable.clear();

    const auto examine = [&](int64_t bx, int64_t by) {
        if (block_free[static_cast<size_t>(bx + by * blocks_x)] == 0) return;
        const int64_t x0 = bx << block_shift, x1 = std::min<int64_t>(x0 + side - 1, map->x_size - 1);
        const int64_t y0 = by << block_shift, y1 = std::min<int64_t>(y0 + side - 1, map->y_size - 1);
        const int64_t near_x = nearest(tx, x0, x1), near_y = nearest(ty, y0, y1);
        const int64_t far_x = farthest(tx, x0, x1) + 1, far_y = farthest(ty, y0, y1) + 1;
        const int64_t low = floor_sqrt(near_x * near_x + near_y * near_y);
        if (low <= reach) reachable.push_back({low, floor_sqrt(far_x * far_x + far_y * far_y)});
    };
    const auto open_shells = [&](int64_t ring) {
        while (shells_done < last_shell && lowest_ring(shells_done + 1) <= ring) {
            const int64_t k = ++shells_done;
            const int64_t left = std::max(bx0 - k, bx_low), right = std::min(bx0 + k, bx_high);
            for (const int64_t by : {by0 - k, by0 + k}) {
                if (by < by_low || by > by_high) continue;
                for (int64_t bx = left; bx <= right; ++bx) examine(bx, by);
                if (k == 0) break;
            }
            const int64_t top = std::max(by0 - k + 1, by_low), bottom = std::min(by0 + k - 1, by_high);
            for (const int64_t bx : {bx0 - k, bx0 + k}) {
                if (k == 0 || bx < bx_low || bx > bx_high) continue;
                for (int64_t by = top; by <= bottom; ++by) examine(bx, by);
            }
        }
    };

    for (;;) {
        // blocks whose rings have all been passed drop out; the nearest ring of the others is next
        int64_t next = reach + 1;
        size_t kept = 0;
        for (const Reach& block : reachable) {
            if (block.high < from) continue;
            reachable[kept++] = block;
            next = std::min(next, std::max(block.low, from));
        }
        reachable.resize(kept);
        const int64_t wanted = std::min(next, reach);
        if (shells_done >= last_shell || lowest_ring(shells_done + 1) > wanted) return next;
        open_shells(wanted);
    }
}

void SIMULATOR::removeColumn(MatrixXd& matrix, unsigned int column) {
    const auto rows = static_cast<unsigned int>(matrix.rows());
    const auto last = static_cast<unsigned int>(matrix.cols() - 1);
    if (column < last) {
        for (unsigned int c = column; c < last; ++c) matrix.col(c) = matrix.col(c + 1);
    }
    matrix.conservativeResize(rows, last);
}

void SIMULATOR::rebuild_derived() {
    build_terms();
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    const int32_t side = int32_t{1} << block_shift;
    blocks_x = (xs + side - 1) >> block_shift;
    blocks_y = (ys + side - 1) >> block_shift;
    block_free.assign(static_cast<size_t>(blocks_x) * static_cast<size_t>(blocks_y), 0);
    block_occupied.assign(block_free.size(), 0);
    free_total = 0;
    // Before the first reset there are no counts: every cell counts 0.
    const bool counted = density.rows() == xs && density.cols() == ys;
    if (!counted) {
        clear_derived();
        return;
    }
    // Row by row: a pass the compiler vectorises marks each cell free (water below the cap) and
    // occupied (a count other than 0) in one byte each, then each block's run of eight bytes is summed
    // at once (bytes of 0 or 1 in one word, summed by a multiply into the top byte).
    const int32_t cap = max_contamination_value;
    const uint8_t* kinds = parts->cell_kind.data();
    const int32_t* counts = density.data();
    const size_t padded = static_cast<size_t>(blocks_x) << block_shift;
    std::vector<uint8_t> free_marks(padded, 0), occupied_marks(padded, 0);
    static_assert(block_shift == 3, "a block's run of marks is one 64-bit word");
    for (int32_t cy = 0; cy < ys; ++cy) {
        const size_t row = static_cast<size_t>(cy) * static_cast<size_t>(xs);
        for (int32_t cx = 0; cx < xs; ++cx) {
            const int32_t count = counts[row + static_cast<size_t>(cx)];
            free_marks[static_cast<size_t>(cx)] =
                static_cast<uint8_t>((kinds[row + static_cast<size_t>(cx)] == 1) & (count < cap));
            occupied_marks[static_cast<size_t>(cx)] = static_cast<uint8_t>(count != 0);
        }
        const size_t block_row = static_cast<size_t>(cy >> block_shift) * static_cast<size_t>(blocks_x);
        for (int32_t bx = 0; bx < blocks_x; ++bx) {
            uint64_t free_word;
            uint64_t occupied_word;
            std::memcpy(&free_word, free_marks.data() + (static_cast<size_t>(bx) << block_shift), 8);
            std::memcpy(&occupied_word, occupied_marks.data() + (static_cast<size_t>(bx) << block_shift), 8);
            const auto free_cells = static_cast<int32_t>((free_word * 0x0101010101010101ULL) >> 56);
            const auto occupied = static_cast<int32_t>((occupied_word * 0x0101010101010101ULL) >> 56);
            block_free[block_row + static_cast<size_t>(bx)] += free_cells;
            block_occupied[block_row + static_cast<size_t>(bx)] =
                static_cast<int16_t>(block_occupied[block_row + static_cast<size_t>(bx)] + occupied);
            free_total += free_cells;
        }
    }
}

void SIMULATOR::clear_derived() {
    // Every count is 0: a block has room for each of its water cells exactly when the cap is positive.
    if (max_contamination_value > 0) {
        block_free = parts->water_in_block;
        free_total = static_cast<int64_t>(map->visitable.size());
    } else {
        std::fill(block_free.begin(), block_free.end(), 0);
        free_total = 0;
    }
    std::fill(block_occupied.begin(), block_occupied.end(), int16_t{0});
}
