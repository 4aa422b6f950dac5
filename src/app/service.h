#pragma once
#include "app/config.h"
#include "app/shutdown.h"
#include "server/httpserver.h"

namespace tesslin {

// The process: start-up, then serving until listening fails (the fatal "server
// failed" line, exit status 1). A missing secret ends it before anything listens.
[[noreturn]] void runService();

}  // namespace tesslin
