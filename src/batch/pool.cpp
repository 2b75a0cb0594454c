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

Pool::Pool() : slots_(new std::atomic<Slot*>[capacity]), default_workers_(usable_cores()) {
    for (std::size_t k = 0; k < capacity; ++k) slots_[k].store(nullptr);
}

std::size_t Pool::default_workers() const { return default_workers_.load(); }

void Pool::set_default_workers(std::size_t workers) { default_workers_.store(workers < 1 ? 1 : workers); }

std::size_t Pool::size() const { return count_.load(); }

void* Pool::enter(void* slot) {
    work(*static_cast<Slot*>(slot));
    return nullptr;
}

void Pool::grow(Call& call, std::size_t threads) {
    const std::lock_guard<std::mutex> guard(grow_lock_);
    const std::size_t before = count_.load();
    threads = std::min(threads, capacity - before);
    // Published only once every one has started: a refused call leaves the pool as it was, and no other
    // call ever sees a thread that is about to leave.
    std::vector<std::unique_ptr<Slot>> made;
    std::vector<pthread_t> started;
    for (std::size_t k = 0; k < threads; ++k) {
        made.push_back(std::make_unique<Slot>());
        made.back()->owner.store(&call);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, thread_stack_bytes);
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, &Pool::enter, made.back().get());
        pthread_attr_destroy(&attributes);
        if (error != 0) {
            made.pop_back();
            for (const auto& slot : made) hand(*slot, leave);
            for (const pthread_t& leaving : started) pthread_join(leaving, nullptr);
            throw std::runtime_error("the system refused a thread after " + std::to_string(started.size()) + " of " +
                                     std::to_string(threads) + " had started (" + std::strerror(error) +
                                     "); ask for fewer threads");
        }
        started.push_back(thread);
    }
    for (const pthread_t& thread : started) pthread_detach(thread);
    for (std::size_t k = 0; k < made.size(); ++k) {
        call.slots_.push_back(made[k].get());
        slots_[before + k].store(made[k].release(), std::memory_order_release);
    }
    count_.store(before + threads, std::memory_order_release);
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

void Pool::run(Call& call, std::size_t workers, std::function<void(std::size_t)> job) {
    call.slots_.clear();
    call.started_ = false;
    call.finished_ = true;
    if (workers == 0) return;
    // Free threads first, then new ones for the rest.
    const std::size_t count = count_.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < count && call.slots_.size() < workers; ++k) {
        Slot* slot = slots_[k].load(std::memory_order_acquire);
        Call* none = nullptr;
        if (slot->owner.load(std::memory_order_relaxed) == nullptr && slot->owner.compare_exchange_strong(none, &call)) {
            call.slots_.push_back(slot);
        }
    }
    if (call.slots_.size() < workers) {
        try {
            grow(call, workers - call.slots_.size());
        } catch (...) {
            for (Slot* slot : call.slots_) slot->owner.store(nullptr, std::memory_order_release);
            call.slots_.clear();
            throw;
        }
    }
    call.job_ = std::move(job);
    call.handed_ = call.slots_.size();
    call.unfinished_.store(call.handed_);
    call.last_out_.store(call.handed_ == 0);
    call.started_ = true;
    call.withdrawn_ = false;
    call.finished_ = call.handed_ == 0;
    for (std::size_t w = 0; w < call.handed_; ++w) {
        Slot& slot = *call.slots_[w];
        slot.number = w;
        slot.offer.store(&call);
        hand(slot, slot.ticket.load(std::memory_order_relaxed) + 1);
    }
}

Pool::Call::~Call() {
    while (!wait_for(1000)) {
    }
}

void Pool::Call::release() {
    // The last thread to finish may still be waking the caller.
    for (unsigned k = 1; !last_out_.load(std::memory_order_acquire); ++k) {
        relax();
        if (k % 64 == 0) std::this_thread::yield();
    }
    for (Slot* slot : slots_) {
        if (slot != nullptr) slot->owner.store(nullptr, std::memory_order_release);
    }
    finished_ = true;
}

bool Pool::Call::wait_for(int milliseconds) {
    if (!started_ || finished_) return true;
    if (!withdrawn_) {
        withdrawn_ = true;
        for (Slot*& slot : slots_) {
            Call* mine = this;
            if (slot->offer.compare_exchange_strong(mine, nullptr)) {
                if (unfinished_.fetch_sub(1) == 1) last_out_.store(true, std::memory_order_release);
                slot->owner.store(nullptr, std::memory_order_release);
                slot = nullptr;  // free already: another call may hold it by now
            }
        }
    }
    if (spin([this] { return unfinished_.load(std::memory_order_acquire) == 0; })) {
        release();
        return true;
    }
    {
        std::unique_lock<std::mutex> guard(done_lock_);
        caller_sleeping_.store(true);
        const bool done = done_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                         [this] { return unfinished_.load() == 0; });
        caller_sleeping_.store(false);
        if (!done) return false;
    }
    release();
    return true;
}

void Pool::work(Slot& slot) {
    std::uint64_t seen = 0;
    for (;;) {
        const std::uint64_t ticket = await(slot, seen);
        if (ticket == leave) return;
        seen = ticket;
        // A job withdrawn before this thread came to it (or one already run, seen again) is left.
        Call* offered = slot.offer.exchange(nullptr);
        if (offered == nullptr) continue;
        Call& call = *offered;
        call.job_(slot.number);
        // After its count only the last thread touches the call, and after last_out_ none: the call
        // and its caller may be gone then, and another call may hold this thread.
        if (call.unfinished_.fetch_sub(1) == 1) {
            if (call.caller_sleeping_.load()) {
                const std::lock_guard<std::mutex> guard(call.done_lock_);
                call.done_.notify_all();
            }
            call.last_out_.store(true, std::memory_order_release);
        }
    }
}

}  // namespace batch
