// kalvora_tools._native.sample_cells: wind and currents of a forcing's preloaded frames at a map's cells,
// bilinearly in space and, between two frames, linearly in time.
//
// The frames come as one table already in memory (file points x components, see
// kalvora_tools.forcing.onto), so nothing here reads a file and any thread may call it. Each value is
// computed with the same operations, in the same order and grouping, as the NumPy sampler it replaces
// (top = a (1 - wx) + b wx, bottom likewise, top (1 - wy) + bottom wy; the gap rule; the keep factor;
// then (1 - s) lo + s hi between frames), and no operation is contracted, so both give the same bits.
// Cells are independent, so splitting them among threads changes no value.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "batch/pool.hpp"
#include "batch/unwind.hpp"
#include "module/instance.hpp"
#include "native/stopping.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

template <typename Array>
Array checked(const char* name, const py::handle& value, py::ssize_t ndim) {
    Array array = Array::ensure(value);
    if (!array) {
        PyErr_Clear();
        throw py::type_error(std::string("CellSampler: ") + name + " must be an array of numbers");
    }
    if (array.ndim() != ndim) {
        throw py::value_error(std::string("CellSampler: ") + name + " must have " + std::to_string(ndim) +
                              " dimension" + (ndim == 1 ? "" : "s"));
    }
    return array;
}

template <typename T>
std::vector<T> vector_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    return std::vector<T>(array.data(), array.data() + array.shape(0));
}

/// Vectors of 2, 4 and 8 doubles (the compiler's vector extension: each lane an IEEE double, as a scalar).
typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));
template <int M>
struct Lanes;
template <>
struct Lanes<2> {
    using type = Lanes2;
};
template <>
struct Lanes<4> {
    using type = Lanes4;
};
template <>
struct Lanes<8> {
    using type = Lanes8;
};

inline double corners(double a, double b, double c, double d, double wx, double wy) {
    const double top = a * (1.0 - wx) + b * wx;
    const double bottom = c * (1.0 - wx) + d * wx;
    return top * (1.0 - wy) + bottom * wy;
}

/// Where the cells of a map fall in a forcing's window of file points: the window rows around each map
/// row x and the window columns around each map column y, with the weights of the later ones, and the
/// factor (0 or 1) that masks cells outside the file.
class CellSampler {
public:
    CellSampler(const py::handle& r0, const py::handle& r1, const py::handle& c0, const py::handle& c1,
                const py::handle& wy, const py::handle& wx, const py::object& keep_y, const py::object& keep_x) {
        r0_ = vector_of(checked<Indices>("r0", r0, 1));
        r1_ = vector_of(checked<Indices>("r1", r1, 1));
        c0_ = vector_of(checked<Indices>("c0", c0, 1));
        c1_ = vector_of(checked<Indices>("c1", c1, 1));
        wy_ = vector_of(checked<Doubles>("wy", wy, 1));
        wx_ = vector_of(checked<Doubles>("wx", wx, 1));
        if (r0_.size() != wy_.size() || r1_.size() != wy_.size() || c0_.size() != wx_.size() ||
            c1_.size() != wx_.size()) {
            throw py::value_error("CellSampler: r0 and r1 need one item per weight wy, c0 and c1 one per weight wx");
        }
        if (keep_y.is_none() != keep_x.is_none()) {
            throw py::value_error("CellSampler: keep_y and keep_x are given together or not at all");
        }
        if (!keep_y.is_none()) {
            keep_y_ = vector_of(checked<Doubles>("keep_y", keep_y, 1));
            keep_x_ = vector_of(checked<Doubles>("keep_x", keep_x, 1));
            if (keep_y_.size() != wy_.size() || keep_x_.size() != wx_.size()) {
                throw py::value_error("CellSampler: keep_y needs one item per weight wy, keep_x one per weight wx");
            }
            keeps_ = true;
        }
        std::int64_t rows = 0, cols = 0;
        for (std::size_t k = 0; k < r0_.size(); ++k) {
            if (r0_[k] < 0 || r1_[k] < 0) throw py::value_error("CellSampler: a window row is negative");
            rows = std::max({rows, r0_[k] + 1, r1_[k] + 1});
        }
        for (std::size_t k = 0; k < c0_.size(); ++k) {
            if (c0_[k] < 0 || c1_[k] < 0) throw py::value_error("CellSampler: a window column is negative");
            cols = std::max({cols, c0_[k] + 1, c1_[k] + 1});
        }
        rows_ = rows;
        width_ = cols;
    }

    std::int64_t map_rows() const { return static_cast<std::int64_t>(wy_.size()); }
    std::int64_t map_cols() const { return static_cast<std::int64_t>(wx_.size()); }

    /// The table as the window's points x components, refused when it has fewer points than the window.
    Doubles table_of(const py::handle& table) const {
        Doubles t = checked<Doubles>("table", table, 2);
        if (t.shape(0) < rows_ * width_) {
            throw py::value_error("CellSampler: the table holds " + std::to_string(t.shape(0)) + " points, fewer than the " +
                                  std::to_string(rows_) + " x " + std::to_string(width_) + " window");
        }
        return t;
    }

    /// The components of cell (x, y) into row[0 .. m): bilinearly, missing values left out when gaps,
    /// masked by the keep factor.
    /// Points in one component's plane of the window (a block of frames holds planes one after another).
    std::int64_t plane() const { return rows_ * width_; }

    /// The components of cell (x, y) into row[0 .. m): bilinearly, missing values left out when gaps,
    /// masked by the keep factor. Component j of window point p is values[p * point_step + j * column_step].
    void cell(const double* values, std::int64_t m, std::int64_t point_step, std::int64_t column_step, bool gaps,
              std::int64_t x, std::int64_t y, double* row) const {
        switch (gaps ? 0 : m) {  // the usual widths with a fixed count, so the loop is unrolled
            case 2: return cell_of<2, false>(values, 2, point_step, column_step, x, y, row);
            case 4: return cell_of<4, false>(values, 4, point_step, column_step, x, y, row);
            case 8: return cell_of<8, false>(values, 8, point_step, column_step, x, y, row);
            default:
                return gaps ? cell_of<0, true>(values, m, point_step, column_step, x, y, row)
                            : cell_of<0, false>(values, m, point_step, column_step, x, y, row);
        }
    }

    /// The four window points around cell (x, y) (its row's upper and lower point, each at its column's
    /// left and right point) and the cell's two weights, as both the scalar and the vector blend read them.
    struct Around {
        const double *a, *b, *c, *d;
        double wy, wx;
    };
    Around around(const double* values, std::int64_t point_step, std::int64_t x, std::int64_t y) const {
        const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
        return {values + (r0_[ux] * width_ + c0_[uy]) * point_step, values + (r0_[ux] * width_ + c1_[uy]) * point_step,
                values + (r1_[ux] * width_ + c0_[uy]) * point_step, values + (r1_[ux] * width_ + c1_[uy]) * point_step,
                wy_[ux], wx_[uy]};
    }

    template <int M, bool Gaps>
    void cell_of(const double* values, std::int64_t m, std::int64_t point_step, std::int64_t column_step,
                 std::int64_t x, std::int64_t y, double* row) const {
        if (M > 0) m = M;
        const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
        const Around at_cell = around(values, point_step, x, y);
        const double wy = at_cell.wy, wx = at_cell.wx;
        const double *pa = at_cell.a, *pb = at_cell.b, *pc = at_cell.c, *pd = at_cell.d;
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t at = j * column_step;
            if (!Gaps) {
                row[j] = corners(pa[at], pb[at], pc[at], pd[at], wx, wy);
                continue;
            }
            const bool va = std::isfinite(pa[at]), vb = std::isfinite(pb[at]);
            const bool vc = std::isfinite(pc[at]), vd = std::isfinite(pd[at]);
            const double weight = corners(va, vb, vc, vd, wx, wy);
            const bool missing = corners(!va, !vb, !vc, !vd, wx, wy) > 0.0;
            const double total =
                corners(va ? pa[at] : 0.0, vb ? pb[at] : 0.0, vc ? pc[at] : 0.0, vd ? pd[at] : 0.0, wx, wy);
            row[j] = missing ? (weight > 0.0 ? total / weight : 0.0) : total;
        }
        if (keeps_) {
            const double keep = keep_y_[ux] * keep_x_[uy];
            for (std::int64_t j = 0; j < m; ++j) row[j] = row[j] * keep;
        }
    }

    void check_cell(std::int64_t k, std::int64_t x, std::int64_t y) const {
        if (x < 0 || x >= map_rows() || y < 0 || y >= map_cols()) {
            throw py::value_error("CellSampler: cell " + std::to_string(k) + " (" + std::to_string(x) + ", " +
                                  std::to_string(y) + ") lies outside the " + std::to_string(map_rows()) + " x " +
                                  std::to_string(map_cols()) + " map");
        }
    }

    py::array_t<double> sample(const py::handle& table, bool gaps, const py::handle& xs, const py::handle& ys) const {
        const Doubles t = table_of(table);
        const Indices ax = checked<Indices>("xs", xs, 1), ay = checked<Indices>("ys", ys, 1);
        const py::ssize_t n = ax.shape(0);
        if (ay.shape(0) != n) throw py::value_error("CellSampler: xs and ys must have the same length");
        for (py::ssize_t k = 0; k < n; ++k) check_cell(k, ax.data()[k], ay.data()[k]);
        const std::int64_t m = t.shape(1);
        py::array_t<double> result({n, static_cast<py::ssize_t>(m)});
        double* out = result.mutable_data();
        {
            py::gil_scoped_release released;
            for (py::ssize_t k = 0; k < n; ++k) cell(t.data(), m, m, 1, gaps, ax.data()[k], ay.data()[k], out + k * m);
        }
        return result;
    }

    /// Adds the drift of one part's readers at the cells (xs[k], ys[k]), k < n, to east[k] and north[k]
    /// (reader after reader, as drift_of does), from frames without a missing value: M columns per
    /// window point (both frames' components when blended, else the c in use), F readers.
    template <int M, int F, bool Blend>
    void add_drift(const double* values, std::int64_t point_step, double share, const double* factors,
                   const std::int32_t* xs, const std::int32_t* ys, int n, double* east, double* north) const {
        constexpr int c = 2 * F;
        static_assert(M == (Blend ? 2 * c : c), "columns of both frames when blended, else of one");
        // The M columns of a point in one vector (lane j: column j), each lane computing what `corners`
        // computes for its column, operation for operation, so that the bits are the same.
        using Columns = typename Lanes<M>::type;
        using Pair = typename Lanes<c>::type;
        for (int k = 0; k < n; ++k) {
            const auto ux = static_cast<std::size_t>(xs[k]), uy = static_cast<std::size_t>(ys[k]);
            const Around at_cell = around(values, point_step, xs[k], ys[k]);
            const double wy = at_cell.wy, wx = at_cell.wx;
            const double *pa = at_cell.a, *pb = at_cell.b, *pc = at_cell.c, *pd = at_cell.d;
            Columns a, b, cc, d;
            std::memcpy(&a, pa, sizeof a);
            std::memcpy(&b, pb, sizeof b);
            std::memcpy(&cc, pc, sizeof cc);
            std::memcpy(&d, pd, sizeof d);
            const double left = 1.0 - wx, up = 1.0 - wy;
            const Columns top = a * left + b * wx;
            const Columns bottom = cc * left + d * wx;
            Columns value = top * up + bottom * wy;
            if (keeps_) value = value * (keep_y_[ux] * keep_x_[uy]);
            double row[c];
            if (Blend) {
                // (1 - s) x the earlier frame's columns + s x the later one's
                Pair lo, hi;
                std::memcpy(&lo, &value, sizeof lo);
                std::memcpy(&hi, reinterpret_cast<const char*>(&value) + sizeof lo, sizeof hi);
                const Pair blended = (1.0 - share) * lo + share * hi;
                std::memcpy(row, &blended, sizeof row);
            } else {
                std::memcpy(row, &value, sizeof row);
            }
            double e = east[k], no = north[k];
            for (int j = 0; j < F; ++j) {
                e = e + factors[j] * row[2 * j];
                no = no + factors[j] * row[2 * j + 1];
            }
            east[k] = e;
            north[k] = no;
        }
    }

private:
    std::vector<std::int64_t> r0_, r1_, c0_, c1_;
    std::vector<double> wy_, wx_, keep_y_, keep_x_;
    bool keeps_ = false;
    std::int64_t rows_ = 0, width_ = 0;
};

/// One sampler's part of a drive: its block of frames at the step's time and how the time is taken from it.
struct Part {
    const CellSampler* sampler = nullptr;
    Doubles block;                  // window points x (frames x components); none: zero (outside the times)
    const double* values = nullptr; // the first column in use, null for none
    std::int64_t point_step = 0;
    std::int64_t components = 0;
    bool gaps = false;
    std::int64_t first = 0;         // without a share: the columns first .. first + components - 1
    bool blend = false;
    double share = 0.0;             // with one: (1 - share) x columns 0.. + share x columns components..
    std::vector<double> factors;    // one per reader of the sampler: its east and north are columns 2j, 2j + 1
};

/// Cells sampled at a time: their positions, drift and rows of samples stay in the first-level cache.
constexpr int chunk_cells = 256;
/// Cells below which another thread of the pool costs more than it saves (a hand-out is some microseconds).
constexpr std::int64_t cells_per_thread = 1024;

/// Adds one part's drift at the n cells (xs, ys) to east and north, every part's readers in order as the
/// NumPy sampler sums them: frames without a missing value by the sampler's fixed-width kernel for the
/// usual one or two readers, any other the general way, a cell at a time.
void add_part(const Part& part, const std::int32_t* xs, const std::int32_t* ys, int n, double* east, double* north) {
    if (part.values == nullptr) {
        // outside the file's times with a zero fill: each reader adds f * 0.0, as the reference does
        for (int k = 0; k < n; ++k) {
            for (const double f : part.factors) {
                east[k] = east[k] + f * 0.0;
                north[k] = north[k] + f * 0.0;
            }
        }
        return;
    }
    const CellSampler& sampler = *part.sampler;
    const double* f = part.factors.data();
    const std::size_t readers = part.factors.size();
    if (!part.gaps && (readers == 1 || readers == 2)) {
        const double* at = part.values + (part.blend ? 0 : part.first);
        const std::int64_t step = part.point_step;
        if (readers == 1) {
            if (part.blend) return sampler.add_drift<4, 1, true>(at, step, part.share, f, xs, ys, n, east, north);
            return sampler.add_drift<2, 1, false>(at, step, 0.0, f, xs, ys, n, east, north);
        }
        if (part.blend) return sampler.add_drift<8, 2, true>(at, step, part.share, f, xs, ys, n, east, north);
        return sampler.add_drift<4, 2, false>(at, step, 0.0, f, xs, ys, n, east, north);
    }
    const std::int64_t c = part.components;
    const std::int64_t columns = part.blend ? 2 * c : c;
    std::vector<double> row(static_cast<std::size_t>(columns));
    for (int k = 0; k < n; ++k) {
        sampler.cell(part.values + (part.blend ? 0 : part.first), columns, part.point_step, 1, part.gaps, xs[k], ys[k],
                     row.data());
        for (std::size_t j = 0; j < readers; ++j) {
            const auto e = 2 * j, no = e + 1;
            const auto cu = static_cast<std::size_t>(c);
            double ve, vn;
            if (part.blend) {
                ve = (1.0 - part.share) * row[e] + part.share * row[cu + e];
                vn = (1.0 - part.share) * row[no] + part.share * row[cu + no];
            } else {
                ve = row[e];
                vn = row[no];
            }
            east[k] = east[k] + f[j] * ve;
            north[k] = north[k] + f[j] * vn;
        }
    }
}

bool drive_cells(Instance self, const py::list& parts_in, const py::list& constants_in, const py::handle& cell_ew,
                 double cell_ns, std::optional<bool> whole_asked, std::int64_t threads) {
    SIMULATOR& simulator = owned(self);
    const std::int32_t xs = simulator.map->x_size;
    const std::int32_t ys = simulator.map->y_size;
    std::vector<Part> parts;
    for (const py::handle item : parts_in) {
        const auto fields = item.cast<py::tuple>();
        if (fields.size() != 7) {
            throw py::value_error("drive_cells: a part is (sampler, table, first column, gaps, first, share, factors)");
        }
        Part part;
        part.sampler = fields[0].cast<const CellSampler*>();
        if (part.sampler->map_rows() != xs || part.sampler->map_cols() != ys) {
            throw py::value_error("drive_cells: the sampler is for a " + std::to_string(part.sampler->map_rows()) + " x " +
                                  std::to_string(part.sampler->map_cols()) + " map, not this " + std::to_string(xs) +
                                  " x " + std::to_string(ys) + " one");
        }
        part.factors = fields[6].cast<std::vector<double>>();
        part.components = static_cast<std::int64_t>(2 * part.factors.size());
        part.gaps = fields[3].cast<bool>();
        part.first = fields[4].cast<std::int64_t>();
        part.blend = !fields[5].is_none();
        if (part.blend) part.share = fields[5].cast<double>();
        if (!fields[1].is_none()) {
            part.block = part.sampler->table_of(fields[1]);
            const std::int64_t column0 = fields[2].cast<std::int64_t>();
            const std::int64_t needed = column0 + (part.blend ? 2 * part.components : part.first + part.components);
            if (column0 < 0 || part.first < 0 || part.block.shape(1) < needed) {
                throw py::value_error("drive_cells: the table has " + std::to_string(part.block.shape(1)) +
                                      " columns, fewer than its readers need");
            }
            part.point_step = part.block.shape(1);
            part.values = part.block.data() + column0;
        }
        parts.push_back(std::move(part));
    }
    std::vector<std::pair<double, double>> constants;
    for (const py::handle item : constants_in) constants.push_back(item.cast<std::pair<double, double>>());
    const Doubles ew = checked<Doubles>("cell_ew", cell_ew, 1);
    if (ew.shape(0) != xs) throw py::value_error("drive_cells: cell_ew needs one size per map row");
    const double* ew_m = ew.data();

    bool refused = false;
    bool whole = false;
    std::string failure;
    std::exception_ptr thrown;
    {
        stopping::Unlocked unlocked;
        stopping::Watch watch;
        // Threads of the batch engine's pool: the simulator is claimed as a batch call claims it, before its
        // own lock, in the order every batch call takes them; unclaimed (Ctrl-C while waiting for a batch
        // call that steps it) the caller does it all alone.
        std::unique_ptr<batch::Claim> held;
        if (threads > 1) held = stopping::claim(watch, std::vector<SIMULATOR*>{&simulator});
        std::lock_guard<std::mutex> guard(simulator.call_lock);
        refused = !(simulator.initiated && simulator.u.rows() == ys && simulator.u.cols() == xs &&
                    simulator.v.rows() == ys && simulator.v.cols() == xs && simulator.wind_speed.size() == 2);
        if (!refused) {
            const Particles& particles = simulator.contamination_position;
            // the step reads the current of the particles' cells alone; with particles on a quarter of the
            // map or more, the whole field costs no more
            whole = whole_asked.value_or(4 * static_cast<std::int64_t>(particles.cols()) >=
                                         static_cast<std::int64_t>(xs) * ys);
            const std::int64_t count = whole ? static_cast<std::int64_t>(xs) * ys : particles.cols();
            // kept from call to call: fresh buffers this size would cost a page fault per 4 KiB every step
            thread_local std::vector<double> us_kept, vs_kept;
            thread_local std::vector<std::int64_t> at_kept;
            std::vector<double>& us = us_kept;
            std::vector<double>& vs = vs_kept;
            // where each value goes in u and v (one shape, one layout), found once, for the write
            std::vector<std::int64_t>& at = at_kept;
            us.resize(static_cast<std::size_t>(count));
            vs.resize(static_cast<std::size_t>(count));
            at.resize(static_cast<std::size_t>(count));
            double* const u_cells = simulator.u.data();
            double* const v_cells = simulator.v.data();
            const std::int64_t column_stride = simulator.u.outerStride();
            // the first particle off the map and the first cell whose current is not finite, if any: all
            // is checked before anything is written
            std::atomic<std::int64_t> first_outside{count}, first_not_finite{count};
            const auto lower = [](std::atomic<std::int64_t>& to, std::int64_t k) {
                std::int64_t seen = to.load();
                while (k < seen && !to.compare_exchange_weak(seen, k)) {
                }
            };
            // a chunk of cells at a time, part after part: the drift of each cell summed in the same
            // order as one cell at a time, then the constants, then over the cell's sizes
            const auto compute = [&](std::int64_t first, std::int64_t last) {
                std::int32_t cell_x[chunk_cells], cell_y[chunk_cells];
                double east[chunk_cells], north[chunk_cells];
                for (std::int64_t start = first; start < last; start += chunk_cells) {
                    const int n = static_cast<int>(std::min<std::int64_t>(chunk_cells, last - start));
                    for (int i = 0; i < n; ++i) {
                        const std::int64_t k = start + i;
                        if (whole) {
                            cell_x[i] = static_cast<std::int32_t>(k / ys);
                            cell_y[i] = static_cast<std::int32_t>(k % ys);
                        } else {
                            // cells of the particles by truncation toward zero
                            const double px = particles(0, k), py_ = particles(1, k);
                            const bool inside = px > -1.0 && px < static_cast<double>(xs) && py_ > -1.0 &&
                                                py_ < static_cast<double>(ys);
                            if (!inside) {
                                lower(first_outside, k);
                                return;
                            }
                            cell_x[i] = static_cast<std::int32_t>(px);
                            cell_y[i] = static_cast<std::int32_t>(py_);
                        }
                        east[i] = 0.0;
                        north[i] = 0.0;
                    }
                    for (const Part& part : parts) add_part(part, cell_x, cell_y, n, east, north);
                    // the constants after the parts, in their order; then over the cell's sizes, in loops
                    // the compiler vectorises (a lane divides as a scalar does)
                    for (const auto& constant : constants) {
                        for (int i = 0; i < n; ++i) {
                            east[i] = east[i] + constant.first;
                            north[i] = north[i] + constant.second;
                        }
                    }
                    double ew_of[chunk_cells];
                    for (int i = 0; i < n; ++i) ew_of[i] = ew_m[cell_x[i]];
                    // u(y, x) of a column-major matrix
                    std::int64_t* place = at.data() + start;
                    for (int i = 0; i < n; ++i) place[i] = static_cast<std::int64_t>(cell_x[i]) * column_stride + cell_y[i];
                    double* u = us.data() + start;
                    double* v = vs.data() + start;
                    std::uint64_t not_finite = 0;
                    for (int i = 0; i < n; ++i) {
                        u[i] = east[i] / ew_of[i];
                        v[i] = -north[i] / cell_ns;
                        std::uint64_t bu, bv;
                        std::memcpy(&bu, u + i, sizeof bu);
                        std::memcpy(&bv, v + i, sizeof bv);
                        // not finite: every exponent bit set
                        not_finite |= static_cast<std::uint64_t>((bu & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL) |
                                      static_cast<std::uint64_t>((bv & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL);
                    }
                    if (not_finite != 0) {
                        for (int i = 0; i < n; ++i) {
                            if (!std::isfinite(u[i]) || !std::isfinite(v[i])) {
                                lower(first_not_finite, start + i);
                                break;
                            }
                        }
                    }
                }
            };
            // each particle's cell written; two particles of one cell write the same value, and the
            // stores are atomic (relaxed) so that threads writing one cell do not race
            const auto write = [&](std::int64_t first, std::int64_t last) {
                for (std::int64_t k = first; k < last; ++k) {
                    const auto i = static_cast<std::size_t>(k);
                    __atomic_store(u_cells + at[i], &us[i], __ATOMIC_RELAXED);
                    __atomic_store(v_cells + at[i], &vs[i], __ATOMIC_RELAXED);
                }
            };
            // Runs of cells taken from shared counters, so that a thread the system has not scheduled yet
            // holds up nobody: first every run computed and checked, then, once all are (every thread
            // that took part waits for the last), every run written unless one failed.
            const std::int64_t span = chunk_cells;
            const std::int64_t runs = (count + span - 1) / span;
            std::atomic<std::int64_t> next{0}, computed{0}, next_write{0};
            std::atomic<bool> broke{false};
            std::mutex failed;
            const auto work = [&] {
                for (;;) {
                    const std::int64_t run = next.fetch_add(1);
                    if (run >= runs) break;
                    try {
                        compute(run * span, std::min(count, (run + 1) * span));
                    }
                    KALVORA_PASS_FORCED_UNWIND
                    catch (...) {
                        const std::lock_guard<std::mutex> hold(failed);
                        if (!thrown) thrown = std::current_exception();
                        broke.store(true);
                    }
                    computed.fetch_add(1, std::memory_order_release);
                }
                while (computed.load(std::memory_order_acquire) < runs) std::this_thread::yield();
                if (broke.load() || first_outside.load() < count || first_not_finite.load() < count) return;
                for (;;) {
                    const std::int64_t run = next_write.fetch_add(1);
                    if (run >= runs) break;
                    write(run * span, std::min(count, (run + 1) * span));
                }
            };
            const std::int64_t workers =
                held && held->held() ? std::max<std::int64_t>(1, std::min<std::int64_t>(threads, count / cells_per_thread)) : 1;
            if (workers > 1) {
                batch::Pool::Call call;
                batch::Pool::instance().run(call, static_cast<std::size_t>(workers - 1), [&](std::size_t) { work(); });
                work();
                while (!call.wait_for(stopping::poll_milliseconds)) {
                }
            } else {
                work();
            }
            if (thrown) {
            } else if (first_outside.load() < count) {
                failure = "drive_cells: particle " + std::to_string(first_outside.load()) + " lies outside the map";
            } else if (first_not_finite.load() < count) {
                failure = "drive_cells: the current of cell " + std::to_string(first_not_finite.load()) + " is not finite";
            } else if (whole) {
                simulator.wind_speed(0) = 0.0;
                simulator.wind_speed(1) = 0.0;
            }
        }
    }
    if (thrown) std::rethrow_exception(thrown);
    if (refused) throw std::runtime_error("Environment not initiated!");
    if (!failure.empty()) throw py::value_error(failure);
    return whole;
}

}  // namespace

void register_sampling(py::module_& m) {
    py::class_<CellSampler>(m, "CellSampler",
                            "Where a map's cells fall in a forcing's window of file points, for sampling its "
                            "preloaded frames bilinearly.")
        .def(py::init<const py::handle&, const py::handle&, const py::handle&, const py::handle&, const py::handle&,
                      const py::handle&, const py::object&, const py::object&>(),
             py::arg("r0"), py::arg("r1"), py::arg("c0"), py::arg("c1"), py::arg("wy"), py::arg("wx"),
             py::arg("keep_y") = py::none(), py::arg("keep_x") = py::none())
        .def("sample", &CellSampler::sample, py::arg("table"), py::arg("gaps"), py::arg("xs"), py::arg("ys"),
             "(n, columns of the table) at the cells (xs[k], ys[k]): bilinear in the window's points, missing "
             "values (not finite) left out when gaps, times the keep factor of the cell.");
    m.def("drive_cells", &drive_cells, py::arg("sim"), py::arg("parts"), py::arg("constants"), py::arg("cell_ew"),
          py::arg("cell_ns"), py::arg("whole"), py::arg("threads") = 1,
          "Writes the current (cells per second) of the cells that hold particles, or of every cell when whole "
          "(None: when particles are at least a quarter of the cells; the wind then to zero), and says whether "
          "it wrote every cell: the drift in m/s of each part (sampler, table of window points x frames' "
          "components or None, the first column in use, gaps, the first column after it to take or, with the "
          "share of the later frame, None, factor of each reader), then of each constant (east, north), over "
          "the cell's east-west size (its row's cell_ew) and, negated, the north-south size cell_ns. With threads above "
          "1 the cells are shared out on the batch engine's pool, whose lock the call takes.");
}
