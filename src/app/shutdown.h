#pragma once
// The clean stop on SIGTERM or SIGINT.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tesslin {

// The notice every attached browser gets when the service stops.
inline constexpr std::string_view restartingNotice = "\r\n[velmora] service is restarting\r\n";

// What a stop does, in this order. The service binds the real steps; tests bind fakes.
struct shutdownSteps {
  // Refuses new connections.
  std::function<void()> stopAccepting;
  // Writes the notice into every session and closes them (and their SSH connections);
  // returns how many there were.
  std::function<std::size_t()> closeSessions;
  // True once no browser is attached any more: each has been sent what its session
  // still had for it, the notice included.
  std::function<bool()> browsersDetached;
  // Ends every WebSocket still open (those not attached to a session).
  std::function<void()> endWebSockets;
  // True once every WebSocket has closed and every SSH connection is gone.
  std::function<bool()> connectionsClosed;
  // Waits for a host-key write in progress and lets no other begin, so that every key
  // the service accepted is in the file when it exits.
  std::function<void()> holdHostKeyStore;
  // True once the other processes of the service that stop with this one (those still
  // draining, under a service manager that signals them all at once) have ended; the
  // stop waits for it a little longer than for its own connections, so that this process
  // ends last and the manager sees no process left. May be empty.
  std::function<bool()> othersStopped;
  // Right before the process exits, also at once on a second signal: removes what only
  // this process uses (its hand-over socket, whose end tells the others that it has
  // ended). May be empty.
  std::function<void()> beforeExit;
};

// Watches SIGTERM, SIGINT and SIGHUP (asio::signal_set on an io_context and thread of its
// own). The first SIGTERM or SIGINT runs stopCleanly on another thread and then ends the
// process with status 0; a second one, while that runs, ends it at once with status 1.
// SIGHUP runs `reload` on a thread of its own (while no stop is under way); without one
// it is ignored.
class signalWatcher {
 public:
  signalWatcher(shutdownSteps steps, std::chrono::milliseconds timeout, std::function<void()> reload = {});
  ~signalWatcher();
  signalWatcher(const signalWatcher&) = delete;
  signalWatcher& operator=(const signalWatcher&) = delete;

  // True once a stop has begun.
  bool stopping() const;
  // Begins the same clean stop as a first SIGTERM, logging `why` ("drained: ...");
  // nothing when a stop is under way already. Any thread.
  void stopNow(std::string_view why);
  // Waits for the stop under way to end the process. The server returns from serving
  // as soon as its last connection has closed, which may come before the stop is done.
  [[noreturn]] void waitForStop();

  struct state;

 private:
  std::unique_ptr<state> state_;
};

}  // namespace tesslin
