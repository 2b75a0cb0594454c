#pragma once

#include <cstdint>
#include <random>
#include <sstream>

#include "simulator/mt19937_block.hpp"

/// The generator's state in the classic Mersenne Twister form: the 624 state words in the order the
/// algorithm keeps them and the index (0 to 624) of the next word to temper, 624 meaning that the next
/// output first refreshes the whole state. This is the form that snapshots store, so that any other
/// MT19937 implementation can continue the sequence from them.
struct GeneratorState {
    static constexpr int words_count = 624;
    uint32_t words[words_count];
    uint32_t index;
};

/// Reads the state of a std::mt19937 through its textual form (the state words, then the index).
inline GeneratorState save_generator(const std::mt19937& rng) {
    std::stringstream text;
    text << rng;
    GeneratorState state{};
    for (auto& word : state.words) text >> word;
    text >> state.index;
    return state;
}

/// Sets a std::mt19937 to a state; the index must lie in 0 to 624.
inline void load_generator(std::mt19937& rng, const GeneratorState& state) {
    std::stringstream text;
    for (auto word : state.words) text << word << ' ';
    text << state.index;
    text >> rng;
}

/// The state of the simulator's generator in the same classic form.
inline GeneratorState save_generator(const MT19937Block& rng) {
    GeneratorState state{};
    for (int i = 0; i < GeneratorState::words_count; ++i) state.words[i] = rng.state_words()[i];
    state.index = rng.state_index();
    return state;
}

/// Sets the simulator's generator to a state; the index must lie in 0 to 624.
inline void load_generator(MT19937Block& rng, const GeneratorState& state) {
    rng.set_state(state.words, state.index);
}
