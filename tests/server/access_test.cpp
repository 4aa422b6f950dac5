/*
 * Checks checkAccess with a table of requests. Tokens are minted with a chosen key, expiry, user
 * and address, placed in the query string and sent with the peer and forwarding headers of the
 * case. A refusal is judged by its exact reason, a grant by the user, the client address and,
 * where the case names one, the token handed back.
 */
#include "server/detail/access.h"

#include <gtest/gtest.h>

#include <chrono>

#include "server/clientaddr.h"

namespace tesslin {
namespace {

const std::string secret = "0123456789abcdef0123456789abcdef";

std::int64_t nowMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Default arguments are evaluated at each call, so a token made without an explicit expiry runs
// for 60 seconds from that call.
std::string tokenFor(const std::string& ip, std::int64_t expMS = nowMS() + 60000, const std::string& user = "42",
                     const std::string& key = secret) {
  return mintToken(key, tokenPayload{1, user, ip, expMS});
}

TEST(checkAccess, grantsOnlyAnUnexpiredTokenSignedForTheClientAddress) {
  const std::vector<ipNetwork> loopbackProxies = parseTrustedProxies("");
  const std::string valid = tokenFor("127.0.0.1");
  struct testCase {
    std::string name, target, peer, forwardedFor, realIP;
    std::string want;  // the reason, or "ok"
    std::string clientIP = {};
    std::string token = {};
  } cases[] = {
      {"missing", "/ws", "127.0.0.1:1", "", "", "invalid token format"},
      {"empty", "/?token=", "127.0.0.1:1", "", "", "invalid token format"},
      {"valid", "/?token=" + valid, "127.0.0.1:1", "", "", "ok", "127.0.0.1", valid},
      {"expired", "/?token=" + tokenFor("127.0.0.1", nowMS() - 1000), "127.0.0.1:1", "", "", "token expired"},
      {"wrong address", "/?token=" + tokenFor("192.0.2.1"), "127.0.0.1:1", "", "", "token ip binding mismatch"},
      {"other secret", "/?token=" + tokenFor("127.0.0.1", nowMS() + 60000, "42", std::string(32, 'x')),
       "127.0.0.1:1", "", "", "token signature mismatch"},
      {"no user", "/?token=" + tokenFor("127.0.0.1", nowMS() + 60000, ""), "127.0.0.1:1", "", "",
       "token has no user"},
      {"trusted proxy forwards", "/?token=" + tokenFor("203.0.113.5"), "127.0.0.1:1", "198.51.100.1, 203.0.113.5", "",
       "ok", "203.0.113.5"},
      {"trusted proxy real IP", "/?token=" + tokenFor("203.0.113.5"), "[::1]:1", "", "203.0.113.5", "ok",
       "203.0.113.5"},
      {"untrusted peer claims the address", "/?token=" + tokenFor("203.0.113.5"), "198.51.100.1:1", "203.0.113.5",
       "203.0.113.5", "token ip binding mismatch"},
      {"trimmed and decoded", "/p?x=1&token=%20" + valid + "+%0A&token=bogus", "127.0.0.1:1", "", "", "ok",
       "127.0.0.1", valid},
      {"only the first parameter", "/?token=bogus&token=" + valid, "127.0.0.1:1", "", "", "invalid token format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpRequest request{http::verb::get, c.target, 11};
    if (!c.forwardedFor.empty()) request.set("X-Forwarded-For", c.forwardedFor);
    if (!c.realIP.empty()) request.set("X-Real-IP", c.realIP);
    auto access = checkAccess(request, c.peer, {secret, loopbackProxies});
    if (c.want != "ok") {
      ASSERT_FALSE(access);
      EXPECT_EQ(access.err().message(), c.want);
      continue;
    }
    ASSERT_TRUE(access) << access.err().message();
    EXPECT_EQ(access->Payload.UserID, "42");
    EXPECT_EQ(access->ClientIP, c.clientIP);
    // In the "trimmed and decoded" case this must be the bare token, without the encoded blanks
    // and line feed around it.
    if (!c.token.empty()) {
      EXPECT_EQ(access->Token, c.token);
    }
  }
}

}  // namespace
}  // namespace tesslin
