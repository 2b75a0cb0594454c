#pragma once

// How a bound function receives a kalvora instance as `self` or as an argument. Shared by the
// extension module and the companion module, which accepts the same instances.

#include <mutex>

#include <pybind11/pybind11.h>

#include "simulator/simulator.hpp"

/// A Python object passed as a kalvora instance: accepted whether or not its __init__ has run, so that
/// a binding can refuse an instance that owns no simulator yet instead of reading the uninitialised
/// memory that pybind11 hands out for it.
struct Instance {
    pybind11::handle object;
};

namespace pybind11::detail {
template <>
struct type_caster<Instance> {
    PYBIND11_TYPE_CASTER(Instance, const_name("kalvora.kalvora"));

    bool load(handle source, bool) {
        if (!isinstance<SIMULATOR>(source)) return false;
        value.object = source;
        return true;
    }

    static handle cast(const Instance& instance, return_value_policy, handle) {
        return instance.object.inc_ref();
    }
};
}  // namespace pybind11::detail

/// The simulator an instance owns; one made by __new__ alone owns none and is refused.
inline SIMULATOR& owned(Instance self) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self.object.ptr());
    auto slot = instance->get_value_and_holder(pybind11::detail::get_type_info(typeid(SIMULATOR)), false);
    if (!slot || !slot.holder_constructed()) {
        throw pybind11::type_error("kalvora object is not initialised: its __init__ was never called");
    }
    return *slot.value_ptr<SIMULATOR>();
}

/// Runs `call` on an instance's simulator without the interpreter lock and under the simulator's own
/// lock, taken only after the interpreter lock is given up and given back before it is taken again, so
/// calls on one object from several threads run one after the other without deadlock.
template <typename Call>
auto released(Instance self, Call call) {
    SIMULATOR& simulator = owned(self);
    pybind11::gil_scoped_release released_lock;
    std::lock_guard<std::mutex> guard(simulator.call_lock);
    return call(simulator);
}
