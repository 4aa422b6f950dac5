#pragma once
#include <functional>

namespace tesslin {

struct httpServerSettings;
class terminalSessionRegistry;

// Why the service tunes its memory at all: a burst of sessions must not leave the process
// larger once they have ended. Three things keep freed memory from going back:
// - glibc caches up to seven freed blocks of every small size per thread, out of
//   malloc_trim's reach, and that cache can only be sized when the process starts
//   (GLIBC_TUNABLES), so the process runs itself again without it;
// - Asio keeps a record for every descriptor and a mutex for every strand bucket, made on
//   first use and never freed; made as sessions come, they end up spread over the
//   sessions' memory and each pins a page afterwards, so stocks of them are made before
//   the server serves;
// - glibc keeps freed memory in its arenas until malloc_trim returns it, which is done
//   soon after sessions end, in batches, and never so often that it costs much.

// The tunable that turns the thread cache off.
inline constexpr const char* noThreadCacheTunable = "glibc.malloc.tcache_count=0";

// Runs the program again, as the same process, with the thread cache turned off, unless
// GLIBC_TUNABLES sizes it already. Returns only when it does, or when the program cannot
// be run again (the service then runs with the cache). Call it first thing in main,
// before any thread starts.
void restartWithoutThreadCache(char** argv);

// The service's tuning: `settings` stock the server's io_context before it serves, and
// the sessions leaving `registry` drive a memoryReleaseSchedule of `release` (by default
// malloc_trim) on the registry's tasks.
void tuneServiceMemory(httpServerSettings& settings, terminalSessionRegistry& registry,
                       std::function<void()> release = {});

}  // namespace tesslin
