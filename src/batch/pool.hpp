#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace batch {

/// A fixed set of worker threads that live as long as the process and wait for jobs.
///
/// One job at a time is handed to the first `workers` threads, each running the same function with its
/// own worker number; `run` returns at once and `wait_for` tells when all of them have finished. The
/// simulators know nothing of it: a job only calls their operations, each under the simulator's lock.
class Pool {
public:
    /// The pool of this process, created on first use. A child made by fork() gets a fresh one, since
    /// the parent's threads do not exist there.
    static Pool& instance();

    /// Threads a job uses when the caller does not say: the usable cores at start, or as set.
    std::size_t default_workers() const;
    void set_default_workers(std::size_t workers);

    /// Starts `job(w)` on workers w = 0 .. workers - 1 (threads are added when there are fewer). When the
    /// system refuses a thread, the threads added for this call leave again and std::runtime_error says
    /// how many could start; no job runs then.
    void run(std::size_t workers, std::function<void(std::size_t)> job);
    /// Waits up to `milliseconds` for the running job; true when every worker has finished it.
    bool wait_for(int milliseconds);
    /// Threads the pool holds now.
    std::size_t size();

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    Pool();
    void grow(std::unique_lock<std::mutex>& guard, std::size_t threads);
    void work(std::size_t number);
    static void* enter(void* start);

    std::mutex lock_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::function<void(std::size_t)> job_;
    std::size_t started_ = 0;
    std::size_t alive_ = 0;
    /// Threads numbered from here on leave (set while undoing a growth that failed).
    std::size_t limit_ = static_cast<std::size_t>(-1);
    std::size_t job_workers_ = 0;
    std::size_t generation_ = 0;
    std::size_t unfinished_ = 0;
    std::size_t default_workers_ = 1;
};

/// The number of cores this process may run on.
std::size_t usable_cores();

}  // namespace batch
