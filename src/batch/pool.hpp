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

/// A set of worker threads that live as long as the process and wait for jobs.
///
/// A call hands its job to `workers` threads that no other call holds, each running the same function
/// with its own worker number; `run` returns at once and the call's `wait_for` tells when all of them
/// have finished. Calls from different threads run at the same time, each on threads of its own: the
/// pool adds threads when too few are free. The simulators know nothing of it: a job only calls their
/// operations, each under the simulator's lock.
///
/// Handing out a job touches no lock that the threads share: each thread has its own ticket, which the
/// caller moves on, and a thread spins on it for a short while after a job before it goes to sleep, so
/// that a run of short calls finds it awake. Only a thread that sleeps is woken (by its own condition),
/// and only the threads the job needs. The last thread to finish tells the caller the same way.
class Pool {
    struct Slot;

public:
    /// One call's job on the pool, owned by the caller. Whatever the caller's job refers to must live
    /// until `wait_for` says true; the destructor of a call not yet waited for waits for it.
    class Call {
    public:
        Call() = default;
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        /// Waits up to `milliseconds` for the call's threads; true when every one has finished. A
        /// thread that has not begun the job yet when this is first called never runs it (the caller
        /// has done the work it would have taken): a job must not need every worker to run, and a
        /// thread the system has not scheduled does not hold up the end of the call.
        bool wait_for(int milliseconds);
        /// Threads the job was handed to (fewer than asked only when the pool is full).
        std::size_t handed() const { return handed_; }

    private:
        friend class Pool;
        /// Gives back the call's threads once the last one has let go of it.
        void release();

        std::function<void(std::size_t)> job_;
        std::vector<Slot*> slots_;
        std::size_t handed_ = 0;
        bool started_ = false;
        bool withdrawn_ = true;
        bool finished_ = true;
        std::atomic<std::size_t> unfinished_{0};
        /// Set by whoever counts the last worker finished, once it is through with the call: the
        /// other threads never touch the call after they have counted themselves.
        std::atomic<bool> last_out_{false};
        std::atomic<bool> caller_sleeping_{false};
        std::mutex done_lock_;
        std::condition_variable done_;
    };

    /// The pool of this process, created on first use. A child made by fork() gets a fresh one, since
    /// the parent's threads do not exist there.
    static Pool& instance();

    /// Threads a job uses when the caller does not say: the usable cores at start, or as set.
    std::size_t default_workers() const;
    void set_default_workers(std::size_t workers);

    /// Starts `job(w)` on workers w = 0 .. workers - 1 of threads no other call holds (threads are
    /// added when too few are free). When the system refuses a thread, the threads added for this call
    /// leave again and std::runtime_error says how many could start; no job runs then. A call runs one
    /// job at a time: its caller waits for it (`wait_for` true) before it starts the next.
    void run(Call& call, std::size_t workers, std::function<void(std::size_t)> job);
    /// Threads the pool holds now.
    std::size_t size() const;

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    /// The most threads the pool holds, whatever the calls ask for.
    static constexpr std::size_t capacity = 4096;

private:
    /// What one thread waits on: the number of the job it is to run next, and the means to sleep until
    /// that number changes. On a cache line of its own, so that moving one thread's ticket on does not
    /// disturb the others' spinning.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> ticket{0};
        /// The call whose job is handed to the thread and not yet taken up, from the hand-out until the
        /// thread takes it or the caller withdraws it: whichever clears it first decides who counts the
        /// thread as finished. A call withdraws only its own job, never one handed by the next holder.
        std::atomic<Call*> offer{nullptr};
        std::atomic<bool> sleeping{false};
        /// The call that holds the thread, null while it is free; the caller clears it once its job
        /// has ended (or when it withdraws the job before the thread began it).
        std::atomic<Call*> owner{nullptr};
        /// The thread's worker number in its owner's job.
        std::size_t number = 0;
        std::mutex lock;
        std::condition_variable wake;
    };
    /// The ticket that tells a thread to leave.
    static constexpr std::uint64_t leave = ~std::uint64_t{0};

    Pool();
    /// Adds `threads` threads, each held by `call`, to `call.slots_`.
    void grow(Call& call, std::size_t threads);
    /// Runs jobs on its own thread.
    static void work(Slot& slot);
    /// Moves a thread's ticket on and wakes the thread if it sleeps.
    static void hand(Slot& slot, std::uint64_t ticket);
    /// Waits for a ticket other than `seen`: spins a little, then sleeps.
    static std::uint64_t await(Slot& slot, std::uint64_t seen);
    static void* enter(void* slot);

    /// Taken only to add threads, never to hand out a job.
    std::mutex grow_lock_;
    std::unique_ptr<std::atomic<Slot*>[]> slots_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> default_workers_{1};
};

/// The number of cores this process may run on.
std::size_t usable_cores();

}  // namespace batch
