#include "batch/pool.hpp"

#include <chrono>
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
    std::size_t number;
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

Pool::Pool() : default_workers_(usable_cores()) {}

std::size_t Pool::default_workers() const { return default_workers_; }

void Pool::set_default_workers(std::size_t workers) { default_workers_ = workers < 1 ? 1 : workers; }

std::size_t Pool::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return alive_;
}

void* Pool::enter(void* start) {
    const Start where = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    where.pool->work(where.number);
    return nullptr;
}

void Pool::grow(std::unique_lock<std::mutex>& guard, std::size_t threads) {
    const std::size_t before = started_;
    std::vector<pthread_t> added;
    while (started_ < threads) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, thread_stack_bytes);
        auto* start = new Start{this, started_};
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, &Pool::enter, start);
        pthread_attr_destroy(&attributes);
        if (error != 0) {
            delete start;
            // The threads started for this call leave again, so a refused call leaves the pool as it was.
            limit_ = before;
            start_.notify_all();
            guard.unlock();
            for (const pthread_t& leaving : added) pthread_join(leaving, nullptr);
            guard.lock();
            started_ = before;
            limit_ = static_cast<std::size_t>(-1);
            throw std::runtime_error("the system refused a thread after " + std::to_string(added.size()) + " of " +
                                     std::to_string(threads - before) + " had started (" + std::strerror(error) +
                                     "); ask for fewer threads");
        }
        added.push_back(thread);
        ++started_;
        ++alive_;
    }
    for (const pthread_t& thread : added) pthread_detach(thread);
}

void Pool::run(std::size_t workers, std::function<void(std::size_t)> job) {
    std::unique_lock<std::mutex> guard(lock_);
    grow(guard, workers);
    job_ = std::move(job);
    job_workers_ = workers;
    unfinished_ = workers;
    ++generation_;
    start_.notify_all();
}

bool Pool::wait_for(int milliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return done_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return unfinished_ == 0; });
}

void Pool::work(std::size_t number) {
    std::size_t seen = 0;
    for (;;) {
        std::function<void(std::size_t)> job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            start_.wait(guard, [&] { return number >= limit_ || (generation_ != seen && number < job_workers_); });
            if (number >= limit_) {
                --alive_;
                done_.notify_all();
                return;
            }
            seen = generation_;
            job = job_;
        }
        job(number);
        std::lock_guard<std::mutex> guard(lock_);
        if (--unfinished_ == 0) done_.notify_all();
    }
}

}  // namespace batch
