/*
 * Tests the guarded dialer from address text to connected socket, using loopback listeners and
 * scripted resolvers in place of real hosts. Most cases go through dialOnce, which runs one dial
 * to its end and reduces the result to plain values, while the address checks are also called
 * directly. Together they fix when a forbidden address is refused, which address is tried next,
 * which error is reported and how far the time limit reaches. Error texts are compared word for
 * word, including the address they name, since that shows at which stage a dial stopped.
 */
#include "sshtarget/dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "sshtarget/coroutine_runner.h"
#include "sshtarget/detail/dialer.h"
#include "sshtarget/policy.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::ip;
using testing::loopbackListener;
using testing::runCoroutine;
using testing::scriptedResolver;

// Records every attempt and refuses anything outside loopback, so that even a broken hook
// could not make a test send a packet elsewhere.
struct attemptLog {
  // Shared, because the observer is copied into the dialer while the test keeps this object and
  // reads the list after the dial has ended.
  std::shared_ptr<std::vector<tcp::endpoint>> seen = std::make_shared<std::vector<tcp::endpoint>>();
  // The returned function holds its own reference to the list, so it doesn't depend on this object
  // staying alive. The list has no lock, which suits dialOnce, where one thread runs the whole
  // dial.
  sshDialer::attemptObserver observer() const {
    auto log = seen;
    return [log](const tcp::endpoint& endpoint) {
      log->push_back(endpoint);
      return endpoint.address().is_loopback();
    };
  }
};

// Carries plain values out of the coroutine instead of the socket, which must not outlive the
// io_context that runCoroutine destroys on return.
struct dialOutcome {
  bool connected = false;
  bool noDelay = false;
  std::string errorText;
  // Kept beside the text because is() needs the error itself to find a sentinel wrapped inside it.
  // Empty after a successful dial.
  std::optional<error> failure;
};

dialOutcome dialOnce(const sshDialer& dialer, std::string address) {
  // Dialer and address are parameters, not captures, so they are stored in the coroutine frame and
  // last as long as it runs.
  return runCoroutine([](sshDialer dialer, std::string address) -> asio::awaitable<dialOutcome> {
    auto socket = co_await dialer.dial(address);
    dialOutcome outcome;
    if (!socket) {
      outcome.errorText = socket.err().message();
      outcome.failure = socket.err();
      co_return outcome;
    }
    outcome.connected = socket->is_open();
    tcp::no_delay option;
    // Reads the setting back from the system. This overload throws on failure, and runCoroutine
    // rethrows that in the test.
    socket->get_option(option);
    outcome.noDelay = option.value();
    co_return outcome;
  }(dialer, std::move(address)));
}

TEST(dialAddress, bracketsHostsWithColons) {
  EXPECT_EQ(dialAddress("203.0.113.5", 22), "203.0.113.5:22");
  EXPECT_EQ(dialAddress("2001:DB8::1", 2200), "[2001:DB8::1]:2200");
  EXPECT_EQ(dialAddress("host.example", 65535), "host.example:65535");
}

TEST(checkConnectAddress, refusesForbiddenAddressesAndPassesUnparseableOnes) {
  EXPECT_TRUE(checkConnectAddress("169.254.169.254:22").err().is(errSSHTargetNotAllowed()));
  EXPECT_TRUE(checkConnectAddress("[::ffff:169.254.1.1]:22").err().is(errSSHTargetNotAllowed()));
  EXPECT_TRUE(checkConnectAddress("[fd00:ec2::254]:80").err().is(errSSHTargetNotAllowed()));
  // A zone picks the interface, not the destination.
  EXPECT_TRUE(checkConnectAddress("[fd00:ec2::254%eth0]:22").err().is(errSSHTargetNotAllowed()));
  EXPECT_TRUE(checkConnectAddress("[::ffff:169.254.169.254%1]:22").err().is(errSSHTargetNotAllowed()));
  // IPv6 link-local addresses are allowed, unlike the IPv4 link-local ones above.
  EXPECT_TRUE(checkConnectAddress("[fe80::1%eth0]:22").ok());
  EXPECT_TRUE(checkConnectAddress("127.0.0.1:22").ok());
  // Text without a port is an error too, but not the sentinel, so a caller can tell malformed
  // input from a forbidden target.
  status unsplittable = checkConnectAddress("169.254.169.254");
  ASSERT_FALSE(unsplittable.ok());
  EXPECT_FALSE(unsplittable.err().is(errSSHTargetNotAllowed()));
  EXPECT_EQ(unsplittable.err().message(), "address 169.254.169.254: missing port in address");
}

TEST(checkConnectAddress, refusesTheOperatorsDeniedNetworksAndEmbeddedMetadataAddresses) {
  const std::vector<ipNetwork> denied = {{{127, 0, 0, 0}, {255, 0, 0, 0}}};
  EXPECT_TRUE(checkConnectAddress("127.0.0.1:22", denied).err().is(errSSHTargetNotAllowed()));
  EXPECT_TRUE(checkConnectAddress("[::ffff:127.1.2.3]:22", denied).err().is(errSSHTargetNotAllowed()));
  // An IPv4 network doesn't cover IPv6 loopback, so an operator who wants ::1 denied has to list
  // it as well.
  EXPECT_TRUE(checkConnectAddress("[::1]:22", denied).ok());
  // No denied list is passed from here on, so the built-in rules decide. The NAT64 form carries
  // the IPv4 address in its last 32 bits and the 6to4 form right after 2002; in both, a9fe:a9fe is
  // 169.254.169.254.
  EXPECT_TRUE(checkConnectAddress("[64:ff9b::a9fe:a9fe]:22").err().is(errSSHTargetNotAllowed()));
  EXPECT_TRUE(checkConnectAddress("[2002:a9fe:a9fe::1]:22").err().is(errSSHTargetNotAllowed()));
  EXPECT_TRUE(checkConnectAddress("100.100.100.200:80").err().is(errSSHTargetNotAllowed()));
}

TEST(sshDialer, aNameResolvingIntoADeniedNetworkIsRefusedAtConnectTime) {
  loopbackListener listener;
  const std::vector<ipNetwork> denied = {{{127, 0, 0, 0}, {255, 0, 0, 0}}};
  scriptedResolver local{{std::vector{ip("127.0.0.1")}}};
  dialOutcome refused = dialOnce(guardedSSHDialer(5s, local.resolver(), denied),
                                 "local.example:" + std::to_string(listener.port()));
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.errorText, "dial tcp 127.0.0.1:" + std::to_string(listener.port()) + ": ssh target is not allowed");
}

TEST(sshDialer, connectsWithNoDelayAndReportsRefusalInSystemWording) {
  loopbackListener listener;
  dialOutcome ok = dialOnce(guardedSSHDialer(5s), "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_TRUE(ok.connected) << ok.errorText;
  EXPECT_TRUE(ok.noDelay);

  // The number comes from a listener that is already closed, so the system answers the connect
  // with a refusal instead of letting it wait.
  int closed = testing::closedLoopbackPort();
  dialOutcome refused = dialOnce(guardedSSHDialer(5s), "127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(refused.errorText, "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
}

TEST(sshDialer, hookSkipsForbiddenAddressesWithoutAttemptingThem) {
  loopbackListener listener;
  std::string address = "target.example:" + std::to_string(listener.port());

  // The only address is forbidden: the dial fails with the sentinel inside and no attempt is made.
  attemptLog onlyForbidden;
  scriptedResolver metadataOnly{{std::vector{ip("169.254.169.254")}}};
  dialOutcome refused =
      dialOnce(guardedSSHDialer(5s, metadataOnly.resolver()).withAttemptObserver(onlyForbidden.observer()), address);
  ASSERT_TRUE(refused.failure);
  EXPECT_TRUE(refused.failure->is(errSSHTargetNotAllowed()));
  EXPECT_EQ(refused.errorText, "dial tcp 169.254.169.254:" + std::to_string(listener.port()) + ": ssh target is not allowed");
  // An empty log shows that the address check comes before the observer, so a forbidden address
  // never counts as an attempt.
  EXPECT_TRUE(onlyForbidden.seen->empty());

  // Forbidden addresses (in any form) are skipped and the next address is tried.
  attemptLog mixed;
  scriptedResolver forbiddenFirst{{std::vector{ip("::ffff:169.254.169.254"), ip("fd00:ec2::254"), ip("127.0.0.1")}}};
  dialOutcome connected =
      dialOnce(guardedSSHDialer(5s, forbiddenFirst.resolver()).withAttemptObserver(mixed.observer()), address);
  EXPECT_TRUE(connected.connected) << connected.errorText;
  ASSERT_EQ(mixed.seen->size(), 1u);
  EXPECT_EQ(mixed.seen->front().address(), ip("127.0.0.1"));
}

TEST(sshDialer, triesTheNextAddressAfterARefusalAndReportsTheFirstError) {
  loopbackListener listener(16, "127.0.0.1");
  std::string address = "two.example:" + std::to_string(listener.port());
  // Nothing listens on 127.0.0.2 at that port, so the first attempt is refused.
  scriptedResolver twoAddresses{{std::vector{ip("127.0.0.2"), ip("127.0.0.1")}}};
  EXPECT_TRUE(dialOnce(guardedSSHDialer(5s, twoAddresses.resolver()), address).connected);

  int closed = testing::closedLoopbackPort();
  scriptedResolver bothClosed{{std::vector{ip("127.0.0.3"), ip("127.0.0.1")}}};
  dialOutcome failed = dialOnce(guardedSSHDialer(5s, bothClosed.resolver()), "two.example:" + std::to_string(closed));
  EXPECT_EQ(failed.errorText, "dial tcp 127.0.0.3:" + std::to_string(closed) + ": connect: Connection refused");
}

TEST(sshDialer, refusesMalformedDialAddressesWithoutResolving) {
  scriptedResolver counting{{std::vector{ip("127.0.0.1")}}};
  sshDialer dialer = guardedSSHDialer(5s, counting.resolver());
  EXPECT_EQ(dialOnce(dialer, "host.example").errorText, "dial tcp: address host.example: missing port in address");
  // Without brackets the last colon can't be told from those of the address, so the text is
  // refused rather than split at a guess.
  EXPECT_EQ(dialOnce(dialer, "2001:db8::1:22").errorText, "dial tcp: address 2001:db8::1:22: too many colons in address");
  EXPECT_EQ(dialOnce(dialer, "host.example:99999").errorText, "dial tcp: address 99999: invalid port");
  // The resolver's copies share this counter with the test, so zero proves that all three
  // addresses were turned down before any lookup.
  EXPECT_EQ(*counting.calls, 0);
}

TEST(sshDialer, resolverFailureIsWrappedUnchanged) {
  scriptedResolver failing{{error("lookup nowhere.example: no such host")}};
  dialOutcome failed = dialOnce(guardedSSHDialer(5s, failing.resolver()), "nowhere.example:22");
  // The prefix holds the name as dialled, since the lookup gave no address to put there. The
  // resolver's own message follows as it was.
  EXPECT_EQ(failed.errorText, "dial tcp nowhere.example:22: lookup nowhere.example: no such host");
}

TEST(sshDialer, timeLimitCoversAResolverThatNeverAnswers) {
  hostResolver stuck = [](std::string) -> asio::awaitable<result<std::vector<asio::ip::address>>> {
    // Waits an hour against a limit of 300 ms, so the dial can end in time only by abandoning the
    // resolver. The pending wait is dropped with the io_context.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return std::vector<asio::ip::address>{};
  };
  dialOutcome failed = dialOnce(guardedSSHDialer(300ms, stuck), "slow.example:22");
  ASSERT_TRUE(failed.failure);
  EXPECT_TRUE(failed.failure->is(errDialTimeout()));
  EXPECT_EQ(failed.errorText, "dial tcp slow.example:22: i/o timeout");
}

TEST(sshDialer, timeLimitCoversAStalledConnect) {
  // The smallest backlog keeps the accept queue short, so a few connections fill it. Later
  // connects then hang instead of being refused, which is what the limit has to cut off.
  loopbackListener listener(0);
  // Must come before the dial: with room left in the queue the connect would succeed and the time
  // limit would not be tested.
  ASSERT_TRUE(listener.fillAcceptQueue()) << "could not make the loopback listener stall";
  dialOutcome failed = dialOnce(guardedSSHDialer(300ms), "127.0.0.1:" + std::to_string(listener.port()));
  ASSERT_TRUE(failed.failure);
  EXPECT_TRUE(failed.failure->is(errDialTimeout()));
  EXPECT_EQ(failed.errorText, "dial tcp 127.0.0.1:" + std::to_string(listener.port()) + ": i/o timeout");
}

TEST(sshDialer, aStalledAddressLeavesTimeForTheNextOne) {
  loopbackListener stalled(0, "127.0.0.1");
  ASSERT_TRUE(stalled.fillAcceptQueue()) << "could not make the loopback listener stall";
  loopbackListener open(16, "127.0.0.2", stalled.port());
  scriptedResolver stalledFirst{{std::vector{ip("127.0.0.1"), ip("127.0.0.2")}}};
  dialOutcome connected =
      dialOnce(guardedSSHDialer(600ms, stalledFirst.resolver()), "two.example:" + std::to_string(stalled.port()));
  EXPECT_TRUE(connected.connected) << connected.errorText;
}

TEST(sshDialer, dialsConcurrentlyOnAMultiThreadedExecutor) {
  loopbackListener listener;
  int closed = testing::closedLoopbackPort();
  // Two threads serve 16 coroutines that use copies of one dialer, so dials overlap and anything
  // those copies share is used from both threads.
  asio::thread_pool pool(2);
  sshDialer dialer = guardedSSHDialer(5s);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 16; ++i) {
    // Even rounds dial the open port and odd ones the closed port. The listener never accepts, but
    // its 8 connections fit in the default backlog of 16.
    int port = i % 2 == 0 ? listener.port() : closed;
    results.push_back(asio::co_spawn(
        pool,
        [dialer, port]() -> asio::awaitable<bool> {
          auto socket = co_await dialer.dial("127.0.0.1:" + std::to_string(port));
          co_return socket.ok();
        },
        asio::use_future));
  }
  // Waits for each dial in turn and rethrows an exception thrown inside its coroutine. The index
  // tells which round had the wrong result.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(results[size_t(i)].get(), i % 2 == 0) << i;
  pool.join();
}

}  // namespace
}  // namespace tesslin
