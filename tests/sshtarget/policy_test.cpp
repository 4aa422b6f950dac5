#include "sshtarget/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshtarget/coroutine_runner.h"

namespace tesslin {
namespace {

using testing::ip;
using testing::runCoroutine;
using testing::scriptedResolver;

appConfig withAllowList(std::vector<std::string> entries) {
  appConfig config;
  config.AllowedHosts = std::move(entries);
  return config;
}

std::string refusalOf(std::string_view host, const appConfig& config) {
  status verdict = sshTargetAllowed("root", host, 22, config);
  return verdict.ok() ? "" : verdict.err().message();
}

const std::string notAllowed = "ssh target is not allowed";
const std::string notListed = "ssh target is not in TESSLIN_ALLOWED_HOSTS";

TEST(sshTargetAllowed, blockListWinsOverAllowListInAnySpelling) {
  appConfig config = withAllowList({"169.254.169.254", "fd00:ec2::254", "metadata.google.internal"});
  EXPECT_EQ(refusalOf("169.254.169.254", config), notAllowed);
  EXPECT_EQ(refusalOf("FD00:EC2::254", config), notAllowed);
  EXPECT_EQ(refusalOf(" Metadata.Google.Internal\t", config), notAllowed);
  for (std::string_view blocked : blockedMetadataHosts) {
    EXPECT_EQ(refusalOf(blocked, appConfig{}), notAllowed) << blocked;
  }
  EXPECT_EQ(refusalOf(" \xc2\xa0", appConfig{}), "missing ssh host");
}

TEST(sshTargetAllowed, otherSpellingsOfMetadataAddressesPassTheNameCheck) {
  // Only resolution can tell these apart; the name check compares texts.
  for (const char* host : {"fd00:0ec2::254", "169.254.10.20", "::ffff:169.254.169.254", "2852039166"}) {
    EXPECT_EQ(refusalOf(host, appConfig{}), "") << host;
  }
}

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
    EXPECT_EQ(refusalOf(r.host, withAllowList(r.allowList)), r.allowed ? "" : notListed);
  }
  EXPECT_EQ(refusalOf("anything.example", appConfig{}), "");
}

TEST(isForbiddenMetadataIP, coversLinkLocalIPv4AndTheMetadataIPv6Prefix) {
  for (const char* forbidden : {"169.254.0.0", "169.254.169.254", "169.254.255.255", "::ffff:169.254.1.2",
                                "fd00:ec2::254", "fd00:ec2:1::5", "fd00:ec2:ffff:ffff::1"}) {
    EXPECT_TRUE(isForbiddenMetadataIP(ip(forbidden))) << forbidden;
  }
  for (const char* allowed : {"169.255.0.1", "169.253.255.255", "168.254.0.1", "fd00:ec3::1", "fd00:ec1::1",
                              "::a9fe:a9fe", "::ffff:169.255.0.1", "127.0.0.1", "::1"}) {
    EXPECT_FALSE(isForbiddenMetadataIP(ip(allowed))) << allowed;
  }
  EXPECT_FALSE(isForbiddenMetadataIP(std::nullopt));
}

TEST(errSSHTargetNotAllowed, isOneValueRecognisableThroughWrapping) {
  error wrapped = error::wrap("outer", error::wrap("dial tcp 169.254.169.254:22", errSSHTargetNotAllowed()));
  EXPECT_TRUE(wrapped.is(errSSHTargetNotAllowed()));
  EXPECT_EQ(errSSHTargetNotAllowed().message(), notAllowed);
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
  EXPECT_TRUE(runCoroutine(assertSSHHostNotMetadata("nowhere.example", failing.resolver())).ok());
  EXPECT_TRUE(runCoroutine(assertSSHHostNotMetadata(" \t", failing.resolver())).ok());
  EXPECT_EQ(*failing.calls, 1);
}

TEST(assertSSHHostNotMetadata, systemResolverSeesThroughOtherSpellings) {
  // IP literals and the numeric forms getaddrinfo accepts; none of them needs a DNS query.
  for (const char* host : {"fd00:0ec2::254", "FD00:EC2:0:0:0:0:0:254", "169.254.10.20", "::ffff:169.254.169.254",
                           "2852039166", "169.254.43518"}) {
    status verdict = runCoroutine(assertSSHHostNotMetadata(host));
    ASSERT_FALSE(verdict.ok()) << host;
    EXPECT_TRUE(verdict.err().is(errSSHTargetNotAllowed())) << host;
  }
  EXPECT_TRUE(runCoroutine(assertSSHHostNotMetadata("127.0.0.1")).ok());
}

}  // namespace
}  // namespace tesslin
