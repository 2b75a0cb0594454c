#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "batch/pool.hpp"
#include "simulator/simulator.hpp"

namespace batch {

/// Hands out the items of an order to `workers` workers. Worker w owns the w-th of W runs of the order,
/// about equal in length: the costliest item of each run starts at once, and each worker meets the same
/// simulators call after call, neighbours in memory (simulators made one after the other share cache
/// lines at their edges, which two cores writing them would pass back and forth). It takes its own
/// first, then, from the others in turn, the next item they have not taken yet, so that no worker idles
/// while another has items left. Each item goes to one worker exactly once; no lock is taken.
class Dealer {
public:
    void deal(std::vector<std::size_t> order, std::size_t workers);
    /// The next item for worker w, or false when none is left; `cursor` starts at 0 for each worker and
    /// remembers whose items it is taking.
    bool next(std::size_t worker, std::size_t& cursor, std::size_t& item);
    std::size_t size() const { return order_.size(); }

private:
    struct alignas(64) Counter {
        std::atomic<std::size_t> taken{0};
    };
    std::vector<std::size_t> order_;
    std::size_t workers_ = 1;
    std::size_t share_ = 0;
    std::unique_ptr<Counter[]> taken_;
};

/// The first part of a batch job, run by every worker at once: each reads the cost of its share of the
/// simulators (the w-th of W runs of the list) under each one's lock, on the core that will most likely
/// run them (the caller reading them all would pull every simulator's lock over to its own core and
/// back); the last worker to finish orders them, the most particles first (to within a factor of two,
/// so that the order holds from call to call), and deals them out.
class Survey {
public:
    void begin(std::size_t count, std::size_t workers);
    /// Worker w's part: `measure(k)` gives simulator k's cost, or -1 when the job must not run at all.
    /// Returns once every worker has done its part.
    template <typename Measure>
    void take_part(std::size_t worker, const Measure& measure) {
        // Its own share first, then any share whose worker has not begun it: a worker the system has
        // not run yet holds nobody up.
        for (std::size_t c = 0; c < workers_; ++c) {
            const std::size_t owner = (worker + c) % workers_;
            if (claimed_[owner].taken.exchange(true)) continue;
            const std::size_t end = std::min(count_, (owner + 1) * share_);
            for (std::size_t k = owner * share_; k < end; ++k) cost_[k] = measure(k);
            if (surveyed_.fetch_add(1) + 1 == workers_) finish();
        }
        wait();
    }
    /// The first simulator (in list order) measured -1, or -1 when none was.
    std::ptrdiff_t refused() const { return refused_; }
    /// The sum of the costs, once every worker has done its part.
    std::int64_t total() const { return total_; }
    Dealer& dealer() { return dealer_; }

private:
    void finish();
    void wait() const;

    std::size_t count_ = 0;
    std::size_t share_ = 0;
    std::vector<std::int64_t> cost_;
    std::size_t workers_ = 1;
    struct alignas(64) Claim {
        std::atomic<bool> taken{false};
    };
    std::unique_ptr<Claim[]> claimed_;
    std::atomic<std::size_t> surveyed_{0};
    std::atomic<bool> ready_{false};
    std::ptrdiff_t refused_ = -1;
    std::int64_t total_ = 0;
    Dealer dealer_;
};

/// Steps many simulators on the pool's threads, each one under its own lock, `steps` times in a row.
///
/// Every simulator ends exactly as a loop of `step()` calls would leave it, whatever the thread count
/// and the order in which the threads take them: simulators share nothing but the standard output. A
/// stop request is seen between two steps, so every simulator is left at a whole step.
class SteppingJob {
public:
    /// Particle steps a thread must have before another one is woken for a call: handing a call to a
    /// thread costs about as much as stepping this many particles once, so a call with less work stays
    /// on the calling thread. KALVORA_TOOLS_PARTICLES_PER_THREAD (a positive integer, read once) sets it.
    static std::int64_t particles_per_thread();

    SteppingJob(std::vector<SIMULATOR*> simulators, std::int64_t steps);

    /// Starts the work on up to `workers` - 1 of the pool's threads and returns at once; the caller is
    /// the last worker and joins in with `take_part`. First every simulator is checked (none steps unless
    /// all can), then they are taken largest first. A list of simulators that the last call found too
    /// small to share is checked and stepped by the caller alone, in list order, and wakes no thread.
    void start(std::size_t workers);
    /// The first simulator (in list order) that cannot step (no reset yet), once the job has run (a
    /// call stepped alone knows it when `start` returns); -1 when every one could (and was stepped).
    std::ptrdiff_t refused() const { return shared_ ? survey_.refused() : refused_; }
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
    void work(std::size_t worker, const std::function<void()>* poll);
    void step_one(std::size_t k, const std::function<void()>* poll);

    /// Threads worth waking for `particles` stepped `steps_` times, at least 1.
    std::size_t worth(std::int64_t particles) const;

    std::vector<SIMULATOR*> simulators_;
    Survey survey_;
    std::uint64_t list_key_ = 0;
    std::size_t workers_ = 0;
    bool shared_ = false;
    std::ptrdiff_t refused_ = -1;
    std::int64_t steps_;
    std::atomic<bool> stop_{false};
    /// Each on a cache line of its own, for the same reason.
    struct alignas(64) Done {
        std::atomic<std::int64_t> steps{0};
    };
    std::unique_ptr<Done[]> done_;
    std::vector<std::exception_ptr> failures_;
    /// Last, so that it is destroyed first: its threads may still use the members above.
    Pool::Call call_;
};

/// The cost by which a batch orders a simulator: its particles. Needs the simulator's lock.
std::int64_t cost_of(const SIMULATOR& simulator);

/// The indices of `simulators`, the most particles first (counts within a factor of two count as equal,
/// list order within), each read under the
/// simulator's lock: the order in which a batch takes them, so that the costliest start at once and
/// the cheap ones fill the gaps at the end instead of one large simulator finishing alone.
std::vector<std::size_t> largest_first(const std::vector<SIMULATOR*>& simulators);

/// What the simulators of a recent list took per step in the last call on that list: a batch takes the
/// slowest first by it, so that a simulator whose steps cost more than its particles say (relocation
/// near a full coast, a crowded cell) starts at once instead of last. A list not seen yet is ordered by
/// its particles. Only a hint for the order, which never changes what a simulator computes; a few lists
/// are remembered, the least recent forgotten first.
class CostHints {
public:
    /// The order in which to take `simulators` (each read under its lock when its list is new).
    std::vector<std::size_t> order(const std::vector<SIMULATOR*>& simulators);
    /// Remembers what each simulator of the list took: nanoseconds over the steps it made.
    void remember(const std::vector<SIMULATOR*>& simulators, const std::vector<std::int64_t>& nanoseconds,
                  const std::vector<std::int64_t>& steps);

private:
    struct Entry {
        std::uint64_t key = 0;
        std::uint64_t used = 0;
        std::vector<SIMULATOR*> simulators;
        std::vector<double> per_step;
    };
    static constexpr std::size_t kept = 8;
    std::mutex lock_;
    std::uint64_t clock_ = 0;
    std::vector<Entry> entries_;
};

/// A number for a list of simulators, the same for the same addresses in the same order.
std::uint64_t list_key(const std::vector<SIMULATOR*>& simulators);

/// Writes the normalised density of simulator k into slice k of a C-ordered (K, x_size, y_size)
/// array of doubles or floats, on the pool's threads, each simulator under its own lock, the most
/// particles first.
template <typename Out>
void density_into(const std::vector<SIMULATOR*>& simulators, bool gaussian, Out* out, std::size_t workers);

/// What a batch call holds while it runs: its simulators (and whatever else it names, such as a task
/// whose rows it steps). Calls on different simulators run at the same time, each on pool threads of its
/// own; a call that names something another call holds waits until that call gives it back, so that two
/// calls never step one simulator at once nor wait inside the simulators' locks, where nothing could
/// stop them. The table is taken only to hold and give back, for a moment at each end of a call. A child
/// made by fork() starts with an empty table, as it gets a fresh pool: the parent's holders do not exist
/// there.
class Claim {
public:
    /// Waits until no other call holds any of `things`, then holds them all; between looks (every
    /// `poll_milliseconds`) it asks `stop`, and gives up, holding nothing, once that says true.
    Claim(std::vector<const void*> things, const std::function<bool()>& stop, int poll_milliseconds);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    /// True when the call holds what it named (false only when `stop` said so first).
    bool held() const { return held_; }

private:
    /// Whether this call's things meet another's; sorts either list the first time it is compared.
    bool meets(Claim& other);

    std::vector<const void*> things_;
    bool sorted_ = false;
    bool held_ = false;
};

}  // namespace batch
