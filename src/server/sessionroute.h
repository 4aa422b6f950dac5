#pragma once
// Which terminal session a WebSocket request is for, before its upgrade: what decides
// which process serves it while an older one drains.
#include <optional>
#include <string>
#include <string_view>

#include "server/appconfig.h"
#include "server/httpserver.h"

namespace tesslin {

// The value a WebSocket request routes on: the page's `sid` query parameter, which names
// the terminal session it re-attaches to (the same value a multi-instance proxy hashes),
// normalised like a session id; empty when the request names none.
std::string sessionRoutingValue(const httpRequest& request);

// The session a request asks for: the token's user and the routing value.
struct sessionRoute {
  std::string owner;
  std::string sessionId;
};

// The route of a WebSocket request that names a session and carries a valid token for
// the client at `peerAddress`; nothing otherwise. Pure but for the clock; any thread.
std::optional<sessionRoute> sessionRouteOf(const httpRequest& request, std::string_view peerAddress,
                                           const appConfig& config);

}  // namespace tesslin
