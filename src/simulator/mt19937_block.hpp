#pragma once

// The simulator's generator: the 32-bit Mersenne Twister, giving exactly the outputs of std::mt19937 for
// the same seed, only cheaper to draw from.
//
// Why it exists: a particle move draws four outputs and does little else, so the cost of one output
// sets the cost of a step. std::mt19937 hands out one word at a time and refreshes its state with a
// loop that the compiler does not vectorise well. The sequence does not need that: the algorithm
// refreshes all 624 state words at once anyway, and tempering a word depends on that word alone. This
// class refreshes the state in three loops without a branch, eight words at a time, tempers the whole
// block of 624 outputs the same way, and then hands the outputs out in order, which costs a load and an
// index increment. The state words and the index are kept exactly as the classic algorithm
// keeps them, so a state can be moved to and from std::mt19937 (see generator_state.hpp).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

class MT19937Block {
public:
    using result_type = uint32_t;
    static constexpr size_t state_size = 624;
    static constexpr uint32_t default_seed = 5489u;

    static constexpr result_type min() { return 0u; }
    static constexpr result_type max() { return 0xffffffffu; }

    MT19937Block() { seed(default_seed); }
    explicit MT19937Block(uint32_t value) { seed(value); }

    /// Seeds from one value, as std::mt19937::seed(value) does.
    void seed(uint32_t value) {
        words_[0] = value;
        for (uint32_t i = 1; i < state_size; ++i) {
            words_[i] = 1812433253u * (words_[i - 1] ^ (words_[i - 1] >> 30)) + i;
        }
        index_ = state_size;
    }

    /// Seeds from a seed sequence (std::seed_seq), as std::mt19937::seed(sequence) does.
    template <typename Sequence, typename = std::enable_if_t<!std::is_convertible<Sequence&, uint32_t>::value>>
    void seed(Sequence& sequence) {
        sequence.generate(words_, words_ + state_size);
        // An all-zero state (the low 31 bits of the first word do not count) would never leave zero.
        bool zero = (words_[0] & upper_mask) == 0;
        for (size_t i = 1; zero && i < state_size; ++i) zero = words_[i] == 0;
        if (zero) words_[0] = upper_mask;
        index_ = state_size;
    }

    result_type operator()() {
        if (index_ >= state_size) refill();
        return outputs_[index_++];
    }

    /// The state words in the classic order, and the index (0 to 624) of the next word to temper.
    const uint32_t* state_words() const { return words_; }
    uint32_t state_index() const { return index_; }

    /// Sets the classic state; an index above 624 is taken as 624 (refresh before the next output).
    void set_state(const uint32_t* words, uint32_t index) {
        for (size_t i = 0; i < state_size; ++i) words_[i] = words[i];
        index_ = index > state_size ? static_cast<uint32_t>(state_size) : index;
        if (index_ < state_size) temper_all();
    }

    friend bool operator==(const MT19937Block& a, const MT19937Block& b) {
        if (a.index_ != b.index_) return false;
        for (size_t i = 0; i < state_size; ++i) {
            if (a.words_[i] != b.words_[i]) return false;
        }
        return true;
    }
    friend bool operator!=(const MT19937Block& a, const MT19937Block& b) { return !(a == b); }

private:
    static constexpr uint32_t upper_mask = 0x80000000u;
    static constexpr uint32_t lower_mask = 0x7fffffffu;
    static constexpr uint32_t matrix_a = 0x9908b0dfu;
    static constexpr size_t shift = 397;  // the word each new word is mixed with
    static constexpr size_t lag = state_size - shift;  // 227

    static uint32_t twisted(uint32_t current, uint32_t next, uint32_t far) {
        const uint32_t y = (current & upper_mask) | (next & lower_mask);
        return far ^ (y >> 1) ^ ((0u - (y & 1u)) & matrix_a);
    }

    /// Eight words at once, in the compiler's vector types (plain SSE2 code on a portable build, wider
    /// registers when tuned for the CPU): the same operations on each word as the scalar code.
    typedef uint32_t Lanes __attribute__((vector_size(32)));
    static constexpr size_t lanes = 8;

    /// Words begin .. end - 1 of the refresh; `far` is how far the mixed-in word lies (397 or -227).
    void twist_range(size_t begin, size_t end, std::ptrdiff_t far) {
        size_t i = begin;
        for (; i + lanes <= end; i += lanes) {
            // all eight read words i + 1 .. i + 8 before any is written, as the scalar loop does
            // (vectors are copied in and out with memcpy: the words need not be aligned to 32 bytes)
            Lanes current, next, mixed;
            std::memcpy(&current, words_ + i, sizeof current);
            std::memcpy(&next, words_ + i + 1, sizeof next);
            std::memcpy(&mixed, words_ + static_cast<std::ptrdiff_t>(i) + far, sizeof mixed);
            const Lanes y = (current & upper_mask) | (next & lower_mask);
            const Lanes result = mixed ^ (y >> 1) ^ ((Lanes{} - (y & 1u)) & matrix_a);
            std::memcpy(words_ + i, &result, sizeof result);
        }
        for (; i < end; ++i) {
            words_[i] = twisted(words_[i], words_[i + 1], words_[static_cast<std::ptrdiff_t>(i) + far]);
        }
    }

    /// New state words, then the block of outputs. Word i mixes words i and i + 1 with word i + 397
    /// (modulo 624), where a word below i is already the new one. The three ranges split where that
    /// far word changes from old to new, so inside each one no word depends on another word of the
    /// same range and eight can be made at once.
    void refill() {
        twist_range(0, lag, static_cast<std::ptrdiff_t>(shift));
        twist_range(lag, 2 * lag, -static_cast<std::ptrdiff_t>(lag));
        twist_range(2 * lag, state_size - 1, -static_cast<std::ptrdiff_t>(lag));
        words_[state_size - 1] = twisted(words_[state_size - 1], words_[0], words_[shift - 1]);
        temper_all();
        index_ = 0;
    }

    void temper_all() {
        static_assert(state_size % lanes == 0, "the state is a whole number of vectors");
        for (size_t i = 0; i < state_size; i += lanes) {
            Lanes y;
            std::memcpy(&y, words_ + i, sizeof y);
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680u;
            y ^= (y << 15) & 0xefc60000u;
            y ^= y >> 18;
            std::memcpy(outputs_ + i, &y, sizeof y);
        }
    }

    alignas(64) uint32_t words_[state_size];
    alignas(64) uint32_t outputs_[state_size];
    uint32_t index_ = static_cast<uint32_t>(state_size);
};
