#pragma once

// How a batch call of the companion module gives up the interpreter lock, waits for the simulators that
// another batch call holds and
// stops early: Ctrl-C and cancel() end a wait or a running batch at a whole step, and a thread never
// takes the interpreter lock back once the interpreter is shutting down.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <pybind11/pybind11.h>

#include "batch/batch.hpp"

namespace stopping {

/// How often a long batch looks for a pending Ctrl-C or a cancel().
constexpr int poll_milliseconds = 50;

/// Creates the exception a cancelled batch call raises and adds it to `m` as Cancelled.
void register_cancelled(pybind11::module_& m);
/// Stops every batch call running or waiting at this moment.
void cancel_all();

/// Gives up the interpreter lock for a batch's work and takes it back at the end of the scope, unless
/// the interpreter is shutting down by then: the thread is parked instead.
class Unlocked {
public:
    Unlocked();
    ~Unlocked() noexcept(false);
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

/// What stops a batch call early, seen from its calling thread while the interpreter lock is given up.
class Watch {
public:
    enum Reason { none, interrupted, cancelled, shutting_down };

    Watch();
    /// True once the call should stop: a cancel() since it began, Ctrl-C (any signal whose handler
    /// raised), or the interpreter shutting down. The signals are looked at once per poll interval.
    bool stop();
    /// True once a cancel() came since the call began (the signals are not looked at).
    bool cancelled_since();
    Reason reason() const { return reason_; }

private:
    std::uint64_t epoch_;
    std::chrono::steady_clock::time_point last_{};
    Reason reason_ = none;
};

/// Holds `simulators` (and `also`, when not null) for a batch call while the interpreter lock is given
/// up, waiting for any other call that holds one of them and looking at `watch` between looks, so that
/// Ctrl-C or a cancel() ends the wait; nothing is held when the watch says stop.
std::unique_ptr<batch::Claim> claim(Watch& watch, const std::vector<SIMULATOR*>& simulators, const void* also = nullptr);

/// Raises what stopped a batch call (KeyboardInterrupt or the like, or Cancelled), with the steps each
/// simulator reached as `steps_done` (and, where exceptions take notes, in a note). Needs the
/// interpreter lock.
[[noreturn]] void raise_stopped(const char* function, Watch::Reason reason, const std::vector<std::int64_t>& done);

}  // namespace stopping
