#pragma once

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
