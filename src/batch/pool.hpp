#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace batch {

/// A fixed set of worker threads that live as long as the process and wait for jobs.
///
/// One job at a time is handed to the first `workers` threads, each running the same function with its
/// own worker number; `run` returns at once and `wait_for` tells when all of them have finished. The
/// simulators know nothing of it: a job only calls their operations, each under the simulator's lock.
///
/// Handing out a job touches no lock that the threads share: each thread has its own ticket, which the
/// caller moves on, and a thread spins on it for a short while after a job before it goes to sleep, so
/// that a run of short calls finds it awake. Only a thread that sleeps is woken (by its own condition),
/// and only the threads the job needs. The last thread to finish tells the caller the same way.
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
    /// how many could start; no job runs then. One job at a time: the caller waits for the last one to
    /// finish (`wait_for` true) before it starts the next.
    void run(std::size_t workers, std::function<void(std::size_t)> job);
    /// Waits up to `milliseconds` for the running job; true when every worker has finished it. A thread
    /// that has not begun the job yet when this is first called never runs it (the caller has done the
    /// work it would have taken): a job must not need every worker to run, and a thread the system has
    /// not scheduled does not hold up the end of the call.
    bool wait_for(int milliseconds);
    /// Threads the pool holds now.
    std::size_t size();

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    /// What one thread waits on: the number of the job it is to run next, and the means to sleep until
    /// that number changes. On a cache line of its own, so that moving one thread's ticket on does not
    /// disturb the others' spinning.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> ticket{0};
        /// `handed` from the job's hand-out until the thread takes it up (`running`) or the caller
        /// withdraws it (`idle`): whichever changes it first decides who counts the thread as finished.
        std::atomic<int> phase{0};
        std::atomic<bool> sleeping{false};
        std::mutex lock;
        std::condition_variable wake;
    };
    static constexpr int idle = 0;
    static constexpr int handed = 1;
    static constexpr int running = 2;
    /// The ticket that tells a thread to leave.
    static constexpr std::uint64_t leave = ~std::uint64_t{0};

    Pool();
    void grow(std::size_t threads);
    /// Runs jobs on its own thread; `seen` is the job number at the thread's start.
    void work(Slot& slot, std::size_t number, std::uint64_t seen);
    /// Moves a thread's ticket on and wakes the thread if it sleeps.
    static void hand(Slot& slot, std::uint64_t ticket);
    /// Waits for a ticket other than `seen`: spins a little, then sleeps.
    static std::uint64_t await(Slot& slot, std::uint64_t seen);
    static void* enter(void* start);

    /// Taken only to add threads or count them, never to hand out a job.
    std::mutex grow_lock_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::function<void(std::size_t)> job_;
    std::uint64_t generation_ = 0;
    /// Threads handed the running job, and whether the ones that had not begun were withdrawn.
    std::size_t handed_ = 0;
    bool withdrawn_ = true;
    std::atomic<std::size_t> unfinished_{0};
    std::atomic<bool> caller_sleeping_{false};
    std::mutex done_lock_;
    std::condition_variable done_;
    std::atomic<std::size_t> default_workers_{1};
};

/// The number of cores this process may run on.
std::size_t usable_cores();

}  // namespace batch
