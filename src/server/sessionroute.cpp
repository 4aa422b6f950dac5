/*
 * Computes the route key of a terminal session and reads one back from a request, adding the
 * token's user once the access check has passed.
 */
#include "server/sessionroute.h"

#include <cstdint>
#include <cstdio>

#include "server/detail/access.h"
#include "server/detail/page.h"
#include "session/registry.h"

namespace tesslin {

std::string sessionRouteKey(std::string_view sessionId) {
  std::uint32_t hash = 0x811c9dc5u;
  // The bytes are unsigned so that values above 127 are not sign-extended, and the product wraps
  // at 32 bits. An id that normalises to nothing gives "811c9dc5".
  for (unsigned char byte : normalizeTerminalSessionID(sessionId)) hash = (hash ^ byte) * 0x01000193u;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

std::string sessionRoutingValue(const httpRequest& request) {
  auto key = firstQueryValue(request.target(), "route");
  // Upper-case digits are refused, not folded, since sessionRouteKey writes lower case only.
  if (!key || key->size() != 8 || key->find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return *key;
}

std::optional<sessionRoute> sessionRouteOf(const httpRequest& request, std::string_view peerAddress,
                                           const appConfig& config) {
  std::string value = sessionRoutingValue(request);
  // The form is checked before the token, so a request without a usable key costs no signature
  // check.
  if (value.empty()) return std::nullopt;
  auto access = checkAccess(request, peerAddress, {config.Secret, config.TrustedProxies});
  if (!access) return std::nullopt;
  return sessionRoute{access->Payload.UserID, std::move(value)};
}

}  // namespace tesslin
