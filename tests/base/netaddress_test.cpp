/*
 * Checks address handling through two tables, one for splitting host and port and one for parsing
 * bare IP addresses, and then the functions that turn parsed addresses back into text or bytes. An
 * empty expected string chooses the branch in both: an empty failure marks a row that must split,
 * an empty want marks a row that must be refused.
 */
#include "base/netaddress.h"

#include <gtest/gtest.h>

namespace tesslin {
namespace {

TEST(netAddress, hostAndPortSplitOnlyInTheirOneForm) {
  struct testCase {
    std::string_view address;
    std::string_view host, port, failure;
  } cases[] = {
      {"h:22", "h", "22", ""},
      {":80", "", "80", ""},
      {"h:", "h", "", ""},
      {"[::1]:22", "::1", "22", ""},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", ""},
      {"h", "", "", "address h: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:22", "", "", "address [::1]x:22: missing port in address"},
      {"[::1:22", "", "", "address [::1:22: missing ']' in address"},
      {"[::1]:22:23", "", "", "address [::1]:22:23: too many colons in address"},
      {"2001:db8::1:22", "", "", "address 2001:db8::1:22: too many colons in address"},
      {"[a[b]:22", "", "", "address [a[b]:22: unexpected '[' in address"},
      {"a]:22", "", "", "address a]:22: unexpected ']' in address"},
      {"[a]:2]2", "", "", "address [a]:2]2: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.address);
    if (!c.failure.empty()) {
      ASSERT_FALSE(split) << c.address;
      EXPECT_EQ(split.err().message(), c.failure);
      continue;
    }
    ASSERT_TRUE(split) << c.address << ": " << split.err().message();
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
    // The split drops the brackets, so joining has to restore them from the host alone: "::1" and
    // "22" give "[::1]:22", while "h" and "22" stay "h:22".
    EXPECT_EQ(joinHostPort(split->host, split->port), c.address) << "joined again";
  }
  EXPECT_EQ(endpointText({boost::asio::ip::make_address("::1"), 8080}), "[::1]:8080");
  EXPECT_EQ(endpointText({boost::asio::ip::make_address("10.0.0.1"), 22}), "10.0.0.1:22");
}

TEST(netAddress, onlyBareAddressesParse) {
  using namespace std::string_literals;
  struct testCase {
    std::string text;
    std::string want;  // the address as Asio writes it; empty: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // IPv4-mapped stays IPv6
      {"::192.0.2.1", "::192.0.2.1"},
      {"", ""},
      {"192.0.2.01", ""},  // leading zeros
      {"010.0.0.1", ""},
      {"::ffff:192.0.2.01", ""},
      {"192.0.2", ""},
      {"192.0.2.256", ""},
      {"0x7f.0.0.1", ""},
      {"fe80::1%eth0", ""},  // a zone names an interface
      {"fe80::1%1", ""},
      {"[::1]", ""},
      {"192.0.2.1:80", ""},
      {" 192.0.2.1", ""},
      {"192.0.2.1 ", ""},
      {"192.0.2.1\0junk"s, ""},
      {"::1\0"s, ""},
      {"localhost", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseIPAddress(c.text);
    EXPECT_EQ(parsed ? parsed->to_string() : "", c.want) << c.text;
  }
  EXPECT_EQ(ipAddressBytes(*parseIPAddress("192.0.2.1")), (std::vector<std::uint8_t>{192, 0, 2, 1}));
  // A mapped address keeps all 16 bytes instead of shrinking to the four of its IPv4 part.
  EXPECT_EQ(ipAddressBytes(*parseIPAddress("::ffff:192.0.2.1")).size(), 16u);
}

}  // namespace
}  // namespace tesslin
