#pragma once
// Starting the process that takes over on SIGHUP (see app/handover.h for the sessions):
// what it inherits, how it says that it serves, and how it is told apart from a fresh
// start.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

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

// A successor that has been started. Its parent is not this process (see startSuccessor).
struct startedSuccessor {
  pid_t pid = -1;
  fileDescriptor ready;  // read end of the ready pipe
  std::string said;      // what came on the pipe so far
  bool ended = false;    // the pipe ended: so did the successor
};

// Starts `program` with exactly `environment` plus TESSLIN_SUCCESSION for `record`,
// passing it `listener`, `metricsListener` (or -1) and a fresh ready pipe; every other
// descriptor of this process stays behind. The record's descriptor numbers are filled in.
// The successor is the child of a short-lived intermediate process, so that the service
// manager (or whoever adopts orphans) is its parent and sees it end. Fails when it cannot
// be started or run (an exec error comes back on the pipe).
result<startedSuccessor> startSuccessor(const std::string& program, const std::vector<std::string>& environment,
                                        successionRecord record, int listener, int metricsListener);

// Waits (blocking, at most `limit`) until the started successor says it serves. Fails
// when it ends first or stays silent; a silent one is killed.
status waitUntilServing(startedSuccessor& successor, std::chrono::milliseconds limit);

// The program file this process runs, by its path (not /proc/self/exe, which keeps
// naming the old file once an upgrade has replaced it). Read at start.
std::string ownProgramPath();

// The process environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

}  // namespace tesslin
