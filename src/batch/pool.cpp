#include "batch/pool.hpp"

#include <chrono>
#include <utility>

#include <sched.h>
#include <unistd.h>

namespace batch {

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

void Pool::grow(std::size_t threads) {
    while (threads_.size() < threads) {
        const std::size_t number = threads_.size();
        threads_.emplace_back([this, number] { work(number); });
        threads_.back().detach();
    }
}

void Pool::run(std::size_t workers, std::function<void(std::size_t)> job) {
    std::lock_guard<std::mutex> guard(lock_);
    grow(workers);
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
            start_.wait(guard, [&] { return generation_ != seen && number < job_workers_; });
            seen = generation_;
            job = job_;
        }
        job(number);
        std::lock_guard<std::mutex> guard(lock_);
        if (--unfinished_ == 0) done_.notify_all();
    }
}

}  // namespace batch
