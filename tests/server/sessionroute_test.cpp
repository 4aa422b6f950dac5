#include "server/sessionroute.h"

#include <gtest/gtest.h>

#include <string>

namespace tesslin {
namespace {

// The page computes the same key (src/web/page/boot.js, routeKey, whose unit test holds
// the same values): FNV-1a 32-bit of the id as the registry keeps it.
TEST(sessionRoute, theRouteKeyIsFNV1aOfTheIdAsThePageComputesIt) {
  EXPECT_EQ(sessionRouteKey("tab-12345678"), "1046b163");
  EXPECT_EQ(sessionRouteKey("123e4567-e89b-42d3-a456-426614174000"), "328d1d02");
  EXPECT_EQ(sessionRouteKey(" tab-12345678 "), "1046b163") << "trimmed, as the registry keeps it";
  EXPECT_NE(sessionRouteKey("123e4567-e89b-42d3-a456-426614174001"), "328d1d02");
}

// Only the page's `route` parameter routes, and only in its own form; the session id
// itself is never read from the URL.
TEST(sessionRoute, theRoutingValueIsTheRouteParameterOrNothing) {
  struct testCase {
    std::string target, want;
  } cases[] = {
      {"/ws?token=t&route=bf9cf968", "bf9cf968"},
      {"/ws?route=bf9cf968&token=t", "bf9cf968"},
      {"/ws?token=t&sid=foobar", ""},
      {"/ws?route=BF9CF968", ""},
      {"/ws?route=bf9cf96", ""},
      {"/ws?route=bf9cf968a", ""},
      {"/ws?route=xyzxyzxy", ""},
      {"/ws", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionRoutingValue(httpRequest(http::verb::get, c.target, 11)), c.want) << c.target;
  }
}

}  // namespace
}  // namespace tesslin
