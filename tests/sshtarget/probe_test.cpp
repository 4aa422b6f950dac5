/*
 * Exercises the TCP reachability probe against loopback listeners and scripted lookups. A probe
 * resolves the host and checks its addresses, then dials with a lookup of its own, and the dialer
 * checks again before connecting. The tests cover success, the dial's error texts, the time-out,
 * and refusals at both checks. Because the name is looked up twice, the number and order of
 * resolver answers matter to several of them.
 */
#include "sshtarget/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sshtarget/coroutine_runner.h"
#include "sshtarget/policy.h"

namespace tesslin {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using testing::ip;
using testing::loopbackListener;
using testing::runCoroutine;
using testing::scriptedResolver;

TEST(probeSSHReachability, succeedsOnAnyPortThatAcceptsTCP) {
  loopbackListener listener;  // completes handshakes but never speaks SSH
  EXPECT_TRUE(runCoroutine(probeSSHReachability("root", "127.0.0.1", listener.port(), 300ms)).ok());
}

TEST(probeSSHReachability, reachesAnIPv6LoopbackTargetThroughItsBracketedDialAddress) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported and a machine
  // without IPv6 skips the test. Port 0 lets the system choose a free port, which local_endpoint
  // returns later.
  if (!ec) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) acceptor.listen(16, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  // Nothing accepts on this acceptor or runs its io_context. The kernel completes the handshake
  // from the listen backlog, and that is all the probe needs.
  EXPECT_TRUE(runCoroutine(probeSSHReachability("root", "::1", acceptor.local_endpoint().port(), 300ms)).ok());
}

TEST(probeSSHReachability, reportsARefusedPortInTheDialersWording) {
  int closed = testing::closedLoopbackPort();
  status probe = runCoroutine(probeSSHReachability("root", "127.0.0.1", closed, 300ms));
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.err().message(), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
}

TEST(probeSSHReachability, failsWithATimeOutWhenThePortNeverAnswers) {
  loopbackListener listener(0);
  // With the accept queue full, a new connection is neither completed nor refused, so only the
  // probe's own 300 ms limit can end it.
  ASSERT_TRUE(listener.fillAcceptQueue()) << "could not make the loopback listener stall";
  status probe = runCoroutine(probeSSHReachability("root", "127.0.0.1", listener.port(), 300ms));
  ASSERT_FALSE(probe.ok());
  EXPECT_TRUE(probe.err().is(errDialTimeout())) << probe.err().message();
}

TEST(probeSSHReachability, passesAFailedLookupToTheDialWhichReportsIt) {
  scriptedResolver failing{{error("lookup nowhere.example: no such host")}};
  status probe = runCoroutine(probeSSHReachability("root", "nowhere.example", 22, 300ms, failing.resolver()));
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.err().message(), "dial tcp nowhere.example:22: lookup nowhere.example: no such host");
  EXPECT_EQ(*failing.calls, 2);  // once for the check, once for the dial
}

// Every attempt is logged, and anything outside loopback is refused by the test itself, so a
// broken guard could not send a packet to a real metadata address.
sshDialer loopbackOnlyDialer(hostResolver resolver, std::shared_ptr<std::vector<tcp::endpoint>> attempts) {
  // The log is captured as a shared pointer, so it stays valid however long the dialer keeps the
  // observer.
  return guardedSSHDialer(300ms, std::move(resolver)).withAttemptObserver([attempts](const tcp::endpoint& endpoint) {
    // Logged before the verdict, so an empty log proves that no attempt got this far, not merely
    // that none was permitted.
    attempts->push_back(endpoint);
    return endpoint.address().is_loopback();
  });
}

TEST(probeSSHReachability, refusesMetadataSpellingsByTheirResolvedAddress) {
  auto attempts = std::make_shared<std::vector<tcp::endpoint>>();
  for (const char* host : {"fd00:0ec2::254", "169.254.10.20", "::ffff:169.254.169.254", "2852039166"}) {
    status probe = runCoroutine(
        probeSSHReachability("root", host, 22, loopbackOnlyDialer(systemResolver(), attempts), systemResolver()));
    ASSERT_FALSE(probe.ok()) << host;
    // The resolved-address check answers with the sentinel itself, before any dial.
    EXPECT_EQ(probe.err().message(), "ssh target is not allowed") << host;
    EXPECT_TRUE(probe.err().is(errSSHTargetNotAllowed())) << host;
  }
  // One log serves all four hosts, so this holds only if none of them reached the dialer's connect
  // step.
  EXPECT_TRUE(attempts->empty());
}

// Covers the gap between check and dial, where the first lookup's verdict no longer describes the
// address about to be used.
TEST(probeSSHReachability, connectTimeHookRefusesANameThatChangesAfterTheCheck) {
  loopbackListener listener;
  // Rebinding: the check sees a loopback address, the dial's own lookup gets the metadata address.
  scriptedResolver rebinding{{std::vector{ip("127.0.0.1")}, std::vector{ip("169.254.169.254")}}};
  auto attempts = std::make_shared<std::vector<tcp::endpoint>>();
  status probe = runCoroutine(probeSSHReachability("root", "rebind.example", listener.port(),
                                                   loopbackOnlyDialer(rebinding.resolver(), attempts),
                                                   rebinding.resolver()));
  ASSERT_FALSE(probe.ok());
  EXPECT_TRUE(probe.err().is(errSSHTargetNotAllowed()));
  // Compares only the ending, since a refusal from within the dial may carry the dial's own
  // prefix, unlike the bare sentinel of the earlier check.
  EXPECT_TRUE(probe.err().message().ends_with("ssh target is not allowed")) << probe.err().message();
  // Two calls show that the refusal came after the dial's lookup; a single call would mean that
  // the first check had refused.
  EXPECT_EQ(*rebinding.calls, 2);
  EXPECT_TRUE(attempts->empty()) << "an attempt reached the connect step";
}

}  // namespace
}  // namespace tesslin
