#pragma once
// Which terminal session a WebSocket request is for, before its upgrade: what decides
// which process serves it while an older one drains.
#include <optional>
#include <string>
#include <string_view>

#include "server/appconfig.h"
#include "server/httpserver.h"

namespace tesslin {

// The route key of a terminal session: the 32-bit FNV-1a hash of its id (normalised), as
// 8 lower-case hexadecimal digits, which the page computes the same way. The page puts
// the key, not the id, into its WebSocket URL: URLs end up in access logs, and the id
// with a valid token re-attaches to the live session. Pure; any thread.
std::string sessionRouteKey(std::string_view sessionId);

// The value a WebSocket request routes on: the page's `route` query parameter, the route
// key of the terminal session it re-attaches to (the same value a multi-instance proxy
// hashes); empty when the request names none or not in that form.
std::string sessionRoutingValue(const httpRequest& request);

// The session a request asks for: the token's user and the session's route key.
struct sessionRoute {
  std::string owner;
  std::string routeKey;
};

// The route of a WebSocket request that names a session and carries a valid token for
// the client at `peerAddress`; nothing otherwise. Pure but for the clock; any thread.
std::optional<sessionRoute> sessionRouteOf(const httpRequest& request, std::string_view peerAddress,
                                           const appConfig& config);

}  // namespace tesslin
