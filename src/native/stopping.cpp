#include "native/stopping.hpp"

#include <atomic>
#include <string>
#include <thread>

#include "batch/batch.hpp"

namespace py = pybind11;

namespace stopping {

namespace {

/// Grows with every cancel(); a batch call stops when it changes after the call began.
std::atomic<std::uint64_t> cancel_epoch{0};

/// The exception a cancelled batch call raises (kalvora_tools._native.Cancelled); never released.
PyObject* cancelled_error = nullptr;

/// True once the interpreter has begun to shut down. A thread that takes the interpreter lock then is
/// ended on the spot by pthread_exit(), so a batch thread must not take it any more.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

/// Parks the calling thread for good: during shutdown taking the interpreter lock back would end the
/// thread inside C++ frames, and the process is exiting anyway (the interpreter does not wait for it).
[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void register_cancelled(py::module_& m) {
    cancelled_error = PyErr_NewExceptionWithDoc(
        "kalvora_tools._native.Cancelled",
        "A batch call stopped by cancel(); .steps_done holds the steps each simulator reached.", PyExc_RuntimeError, nullptr);
    if (cancelled_error == nullptr) throw py::error_already_set();
    m.attr("Cancelled") = py::reinterpret_borrow<py::object>(cancelled_error);
}

void cancel_all() { cancel_epoch.fetch_add(1); }

Unlocked::Unlocked() : state_(PyEval_SaveThread()) {}

Unlocked::~Unlocked() noexcept(false) {
    if (finalizing()) park();
    PyEval_RestoreThread(state_);
}

Watch::Watch() : epoch_(cancel_epoch.load()) {}

bool Watch::stop() {
    if (reason_ != none) return true;
    if (cancel_epoch.load() != epoch_) {
        reason_ = cancelled;
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(poll_milliseconds)) return false;
    last_ = now;
    if (finalizing()) {
        reason_ = shutting_down;
        return true;
    }
    py::gil_scoped_acquire acquired;
    if (PyErr_CheckSignals() != 0) reason_ = interrupted;
    return reason_ != none;
}

bool Watch::cancelled_since() {
    if (reason_ == none && cancel_epoch.load() != epoch_) reason_ = cancelled;
    return reason_ == cancelled;
}

std::unique_ptr<batch::Claim> claim(Watch& watch, const std::vector<SIMULATOR*>& simulators, const void* also) {
    std::vector<const void*> things(simulators.begin(), simulators.end());
    if (also != nullptr) things.push_back(also);
    return std::make_unique<batch::Claim>(std::move(things), [&watch] { return watch.stop(); }, poll_milliseconds);
}

[[noreturn]] void raise_stopped(const char* function, Watch::Reason reason, const std::vector<std::int64_t>& done) {
    py::list reached;
    for (const auto value : done) reached.append(value);
    const std::string where = std::string(function) + " stopped every simulator at a whole step; steps done per simulator "
                              "(see .steps_done): " + std::string(py::str(reached));
    if (reason == Watch::cancelled) PyErr_SetString(cancelled_error, (std::string(function) + " was cancelled").c_str());
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, (std::string(function) + " was stopped").c_str());
    py::error_already_set error;
    try {
        py::object exception = error.value();
        if (py::isinstance(exception, py::reinterpret_borrow<py::object>(PyExc_BaseException))) {
            py::setattr(exception, "steps_done", reached);
            if (py::hasattr(exception, "add_note")) exception.attr("add_note")(where);
        }
    } catch (const py::error_already_set&) {
        // an exception object that takes no attributes is raised as it is
    }
    throw error;
}

}  // namespace stopping
