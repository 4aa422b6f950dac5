#include "server/wshandler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/crypto.h"
#include "base/text.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/plaintext.h"
#include "knownhosts/store.h"
#include "passkeys/store.h"
#include "server/appconfig.h"
#include "server/detail/access.h"
#include "server/detail/filetransfer.h"
#include "server/detail/httpserver.h"
#include "server/detail/loginaudit.h"
#include "server/detail/passkeys.h"
#include "server/detail/wshandler.h"
#include "server/detail/wsmessage.h"
#include "server/detail/wsreadbuffer.h"
#include "server/httpserver.h"
#include "sshtarget/command.h"
#include "sshtarget/policy.h"
#include "sshtarget/probe.h"
#include "sshtarget/sshsession.h"

namespace tesslin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
// The completion token of writes that the calling coroutine's cancellation must not cut
// off: a frame sent halfway leaves the WebSocket without its closing handshake. Their
// time limit and the request context bound them instead.
auto uncancelledTupleAwaitable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), tupleAwaitable); }

// Sizes beyond int are out of any real range; the SSH layer fills in defaults below 1.
int clampToInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

// Writes an `error` message bounded only by the request context; the outcome does not
// matter because the flow stops right after it. The page writes the text into its
// terminal, and some of it comes from elsewhere (an SSH server's words): control
// characters go as escapes. Line feeds stay: they part the lines of the service's own
// texts, and words from elsewhere have none left (sanitizeReason made them spaces).
asio::awaitable<void> sendError(wsConnection& connection, oneShotSignal& context, std::string text) {
  auto encoded = std::make_shared<const std::string>(
      encodeMessage({.Type = "error", .Error = escapeControlCharacters(text, lineFeeds::kept)}));
  (void)co_await connection.writeText(std::move(encoded), std::nullopt, context);
}

// "session-" and 32 random hex digits: an id nobody can guess from the time of the
// connect. Empty when the random source fails.
std::string generatedSessionID() {
  auto raw = randomBytes(16);
  if (!raw || raw->size() != 16) return {};
  return "session-" + hexEncode(*raw);
}

// Parse, policy and probe: the checks that run for `probe` and again for `connect`.
// The probe counts against the user's probe rate and dials in progress. Returns the
// error text to send, or none.
// How many browsers one session may have attached at once (0: no limit).
std::size_t attachmentCap(const wsFlowSteps& steps) {
  return steps.limits ? steps.limits->settings().AttachmentsPerSession : 0;
}

asio::awaitable<std::optional<std::string>> checkTarget(const wsFlowSteps& steps, const std::string& owner,
                                                        const std::string& command, wsTarget& target) {
  auto parsed = steps.parseCommand(command);
  if (!parsed) co_return parsed.err().message();
  target = std::move(parsed.value());
  status allowed = steps.targetAllowed(target);
  if (!allowed) co_return allowed.err().message();
  usageLimits::ticket dialing;
  if (steps.limits) {
    if (status rate = steps.limits->takeProbe(owner); !rate) co_return rate.err().message();
    auto held = steps.limits->holdDial(owner);
    if (!held) co_return held.err().message();
    dialing = std::move(*held);
  }
  status reachable = co_await steps.probeReachability(target);
  if (!reachable) co_return "ssh target unreachable: " + sanitizeReason(reachable.err());
  co_return std::nullopt;
}

}  // namespace

wsFlowSteps defaultFlowSteps(std::shared_ptr<const appConfig> config,
                             std::shared_ptr<terminalSessionRegistry> registry) {
  wsFlowSteps steps;
  steps.parseCommand = [](std::string_view command) -> result<wsTarget> {
    auto parsed = parseSSHCommand(command);
    if (!parsed) return parsed.err();
    return wsTarget{parsed->User, parsed->Host, parsed->Port};
  };
  steps.targetAllowed = [config](const wsTarget& target) {
    return sshTargetAllowed(target.User, target.Host, target.Port, config->AllowedHosts);
  };
  steps.probeReachability = [config](const wsTarget& target) {
    return probeSSHReachability(target.User, target.Host, target.Port, probeTimeout, systemResolver(),
                                config->DeniedNetworks);
  };
  steps.probeLogin = [config, path = knownHostsPath(config->PanelRoot)](const wsTarget& target, std::string owner) {
    sshSessionOptions options;
    options.deniedNetworks = config->DeniedNetworks;
    options.connectTimeLimit = probeTimeout;
    return probeSSHLogin(target.User, target.Host, target.Port, path, std::move(owner), std::move(options));
  };
  steps.openSession = [config, path = knownHostsPath(config->PanelRoot)](
                          const wsTarget& target, loginSecrets secrets, std::string owner, std::int64_t cols,
                          std::int64_t rows, std::shared_ptr<heldSSHLogin> held, loginAsker asker,
                          passkeyLogin passkeys) {
    sshLoginRequest request;
    request.user = target.User;
    request.host = target.Host;
    request.port = target.Port;
    request.secrets = std::move(secrets);
    request.knownHostsPath = path;
    request.owner = std::move(owner);
    request.cols = clampToInt(cols);
    request.rows = clampToInt(rows);
    request.options.deniedNetworks = config->DeniedNetworks;
    request.held = std::move(held);
    request.asker = std::move(asker);
    request.passkeys = std::move(passkeys);
    return openSSHSession(std::move(request));
  };
  steps.passkeyStorePath = passkeysPath(config->PanelRoot);
  steps.passkeysFor = [path = steps.passkeyStorePath](std::string owner, std::string rpId) {
    return passkeysForLogin(path, std::move(owner), std::move(rpId));
  };
  steps.registry = std::move(registry);
  steps.limits = processUsageLimits(config->Limits);
  return steps;
}

oneShotSignal& webSocketsStopping() {
  static oneShotSignal stopping;
  return stopping;
}

std::string explainSSHConnectError(const error& e) {
  std::string reason = sanitizeReason(e);
  std::string lower = toLowerUnicode(reason);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("host key mismatch") || has("man-in-the-middle")) {
    return "host key changed since the last connection - refusing to connect (possible man-in-the-middle). If the "
           "server was legitimately reinstalled, an admin must remove its entry from data/ssh_known_hosts.json (the "
           "change takes effect on the next connection attempt - no restart needed)";
  }
  if (has("host key divergence") || has("possible interception")) {
    return "this host presented a different key to another user - refusing to connect (possible interception). "
           "Verify the server fingerprint out-of-band before trusting it";
  }
  if (has("host key store unavailable")) {
    return "cannot verify the server's host key (key store unavailable) - refusing to connect";
  }
  // The login's own account of what the server refused and what it accepts.
  if (e.is(errAuthenticationRefused())) return reason;
  if (has("unable to authenticate") || has("no supported methods remain")) {
    return "remote server rejected password authentication (wrong password or password login is disabled)";
  }
  return reason;
}

namespace {

// Runs `body` on `executor` (the WebSocket's, for a login that asks from its own strand)
// and resumes the caller on its own executor with the result.
template <class T>
asio::awaitable<T> runOnExecutor(asio::any_io_executor executor, asio::awaitable<T> body) {
  std::optional<T> out;
  auto run = [&out, body = std::move(body)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(body)); };
  co_await asio::co_spawn(executor, std::move(run), asio::use_awaitable);
  co_return std::move(*out);
}

// One login round in the browser: a `prompts` message, then, when it has prompts, the
// `answers` within the round's time limit. Runs on the WebSocket's executor.
asio::awaitable<result<std::vector<std::string>>> askInBrowser(std::shared_ptr<wsConnection> connection,
                                                                std::shared_ptr<oneShotSignal> context,
                                                                loginRound round,
                                                                std::chrono::steady_clock::duration limit,
                                                                std::shared_ptr<std::size_t> answered) {
  wsMessage prompts{.Type = "prompts"};
  prompts.Name = std::move(round.name);
  prompts.Instruction = std::move(round.instruction);
  for (auto& prompt : round.prompts) prompts.Prompts.push_back({std::move(prompt.text), prompt.echo});
  const std::size_t expected = prompts.Prompts.size();
  auto encoded = std::make_shared<const std::string>(encodeMessage(prompts));
  if (!co_await connection->writeText(std::move(encoded), std::nullopt, *context)) {
    co_return error("the terminal page went away during the login");
  }
  if (expected == 0) co_return std::vector<std::string>{};
  wsMessage reply;
  struct wipeOnExit {
    wsMessage& message;
    ~wipeOnExit() { wipeSecrets(message); }
  } wipeGuard{reply};
  const auto asked = std::chrono::steady_clock::now();
  connection->limitNextRead(limit);
  if (!co_await connection->readMessage(reply, *context)) {
    if (std::chrono::steady_clock::now() - asked >= limit) {
      co_return error("no answer in time");
    }
    co_return error("the terminal page went away during the login");
  }
  if (reply.Type != "answers") co_return error("expected answers message");
  if (reply.Answers.size() != expected) {
    co_return error("expected " + std::to_string(expected) + " answers, got " + std::to_string(reply.Answers.size()));
  }
  for (const auto& answer : reply.Answers) {
    if (answer.size() > maxAnswerBytes) co_return error("an answer is longer than 1 KiB");
  }
  ++*answered;
  std::vector<std::string> answers = std::move(reply.Answers);
  reply.Answers.clear();
  co_return answers;
}

// A probe that failed before SSH spoke (resolution, policy, the dial) is an unreachable
// target; anything from the SSH connection onwards is a failed connection.
bool failedBeforeSSH(const error& e) { return !e.message().starts_with("ssh:"); }

// The text of a failed SSH opening for the browser, with the details of a changed key.
std::string connectionFailedText(const error& e, const std::string& owner) {
  std::string text = "ssh connection failed: " + explainSSHConnectError(e);
  if (auto details = hostKeyChangeDetails(e, owner)) text += "\n" + *details;
  return text;
}

// A token's user id as an argument of the administrator's command line.
std::string shellWord(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == ':' || c == '+' || c == '=';
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Parse and policy: the checks of a command whose login is already held.
std::optional<std::string> checkCommand(const wsFlowSteps& steps, const std::string& command, wsTarget& target) {
  auto parsed = steps.parseCommand(command);
  if (!parsed) return parsed.err().message();
  target = std::move(parsed.value());
  status allowed = steps.targetAllowed(target);
  if (!allowed) return allowed.err().message();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hostKeyChangeDetails(const error& e, const std::string& owner) {
  const std::string& text = e.message();
  constexpr std::string_view head = "host key mismatch for ";
  constexpr std::string_view attack = ": possible man-in-the-middle attack (pinned ";
  const auto at = text.find(head);
  if (at == std::string::npos) return std::nullopt;
  const auto hostEnd = text.find(attack, at);
  const auto got = text.find(", got ", hostEnd);
  const auto close = text.find(')', got);
  if (hostEnd == std::string::npos || got == std::string::npos || close == std::string::npos) return std::nullopt;
  const std::string host = text.substr(at + head.size(), hostEnd - at - head.size());
  const std::string pinned = text.substr(hostEnd + attack.size(), got - hostEnd - attack.size());
  const std::string offered = text.substr(got + 6, close - got - 6);
  return "pinned key " + pinned + ", offered key " + offered + "; if the server was reinstalled, an administrator can run: "
         "tesslin-hostkeys forget " + shellWord(host) + " --user " + shellWord(owner);
}

asio::awaitable<void> runWebSocketFlows(std::shared_ptr<oneShotSignal> context,
                                        std::shared_ptr<wsConnection> connection, std::string owner,
                                        const wsFlowSteps& steps) {
  // Messages and texts are built before each co_await: GCC 12 mishandles temporaries
  // that share a full-expression with a co_await.
  wsMessage first;
  wsMessage request;
  loginSecrets secrets;
  // Every copy of a secret is wiped once the SSH login has used it, and on every way out
  // before that.
  auto wipeAll = [&] {
    wipeSecrets(first);
    wipeSecrets(request);
    wipeSecret(secrets.password);
    wipeSecret(secrets.privateKey);
  };
  struct wipeOnExit {
    decltype(wipeAll)& wipe;
    ~wipeOnExit() { wipe(); }
  } wipeGuard{wipeAll};
  connection->limitNextRead(steps.timeLimits.firstMessage);
  if (!co_await connection->readMessage(first, *context)) co_return;

  if (first.Type == "attach") {
    std::string id = normalizeTerminalSessionID(first.SessionID);
    if (id.empty()) {
      co_await sendError(*connection, *context, "terminal session id is missing");
      co_return;
    }
    auto session = steps.registry->getTerminalSession(owner, id);
    if (!session) {
      co_await sendError(*connection, *context, "terminal session not found");
      co_return;
    }
    fileTransferGrant files = grantFileTransfers(owner, session, steps.clientAddress);
    co_await attachTerminalSession(context, connection, std::move(session), files.message(), attachmentCap(steps));
    co_return;
  }

  if (isPasskeyCommand(first.Type)) {
    if (steps.passkeyStorePath.empty()) {
      co_await sendError(*connection, *context, "passkeys are not available on this service");
      co_return;
    }
    co_await runPasskeyCommand(context, connection, owner, first, steps.passkeyStorePath);
    co_return;
  }

  request = first;
  wsTarget target;
  std::optional<std::string> refusal;
  // The SSH connection the probe opened, held for the connect, and the dial slot it counts
  // against; both go on every way out of this function.
  std::shared_ptr<heldSSHLogin> held;
  usageLimits::ticket heldDial;
  bool heldLoggedIn = false;
  // The user's passkeys for the page's site, offered on the held connection first.
  std::vector<passkeyIdentity> passkeyIdentities;
  if (first.Type == "probe") {
    refusal = checkCommand(steps, first.Command, target);
    if (!refusal && steps.limits) {
      if (status rate = steps.limits->takeProbe(owner); !rate) {
        refusal = rate.err().message();
      } else if (auto slot = steps.limits->holdDial(owner)) {
        heldDial = std::move(*slot);
      } else {
        refusal = slot.err().message();
      }
    }
    if (refusal) {
      co_await sendError(*connection, *context, std::move(*refusal));
      co_return;
    }
    auto probed = co_await steps.probeLogin(target, owner);
    if (!probed) {
      heldDial.reset();
      std::string text;
      if (failedBeforeSSH(probed.err())) {
        text = "ssh target unreachable: " + sanitizeReason(probed.err());
      } else {
        recordLoginAttempt(owner, target.User, target.Host, target.Port, steps.clientAddress,
                           normalizeTerminalSessionID(first.SessionID), probed.err(), 0);
        text = connectionFailedText(probed.err(), owner);
      }
      co_await sendError(*connection, *context, std::move(text));
      co_return;
    }
    held = std::move(probed->held);
    heldLoggedIn = probed->offer.loggedIn;
    wsMessage probeOk{.Type = "probe-ok"};
    probeOk.Methods = heldLoggedIn ? std::vector<std::string>{"none"} : std::move(probed->offer.methods);
    probeOk.Banner = std::move(probed->offer.banner);
    probeOk.NewHostKey = std::move(probed->offer.newHostKey);
    // With passkeys for the page's site and a server that takes keys, the page sends the
    // connect at once and the service asks it for a touch before anything else.
    const auto& offered = probeOk.Methods;
    const bool takesKeys = std::find(offered.begin(), offered.end(), "publickey") != offered.end();
    if (!heldLoggedIn && takesKeys && !first.RPID.empty() && steps.passkeysFor) {
      auto finding = steps.passkeysFor(owner, first.RPID);
      passkeyIdentities = co_await std::move(finding);
      for (const auto& identity : passkeyIdentities) probeOk.Passkeys.push_back({identity.name, ""});
    }
    auto encodedProbeOk = std::make_shared<const std::string>(encodeMessage(probeOk));
    if (!co_await connection->writeText(std::move(encodedProbeOk), std::nullopt, *context)) co_return;
    // The answer is read over the probe: what it leaves out keeps the probe's value.
    connection->limitNextRead(steps.timeLimits.connectAfterProbe);
    if (!co_await connection->readMessage(request, *context)) co_return;
    if (request.Type != "connect") {
      co_await sendError(*connection, *context, "expected connect message");
      co_return;
    }
    if (trimSpace(request.Command).empty()) request.Command = first.Command;
    if (trimSpace(request.SessionID).empty()) request.SessionID = first.SessionID;
  }

  if (request.Type != "connect") {
    co_await sendError(*connection, *context, "expected connect message");
    co_return;
  }

  // The held login serves a connect for the command it was probed with; any other
  // connect is checked and probed as it stands, and dials anew.
  if (held && trimSpace(request.Command) == trimSpace(first.Command)) {
    refusal = checkCommand(steps, request.Command, target);
  } else {
    held.reset();
    heldDial.reset();
    heldLoggedIn = false;
    passkeyIdentities.clear();
    refusal = co_await checkTarget(steps, owner, request.Command, target);
  }
  if (refusal) {
    co_await sendError(*connection, *context, std::move(*refusal));
    co_return;
  }
  const bool keyGiven = !trimSpace(request.PrivateKey).empty();
  if (request.PrivateKey.size() > maxPrivateKeyBytes) {
    co_await sendError(*connection, *context, "the private key is larger than 16 KiB");
    co_return;
  }
  // Blanks only count as no password; otherwise the password goes on exactly as typed,
  // leading and trailing blanks included.
  const bool passwordGiven = !trimSpace(request.Password).empty();
  if (!passwordGiven && !keyGiven && !heldLoggedIn && passkeyIdentities.empty()) {
    co_await sendError(*connection, *context, "password is required");
    co_return;
  }
  // One heap buffer each from here to the SSH login, moved and never copied.
  if (passwordGiven) secrets.password = heapSecret(request.Password);
  if (keyGiven) secrets.privateKey = heapSecret(request.PrivateKey);
  wipeSecrets(first);
  wipeSecrets(request);
  std::string id = normalizeTerminalSessionID(request.SessionID);
  if (id.empty()) id = generatedSessionID();
  if (id.empty()) {
    co_await sendError(*connection, *context, "cannot make a terminal session id");
    co_return;
  }

  // The new session's slot is held from before the dial until the session closes.
  usageLimits::ticket sessionSlot;
  usageLimits::ticket dialing = std::move(heldDial);
  if (steps.limits) {
    std::optional<std::string> refused;
    if (status rate = steps.limits->takeConnect(owner); !rate) refused = rate.err().message();
    if (!refused) {
      if (auto slot = steps.limits->holdSession(owner)) sessionSlot = std::move(*slot);
      else refused = slot.err().message();
    }
    if (!refused && !dialing) {
      if (auto slot = steps.limits->holdDial(owner)) dialing = std::move(*slot);
      else refused = slot.err().message();
    }
    if (refused) {
      co_await sendError(*connection, *context, std::move(*refused));
      co_return;
    }
  }

  // Rounds go to this WebSocket, whichever strand the login runs on.
  auto answered = std::make_shared<std::size_t>(0);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  loginAsker asker = [connection, context, here, answered, limit = steps.timeLimits.answerRound](loginRound round) {
    return runOnExecutor(here, askInBrowser(connection, context, std::move(round), limit, answered));
  };
  passkeyLogin passkeys;
  if (!passkeyIdentities.empty()) {
    passkeys.identities = std::move(passkeyIdentities);
    passkeys.sign = pagePasskeySigner(context, connection, here, steps.timeLimits.passkeyAnswer);
  }
  auto opening = steps.openSession(target, std::move(secrets), owner, request.Cols, request.Rows, std::move(held),
                                   std::move(asker), std::move(passkeys));
  auto opened = co_await std::move(opening);
  dialing.reset();
  wipeAll();
  recordLoginAttempt(owner, target.User, target.Host, target.Port, steps.clientAddress, id,
                     opened ? std::nullopt : std::optional<error>(opened.err()), *answered);
  if (!opened) {
    std::string text = connectionFailedText(opened.err(), owner);
    co_await sendError(*connection, *context, std::move(text));
    co_return;
  }
  auto session = newTerminalSession(owner, std::move(id), std::move(opened.value()), steps.registry);
  session->setTarget(target.User + "@" + dialAddress(target.Host, target.Port));
  if (sessionSlot) session->done().onFire([slot = std::move(sessionSlot)] {});
  steps.registry->registerTerminalSession(session);
  fileTransferGrant files = grantFileTransfers(owner, session, steps.clientAddress);
  co_await attachTerminalSession(context, connection, std::move(session), files.message(), attachmentCap(steps));
}

wsHttpResponse plainTextAnswer(http::status status, std::string_view text) {
  wsHttpResponse response = plainTextResponse(status, std::string(text) + "\n");
  response.set("X-Content-Type-Options", "nosniff");
  response.prepare_payload();
  return response;
}

namespace {

// True when one of the comma-separated tokens of any value of `field` is `token`,
// ignoring ASCII case.
bool headerHasToken(const wsHttpRequest& request, http::field field, std::string_view token) {
  auto [begin, end] = request.equal_range(field);
  for (auto it = begin; it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    for (auto part : splitAll(value, ',')) {
      if (equalFoldAscii(trimSpace(part), token)) return true;
    }
  }
  return false;
}

std::string firstValue(const wsHttpRequest& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return {};
  return std::string(it->value());
}

std::string quoted(std::string_view s) { return quoteText(s); }

}  // namespace

std::optional<wsHttpResponse> checkWebSocketUpgrade(const wsHttpRequest& request) {
  const std::string prefix = "WebSocket protocol violation: ";
  if (request.version() < 11) {
    std::string protocol = "HTTP/" + std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10);
    return plainTextAnswer(http::status::upgrade_required,
                           prefix + "handshake request must be at least HTTP/1.1: " + quoted(protocol));
  }
  auto upgradeRequired = [&](std::string text) {
    auto response = plainTextAnswer(http::status::upgrade_required, text);
    response.set(http::field::connection, "Upgrade");
    response.set(http::field::upgrade, "websocket");
    return response;
  };
  if (!headerHasToken(request, http::field::connection, "upgrade")) {
    return upgradeRequired(prefix + "Connection header " + quoted(firstValue(request, http::field::connection)) +
                           " does not contain Upgrade");
  }
  if (!headerHasToken(request, http::field::upgrade, "websocket")) {
    return upgradeRequired(prefix + "Upgrade header " + quoted(firstValue(request, http::field::upgrade)) +
                           " does not contain websocket");
  }
  if (request.method() != http::verb::get) {
    return plainTextAnswer(http::status::method_not_allowed,
                           prefix + "handshake request method is not GET but " +
                               quoted(std::string(request.method_string())));
  }
  std::string version = firstValue(request, http::field::sec_websocket_version);
  if (version != "13") {
    auto response = plainTextAnswer(http::status::bad_request,
                                    "unsupported WebSocket protocol version (only 13 is supported): " + quoted(version));
    response.set(http::field::sec_websocket_version, "13");
    return response;
  }
  auto keys = request.equal_range(http::field::sec_websocket_key);
  auto keyCount = std::distance(keys.first, keys.second);
  if (keyCount == 0) return plainTextAnswer(http::status::bad_request, prefix + "missing Sec-WebSocket-Key");
  if (keyCount > 1) return plainTextAnswer(http::status::bad_request, prefix + "multiple Sec-WebSocket-Key headers");
  std::string key(keys.first->value());
  auto decodedKey = base64Decode(trimSpace(key), base64Alphabet::standard, base64Padding::required);
  if (!decodedKey || decodedKey->size() != 16) {
    return plainTextAnswer(http::status::bad_request, prefix + "invalid Sec-WebSocket-Key " + quoted(key) +
                                                          ", must be a 16 byte base64 encoded string");
  }
  // Only a page served from this host may open the WebSocket: a cross-origin page and
  // an opaque origin ("null") are refused.
  std::string origin = firstValue(request, http::field::origin);
  if (!origin.empty()) {
    auto parsed = boost::urls::parse_uri_reference(origin);
    if (!parsed) {
      return plainTextAnswer(http::status::forbidden, "failed to parse Origin header " + quoted(origin) + ": parse " +
                                                          quoted(origin) + ": " + parsed.error().message());
    }
    std::string originHost(parsed->encoded_host_and_port());
    if (originHost.empty()) {
      return plainTextAnswer(http::status::forbidden,
                             "request Origin " + quoted(origin) + " is not a valid URL with a host");
    }
    std::string host = firstValue(request, http::field::host);
    if (!equalFoldAscii(originHost, host)) {
      return plainTextAnswer(http::status::forbidden, "request Origin " + quoted(originHost) +
                                                          " is not authorized for Host " + quoted(host));
    }
  }
  return std::nullopt;
}

namespace {

// True once the peer has ended its side of `socket` (its FIN has arrived), whether or
// not the bytes before it have been read.
bool peerHasClosed(asio::ip::tcp::socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_LAST_ACK || info.tcpi_state == TCP_CLOSE;
}

// One accepted WebSocket on a Beast stream. The attachment writes while its reading
// coroutine reads; a failed read does not close the stream itself (a close is a write) but leaves
// the status for the final close.
template <class Stream>
class beastConnection : public wsConnection, public std::enable_shared_from_this<beastConnection<Stream>> {
 public:
  beastConnection(Stream stream, std::chrono::steady_clock::duration messageInProgress)
      : ws_(std::move(stream)),
        sendDeadline_(ws_.get_executor()),
        readDeadline_(ws_.get_executor()),
        confirmation_(ws_.get_executor()),
        messageInProgress_(messageInProgress) {
    // Runs inside a read, on the connection's executor. Pongs that carry no count of
    // ours (the keep-alive ping's, unasked ones) confirm nothing.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong || payload.empty()) return;
      std::uint64_t mark = 0;
      const char* end = payload.data() + payload.size();
      auto [at, ec] = std::from_chars(payload.data(), end, mark);
      if (ec != std::errc{} || at != end || mark > sentBytes_ || mark <= confirmedBytes_) return;
      confirmedBytes_ = mark;
      confirmation_.cancel();
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }

  void limitNextRead(std::chrono::steady_clock::duration limit) override {
    nextReadDue_ = std::chrono::steady_clock::now() + limit;
  }

  asio::awaitable<status> readMessage(wsMessage& into, oneShotSignal& context) override {
    const auto stepDue = std::exchange(nextReadDue_, std::nullopt);
    if (context.fired()) co_return error("request ended");
    if (failedClose_ || closing_) co_return error("websocket closed");
    const std::uint64_t read = ++readCount_;
    reading_ = true;
    // Disarms the deadline and gives a large buffer back on every way out. A write that
    // waits for confirmations looks again: none come while nothing reads.
    struct readEnd {
      beastConnection& self;
      ~readEnd() {
        self.reading_ = false;
        self.confirmation_.cancel();
        ++self.readGeneration_;
        self.readDeadline_.cancel();
        if (self.readBuffer_.capacity() > retainedReadBufferBytes) self.readBuffer_ = beast::flat_buffer();
      }
    } end{*this};
    if (stepDue) armReadDeadline(*stepDue, read);
    // One buffer per connection, kept between messages while it is small.
    beast::flat_buffer& buffer = readBuffer_;
    buffer.clear();
    // A read waits for the browser; when the context fires meanwhile (the service is
    // stopping), the socket's operations are cancelled so that the flows end now. A
    // closing handshake already under way is left to finish.
    const auto stopRead = context.onFire([weak = this->weak_from_this(), executor = ws_.get_executor()] {
      asio::post(executor, [weak] {
        auto self = weak.lock();
        if (self && !self->closing_) beast::get_lowest_layer(self->ws_).cancel();
      });
    });
    struct forgetOnExit {
      oneShotSignal& context;
      std::uint64_t handle;
      ~forgetOnExit() { context.forget(handle); }
    } forget{context, stopRead};
    for (bool started = false;; started = true) {
      // Never more than one byte past the limit is read into memory.
      std::size_t room = maxWSMessageBytes + 1 - buffer.size();
      auto [ec, n] = co_await ws_.async_read_some(buffer, room, tupleAwaitable);
      if (expiredRead_ == read) co_return error("websocket read: message not received in time");
      if (ec) {
        if (ec == beast::error::timeout) co_return error::wrap("websocket read", wsTimeLimitExpired());
        co_return error("websocket read: " + ec.message());
      }
      if (!started && !ws_.is_message_done()) {
        // A message has begun: the rest must follow within its own limit, so that a
        // half-sent frame does not hold its buffer for ever.
        auto due = std::chrono::steady_clock::now() + messageInProgress_;
        if (stepDue && *stepDue < due) due = *stepDue;
        armReadDeadline(due, read);
      }
      if (buffer.size() > maxWSMessageBytes) {
        serviceMetrics::count(metrics().limitRefusals, limitKind::wsMessageSize);
        failedClose_ = websocket::close_reason(static_cast<websocket::close_code>(wsCloseMessageTooBig), errMessageTooLarge().message());
        co_return errMessageTooLarge();
      }
      if (ws_.is_message_done()) break;
    }
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    status decoded = decodeMessage(text, into);
    // A message that carried a secret leaves no copy of it in the read buffer.
    if (!decoded || carriesSecrets(into)) {
      wipeBytes(buffer.data().data(), buffer.size());
      wipeWebSocketReadBuffer(ws_);
    }
    if (!decoded) {
      failedClose_ = websocket::close_reason(static_cast<websocket::close_code>(wsCloseInvalidMessage), errBadMessage().message());
      co_return decoded.err();
    }
    co_return status{};
  }

  asio::awaitable<status> writeText(std::shared_ptr<const std::string> text,
                                    std::optional<std::chrono::steady_clock::duration> limit,
                                    oneShotSignal& context) override {
    if (context.fired()) co_return error("request ended");
    if (failedClose_ || closing_) co_return error("websocket closed");
    if (limit) {
      const auto due = std::chrono::steady_clock::now() + *limit;
      status room = co_await waitForConfirmations(due);
      if (!room) co_return room;
      if (context.fired()) co_return error("request ended");
      if (failedClose_ || closing_) co_return error("websocket closed");
      limit = std::max<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    }
    const std::uint64_t write = startWrite(limit);
    ws_.text(true);
    auto token = uncancelledTupleAwaitable();
    auto [ec, n] = co_await ws_.async_write(asio::buffer(*text), std::move(token));
    if (!ec && limit) {
      sentBytes_ += n;
      if (sentBytes_ - pingedBytes_ >= confirmEveryBytes) {
        pingedBytes_ = sentBytes_;
        char digits[24];
        const auto written = std::to_chars(std::begin(digits), std::end(digits), sentBytes_);
        // Named, not temporaries: GCC 12 mishandles temporaries that share a
        // full-expression with a co_await.
        const websocket::ping_data mark(beast::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
        auto token = uncancelledTupleAwaitable();
        auto [pinged] = co_await ws_.async_ping(mark, std::move(token));
        ec = pinged;
      }
    }
    co_return finishWrite(write, ec, "websocket write");
  }

  asio::awaitable<status> ping(std::chrono::steady_clock::duration limit, oneShotSignal& context) override {
    if (context.fired()) co_return error("request ended");
    if (failedClose_ || closing_) co_return error("websocket closed");
    // A browser that closed its end while its input waits unread: the end of the stream
    // lies behind that input, but the connection's state already shows it.
    if (peerHasClosed(beast::get_lowest_layer(ws_).socket())) co_return error("websocket: the browser closed the connection");
    const std::uint64_t write = startWrite(limit);
    auto token = uncancelledTupleAwaitable();
    auto [ec] = co_await ws_.async_ping({}, std::move(token));
    co_return finishWrite(write, ec, "websocket ping");
  }

  // The close handshake: our close frame, then the peer's, 5 seconds at most (Beast's
  // closing time limit), then the TCP connection is shut.
  asio::awaitable<void> close() {
    closing_ = true;
    websocket::close_reason reason = failedClose_ ? *failedClose_ : websocket::close_reason(static_cast<websocket::close_code>(wsCloseStatus), wsCloseReason);
    auto [ec] = co_await ws_.async_close(reason, tupleAwaitable);
    if (ec) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }

 private:
  // Sets the time limit of the write about to start; returns its number.
  std::uint64_t startWrite(std::optional<std::chrono::steady_clock::duration> limit) {
    const std::uint64_t write = ++writeCount_;
    // The time limit cancels the socket's operations: a browser that stops reading
    // leaves the connection unusable, and the handler closes it next.
    // One write at a time, so one deadline per connection serves them all.
    if (limit) {
      writeDue_ = std::chrono::steady_clock::now() + *limit;
      writeTimed_ = true;
      armSendDeadline();
    }
    return write;
  }

  // Waits, until `due` at the latest, while more output is unconfirmed than allowed and a
  // read is under way.
  asio::awaitable<status> waitForConfirmations(std::chrono::steady_clock::time_point due) {
    while (reading_ && sentBytes_ - confirmedBytes_ > unconfirmedLimitBytes) {
      // A wait begun after the caller was cancelled would throw.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return error("request ended");
      if (std::chrono::steady_clock::now() >= due) co_return error::wrap("websocket write", wsTimeLimitExpired());
      gaugeHold behind(metrics().browsersBehind);
      confirmation_.expires_at(due);
      co_await confirmation_.async_wait(tupleAwaitable);
    }
    co_return status{};
  }

  status finishWrite(std::uint64_t write, boost::system::error_code ec, std::string_view what) {
    writeTimed_ = false;
    if (expiredWrite_ == write) return error::wrap(std::string(what), wsTimeLimitExpired());
    if (ec) return error(std::string(what) + ": " + ec.message());
    return status{};
  }

  // The send deadline is armed at most once at a time and is not moved for each write:
  // when it fires it checks the write in progress, if any, and either cancels the
  // socket's operations (the write is overdue) or waits on until that write is due.
  void armSendDeadline() {
    if (deadlineArmed_) {
      if (sendDeadline_.expiry() <= writeDue_) return;
      sendDeadline_.cancel();  // due earlier than the armed time (a shorter limit)
    }
    deadlineArmed_ = true;
    ++deadlineGeneration_;
    sendDeadline_.expires_at(writeDue_);
    sendDeadline_.async_wait(
        [weak = this->weak_from_this(), generation = deadlineGeneration_](boost::system::error_code ec) {
          auto self = weak.lock();
          if (!self || generation != self->deadlineGeneration_) return;
          self->deadlineArmed_ = false;
          if (ec || !self->writeTimed_) return;
          if (std::chrono::steady_clock::now() < self->writeDue_) {
            self->armSendDeadline();
            return;
          }
          // The time limit cancels the socket's operations: a browser that stops reading
          // leaves the connection unusable, and the handler closes it next.
          self->expiredWrite_ = self->writeCount_;
          beast::get_lowest_layer(self->ws_).cancel();
        });
  }

  // Cancels the socket's operations at `due` unless read `read` has ended by then.
  void armReadDeadline(std::chrono::steady_clock::time_point due, std::uint64_t read) {
    const std::uint64_t generation = ++readGeneration_;
    readDeadline_.expires_at(due);
    readDeadline_.async_wait([weak = this->weak_from_this(), generation, read](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || generation != self->readGeneration_) return;
      self->expiredRead_ = read;
      beast::get_lowest_layer(self->ws_).cancel();
    });
  }

  // A buffer that grew past this for a large message is not kept for the next one.
  static constexpr std::size_t retainedReadBufferBytes = 64 * 1024;

  websocket::stream<Stream> ws_;
  beast::flat_buffer readBuffer_;
  asio::steady_timer sendDeadline_;
  asio::steady_timer readDeadline_;
  // Waited on by a write for confirmations; cancelled by a pong that confirms more and
  // by the end of a read.
  asio::steady_timer confirmation_;
  const std::chrono::steady_clock::duration messageInProgress_;
  std::optional<std::chrono::steady_clock::time_point> nextReadDue_;
  std::uint64_t readCount_ = 0;
  std::uint64_t readGeneration_ = 0;
  std::uint64_t expiredRead_ = 0;
  std::chrono::steady_clock::time_point writeDue_;
  std::uint64_t writeCount_ = 0;
  std::uint64_t expiredWrite_ = 0;
  std::uint64_t deadlineGeneration_ = 0;
  bool writeTimed_ = false;
  bool deadlineArmed_ = false;
  // Bytes of timed writes: written, confirmed by a pong, and written when the last
  // confirming ping went.
  std::uint64_t sentBytes_ = 0;
  std::uint64_t confirmedBytes_ = 0;
  std::uint64_t pingedBytes_ = 0;
  bool reading_ = false;
  std::optional<websocket::close_reason> failedClose_;
  bool closing_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serveWebSocket(Stream stream, const wsHttpRequest& request,
                                     std::shared_ptr<oneShotSignal> context, std::string owner,
                                     const wsFlowSteps& steps) {
  auto connection = std::make_shared<beastConnection<Stream>>(std::move(stream), steps.timeLimits.messageInProgress);
  auto& ws = connection->ws();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);  // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.erase(http::field::server);
  }));
  // The limit is enforced message by message in readMessage, with its own close reason.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(request, tupleAwaitable);
  if (ec) co_return;
  gaugeHold open(metrics().websocketsOpen);
  bump(metrics().websocketsTotal);
  // One user's WebSockets are capped so that they cannot fill the connection table for
  // everybody else. The slot is held until the WebSocket has closed.
  usageLimits::ticket slot;
  if (steps.limits) {
    if (auto held = steps.limits->holdWebSocket(owner)) {
      slot = std::move(*held);
    } else {
      std::string refusal = held.err().message();
      co_await sendError(*connection, *context, std::move(refusal));
      co_await connection->close();
      co_return;
    }
  }
  co_await runWebSocketFlows(context, connection, std::move(owner), steps);
  co_await connection->close();
}

asio::awaitable<void> handleWS(takenStream taken, std::shared_ptr<const appConfig> config) {
  const auto& request = taken.request;
  auto access = checkAccess(request, taken.peerAddress, {config->Secret, config->TrustedProxies});
  if (!access) {
    logTokenReject("ws", access.err().message(), config->LoggedTokenRejectsPerSecond);
    auto answer = plainTextAnswer(http::status::unauthorized, "unauthorized");
    co_await writeResponse(taken.stream, request, std::move(answer));
    co_return;
  }
  std::string owner = access->Payload.UserID;
  if (auto refusal = checkWebSocketUpgrade(request)) {
    co_await writeResponse(taken.stream, request, std::move(*refusal));
    co_return;
  }
  // The request context fires when this handler ends at the latest, and with the
  // service's stop.
  auto context = taken.context;
  struct stopHook {
    std::uint64_t handle;
    ~stopHook() { webSocketsStopping().forget(handle); }
  } stopping{webSocketsStopping().onFire([context] { context->fire(); })};
  wsFlowSteps steps = defaultFlowSteps(config);
  steps.clientAddress = access->ClientIP;
  auto serving = std::holds_alternative<plainStream>(taken.stream)
                     ? serveWebSocket(std::move(std::get<plainStream>(taken.stream)), request, context,
                                      std::move(owner), steps)
                     : serveWebSocket(std::move(std::get<tlsStream>(taken.stream)), request, context,
                                      std::move(owner), steps);
  co_await std::move(serving);
}

template asio::awaitable<void> serveWebSocket<beast::tcp_stream>(beast::tcp_stream, const wsHttpRequest&,
                                                                 std::shared_ptr<oneShotSignal>, std::string,
                                                                 const wsFlowSteps&);
template asio::awaitable<void> serveWebSocket<beast::ssl_stream<beast::tcp_stream>>(
    beast::ssl_stream<beast::tcp_stream>, const wsHttpRequest&, std::shared_ptr<oneShotSignal>, std::string,
    const wsFlowSteps&);

}  // namespace tesslin
