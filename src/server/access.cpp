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

void logTokenReject(std::string_view text, std::size_t linesPerSecond) {
  // Never destroyed: the log's writer keeps its address.
  static logThrottle* rejects = new logThrottle("token reject");
  rejects->log(text, linesPerSecond);
}

}  // namespace tesslin
