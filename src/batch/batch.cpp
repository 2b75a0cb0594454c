#include "batch/batch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

#include <pthread.h>

#include "batch/pool.hpp"
#include "batch/unwind.hpp"
#include "snapshot/snapshot.hpp"


namespace batch {

namespace {

/// The calls that hold their things now, and the means to wait for one to give them back. A call
/// looks only at the calls running beside it (usually none), so holding costs next to nothing when
/// nothing else runs.
struct Claims {
    std::mutex lock;
    std::condition_variable given_back;
    std::vector<Claim*> held;
};

// Never destroyed, like the pool: a thread may hold it while the process exits.
Claims* the_claims = nullptr;

Claims& claims() {
    static const bool registered = [] {
        the_claims = new Claims();
        pthread_atfork(nullptr, nullptr, [] { the_claims = new Claims(); });
        return true;
    }();
    (void)registered;
    return *the_claims;
}

}  // namespace

bool Claim::meets(Claim& other) {
    for (Claim* side : {this, &other}) {
        if (!side->sorted_) {
            std::sort(side->things_.begin(), side->things_.end());
            side->sorted_ = true;
        }
    }
    auto a = things_.begin();
    auto b = other.things_.begin();
    while (a != things_.end() && b != other.things_.end()) {
        if (*a == *b) return true;
        if (*a < *b) {
            ++a;
        } else {
            ++b;
        }
    }
    return false;
}

Claim::Claim(std::vector<const void*> things, const std::function<bool()>& stop, int poll_milliseconds)
    : things_(std::move(things)) {
    Claims& table = claims();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(table.lock);
            // the lists are sorted under the table's lock, the only place they are read by another call
            const auto free = [&] {
                for (Claim* other : table.held) {
                    if (meets(*other)) return false;
                }
                return true;
            };
            if (table.given_back.wait_for(guard, std::chrono::milliseconds(poll_milliseconds), free)) {
                table.held.push_back(this);
                held_ = true;
                return;
            }
        }
        // asked with the table free: a stop may take the interpreter lock
        if (stop()) return;
    }
}

Claim::~Claim() {
    if (!held_) return;
    Claims& table = claims();
    {
        const std::lock_guard<std::mutex> guard(table.lock);
        table.held.erase(std::find(table.held.begin(), table.held.end(), this));
    }
    table.given_back.notify_all();
}

SteppingJob::SteppingJob(std::vector<SIMULATOR*> simulators, std::int64_t steps)
    : simulators_(std::move(simulators)),
      steps_(steps),
      done_(new Done[simulators_.size()]),
      failures_(simulators_.size()) {}

std::int64_t cost_of(const SIMULATOR& simulator) { return static_cast<std::int64_t>(simulator.contamination_position.cols()); }

namespace {

/// The class of a cost: its bit length, so that costs within a factor of two share one.
inline int cost_class(std::int64_t cost) {
    int bits = 0;
    for (auto value = static_cast<std::uint64_t>(cost < 0 ? 0 : cost); value != 0; value >>= 1) ++bits;
    return bits;
}

/// The costliest class first, list order within a class. Costs are only compared to within a factor of
/// two: a simulator that loses a few particles keeps its place, so call after call each worker meets the
/// same simulators, whose cells are still in its core's caches (ordering by the exact count moved most
/// of them to another core on every call, and their steps took half as long again). What the classes
/// leave uneven, the dealer's taking from the others evens out.
std::vector<std::size_t> ordered_by(const std::vector<std::int64_t>& cost) {
    std::vector<int> classes(cost.size());
    for (std::size_t k = 0; k < cost.size(); ++k) classes[k] = cost_class(cost[k]);
    std::vector<std::size_t> order(cost.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return classes[a] > classes[b]; });
    return order;
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

std::vector<std::size_t> largest_first(const std::vector<SIMULATOR*>& simulators) {
    std::vector<std::int64_t> cost(simulators.size());
    for (std::size_t k = 0; k < simulators.size(); ++k) {
        std::lock_guard<std::mutex> guard(simulators[k]->call_lock);
        cost[k] = cost_of(*simulators[k]);
    }
    return ordered_by(cost);
}

void Survey::begin(std::size_t count, std::size_t workers) {
    workers_ = workers < 1 ? 1 : workers;
    count_ = count;
    share_ = (count + workers_ - 1) / workers_;
    cost_.assign(count, 0);
    claimed_.reset(new Claim[workers_]);
    surveyed_.store(0);
    ready_.store(false);
    refused_ = -1;
    total_ = 0;
}

void Survey::finish() {
    for (std::size_t k = 0; k < count_ && refused_ < 0; ++k) {
        if (cost_[k] < 0) refused_ = static_cast<std::ptrdiff_t>(k);
    }
    total_ = 0;
    for (const std::int64_t each : cost_) total_ += each;
    if (refused_ < 0) dealer_.deal(ordered_by(cost_), workers_);
    ready_.store(true, std::memory_order_release);
}

void Survey::wait() const {
    // The others only have a few simulators' locks to take: spin, yielding the core now and then to a
    // worker the system has not run yet.
    for (unsigned k = 1; !ready_.load(std::memory_order_acquire); ++k) {
        relax();
        if (k % 256 == 0) std::this_thread::yield();
    }
}

void Dealer::deal(std::vector<std::size_t> order, std::size_t workers) {
    order_ = std::move(order);
    workers_ = workers < 1 ? 1 : workers;
    share_ = (order_.size() + workers_ - 1) / workers_;
    taken_.reset(new Counter[workers_]);
}

bool Dealer::next(std::size_t worker, std::size_t& cursor, std::size_t& item) {
    for (; cursor < workers_; ++cursor) {
        const std::size_t owner = (worker + cursor) % workers_;
        const std::size_t end = std::min(order_.size(), (owner + 1) * share_);
        if (owner * share_ >= end) continue;
        // Counted from the run's start; a run already taken is left with one look.
        const std::size_t at = owner * share_ + taken_[owner].taken.fetch_add(1, std::memory_order_relaxed);
        if (at < end) {
            item = order_[at];
            return true;
        }
    }
    return false;
}

namespace {

/// What the last calls on recent lists of simulators found: a key made of the list's addresses, and
/// its particles, in one of a few places chosen by the key, so that threads stepping lists of their own
/// at the same time do not push out each other's. Only a hint for how many threads to wake (a list made
/// again at the same addresses is at worst shared once when it should not be, or stepped alone once;
/// a key and a count written by two calls at once may pair wrongly, with the same effect).
struct alignas(64) ListHint {
    std::atomic<std::uint64_t> list{0};
    std::atomic<std::int64_t> particles{0};
};
constexpr std::size_t list_hints = 16;
ListHint hints_of_lists[list_hints];

ListHint& hint_of(std::uint64_t key) { return hints_of_lists[(key >> 7) % list_hints]; }

std::uint64_t key_of(const std::vector<SIMULATOR*>& simulators) {
    std::uint64_t key = 0x9e3779b97f4a7c15ULL ^ simulators.size();
    for (SIMULATOR* simulator : simulators) {
        key ^= reinterpret_cast<std::uintptr_t>(simulator);
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
    }
    return key == 0 ? 1 : key;
}

}  // namespace

std::uint64_t list_key(const std::vector<SIMULATOR*>& simulators) { return key_of(simulators); }

std::vector<std::size_t> CostHints::order(const std::vector<SIMULATOR*>& simulators) {
    const std::uint64_t key = key_of(simulators);
    {
        const std::lock_guard<std::mutex> guard(lock_);
        for (Entry& entry : entries_) {
            // the addresses compared too: a key is only a hash
            if (entry.key != key || entry.simulators != simulators) continue;
            entry.used = ++clock_;
            const std::vector<double>& cost = entry.per_step;
            std::vector<std::size_t> order(cost.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
            return order;
        }
    }
    return largest_first(simulators);
}

void CostHints::remember(const std::vector<SIMULATOR*>& simulators, const std::vector<std::int64_t>& nanoseconds,
                         const std::vector<std::int64_t>& steps) {
    std::vector<double> per_step(simulators.size());
    for (std::size_t k = 0; k < per_step.size(); ++k) {
        // a simulator that made no step (stopped, failed) keeps no cost: it is taken early next time
        per_step[k] = steps[k] > 0 ? static_cast<double>(nanoseconds[k]) / static_cast<double>(steps[k])
                                   : std::numeric_limits<double>::infinity();
    }
    const std::uint64_t key = key_of(simulators);
    const std::lock_guard<std::mutex> guard(lock_);
    Entry* slot = nullptr;
    for (Entry& entry : entries_) {
        if (entry.key == key && entry.simulators == simulators) slot = &entry;
    }
    if (slot == nullptr && entries_.size() < kept) slot = &entries_.emplace_back();
    if (slot == nullptr) {
        slot = &*std::min_element(entries_.begin(), entries_.end(),
                                  [](const Entry& a, const Entry& b) { return a.used < b.used; });
    }
    slot->key = key;
    slot->used = ++clock_;
    slot->simulators = simulators;
    slot->per_step = std::move(per_step);
}

std::int64_t SteppingJob::particles_per_thread() {
    static const std::int64_t particles = [] {
        const char* text = std::getenv("KALVORA_TOOLS_PARTICLES_PER_THREAD");
        char* end = nullptr;
        const long long value = text == nullptr ? 0 : std::strtoll(text, &end, 10);
        return text != nullptr && end != text && *end == '\0' && value > 0 ? static_cast<std::int64_t>(value)
                                                                          : std::int64_t{2048};
    }();
    return particles;
}

std::size_t SteppingJob::worth(std::int64_t particles) const {
    const std::int64_t work = particles * std::clamp<std::int64_t>(steps_, 1, 1024);
    return static_cast<std::size_t>(std::max<std::int64_t>(1, work / particles_per_thread()));
}

void SteppingJob::start(std::size_t workers) {
    const std::size_t count = simulators_.size();
    list_key_ = key_of(simulators_);
    ListHint& hint = hint_of(list_key_);
    const bool known = hint.list.load(std::memory_order_relaxed) == list_key_;
    if (known) workers = std::min(workers, worth(hint.particles.load(std::memory_order_relaxed)));
    workers = std::min(workers, count);
    if (workers > 1) {
        // Checked and measured by the workers themselves, each its share, on the core that steps it.
        workers_ = workers;
        shared_ = true;
        survey_.begin(count, workers);
        Pool::instance().run(call_, workers - 1, [this](std::size_t w) { work(w, nullptr); });
        return;
    }
    // Alone: the caller checks every simulator, then steps them in take_part, in list order.
    workers_ = 1;
    shared_ = false;
    std::int64_t particles = 0;
    for (std::size_t k = 0; k < count; ++k) {
        SIMULATOR& simulator = *simulators_[k];
        std::lock_guard<std::mutex> guard(simulator.call_lock);
        if (!SnapshotAccess::can_step(simulator)) {
            refused_ = static_cast<std::ptrdiff_t>(k);
            return;
        }
        particles += cost_of(simulator);
    }
    hint_of(list_key_).particles.store(particles, std::memory_order_relaxed);
    hint_of(list_key_).list.store(list_key_, std::memory_order_relaxed);
}

void SteppingJob::take_part(const std::function<void()>& poll) {
    if (shared_) {
        work(workers_ - 1, &poll);
        return;
    }
    if (refused_ >= 0) return;
    for (std::size_t k = 0; k < simulators_.size(); ++k) step_one(k, &poll);
}

bool SteppingJob::wait_for(int milliseconds) { return !shared_ || call_.wait_for(milliseconds); }

void SteppingJob::work(std::size_t worker, const std::function<void()>* poll) {
    survey_.take_part(worker, [this](std::size_t k) -> std::int64_t {
        std::lock_guard<std::mutex> guard(simulators_[k]->call_lock);
        return SnapshotAccess::can_step(*simulators_[k]) ? cost_of(*simulators_[k]) : -1;
    });
    if (survey_.refused() >= 0) return;
    if (poll != nullptr) {
        // The caller remembers what it found, for the next call on the same list.
        hint_of(list_key_).particles.store(survey_.total(), std::memory_order_relaxed);
        hint_of(list_key_).list.store(list_key_, std::memory_order_relaxed);
    }
    std::size_t cursor = 0;
    std::size_t k = 0;
    while (survey_.dealer().next(worker, cursor, k)) step_one(k, poll);
}

void SteppingJob::step_one(std::size_t k, const std::function<void()>* poll) {
    SIMULATOR& simulator = *simulators_[k];
    std::lock_guard<std::mutex> guard(simulator.call_lock);
    // Counted here and written once: the counters of simulators that other threads step share
    // cache lines.
    std::int64_t done = 0;
    try {
        for (std::int64_t s = 0; s < steps_ && !stop_.load(std::memory_order_relaxed); ++s) {
            simulator.step();
            ++done;
            if (poll != nullptr) (*poll)();
        }
    }
    KALVORA_PASS_FORCED_UNWIND
    catch (...) {
        failures_[k] = std::current_exception();
    }
    done_[k].steps.store(done, std::memory_order_relaxed);
}

std::vector<std::int64_t> SteppingJob::steps_done() const {
    std::vector<std::int64_t> done(simulators_.size());
    for (std::size_t k = 0; k < done.size(); ++k) done[k] = done_[k].steps.load();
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
    if (workers > simulators.size()) workers = simulators.size();
    if (workers < 1) workers = 1;
    Survey survey;
    survey.begin(simulators.size(), workers);
    std::vector<std::exception_ptr> failures(simulators.size());
    auto work = [&](std::size_t worker) {
        survey.take_part(worker, [&](std::size_t k) {
            std::lock_guard<std::mutex> guard(simulators[k]->call_lock);
            return cost_of(*simulators[k]);
        });
        std::size_t cursor = 0;
        std::size_t k = 0;
        while (survey.dealer().next(worker, cursor, k)) {
            try {
                Out* slice = out + static_cast<Eigen::Index>(k) * cells;
                if constexpr (std::is_same_v<Out, double>) {
                    // Written in place, C-ordered [x, y], with no grid of its own.
                    std::lock_guard<std::mutex> guard(simulators[k]->call_lock);
                    simulators[k]->normalized_density_into(gaussian, slice);
                } else {
                    MatrixXd grid;
                    {
                        std::lock_guard<std::mutex> guard(simulators[k]->call_lock);
                        grid = simulators[k]->get_normalized_density(gaussian);
                    }
                    // The output is C-ordered, element [k, x, y]; the grid is column-major, element (x, y).
                    using RowMajor = Eigen::Matrix<Out, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
                    Eigen::Map<RowMajor> rows(slice, xs, ys);
                    rows = grid.template cast<Out>();
                }
            }
            KALVORA_PASS_FORCED_UNWIND
            catch (...) {
                failures[k] = std::current_exception();
            }
        }
    };
    // The calling thread is the last worker: it starts at once, and one thread fewer is woken.
    Pool::Call call;
    Pool::instance().run(call, workers - 1, work);
    work(workers - 1);
    while (!call.wait_for(1000)) {
    }
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

template void density_into<double>(const std::vector<SIMULATOR*>&, bool, double*, std::size_t);
template void density_into<float>(const std::vector<SIMULATOR*>&, bool, float*, std::size_t);

}  // namespace batch
