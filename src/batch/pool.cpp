#include "batch/pool.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace batch {

namespace {

/// Stack of each pool thread. A step keeps its buffers on the heap, and a small stack lets many threads
/// start under a tight address-space limit (the system's default reserves 8 MiB each).
constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;

struct Start {
    Pool* pool;
    void* slot;
    std::size_t number;
    std::uint64_t seen;
};

}  // namespace

std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

Pool& Pool::instance() {
    // Never destroyed: its threads may still wait on it while the process exits. After fork() the
    // child's copy refers to threads that are not there, so the child builds its own.
    static pid_t owner = 0;
    static Pool* pool = nullptr;
    static std::mutex creation;
    std::lock_guard<std::mutex> guard(creation);
    if (pool == nullptr || owner != getpid()) {
        pool = new Pool();
        owner = getpid();
    }
    return *pool;
}

Pool::Pool() : default_workers_(usable_cores()) {
    // Never more threads than a call may ask for: the slots never move once made.
    slots_.reserve(1024);
}

std::size_t Pool::default_workers() const { return default_workers_.load(); }

void Pool::set_default_workers(std::size_t workers) { default_workers_.store(workers < 1 ? 1 : workers); }

std::size_t Pool::size() {
    std::lock_guard<std::mutex> guard(grow_lock_);
    return slots_.size();
}

void* Pool::enter(void* start) {
    const Start where = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    where.pool->work(*static_cast<Slot*>(where.slot), where.number, where.seen);
    return nullptr;
}

void Pool::grow(std::size_t threads) {
    std::lock_guard<std::mutex> guard(grow_lock_);
    const std::size_t before = slots_.size();
    std::vector<pthread_t> added;
    while (slots_.size() < threads) {
        slots_.push_back(std::make_unique<Slot>());
        // A new thread has seen every job so far.
        slots_.back()->ticket.store(generation_);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, thread_stack_bytes);
        auto* start = new Start{this, slots_.back().get(), slots_.size() - 1, generation_};
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, &Pool::enter, start);
        pthread_attr_destroy(&attributes);
        if (error != 0) {
            delete start;
            slots_.pop_back();
            // The threads started for this call leave again, so a refused call leaves the pool as it was.
            for (std::size_t k = before; k < slots_.size(); ++k) hand(*slots_[k], leave);
            for (const pthread_t& leaving : added) pthread_join(leaving, nullptr);
            slots_.resize(before);
            throw std::runtime_error("the system refused a thread after " + std::to_string(added.size()) + " of " +
                                     std::to_string(threads - before) + " had started (" + std::strerror(error) +
                                     "); ask for fewer threads");
        }
        added.push_back(thread);
    }
    for (const pthread_t& thread : added) pthread_detach(thread);
}

void Pool::hand(Slot& slot, std::uint64_t ticket) {
    // Sequentially consistent, as the thread's own store of `sleeping` and load of the ticket: either it
    // sees the new ticket before it sleeps, or this sees it asleep and wakes it.
    slot.ticket.store(ticket);
    if (slot.sleeping.load()) {
        const std::lock_guard<std::mutex> guard(slot.lock);
        slot.wake.notify_one();
    }
}

namespace {

/// How long a thread looks for the next job before it sleeps, and a caller for the end of its job.
constexpr auto spin_time = std::chrono::microseconds(100);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// Spins until `ready()` or the spin time is over; true when ready.
template <typename Ready>
bool spin(const Ready& ready) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned round = 1;; ++round) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
        // A thread of another process that waits for this core gets it: on a busy machine spinning must
        // not push out the work it waits for.
        if (round % 8 == 0) std::this_thread::yield();
    }
}

}  // namespace

std::uint64_t Pool::await(Slot& slot, std::uint64_t seen) {
    std::uint64_t ticket = seen;
    if (spin([&] { return (ticket = slot.ticket.load(std::memory_order_acquire)) != seen; })) return ticket;
    std::unique_lock<std::mutex> guard(slot.lock);
    slot.sleeping.store(true);
    while ((ticket = slot.ticket.load()) == seen) slot.wake.wait(guard);
    slot.sleeping.store(false);
    return ticket;
}

void Pool::run(std::size_t workers, std::function<void(std::size_t)> job) {
    if (workers == 0) return;
    grow(workers);
    job_ = std::move(job);
    unfinished_.store(workers);
    ++generation_;
    handed_ = workers;
    withdrawn_ = false;
    for (std::size_t w = 0; w < workers; ++w) {
        slots_[w]->phase.store(handed);
        hand(*slots_[w], generation_);
    }
}

bool Pool::wait_for(int milliseconds) {
    if (!withdrawn_) {
        withdrawn_ = true;
        for (std::size_t w = 0; w < handed_; ++w) {
            int expected = handed;
            if (slots_[w]->phase.compare_exchange_strong(expected, idle)) unfinished_.fetch_sub(1);
        }
    }
    if (spin([this] { return unfinished_.load(std::memory_order_acquire) == 0; })) return true;
    std::unique_lock<std::mutex> guard(done_lock_);
    caller_sleeping_.store(true);
    const bool finished =
        done_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return unfinished_.load() == 0; });
    caller_sleeping_.store(false);
    return finished;
}

void Pool::work(Slot& slot, std::size_t number, std::uint64_t seen) {
    for (;;) {
        const std::uint64_t ticket = await(slot, seen);
        if (ticket == leave) return;
        seen = ticket;
        // A job withdrawn before this thread came to it (or one already run, seen again) is left.
        int expected = handed;
        if (!slot.phase.compare_exchange_strong(expected, running)) continue;
        job_(number);
        // After this the job and its caller may be gone; only the pool's own members are touched.
        if (unfinished_.fetch_sub(1) == 1 && caller_sleeping_.load()) {
            const std::lock_guard<std::mutex> guard(done_lock_);
            done_.notify_all();
        }
    }
}

}  // namespace batch
