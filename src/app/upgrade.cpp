#include "app/upgrade.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/readiness.h"
#include "app/sdnotify.h"
#include "base/log.h"
#include "base/metrics.h"
#include "session/registry.h"

namespace tesslin {

namespace {

// A drained process still lets connections accepted just before the hand-off finish
// their request.
constexpr auto drainGrace = std::chrono::seconds(2);
constexpr auto drainPoll = std::chrono::milliseconds(250);

std::string durationText(std::chrono::milliseconds duration) {
  const auto seconds = duration.count() / 1000;
  if (seconds >= 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
  if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  if (duration.count() % 1000 == 0) return std::to_string(seconds) + " s";
  return std::to_string(duration.count()) + " ms";
}

// What keeps a draining process alive: its sessions, and the WebSockets and SSH
// connections of sessions still being opened.
std::size_t liveWork() {
  return processTerminalSessions()->size() + static_cast<std::size_t>(metrics().websocketsOpen.load()) +
         static_cast<std::size_t>(metrics().sshConnectionsOpen.load());
}

void notify(const std::string& state) {
  if (status sent = notifyServiceManager(state); !sent) logService(sent.err().message());
}

}  // namespace

void serviceUpgrade::failed(const std::string& why) {
  logEvent(logLevel::error, "upgrade.failed", "upgrade failed: " + why + "; this process goes on serving",
           {{"reason", why}});
  notify("READY=1\nSTATUS=upgrade failed: " + why);
  std::lock_guard lock(mu_);
  listener_.reset();
  successor_ = -1;
  phase_ = phase::serving;
}

void serviceUpgrade::reload() {
  {
    std::lock_guard lock(mu_);
    if (phase_ != phase::serving || abandoned_) {
      logService(phase_ == phase::draining ? "SIGHUP received while draining: ignored (the new process serves)"
                                           : "SIGHUP received while an upgrade is under way: ignored");
      return;
    }
    phase_ = phase::upgrading;
  }
  logEvent(logLevel::info, "upgrade.begin", "SIGHUP received: starting " + parts_.program + " to take over",
           {{"program", parts_.program}});
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now.count()));

  // The hand-over socket exists before the successor starts, so that it can pass
  // re-attaches on from its first connection.
  auto opened = handoverListener::open(parts_.runFolder, parts_.decide,
                                       [server = parts_.server](int fd, std::string peer, httpRequest request) {
                                         server->serveHandedConnection(fd, std::move(peer), std::move(request));
                                       });
  if (!opened) return failed(opened.err().message());
  successionRecord record;
  record.predecessor = ::getpid();
  record.drainingSockets.push_back((*opened)->path());
  for (auto& socket : parts_.draining->sockets()) record.drainingSockets.push_back(std::move(socket));
  const int listener = parts_.server->listeningDescriptor();
  const int metricsListener = *parts_.metrics ? (*parts_.metrics)->listeningDescriptor() : -1;
  {
    std::lock_guard lock(mu_);
    listener_ = std::move(*opened);
  }
  if (listener < 0) return failed("this process has no listening socket to hand over");
  auto started = startSuccessor(parts_.program, parts_.environment, record, listener, metricsListener);
  if (!started) return failed(started.err().message());
  {
    std::lock_guard lock(mu_);
    successor_ = started->pid;
    if (abandoned_) ::kill(started->pid, SIGKILL);
  }
  logService("upgrade: started process " + std::to_string(started->pid));
  status serving = waitUntilServing(*started, successorStartLimit);
  if (!serving) return failed(serving.err().message());
  const pid_t successor = started->pid;
  {
    // Under the lock that a stop's first step takes too: either the stop comes first
    // (and has stopped the successor), or the listener is handed off before the stop
    // could shut the socket down under the successor.
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    phase_ = phase::draining;
    notify("MAINPID=" + std::to_string(successor) + "\nREADY=1");
    processReadiness().advanceTo(serviceReadiness::draining);
    parts_.server->handOffListener();
    parts_.metrics->reset();
  }
  const std::size_t sessions = processTerminalSessions()->size();
  logEvent(logLevel::info, "upgrade.handed-over",
           "upgrade: process " + std::to_string(successor) + " serves new connections; draining " +
               std::to_string(sessions) + " terminal session(s) for at most " + durationText(parts_.drainTimeout),
           {{"successor", std::int64_t{successor}}, {"sessions", static_cast<std::int64_t>(sessions)}});
  drain();
}

void serviceUpgrade::drain() {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + parts_.drainTimeout;
  for (;;) {
    if (watcher_ == nullptr || watcher_->stopping()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= drainGrace && liveWork() == 0) {
      watcher_->stopNow("drained: every terminal session has ended; exiting");
      return;
    }
    if (now >= deadline) {
      watcher_->stopNow("drain time-out reached: ending the " + std::to_string(processTerminalSessions()->size()) +
                        " terminal session(s) left");
      return;
    }
    std::this_thread::sleep_for(drainPoll);
  }
}

void serviceUpgrade::abandon(const std::function<void()>& stopAccepting) {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  if (phase_ == phase::upgrading && successor_ > 0) ::kill(successor_, SIGKILL);
  stopAccepting();
}

void serviceUpgrade::releaseSocket() {
  std::lock_guard lock(mu_);
  if (listener_) listener_->unlinkNow();
}

}  // namespace tesslin
