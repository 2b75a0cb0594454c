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
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/instance.hpp"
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

    template <int M, bool Gaps>
    void cell_of(const double* values, std::int64_t m, std::int64_t point_step, std::int64_t column_step,
                 std::int64_t x, std::int64_t y, double* row) const {
        if (M > 0) m = M;
        const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
        const double wy = wy_[ux];
        const double wx = wx_[uy];
        const double* pa = values + (r0_[ux] * width_ + c0_[uy]) * point_step;
        const double* pb = values + (r0_[ux] * width_ + c1_[uy]) * point_step;
        const double* pc = values + (r1_[ux] * width_ + c0_[uy]) * point_step;
        const double* pd = values + (r1_[ux] * width_ + c1_[uy]) * point_step;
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

/// East and north drift (m/s) of one cell: every part's readers in order, then the constant ones.
void drift_of(const std::vector<Part>& parts, const std::vector<std::pair<double, double>>& constants, std::int64_t x,
              std::int64_t y, std::vector<double>& row, double& east, double& north) {
    east = 0.0;
    north = 0.0;
    for (const Part& part : parts) {
        const std::int64_t c = part.components;
        const std::int64_t columns = part.blend ? 2 * c : c;
        if (part.values != nullptr) {
            part.sampler->cell(part.values + (part.blend ? 0 : part.first), columns, part.point_step, 1, part.gaps, x,
                               y, row.data());
        }
        for (std::size_t j = 0; j < part.factors.size(); ++j) {
            const auto e = static_cast<std::int64_t>(2 * j), n = e + 1;
            double ve = 0.0, vn = 0.0;
            if (part.values != nullptr) {
                if (part.blend) {
                    ve = (1.0 - part.share) * row[static_cast<std::size_t>(e)] + part.share * row[static_cast<std::size_t>(c + e)];
                    vn = (1.0 - part.share) * row[static_cast<std::size_t>(n)] + part.share * row[static_cast<std::size_t>(c + n)];
                } else {
                    ve = row[static_cast<std::size_t>(e)];
                    vn = row[static_cast<std::size_t>(n)];
                }
            }
            east = east + part.factors[j] * ve;
            north = north + part.factors[j] * vn;
        }
    }
    for (const auto& constant : constants) {
        east = east + constant.first;
        north = north + constant.second;
    }
}

bool drive_cells(Instance self, const py::list& parts_in, const py::list& constants_in, const py::handle& cell_ew,
                 double cell_ns, std::optional<bool> whole_asked, std::int64_t threads) {
    SIMULATOR& simulator = owned(self);
    const std::int32_t xs = simulator.map->x_size;
    const std::int32_t ys = simulator.map->y_size;
    std::vector<Part> parts;
    std::int64_t widest = 0;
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
        const std::int64_t columns = part.blend ? 2 * part.components : part.components;
        widest = std::max(widest, columns);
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
    {
        py::gil_scoped_release released;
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
            // cells of the particles first (truncation toward zero), all checked before any is written
            // kept from call to call: fresh buffers this size would cost a page fault per 4 KiB every step
            thread_local std::vector<std::int64_t> cx_kept, cy_kept;
            std::vector<std::int64_t>& cx = cx_kept;
            std::vector<std::int64_t>& cy = cy_kept;
            thread_local std::vector<double> us_kept, vs_kept;
            std::vector<double>& us = us_kept;  // the helpers below write the caller's buffers
            std::vector<double>& vs = vs_kept;
            if (!whole) {
                cx.resize(static_cast<std::size_t>(count));
                cy.resize(static_cast<std::size_t>(count));
                for (std::int64_t k = 0; k < count; ++k) {
                    const double px = particles(0, k), py_ = particles(1, k);
                    const bool inside = px > -1.0 && px < static_cast<double>(xs) && py_ > -1.0 && py_ < static_cast<double>(ys);
                    if (!inside) {
                        failure = "drive_cells: particle " + std::to_string(k) + " lies outside the map";
                        break;
                    }
                    cx[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(px);
                    cy[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(py_);
                }
            }
            if (failure.empty()) {
                us.resize(static_cast<std::size_t>(count));
                vs.resize(static_cast<std::size_t>(count));
            }
            auto compute = [&](std::int64_t first, std::int64_t last) {
                std::vector<double> row(static_cast<std::size_t>(std::max<std::int64_t>(widest, 1)));
                for (std::int64_t k = first; k < last; ++k) {
                    const std::int64_t x = whole ? k / ys : cx[static_cast<std::size_t>(k)];
                    const std::int64_t y = whole ? k % ys : cy[static_cast<std::size_t>(k)];
                    double east = 0.0, north = 0.0;
                    drift_of(parts, constants, x, y, row, east, north);
                    us[static_cast<std::size_t>(k)] = east / ew_m[x];
                    vs[static_cast<std::size_t>(k)] = -north / cell_ns;
                }
            };
            if (failure.empty()) {
                // a thread started per call costs tens of microseconds: worth it on large whole fields only
                const std::int64_t workers = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, count / 16384));
                if (workers == 1) {
                    compute(0, count);
                } else {
                    std::vector<std::thread> helpers;
                    const std::int64_t chunk = (count + workers - 1) / workers;
                    for (std::int64_t w = 1; w < workers; ++w) {
                        const std::int64_t first = std::min(count, w * chunk);
                        helpers.emplace_back(compute, first, std::min(count, first + chunk));
                    }
                    compute(0, std::min(count, chunk));
                    for (auto& helper : helpers) helper.join();
                }
                for (std::int64_t k = 0; k < count && failure.empty(); ++k) {
                    if (!std::isfinite(us[static_cast<std::size_t>(k)]) || !std::isfinite(vs[static_cast<std::size_t>(k)])) {
                        failure = "drive_cells: the current of cell " + std::to_string(k) + " is not finite";
                    }
                }
            }
            if (failure.empty()) {
                for (std::int64_t k = 0; k < count; ++k) {
                    const std::int64_t x = whole ? k / ys : cx[static_cast<std::size_t>(k)];
                    const std::int64_t y = whole ? k % ys : cy[static_cast<std::size_t>(k)];
                    simulator.u(y, x) = us[static_cast<std::size_t>(k)];
                    simulator.v(y, x) = vs[static_cast<std::size_t>(k)];
                }
                if (whole) {
                    simulator.wind_speed(0) = 0.0;
                    simulator.wind_speed(1) = 0.0;
                }
            }
        }
    }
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
          "the cell's east-west size (its row's cell_ew) and, negated, the north-south size cell_ns.");
}
