// The metadata guard against every spelling of the forbidden addresses: typed in the
// command, handed out by a resolver, or handed out only when the dial resolves again.
// Every connection attempt passes a watcher that refuses anything but loopback, so even a
// broken guard could not send a packet anywhere else.
#include <gtest/gtest.h>

#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

#include "sshtarget/command.h"
#include "sshtarget/coroutine_runner.h"
#include "sshtarget/policy.h"
#include "sshtarget/probe.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::ip;
using testing::loopbackListener;
using testing::runCoroutine;
using testing::scriptedResolver;

struct attemptWatch {
  std::shared_ptr<std::vector<tcp::endpoint>> seen = std::make_shared<std::vector<tcp::endpoint>>();
  sshDialer dialer(hostResolver resolver) const {
    auto log = seen;
    return guardedSSHDialer(5s, std::move(resolver)).withAttemptObserver([log](const tcp::endpoint& endpoint) {
      log->push_back(endpoint);
      return endpoint.address().is_loopback();
    });
  }
};

// True when the system resolver reads `host` as a numeric address without asking DNS.
bool systemReadsAsNumber(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return rc == 0;
}

asio::ip::address scoped(const char* text, unsigned long scope) {
  auto address = asio::ip::make_address_v6(text);
  address.scope_id(scope);
  return address;
}

// The way a typed command goes before any SSH: parse, name check, then the probe (the
// resolved-address check and the guarded dial).
std::string refusalOfTyped(const std::string& command, const attemptWatch& watch) {
  auto target = parseSSHCommand(command);
  if (!target) return "parser: " + target.err().message();
  if (status named = sshTargetAllowed(target->User, target->Host, target->Port, {}); !named) {
    return "name: " + named.err().message();
  }
  status probed = runCoroutine(probeSSHReachability(target->User, target->Host, target->Port,
                                                    watch.dialer(systemResolver()), systemResolver()));
  if (probed.ok()) return "allowed";
  return probed.err().is(errSSHTargetNotAllowed()) ? "probe: ssh target is not allowed"
                                                    : "probe failed otherwise: " + probed.err().message();
}

TEST(metadataGuard, typedSpellingsOfForbiddenAddressesNeverGetAConnection) {
  struct testCase {
    std::string host;
    std::string refusal;
  };
  const std::string byName = "name: ssh target is not allowed";
  const std::string byProbe = "probe: ssh target is not allowed";
  const std::vector<testCase> cases = {
      {"169.254.169.254", byName},
      {"169.254.169.253", byName},
      {"FD00:EC2::254", byName},
      {"[fd00:ec2::254]", byName},
      {"Metadata.Google.Internal", byName},
      {"METADATA", byName},
      // Spellings only resolution recognises.
      {"169.254.0.1", byProbe},
      {"[169.254.169.254]:22", byName},
      {"::ffff:169.254.169.254", byProbe},
      {"::FFFF:A9FE:A9FE", byProbe},
      {"[::ffff:a9fe:a9fe]:22", byProbe},
      {"0:0:0:0:0:ffff:169.254.169.254", byProbe},
      {"0000:0000:0000:0000:0000:ffff:a9fe:a9fe", byProbe},
      {"fd00:0ec2::254", byProbe},
      {"fd00:ec2:0:0:0:0:0:254", byProbe},
      {"fd00:ec2::0254", byProbe},
      {"fd00:ec2:ffff::1", byProbe},
      {"FD00:0EC2:0000::0254", byProbe},
      // Numeric forms of 169.254.169.254 that the system resolver reads without DNS.
      {"2852039166", byProbe},
      {"0xa9fea9fe", byProbe},
      {"0XA9FEA9FE", byProbe},
      {"0251.0376.0251.0376", byProbe},
      {"0xa9.0xfe.0xa9.0xfe", byProbe},
      {"0251.254.169.254", byProbe},
      {"169.254.43518", byProbe},
      {"169.16689662", byProbe},
      {"0x0a9.0376.169.0xfe", byProbe},
      // IPv6 forms that reach an IPv4 metadata address, and the other provider's address.
      {"100.100.100.200", byName},
      {"::ffff:100.100.100.200", byProbe},
      {"::169.254.169.254", byProbe},
      {"::a9fe:a9fe", byProbe},
      {"64:ff9b::a9fe:a9fe", byProbe},
      {"64:ff9b::100.100.100.200", byProbe},
      {"2002:a9fe:a9fe::1", byProbe},
      {"2002:6464:64c8::", byProbe},
  };
  attemptWatch watch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string command = "ssh root@" + c.host + (c.host.ends_with(":22") ? "" : " -p 22");
    if (c.refusal == byProbe) {
      auto target = parseSSHCommand(command);
      ASSERT_TRUE(target) << target.err().message();
      // A text the resolver does not read as a number would go to DNS: the case fails here
      // instead of sending that query.
      if (!systemReadsAsNumber(target->Host)) {
        ADD_FAILURE() << "the system resolver does not read " << target->Host << " as an address";
        continue;
      }
    }
    EXPECT_EQ(refusalOfTyped(command, watch), c.refusal);
  }
  EXPECT_TRUE(watch.seen->empty()) << watch.seen->size() << " attempts, the first to "
                                   << watch.seen->front().address().to_string();
}

// Every form in which a resolver can hand out a forbidden address, scoped ones included:
// a zone names the interface to leave by, not another destination.
std::vector<std::vector<asio::ip::address>> forbiddenAnswers() {
  return {
      {ip("169.254.169.254")},
      {ip("169.254.1.1")},
      {ip("::ffff:169.254.169.254")},
      {ip("fd00:ec2::254")},
      {ip("fd00:ec2:1234::1")},
      {scoped("fd00:ec2::254", 1)},
      {scoped("::ffff:169.254.169.254", 1)},
      {ip("100.100.100.200")},
      {ip("64:ff9b::a9fe:a9fe")},
      {ip("::a9fe:a9fe")},
      {ip("2002:a9fe:a9fe::1")},
  };
}

std::string describe(const std::vector<asio::ip::address>& answer) {
  std::string text;
  for (const auto& address : answer) text += address.to_string() + " ";
  return text;
}

TEST(metadataGuard, namesResolvingToForbiddenAddressesAreRefusedBeforeTheDial) {
  attemptWatch watch;
  auto answers = forbiddenAnswers();
  answers.push_back({ip("192.0.2.10"), ip("169.254.169.254")});  // one forbidden address is enough
  for (const auto& answer : answers) {
    SCOPED_TRACE(describe(answer));
    scriptedResolver resolver{{answer}};
    status probed = runCoroutine(
        probeSSHReachability("root", "instance.example", 22, watch.dialer(resolver.resolver()), resolver.resolver()));
    ASSERT_FALSE(probed.ok());
    EXPECT_TRUE(probed.err().is(errSSHTargetNotAllowed())) << probed.err().message();
    EXPECT_EQ(*resolver.calls, 1) << "the dial ran after the check refused";
  }
  EXPECT_TRUE(watch.seen->empty());
}

TEST(metadataGuard, aNameThatTurnsForbiddenBetweenCheckAndDialIsRefusedAtConnectTime) {
  loopbackListener listener;
  attemptWatch watch;
  for (const auto& answer : forbiddenAnswers()) {
    SCOPED_TRACE(describe(answer));
    // The check sees loopback; the dial's own lookup gets the forbidden answer.
    scriptedResolver rebinding{{std::vector{ip("127.0.0.1")}, answer}};
    status probed = runCoroutine(probeSSHReachability("root", "rebind.example", listener.port(),
                                                      watch.dialer(rebinding.resolver()), rebinding.resolver()));
    ASSERT_FALSE(probed.ok());
    EXPECT_EQ(*rebinding.calls, 2);
    EXPECT_TRUE(probed.err().is(errSSHTargetNotAllowed())) << probed.err().message();
    EXPECT_TRUE(probed.err().message().ends_with("ssh target is not allowed")) << probed.err().message();
  }
  EXPECT_TRUE(watch.seen->empty()) << "an attempt to " << watch.seen->front().address().to_string()
                                   << " reached the connect step";

  // A forbidden address beside a loopback one: only loopback is tried, and the probe passes.
  scriptedResolver mixed{{std::vector{ip("127.0.0.1")},
                          std::vector{scoped("fd00:ec2::254", 1), ip("::ffff:169.254.169.254"), ip("127.0.0.1")}}};
  status probed =
      runCoroutine(probeSSHReachability("root", "mixed.example", listener.port(), watch.dialer(mixed.resolver()),
                                        mixed.resolver()));
  EXPECT_TRUE(probed.ok()) << probed.err().message();
  ASSERT_EQ(watch.seen->size(), 1u);
  EXPECT_EQ(watch.seen->front().address(), ip("127.0.0.1"));
}

}  // namespace
}  // namespace tesslin
