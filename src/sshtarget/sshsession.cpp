#include "sshtarget/sshsession.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/metrics.h"
#include "sshtarget/detail/policy.h"
#include "sshtarget/detail/sshsession.h"
#include "sshtarget/policy.h"
#include "sshtarget/runningshell.h"
#include "sshtarget/sshconnection.h"
#include "sshtarget/sshlogin.h"

namespace tesslin {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

int signalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> numbers[] = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},  {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}};
  for (const auto& [signal, number] : numbers) {
    if (signal == name) return number;
  }
  return 0;
}

dialOutcome dialOutcomeOf(const result<asio::ip::tcp::socket>& socket) {
  if (socket) return dialOutcome::connected;
  if (socket.err().is(errSSHTargetNotAllowed())) return dialOutcome::refused;
  if (socket.err().is(errDialTimeout())) return dialOutcome::timeout;
  return dialOutcome::failed;
}

// A strand of the shell's own on the executor beneath the caller's strands: the caller
// is usually a WebSocket connection's strand, and the shell outlives that connection.
sshStrand shellStrandFor(asio::any_io_executor executor) {
  for (;;) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = strand->get_inner_executor();
    } else if (auto* ioStrand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = ioStrand->get_inner_executor();
    } else {
      return asio::make_strand(std::move(executor));
    }
  }
}

// The guarded dial of a login's target.
awaitable<result<asio::ip::tcp::socket>> dialTarget(const sshLoginRequest& request) {
  hostResolver resolver = request.options.resolver ? request.options.resolver : systemResolver();
  sshDialer dialer = guardedSSHDialer(request.options.connectTimeLimit, std::move(resolver),
                                      request.options.deniedNetworks);
  result<asio::ip::tcp::socket> socket = co_await dialer.dial(dialAddress(request.host, request.port));
  serviceMetrics::count(metrics().sshDials, dialOutcomeOf(socket));
  co_return socket;
}

awaitable<result<sshProbe>> probeOnStrand(sshLoginRequest request, sshStrand strand) {
  hostResolver resolver = request.options.resolver ? request.options.resolver : systemResolver();
  status notMetadata = co_await assertSSHHostNotMetadata(request.host, std::move(resolver),
                                                         request.options.deniedNetworks);
  if (!notMetadata) co_return notMetadata.err();
  result<asio::ip::tcp::socket> socket = co_await dialTarget(request);
  if (!socket) co_return socket.err();
  auto run = std::make_unique<loginRun>(strand, std::move(*socket), request.options.setupTimeLimit);
  result<serverOffer> offer = co_await run->prepare(request);
  if (!offer) co_return offer.err();
  auto held = std::make_shared<heldSSHLogin>(std::move(run), request.user, dialAddress(request.host, request.port),
                                             request.owner);
  co_return sshProbe{std::move(*offer), std::move(held)};
}

awaitable<result<std::shared_ptr<remoteShell>>> openOnStrand(sshLoginRequest request, sshStrand strand) {
  // Every secret is wiped once the login is over, whichever way it went; libssh keeps no
  // copy of its own past the login (it clears the buffers it sent them from).
  struct wipeOnExit {
    loginSecrets& secrets;
    ~wipeOnExit() {
      wipeSecret(secrets.password);
      wipeSecret(secrets.privateKey);
    }
  } wipeGuard{request.secrets};
  const std::string address = dialAddress(request.host, request.port);
  std::unique_ptr<loginRun> run;
  if (request.held) {
    run = request.held->take(request.user, address, request.owner);
    request.held.reset();
    // A held connection that the server closed meanwhile (a login grace time passed) is
    // no use: the login dials again.
    if (run && !run->stillOpen()) run.reset();
  }
  if (!run) {
    result<asio::ip::tcp::socket> socket = co_await dialTarget(request);
    if (!socket) co_return socket.err();
    run = std::make_unique<loginRun>(strand, std::move(*socket), request.options.setupTimeLimit);
    result<serverOffer> offer = co_await run->prepare(request);
    if (!offer) co_return offer.err();
  }
  const auto writeStallLimit = request.options.writeStallLimit;
  result<sshLogin> login =
      co_await run->finish(request.secrets, request.asker, request.passkeys, request.cols, request.rows);
  if (!login) co_return login.err();
  co_return startRunningShell(std::move(*login), writeStallLimit);
}

awaitable<result<sshProbe>> probeSSHLoginOnStrand(sshLoginRequest request) {
  sshStrand strand = shellStrandFor(co_await asio::this_coro::executor);
  co_return co_await runOn(strand, probeOnStrand(std::move(request), strand));
}

awaitable<result<std::shared_ptr<remoteShell>>> openSSHSessionOnStrand(sshLoginRequest request) {
  // A held login stays on its strand; a new one gets a strand of its own. (The strand is
  // not made in the co_await's full-expression: GCC 12 copies such temporaries bytewise.)
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  std::optional<sshStrand> held = request.held ? request.held->strand() : std::nullopt;
  sshStrand strand = held ? *held : shellStrandFor(caller);
  co_return co_await runOn(strand, openOnStrand(std::move(request), strand));
}

}  // namespace

const error& errSetupTimeout() {
  return errIOTimeout();
}

std::optional<error> describeShellEnd(std::optional<uint32_t> exitStatus, std::string_view signalName,
                                      std::string_view signalMessage) {
  if (exitStatus && *exitStatus == 0) return std::nullopt;
  uint32_t shown = 0;
  if (exitStatus) {
    shown = *exitStatus;
  } else {
    if (signalName.empty()) return error("wait: remote command exited without exit status or exit signal");
    shown = 128 + static_cast<uint32_t>(signalNumber(signalName));
  }
  std::string text = "Process exited with status " + std::to_string(shown);
  if (!signalName.empty()) text.append(" from signal ").append(signalName);
  if (!signalMessage.empty()) text.append(". Reason was: ").append(signalMessage);
  return error(std::move(text));
}

awaitable<result<std::shared_ptr<remoteShell>>> openSSHSession(std::string user, std::string host, int port,
                                                               std::string password, std::string knownHostsPath,
                                                               std::string owner, int cols, int rows) {
  return openSSHSession(std::move(user), std::move(host), port, std::move(password), std::move(knownHostsPath),
                        std::move(owner), cols, rows, sshSessionOptions{});
}

awaitable<result<std::shared_ptr<remoteShell>>> openSSHSession(std::string user, std::string host, int port,
                                                               std::string password, std::string knownHostsPath,
                                                               std::string owner, int cols, int rows,
                                                               sshSessionOptions options) {
  sshLoginRequest request;
  request.user = std::move(user);
  request.host = std::move(host);
  request.port = port;
  request.secrets.password = std::move(password);
  request.knownHostsPath = std::move(knownHostsPath);
  request.owner = std::move(owner);
  request.cols = cols;
  request.rows = rows;
  request.options = std::move(options);
  return openSSHSession(std::move(request));
}

awaitable<result<std::shared_ptr<remoteShell>>> openSSHSession(sshLoginRequest request) {
  initLibssh();
  return openSSHSessionOnStrand(std::move(request));
}

awaitable<result<sshProbe>> probeSSHLogin(std::string user, std::string host, int port, std::string knownHostsPath,
                                          std::string owner, sshSessionOptions options) {
  initLibssh();
  sshLoginRequest request;
  request.user = std::move(user);
  request.host = std::move(host);
  request.port = port;
  request.knownHostsPath = std::move(knownHostsPath);
  request.owner = std::move(owner);
  request.options = std::move(options);
  return probeSSHLoginOnStrand(std::move(request));
}

}  // namespace tesslin
