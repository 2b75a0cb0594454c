// The search task's native step as the companion module's class `Search`: one call moves the drones,
// steps the simulators, looks, rewards and observes every chosen environment on the batch engine's
// threads, with the interpreter lock given up once, and writes into arrays allocated once. Every
// argument is checked while the lock is held, so a refused call has changed nothing.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/pybind11.h>

#include "batch/batch.hpp"
#include "batch/pool.hpp"
#include "module/instance.hpp"
#include "native/stopping.hpp"
#include "native/task_bindings.hpp"
#include "task/search.hpp"

namespace py = pybind11;

namespace {

/// The task's state and the output arrays its steps write into.
struct Bound {
    // Declared first so that the constructor can size the output arrays from it. It also owns the
    // state buffers that the `arrays` property exposes next to the outputs.
    task::Search search;
    std::vector<float> local;
    std::vector<float> global;
    std::vector<float> agent;
    std::vector<double> reward;
    // Plain bool arrays, because std::vector<bool> packs its elements into bits and has no bool*
    // to hand to NumPy or to task::Outputs.
    std::unique_ptr<bool[]> terminated;
    std::unique_ptr<bool[]> truncated;
    std::vector<double> coverage;
    std::vector<double> belief_error;
    std::vector<std::int64_t> alive;

    // The sizes are read from the member `search`, since `built` has been moved from by the time
    // the body runs. Nothing resizes the arrays afterwards, so the pointers from outputs() and the
    // NumPy views keep pointing at the same memory.
    explicit Bound(task::Search built) : search(std::move(built)) {
        const auto b = static_cast<std::size_t>(search.envs);
        const auto n = static_cast<std::size_t>(search.drones);
        const auto w = static_cast<std::size_t>(search.settings.window());
        const auto g = static_cast<std::size_t>(search.layout.g);
        // Four w by w planes per drone: with 2 environments, 3 drones and a window of 5 that is 2
        // * 3 * 4 * 25 = 600 floats. The sizes here must match the shapes given in the `arrays`
        // property, which views this memory without a check.
        local.assign(b * n * 4 * w * w, 0.0f);
        global.assign(b * n * 3 * g * g, 0.0f);
        agent.assign(b * n * 3, 0.0f);
        reward.assign(b * n, 0.0);
        // The trailing () sets every flag to false; without it the array would start with
        // indeterminate values that Python could read before the first step.
        terminated.reset(new bool[b]());
        truncated.reset(new bool[b]());
        coverage.assign(b, 0.0);
        belief_error.assign(b, 0.0);
        alive.assign(b, 0);
    }

    // Bundles raw pointers to the starts of whole arrays, not to one row, so the search has to
    // find each environment's part from the index it is given.
    task::Outputs outputs() {
        return {local.data(),     global.data(),       agent.data(), reward.data(), terminated.get(), truncated.get(),
                coverage.data(), belief_error.data(), alive.data()};
    }
};

template <typename T>
std::vector<T> vector_of(const py::dict& from, const char* key) {
    // The cast builds a new vector, so later changes to the Python object do not reach the task.
    // It needs pybind11/stl.h and raises when an entry cannot be converted.
    return py::cast<std::vector<T>>(from[key]);
}

/// A view of `data` with the given shape, kept alive by `owner`.
template <typename T>
py::array view(const py::object& owner, T* data, std::vector<py::ssize_t> shape) {
    // Passing `owner` as the base makes NumPy use the memory in place and hold a reference to the
    // owner; without a base the constructor would copy the data, and later steps would not show in
    // the array.
    return py::array_t<T>(shape, data, owner);
}

// The thread count includes the calling thread. None takes the pool's default; a number is checked
// against the range before it is capped, so threads=5000 is refused even for two rows.
std::size_t workers_of(const py::object& threads, std::size_t jobs) {
    std::size_t workers = batch::Pool::instance().default_workers();
    if (!threads.is_none()) {
        const auto value = threads.cast<long long>();
        if (value < 1 || value > 1024) throw py::value_error("threads must lie in 1 .. 1024, not " + std::to_string(value));
        workers = static_cast<std::size_t>(value);
    }
    // More workers than rows would have nothing to do: 8 threads for 3 rows give 3. The lower
    // bound of 1 covers a call with no rows, where run_rows would otherwise compute 0 - 1 on an
    // unsigned number.
    return std::max<std::size_t>(1, std::min(workers, jobs));
}

/// The rows and the simulators of a call, checked: distinct rows in range, one initialised simulator of
/// the task's map shape per row.
/// The simulators of a call. `owners` holds a reference to each for as long as the call runs, so that
/// another thread that replaces them in its list (an environment that restarts an episode) cannot free
/// a simulator this call is about to step.
struct Held {
    // owners[k] keeps simulators[k] alive. The vector has to be destroyed with the interpreter
    // lock held, which is so because start() and step() keep it outside the scope in which
    // run_rows gives the lock up.
    std::vector<py::object> owners;
    std::vector<SIMULATOR*> simulators;
};

// Runs with the interpreter lock held and before any work begins. Position k in the result belongs
// to rows[k], and the callers rely on that pairing to find the environment of a simulator.
Held simulators_of(const Bound& bound, const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& rows,
                   const py::sequence& sims) {
    if (rows.ndim() != 1) throw py::value_error("rows must be one-dimensional");
    if (static_cast<std::size_t>(rows.shape(0)) != sims.size()) {
        throw py::value_error("give one simulator per row: " + std::to_string(rows.shape(0)) + " rows, " +
                              std::to_string(sims.size()) + " simulators");
    }
    std::unordered_set<std::int64_t> taken;
    Held held;
    for (py::ssize_t k = 0; k < rows.shape(0); ++k) {
        const std::int64_t row = rows.at(k);
        // The range is tested first, so only valid rows enter the set; insert() reports false for
        // a repeat. With 4 environments, rows 1, 3, 1 are refused at the third entry. Two threads
        // working on one row would write the same state and outputs at once.
        if (row < 0 || row >= bound.search.envs || !taken.insert(row).second) {
            throw py::value_error("row " + std::to_string(row) + " is out of range or given twice");
        }
        py::object item = sims[static_cast<std::size_t>(k)];
        if (!py::isinstance<SIMULATOR>(item)) throw py::type_error("sims must hold kalvora.kalvora simulators");
        SIMULATOR* simulator = &owned(Instance{item});
        // The search's buffers and cell tables are sized for the layout, so a simulator with
        // another map size would not fit their indices.
        if (simulator->map->x_size != bound.search.layout.xs || simulator->map->y_size != bound.search.layout.ys) {
            throw py::value_error("simulator " + std::to_string(k) + " does not run on the task's map");
        }
        held.simulators.push_back(simulator);
        // The reference is moved only after the raw pointer was taken from `item`, which is empty
        // from here on.
        held.owners.push_back(std::move(item));
    }
    return held;
}

/// Runs `work(k)` for k = 0 .. count - 1 on the pool's threads and the calling thread, the interpreter
/// lock given up meanwhile, each simulator under its own lock; rethrows the first failure. The rows are
/// taken largest first (by their simulators' particles), so that an expensive row starts at once instead
/// of last; what each row computes does not depend on the order. Ctrl-C or a cancel() while the call
/// waits for another batch call ends the wait with nothing done (KeyboardInterrupt, Cancelled); once
/// begun, the work of every row is finished.
template <typename Work>
void run_rows(const char* function, const void* task, const std::vector<SIMULATOR*>& simulators, std::size_t workers,
              Work work) {
    // One slot per simulator, so threads that fail at the same time write to different elements
    // and need no lock between them.
    std::vector<std::exception_ptr> failures(simulators.size());
    batch::Survey survey;
    // What each participating thread runs: it first helps to measure the costs of the rows, then
    // draws rows from the dealer until none is left. Everything is captured by reference, so the
    // locals of run_rows must outlive every thread that runs this.
    const auto take = [&](std::size_t worker) {
        survey.take_part(worker, [&](std::size_t k) {
            std::lock_guard<std::mutex> guard(simulators[k]->call_lock);
            return batch::cost_of(*simulators[k]);
        });
        std::size_t cursor = 0;
        std::size_t k = 0;
        while (survey.dealer().next(worker, cursor, k)) {
            // The claim keeps other batch calls away, but density_at() and smoothed_cells() take
            // only this lock. Holding it for the whole row keeps them from reading a simulator in
            // the middle of a step.
            std::lock_guard<std::mutex> guard(simulators[k]->call_lock);
            try {
                work(k);
            } catch (...) {
                // Keeping the exception lets this thread go on with the other rows, and the error
                // is raised later on the calling thread, where the interpreter lock is held again.
                failures[k] = std::current_exception();
            }
        }
    };
    // Made before the lock is given up, so that a cancel() during the wait counts, and outside the
    // scope below, so that its reason can still be read once the lock is back.
    stopping::Watch watch;
    {
        // Declared before the claim and therefore destroyed after it: the simulators are let go
        // first, and only then does this thread wait for the interpreter lock. Other calls waiting
        // for the same simulators are not held up by that wait.
        stopping::Unlocked unlocked;
        // the task too: its rows share its buffers
        const auto held = stopping::claim(watch, simulators, task);
        // An unheld claim means the watch ended the wait. The second test catches a cancel() that
        // came after the watch's last look but before the work starts; it also records the reason,
        // which is what makes the call raise below.
        if (held->held() && !watch.cancelled_since()) {
            // The survey has to know the number of rows and workers before any thread takes part
            // in it.
            survey.begin(simulators.size(), workers);
            batch::Pool::Call call;
            // The calling thread is a worker too, so the pool is asked for one fewer: with 4
            // workers it supplies 3 and this thread uses index 3. With one worker the pool's
            // threads are not used at all.
            if (workers > 1) batch::Pool::instance().run(call, workers - 1, take);
            take(workers - 1);
            // Threads of the pool may still be busy when this one runs out of rows. Leaving before
            // they finish would destroy the survey, the claim and the failure slots under them, so
            // the wait is repeated until the call is done.
            while (!call.wait_for(1000)) {
            }
        }
    }
    // The watch is not consulted once the work has begun, so a reason here means that no row was
    // touched; hence a zero for every simulator.
    if (watch.reason() != stopping::Watch::none) {
        stopping::raise_stopped(function, watch.reason(), std::vector<std::int64_t>(simulators.size(), 0));
    }
    // The first failure is the one with the lowest position in the call, not the earliest in time.
    // Later ones are dropped, and rows that succeeded keep their new state.
    for (std::size_t k = 0; k < failures.size(); ++k) {
        if (!failures[k]) continue;
        try {
            std::rethrow_exception(failures[k]);
        } catch (const std::bad_alloc&) {
            // Passed on unchanged so that Python sees a MemoryError; the wrapping below would turn
            // it into a RuntimeError and need memory for the message.
            throw;
        } catch (const std::exception& error) {
            // `k` is the position in the caller's `sims`, which can differ from the environment's
            // row: for rows 5, 2 a failure in environment 2 is reported as simulator 1.
            throw std::runtime_error("simulator " + std::to_string(k) + ": " + error.what());
        }
    }
}

// Builds the object behind Search(...). Missing keys and values of the wrong type raise while the
// dicts are read; the sizes are compared before the search is built from them.
std::unique_ptr<Bound> make(const py::dict& settings, const py::dict& layout, std::int32_t envs, std::int32_t drones, bool shared) {
    task::Settings s;
    s.sensor_radius = settings["sensor_radius"].cast<std::int32_t>();
    s.drone_speed = settings["drone_speed"].cast<std::int32_t>();
    s.revisit_after = settings["revisit_after"].cast<std::int32_t>();
    s.horizon = settings["horizon"].cast<std::int32_t>();
    s.limit = settings["limit"].cast<std::int32_t>();
    s.sim_steps = settings["sim_steps_per_action"].cast<std::int32_t>();
    s.reward = static_cast<task::Reward>(settings["reward"].cast<std::int32_t>());
    s.threshold = settings["threshold"].cast<double>();
    s.step_cost = settings["step_cost"].cast<double>();
    s.off_map_penalty = settings["off_map_penalty"].cast<double>();
    s.collision_penalty = settings["collision_penalty"].cast<double>();
    s.moves = vector_of<std::int64_t>(settings, "moves");
    task::Layout l;
    l.xs = layout["xs"].cast<std::int32_t>();
    l.ys = layout["ys"].cast<std::int32_t>();
    l.g = layout["g"].cast<std::int32_t>();
    l.water = vector_of<std::uint8_t>(layout, "water");
    l.cell_x = vector_of<std::int32_t>(layout, "cell_x");
    l.cell_y = vector_of<std::int32_t>(layout, "cell_y");
    l.of_x = vector_of<std::int32_t>(layout, "of_x");
    l.of_y = vector_of<std::int32_t>(layout, "of_y");
    l.ux = layout["ux"].cast<std::int32_t>();
    l.uy = layout["uy"].cast<std::int32_t>();
    l.block_size = vector_of<double>(layout, "block_size");
    l.land = vector_of<double>(layout, "land");
    l.water_cells = layout["water_cells"].cast<double>();
    // Widened before multiplying, because the product of two 32-bit sides can overflow: 50000 *
    // 50000 is 2.5 billion, above the 32-bit limit of about 2.147 billion.
    const auto area = static_cast<std::size_t>(l.xs) * static_cast<std::size_t>(l.ys);
    const auto gg = static_cast<std::size_t>(l.g) * static_cast<std::size_t>(l.g);
    // The tables must agree with the sides they are indexed by: for xs = 4, ys = 3 and g = 2,
    // `water` needs 12 entries, `cell_x` 4, `cell_y` 3, `of_x` and `of_y` 2 each, and `block_size`
    // and `land` 4 each.
    const bool sized = l.water.size() == area && l.cell_x.size() == static_cast<std::size_t>(l.xs) &&
                       l.cell_y.size() == static_cast<std::size_t>(l.ys) && l.of_x.size() == static_cast<std::size_t>(l.g) &&
                       l.of_y.size() == static_cast<std::size_t>(l.g) && l.block_size.size() == gg && l.land.size() == gg &&
                       s.moves.size() % 2 == 0 && envs >= 1 && drones >= 1 && s.revisit_after >= 1 && s.horizon >= 1;
    if (!sized) throw py::value_error("Search: the settings and the layout do not fit together");
    return std::make_unique<Bound>(task::Search(std::move(s), std::move(l), envs, drones, shared));
}

// Everything that can be refused is checked before run_rows, the start cells of all rows included,
// so one bad drone leaves every environment as it was.
void start(Bound& bound, const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& rows, const py::sequence& sims,
           const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& drones, const py::object& threads) {
    const Held held = simulators_of(bound, rows, sims);
    const std::vector<SIMULATOR*>& simulators = held.simulators;
    const auto n = static_cast<py::ssize_t>(bound.search.drones);
    if (drones.ndim() != 3 || drones.shape(0) != rows.shape(0) || drones.shape(1) != n || drones.shape(2) != 2) {
        throw py::value_error("drones must have shape (rows, " + std::to_string(n) + ", 2)");
    }
    // The c_style and forcecast flags guarantee contiguous 64-bit integers in row order,
    // converting the argument if need be, so plain pointer arithmetic is valid here.
    const std::int64_t* cells = drones.data();
    // Each drone takes two neighbouring entries, x and then y, hence the step of 2.
    for (py::ssize_t k = 0; k < drones.size(); k += 2) {
        if (cells[k] < 0 || cells[k] >= bound.search.layout.xs || cells[k + 1] < 0 || cells[k + 1] >= bound.search.layout.ys) {
            throw py::value_error("a drone starts outside the map");
        }
    }
    const std::int64_t* row = rows.data();
    const task::Outputs out = bound.outputs();
    run_rows("Search.start", &bound, simulators, workers_of(threads, simulators.size()), [&](std::size_t k) {
        // The start cells are packed by position in the call, not by environment: with 3 drones,
        // the row at k = 2 begins at entry 2 * 2 * 3 = 12, whichever environment row[2] names.
        bound.search.start(static_cast<std::size_t>(row[k]), *simulators[k], cells + k * static_cast<std::size_t>(2 * n), out);
    });
}

void step(Bound& bound, const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& rows, const py::sequence& sims,
          const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& actions, const py::object& threads) {
    const Held held = simulators_of(bound, rows, sims);
    const std::vector<SIMULATOR*>& simulators = held.simulators;
    const auto n = static_cast<py::ssize_t>(bound.search.drones);
    // Unlike the start cells, the actions cover all environments, even when only some rows are
    // stepped.
    if (actions.ndim() != 2 || actions.shape(0) != bound.search.envs || actions.shape(1) != n) {
        throw py::value_error("actions must have shape (" + std::to_string(bound.search.envs) + ", " + std::to_string(n) + ")");
    }
    const std::int64_t* chosen = actions.data();
    const std::int64_t* row = rows.data();
    for (py::ssize_t k = 0; k < rows.shape(0); ++k) {
        for (py::ssize_t d = 0; d < n; ++d) {
            // Looked up by environment: with 3 drones, drone 1 of row 2 is entry 2 * 3 + 1 = 7.
            // Only the chosen rows are checked, so the entries of the others may hold anything.
            const std::int64_t action = chosen[row[k] * n + d];
            if (action < 0 || action >= bound.search.settings.actions()) {
                throw py::value_error("every action must be an integer in [0, " + std::to_string(bound.search.settings.actions() - 1) + "]");
            }
        }
    }
    const task::Outputs out = bound.outputs();
    run_rows("Search.step", &bound, simulators, workers_of(threads, simulators.size()), [&](std::size_t k) {
        const auto env = static_cast<std::size_t>(row[k]);
        // Uses the same offset as the check above, so the search reads exactly the actions that
        // were checked.
        bound.search.step(env, *simulators[k], chosen + env * static_cast<std::size_t>(n), out);
    });
}

py::array density_at(Instance sim, const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& cells) {
    SIMULATOR& simulator = owned(sim);
    if (cells.ndim() != 2 || cells.shape(1) != 2) throw py::value_error("density_at: cells must have shape (K, 2)");
    // The result array is created and its pointer fetched while the interpreter lock is held; the
    // loop below then works on plain memory only.
    py::array_t<double> values(cells.shape(0));
    const std::int64_t* at = cells.data();
    double* out = values.mutable_data();
    const auto count = static_cast<std::size_t>(cells.shape(0));
    {
        // The interpreter lock is given up before the simulator's lock is requested, so waiting
        // for a running step does not block other Python threads. At the end of the scope the two
        // are undone in reverse order.
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> guard(simulator.call_lock);
        for (std::size_t k = 0; k < count; ++k) {
            // Compared as 64-bit numbers before the narrowing below; otherwise an x of 4294967296
            // would turn into 0 and pass for a cell on the map.
            const bool inside = at[2 * k] >= 0 && at[2 * k] < simulator.map->x_size && at[2 * k + 1] >= 0 &&
                                at[2 * k + 1] < simulator.map->y_size;
            out[k] = inside ? simulator.normalized_density_at(static_cast<std::int32_t>(at[2 * k]), static_cast<std::int32_t>(at[2 * k + 1]))
                            : 0.0;
        }
    }
    return values;
}

// The number of cells is known only after the simulator has filled the vectors, so the values are
// collected in C++ memory without the interpreter lock, and the NumPy arrays are made once it is
// back.
py::tuple smoothed_cells(Instance sim) {
    SIMULATOR& simulator = owned(sim);
    std::vector<Eigen::Index> cells;
    std::vector<double> values;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> guard(simulator.call_lock);
        simulator.smoothed_cells(cells, values);
    }
    const auto count = static_cast<py::ssize_t>(cells.size());
    py::array_t<std::int64_t> where({count, static_cast<py::ssize_t>(2)});
    py::array_t<double> density(count);
    // A flat index counts along x first, so the remainder is x and the quotient is y: on a map 10
    // cells wide, index 37 is cell (7, 3).
    for (py::ssize_t k = 0; k < count; ++k) {
        where.mutable_at(k, 0) = cells[static_cast<std::size_t>(k)] % simulator.map->x_size;
        where.mutable_at(k, 1) = cells[static_cast<std::size_t>(k)] / simulator.map->x_size;
        density.mutable_at(k) = values[static_cast<std::size_t>(k)];
    }
    return py::make_tuple(where, density);
}

}  // namespace

// Adds the two density functions and the class to the module. The binding layer converts the
// arguments, so a wrong type is refused before any function above runs.
void bind_task(py::module_& m) {
    m.def("density_at", &density_at, py::arg("sim"), py::arg("cells"),
          "The smoothed density at cells (K, 2) of (x, y), as get_normalized_density() gives it there (0.0 off the map).");
    m.def("smoothed_cells", &smoothed_cells, py::arg("sim"),
          "The cells (K, 2) where the smoothed density is computed, column by column, and its values there; it is 0.0 elsewhere.");
    py::class_<Bound>(m, "Search", "The search task's state and outputs for B environments of N drones, stepped natively.")
        .def(py::init(&make), py::arg("settings"), py::arg("layout"), py::arg("envs"), py::arg("drones"), py::arg("shared"))
        .def("start", &start, py::arg("rows"), py::arg("sims"), py::arg("drones"), py::arg("threads") = py::none(),
             "Starts the episodes of `rows` on their freshly reset simulators: drones (R, N, 2), then a first look.")
        .def("step", &step, py::arg("rows"), py::arg("sims"), py::arg("actions"), py::arg("threads") = py::none(),
             "One action (B, N) for every drone of `rows`: moves, simulator steps, a look, rewards, observations. Ctrl-C "
             "(KeyboardInterrupt) or cancel() (Cancelled) while it waits for another batch call ends it with nothing done.")
        .def_property_readonly("arrays", [](py::object self) {
            // The property takes the Python object rather than a Bound& because each view needs
            // that object as its base to keep the buffers alive.
            Bound& b = self.cast<Bound&>();
            task::Search& s = b.search;
            const py::ssize_t envs = s.envs;
            const py::ssize_t n = s.drones;
            const py::ssize_t o = s.owners;
            const py::ssize_t xs = s.layout.xs;
            const py::ssize_t ys = s.layout.ys;
            const py::ssize_t w = s.settings.window();
            const py::ssize_t g = s.layout.g;
            py::dict arrays;
            // Later calls to start() and step() write into the same memory, so a caller who wants
            // to keep an observation has to copy it.
            arrays["pos"] = view(self, s.pos.data(), {envs, n, 2});
            arrays["t"] = view(self, s.t.data(), {envs});
            arrays["belief"] = view(self, s.belief.data(), {envs, o, xs, ys});
            arrays["seen_at"] = view(self, s.seen_at.data(), {envs, o, xs, ys});
            // With a shared belief the team's view is the belief buffer itself without the owner
            // axis, so `belief` and `team_belief` show the same memory; otherwise the team has a
            // buffer of its own. The next entry follows the same rule.
            arrays["team_belief"] = s.shared ? view(self, s.belief.data(), {envs, xs, ys}) : view(self, s.team_belief.data(), {envs, xs, ys});
            arrays["team_seen_at"] = s.shared ? view(self, s.seen_at.data(), {envs, xs, ys}) : view(self, s.team_seen_at.data(), {envs, xs, ys});
            arrays["detected_at"] = view(self, s.detected_at.data(), {envs, xs, ys});
            arrays["belief_sums"] = view(self, s.belief_sums.data(), {envs, o, s.layout.ux, s.layout.uy});
            arrays["visited_sums"] = view(self, s.visited_sums.data(), {envs, o, s.layout.ux, s.layout.uy});
            // The width per environment is derived from the buffer: 12 elements for 3 environments
            // give rows of 4. The division is valid because make() refuses fewer than one
            // environment.
            arrays["believed_bits"] = view(self, s.believed_bits.data(), {envs, static_cast<py::ssize_t>(s.believed_bits.size()) / envs});
            arrays["error"] = view(self, s.error.data(), {envs});
            arrays["coverage"] = view(self, s.coverage.data(), {envs});
            arrays["local"] = view(self, b.local.data(), {envs, n, 4, w, w});
            arrays["global"] = view(self, b.global.data(), {envs, n, 3, g, g});
            arrays["agent"] = view(self, b.agent.data(), {envs, n, 3});
            arrays["reward"] = view(self, b.reward.data(), {envs, n});
            arrays["terminated"] = view(self, b.terminated.get(), {envs});
            arrays["truncated"] = view(self, b.truncated.get(), {envs});
            // This is the output array the steps fill; the entry named `coverage` above views the
            // search's own state instead.
            arrays["info_coverage"] = view(self, b.coverage.data(), {envs});
            arrays["belief_error"] = view(self, b.belief_error.data(), {envs});
            arrays["alive"] = view(self, b.alive.data(), {envs});
            return arrays;
        }, "Views of the state and the outputs, by name (shared with the object, valid while it lives).");
}
