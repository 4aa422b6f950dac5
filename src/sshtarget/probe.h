#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "sshtarget/dialer.h"

namespace tesslin {

// Checks that the target's port accepts TCP connections: the resolved-address check, then a
// guarded dial within `timeLimit`, then an immediate close; nothing is sent or read. Both
// checks refuse the operator's `denied` networks besides the metadata addresses.
// Returns the check's errSSHTargetNotAllowed() or the dialer's error unchanged. The user is
// not used. Runs on the calling coroutine's executor and never blocks it.
boost::asio::awaitable<status> probeSSHReachability(std::string user, std::string host, int port,
                                                    std::chrono::steady_clock::duration timeLimit,
                                                    hostResolver resolver = systemResolver(),
                                                    std::vector<ipNetwork> denied = {});

// The same with a ready-made dialer (tests use it to watch the attempts); `resolver` serves
// the resolved-address check, which refuses the dialer's denied networks too.
boost::asio::awaitable<status> probeSSHReachability(std::string user, std::string host, int port,
                                                    sshDialer dialer, hostResolver resolver);

}  // namespace tesslin
