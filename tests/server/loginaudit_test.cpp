/*
 * Pins how classifyLoginOutcome sorts the result of an SSH opening, using a table of no error,
 * plain message errors and wrapped timeout errors.
 */
#include "server/detail/loginaudit.h"

#include <gtest/gtest.h>

#include "sshtarget/dialer.h"
#include "sshtarget/sshsession.h"

namespace tesslin {
namespace {

// A shared "ssh: handshake failed" prefix does not settle the outcome: a host key problem behind
// it, even a key store that cannot be opened, gives hostKeyRefused, while a wrapped
// errSetupTimeout gives timeout. The pty-req error fits no narrower outcome and gives failed.
TEST(loginOutcome, isReadFromTheFailuresOfTheSSHOpening) {
  const struct {
    std::optional<error> failure;
    loginOutcome expected;
  } cases[] = {
      {std::nullopt, loginOutcome::ok},
      {error("ssh: handshake failed: host key mismatch for h:22: possible man-in-the-middle attack (pinned a, got b)"),
       loginOutcome::hostKeyRefused},
      {error("ssh: handshake failed: host key divergence for h:22: ..."), loginOutcome::hostKeyRefused},
      {error("ssh: handshake failed: host key store unavailable: open x: permission denied"),
       loginOutcome::hostKeyRefused},
      {error("ssh: unable to authenticate, attempted methods [password], no supported methods remain"),
       loginOutcome::authFailed},
      {error("dial tcp 127.0.0.1:1: connect: Connection refused"), loginOutcome::unreachable},
      {error::wrap("dial tcp h:22", errDialTimeout()), loginOutcome::timeout},
      {error::wrap("ssh: handshake failed", errSetupTimeout()), loginOutcome::timeout},
      {error("ssh: pty-req failed"), loginOutcome::failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyLoginOutcome(c.failure), c.expected) << (c.failure ? c.failure->message() : "none");
  }
}

}  // namespace
}  // namespace tesslin
