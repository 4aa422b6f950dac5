#include "sshtarget/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/netaddress.h"
#include "sshtarget/detail/dialer.h"
#include "sshtarget/detail/policy.h"
#include "sshtarget/policy.h"

namespace tesslin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using strandExecutor = asio::strand<asio::any_io_executor>;
using clock = std::chrono::steady_clock;

// While several addresses remain, an attempt never gets less than this (or a quarter of the
// whole limit, when that is shorter), unless less time remains.
constexpr clock::duration minimumAttemptTime = std::chrono::seconds(2);

std::optional<asio::ip::port_type> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return asio::ip::port_type(value);
}

// One dial's shared state. Every member is touched only on the dial's strand: the waiter,
// the worker and the timer handlers all run there.
struct dialState {
  explicit dialState(const strandExecutor& strand) : overallTimer(strand), attemptTimer(strand) {}

  asio::steady_timer overallTimer;       // the one time limit; cancelled early when the worker finishes
  asio::steady_timer attemptTimer;       // the share of one attempt while more addresses remain
  std::optional<tcp::socket> socket;     // the attempt in progress
  std::optional<result<tcp::socket>> outcome;
  bool timedOut = false;                 // the waiter gave up; the worker only cleans up
  unsigned attemptGeneration = 0;
  bool attemptExpired = false;
};

void finishDial(dialState& state, result<tcp::socket> outcome) {
  if (state.timedOut) {
    // Nobody waits for it any more: a late success must not leak an open connection.
    if (outcome.ok()) {
      boost::system::error_code ignored;
      outcome->close(ignored);
    }
    return;
  }
  state.outcome.emplace(std::move(outcome));
  state.overallTimer.cancel();
}

void closeAttempt(dialState& state) {
  if (state.socket) {
    boost::system::error_code ignored;
    state.socket->close(ignored);
    state.socket.reset();
  }
}

asio::awaitable<result<tcp::socket>> attemptAddresses(std::shared_ptr<dialState> state,
                                                      asio::any_io_executor socketExecutor, std::string address,
                                                      clock::time_point deadline, clock::duration timeLimit,
                                                      hostResolver resolver, sshDialer::attemptObserver observer,
                                                      std::vector<ipNetwork> denied) {
  auto split = splitHostPort(address);
  if (!split) co_return error::wrap("dial tcp", split.err());
  auto port = parsePort(split->port);
  if (!port) co_return error("dial tcp: address " + split->port + ": invalid port");
  if (split->host.empty()) co_return error("dial tcp " + address + ": missing host");

  std::vector<asio::ip::address> addresses;
  if (auto literal = parseIPAddress(split->host)) {
    addresses.push_back(*literal);
  } else {
    auto resolved = co_await resolver(split->host);
    if (state->timedOut) co_return error("dial abandoned");
    if (!resolved) co_return error::wrap("dial tcp " + address, resolved.err());
    for (const auto& candidate : *resolved) {
      if (std::find(addresses.begin(), addresses.end(), candidate) == addresses.end()) addresses.push_back(candidate);
    }
    if (addresses.empty()) co_return error("dial tcp " + address + ": lookup " + split->host + ": no such host");
  }

  std::optional<error> firstError;
  auto remember = [&](error e) {
    if (!firstError) firstError = std::move(e);
  };
  for (size_t index = 0; index < addresses.size(); ++index) {
    tcp::endpoint endpoint(addresses[index], *port);
    std::string attemptText = endpointText(endpoint);
    // The hook sees the very address about to be connected to, whatever an earlier check resolved.
    if (status allowed = checkConnectAddress(attemptText, denied); !allowed) {
      remember(error::wrap("dial tcp " + attemptText, allowed.err()));
      continue;
    }
    if (observer && !observer(endpoint)) {
      remember(error("dial tcp " + attemptText + ": attempt skipped"));
      continue;
    }

    state->socket.emplace(socketExecutor);
    boost::system::error_code ec;
    state->socket->open(endpoint.protocol(), ec);
    if (ec) {
      closeAttempt(*state);
      remember(error("dial tcp " + attemptText + ": socket: " + ec.message()));
      continue;
    }

    // While other addresses remain, this attempt gets a share of the time so that a silent
    // address cannot use up the whole limit; the last attempt runs to the overall limit.
    size_t addressesLeft = addresses.size() - index;
    unsigned generation = ++state->attemptGeneration;
    state->attemptExpired = false;
    if (addressesLeft > 1) {
      auto now = clock::now();
      auto remaining = std::max(deadline - now, clock::duration::zero());
      auto floor = std::min({minimumAttemptTime, timeLimit / 4, remaining});
      auto share = std::max(remaining / static_cast<long>(addressesLeft), floor);
      state->attemptTimer.expires_at(now + share);
      state->attemptTimer.async_wait([state, generation](boost::system::error_code waitError) {
        if (waitError || state->attemptGeneration != generation) return;
        state->attemptExpired = true;
        if (state->socket) {
          boost::system::error_code ignored;
          state->socket->close(ignored);
        }
      });
    }

    auto [connectError] = co_await state->socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    bool attemptTimedOut = state->attemptExpired && state->attemptGeneration == generation;
    ++state->attemptGeneration;  // a late handler of this attempt's timer must not touch the next socket
    state->attemptTimer.cancel();

    if (state->timedOut) {
      closeAttempt(*state);
      co_return error("dial abandoned");
    }
    if (attemptTimedOut) {
      closeAttempt(*state);
      remember(error::wrap("dial tcp " + attemptText, errDialTimeout()));
      continue;
    }
    if (connectError) {
      closeAttempt(*state);
      remember(error("dial tcp " + attemptText + ": connect: " + connectError.message()));
      continue;
    }
    state->socket->set_option(tcp::no_delay(true), ec);
    if (ec) {
      closeAttempt(*state);
      remember(error("dial tcp " + attemptText + ": setsockopt: " + ec.message()));
      continue;
    }
    tcp::socket connected = std::move(*state->socket);
    state->socket.reset();
    co_return connected;
  }
  co_return *firstError;
}

asio::awaitable<void> runDialWorker(std::shared_ptr<dialState> state, asio::any_io_executor socketExecutor,
                                    std::string address, clock::time_point deadline, clock::duration timeLimit,
                                    hostResolver resolver, sshDialer::attemptObserver observer,
                                    std::vector<ipNetwork> denied) {
  std::optional<result<tcp::socket>> outcome;
  try {
    outcome.emplace(co_await attemptAddresses(state, socketExecutor, address, deadline, timeLimit,
                                              std::move(resolver), std::move(observer), std::move(denied)));
  } catch (const std::exception& e) {
    closeAttempt(*state);
    outcome.emplace(error("dial tcp " + address + ": " + e.what()));
  }
  finishDial(*state, std::move(*outcome));
}

// Runs on the dial's strand: starts the worker and waits for it or for the time limit,
// whichever comes first. A resolver cannot be interrupted, so on a time-out the worker is
// abandoned (it closes whatever it still opens) instead of being waited for.
asio::awaitable<std::optional<result<tcp::socket>>> runDial(strandExecutor strand,
                                                             asio::any_io_executor socketExecutor,
                                                             std::string address, clock::duration timeLimit,
                                                             hostResolver resolver,
                                                             sshDialer::attemptObserver observer,
                                                             std::vector<ipNetwork> denied) {
  auto state = std::make_shared<dialState>(strand);
  state->overallTimer.expires_after(timeLimit);
  auto deadline = state->overallTimer.expiry();
  asio::co_spawn(strand, runDialWorker(state, socketExecutor, address, deadline, timeLimit, std::move(resolver),
                                               std::move(observer), std::move(denied)),
                 asio::detached);
  // The worker may already have finished inline (co_spawn dispatches on the strand we run on).
  while (!state->outcome) {
    auto [waitError] = co_await state->overallTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->outcome) break;
    if (!waitError) {  // the limit passed
      state->timedOut = true;
      ++state->attemptGeneration;
      state->attemptTimer.cancel();
      closeAttempt(*state);
      co_return result<tcp::socket>(error::wrap("dial tcp " + address, errDialTimeout()));
    }
  }
  co_return std::move(*state->outcome);
}

}  // namespace

const error& errDialTimeout() {
  return errIOTimeout();
}

hostResolver systemResolver() {
  return [](std::string host) -> asio::awaitable<result<std::vector<asio::ip::address>>> {
    if (auto literal = parseIPAddress(host)) co_return std::vector<asio::ip::address>{*literal};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, entries] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return error("lookup " + host + ": " + ec.message());
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : entries) {
      auto address = entry.endpoint().address();
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    if (addresses.empty()) co_return error("lookup " + host + ": no such host");
    co_return addresses;
  };
}

status checkConnectAddress(std::string_view networkAddress, const std::vector<ipNetwork>& denied) {
  auto split = splitHostPort(networkAddress);
  if (!split) return split.err();
  // A zone suffix only picks the interface to leave by: fd00:ec2::254%eth0 is still the
  // metadata service, so the address is judged without it.
  std::string_view host = split->host;
  host = host.substr(0, host.find('%'));
  if (isDeniedTargetIP(parseIPAddress(host), denied)) return errSSHTargetNotAllowed();
  return {};
}

sshDialer::sshDialer(clock::duration timeLimit, hostResolver resolver, std::vector<ipNetwork> denied)
    : timeLimit_(timeLimit), resolver_(std::move(resolver)), denied_(std::move(denied)) {}

sshDialer sshDialer::withAttemptObserver(attemptObserver observer) const {
  sshDialer copy = *this;
  copy.observer_ = std::move(observer);
  return copy;
}

asio::awaitable<result<tcp::socket>> sshDialer::dial(std::string address) const {
  auto socketExecutor = co_await asio::this_coro::executor;
  // The dial's own strand serialises the worker, the timers and the waiter, whatever kind of
  // executor the caller runs on; the socket itself belongs to the caller's executor.
  auto strand = asio::make_strand(socketExecutor);
  auto outcome = co_await asio::co_spawn(
      strand, runDial(strand, socketExecutor, std::move(address), timeLimit_, resolver_, observer_, denied_),
      asio::use_awaitable);
  co_return std::move(*outcome);
}

sshDialer guardedSSHDialer(clock::duration timeLimit, hostResolver resolver, std::vector<ipNetwork> denied) {
  return sshDialer(timeLimit, std::move(resolver), std::move(denied));
}

std::string dialAddress(std::string_view host, int port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text + ":" + std::to_string(port);
}

}  // namespace tesslin
