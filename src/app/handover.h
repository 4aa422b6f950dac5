#pragma once
// Upgrades that keep every live session. On SIGHUP the service starts its successor (see
// app/successor.h) and hands it its listening sockets; once the successor serves, this
// process accepts nothing more and drains: it keeps its sessions until each has ended or
// the drain limit passes. A WebSocket that reaches the successor for a session that a
// draining process holds, or a file transfer carrying the key or ticket such a process
// gave its page, is passed to that process over a Unix socket in the panel root's run
// folder, with the bytes of its request, before the upgrade: the browser notices nothing.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/httpserver.h"

namespace tesslin {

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

// Whether the process of a hand-over socket is still there: the socket exists, or the
// process its name gives has not been reaped yet. Any thread; looks at the file system.
bool drainingProcessAlive(const std::string& socket);

// Offers a WebSocket request for a session this process does not hold to each draining
// process in turn; true when one of them took the connection over (the caller then lets
// its own copy go). False when none did: the caller serves it. A TLS connection is
// relayed to the taker through a local socket pair, and the call returns once the
// relay has ended. Runs on the connection's strand and never blocks it.
boost::asio::awaitable<bool> offerToDrainingProcesses(takenStream& taken, drainingProcesses& draining);

// Decides, in a draining process, whether it takes a handed connection: true when the
// request (with its client's address) is a re-attach to a session it holds, or a file
// transfer of a page attached to one.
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

}  // namespace tesslin
