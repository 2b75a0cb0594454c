// kalvora_tools._native.release: adds particles to a reset simulator between two steps, at positions a
// release drew (kalvora_tools.releases). The positions are checked and copied with the interpreter lock
// held; the simulator takes them under its own lock, like every other call on it.

#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/instance.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

using Positions = py::array_t<double, py::array::forcecast>;

// Every exit before the locked block leaves the simulator untouched, since only add_particles
// changes it. What that call throws is kept in locals and raised as a Python error once the
// interpreter lock is held again.
py::ssize_t release(Instance self, const py::handle& positions, bool replace) {
    SIMULATOR& simulator = owned(self);
    Positions array = Positions::ensure(positions);
    // A failed conversion leaves a Python error pending, which is cleared so that the TypeError
    // below takes its place.
    if (!array) {
        PyErr_Clear();
        throw py::type_error("release: positions must be an array of numbers");
    }
    if (array.ndim() != 2 || array.shape(1) != 2) {
        throw py::value_error("release: positions must have shape (n, 2): x and y in cells");
    }
    const auto view = array.unchecked<2>();
    const py::ssize_t n = view.shape(0);
    // The input may be strided, such as a slice of a larger array, so the view follows its strides
    // and the copy is contiguous, x before y: particle 3 lands in xy[6] and xy[7]. Being a copy,
    // it also cannot change under the simulator once other Python threads run.
    std::vector<double> xy(static_cast<size_t>(2 * n));
    for (py::ssize_t k = 0; k < n; ++k) {
        xy[static_cast<size_t>(2 * k)] = view(k, 0);
        xy[static_cast<size_t>(2 * k + 1)] = view(k, 1);
        if (!std::isfinite(view(k, 0)) || !std::isfinite(view(k, 1))) {
            throw py::value_error("release: particle " + std::to_string(k) + " has a position that is not finite");
        }
    }
    std::string refusal;
    bool not_initiated = false;
    Eigen::Index added = 0;
    {
        // The interpreter lock is let go before waiting for call_lock, so a long call on this
        // simulator does not stall other Python threads. On leaving, call_lock is freed first,
        // then the interpreter lock is retaken.
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> guard(simulator.call_lock);
        try {
            added = simulator.add_particles(xy.data(), static_cast<Eigen::Index>(n), replace);
        } catch (const std::invalid_argument& error) {
            // The text is copied because error ends with this handler.
            refusal = error.what();
        } catch (const std::runtime_error&) {
            not_initiated = true;
        }
    }
    if (not_initiated) throw std::runtime_error("Environment not initiated!");
    if (!refusal.empty()) throw py::value_error("release: " + refusal);
    return static_cast<py::ssize_t>(added);
}

}  // namespace

void register_release(py::module_& m) {
    m.def("release", &release, py::arg("sim"), py::arg("positions"), py::arg("replace") = false,
          "Adds particles at positions (n, 2) of x and y in cells to a reset simulator, between two steps: each is "
          "counted in its cell and moved on to a free cell when its cell is at the cap, as an emitted one is. A "
          "position off the map or not on water is refused (ValueError) before anything changes. `replace` first "
          "removes every particle (the reset's one per source). Returns the number of particles added.");
}
