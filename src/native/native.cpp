// kalvora_tools._native: the companion module's Python face. It steps and reads many simulators in one
// call on a pool of C++ threads, and writes and reads snapshots. It accepts the instances of the
// kalvora module's class made in the same process (the class is registered once, for every module of
// the process) and adds nothing to that module.
//
// Every function checks all its arguments while it holds the interpreter lock, then gives the lock
// up for the work, so a call that fails has changed nothing. The threads never touch Python; only the
// calling thread takes the interpreter lock back, now and then, to see whether Ctrl-C was pressed.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "batch/batch.hpp"
#include "batch/pool.hpp"
#include "module/instance.hpp"
#include "native/stopping.hpp"
#include "native/task_bindings.hpp"
#include "simulator/simulator.hpp"
#include "snapshot/snapshot.hpp"

namespace py = pybind11;

void register_fields(py::module_& m);  // fields.cpp
void register_coast(py::module_& m);   // coast.cpp
void register_release(py::module_& m);  // release.cpp
void register_sampling(py::module_& m);  // sampling.cpp
void register_observe(py::module_& m);  // observe.cpp

namespace {

using stopping::raise_stopped;
using stopping::Unlocked;
using stopping::Watch;

/// The most threads a batch call may ask for.
constexpr long long most_threads = 1024;

/// The simulators of a list argument, checked: a non-empty sequence of initialised kalvora instances,
/// none of them twice. `owners` holds a reference to each for as long as the call runs, so that
/// another thread that empties the list cannot free a simulator under the batch's feet.
struct Batch {
    std::vector<py::object> owners;
    std::vector<SIMULATOR*> simulators;
};

Batch collect(const char* function, const py::handle& sims) {
    if (!py::isinstance<py::sequence>(sims) || py::isinstance<py::str>(sims) || py::isinstance<py::bytes>(sims)) {
        throw py::type_error(std::string(function) + ": sims must be a list or tuple of kalvora.kalvora simulators, not " +
                             std::string(py::str(py::type::handle_of(sims).attr("__name__"))));
    }
    const auto sequence = py::reinterpret_borrow<py::sequence>(sims);
    const std::size_t count = sequence.size();
    if (count == 0) throw py::value_error(std::string(function) + ": the list of simulators is empty");
    Batch batch;
    // The length is not trusted for the reservation: a sequence may claim more items than it holds.
    const std::size_t room = std::min<std::size_t>(count, 4096);
    batch.owners.reserve(room);
    batch.simulators.reserve(room);
    for (std::size_t k = 0; k < count; ++k) {
        py::object item;
        try {
            item = sequence[k];
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_IndexError)) throw;
            throw py::value_error(std::string(function) + ": sims says it holds " + std::to_string(count) +
                                  " items, but item " + std::to_string(k) + " is missing");
        }
        if (!py::isinstance<SIMULATOR>(item)) {
            throw py::type_error(std::string(function) + ": item " + std::to_string(k) + " is a " +
                                 std::string(py::str(py::type::handle_of(item).attr("__name__"))) +
                                 ", not a kalvora.kalvora simulator");
        }
        SIMULATOR* simulator = nullptr;
        try {
            simulator = &owned(Instance{item});
        } catch (const py::type_error& error) {
            throw py::type_error(std::string(function) + ": simulator " + std::to_string(k) + ": " + error.what());
        }
        batch.simulators.push_back(simulator);
        batch.owners.push_back(std::move(item));
    }
    // Each simulator once: sorted by address, equal neighbours are the same simulator (one sort instead
    // of a table with an allocation per simulator, which a short call would feel).
    std::vector<std::pair<SIMULATOR*, std::size_t>> sorted(batch.simulators.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) sorted[k] = {batch.simulators[k], k};
    std::sort(sorted.begin(), sorted.end());
    std::size_t first_repeat = sorted.size();
    std::size_t earlier = 0;
    for (std::size_t k = 1; k < sorted.size(); ++k) {
        // the repeat that comes first in the list, named with its first appearance
        if (sorted[k].first == sorted[k - 1].first && (first_repeat == sorted.size() || sorted[k].second < first_repeat)) {
            first_repeat = sorted[k].second;
            std::size_t j = k;
            while (j > 0 && sorted[j - 1].first == sorted[k].first) --j;
            earlier = sorted[j].second;
        }
    }
    if (first_repeat != sorted.size()) {
        throw py::value_error(std::string(function) + ": simulator " + std::to_string(first_repeat) +
                              " is the same object as simulator " + std::to_string(earlier) +
                              "; each simulator may appear once");
    }
    return batch;
}

/// A thread count argument: an int in 1 .. most_threads (None: the pool's default where allowed).
std::size_t thread_count_from(const py::object& threads, bool none_allowed) {
    if (none_allowed && threads.is_none()) return batch::Pool::instance().default_workers();
    if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads)) {
        throw py::type_error(none_allowed ? "threads must be an int or None" : "threads must be an int");
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    if (overflow != 0 || value < 1 || value > most_threads) {
        throw py::value_error("threads must lie in 1 .. " + std::to_string(most_threads) + ", not " +
                              std::string(py::str(threads)));
    }
    return static_cast<std::size_t>(value);
}

/// Rethrows a simulator's failure as the Python error its own call would raise, naming the simulator.
[[noreturn]] void raise_failure(std::ptrdiff_t index, const std::exception_ptr& failure) {
    const std::string prefix = "simulator " + std::to_string(index) + ": ";
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(prefix + error.what());
    }
}

void step_many(const py::handle& sims, std::int64_t steps, const py::object& threads) {
    const Batch batch = collect("step_many", sims);
    const std::vector<SIMULATOR*>& simulators = batch.simulators;
    if (steps < 0) throw py::value_error("step_many: steps must be 0 or more, not " + std::to_string(steps));
    const std::size_t workers = thread_count_from(threads, true);

    batch::SteppingJob job(simulators, steps);
    Watch watch;
    std::ptrdiff_t refused = -1;
    {
        Unlocked unlocked;
        const auto held = stopping::claim(watch, simulators);
        // The workers check every simulator before any steps (a call that fails changes nothing).
        if (held->held()) {
            // After Ctrl-C, a cancel() or the start of shutdown, every worker stops after its step.
            const auto poll = [&] {
                if (watch.stop()) job.request_stop();
            };
            // The calling thread steps simulators too, then waits for the pool's threads.
            job.start(workers);
            job.take_part(poll);
            while (!job.wait_for(stopping::poll_milliseconds)) {
                poll();
            }
            refused = job.refused();
        }
    }
    if (watch.reason() != Watch::none) raise_stopped("step_many", watch.reason(), job.steps_done());
    if (refused >= 0) throw std::runtime_error("simulator " + std::to_string(refused) + ": Environment not initiated!");
    const std::ptrdiff_t failed = job.failed_index();
    if (failed >= 0) raise_failure(failed, job.failure());
}

py::array density_many(const py::handle& sims, bool gaussian, const py::object& out) {
    const Batch batch = collect("density_many", sims);
    const std::vector<SIMULATOR*>& simulators = batch.simulators;
    const std::int32_t xs = simulators.front()->map->x_size;
    const std::int32_t ys = simulators.front()->map->y_size;
    for (std::size_t k = 1; k < simulators.size(); ++k) {
        const MAP& map = *simulators[k]->map;
        if (map.x_size != xs || map.y_size != ys) {
            throw py::value_error("density_many: simulator " + std::to_string(k) + " has a " + std::to_string(map.x_size) +
                                  " x " + std::to_string(map.y_size) + " map, simulator 0 a " + std::to_string(xs) +
                                  " x " + std::to_string(ys) + " one; all maps must have one shape");
        }
    }
    const auto count = static_cast<py::ssize_t>(simulators.size());
    // Holds a reference to `out` for the whole call.
    py::array result;
    bool single = false;
    if (out.is_none()) {
        result = py::array_t<double>({count, static_cast<py::ssize_t>(xs), static_cast<py::ssize_t>(ys)});
    } else {
        if (!py::isinstance<py::array>(out)) {
            throw py::type_error("density_many: out must be a NumPy array of float64 or float32");
        }
        result = py::reinterpret_borrow<py::array>(out);
        // Equivalence, not identity: a dtype that carries metadata is still float64 or float32.
        if (result.dtype().equal(py::dtype::of<float>())) {
            single = true;
        } else if (!result.dtype().equal(py::dtype::of<double>())) {
            throw py::type_error("density_many: out must have dtype float64 or float32 in the machine's byte order, not " +
                                 std::string(py::repr(result.dtype())));
        }
        const bool shaped = result.ndim() == 3 && result.shape(0) == count && result.shape(1) == xs && result.shape(2) == ys;
        if (!shaped) {
            throw py::value_error("density_many: out must have shape (" + std::to_string(count) + ", " +
                                  std::to_string(xs) + ", " + std::to_string(ys) + "), not " +
                                  std::string(py::str(result.attr("shape"))));
        }
        const int flags = py::detail::array_proxy(result.ptr())->flags;
        if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) || !(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
            throw py::value_error("density_many: out must be C-contiguous and aligned");
        }
        if (!result.writeable()) throw py::value_error("density_many: out is read-only");
    }
    void* data = result.mutable_data();
    const std::size_t workers = batch::Pool::instance().default_workers();
    Watch watch;
    {
        Unlocked unlocked;
        const auto held = stopping::claim(watch, simulators);
        if (held->held()) {
            if (single) {
                batch::density_into(simulators, gaussian, static_cast<float*>(data), workers);
            } else {
                batch::density_into(simulators, gaussian, static_cast<double*>(data), workers);
            }
        }
    }
    if (watch.reason() != Watch::none) {
        raise_stopped("density_many", watch.reason(), std::vector<std::int64_t>(simulators.size(), 0));
    }
    return result;
}

void density_into_one(Instance sim, const py::object& out, bool gaussian) {
    SIMULATOR& simulator = owned(sim);
    const std::int32_t xs = simulator.map->x_size;
    const std::int32_t ys = simulator.map->y_size;
    if (!py::isinstance<py::array>(out)) {
        throw py::type_error("density_into: out must be a NumPy array of float64, not " +
                             std::string(py::str(py::type::handle_of(out).attr("__name__"))));
    }
    // Holds a reference to `out` for the whole call.
    const auto array = py::reinterpret_borrow<py::array>(out);
    if (!array.dtype().equal(py::dtype::of<double>())) {
        throw py::type_error("density_into: out must have dtype float64 in the machine's byte order, not " +
                             std::string(py::repr(array.dtype())));
    }
    if (array.ndim() != 2 || array.shape(0) != xs || array.shape(1) != ys) {
        throw py::value_error("density_into: out must have shape (" + std::to_string(xs) + ", " + std::to_string(ys) +
                              "), the simulator's map, not " + std::string(py::str(array.attr("shape"))));
    }
    const int flags = py::detail::array_proxy(array.ptr())->flags;
    if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) || !(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
        throw py::value_error("density_into: out must be C-contiguous and aligned");
    }
    if (!array.writeable()) throw py::value_error("density_into: out is read-only");
    auto* data = reinterpret_cast<double*>(py::detail::array_proxy(array.ptr())->data);
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> guard(simulator.call_lock);
    simulator.normalized_density_into(gaussian, data);
}

py::array status_many(const py::handle& sims) {
    const Batch batch = collect("status_many", sims);
    const std::vector<SIMULATOR*>& simulators = batch.simulators;
    constexpr std::size_t columns = 3 + event_kinds;
    py::array_t<std::int64_t> result({static_cast<py::ssize_t>(simulators.size()), static_cast<py::ssize_t>(columns)});
    std::int64_t* rows = result.mutable_data();
    {
        py::gil_scoped_release released_lock;
        for (std::size_t k = 0; k < simulators.size(); ++k) {
            std::lock_guard<std::mutex> guard(simulators[k]->call_lock);
            std::int64_t* row = rows + columns * k;
            row[0] = static_cast<std::int64_t>(simulators[k]->contamination_position.cols());
            row[1] = simulators[k]->source_fuel;
            row[2] = simulators[k]->step_count;
            for (std::size_t e = 0; e < event_kinds; ++e) row[3 + e] = simulators[k]->events[e];
        }
    }
    return result;
}

/// What `describe` shows, gathered from the field table under the simulator's lock: each scalar field
/// by its name, the map's sides, the number of particles and the event counts. The arrays are the
/// properties' business.
struct Described {
    using Events = std::array<std::int64_t, event_kinds>;
    using Value = std::variant<double, std::int32_t, float, bool, std::int64_t, Events>;
    std::vector<std::pair<const char*, Value>> items;

    void operator()(const Field& field, double value) { items.emplace_back(field.name, value); }
    void operator()(const Field& field, std::int32_t value) { items.emplace_back(field.name, value); }
    void operator()(const Field& field, float value) { items.emplace_back(field.name, value); }
    void operator()(const Field& field, bool value) { items.emplace_back(field.name, value); }
    void operator()(const Field& field, std::int64_t value) { items.emplace_back(field.name, value); }
    void operator()(const Field&, const std::shared_ptr<const MapParts>& parts) {
        items.emplace_back("x_size", parts->map.x_size);
        items.emplace_back("y_size", parts->map.y_size);
    }
    void operator()(const Field&, const Particles& particles) {
        items.emplace_back("particles", static_cast<std::int64_t>(particles.cols()));
    }
    void operator()(const Field& field, const Events& counts) { items.emplace_back(field.name, counts); }
    template <typename Other>
    void operator()(const Field&, const Other&) {}
};

py::dict describe(Instance self) {
    const Described described = released(self, [](SIMULATOR& s) {
        Described gathered;
        SnapshotAccess::fields(gathered, static_cast<const SIMULATOR&>(s));
        return gathered;
    });
    py::dict d;
    for (const auto& [name, value] : described.items) {
        if (const auto* counts = std::get_if<Described::Events>(&value)) {
            py::dict events;
            for (std::size_t e = 0; e < event_kinds; ++e) events[event_names[e]] = (*counts)[e];
            d[name] = events;
        } else {
            d[name] = std::visit([](const auto& scalar) { return py::cast(scalar); }, value);
        }
    }
    return d;
}

py::array map_of(Instance self) {
    SIMULATOR& simulator = owned(self);
    const MAP& map = *simulator.map;
    py::array_t<std::int32_t> result({static_cast<py::ssize_t>(map.x_size), static_cast<py::ssize_t>(map.y_size)});
    std::int32_t* cells = result.mutable_data();
    // The map never changes after construction, so it is read without the simulator's lock.
    for (std::int32_t x = 0; x < map.x_size; ++x) {
        for (std::int32_t y = 0; y < map.y_size; ++y) {
            cells[static_cast<std::size_t>(x) * static_cast<std::size_t>(map.y_size) + static_cast<std::size_t>(y)] =
                map.value(x, y);
        }
    }
    return result;
}

py::bytes snapshot(Instance self) {
    const std::string data = released(self, [](SIMULATOR& s) { return SnapshotAccess::save(s); });
    return py::bytes(data);
}

py::object restore(const py::buffer& data) {
    const py::buffer_info info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1) {
        throw py::type_error("restore: data must be bytes or a contiguous byte buffer");
    }
    std::unique_ptr<SIMULATOR> simulator;
    {
        py::gil_scoped_release unlocked;
        simulator = SnapshotAccess::load(static_cast<const unsigned char*>(info.ptr), static_cast<std::size_t>(info.size));
    }
    return py::cast(std::move(simulator));
}

py::object clone_simulator(Instance self) {
    std::unique_ptr<SIMULATOR> copy = released(self, [](SIMULATOR& s) { return SnapshotAccess::copy(s); });
    return py::cast(std::move(copy));
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "kalvora_tools' native companion: batch stepping on C++ threads, batch density, snapshots.";
    // The simulator class is registered by the kalvora module; importing it here makes sure it is.
    py::module_::import("kalvora");
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::invalid_argument& error) {
            PyErr_SetString(PyExc_ValueError, error.what());
        }
    });

    // The version comes from the build (the project's version in pyproject.toml), as the kalvora module's.
    m.attr("__version__") = KALVORA_VERSION;
    py::tuple kinds(event_kinds);
    for (std::size_t e = 0; e < event_kinds; ++e) kinds[e] = py::str(event_names[e]);
    m.attr("EVENT_KINDS") = kinds;
    m.attr("MAX_THREADS") = most_threads;
    stopping::register_cancelled(m);

    m.def("step_many", &step_many, py::arg("sims"), py::arg("steps") = 1, py::arg("threads") = py::none(),
          "Advances every simulator `steps` times, as a loop of step() calls would, on the pool's threads "
          "(`threads`: 1 .. 1024, None for thread_count()). Ctrl-C stops it (KeyboardInterrupt), and so does "
          "cancel() from another thread (Cancelled), each simulator at a whole step, with .steps_done; both "
          "also end a wait for another batch call to finish.");
    m.def("density_many", &density_many, py::arg("sims"), py::arg("gaussian") = true, py::arg("out") = py::none(),
          "The normalised density of every simulator as one (K, x_size, y_size) array.");
    m.def("density_into", &density_into_one, py::arg("sim"), py::arg("out"), py::arg("gaussian") = true,
          "Writes the simulator's normalised density into `out`, a writeable C-contiguous float64 array of shape "
          "(x_size, y_size): the same values as get_normalized_density(gaussian), without a new array. The batch "
          "form is density_many(sims, out=...).");
    m.def("status_many", &status_many, py::arg("sims"),
          "(K, 8) int64 per simulator: particles alive, source fuel left, steps since the last reset, then the "
          "count of each event in EVENT_KINDS since the simulator was made (restored ones keep their counts).");
    m.def("describe", &describe, py::arg("sim"), "Every parameter and scalar state of a simulator as a dict; \"events\" maps each of EVENT_KINDS to the "
          "number of such lines the simulator has printed since it was made.");
    m.def("map_of", &map_of, py::arg("sim"), "The simulator's own map: a new int32 array indexed [x, y].");
    m.def("snapshot", &snapshot, py::arg("sim"), "The simulator's whole state as bytes (docs/snapshot-format.md).");
    m.def("restore", &restore, py::arg("data"), "A new, independent simulator from snapshot bytes.");
    m.def("clone", &clone_simulator, py::arg("sim"), "A new, independent simulator in the same state: restore(snapshot(sim)).");
    m.def(
        "cancel", &stopping::cancel_all,
        "Stops every step_many and density_many call running or waiting at this moment (and every Search call waiting), from any thread: each "
        "simulator stops after the step it is on, and the call raises Cancelled with .steps_done. Calls made "
        "afterwards run as usual.");
    m.def("thread_count", [] { return batch::Pool::instance().default_workers(); },
          "Threads a batch call uses when it is not told.");
    m.def(
        "set_thread_count",
        [](const py::object& threads) {
            batch::Pool::instance().set_default_workers(thread_count_from(threads, false));
        },
        py::arg("threads"), "Sets the threads a batch call uses when it is not told.");
    register_fields(m);
    register_coast(m);
    register_release(m);
    register_sampling(m);
    register_observe(m);
    bind_task(m);
}
