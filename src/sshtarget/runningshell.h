#pragma once
#include <chrono>
#include <memory>

#include "base/error.h"
#include "session/shell.h"
#include "sshtarget/sshlogin.h"

namespace tesslin {

// The shell of a finished login as a remoteShell, driven on the connection's strand: it
// relays output (paced by its viewers), writes input within the remote window, sends
// window changes, checks a host key that a later key exchange changed, and reports the
// shell's end. A server that leaves libssh's output unsent for `writeStallLimit` ends it
// with "the ssh server stopped reading input". Fails, with everything closed, only when
// libssh cannot watch the session. Runs on the connection's strand.
result<std::shared_ptr<remoteShell>> startRunningShell(sshLogin login,
                                                       std::chrono::steady_clock::duration writeStallLimit);

}  // namespace tesslin
