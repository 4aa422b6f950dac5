#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "session/terminalsession.h"

namespace tesslin {

// The id after trimming white space when it is 8 to 128 bytes of ASCII letters, digits,
// '-', '_', '.' and ':'; otherwise an empty text.
std::string normalizeTerminalSessionID(std::string_view id);

// The live sessions of the process by owner and session id, at most one per key, and
// the reaper that closes sessions nobody uses. Thread-safe; its lock is taken before a
// session's lock, never while holding one.
class terminalSessionRegistry : public std::enable_shared_from_this<terminalSessionRegistry> {
 public:
  // Runs `task` on a task of its own after `delay`.
  using scheduler = std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> task)>;

  // Timers and closing tasks run on `executor`; times come from the steady clock.
  static std::shared_ptr<terminalSessionRegistry> create(boost::asio::any_io_executor executor,
                                                         sessionTimings timings = {});
  // Tests: their own clock and scheduler.
  static std::shared_ptr<terminalSessionRegistry> create(sessionTimings timings, sessionClock clock,
                                                         scheduler schedule);

  const sessionTimings& timings() const { return timings_; }
  const sessionClock& clock() const { return clock_; }

  // The live session under owner and id, or null.
  std::shared_ptr<terminalSession> getTerminalSession(std::string_view owner, std::string_view id);

  // Whether a live session of `owner` has an id for which `matches` holds (called under
  // the registry's lock: it must be quick and take no lock).
  bool hasTerminalSession(std::string_view owner, const std::function<bool(std::string_view id)>& matches);

  // Registers the session under its key; a different session under the key is closed on
  // a task of its own with the replacement notice. Sessions without owner or id stay
  // unregistered.
  void registerTerminalSession(const std::shared_ptr<terminalSession>& session);

  // Removes the entry under the session's key when it is this very session.
  void removeTerminalSession(const terminalSession* session);

  // The number of registered sessions.
  std::size_t size();

  // Shutdown: closes every registered session with `notice` (written to its browsers
  // first) and returns how many it closed. Sessions registered afterwards are closed
  // with the same notice as they register, so a connection still being opened cannot
  // outlive the service's end.
  std::size_t closeAllTerminalSessions(std::string_view notice);

  // The reaper: closes, without a notice, every registered session that has been
  // without a viewer for detachedSessionTimeout or without input for inactivityTimeout.
  void cleanupIdleTerminalSessions();

  // One run of the reaper after detachedSessionTimeout; never cancelled. The runs that
  // are due share one timer, armed for the earliest, so that a detach leaves no timer
  // object of its own behind for those minutes.
  void startReaperTimer();

  // Runs `task` on the registry's own task thread after `delay` (what its timers use).
  const scheduler& taskScheduler() const { return schedule_; }

  // Called, outside the registry's lock, after each session leaves the registry;
  // `registryEmpty` when it was the last one. The service ties its memory release to it.
  using removalObserver = std::function<void(bool registryEmpty)>;
  void setRemovalObserver(removalObserver observer);

  terminalSessionRegistry(sessionTimings timings, sessionClock clock, scheduler schedule);

 private:
  const sessionTimings timings_;
  const sessionClock clock_;
  const scheduler schedule_;

  void runDueReapers();

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<terminalSession>, std::less<>> sessions_;
  std::deque<std::chrono::steady_clock::time_point> reaperDue_;  // in order: the delay is fixed
  bool reaperArmed_ = false;
  removalObserver removed_;
  std::optional<std::string> closingNotice_;  // set once the service is shutting down
};

// The registry of the process, created on first use; its timers and closing tasks run on
// a thread of their own.
const std::shared_ptr<terminalSessionRegistry>& processTerminalSessions();

}  // namespace tesslin
