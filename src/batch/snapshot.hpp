#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "simulator/simulator.hpp"

/// Reads and writes a simulator's whole state (docs/snapshot-format.md): a little-endian byte string
/// from which an independent simulator continues exactly as the original would.
class SnapshotAccess {
public:
    static constexpr char magic[8] = {'K', 'A', 'L', 'V', 'S', 'N', 'A', 'P'};
    static constexpr std::uint32_t format_version = 1;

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
