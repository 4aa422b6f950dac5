/*
 * Checks the rules that keep ssh connections away from metadata addresses, in the two stages a
 * target passes. sshTargetAllowed first compares the host as text with the block list and the
 * allow list, with no lookup. assertSSHHostNotMetadata then resolves the name and judges each
 * address through isForbiddenMetadataIP or isDeniedTargetIP, which unwrap IPv4 addresses embedded
 * in IPv6 with embeddedIPv4. A spelling that passes the text stage must therefore be caught by the
 * address stage, and several spellings appear in tests of both. Refusals are recognised by the
 * errSSHTargetNotAllowed value.
 */
#include "sshtarget/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshtarget/coroutine_runner.h"
#include "sshtarget/detail/policy.h"

namespace tesslin {
namespace {

using testing::ip;
using testing::runCoroutine;
using testing::scriptedResolver;

using hostList = std::vector<std::string>;

// Turns a verdict into a string so that one comparison covers both outcomes: "" means allowed, and
// anything else is the refusal text. User and port are fixed because these tests vary only the
// host and the list.
std::string refusalOf(std::string_view host, const hostList& allowedHosts) {
  status verdict = sshTargetAllowed("root", host, 22, allowedHosts);
  return verdict.ok() ? "" : verdict.err().message();
}

const std::string notAllowed = "ssh target is not allowed";
// Kept apart from notAllowed so that a test can tell which rule refused: the block list, or an
// allow list without a match.
const std::string notListed = "ssh target is not in TESSLIN_ALLOWED_HOSTS";

// Each blocked host also stands in the allow list, so a check that consulted the allow list first
// would let it through.
TEST(sshTargetAllowed, blockListWinsOverAllowListInAnySpelling) {
  const hostList allowed{"169.254.169.254", "fd00:ec2::254", "metadata.google.internal"};
  EXPECT_EQ(refusalOf("169.254.169.254", allowed), notAllowed);
  EXPECT_EQ(refusalOf("FD00:EC2::254", allowed), notAllowed);
  // Surrounding blanks and letter case must be normalised before the comparison, or this spelling
  // would slip past the block list.
  EXPECT_EQ(refusalOf(" Metadata.Google.Internal\t", allowed), notAllowed);
  for (std::string_view blocked : blockedMetadataHosts) {
    EXPECT_EQ(refusalOf(blocked, hostList{}), notAllowed) << blocked;
  }
  // The bytes c2 a0 are a no-break space in UTF-8. Trimming must remove it like the plain space,
  // which leaves an empty host with an error of its own.
  EXPECT_EQ(refusalOf(" \xc2\xa0", hostList{}), "missing ssh host");
}

TEST(sshTargetAllowed, otherSpellingsOfMetadataAddressesPassTheNameCheck) {
  // Only resolution can tell these apart; the name check compares texts.
  for (const char* host : {"fd00:0ec2::254", "169.254.10.20", "::ffff:169.254.169.254", "2852039166"}) {
    // 2852039166 is 0xa9fea9fe, the four bytes 169, 254, 169, 254 written as one number. An empty
    // refusal here is the intended limit of the text stage, not a verdict on the address.
    EXPECT_EQ(refusalOf(host, hostList{}), "") << host;
  }
}

// A leading "*." covers the bare domain and subdomains at any depth, but the match must begin at a
// dot: "a.example.com" passes and "xexample.com" does not. For the pattern "*." the remaining
// suffix is a lone dot, so "a." matches and "a" does not.
TEST(sshTargetAllowed, allowListMatchesWholeTextsAndLeadingWildcards) {
  struct row {
    std::vector<std::string> allowList;
    std::string host;
    bool allowed;
  };
  const row rows[] = {
      {{"*.example.com"}, "example.com", true},
      {{"*.example.com"}, "a.example.com", true},
      {{"*.example.com"}, "A.B.Example.COM", true},
      {{"*.example.com"}, "xexample.com", false},
      {{"*.example.com"}, "example.com.x", false},
      {{"  *.Example.COM "}, "a.example.com", true},
      {{"  Host.Example.COM "}, "HOST.example.com", true},
      {{"*."}, "a.", true},
      {{"*."}, "a", false},
      {{"a*.b"}, "ax.b", false},  // '*' is a wildcard only as the leading "*."
      {{"a*.b"}, "a*.b", true},
      {{"203.0.113.5"}, "203.0.113.6", false},
      {{"203.0.113.5"}, "::ffff:203.0.113.5", false},
      {{"", "other", "203.0.113.5"}, "203.0.113.5", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    // Expects notListed rather than just some refusal, so a row cannot pass because the block list
    // happened to fire.
    EXPECT_EQ(refusalOf(r.host, r.allowList), r.allowed ? "" : notListed);
  }
  // An empty allow list means no restriction, not that nothing is allowed.
  EXPECT_EQ(refusalOf("anything.example", hostList{}), "");
}

TEST(isForbiddenMetadataIP, coversLinkLocalIPv4AndTheMetadataAddressesInEverySpellingThatReachesThem) {
  struct row {
    const char* address;
    bool forbidden;
  };
  const row rows[] = {
      {"169.254.0.0", true},
      {"169.254.169.254", true},
      {"169.254.255.255", true},
      {"100.100.100.200", true},
      {"fd00:ec2::254", true},
      {"fd00:ec2:1::5", true},
      {"fd00:ec2:ffff:ffff::1", true},
      // IPv6 forms that reach an IPv4 address are judged by that address.
      {"::ffff:169.254.1.2", true},          // IPv4-mapped
      {"::a9fe:a9fe", true},                 // IPv4-compatible ::169.254.169.254
      {"::169.254.169.254", true},
      {"::100.100.100.200", true},
      {"64:ff9b::a9fe:a9fe", true},          // NAT64 well-known prefix
      {"64:ff9b::169.254.169.254", true},
      {"64:ff9b::6464:64c8", true},          // NAT64 of 100.100.100.200
      {"2002:a9fe:a9fe::", true},            // 6to4 of 169.254.169.254
      {"2002:a9fe:0101:1::5", true},         // 6to4 of 169.254.1.1, any subnet and host
      {"2002:6464:64c8::1", true},           // 6to4 of 100.100.100.200
      // Neighbours that stay allowed.
      {"169.255.0.1", false},
      {"169.253.255.255", false},
      {"168.254.0.1", false},
      {"100.100.100.201", false},
      {"100.100.100.199", false},
      {"fd00:ec3::1", false},
      {"fd00:ec1::1", false},
      {"::ffff:169.255.0.1", false},
      {"::a9ff:a9fe", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b:1::a9fe:a9fe", false},       // not the /96 well-known prefix
      {"2002:a9ff:a9fe::", false},
      {"2003:a9fe:a9fe::", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"::", false},
  };
  for (const row& r : rows) EXPECT_EQ(isForbiddenMetadataIP(ip(r.address)), r.forbidden) << r.address;
  // No address at all counts as not forbidden, so a caller must not read false as proof that a
  // lookup succeeded.
  EXPECT_FALSE(isForbiddenMetadataIP(std::nullopt));
}

TEST(embeddedIPv4, decodesEachFormThatReachesIPv4) {
  struct row {
    const char* v6;
    const char* v4;  // empty: none
  };
  const row rows[] = {
      {"::ffff:192.0.2.1", "192.0.2.1"}, {"::192.0.2.1", "192.0.2.1"},      {"64:ff9b::c000:201", "192.0.2.1"},
      {"2002:c000:201::", "192.0.2.1"},  {"2002:c000:201:5::9", "192.0.2.1"}, {"::1", ""},
      {"::", ""},                        {"2001:db8::c000:201", ""},         {"64:ff9b:0:0:1::c000:201", ""},
  };
  for (const row& r : rows) {
    auto inner = embeddedIPv4(boost::asio::ip::make_address_v6(r.v6));
    // An absent result is compared as "". The addresses ::1 and :: must give none although their
    // upper 96 bits are zero, as in the compatible form; otherwise loopback would be judged as
    // 0.0.0.1.
    EXPECT_EQ(inner ? inner->to_string() : "", r.v4) << r.v6;
  }
}

TEST(isDeniedTargetIP, refusesTheOperatorsNetworksAlsoThroughEmbeddedIPv4) {
  // 10.0.0.0/8, 192.0.2.7/32 and 2001:db8::/32, as start-up reads them.
  const std::vector<ipNetwork> denied = {
      {{10, 0, 0, 0}, {255, 0, 0, 0}},
      {{192, 0, 2, 7}, {255, 255, 255, 255}},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const char* refused : {"10.1.2.3", "::ffff:10.9.9.9", "64:ff9b::a01:203", "2002:a01:203::1", "192.0.2.7",
                              "2001:db8:5::1", "169.254.169.254"}) {
    EXPECT_TRUE(isDeniedTargetIP(ip(refused), denied)) << refused;
  }
  for (const char* allowed : {"11.0.0.1", "192.0.2.8", "2001:db9::1", "127.0.0.1", "::1"}) {
    EXPECT_FALSE(isDeniedTargetIP(ip(allowed), denied)) << allowed;
  }
  EXPECT_TRUE(isDeniedTargetIP(ip("100.100.100.200"), {})) << "the metadata addresses need no list";
}

TEST(assertSSHHostNotMetadata, refusesNamesThatResolveIntoDeniedNetworks) {
  const std::vector<ipNetwork> denied = {{{10, 0, 0, 0}, {255, 0, 0, 0}}};
  // The denied address comes second, so looking only at the first answer would let the name
  // through. The second resolver below returns just the harmless one.
  scriptedResolver inside{{std::vector{ip("192.0.2.7"), ip("10.20.30.40")}}};
  status verdict = runCoroutine(assertSSHHostNotMetadata("internal.example", inside.resolver(), denied));
  ASSERT_FALSE(verdict.ok());
  EXPECT_TRUE(verdict.err().is(errSSHTargetNotAllowed()));
  scriptedResolver outside{{std::vector{ip("192.0.2.7")}}};
  EXPECT_TRUE(runCoroutine(assertSSHHostNotMetadata("public.example", outside.resolver(), denied)).ok());
}

TEST(sshTargetAllowed, refusesTheAddedMetadataAddressByName) {
  EXPECT_EQ(refusalOf("100.100.100.200", hostList{"100.100.100.200"}), notAllowed);
}

TEST(errSSHTargetNotAllowed, isOneValueRecognisableThroughWrapping) {
  error wrapped = error::wrap("outer", error::wrap("dial tcp 169.254.169.254:22", errSSHTargetNotAllowed()));
  EXPECT_TRUE(wrapped.is(errSSHTargetNotAllowed()));
  EXPECT_EQ(errSSHTargetNotAllowed().message(), notAllowed);
  // The same text in a separate error does not match: recognition goes by the sentinel's identity,
  // which wrapping preserves, and not by the message.
  EXPECT_FALSE(error(notAllowed).is(errSSHTargetNotAllowed()));
}

TEST(assertSSHHostNotMetadata, refusesWhenAnyResolvedAddressIsForbidden) {
  scriptedResolver mixed{{std::vector{ip("192.0.2.7"), ip("::ffff:169.254.169.254")}}};
  status verdict = runCoroutine(assertSSHHostNotMetadata("sneaky.example", mixed.resolver()));
  ASSERT_FALSE(verdict.ok());
  EXPECT_TRUE(verdict.err().is(errSSHTargetNotAllowed()));

  scriptedResolver clean{{std::vector{ip("192.0.2.7"), ip("2001:db8::1")}}};
  EXPECT_TRUE(runCoroutine(assertSSHHostNotMetadata("fine.example", clean.resolver())).ok());
}

TEST(assertSSHHostNotMetadata, leavesFailedLookupsAndBlankHostsToTheDial) {
  scriptedResolver failing{{error("lookup nowhere.example: no such host")}};
  // A failed lookup counts as a pass here, because the dial does its own lookup and reports the
  // failure.
  EXPECT_TRUE(runCoroutine(assertSSHHostNotMetadata("nowhere.example", failing.resolver())).ok());
  EXPECT_TRUE(runCoroutine(assertSSHHostNotMetadata(" \t", failing.resolver())).ok());
  // Two checks but one lookup: the blank host returns before the resolver is asked.
  EXPECT_EQ(*failing.calls, 1);
}

TEST(assertSSHHostNotMetadata, systemResolverSeesThroughOtherSpellings) {
  // IP literals and the numeric forms getaddrinfo accepts; none of them needs a DNS query.
  for (const char* host : {"fd00:0ec2::254", "FD00:EC2:0:0:0:0:0:254", "169.254.10.20", "::ffff:169.254.169.254",
                           "2852039166", "169.254.43518"}) {
    // No resolver is passed, so the default one runs. In 169.254.43518 the last part fills two
    // bytes: 43518 = 169 * 256 + 254.
    status verdict = runCoroutine(assertSSHHostNotMetadata(host));
    ASSERT_FALSE(verdict.ok()) << host;
    EXPECT_TRUE(verdict.err().is(errSSHTargetNotAllowed())) << host;
  }
  EXPECT_TRUE(runCoroutine(assertSSHHostNotMetadata("127.0.0.1")).ok());
}

}  // namespace
}  // namespace tesslin
