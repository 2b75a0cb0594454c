// kalvora_tools._native.observe_many: the first-arrival record of many simulators after one step, in one
// call. For each simulator, every cell that holds a particle and has no earlier arrival gets the step
// (first[cell] = step where first[cell] > step): what an ensemble member records after every step, so
// an ensemble stepped by the batch engine needs no Python per member between kept frames.
//
// A particle's cell is its position truncated toward zero, numbered x * y_size + y, as the ensemble's
// reduction numbers cells. Everything is checked with the interpreter lock held before anything is
// written; the record is then written without it, each simulator read under its own lock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "batch/batch.hpp"
#include "batch/pool.hpp"
#include "batch/unwind.hpp"
#include "module/instance.hpp"
#include "native/stopping.hpp"
#include "simulator/simulator.hpp"
#include "snapshot/snapshot.hpp"

namespace py = pybind11;

namespace {

/// What the members of recent lists took per step, for the order of the next call.
batch::CostHints hints;

struct Members {
    std::vector<SIMULATOR*> simulators;
    std::vector<py::array_t<std::int32_t>> records;
    std::vector<std::int32_t*> firsts;
};

Members collect(const char* function, const py::list& sims, const py::list& firsts) {
    const std::string name(function);
    if (sims.size() != firsts.size()) {
        throw py::value_error(name + ": one first-arrival array per simulator (" + std::to_string(sims.size()) +
                              " simulators, " + std::to_string(firsts.size()) + " arrays)");
    }
    Members members;
    for (std::size_t k = 0; k < sims.size(); ++k) {
        const py::handle item = sims[k];
        if (!py::isinstance<SIMULATOR>(item)) {
            throw py::type_error(name + ": item " + std::to_string(k) + " is not a kalvora.kalvora simulator");
        }
        SIMULATOR& simulator = owned(Instance{item});
        if (std::find(members.simulators.begin(), members.simulators.end(), &simulator) != members.simulators.end()) {
            throw py::value_error(name + ": simulator " + std::to_string(k) + " appears twice");
        }
        const py::handle record = firsts[k];
        if (!py::isinstance<py::array_t<std::int32_t>>(record)) {
            throw py::type_error(name + ": first-arrival array " + std::to_string(k) + " must be an int32 array");
        }
        auto array = py::reinterpret_borrow<py::array_t<std::int32_t>>(record);
        const auto cells = static_cast<py::ssize_t>(simulator.map->x_size) * simulator.map->y_size;
        if (array.ndim() != 1 || array.shape(0) != cells || !array.writeable() ||
            !(array.flags() & py::array::c_style)) {
            throw py::value_error(name + ": first-arrival array " + std::to_string(k) +
                                  " must be a writable, contiguous int32 array of the map's " + std::to_string(cells) +
                                  " cells");
        }
        members.simulators.push_back(&simulator);
        members.firsts.push_back(array.mutable_data());
        members.records.push_back(std::move(array));
    }
    return members;
}

/// Records the cells of a simulator's particles (its lock held) as reached at `step` where they were
/// not before; false, with nothing written, when a particle lies off the map.
bool observe(const SIMULATOR& simulator, std::int32_t* first, std::int64_t step) {
    const Particles& particles = simulator.contamination_position;
    const std::int64_t xs = simulator.map->x_size, ys = simulator.map->y_size;
    for (Eigen::Index p = 0; p < particles.cols(); ++p) {
        const double px = particles(0, p), py_ = particles(1, p);
        if (!(px > -1.0 && px < static_cast<double>(xs) && py_ > -1.0 && py_ < static_cast<double>(ys))) return false;
    }
    const auto mark = static_cast<std::int32_t>(step);
    for (Eigen::Index p = 0; p < particles.cols(); ++p) {
        const auto cell = static_cast<std::int64_t>(particles(0, p)) * ys + static_cast<std::int64_t>(particles(1, p));
        if (first[cell] > mark) first[cell] = mark;
    }
    return true;
}

void observe_many(const py::list& sims, const py::list& firsts, std::int32_t step) {
    const Members members = collect("observe_many", sims, firsts);
    std::string failure;
    {
        py::gil_scoped_release released;
        for (std::size_t k = 0; k < members.simulators.size() && failure.empty(); ++k) {
            SIMULATOR& simulator = *members.simulators[k];
            std::lock_guard<std::mutex> guard(simulator.call_lock);
            if (!observe(simulator, members.firsts[k], step)) {
                failure = "observe_many: simulator " + std::to_string(k) + ": a particle lies outside the map";
            }
        }
    }
    if (!failure.empty()) throw py::value_error(failure);
}

/// Steps every simulator `steps` times, recording its first arrivals after each step (numbered from
/// `first_step`), on the batch engine's threads: each thread takes the next simulator from a shared
/// counter, the slowest first (by what each took in the last call on the same list, else by particles:
/// batch::CostHints), and runs all its steps under its lock.
void step_observe_many(const py::list& sims, const py::list& firsts, std::int64_t first_step, std::int64_t steps,
                       std::int64_t threads) {
    const Members members = collect("step_observe_many", sims, firsts);
    if (steps < 0) throw py::value_error("step_observe_many: steps must be 0 or more, not " + std::to_string(steps));
    if (threads < 1) throw py::value_error("step_observe_many: threads must be 1 or more");
    if (first_step < 1 || first_step + steps > 2147483647LL) {
        throw py::value_error("step_observe_many: the steps must lie in 1 .. 2147483646");
    }
    const std::size_t count = members.simulators.size();
    std::vector<std::atomic<std::int64_t>> done(count);
    std::vector<std::exception_ptr> failures(count);
    std::vector<std::size_t> order;
    std::atomic<std::size_t> next{0};
    std::vector<std::int64_t> took(count, 0);
    std::atomic<bool> stop{false};
    stopping::Watch watch;
    std::ptrdiff_t refused = -1;
    auto work = [&](const std::function<void()>* poll) {
        for (;;) {
            const std::size_t slot = next.fetch_add(1);
            if (slot >= count) return;
            const std::size_t k = order[slot];
            SIMULATOR& simulator = *members.simulators[k];
            std::lock_guard<std::mutex> guard(simulator.call_lock);
            const auto began = std::chrono::steady_clock::now();
            try {
                for (std::int64_t s = 0; s < steps && !stop.load(std::memory_order_relaxed); ++s) {
                    simulator.step();
                    if (!observe(simulator, members.firsts[k], first_step + s)) {
                        throw std::runtime_error("a particle lies outside the map");
                    }
                    done[k].fetch_add(1, std::memory_order_relaxed);
                    if (poll != nullptr) (*poll)();
                }
            }
            KALVORA_PASS_FORCED_UNWIND
            catch (...) {
                failures[k] = std::current_exception();
            }
            took[k] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
        }
    };
    {
        stopping::Unlocked unlocked;
        const auto held = stopping::claim(watch, members.simulators);
        if (held->held()) {
            for (std::size_t k = 0; k < count && refused < 0; ++k) {
                std::lock_guard<std::mutex> guard(members.simulators[k]->call_lock);
                if (!SnapshotAccess::can_step(*members.simulators[k])) refused = static_cast<std::ptrdiff_t>(k);
            }
        }
        if (held->held() && refused < 0 && steps > 0 && count > 0) {
            const auto poll = [&] {
                if (watch.stop()) stop.store(true);
            };
            const std::function<void()> polling = poll;
            const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads), count);
            // the slowest first, so that no long member starts last and holds up the call
            order = hints.order(members.simulators);
            batch::Pool::Call call;
            batch::Pool::instance().run(call, workers - 1, [&](std::size_t) { work(nullptr); });
            work(&polling);
            while (!call.wait_for(stopping::poll_milliseconds)) poll();
            std::vector<std::int64_t> made(count);
            for (std::size_t k = 0; k < count; ++k) made[k] = done[k].load();
            hints.remember(members.simulators, took, made);
        }
    }
    if (watch.reason() != stopping::Watch::none) {
        std::vector<std::int64_t> reached(count);
        for (std::size_t k = 0; k < count; ++k) reached[k] = done[k].load();
        stopping::raise_stopped("step_observe_many", watch.reason(), reached);
    }
    if (refused >= 0) throw std::runtime_error("simulator " + std::to_string(refused) + ": Environment not initiated!");
    for (std::size_t k = 0; k < count; ++k) {
        if (!failures[k]) continue;
        try {
            std::rethrow_exception(failures[k]);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& error) {
            throw std::runtime_error("simulator " + std::to_string(k) + ": " + error.what());
        }
    }
}

}  // namespace

void register_observe(py::module_& m) {
    m.def("observe_many", &observe_many, py::arg("sims"), py::arg("firsts"), py::arg("step"),
          "For each simulator k and every cell (x, y) holding a particle, sets item x * y_size + y of firsts k "
          "to step where it is larger (not reached before): the first-arrival record of an ensemble's members after "
          "a step, in one call.");
    m.def("step_observe_many", &step_observe_many, py::arg("sims"), py::arg("firsts"), py::arg("first_step"),
          py::arg("steps"), py::arg("threads"),
          "Steps every simulator `steps` times on the batch engine's threads (the slowest first, by the last "
          "call on the same list; else the most particles first) and, "
          "after each step (numbered first_step, first_step + 1, ...), records its first arrivals in firsts "
          "as observe_many does: an ensemble's members from one kept frame to the next in one call.");
}
