#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "simulator/simulator.hpp"

namespace batch {

/// Steps many simulators on the pool's threads, each one under its own lock, `steps` times in a row.
///
/// Every simulator ends exactly as a loop of `step()` calls would leave it, whatever the thread count
/// and the order in which the threads take them: simulators share nothing but the standard output. A
/// stop request is seen between two steps, so every simulator is left at a whole step.
class SteppingJob {
public:
    SteppingJob(std::vector<SIMULATOR*> simulators, std::int64_t steps);

    /// Starts the work on `workers` - 1 of the pool's threads and returns at once; the caller is
    /// the last worker and joins in with `take_part`.
    void start(std::size_t workers);
    /// Steps simulators on the calling thread until none is left to take, calling `poll` between
    /// steps (it may ask the job to stop).
    void take_part(const std::function<void()>& poll);
    /// Waits up to `milliseconds`; true once every thread has finished.
    bool wait_for(int milliseconds);
    /// Asks the threads to stop after the step each is running.
    void request_stop() { stop_.store(true); }
    bool stopped() const { return stop_.load(); }

    /// Steps done by each simulator (all equal to `steps` unless stopped or failed).
    std::vector<std::int64_t> steps_done() const;
    /// The first simulator (in list order) whose step threw, and what it threw; -1 when none did.
    std::ptrdiff_t failed_index() const;
    std::exception_ptr failure() const;

private:
    void work(const std::function<void()>* poll);

    std::vector<SIMULATOR*> simulators_;
    std::int64_t steps_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::unique_ptr<std::atomic<std::int64_t>[]> done_;
    std::vector<std::exception_ptr> failures_;
};

/// Writes the normalised density of simulator k into slice k of a C-ordered (K, x_size, y_size)
/// array of doubles or floats, on the pool's threads, each simulator under its own lock.
template <typename Out>
void density_into(const std::vector<SIMULATOR*>& simulators, bool gaussian, Out* out, std::size_t workers);

/// Serialises whole batch calls: the pool runs one job at a time. A child made by fork() gets a fresh,
/// free lock, as it gets a fresh pool: the parent's holder does not exist there.
std::timed_mutex& batch_lock();

}  // namespace batch
