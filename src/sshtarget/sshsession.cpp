#include "sshtarget/sshsession.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/metrics.h"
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

awaitable<result<std::shared_ptr<remoteShell>>> openOnStrand(connectRequest request, sshStrand strand) {
  hostResolver resolver = request.options.resolver ? request.options.resolver : systemResolver();
  sshDialer dialer = guardedSSHDialer(request.options.connectTimeLimit, std::move(resolver),
                                      request.options.deniedNetworks);
  result<asio::ip::tcp::socket> socket = co_await dialer.dial(dialAddress(request.host, request.port));
  serviceMetrics::count(metrics().sshDials, dialOutcomeOf(socket));
  if (!socket) {
    wipeSecret(request.password);
    co_return socket.err();
  }
  const auto writeStallLimit = request.options.writeStallLimit;
  result<sshLogin> login = co_await logIn(strand, std::move(*socket), std::move(request));
  if (!login) co_return login.err();
  co_return startRunningShell(std::move(*login), writeStallLimit);
}

awaitable<result<std::shared_ptr<remoteShell>>> openSSHSessionOnStrand(connectRequest request) {
  sshStrand strand = shellStrandFor(co_await asio::this_coro::executor);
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
  initLibssh();
  connectRequest request{std::move(user),  std::move(host), port, std::move(password), std::move(knownHostsPath),
                         std::move(owner), cols,            rows, std::move(options)};
  return openSSHSessionOnStrand(std::move(request));
}

}  // namespace tesslin
