#pragma once
// Readiness for load balancers: whether this process takes new sessions. /healthz only
// says that it is alive.
#include <atomic>

#include "server/httpserver.h"

namespace tesslin {

// What the process does with new work. It only moves forward: a draining process (its
// listeners handed to a successor) may still stop, a stopping one never serves again.
enum class serviceReadiness { serving, draining, stopping };

class readinessState {
 public:
  serviceReadiness current() const { return state_.load(); }
  // Moves to `next` unless the process is already further; any thread.
  void advanceTo(serviceReadiness next);

 private:
  std::atomic<serviceReadiness> state_{serviceReadiness::serving};
};

// The process's own state, read by /readyz.
readinessState& processReadiness();

// The /readyz answer for `state`: 200 "ready" while serving, 503 "draining" or
// "stopping" otherwise; Cache-Control no-store; no token needed.
httpResponse readinessAnswer(serviceReadiness state);

}  // namespace tesslin
