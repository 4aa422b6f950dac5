/*
 * Checks how textual client addresses are normalized, compared and picked out of forwarding
 * headers. The setting text goes through parseTrustedProxies to become a list of networks;
 * isTrustedProxyAddr and requestIP then consult that list to decide whose header values count. Log
 * lines are part of the expected result, so a logCapture has to exist before the parse it
 * observes. The tests share no state and may run in any order.
 */
#include "server/clientaddr.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/detail/clientaddr.h"
#include "support/logcapture.h"

namespace tesslin {
namespace {

using testing::logCapture;

// An empty result stands for blank and for unusable input alike. Of a comma-separated list the
// first element is taken, and a port is dropped even when nothing follows its colon, yet a
// bracketed address without a port is refused.
TEST(clientAddress, normalizeIPGivesTheCanonicalTextOrNothing) {
  struct testCase {
    std::string input, want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"127.0.0.1", "127.0.0.1"},
      {" 10.0.0.1\n", "10.0.0.1"},
      {"10.0.0.1 , 10.0.0.2", "10.0.0.1"},
      {"192.0.2.1:8080", "192.0.2.1"},
      {"192.0.2.1:", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::ffff:127.0.0.1]:5000", "127.0.0.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                          // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                 // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8::192.0.2.1", "2001:db8::c000:201"},
      {"fe80::1%eth0", ""},
      {"[fe80::1%eth0]:22", ""},
      {"[::1]", ""},
      {"01.2.3.4", ""},
      {"1.2.3", ""},
      {"256.1.1.1", ""},
      {"1.2.3.4.5", ""},
      {"example.com", ""},
      {"example.com:80", ""},
      {"::ffff:", ""},
      // The mapped prefix is removed only before a dotted IPv4 address.
      {"::ffff:1:2:3:4:5", "::ffff:1:2:3:4:5"},
      {"0:0:ffff:1:2:3:4:5", "::ffff:1:2:3:4:5"},
      {"[::ffff:1:2:3:4:5]:22", "::ffff:1:2:3:4:5"},
      {"::ffff:abcd::1", ""},
      {"::ffff:::1", ""},
      {"::ffff:0", "::ffff:0"},
      {"::ffff:1", "::ffff:1"},
      {std::string("1.2.3.4\0", 8), ""},
  };
  // The last input is built with an explicit length of 8 so that its trailing NUL belongs to the
  // string. Without the length the literal would end at the NUL and become the valid 1.2.3.4.
  for (const auto& c : cases) EXPECT_EQ(normalizeIP(c.input), c.want) << quoteText(c.input);
}

// Both sides are compared in normalized form, so spelling and port do not matter. Two unusable
// values are not the same address, even when their text is identical: "bogus" does not match
// "bogus".
TEST(clientAddress, sameIPNeedsOneUsableAddressOnBothSides) {
  struct testCase {
    std::string a, b;
    bool want;
  } cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.1:443", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"", "", false},
      {"bogus", "bogus", false},
      {"::1", "127.0.0.1", false},
      {"0:0:ffff:1:2:3:4:5", "::ffff:1:2:3:4:5", true},
      {"::ffff:abcd::1", "abcd::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameIP(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(clientAddress, lastForwardedValueTakesTheLastNonEmptyElement) {
  EXPECT_EQ(lastForwardedValue("203.0.113.5, 10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(lastForwardedValue("203.0.113.5,  ,"), "203.0.113.5");
  EXPECT_EQ(lastForwardedValue(" , "), "");
  EXPECT_EQ(lastForwardedValue(""), "");
}

TEST(clientAddress, trustedProxiesDefaultToLoopbackOnly) {
  logCapture log;
  auto networks = parseTrustedProxies("  ");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(isTrustedProxyAddr("127.0.0.1", networks));
  EXPECT_TRUE(isTrustedProxyAddr("127.255.0.9:80", networks));
  EXPECT_TRUE(isTrustedProxyAddr("[::ffff:127.0.0.1]:5000", networks));
  EXPECT_TRUE(isTrustedProxyAddr("::1", networks));
  EXPECT_FALSE(isTrustedProxyAddr("10.0.0.1", networks));
  EXPECT_FALSE(isTrustedProxyAddr("::2", networks));
  EXPECT_FALSE(isTrustedProxyAddr("", networks));
}

TEST(clientAddress, trustedProxyEntriesAndTheirLogLines) {
  struct testCase {
    std::string raw;
    std::vector<std::string> trusted, untrusted;
    std::vector<std::string> logLines;
  } cases[] = {
      {"[::1], [10.0.0.0/8]", {"::1", "10.200.0.1"}, {"127.0.0.1", "11.0.0.1"}, {}},
      {"10.0.0.1", {"10.0.0.1"}, {"10.0.0.2", "127.0.0.1"}, {}},
      {"10.1.2.3/8", {"10.9.9.9"}, {"11.0.0.0"}, {}},
      {"::ffff:10.0.0.0/104", {"10.1.2.3", "::ffff:10.1.2.3"}, {"11.1.2.3"}, {}},
      {"::ffff:10.0.0.1", {"10.0.0.1"}, {"10.0.0.2"}, {}},
      {"::/0", {"2001:db8::1"}, {"192.0.2.1"}, {}},
      {"0.0.0.0/0", {"192.0.2.1"}, {"2001:db8::1"}, {}},
      {"bogus, 10.0.0.0/33, 10.0.0.5",
       {"10.0.0.5"},
       {"127.0.0.1"},
       {"[tesslin] ignoring unparseable TESSLIN_TRUSTED_PROXIES entry \"bogus\"",
        "[tesslin] ignoring unparseable TESSLIN_TRUSTED_PROXIES entry \"10.0.0.0/33\": invalid CIDR address: "
        "10.0.0.0/33"}},
      {"fe80::1%eth0, ::ffff:1.2.3.4/129",
       {"127.0.0.1", "::1"},
       {"1.2.3.4"},
       {"[tesslin] ignoring unparseable TESSLIN_TRUSTED_PROXIES entry \"fe80::1%eth0\"",
        "[tesslin] ignoring unparseable TESSLIN_TRUSTED_PROXIES entry \"::ffff:1.2.3.4/129\": invalid CIDR address: "
        "::ffff:1.2.3.4/129",
        "[tesslin] no usable TESSLIN_TRUSTED_PROXIES entries in \"fe80::1%eth0, ::ffff:1.2.3.4/129\" \u2014 falling "
        "back to loopback-only trust"}},
      {" , ,",
       {"127.0.0.1", "::1"},
       {"10.0.0.1"},
       {"[tesslin] no usable TESSLIN_TRUSTED_PROXIES entries in \" , ,\" \u2014 falling back to loopback-only trust"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the lines of one parse out of the next comparison.
    logCapture log;
    auto networks = parseTrustedProxies(c.raw);
    // Even a setting with no usable entry must yield networks, because of the loopback fallback.
    EXPECT_FALSE(networks.empty());
    for (const auto& address : c.trusted) EXPECT_TRUE(isTrustedProxyAddr(address, networks)) << c.raw << " " << address;
    for (const auto& address : c.untrusted) EXPECT_FALSE(isTrustedProxyAddr(address, networks)) << c.raw << " " << address;
    EXPECT_EQ(log.lines(), c.logLines) << c.raw;
  }
}

TEST(clientAddress, cidrEntryClearsTheHostBits) {
  auto networks = parseTrustedProxyEntries({"10.1.2.3/8"});
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].base, (std::vector<std::uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(networks[0].mask, (std::vector<std::uint8_t>{255, 0, 0, 0}));
}

// With a trusted peer the order is the last forwarded value, then realIP, then the peer itself,
// moving on when a value is not an address: "proxy.example" with "bogus" ends at 127.0.0.1. With
// any other peer both headers are ignored, and a peer that cannot be parsed gives an empty result.
TEST(clientAddress, requestIPBelievesForwardingHeadersOnlyFromTrustedPeers) {
  auto loopback = parseTrustedProxies("");
  struct testCase {
    std::string peer, forwardedFor, realIP, want;
  } cases[] = {
      {"127.0.0.1:40000", "203.0.113.5, 10.0.0.2", "", "10.0.0.2"},
      {"127.0.0.1:40000", "203.0.113.5,  ", "", "203.0.113.5"},
      {"127.0.0.1:40000", "proxy.example", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.1:40000", "proxy.example", "bogus", "127.0.0.1"},
      {"127.0.0.1:40000", "", "", "127.0.0.1"},
      {"127.0.0.1:40000", "198.51.100.7:1234", "", "198.51.100.7"},
      {"127.0.0.1:40000", "[2001:db8::7]:1234", "", "2001:db8::7"},
      {"[::ffff:127.0.0.1]:5000", "203.0.113.9", "", "203.0.113.9"},
      {"[::1]:5000", "", " 2001:DB8::9 ", "2001:db8::9"},
      {"198.51.100.1:40000", "203.0.113.5", "203.0.113.6", "198.51.100.1"},
      {"garbage", "203.0.113.5", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestIP(c.peer, c.forwardedFor, c.realIP, loopback), c.want) << c.peer << " " << c.forwardedFor;
  }
}

TEST(clientAddress, untrustedPeerCannotSpoofForwardedFor) {
  auto proxies = parseTrustedProxies("10.0.0.0/8");
  EXPECT_EQ(requestIP("127.0.0.1:1", "203.0.113.5", "", proxies), "127.0.0.1");
  EXPECT_EQ(requestIP("10.1.1.1:1", "203.0.113.5", "", proxies), "203.0.113.5");
}

}  // namespace
}  // namespace tesslin
