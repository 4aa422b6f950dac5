#pragma once
// The stop itself, run by signalWatcher.
#include <chrono>

#include "app/shutdown.h"

namespace tesslin {

// Runs the steps within `timeout`: the waits end early when the time is up, what is
// left is logged, and the store step runs in any case. Returns true when everything
// closed in time. Blocking; for the stopping thread.
bool stopCleanly(const shutdownSteps& steps, std::chrono::milliseconds timeout);

}  // namespace tesslin
