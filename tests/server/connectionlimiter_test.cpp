#include "server/detail/connectionlimiter.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesslin {
namespace {

namespace asio = boost::asio;
using admission = connectionLimiter::admission;

TEST(clientAddressGroup, ipv4AloneAndIPv6ByItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [address, group] : cases) {
    EXPECT_EQ(clientAddressGroup(asio::ip::make_address(address)), group) << address;
  }
}

// Connections admitted by name, and which of them have been told to end.
struct limiterFixture : ::testing::Test {
  asio::io_context io;
  // Outlives the tickets, which give their places back to it.
  std::unique_ptr<connectionLimiter> limiter;
  // A list: tickets are not assignable.
  std::list<std::pair<std::string, connectionLimiter::ticket>> held;

  connectionLimiter::ticket& ticketOf(const std::string& name) {
    for (auto& [heldName, ticket] : held) {
      if (heldName == name) return ticket;
    }
    throw std::logic_error("no connection " + name);
  }

  void make(std::size_t total, std::size_t perClient, std::size_t reserve,
            std::function<bool(const asio::ip::address&)> uncapped = nullptr) {
    limiter = std::make_unique<connectionLimiter>(total, perClient, reserve, std::move(uncapped));
  }
  admission admit(const std::string& name, const char* address) {
    auto ticket = limiter->admit(asio::ip::make_address(address), io.get_executor());
    const admission kind = ticket.kind();
    if (kind != admission::refused) held.emplace_back(name, std::move(ticket));
    return kind;
  }
  std::vector<std::string> evicted() {
    io.restart();
    io.poll();
    std::vector<std::string> names;
    for (const auto& [name, ticket] : held) {
      if (ticket.target().evicted) names.push_back(name);
    }
    return names;
  }
};

// With every place taken, a newcomer takes the place of the oldest waiting connection
// of the client that has the most of them; between clients with as many, the oldest
// waiting connection of all goes, as it did before anybody crowded.
TEST_F(limiterFixture, aCrowdGivesItsOwnPlacesAwayBeforeALoneClientDoes) {
  make(4, 0, 0);
  ASSERT_EQ(admit("lone", "198.51.100.1"), admission::normal);
  for (const char* name : {"crowd-1", "crowd-2", "crowd-3"}) ASSERT_EQ(admit(name, "192.0.2.1"), admission::normal);

  EXPECT_EQ(admit("new-1", "203.0.113.1"), admission::normal);
  EXPECT_EQ(evicted(), (std::vector<std::string>{"crowd-1"}));
  EXPECT_EQ(admit("new-2", "203.0.113.2"), admission::normal);
  EXPECT_EQ(evicted(), (std::vector<std::string>{"crowd-1", "crowd-2"}));
  // One waiting connection each now: the oldest goes first.
  EXPECT_EQ(admit("new-3", "203.0.113.3"), admission::normal);
  EXPECT_EQ(evicted(), (std::vector<std::string>{"lone", "crowd-1", "crowd-2"}));
  EXPECT_EQ(admit("new-4", "203.0.113.4"), admission::normal);
  EXPECT_EQ(evicted(), (std::vector<std::string>{"lone", "crowd-1", "crowd-2", "crowd-3"}));
}

// A connection that has its header keeps its place, however many its client has; with
// none waiting, the newcomer is refused. One that waits again (kept alive between
// requests) counts from then.
TEST_F(limiterFixture, connectionsPastTheirHeaderKeepTheirPlaces) {
  make(3, 0, 1);
  for (const char* name : {"busy-1", "busy-2"}) {
    ASSERT_EQ(admit(name, "192.0.2.1"), admission::normal);
    ASSERT_TRUE(held.back().second.stopWaiting());
  }
  ASSERT_EQ(admit("lone", "198.51.100.1"), admission::normal);
  ASSERT_EQ(admit("reserve", "198.51.100.2"), admission::reserve);

  EXPECT_EQ(admit("new-1", "203.0.113.1"), admission::normal) << "takes the lone client's kind of place";
  EXPECT_EQ(admit("new-2", "203.0.113.2"), admission::reserve);
  EXPECT_EQ(evicted(), (std::vector<std::string>{"lone", "reserve"}));
  EXPECT_FALSE(ticketOf("lone").stopWaiting()) << "an evicted connection ends instead of serving its header";

  for (auto& [name, ticket] : held) {
    if (name.starts_with("new")) {
      ASSERT_TRUE(ticket.stopWaiting());
    }
  }
  EXPECT_EQ(admit("refused", "203.0.113.3"), admission::refused);
  ASSERT_TRUE(ticketOf("busy-1").startWaiting());  // between two requests
  EXPECT_EQ(admit("new-3", "203.0.113.3"), admission::normal);
  EXPECT_EQ(evicted(), (std::vector<std::string>{"busy-1", "lone", "reserve"}));
}

// The cap per client counts an IPv6 /64 as one client; an uncapped peer (a reverse
// proxy) has none, and a place given back is free again.
TEST_F(limiterFixture, theCapPerClientCountsASlash64AsOneClient) {
  make(100, 2, 0, [](const asio::ip::address& a) { return a.to_string() == "::1"; });
  EXPECT_EQ(admit("a", "2001:db8:0:7::1"), admission::normal);
  EXPECT_EQ(admit("b", "2001:db8:0:7:abcd::2"), admission::normal);
  EXPECT_EQ(admit("c", "2001:db8:0:7::3"), admission::refused);
  EXPECT_EQ(admit("other /64", "2001:db8:0:8::1"), admission::normal);
  for (const char* name : {"proxy-1", "proxy-2", "proxy-3"}) EXPECT_EQ(admit(name, "::1"), admission::normal);
  EXPECT_EQ(admit("mapped", "::ffff:192.0.2.9"), admission::normal);
  EXPECT_EQ(admit("v4", "192.0.2.9"), admission::normal);
  EXPECT_EQ(admit("v4 again", "192.0.2.9"), admission::refused) << "a mapped address is the IPv4 address";

  held.erase(held.begin());  // "a" closes
  EXPECT_EQ(admit("c", "2001:db8:0:7::3"), admission::normal);
}

}  // namespace
}  // namespace tesslin
