#pragma once
// Counting a running process's resources through /proc: open descriptors, threads and
// TCP connections, so that tests can tell whether a fault left anything behind.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tesslin::testing {

// Entries of /proc/<pid>/fd; -1 when the process is gone.
int countOpenDescriptors(pid_t pid);
// Entries of /proc/<pid>/task; -1 when the process is gone.
int countThreads(pid_t pid);
// The CPU time the process has used so far, user and system, in seconds; -1 when it is gone.
double cpuSeconds(pid_t pid);

// One TCP socket of the process's network namespace (/proc/<pid>/net/tcp and tcp6).
struct tcpSocket {
  std::uint64_t inode = 0;
  int localPort = 0;
  int remotePort = 0;
  int state = 0;  // the kernel's TCP state number; 10 is LISTEN
};
std::vector<tcpSocket> tcpSockets(pid_t pid);

// The socket inodes among the process's open descriptors.
std::vector<std::uint64_t> socketInodes(pid_t pid);

// The process's own TCP connections (not listeners) whose remote port is `remotePort`:
// its outgoing connections to a server on that port.
int countConnectionsTo(pid_t pid, int remotePort);
// The process's own TCP connections (not listeners) whose local port is `localPort`:
// the clients connected to a server it runs on that port.
int countConnectionsOn(pid_t pid, int localPort);
// The process's own TCP connections from `localPort` to `remotePort` (0 or 1 on loopback).
int countConnectionsBetween(pid_t pid, int localPort, int remotePort);

// The processes that hold the far end of `pid`'s connections to `remotePort`, restricted to
// descendants of the calling process so that a test can only ever touch what it started.
std::vector<pid_t> peerProcessesOf(pid_t pid, int remotePort);

// True when `pid` is the calling process or one of its descendants.
bool isOwnDescendant(pid_t pid);

// What a leak check compares.
struct procStats {
  int descriptors = 0;
  int threads = 0;
  int sshConnections = 0;  // connections to the SSH port(s) given
  int webConnections = 0;  // clients connected to the service's port
  std::string text() const;
};
procStats takeProcStats(pid_t pid, const std::vector<int>& sshPorts, int servicePort);

// Waits up to `limit` until every figure is at most the baseline's (plus `slack`
// descriptors), and returns the last figures seen.
procStats waitForProcStatsAtMost(pid_t pid, const procStats& baseline, const std::vector<int>& sshPorts,
                                 int servicePort, std::chrono::milliseconds limit, int slack = 0);

}  // namespace tesslin::testing
