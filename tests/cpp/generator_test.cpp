// The simulator's block generator against std::mt19937: the same outputs for every way of seeding, over
// long runs, under every mix of the drawing rules, and the same state in the classic form, which either
// of them can continue. Built and run by tests/test_cpp.py with several optimisation settings (the
// state refresh is vectorised differently by each); prints one line per failed check.

#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include "simulator/draws.hpp"
#include "simulator/generator_state.hpp"
#include "simulator/mt19937_block.hpp"

namespace {

int failures = 0;

#define CHECK(condition)                                                                 \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::cerr << __FILE__ << ":" << __LINE__ << ": failed: " #condition "\n";  \
            ++failures;                                                                  \
        }                                                                                \
    } while (0)

/// Index of the first of `count` outputs where the two generators differ; count when none does.
template <typename A, typename B>
long first_difference(A& a, B& b, long count) {
    for (long k = 0; k < count; ++k) {
        if (static_cast<uint32_t>(a()) != static_cast<uint32_t>(b())) return k;
    }
    return count;
}

std::vector<uint32_t> seeds_to_try() {
    std::vector<uint32_t> seeds = {0u, 1u, 2u, 5489u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};
    // values from the random device, as the simulator seeds itself when given no seed
    std::random_device device("/dev/urandom");
    for (int k = 0; k < 24; ++k) seeds.push_back(static_cast<uint32_t>(device()));
    return seeds;
}

void seeded_from_a_value() {
    for (const uint32_t seed : seeds_to_try()) {
        std::mt19937 standard(seed);
        MT19937Block block(seed);
        // a little over four state refreshes, ending inside a block
        CHECK(first_difference(standard, block, 4 * 624 + 311) == 4 * 624 + 311);
        // reseeding midway starts the sequence over
        standard.seed(seed ^ 0x5a5a5a5au);
        block.seed(seed ^ 0x5a5a5a5au);
        CHECK(first_difference(standard, block, 1000) == 1000);
    }
    MT19937Block unseeded;
    std::mt19937 standard_unseeded;
    CHECK(first_difference(standard_unseeded, unseeded, 700) == 700);
}

void long_runs() {
    // ten million outputs: about sixteen thousand refreshes of the state
    for (const uint32_t seed : {0u, 7u, 0xffffffffu}) {
        std::mt19937 standard(seed);
        MT19937Block block(seed);
        CHECK(first_difference(standard, block, 10000000) == 10000000);
    }
}

void seeded_from_a_sequence() {
    std::random_device device("/dev/urandom");
    const std::vector<std::vector<uint32_t>> keys = {
        {}, {0u}, {1u, 2u, 3u}, {device(), device(), device(), device(), device()}};
    for (const auto& key : keys) {
        std::seed_seq a(key.begin(), key.end());
        std::seed_seq b(key.begin(), key.end());
        std::mt19937 standard(a);
        MT19937Block block;
        block.seed(b);
        CHECK(first_difference(standard, block, 2000) == 2000);
    }
}

/// The same program of draws on both generators: every rule, with ranges that reject often and never.
void interleaved_draws() {
    std::mt19937_64 program(2024);
    for (const uint32_t seed : {3u, 99u, 0xdeadbeefu}) {
        std::mt19937 standard(seed);
        MT19937Block block(seed);
        for (int k = 0; k < 200000; ++k) {
            switch (program() % 6) {
                case 0: {
                    const auto n = static_cast<int32_t>(program() % 300);
                    CHECK(draws::integer(standard, 0, n) == draws::integer(block, 0, n));
                    break;
                }
                case 1:
                    CHECK(draws::integer(standard, -1, 1) == draws::integer(block, -1, 1));
                    break;
                case 2:
                    CHECK(draws::integer(standard, INT32_MIN, INT32_MAX) == draws::integer(block, INT32_MIN, INT32_MAX));
                    break;
                case 3:
                    CHECK(draws::unit(standard) == draws::unit(block));
                    break;
                case 4:
                    CHECK(draws::real(standard, 3.0, 100.0) == draws::real(block, 3.0, 100.0));
                    break;
                default: {
                    const draws::Offset s = draws::offset(standard, 0.7);
                    const draws::Offset t = draws::offset(block, 0.7);
                    CHECK(s.s0 == t.s0 && s.s1 == t.s1);
                }
            }
        }
        const GeneratorState a = save_generator(standard);
        const GeneratorState b = save_generator(block);
        CHECK(a.index == b.index);
        bool same = true;
        for (int i = 0; i < GeneratorState::words_count; ++i) same = same && a.words[i] == b.words[i];
        CHECK(same);
    }
}

bool same_state(const GeneratorState& a, const GeneratorState& b) {
    if (a.index != b.index) return false;
    for (int i = 0; i < GeneratorState::words_count; ++i) {
        if (a.words[i] != b.words[i]) return false;
    }
    return true;
}

/// A state saved from either generator, at every kind of position, continues in the other.
void state_transfer() {
    // 0: freshly seeded (index 624); 1: the first output (index 1); 623 and 624: at the end of a block;
    // 625: the first output of the next block; 1000: inside it.
    for (const long drawn : {0L, 1L, 623L, 624L, 625L, 1000L, 5000L}) {
        std::mt19937 standard(11u);
        MT19937Block block(11u);
        for (long k = 0; k < drawn; ++k) {
            standard();
            block();
        }
        const GeneratorState from_standard = save_generator(standard);
        const GeneratorState from_block = save_generator(block);
        CHECK(same_state(from_standard, from_block));
        CHECK(from_block.index <= 624);

        // block -> standard, standard -> block, and each back into its own kind
        std::mt19937 standard_copy;
        load_generator(standard_copy, from_block);
        MT19937Block block_copy;
        load_generator(block_copy, from_standard);
        MT19937Block block_again;
        load_generator(block_again, from_block);
        CHECK(block_copy == block && block_again == block);
        CHECK(standard_copy == standard);
        std::mt19937 reference = standard;
        CHECK(first_difference(reference, block_copy, 3000) == 3000);
        reference = standard;
        CHECK(first_difference(standard_copy, reference, 3000) == 3000);
        reference = standard;
        CHECK(first_difference(reference, block_again, 3000) == 3000);
    }
    // an index past the end is taken as "refresh first"
    GeneratorState state = save_generator(MT19937Block(5u));
    state.index = 5000;
    MT19937Block clamped;
    load_generator(clamped, state);
    CHECK(clamped.state_index() == 624);
    std::mt19937 standard(5u);
    CHECK(first_difference(standard, clamped, 700) == 700);
}

void equality() {
    MT19937Block a(1u), b(1u), c(2u);
    CHECK(a == b && a != c);
    a();
    CHECK(a != b);
    b();
    CHECK(a == b);
}

}  // namespace

int main() {
    seeded_from_a_value();
    seeded_from_a_sequence();
    long_runs();
    interleaved_draws();
    state_transfer();
    equality();
    if (failures == 0) std::cout << "all generator checks passed\n";
    return failures == 0 ? 0 : 1;
}
