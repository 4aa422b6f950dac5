#pragma once
// The reload of the running service (SIGHUP): start the successor, hand it the listening
// sockets, then drain (see app/handover.h).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/handover.h"
#include "app/successor.h"
#include "app/metricsserver.h"
#include "app/shutdown.h"
#include "server/httpserver.h"

namespace tesslin {

// How long a new process may take from its start to serving.
inline constexpr std::chrono::seconds successorStartLimit{60};

class serviceUpgrade {
 public:
  struct parts {
    httpServer* server = nullptr;
    // The metrics listener, handed over too; released by the hand-off.
    std::unique_ptr<metricsServer>* metrics = nullptr;
    // The processes that drain already (this one's predecessors still running).
    std::shared_ptr<drainingProcesses> draining;
    std::string runFolder;  // <panel root>/run
    std::chrono::milliseconds drainTimeout{};
    std::vector<std::string> environment;  // as the process started, before its .env
    std::string program;                   // ownProgramPath()
    // Whether a handed connection is a re-attach to a session of this process.
    handoverDecision decide;
  };

  explicit serviceUpgrade(parts given) : parts_(std::move(given)) {}

  // The watcher whose clean stop ends a drained process; set before the first reload.
  void setWatcher(signalWatcher* watcher) { watcher_ = watcher; }

  // On SIGHUP, on a thread of its own; blocks through the start of the successor and,
  // once it serves, through the whole drain, which ends the process. A failed successor
  // leaves this process serving everything, with a log line. Ignored while an upgrade or
  // a drain is under way.
  void reload();

  // A stop's first step: a successor that does not serve yet is stopped too (it would
  // inherit a listener the stop shuts down), then `stopAccepting` runs, never while the
  // listener is being handed off.
  void abandon(const std::function<void()>& stopAccepting);

  // Before the process exits: its hand-over socket goes.
  void releaseSocket();

 private:
  enum class phase { serving, upgrading, draining };
  void failed(const std::string& why);
  void drain();

  parts parts_;
  signalWatcher* watcher_ = nullptr;
  std::mutex mu_;
  phase phase_ = phase::serving;
  pid_t successor_ = -1;
  bool abandoned_ = false;
  std::unique_ptr<handoverListener> listener_;
};

}  // namespace tesslin
