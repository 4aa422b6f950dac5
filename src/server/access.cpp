#include "server/detail/access.h"

#include "base/log.h"
#include "base/text.h"
#include "server/detail/clientaddr.h"
#include "server/detail/page.h"
#include "server/detail/token.h"

namespace tesslin {

result<grantedAccess> checkAccess(const httpRequest& request, std::string_view peerAddress,
                                  const accessPolicy& policy) {
  grantedAccess access;
  access.Token = std::string(trimSpace(firstQueryValue(request.target(), "token").value_or("")));
  access.ClientIP =
      requestIP(peerAddress, request["X-Forwarded-For"], request["X-Real-IP"], policy.TrustedProxies);
  auto payload = verifyToken(policy.Secret, access.Token, access.ClientIP);
  if (!payload) return payload.err();
  access.Payload = std::move(*payload);
  return access;
}

void logTokenReject(std::string_view endpoint, std::string_view reason, std::size_t linesPerSecond) {
  // Never destroyed: the log's writer keeps its address.
  static logThrottle* rejects = new logThrottle("token reject", "token.rejected_not_logged");
  if (!rejects->admit(linesPerSecond)) return;
  logEvent(logLevel::warning, "token.rejected", std::string(endpoint) + " token reject: " + std::string(reason),
           {{"endpoint", endpoint}, {"reason", reason}});
}

}  // namespace tesslin
