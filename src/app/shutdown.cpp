#include "app/shutdown.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "app/detail/shutdown.h"
#include "base/log.h"

namespace tesslin {

namespace asio = boost::asio;

namespace {

// How much longer than for its own connections a stop waits for the service's other
// processes: they stop within the same time-out, begun at the same moment.
constexpr std::chrono::milliseconds othersGrace{2000};
// How long the exit on a second signal waits for queued log lines to be written.
constexpr std::chrono::milliseconds secondSignalFlushLimit{100};

// Polls `done` until it holds or `deadline` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool stopCleanly(const shutdownSteps& steps, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  steps.stopAccepting();
  std::size_t sessions = steps.closeSessions();
  logService("stopping: closed " + std::to_string(sessions) + " terminal session(s)");
  // Browsers first get what their sessions still held for them, the notice last; only
  // then are the WebSockets ended, which would otherwise cut that short.
  bool detached = waitUntil(steps.browsersDetached, deadline);
  steps.endWebSockets();
  bool closed = detached && waitUntil(steps.connectionsClosed, deadline);
  if (!closed) logService("stopping: time-out reached with connections still open");
  steps.holdHostKeyStore();
  if (steps.othersStopped && !waitUntil(steps.othersStopped, deadline + othersGrace)) {
    logService("stopping: processes that were draining have not ended yet");
  }
  return closed;
}

struct signalWatcher::state {
  asio::io_context context{1};
  asio::signal_set signals{context, SIGTERM, SIGINT, SIGHUP};
  shutdownSteps steps;
  std::chrono::milliseconds timeout;
  std::function<void()> reload;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // The first stop wins; true when this call began it.
  bool beginStop(std::string_view line) {
    if (stopping.exchange(true)) return false;
    logService(line);
    std::thread([this] {
      stopCleanly(steps, timeout);
      logService("stopped");
      // Nothing is left to release: the sessions are closed and the store is written.
      // The process ends here, without running other threads' and statics' destructors
      // while the server's threads still run.
      (void)flushLog();
      if (steps.beforeExit) steps.beforeExit();
      ::_exit(0);
    }).detach();
    return true;
  }

  void watch() {
    signals.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;
      if (number == SIGHUP) {
        if (!reload) {
          logService("SIGHUP received: ignored (this process has no reload)");
        } else if (stopping) {
          logService("SIGHUP received while stopping: ignored");
        } else {
          // The reload waits for the new process; the signals go on being watched.
          std::thread(reload).detach();
        }
        watch();
        return;
      }
      const std::string name = number == SIGINT ? "SIGINT" : "SIGTERM";
      if (stopping) {
        logService(name + " received again: exiting at once");
        // The log's own thread would not outlive _exit, so the lines get a moment; no
        // more, since a second signal must not wait for a standard error nobody reads.
        (void)flushLog(secondSignalFlushLimit);
        if (steps.beforeExit) steps.beforeExit();
        ::_exit(1);
      }
      beginStop(name + " received: stopping");
      watch();
    });
  }
};

signalWatcher::signalWatcher(shutdownSteps steps, std::chrono::milliseconds timeout, std::function<void()> reload)
    : state_(std::make_unique<state>()) {
  state_->steps = std::move(steps);
  state_->timeout = timeout;
  state_->reload = std::move(reload);
  state_->watch();
  state_->thread = std::thread([s = state_.get()] { s->context.run(); });
}

bool signalWatcher::stopping() const { return state_->stopping.load(); }

void signalWatcher::stopNow(std::string_view why) { state_->beginStop(why); }

void signalWatcher::waitForStop() {
  // The stopping thread ends the process; at the latest its time-out comes first.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

signalWatcher::~signalWatcher() {
  state_->context.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tesslin
