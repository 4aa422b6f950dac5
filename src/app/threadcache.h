#pragma once
#include <optional>
#include <string>

namespace tesslin {

// glibc keeps up to seven freed blocks of every small size in a cache per thread. malloc_trim
// does not see them, so after a busy spell each cached block holds on to the page it sits
// in: megabytes that stay with the process after all sessions have ended. The cache can
// only be sized when the process starts, through GLIBC_TUNABLES.

// The tunable that turns the cache off.
inline constexpr const char* noThreadCacheTunable = "glibc.malloc.tcache_count=0";

// Runs the program again, as the same process, with the cache turned off, unless
// GLIBC_TUNABLES sizes it already. Returns only when it does, or when the program cannot
// be run again (the service then runs with the cache). Call it first thing in main, before
// any thread starts.
void restartWithoutThreadCache(char** argv);

}  // namespace tesslin
