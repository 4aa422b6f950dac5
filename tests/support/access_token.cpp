/*
 * Builds a token payload whose expiry is counted from the system clock, then signs it through
 * mintToken with the caller's secret.
 */
#include "support/access_token.h"

#include <utility>

namespace tesslin::testing {

tokenPayload accessTokenPayload(std::string user, std::string ip, std::chrono::milliseconds validFor) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // ExpMS is epoch milliseconds: now 1,000,000 plus ten minutes gives 1,600,000.
  return tokenPayload{.Version = 1, .UserID = std::move(user), .IP = std::move(ip), .ExpMS = (now + validFor).count()};
}

std::string accessToken(std::string_view secret, std::string user, std::string ip, std::chrono::milliseconds validFor) {
  return mintToken(secret, accessTokenPayload(std::move(user), std::move(ip), validFor));
}

}  // namespace tesslin::testing
