// kalvora_tools._native's coast: switches stranding on or off and reads what the step did at the coast
// (which particles stranded, where and when) and how many particles were released, are afloat, stranded
// and gone over the map edge. Reading never changes a simulator; the counts are the simulator's own.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/instance.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

/// Released, afloat, stranded and gone of one simulator.
void counts_of(const SIMULATOR& s, std::int64_t* row) {
    // The flags are summed, not just tested, so each one must be 0 or 1; an empty vector adds
    // nothing and gives 0 stranded.
    std::int64_t stranded = 0;
    for (const std::uint8_t flag : s.stranded) stranded += flag;
    // Stranded particles keep their column, so afloat is found by subtraction: 10 columns with 3
    // flags set give 7 afloat and 3 stranded.
    const auto alive = static_cast<std::int64_t>(s.contamination_position.cols());
    row[0] = s.particles_released;
    row[1] = alive - stranded;
    row[2] = stranded;
    row[3] = s.particles_gone;
}

void set_stranding(Instance self, bool on) {
    released(self, [on](SIMULATOR& s) { s.set_stranding(on); });
}

bool stranding_of(Instance self) {
    return released(self, [](SIMULATOR& s) { return s.stranding; });
}

py::array particle_counts(Instance self) {
    // The array is created before the simulator is entered, so the lambda only writes four
    // integers through a raw pointer and touches no Python object.
    py::array_t<std::int64_t> result(4);
    std::int64_t* row = result.mutable_data();
    released(self, [row](SIMULATOR& s) { counts_of(s, row); });
    return result;
}

py::array stranded_flags(Instance self) {
    // Flags and particle count are taken in the same call so that they describe one moment; the
    // array is built afterwards because its length is known only then.
    std::vector<std::uint8_t> flags;
    Eigen::Index alive = 0;
    released(self, [&](SIMULATOR& s) {
        flags = s.stranded;
        alive = s.contamination_position.cols();
    });
    py::array_t<bool> result(static_cast<py::ssize_t>(alive));
    bool* out = result.mutable_data();
    // An empty vector means nothing has stranded. The test must come first, since it stops the
    // index from reading past the end and yields False for each particle.
    for (Eigen::Index k = 0; k < alive; ++k) out[k] = !flags.empty() && flags[static_cast<std::size_t>(k)] != 0;
    return result;
}

py::tuple coast_cells(Instance self) {
    // The map's size is fixed at construction, so it can be read here to size both arrays before
    // the simulator is entered.
    const SIMULATOR& peek = owned(self);
    const auto xs = static_cast<py::ssize_t>(peek.map->x_size);
    const auto ys = static_cast<py::ssize_t>(peek.map->y_size);
    py::array_t<std::int32_t> counts({xs, ys});
    py::array_t<std::int32_t> first({xs, ys});
    std::int32_t* c = counts.mutable_data();
    std::int32_t* f = first.mutable_data();
    released(self, [&](SIMULATOR& s) {
        const auto cells = static_cast<std::size_t>(xs * ys);
        // New NumPy arrays start uninitialised, so both are filled first; the early returns below
        // then still leave valid results, 0 and -1.
        std::fill(c, c + cells, 0);
        std::fill(f, f + cells, -1);
        if (s.stranded.empty()) return;
        // Out in [x, y] order (C layout, as map_of); the simulator's matrices are x + y * x_size.
        for (Eigen::Index k = 0; k < s.contamination_position.cols(); ++k) {
            if (s.stranded[static_cast<std::size_t>(k)] == 0) continue;
            // The cast drops the fraction: on a map with ys = 5, position (3.7, 2.2) falls in cell
            // (3, 2) and adds to c[3 * 5 + 2] = c[17].
            const auto cx = static_cast<py::ssize_t>(static_cast<std::int32_t>(s.contamination_position(0, k)));
            const auto cy = static_cast<py::ssize_t>(static_cast<std::int32_t>(s.contamination_position(1, k)));
            c[cx * ys + cy] += 1;
        }
        // This leaves only the lambda: the counts already made are kept, and first stays at -1
        // throughout.
        if (s.first_stranding.rows() != xs || s.first_stranding.cols() != ys) return;
        for (py::ssize_t x = 0; x < xs; ++x) {
            for (py::ssize_t y = 0; y < ys; ++y) f[x * ys + y] = s.first_stranding(x, y);
        }
    });
    return py::make_tuple(counts, first);
}

}  // namespace

void register_coast(py::module_& m) {
    m.def("set_stranding", &set_stranding, py::arg("sim"), py::arg("on"),
          "Switches stranding on or off. On: a particle whose move is blocked by land stays where it struck and "
          "moves no more until the next reset, still counted in its cell; every particle alive starts afloat. "
          "Off (the default): such a particle stays afloat, and any stranded state is dropped.");
    m.def("stranding", &stranding_of, py::arg("sim"), "Whether the simulator strands particles.");
    m.def("particle_counts", &particle_counts, py::arg("sim"),
          "int64 (released, afloat, stranded, gone) since the last reset: released = afloat + stranded + gone.");
    m.def("stranded_of", &stranded_flags, py::arg("sim"),
          "One bool per particle, in the order of contamination_position: True where it has stranded.");
    m.def("coast_of", &coast_cells, py::arg("sim"),
          "(count, first) int32 arrays indexed [x, y]: the stranded particles in each cell, and the steps done "
          "when one first stranded there (-1 where none has).");
}
