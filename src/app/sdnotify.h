#pragma once
// The service manager's readiness protocol: datagrams of "KEY=value" lines to the Unix
// socket named by NOTIFY_SOCKET (a path, or an abstract name starting with '@'). Written
// here directly; no library needed.
#include <string_view>

#include "base/error.h"

namespace tesslin {

// Sends `state` (for example "READY=1" or "MAINPID=123\nREADY=1") to the service manager.
// Succeeds without sending anything when NOTIFY_SOCKET is unset, as outside systemd.
// Any thread; one short non-blocking send.
status notifyServiceManager(std::string_view state);

// True when NOTIFY_SOCKET is set.
bool underServiceManager();

}  // namespace tesslin
