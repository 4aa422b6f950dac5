/*
 * Resolves and checks the host before dialling it; the overload taking a time limit only builds a
 * guarded dialer and delegates to the other.
 */
#include "sshtarget/probe.h"

#include <utility>

#include "sshtarget/detail/policy.h"
#include "sshtarget/policy.h"

namespace tesslin {

boost::asio::awaitable<status> probeSSHReachability(std::string user, std::string host, int port,
                                                    std::chrono::steady_clock::duration timeLimit,
                                                    hostResolver resolver, std::vector<ipNetwork> denied) {
  // `resolver` is copied because the address check needs it too; `denied` can be moved, as that
  // check reads it back from the dialer.
  sshDialer dialer = guardedSSHDialer(timeLimit, resolver, std::move(denied));
  co_return co_await probeSSHReachability(std::move(user), std::move(host), port, std::move(dialer), std::move(resolver));
}

boost::asio::awaitable<status> probeSSHReachability(std::string /*user*/, std::string host, int port,
                                                    sshDialer dialer, hostResolver resolver) {
  // An empty host or failed lookup passes here, leaving the result to the dial.
  status notMetadata = co_await assertSSHHostNotMetadata(host, std::move(resolver), dialer.deniedNetworks());
  if (!notMetadata) co_return notMetadata;
  auto connection = co_await dialer.dial(dialAddress(host, port));
  if (!connection) co_return connection.err();
  // A failed close neither throws nor undoes the successful connect.
  boost::system::error_code ignored;
  connection->close(ignored);
  co_return status{};
}

}  // namespace tesslin
