// The Python face of the simulator: one class, its constructors, three methods and eight
// read-only array views. Nothing here computes; everything is forwarded to SIMULATOR.
//
// One object may be reached from several Python threads. Each call takes the object's own lock,
// and only after giving up the interpreter lock (and gives it back before taking the interpreter
// lock again), so calls on one object run one after the other without deadlock, while calls on
// different objects still run in parallel.

#include <mutex>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

/// Runs a simulation call under the object's lock; the caller has already released the interpreter lock.
template <typename Call>
auto locked(SIMULATOR& simulator, Call call) {
    std::lock_guard<std::mutex> guard(simulator.call_lock);
    return call();
}

/// Builds a property's array view while no call on the object is running, so that it sees the
/// storage as one call left it. The view has the instance as its base and keeps it alive.
template <typename Field>
py::object view(py::handle self, Field field) {
    SIMULATOR& simulator = self.cast<SIMULATOR&>();
    std::unique_lock<std::mutex> guard(simulator.call_lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        py::gil_scoped_release released;
        guard.lock();
    }
    return py::cast(field(simulator), py::return_value_policy::reference_internal, self);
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
        .def(
            "step", [](SIMULATOR& s) { locked(s, [&] { s.step(); }); }, py::call_guard<py::gil_scoped_release>())
        .def(
            "reset",
            [](SIMULATOR& s, int seed, Eigen::MatrixXi points) {
                locked(s, [&] { s.reset(seed, std::move(points)); });
            },
            py::arg("_seed") = -1, py::arg("_source_points_pos") = Eigen::MatrixXi(),
            py::call_guard<py::gil_scoped_release>())
        .def(
            "get_normalized_density",
            [](SIMULATOR& s, bool gaussian) { return locked(s, [&] { return s.get_normalized_density(gaussian); }); },
            py::arg("gaussian") = true, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("source_points",
                               [](py::handle self) {
                                   return view(self, [](SIMULATOR& s) -> const MatrixXi& { return s.source_points; });
                               })
        .def_property_readonly("contamination_position",
                               [](py::handle self) {
                                   return view(self, [](SIMULATOR& s) { return s.contamination_position.matrix(); });
                               })
        .def_property_readonly(
            "density", [](py::handle self) { return view(self, [](SIMULATOR& s) -> const MatrixXi& { return s.density; }); })
        .def_property_readonly(
            "x", [](py::handle self) { return view(self, [](SIMULATOR& s) -> const MatrixXi& { return s.x; }); })
        .def_property_readonly(
            "y", [](py::handle self) { return view(self, [](SIMULATOR& s) -> const MatrixXi& { return s.y; }); })
        .def_property_readonly(
            "u", [](py::handle self) { return view(self, [](SIMULATOR& s) -> const MatrixXd& { return s.u; }); })
        .def_property_readonly(
            "v", [](py::handle self) { return view(self, [](SIMULATOR& s) -> const MatrixXd& { return s.v; }); })
        .def_property_readonly("wind_speed", [](py::handle self) {
            return view(self, [](SIMULATOR& s) -> const VectorXd& { return s.wind_speed; });
        });

    m.attr("__version__") = "0.0.2";
}
