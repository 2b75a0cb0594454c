#pragma once

#include <cstddef>
#include <iostream>
#include <string>

/// Writes one diagnostic line to standard output with a single write, then flushes.
///
/// Simulators stepped on several threads at once share the process's standard output; a line handed
/// over in one piece is never cut by another simulator's line, as it could be if its parts (text,
/// numbers, newline) went out one by one. The bytes are those of the line and its newline.
inline void write_line(std::string line) {
    line.push_back('\n');
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

/// The kinds of event a simulator reports with a line, each also counted, so that a program learns what
/// happened from the counts instead of reading the lines. The order is the order of `event_names`.
enum class Event : int { spawn_outside, no_free_cell, negative_count, random_seed, bad_source };

constexpr std::size_t event_kinds = 5;
constexpr const char* event_names[event_kinds] = {"spawn_outside", "no_free_cell", "negative_count", "random_seed",
                                                  "bad_source"};
