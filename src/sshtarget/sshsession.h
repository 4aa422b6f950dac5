#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knownhosts/tofu.h"
#include "session/shell.h"
#include "sshtarget/dialer.h"
#include "sshtarget/passkeyagent.h"

namespace tesslin {

// Settings of openSSHSession that only tests change; the defaults are the service's.
struct sshSessionOptions {
  // Resolver of the guarded dialer; empty means the system resolver.
  hostResolver resolver;
  // Time limit of the TCP connection (resolution and all attempts).
  std::chrono::steady_clock::duration connectTimeLimit = std::chrono::seconds(15);
  // Limit from the moment the TCP connection exists until the shell runs.
  std::chrono::steady_clock::duration setupTimeLimit = std::chrono::seconds(30);
  // Host-key check; empty means tofuHostKeyCallback(owner, knownHostsPath, false).
  hostKeyCheck checkHostKey;
  // Networks the connect-time hook refuses besides the metadata addresses.
  std::vector<ipNetwork> deniedNetworks;
  // How long the server may leave sent data unread before the shell ends with "the ssh
  // server stopped reading input".
  std::chrono::steady_clock::duration writeStallLimit = std::chrono::minutes(2);
  // The panel user's passkeys, offered before the password when the server accepts public
  // keys. While the page is asked to sign, the set-up limit stands still (the request has
  // a limit of its own). With passkeys and an empty password, a login that no passkey
  // let in fails with an error wrapping errPasskeysDidNotLogIn().
  passkeyLogin passkeys;
};

// What libssh 0.10 cannot do, and what is done instead:
// - The PTY request carries no terminal modes and 0 x 0 pixels (window changes too),
//   so the server's own defaults apply (on Linux, echo is on).
// - libssh offers no host-key callback and accepts whatever key a later key exchange
//   presents. The key is checked right after the first exchange, before any
//   credential; afterwards the server's key is compared with the checked one after every
//   read round and write (before what they read is handed on), a changed key is checked
//   again, and a refusal ends the shell with the refusal's text.
// - libssh reports no error per output stream, so onStreamError is never called; a
//   failing connection ends the shell with the connection's error instead.
//
// Connects to host:port through the guarded dialer, checks the server's host key
// before any credential is sent, logs in as `user` with `password` (password, then
// keyboard-interactive), and starts a shell on an "xterm-256color" PTY of cols x rows
// (100 x 30 for values below 1). On failure nothing is left open and the error is
// the dialer's, "ssh: handshake failed: ...", "ssh: pty-req failed",
// "failed to start remote shell: ..." or one wrapping errSetupTimeout(). Never blocks the
// calling thread; the shell runs on a strand of its own on the io_context, not the caller's.
boost::asio::awaitable<result<std::shared_ptr<remoteShell>>> openSSHSession(
    std::string user, std::string host, int port, std::string password, std::string knownHostsPath,
    std::string owner, int cols, int rows);

// The same with settings for tests. Pass `options` as a named value, not as a
// temporary inside the co_await expression (GCC 12 copies aggregate temporaries
// that live across a suspension bytewise).
boost::asio::awaitable<result<std::shared_ptr<remoteShell>>> openSSHSession(
    std::string user, std::string host, int port, std::string password, std::string knownHostsPath,
    std::string owner, int cols, int rows, sshSessionOptions options);

// The sentinel inside the error of a set-up that passed its time limit (errIOTimeout(),
// wrapped by the step that waited, e.g. "ssh: handshake failed: i/o timeout").
const error& errSetupTimeout();

}  // namespace tesslin
