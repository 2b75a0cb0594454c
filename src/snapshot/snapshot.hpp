#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "simulator/simulator.hpp"

/// One row of the field table: the name a field goes by (in `describe` and in the messages of a
/// refused snapshot), what a stored value must satisfy, and the format version that added it.
struct Field {
    enum Rule {
        any,
        finite,
        positive,      // finite and above 0
        non_negative,  // each value 0 or more
        pairs,         // source points: one (x, y) column per source
        map_layout,    // empty, or x_size rows by y_size columns
        field_layout,  // empty, or y_size rows by x_size columns, finite
    };
    const char* name;
    Rule rule = any;
    std::uint32_t since = 1;
};

/// Reads and writes a simulator's whole state (docs/snapshot-format.md): a little-endian byte string
/// from which an independent simulator continues exactly as the original would.
class SnapshotAccess {
public:
    static constexpr char magic[8] = {'K', 'A', 'L', 'V', 'S', 'N', 'A', 'P'};
    static constexpr std::uint32_t format_version = 3;

    /// The field table: every field of a simulator's state that a snapshot carries, in the order of its
    /// bytes. Saving, loading, copying and `describe` all walk it, so a field is listed here and nowhere
    /// else. `visit(field, member...)` is called once per row with that member of each simulator given:
    /// one simulator to save, load or describe, two (destination, then source) to copy.
    template <typename Visit, typename... Simulators>
    static void fields(Visit&& visit, Simulators&... s) {
        visit(Field{"dt"}, s.dt...);
        visit(Field{"kw"}, s.kw...);
        visit(Field{"kc"}, s.kc...);
        visit(Field{"gamma"}, s.gamma...);
        visit(Field{"flow"}, s.flow...);
        visit(Field{"number_of_sources", Field::non_negative}, s.number_of_sources...);
        visit(Field{"max_contamination_value"}, s.max_contamination_value...);
        visit(Field{"source_fuel"}, s.source_fuel...);
        visit(Field{"random_seed"}, s.random_seed...);
        visit(Field{"triangular"}, s.triangular...);
        visit(Field{"kernel_sigma", Field::positive}, s.kernel_sigma...);
        visit(Field{"current_scale", Field::finite}, s.current_scale...);
        visit(Field{"current_exponent", Field::finite}, s.current_exponent...);
        visit(Field{"emission_credit"}, s.emission_credit...);
        visit(Field{"initiated"}, s.initiated...);
        visit(Field{"can_step"}, s.has_episode...);
        visit(Field{"step_count", Field::non_negative}, s.step_count...);
        visit(Field{"map"}, s.parts...);
        visit(Field{"generator"}, s.rng...);
        visit(Field{"source points", Field::pairs}, s.source_points...);
        visit(Field{"particles"}, s.contamination_position...);
        visit(Field{"density", Field::map_layout}, s.density...);
        visit(Field{"current v", Field::field_layout}, s.v...);
        visit(Field{"current u", Field::field_layout}, s.u...);
        visit(Field{"wind", Field::finite}, s.wind_speed...);
        visit(Field{"events", Field::non_negative, 2}, s.events...);
        visit(Field{"particles_released", Field::non_negative, 3}, s.particles_released...);
        visit(Field{"particles_gone", Field::non_negative, 3}, s.particles_gone...);
        visit(Field{"stranding", Field::any, 3}, s.stranding...);
        visit(Field{"stranded", Field::any, 3}, s.stranded...);
        visit(Field{"first_stranding", Field::map_layout, 3}, s.first_stranding...);
    }

    static std::string save(const SIMULATOR& simulator);
    /// Rebuilds a simulator; bad bytes raise std::invalid_argument naming what is wrong. Nothing is
    /// allocated beyond what the byte length justifies, and nothing is printed.
    static std::unique_ptr<SIMULATOR> load(const unsigned char* data, std::size_t size);

    /// A new simulator in the same state, built without going through bytes; equal to
    /// load(save(simulator)).
    static std::unique_ptr<SIMULATOR> copy(const SIMULATOR& simulator);

    /// Whether `step()` would run rather than refuse: a reset has set up an episode.
    static bool can_step(const SIMULATOR& simulator) { return simulator.initiated && simulator.has_episode; }
};
