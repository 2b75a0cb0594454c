#include <algorithm>

#if defined(__AVX512F__) && defined(__AVX512VL__)
#include <immintrin.h>
#endif

#include "simulator/bits.hpp"
#include "simulator/simulator.hpp"

MatrixXd SIMULATOR::get_normalized_density(bool gaussian) const {
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    MatrixXd out = MatrixXd::Zero(xs, ys);
    // Before the first reset there are no counts yet: the grid is empty water.
    if (density.rows() != xs || density.cols() != ys) return out;
    const double cap = static_cast<double>(max_contamination_value);
    const int32_t* counts = density.data();
    const uint8_t* kinds = parts->cell_kind.data();
    double* values = out.data();

    const auto smooth = [this](int32_t cx, int32_t cy) { return smoothed(cx, cy); };

    // With a cap of 0 or below an empty cell's share is not +0.0 (0 / 0 is not a number): every water
    // cell is computed.
    if (max_contamination_value <= 0) {
        for (const auto& cell : map->visitable) {
            out(cell.first, cell.second) = gaussian ? smooth(cell.first, cell.second)
                                                    : static_cast<double>(density(cell.first, cell.second)) / cap;
        }
        return out;
    }

    // With a positive cap an empty cell's share is +0.0, which is what the output holds already and
    // which leaves any sum unchanged (a sum that starts at +0.0 never becomes -0.0). So only cells
    // whose count is not 0 matter, and the blocks of 8 x 8 cells without an occupied cell hold none: plainly, the water cells of the other blocks get their value;
    // smoothed, the water cells within two cells of such a block. The others stay +0.0, which is also
    // 0.0 divided by their (positive) divisor.
    const int32_t side = int32_t{1} << block_shift;
    if (!gaussian) {
        for (int32_t by = 0; by < blocks_y; ++by) {
            for (int32_t bx = 0; bx < blocks_x; ++bx) {
                if (block_occupied[static_cast<size_t>(bx + by * blocks_x)] == 0) continue;
                for (int32_t cy = by * side; cy < std::min(ys, (by + 1) * side); ++cy) {
                    for (int32_t cx = bx * side; cx < std::min(xs, (bx + 1) * side); ++cx) {
                        const Eigen::Index cell = cell_index(cx, cy);
                        if (kinds[cell] == 1) values[cell] = static_cast<double>(counts[cell]) / cap;
                    }
                }
            }
        }
        return out;
    }

    static_assert(block_shift >= 1 && block_shift <= 6, "a block spans 2 to 64 cells, a word holds whole blocks");
    const int32_t per_word = 64 >> block_shift;
    const size_t words = parts->column_words;
    for (int32_t cy = 0; cy < ys; ++cy) {
        // the columns within two of cy that lie in the window, and the rows of blocks holding them
        const int32_t j_low = std::max(2, cy - 2);
        const int32_t j_high = std::min(ys - 2, cy + 2);
        if (j_low > j_high) continue;
        const int32_t by_low = j_low >> block_shift;
        const int32_t by_high = j_high >> block_shift;
        const uint64_t* water = parts->water_bits.data() + static_cast<size_t>(cy) * words;
        const uint64_t* whole = parts->whole_bits.data() + static_cast<size_t>(cy) * words;
        // The cells of word w whose count is not 0 in any of those columns, read only from the
        // blocks that have an occupied cell.
        const auto sources = [&](size_t w) {
            uint64_t found = 0;
            for (int32_t k = 0; k < per_word; ++k) {
                const int32_t bx = static_cast<int32_t>(w) * per_word + k;
                if (bx >= blocks_x) break;
                const int32_t x0 = bx * side;
                const int32_t cells = std::min(side, xs - x0);
                const uint64_t all = cells == 64 ? ~uint64_t{0} : (uint64_t{1} << cells) - 1;
                for (int32_t by = by_low; by <= by_high; ++by) {
                    const int32_t occupied = block_occupied[static_cast<size_t>(bx + by * blocks_x)];
                    if (occupied == 0) continue;
                    const int32_t from = std::max(j_low, by * side);
                    const int32_t to = std::min(j_high, by * side + side - 1);
                    if (occupied == side * side) {
                        // every cell of the block is occupied: no need to read them
                        found |= all << (x0 - static_cast<int32_t>(w) * 64);
                        continue;
                    }
                    for (int32_t j = from; j <= to; ++j) {
                        const int32_t* column = counts + cell_index(x0, j);
                        uint64_t mask = 0;
                        for (int32_t c = 0; c < cells; ++c) mask |= static_cast<uint64_t>(column[c] != 0) << c;
                        found |= mask << (x0 - static_cast<int32_t>(w) * 64);
                    }
                }
            }
            return found;
        };
        uint64_t before = 0;
        uint64_t here = sources(0);
        for (size_t w = 0; w < words; ++w) {
            const uint64_t after = w + 1 < words ? sources(w + 1) : 0;
            // every cell within two in x of a source cell
            const uint64_t near = here | (here << 1) | (here << 2) | (here >> 1) | (here >> 2) | (before >> 63) |
                                  (before >> 62) | (after << 63) | (after << 62);
            before = here;
            here = after;
            const uint64_t wanted = near & water[w];
            for (uint64_t bits = wanted & ~whole[w]; bits != 0; bits &= bits - 1) {
                const auto cx = static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
                values[cell_index(cx, cy)] = smooth(cx, cy);
            }
            for (uint64_t bits = wanted & whole[w]; bits != 0;) {
                const int first = __builtin_ctzll(bits);
                const uint64_t rest = ~(bits >> first);
                const int length = rest == 0 ? 64 - first : __builtin_ctzll(rest);
                const int32_t x0 = static_cast<int32_t>(w * 64) + first;
                smooth_whole_run(values + cell_index(x0, cy), x0, cy, length);
                bits = length + first >= 64 ? 0 : bits & (~uint64_t{0} << (first + length));
            }
        }
    }
    return out;
}

void SIMULATOR::smooth_whole_run(double* target, int32_t x0, int32_t y, int32_t length) const {
    const int32_t* counts = density.data();
    double value[64];
    for (int32_t l = 0; l < length; ++l) value[l] = 0.0;

    // The terms come from the table when every count of the 5 x (length + 4) neighbourhood is in it.
    uint32_t largest = 0;
    for (int b = 0; b < 5; ++b) {
        const int32_t* row = counts + cell_index(x0 - 2, y - 2 + b);
        for (int32_t l = 0; l < length + 4; ++l) largest = std::max(largest, static_cast<uint32_t>(row[l]));
    }
    const bool tabled = term_table_cap == max_contamination_value && largest < static_cast<uint32_t>(term_counts);
#if defined(__AVX512F__) && defined(__AVX512VL__)
    // Counts below 16 (a sea at a cap of 15 or less): the 16 terms of one weight fit in two registers,
    // and one permutation looks up eight cells' terms at once.
    if (tabled && largest < 16) {
        const int32_t* centre = counts + cell_index(x0, y);
        Eigen::Index offsets[25];
        for (int ab = 0; ab < 25; ++ab) offsets[ab] = cell_index(ab / 5 - 2, ab % 5 - 2);
        const __m512d divisor = _mm512_set1_pd(kernel_sum);
        // four groups of eight cells at a time, so that four chains of additions run side by side
        for (int32_t l = 0; l < length; l += 32) {
            __mmask8 lanes[4];
            __m512d sum[4];
            for (int g = 0; g < 4; ++g) {
                const int32_t left = length - l - 8 * g;
                lanes[g] = static_cast<__mmask8>(left >= 8 ? 0xffu : (left <= 0 ? 0u : (1u << left) - 1u));
                sum[g] = _mm512_setzero_pd();
            }
            for (int ab = 0; ab < 25; ++ab) {
                const double* terms = term_table.data() + ab * term_counts;
                const __m512d low = _mm512_loadu_pd(terms);
                const __m512d high = _mm512_loadu_pd(terms + 8);
                const int32_t* row = centre + offsets[ab] + l;
                for (int g = 0; g < 4; ++g) {
                    const __m256i count = _mm256_maskz_loadu_epi32(lanes[g], row + 8 * g);
                    const __m512i index = _mm512_maskz_cvtepu32_epi64(0xff, count);
                    sum[g] = _mm512_add_pd(sum[g], _mm512_permutex2var_pd(low, index, high));
                }
            }
            for (int g = 0; g < 4; ++g) _mm512_mask_storeu_pd(target + l + 8 * g, lanes[g], _mm512_div_pd(sum[g], divisor));
        }
        return;
    }
#endif
    if (tabled) {
        for (int a = 0; a < 5; ++a) {
            for (int b = 0; b < 5; ++b) {
                const double* terms = term_table.data() + (a * 5 + b) * term_counts;
                const int32_t* row = counts + cell_index(x0 - 2 + a, y - 2 + b);
                for (int32_t l = 0; l < length; ++l) value[l] += terms[row[l]];
            }
        }
    } else {
        const double cap = static_cast<double>(max_contamination_value);
        for (int a = 0; a < 5; ++a) {
            for (int b = 0; b < 5; ++b) {
                const double weight = kernel[a][b];
                const int32_t* row = counts + cell_index(x0 - 2 + a, y - 2 + b);
                for (int32_t l = 0; l < length; ++l) value[l] += (static_cast<double>(row[l]) * weight) / cap;
            }
        }
    }
    // nothing was left out, so the divisor is the whole kernel_sum
    for (int32_t l = 0; l < length; ++l) target[l] = value[l] / kernel_sum;
}

double SIMULATOR::smoothed(int32_t cx, int32_t cy) const {
    // The window is 2 <= i <= x_size - 3 but 2 <= j <= y_size - 2; excluded weights leave the divisor
    // one at a time and terms are summed in loop order, so the rounding is fixed.
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    const double cap = static_cast<double>(max_contamination_value);
    const int32_t* counts = density.data();
    const uint8_t* kinds = parts->cell_kind.data();
    double divisor = kernel_sum;
    double value = 0.0;
    for (int a = 0; a < 5; ++a) {
        const int32_t i = cx - 2 + a;
        if (i < 2 || i > xs - 3) {
            for (int b = 0; b < 5; ++b) divisor -= kernel[a][b];
            continue;
        }
        for (int b = 0; b < 5; ++b) {
            const int32_t j = cy - 2 + b;
            if (j < 2 || j > ys - 2 || kinds[cell_index(i, j)] == 0) {
                divisor -= kernel[a][b];
            } else {
                value += (static_cast<double>(counts[cell_index(i, j)]) * kernel[a][b]) / cap;
            }
        }
    }
    return value / divisor;
}

void SIMULATOR::smoothed_cells(std::vector<Eigen::Index>& cells, std::vector<double>& values) const {
    cells.clear();
    values.clear();
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    if (density.rows() != xs || density.cols() != ys) return;
    const size_t words = parts->column_words;
    if (max_contamination_value <= 0) {
        for (Eigen::Index cell = 0; cell < static_cast<Eigen::Index>(parts->cell_kind.size()); ++cell) {
            if (parts->cell_kind[static_cast<size_t>(cell)] != 1) continue;
            cells.push_back(cell);
            values.push_back(smoothed(static_cast<int32_t>(cell % xs), static_cast<int32_t>(cell / xs)));
        }
        return;
    }
    // bit x of column y's words: the count of cell (x, y) is not 0, read only from the blocks that
    // have an occupied cell (a block's cells lie within one word)
    std::vector<uint64_t> occupied(words * static_cast<size_t>(ys), 0);
    const int32_t side = int32_t{1} << block_shift;
    for (int32_t by = 0; by < blocks_y; ++by) {
        for (int32_t bx = 0; bx < blocks_x; ++bx) {
            if (block_occupied[static_cast<size_t>(bx + by * blocks_x)] == 0) continue;
            const int32_t x0 = bx * side;
            const int32_t cells = std::min(side, xs - x0);
            for (int32_t y = by * side; y < std::min(ys, (by + 1) * side); ++y) {
                const int32_t* column = density.data() + cell_index(x0, y);
                uint64_t mask = 0;
                for (int32_t c = 0; c < cells; ++c) mask |= static_cast<uint64_t>(column[c] != 0) << c;
                occupied[static_cast<size_t>(y) * words + static_cast<size_t>(x0 >> 6)] |= mask << (x0 & 63);
            }
        }
    }
    // As the whole output chooses them: the water cells within two in x of a cell whose count is not 0
    // in a column of the window within two of theirs.
    std::vector<uint64_t> sources(words);
    for (int32_t cy = 0; cy < ys; ++cy) {
        const int32_t j_low = std::max(2, cy - 2);
        const int32_t j_high = std::min(ys - 2, cy + 2);
        if (j_low > j_high) continue;
        std::fill(sources.begin(), sources.end(), 0);
        for (int32_t j = j_low; j <= j_high; ++j) {
            for (size_t w = 0; w < words; ++w) sources[w] |= occupied[static_cast<size_t>(j) * words + w];
        }
        const uint64_t* water = parts->water_bits.data() + static_cast<size_t>(cy) * words;
        for (size_t w = 0; w < words; ++w) {
            const uint64_t here = sources[w];
            const uint64_t before = w > 0 ? sources[w - 1] : 0;
            const uint64_t after = w + 1 < words ? sources[w + 1] : 0;
            const uint64_t near = here | (here << 1) | (here << 2) | (here >> 1) | (here >> 2) | (before >> 63) |
                                  (before >> 62) | (after << 63) | (after << 62);
            // cells whose whole neighbourhood takes part go by runs, as the whole output takes them
            const uint64_t wanted = near & water[w];
            const uint64_t* whole = parts->whole_bits.data() + static_cast<size_t>(cy) * words;
            double run[64];
            for (uint64_t bits = wanted; bits != 0;) {
                const int first = __builtin_ctzll(bits);
                const auto cx = static_cast<int32_t>(w * 64) + first;
                if ((whole[w] >> first & 1) == 0) {
                    cells.push_back(cell_index(cx, cy));
                    values.push_back(smoothed(cx, cy));
                    bits &= bits - 1;
                    continue;
                }
                const uint64_t rest = ~((bits & whole[w]) >> first);
                const int length = rest == 0 ? 64 - first : __builtin_ctzll(rest);
                smooth_whole_run(run, cx, cy, length);
                for (int l = 0; l < length; ++l) {
                    cells.push_back(cell_index(cx + l, cy));
                    values.push_back(run[l]);
                }
                bits = length + first >= 64 ? 0 : bits & (~uint64_t{0} << (first + length));
            }
        }
    }
}

double SIMULATOR::normalized_density_at(int32_t cx, int32_t cy) const {
    if (cx < 0 || cx >= map->x_size || cy < 0 || cy >= map->y_size) return 0.0;
    if (density.rows() != map->x_size || density.cols() != map->y_size) return 0.0;
    if (parts->cell_kind[static_cast<size_t>(cell_index(cx, cy))] != 1) return 0.0;
    if (max_contamination_value <= 0) return smoothed(cx, cy);
    // A cell the whole output leaves out (no count within reach) holds 0.0 there.
    const int32_t j_low = std::max(2, cy - 2);
    const int32_t j_high = std::min(map->y_size - 2, cy + 2);
    for (int32_t j = j_low; j <= j_high; ++j) {
        for (int32_t i = std::max(0, cx - 2); i <= std::min(map->x_size - 1, cx + 2); ++i) {
            if (density(i, j) != 0) return smoothed(cx, cy);
        }
    }
    return 0.0;
}

void SIMULATOR::normalized_density_into(bool gaussian, double* out) const {
    const int32_t xs = map->x_size;
    const int32_t ys = map->y_size;
    const auto row = [ys](Eigen::Index cx, Eigen::Index cy) { return static_cast<size_t>(cx) * static_cast<size_t>(ys) + static_cast<size_t>(cy); };
    std::fill_n(out, static_cast<size_t>(xs) * static_cast<size_t>(ys), 0.0);
    if (density.rows() != xs || density.cols() != ys) return;
    if (gaussian) {
        // The cells the whole output computes, with its values; every other cell of it holds +0.0.
        thread_local std::vector<Eigen::Index> cells;
        thread_local std::vector<double> values;
        smoothed_cells(cells, values);
        for (size_t k = 0; k < cells.size(); ++k) out[row(cells[k] % xs, cells[k] / xs)] = values[k];
        return;
    }
    const double cap = static_cast<double>(max_contamination_value);
    if (max_contamination_value <= 0) {
        for (const auto& cell : map->visitable) {
            out[row(cell.first, cell.second)] = static_cast<double>(density(cell.first, cell.second)) / cap;
        }
        return;
    }
    // As the whole output: the water cells of the blocks that hold an occupied cell.
    const int32_t side = int32_t{1} << block_shift;
    const int32_t* counts = density.data();
    for (int32_t by = 0; by < blocks_y; ++by) {
        for (int32_t bx = 0; bx < blocks_x; ++bx) {
            if (block_occupied[static_cast<size_t>(bx + by * blocks_x)] == 0) continue;
            for (int32_t cx = bx * side; cx < std::min(xs, (bx + 1) * side); ++cx) {
                for (int32_t cy = by * side; cy < std::min(ys, (by + 1) * side); ++cy) {
                    const Eigen::Index cell = cell_index(cx, cy);
                    if (parts->cell_kind[static_cast<size_t>(cell)] == 1) out[row(cx, cy)] = static_cast<double>(counts[cell]) / cap;
                }
            }
        }
    }
}
