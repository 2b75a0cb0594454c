// kalvora_tools._native.set_fields and set_cells: write a simulator's current field and wind from outside, so that
// wind and currents read from data (kalvora_tools.forcing) drive the step exactly as the fields that
// reset drew do. The step reads them as it always does; nothing here draws from the generator.
//
// Arguments are checked with the interpreter lock held, before anything is written, so a call that
// fails leaves the simulator as it was; the copy then runs without the interpreter lock, under the
// simulator's own lock, like every other call on it.

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/instance.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

using Grid = py::array_t<double, py::array::forcecast>;

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t k = 0; k < array.ndim(); ++k) text += (k ? ", " : "") + std::to_string(array.shape(k));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

/// The component as a (y_size, x_size) grid of finite doubles, in the layout of the simulator's u and v.
Grid checked_grid(const char* name, const py::handle& value, std::int32_t xs, std::int32_t ys) {
    Grid grid = Grid::ensure(value);
    if (!grid) {
        PyErr_Clear();
        throw py::type_error(std::string("set_fields: ") + name + " must be an array of numbers");
    }
    if (grid.ndim() != 2 || grid.shape(0) != ys || grid.shape(1) != xs) {
        throw py::value_error(std::string("set_fields: ") + name + " must have shape (y_size, x_size) = (" +
                              std::to_string(ys) + ", " + std::to_string(xs) + "), like the simulator's " + name +
                              ", not " + shape_text(grid));
    }
    const auto view = grid.unchecked<2>();
    for (py::ssize_t r = 0; r < view.shape(0); ++r) {
        for (py::ssize_t c = 0; c < view.shape(1); ++c) {
            if (!std::isfinite(view(r, c))) {
                throw py::value_error(std::string("set_fields: ") + name + " holds a value that is not finite at row " +
                                      std::to_string(r) + ", column " + std::to_string(c));
            }
        }
    }
    return grid;
}

/// Copies a checked grid into a field-layout matrix; a Fortran-ordered grid is the matrix's own layout.
void copy_into(MatrixXd& target, const Grid& grid) {
    const auto rows = static_cast<Eigen::Index>(grid.shape(0));
    const auto cols = static_cast<Eigen::Index>(grid.shape(1));
    const auto view = grid.unchecked<2>();
    for (Eigen::Index c = 0; c < cols; ++c) {
        for (Eigen::Index r = 0; r < rows; ++r) target(r, c) = view(r, c);
    }
}

/// A reset that succeeded gives the fields their shape; before one there is nothing to drive.
bool has_fields(const SIMULATOR& simulator, std::int32_t xs, std::int32_t ys) {
    return simulator.initiated && simulator.u.rows() == ys && simulator.u.cols() == xs && simulator.v.rows() == ys &&
           simulator.v.cols() == xs && simulator.wind_speed.size() == 2;
}

/// Runs `write` on the simulator's fields under its lock, with the GIL released; the checked values it
/// writes were all taken from Python before. Refuses, once the GIL is back, a simulator without fields.
template <typename Write>
void write_fields(SIMULATOR& simulator, std::int32_t xs, std::int32_t ys, Write&& write) {
    bool refused = false;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> guard(simulator.call_lock);
        refused = !has_fields(simulator, xs, ys);
        if (!refused) write();
    }
    if (refused) throw std::runtime_error("Environment not initiated!");
}

void set_fields(Instance self, const py::handle& u, const py::handle& v, const py::object& wind) {
    SIMULATOR& simulator = owned(self);
    // The map never changes after construction, so its size is read without the simulator's lock.
    const std::int32_t xs = simulator.map->x_size;
    const std::int32_t ys = simulator.map->y_size;
    const Grid u_grid = checked_grid("u", u, xs, ys);
    const Grid v_grid = checked_grid("v", v, xs, ys);
    std::optional<std::pair<double, double>> wind_pair;
    if (!wind.is_none()) {
        const Grid pair = Grid::ensure(wind);
        if (!pair || pair.ndim() != 1 || pair.shape(0) != 2) {
            PyErr_Clear();
            throw py::value_error("set_fields: wind must be None or two numbers (x, y)");
        }
        const auto view = pair.unchecked<1>();
        if (!std::isfinite(view(0)) || !std::isfinite(view(1))) {
            throw py::value_error("set_fields: wind must be finite");
        }
        wind_pair = std::make_pair(view(0), view(1));
    }
    write_fields(simulator, xs, ys, [&] {
        copy_into(simulator.u, u_grid);
        copy_into(simulator.v, v_grid);
        if (wind_pair) {
            simulator.wind_speed(0) = wind_pair->first;
            simulator.wind_speed(1) = wind_pair->second;
        }
    });
}

/// A 1-D array of `count` items of type T (count < 0: any length), converted when it is not one already.
template <typename T>
py::array_t<T, py::array::forcecast> checked_vector(const char* name, const py::handle& value, py::ssize_t count) {
    auto array = py::array_t<T, py::array::forcecast>::ensure(value);
    if (!array) {
        PyErr_Clear();
        throw py::type_error(std::string("set_cells: ") + name + " must be an array of numbers");
    }
    if (array.ndim() != 1 || (count >= 0 && array.shape(0) != count)) {
        throw py::value_error(std::string("set_cells: ") + name + " must be one-dimensional" +
                              (count >= 0 ? " with " + std::to_string(count) + " items, like x" : "") + ", not " +
                              shape_text(array));
    }
    return array;
}

void set_cells(Instance self, const py::handle& x, const py::handle& y, const py::handle& u, const py::handle& v) {
    SIMULATOR& simulator = owned(self);
    const std::int32_t xs = simulator.map->x_size;
    const std::int32_t ys = simulator.map->y_size;
    const auto cx = checked_vector<std::int32_t>("x", x, -1);
    const py::ssize_t count = cx.shape(0);
    const auto cy = checked_vector<std::int32_t>("y", y, count);
    const auto cu = checked_vector<double>("u", u, count);
    const auto cv = checked_vector<double>("v", v, count);
    const auto vx = cx.unchecked<1>();
    const auto vy = cy.unchecked<1>();
    const auto vu = cu.unchecked<1>();
    const auto vv = cv.unchecked<1>();
    for (py::ssize_t k = 0; k < count; ++k) {
        if (vx(k) < 0 || vx(k) >= xs || vy(k) < 0 || vy(k) >= ys) {
            throw py::value_error("set_cells: cell " + std::to_string(k) + " (" + std::to_string(vx(k)) + ", " +
                                  std::to_string(vy(k)) + ") lies outside the " + std::to_string(xs) + " x " +
                                  std::to_string(ys) + " map");
        }
        if (!std::isfinite(vu(k)) || !std::isfinite(vv(k))) {
            throw py::value_error("set_cells: the current of cell " + std::to_string(k) + " is not finite");
        }
    }
    write_fields(simulator, xs, ys, [&] {
        for (py::ssize_t k = 0; k < count; ++k) {
            simulator.u(vy(k), vx(k)) = vu(k);
            simulator.v(vy(k), vx(k)) = vv(k);
        }
    });
}

}  // namespace

void register_fields(py::module_& m) {
    m.def("set_fields", &set_fields, py::arg("sim"), py::arg("u"), py::arg("v"), py::arg("wind") = py::none(),
          "Writes the current field (u along y, v along x; each (y_size, x_size) like sim.u and sim.v) and, when "
          "given, the wind (x, y) of a reset simulator; the next step reads them.");
    m.def("set_cells", &set_cells, py::arg("sim"), py::arg("x"), py::arg("y"), py::arg("u"), py::arg("v"),
          "Writes the current (u along y, v along x) of the cells (x[k], y[k]) only: what a step reads where "
          "particles are, at a fraction of the cost of the whole field.");
}
