#pragma once
// Upgrades that keep every live session. On SIGHUP the service starts its successor (the
// program file as it is now, so a new package's binary) and hands it its listening
// sockets; once the successor serves, this process accepts nothing more and drains: it
// keeps its sessions until each has ended or the drain limit passes. A WebSocket that
// reaches the successor for a session that a draining process holds is passed to that
// process over a Unix socket in the panel root's run folder, with the bytes of its
// request, before the upgrade: the browser notices nothing.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "server/httpserver.h"

namespace tesslin {

// What a process passes to its successor in TESSLIN_SUCCESSION (an internal variable,
// not a setting): its pid, the descriptor numbers of the sockets it hands over, the
// write end of the pipe on which the successor says it is ready, and the hand-over
// sockets of every process that still drains, newest first.
struct successionRecord {
  pid_t predecessor = 0;
  int listener = -1;
  int metricsListener = -1;  // -1: no metrics listener
  int readyPipe = -1;
  std::vector<std::string> drainingSockets;
};

// The successor's variable: the record, taken from the environment and removed from it
// so that nothing else inherits it. Nothing when the process was started afresh (or the
// variable does not read).
std::optional<successionRecord> takeSuccessionFromEnvironment();

// The successor tells its predecessor that it serves: writes to the ready pipe and
// closes it. Without a predecessor (a fresh start) it tells the service manager instead
// (READY=1), when there is one.
void announceServing(const std::optional<successionRecord>& succession);

// The hand-over sockets of the processes that still drain, as this process knows them.
// Thread-safe.
class drainingProcesses {
 public:
  explicit drainingProcesses(std::vector<std::string> sockets = {}) : sockets_(std::move(sockets)) {}
  std::vector<std::string> sockets() const;
  bool empty() const;
  // A socket whose process has gone (nothing listens on it any more).
  void forget(const std::string& socket);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sockets_;
};

// Offers a WebSocket request for a session this process does not hold to each draining
// process in turn; true when one of them took the connection over (the caller then lets
// its own copy go). False when none did: the caller serves it. A TLS connection is
// relayed to the taker through a local socket pair, and the call returns once the
// relay has ended. Runs on the connection's strand and never blocks it.
boost::asio::awaitable<bool> offerToDrainingProcesses(takenStream& taken, drainingProcesses& draining);

// Decides, in a draining process, whether it takes a handed connection: true when the
// request (with its client's address) is a re-attach to a session it holds.
using handoverDecision = std::function<bool(const httpRequest& request, const std::string& peerAddress)>;
// Serves a connection that was taken (the descriptor is the callee's).
using handoverServe = std::function<void(int fd, std::string peerAddress, httpRequest request)>;

// The hand-over socket of a draining process: <run folder>/tesslin-<pid>.sock, answered on
// a thread of its own. Only the service's own user may connect (the run folder is
// owner-only and each peer's uid is checked). Removed when the value goes.
class handoverListener {
 public:
  // Makes the run folder (mode 0700) when missing and refuses one that is not owned by
  // this user or open to others.
  static result<std::unique_ptr<handoverListener>> open(const std::string& runFolder, handoverDecision decide,
                                                        handoverServe serve);
  ~handoverListener();
  handoverListener(const handoverListener&) = delete;
  handoverListener& operator=(const handoverListener&) = delete;

  const std::string& path() const;
  // Removes the socket file at once (for the end of the process, which runs no destructors).
  void unlinkNow();

  struct state;

 private:
  explicit handoverListener(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

// A successor that has been started.
struct startedSuccessor {
  pid_t pid = -1;
  fileDescriptor ready;  // read end of the ready pipe
};

// Starts `program` with exactly `environment` plus TESSLIN_SUCCESSION for `record`,
// passing it `listener`, `metricsListener` (or -1) and a fresh ready pipe; every other
// descriptor of this process stays behind. The record's descriptor numbers are filled in.
result<startedSuccessor> startSuccessor(const std::string& program, const std::vector<std::string>& environment,
                                        successionRecord record, int listener, int metricsListener);

// Waits (blocking, at most `limit`) until the started successor says it serves. Fails
// when it exits first (with its exit status) or stays silent; a silent one is killed.
status waitUntilServing(startedSuccessor& successor, std::chrono::milliseconds limit);

// The program file this process runs, by its path (not /proc/self/exe, which keeps
// naming the old file once an upgrade has replaced it). Read at start.
std::string ownProgramPath();

// The process environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

}  // namespace tesslin
