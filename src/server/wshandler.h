#pragma once
// The /ws endpoint: token check, upgrade, the attach, probe-then-connect and connect
// flows, and the close.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/detail/attach.h"
#include "session/limits.h"
#include "session/registry.h"
#include "session/shell.h"
#include "session/signal.h"
#include "sshtarget/sshsession.h"

namespace tesslin {

inline constexpr auto probeTimeout = std::chrono::seconds(6);
inline constexpr std::uint16_t wsCloseStatus = 1000;
inline constexpr std::string_view wsCloseReason = "bye";

// The user's SSH target as the flows carry it.
struct wsTarget {
  std::string User;
  std::string Host;
  int Port = 22;
};

// How long a WebSocket may keep the service waiting for the browser.
struct wsTimeLimits {
  // From the upgrade to the whole first message (the page sends it at once).
  std::chrono::steady_clock::duration firstMessage = std::chrono::seconds(30);
  // From `probe-ok` to the whole `connect`: a person types a password meanwhile.
  std::chrono::steady_clock::duration connectAfterProbe = std::chrono::minutes(5);
  // From a `prompts` message to the whole `answers`: a person answers a login round.
  std::chrono::steady_clock::duration answerRound = std::chrono::minutes(2);
  // From a `passkey-sign` message to the page's whole answer: the page gives the browser
  // passkeySignTimeLimit for the touch and answers when it ends.
  std::chrono::steady_clock::duration passkeyAnswer = passkeySignTimeLimit + std::chrono::seconds(10);
  // From the first bytes of any message (attached or not) to its last.
  std::chrono::steady_clock::duration messageInProgress = std::chrono::seconds(60);
};

// The steps of other subsystems that the flows run, in the order they run them. The
// service binds the real ones; tests bind fakes.
struct wsFlowSteps {
  // The typed command to a target, or the parser's refusal (sent unchanged).
  std::function<result<wsTarget>(std::string_view command)> parseCommand;
  // The target policy's refusal (sent unchanged), or none.
  std::function<status(const wsTarget& target)> targetAllowed;
  // The reachability probe within probeTimeout: a `connect` that comes without a held
  // login (the first message, another command) checks its target with it.
  std::function<boost::asio::awaitable<status>(const wsTarget& target)> probeReachability;
  // The probe of a `probe` message: the SSH connection opened up to authentication (the
  // host key checked, what the server accepts learnt) and held for the `connect`.
  std::function<boost::asio::awaitable<result<sshProbe>>(const wsTarget& target, std::string owner)> probeLogin;
  // Opens the SSH session (on the held login, if any) and starts the shell; rounds for
  // the person go to `asker`, and `passkeys` are offered first.
  std::function<boost::asio::awaitable<result<std::shared_ptr<remoteShell>>>(
      const wsTarget& target, loginSecrets secrets, std::string owner, std::int64_t cols, std::int64_t rows,
      std::shared_ptr<heldSSHLogin> held, loginAsker asker, passkeyLogin passkeys)>
      openSession;
  // Passkeys, when set: the store file of the passkey commands, and the panel user's
  // passkeys for an RP id (none when there are none or the store is unavailable).
  std::string passkeyStorePath;
  std::function<boost::asio::awaitable<std::vector<passkeyIdentity>>(std::string owner, std::string rpId)> passkeysFor;
  // Where sessions are registered and looked up.
  std::shared_ptr<terminalSessionRegistry> registry;
  // Caps and rates per user and in total; none when null.
  std::shared_ptr<usageLimits> limits;
  // Deadlines of the steps before a session is attached.
  wsTimeLimits timeLimits;
  // The browser's address, for the login audit line.
  std::string clientAddress;
};

struct appConfig;
struct takenStream;

// The /ws route: checks the access token of the `token` query parameter against the
// client address (401 "unauthorized" and a log line when it fails), checks and accepts
// the upgrade, and serves the WebSocket for the token's user until it closes.
boost::asio::awaitable<void> handleWS(takenStream taken, std::shared_ptr<const appConfig> config);

// Fires when the service stops: every WebSocket handler's request context fires with it,
// so that a WebSocket still waiting for a message ends and closes with 1000 "bye".
oneShotSignal& webSocketsStopping();

using wsHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using wsHttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

}  // namespace tesslin
