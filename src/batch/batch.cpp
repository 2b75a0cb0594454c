/*
 * Spreads work on a list of simulators over the process-wide pool, for stepping them or for
 * writing out their densities, with the calling thread as one of the workers. In both jobs the
 * threads claim list positions from a shared atomic counter, so a slow simulator holds up only its
 * own taker. What a simulator throws is kept under its position while the others go on. A stepping
 * job is started, joined with take_part, then waited for until wait_for returns true; only then
 * may its failures be read or the job be destroyed.
 */
#include "batch/batch.hpp"

#include <utility>

#include <pthread.h>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "batch/pool.hpp"

// A thread that pthread_exit() ends (as the interpreter ends a daemon thread that wants its lock during
// shutdown) unwinds with this special exception; it must go on up, or the process aborts.
#if defined(__GLIBCXX__)
#define KALVORA_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define KALVORA_PASS_FORCED_UNWIND
#endif

namespace batch {

namespace {
// Never destroyed, like the pool: a thread may hold it while the process exits.
std::timed_mutex* the_batch_lock = nullptr;
}  // namespace

std::timed_mutex& batch_lock() {
    // Runs once even if threads race to the first call, so the fork handler is registered once.
    // The child drops the old mutex without deleting it, as destroying a held mutex is undefined.
    static const bool registered = [] {
        the_batch_lock = new std::timed_mutex();
        pthread_atfork(nullptr, nullptr, [] { the_batch_lock = new std::timed_mutex(); });
        return true;
    }();
    (void)registered;
    return *the_batch_lock;
}

// done_ is sized from the member, not from the parameter, which is already moved from; this relies
// on simulators_ being declared first.
SteppingJob::SteppingJob(std::vector<SIMULATOR*> simulators, std::int64_t steps)
    : simulators_(std::move(simulators)),
      steps_(steps),
      done_(new std::atomic<std::int64_t>[simulators_.size()]),
      failures_(simulators_.size()) {
    for (std::size_t k = 0; k < simulators_.size(); ++k) done_[k].store(0);
}

void SteppingJob::start(std::size_t workers) {
    // 8 workers for 3 simulators become 3, of which 2 are pool threads; an empty list gives 1 and
    // uses no pool thread.
    if (workers > simulators_.size()) workers = simulators_.size();
    if (workers < 1) workers = 1;
    Pool::instance().run(workers - 1, [this](std::size_t) { work(nullptr); });
}

void SteppingJob::take_part(const std::function<void()>& poll) { work(&poll); }

bool SteppingJob::wait_for(int milliseconds) { return Pool::instance().wait_for(milliseconds); }

void SteppingJob::work(const std::function<void()>* poll) {
    for (;;) {
        const std::size_t k = next_.fetch_add(1);
        if (k >= simulators_.size()) return;
        SIMULATOR& simulator = *simulators_[k];
        std::lock_guard<std::mutex> guard(simulator.call_lock);
        try {
            // A simulator claimed after a stop request makes no step at all.
            for (std::int64_t s = 0; s < steps_ && !stop_.load(std::memory_order_relaxed); ++s) {
                simulator.step();
                done_[k].fetch_add(1, std::memory_order_relaxed);
                // Runs under the simulator's lock, so poll must not take it; what poll throws
                // counts as this simulator's failure.
                if (poll != nullptr) (*poll)();
            }
        }
        KALVORA_PASS_FORCED_UNWIND
        catch (...) {
            failures_[k] = std::current_exception();
        }
    }
}

std::vector<std::int64_t> SteppingJob::steps_done() const {
    std::vector<std::int64_t> done(simulators_.size());
    for (std::size_t k = 0; k < done.size(); ++k) done[k] = done_[k].load();
    return done;
}

std::ptrdiff_t SteppingJob::failed_index() const {
    for (std::size_t k = 0; k < failures_.size(); ++k) {
        if (failures_[k]) return static_cast<std::ptrdiff_t>(k);
    }
    return -1;
}

std::exception_ptr SteppingJob::failure() const {
    const std::ptrdiff_t k = failed_index();
    return k < 0 ? nullptr : failures_[static_cast<std::size_t>(k)];
}

template <typename Out>
void density_into(const std::vector<SIMULATOR*>& simulators, bool gaussian, Out* out, std::size_t workers) {
    if (simulators.empty()) return;
    const Eigen::Index xs = simulators.front()->map->x_size;
    const Eigen::Index ys = simulators.front()->map->y_size;
    const Eigen::Index cells = xs * ys;
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(simulators.size());
    auto work = [&](std::size_t) {
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= simulators.size()) return;
            try {
                MatrixXd grid;
                {
                    std::lock_guard<std::mutex> guard(simulators[k]->call_lock);
                    grid = simulators[k]->get_normalized_density(gaussian);
                }
                // The output is C-ordered, element [k, x, y]; the grid is column-major, element (x, y).
                using RowMajor = Eigen::Matrix<Out, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
                // On a 3 x 4 map, slice 2 starts at element 24, so every simulator must have the
                // first one's map size.
                Eigen::Map<RowMajor> slice(out + static_cast<Eigen::Index>(k) * cells, xs, ys);
                slice = grid.template cast<Out>();
            }
            KALVORA_PASS_FORCED_UNWIND
            catch (...) {
                failures[k] = std::current_exception();
            }
        }
    };
    if (workers > simulators.size()) workers = simulators.size();
    if (workers < 1) workers = 1;
    // The calling thread is the last worker: it starts at once, and one thread fewer is woken.
    Pool& pool = Pool::instance();
    pool.run(workers - 1, work);
    work(workers - 1);
    // The job refers to locals of this function, so it may not return before every worker is done.
    while (!pool.wait_for(1000)) {
    }
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

template void density_into<double>(const std::vector<SIMULATOR*>&, bool, double*, std::size_t);
template void density_into<float>(const std::vector<SIMULATOR*>&, bool, float*, std::size_t);

}  // namespace batch
