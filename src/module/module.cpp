// The Python face of the simulator: one class, its constructors, three methods and eight
// read-only array views. Nothing here computes; everything is forwarded to SIMULATOR.

#include <string>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "simulator/simulator.hpp"

namespace py = pybind11;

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
        .def("step", &SIMULATOR::step, py::call_guard<py::gil_scoped_release>())
        .def("reset", &SIMULATOR::reset, py::arg("_seed") = -1, py::arg("_source_points_pos") = Eigen::MatrixXi(),
             py::call_guard<py::gil_scoped_release>())
        .def("get_normalized_density", &SIMULATOR::get_normalized_density, py::arg("gaussian") = true,
             py::call_guard<py::gil_scoped_release>())
        .def_readonly("source_points", &SIMULATOR::source_points, py::return_value_policy::reference_internal)
        .def_readonly("contamination_position", &SIMULATOR::contamination_position,
                      py::return_value_policy::reference_internal)
        .def_readonly("density", &SIMULATOR::density, py::return_value_policy::reference_internal)
        .def_readonly("x", &SIMULATOR::x, py::return_value_policy::reference_internal)
        .def_readonly("y", &SIMULATOR::y, py::return_value_policy::reference_internal)
        .def_readonly("u", &SIMULATOR::u, py::return_value_policy::reference_internal)
        .def_readonly("v", &SIMULATOR::v, py::return_value_policy::reference_internal)
        .def_readonly("wind_speed", &SIMULATOR::wind_speed, py::return_value_policy::reference_internal);

    m.attr("__version__") = "0.0.2";
}
