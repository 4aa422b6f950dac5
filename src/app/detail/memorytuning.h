#pragma once
// The parts of the memory tuning that only its own module and the tests use.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/memorytuning.h"
#include "session/registry.h"

namespace tesslin {

// Makes the descriptor records (at most half the descriptor limit, at most 4096, shared
// out among `loops` event loops) and the strand mutexes of `context` at once, before it
// serves. Call it before any thread runs the context.
void stockIoContext(boost::asio::io_context& context, std::size_t loops = 1);

// The GLIBC_TUNABLES value (`current`: its value now, null when unset) with the thread
// cache turned off; nothing when the value sizes the cache already, whoever set it.
std::optional<std::string> tunablesWithoutThreadCache(const char* current);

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

}  // namespace tesslin
