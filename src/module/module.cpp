// The Python face of the simulator: one class, its constructors, three methods and eight
// read-only array views. Nothing here computes; everything is forwarded to SIMULATOR.
//
// The three simulation calls run without the interpreter lock. One object may be reached from
// several Python threads: each call takes the object's own lock, and only after giving up the
// interpreter lock (and gives it back before taking the interpreter lock again), so calls on one
// object run one after the other without deadlock, while calls on different objects still run in
// parallel.

#include <mutex>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "module/instance.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

/// Builds a property's array view while no call on the object is running, so that it sees the
/// storage as one call left it. The view has the instance as its base and keeps it alive.
template <typename Field>
py::object view(Instance self, Field field) {
    SIMULATOR& simulator = owned(self);
    std::unique_lock<std::mutex> guard(simulator.call_lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        py::gil_scoped_release released_lock;
        guard.lock();
    }
    return py::cast(field(simulator), py::return_value_policy::reference_internal, self.object);
}

}  // namespace

PYBIND11_MODULE(kalvora, m) {
    m.doc() = "optional module docstring";

    py::class_<SIMULATOR>(m, "kalvora")
        .def(py::init<const std::string&, double, double, double, double, double, int, int, int, int, bool>(),
             py::arg("_filepath"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5, py::arg("_kc") = 1.0,
             py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
             py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000,
             py::arg("_random_seed") = -1, py::arg("_triangular") = false)
        .def(py::init<const Eigen::MatrixXi&, double, double, double, double, double, int, int, int, int, bool>(),
             py::arg("base_matrix"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5, py::arg("_kc") = 1.0,
             py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
             py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000,
             py::arg("_random_seed") = -1, py::arg("_triangular") = false)
        .def("step", [](Instance self) { released(self, [](SIMULATOR& s) { s.step(); }); })
        .def(
            "reset",
            [](Instance self, int seed, Eigen::MatrixXi points) {
                released(self, [&](SIMULATOR& s) { s.reset(seed, std::move(points)); });
            },
            py::arg("_seed") = -1, py::arg("_source_points_pos") = Eigen::MatrixXi())
        .def(
            "get_normalized_density",
            [](Instance self, bool gaussian) {
                return released(self, [&](SIMULATOR& s) { return s.get_normalized_density(gaussian); });
            },
            py::arg("gaussian") = true)
        .def_property_readonly("source_points",
                               [](Instance self) {
                                   return view(self, [](SIMULATOR& s) -> const MatrixXi& { return s.source_points; });
                               })
        .def_property_readonly("contamination_position",
                               [](Instance self) {
                                   return view(self, [](SIMULATOR& s) { return s.contamination_position.matrix(); });
                               })
        .def_property_readonly(
            "density", [](Instance self) { return view(self, [](SIMULATOR& s) -> const MatrixXi& { return s.density; }); })
        .def_property_readonly(
            "x", [](Instance self) { return view(self, [](SIMULATOR& s) -> const MatrixXi& { return s.grid_x(); }); })
        .def_property_readonly(
            "y", [](Instance self) { return view(self, [](SIMULATOR& s) -> const MatrixXi& { return s.grid_y(); }); })
        .def_property_readonly(
            "u", [](Instance self) { return view(self, [](SIMULATOR& s) -> const MatrixXd& { return s.u; }); })
        .def_property_readonly(
            "v", [](Instance self) { return view(self, [](SIMULATOR& s) -> const MatrixXd& { return s.v; }); })
        .def_property_readonly("wind_speed", [](Instance self) {
            return view(self, [](SIMULATOR& s) -> const VectorXd& { return s.wind_speed; });
        });

    // The version comes from the build (the project's version in pyproject.toml).
    m.attr("__version__") = KALVORA_VERSION;
}
