#pragma once
// The one access check of the page and the WebSocket: a signed, unexpired token bound to
// the address of the browser that presents it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipnetwork.h"
#include "server/httpserver.h"
#include "server/token.h"

namespace tesslin {

// What a request must show: a token signed with `Secret`, bound to the client address
// that `TrustedProxies` lets the forwarding headers tell. Refers to values held elsewhere
// (the service configuration) and must not outlive them.
struct accessPolicy {
  std::string_view Secret;
  const std::vector<ipNetwork>& TrustedProxies;
};

// A request that passed the check.
struct grantedAccess {
  std::string Token;     // the first `token` query parameter, trimmed
  std::string ClientIP;  // the client's address (requestIP)
  tokenPayload Payload;  // the verified content; Payload.UserID owns what the request opens
};

// Checks the first `token` query parameter of `request` (trimmed) against the policy's
// secret, the current time and the client's address, worked out from `peerAddress`
// ("host:port" of the TCP peer) and the forwarding headers a trusted proxy sent. Fails
// with verifyToken's reason, which belongs in the log only. Pure but for the clock; any
// thread.
result<grantedAccess> checkAccess(const httpRequest& request, std::string_view peerAddress,
                                  const accessPolicy& policy);

// Logs one refused token at `endpoint` ("index" or "ws") with the verifier's reason, as
// "<endpoint> token reject: <reason>" (event token.rejected). Anybody can send refused
// tokens as fast as the network carries them, so both endpoints share one budget of
// `linesPerSecond` lines a second (0: every refusal is logged), and the rest of each
// second is counted in one line ("token reject: N more in the same second, not
// logged"). Any thread.
void logTokenReject(std::string_view endpoint, std::string_view reason, std::size_t linesPerSecond);

}  // namespace tesslin
