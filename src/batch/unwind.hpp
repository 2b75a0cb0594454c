#pragma once

// A thread that pthread_exit() ends (as the interpreter ends a daemon thread that wants its lock during
// shutdown) unwinds with this special exception; a catch-all on a worker's path must let it go on up, or
// the process aborts. KALVORA_PASS_FORCED_UNWIND stands before such a catch (...).
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define KALVORA_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define KALVORA_PASS_FORCED_UNWIND
#endif
