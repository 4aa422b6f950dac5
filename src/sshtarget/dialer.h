#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipnetwork.h"
#include "base/error.h"

namespace tesslin {

// Resolves a host name or IP literal into its addresses (an IP literal resolves to itself). Injectable for tests.
using hostResolver =
    std::function<boost::asio::awaitable<result<std::vector<boost::asio::ip::address>>>(std::string host)>;

// Asio's asynchronous resolver, IPv4 and IPv6 (no address-configured filtering; the dialer
// skips families the machine cannot reach). A failed lookup reads
// "lookup <host>: <resolver's message>", for example "lookup x.invalid: Host not found (authoritative)".
hostResolver systemResolver();

// A TCP dialer for SSH targets with one overall time limit and the connect-time hook.
//
// Error texts, of the form "dial tcp <address>: <cause>" with the system's own wording:
//   "dial tcp h:22: lookup h: Host not found (authoritative)"      resolver failure (wraps it)
//   "dial tcp 127.0.0.1:1: connect: Connection refused"            failed attempt
//   "dial tcp 169.254.169.254:22: ssh target is not allowed"       hook refusal (wraps errSSHTargetNotAllowed())
//   "dial tcp h:22: i/o timeout"                                   overall limit reached (wraps errDialTimeout())
//   "dial tcp: address h: missing port in address"                 a malformed dial address
// <address> is the dial address for whole-dial failures and the attempted ip:port for a
// failed attempt. When every address fails, the first attempt's error is returned.
// Safe to use from any thread; one dialer may run many dials at once.
class sshDialer {
 public:
  // Test seam: called for each address that passed the connect-time hook, right before the
  // attempt; returning false skips the attempt ("dial tcp <ip:port>: attempt skipped").
  using attemptObserver = std::function<bool(const boost::asio::ip::tcp::endpoint&)>;

  // Connects to a dial address ("host:port", "[v6]:port"): resolves, then tries each
  // address in turn; the connect-time hook sees each address before any packet is sent
  // to it. One time limit covers resolution and every attempt. The socket is created on
  // the calling coroutine's executor and has TCP_NODELAY set.
  boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dial(std::string address) const;

  // A copy of this dialer that reports every attempt to `observer` first (tests only).
  sshDialer withAttemptObserver(attemptObserver observer) const;

  // The operator's denied networks that the connect-time hook refuses besides metadata.
  const std::vector<ipNetwork>& deniedNetworks() const { return denied_; }

 private:
  friend sshDialer guardedSSHDialer(std::chrono::steady_clock::duration timeLimit, hostResolver resolver,
                                    std::vector<ipNetwork> denied);
  sshDialer(std::chrono::steady_clock::duration timeLimit, hostResolver resolver, std::vector<ipNetwork> denied);

  std::chrono::steady_clock::duration timeLimit_;
  hostResolver resolver_;
  std::vector<ipNetwork> denied_;
  attemptObserver observer_;
};

// A dialer whose time limit covers resolution and all attempts, with the metadata hook.
// Addresses are tried in the resolver's order; while more than one remains, an attempt gets an
// equal share of the remaining time (at least 2 seconds, or a quarter of the limit when that is
// shorter), and the last one gets all that is left. The hook also refuses addresses in `denied`.
sshDialer guardedSSHDialer(std::chrono::steady_clock::duration timeLimit, hostResolver resolver = systemResolver(),
                           std::vector<ipNetwork> denied = {});

// The dial address of a target: "[host]:port" when the host holds a ':', else "host:port".
std::string dialAddress(std::string_view host, int port);

// The sentinel inside every time-out error of the dialer: errIOTimeout().
const error& errDialTimeout();

}  // namespace tesslin
