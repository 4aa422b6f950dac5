#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// One question of a login round: its text and whether the typed answer is shown.
struct loginPrompt {
  std::string text;
  bool echo = false;
};

// A round of questions for the person at the page: one the server asks by
// keyboard-interactive authentication, or one of the login's own (a password asked again,
// a key's passphrase). A round without prompts carries only its texts: it is shown and
// needs no answer.
struct loginRound {
  std::string name;
  std::string instruction;
  std::vector<loginPrompt> prompts;
};

// The bounds of what a login asks the person and takes from them.
inline constexpr std::size_t maxLoginRounds = 16;      // keyboard-interactive rounds of one login
inline constexpr std::size_t maxRoundsWithoutPrompts = 4;  // of them, rounds that ask nothing
inline constexpr std::size_t maxRoundPrompts = 16;     // prompts of one round
inline constexpr std::size_t maxAnswerBytes = 1024;    // one answer
inline constexpr std::size_t maxPrivateKeyBytes = 16 * 1024;
inline constexpr std::size_t maxLoginTextBytes = 1024;  // a prompt text, a round's name or instruction
inline constexpr std::size_t maxBannerBytes = 8 * 1024;
// Tries of a password, a key passphrase or a round's answers, as ssh gives.
inline constexpr int maxLoginAttempts = 3;

// Asks the person a round: its answers, one per prompt in order, or the error that ends the
// login (no answer in time, the page went). For a round without prompts it shows the round
// and returns no answers at once. Called on the login's strand, one round at a time; the
// login's set-up limit stands still meanwhile.
using loginAsker = std::function<boost::asio::awaitable<result<std::vector<std::string>>>(loginRound round)>;

// What the person brought to a login; wiped once the login is over.
struct loginSecrets {
  std::string password;    // typed at the password line; may be empty
  std::string privateKey;  // a key pasted or dropped at the password line (OpenSSH or PEM text); may be empty
};

// What a server told before any secret was sent.
struct serverOffer {
  // The authentication methods it accepts, as OpenSSH names them ("publickey", "password",
  // "keyboard-interactive", "hostbased", "gssapi-with-mic"), in that order: libssh reports
  // a set, not the server's own order.
  std::vector<std::string> methods;
  // Its pre-login banner as sent, cut at maxBannerBytes (the cut marked); empty when none.
  std::string banner;
  // The fingerprint of the host key this connection's check pinned (the user's first use of
  // the host); empty when the key was pinned before.
  std::string newHostKey;
  // The server let the user in without any secret ("none").
  bool loggedIn = false;
};

// An SSH connection a probe opened and holds for the login that follows: handshake done,
// host key checked, "none" tried. Closed when the last owner lets it go (from any thread).
class heldSSHLogin;

struct sshProbe {
  serverOffer offer;
  std::shared_ptr<heldSSHLogin> held;
};

// The sentinel inside every failure of authentication proper (the server refused what
// was offered, or accepts nothing the login has): the error's own text says what
// happened and what the server accepts.
const error& errAuthenticationRefused();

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

// Everything a login takes.
struct sshLoginRequest {
  std::string user;
  std::string host;
  int port = 0;
  loginSecrets secrets;
  std::string knownHostsPath;
  std::string owner;
  int cols = 0;
  int rows = 0;
  sshSessionOptions options;
  // The connection a probe holds for this login; used when it is for the same target and
  // still open, otherwise the login dials anew.
  std::shared_ptr<heldSSHLogin> held;
  // Where rounds for the person go; without one, a login that needs the person fails.
  loginAsker asker;
  // The panel user's passkeys, offered first when the server accepts public keys, each
  // signed by the page through `passkeys.sign`; none when empty.
  passkeyLogin passkeys;
};

// Dials host:port (resolved-address check, then the guarded dial within
// options.connectTimeLimit), does the handshake, checks the host key (pinning it on first
// use) and asks with "none" what the server accepts, within options.setupTimeLimit; no
// secret is sent. The connection is then held, its set-up limit standing still, for
// openSSHSession. Errors: the check's errSSHTargetNotAllowed(), the dialer's, or
// "ssh: handshake failed: ..." as openSSHSession gives them.
boost::asio::awaitable<result<sshProbe>> probeSSHLogin(std::string user, std::string host, int port,
                                                       std::string knownHostsPath, std::string owner,
                                                       sshSessionOptions options);

// The login of `request` through to a started shell, on the held connection when there is
// one, else on a fresh one as above. Authentication: the passkeys first (the page asked to
// sign for the one the server takes; the set-up limit stands still meanwhile), then a
// private key (its passphrase asked as a round when it is encrypted), then the password,
// then keyboard-interactive,
// each as far as the server accepts it. The typed password answers the first
// keyboard-interactive round when that round's only prompt is hidden and asks for a
// password; every other round goes to the asker. A refused password, passphrase or round
// is asked again up to maxLoginAttempts tries in all. Failures of authentication wrap
// errAuthenticationRefused(); the rest are as above. Secrets are wiped when it returns.
boost::asio::awaitable<result<std::shared_ptr<remoteShell>>> openSSHSession(sshLoginRequest request);

// The sentinel inside the error of a set-up that passed its time limit (errIOTimeout(),
// wrapped by the step that waited, e.g. "ssh: handshake failed: i/o timeout").
const error& errSetupTimeout();

}  // namespace tesslin
