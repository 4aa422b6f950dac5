#include "server/sessionroute.h"

#include "server/detail/access.h"
#include "server/detail/page.h"
#include "session/registry.h"

namespace tesslin {

std::string sessionRoutingValue(const httpRequest& request) {
  auto sid = firstQueryValue(request.target(), "sid");
  return sid ? normalizeTerminalSessionID(*sid) : std::string();
}

std::optional<sessionRoute> sessionRouteOf(const httpRequest& request, std::string_view peerAddress,
                                           const appConfig& config) {
  std::string value = sessionRoutingValue(request);
  if (value.empty()) return std::nullopt;
  auto access = checkAccess(request, peerAddress, {config.Secret, config.TrustedProxies});
  if (!access) return std::nullopt;
  return sessionRoute{access->Payload.UserID, std::move(value)};
}

}  // namespace tesslin
