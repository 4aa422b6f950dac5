#pragma once
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/httpserver.h"
#include "session/registry.h"

namespace tesslin {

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

// The GLIBC_TUNABLES value (`current`: its value now, null when unset) with the thread
// cache turned off; nothing when the value sizes the cache already, whoever set it.
std::optional<std::string> tunablesWithoutThreadCache(const char* current);

// Runs the program again, as the same process, with the thread cache turned off, unless
// GLIBC_TUNABLES sizes it already. Returns only when it does, or when the program cannot
// be run again (the service then runs with the cache). Call it first thing in main,
// before any thread starts.
void restartWithoutThreadCache(char** argv);

// Makes the descriptor records (at most half the descriptor limit, at most 4096) and the
// strand mutexes of `context` at once, before it serves. Call it before any thread runs
// the context.
void stockIoContext(boost::asio::io_context& context);

// When freed memory goes back to the system as sessions end: `releaseDelay` after the
// registry became empty or after `releaseBurst` ends since the last release, at most once
// per `releaseInterval`; the first release after the registry became empty is followed by
// one more a `releaseInterval` later, for what the ended sessions free while their
// connections are torn down. Thread-safe.
class memoryReleaseSchedule : public std::enable_shared_from_this<memoryReleaseSchedule> {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr auto releaseDelay = std::chrono::seconds(2);
  static constexpr auto releaseInterval = std::chrono::seconds(5);
  static constexpr std::size_t releaseBurst = 16;

  // `release` runs on a task of `schedule` (by default malloc_trim(0)).
  static std::shared_ptr<memoryReleaseSchedule> create(clock now, terminalSessionRegistry::scheduler schedule,
                                                       std::function<void()> release = {});

  // One session ended; `registryEmpty` when no session is left.
  void sessionEnded(bool registryEmpty);

  memoryReleaseSchedule(clock now, terminalSessionRegistry::scheduler schedule, std::function<void()> release);

 private:
  void releaseNow();
  void scheduleRelease(std::chrono::steady_clock::duration delay);

  const clock now_;
  const terminalSessionRegistry::scheduler schedule_;
  const std::function<void()> release_;
  std::mutex mu_;
  std::size_t endsSinceRelease_ = 0;
  bool releasePending_ = false;
  bool followUpRelease_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastRelease_;
};

// The service's tuning: `settings` stock the server's io_context before it serves, and
// the sessions leaving `registry` drive a memoryReleaseSchedule of `release` (by default
// malloc_trim) on the registry's tasks.
void tuneServiceMemory(httpServerSettings& settings, terminalSessionRegistry& registry,
                       std::function<void()> release = {});

}  // namespace tesslin
