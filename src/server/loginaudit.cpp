/*
 * Sorts the end of a login attempt into one outcome and reports it twice, as a count in the
 * metrics and as one audit line. The outcome is worked out once, so both reports agree. The
 * sorting relies partly on the wording of error texts, so rewording an error elsewhere can move it
 * to another outcome.
 */
#include "server/detail/loginaudit.h"

#include "base/audit.h"
#include "base/error.h"
#include "base/text.h"
#include "session/terminalsession.h"
#include "sshtarget/dialer.h"
#include "sshtarget/sshsession.h"

namespace tesslin {

// The first match wins, so the order decides when an error fits twice: an errIOTimeout error whose
// text starts with "dial tcp" gives timeout, not unreachable.
loginOutcome classifyLoginOutcome(const std::optional<error>& failure) {
  if (!failure) return loginOutcome::ok;
  // The texts looked for below must be written in lower case, since they are compared with the
  // lowered message.
  std::string lower = toLowerUnicode(failure->message());
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // The same texts by which the browser's explanation recognises the refusals.
  if (has("host key mismatch") || has("man-in-the-middle") || has("host key divergence") ||
      has("possible interception") || has("host key store unavailable") || has("host key store identifier")) {
    return loginOutcome::hostKeyRefused;
  }
  if (failure->is(errAuthenticationRefused()) || has("unable to authenticate") || has("no supported methods remain")) {
    return loginOutcome::authFailed;
  }
  if (failure->is(errIOTimeout())) return loginOutcome::timeout;
  // Only the start of the text counts: an error that mentions the dial after some prefix ends as
  // failed.
  if (lower.starts_with("dial tcp")) return loginOutcome::unreachable;
  return loginOutcome::failed;
}

void recordLoginAttempt(std::string_view owner, std::string_view user, std::string_view host, int port,
                        std::string_view clientAddress, std::string_view sessionId,
                        const std::optional<error>& failure, std::size_t roundsAnswered) {
  const loginOutcome outcome = classifyLoginOutcome(failure);
  serviceMetrics::count(metrics().logins, outcome);
  const std::string target = std::string(user) + "@" + dialAddress(host, port);
  const std::string rounds = std::to_string(roundsAnswered);
  if (!failure) {
    logAudit("login", {{"user", owner}, {"target", target}, {"client", clientAddress}, {"session", sessionId},
                       {"outcome", outcomeName(outcome)}, {"rounds", rounds}});
    return;
  }
  const std::string reason = sanitizeReason(failure);
  logAudit("login", {{"user", owner}, {"target", target}, {"client", clientAddress}, {"session", sessionId},
                     {"outcome", outcomeName(outcome)}, {"reason", reason}, {"rounds", rounds}});
}

}  // namespace tesslin
