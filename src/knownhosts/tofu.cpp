#include "knownhosts/tofu.h"

#include "base/audit.h"
#include "base/crypto.h"
#include "base/metrics.h"
#include "base/text.h"
#include "knownhosts/caps.h"
#include "knownhosts/store.h"

#include <algorithm>
#include <utility>

namespace tesslin {

std::mutex knownHostsMu;

namespace {

std::string normalizeHost(std::string_view host) { return toLowerUnicode(trimSpace(host)); }

// The decision, with the host and fingerprint it was made on, for the count and the audit line.
struct hostKeyDecision {
  hostKeyOutcome outcome = hostKeyOutcome::storeUnavailable;
  std::string host;
  std::string fingerprint;
};

status checkHostKey(const std::string& owner, const std::string& storePath, bool confirmed,
                    std::string_view hostName, std::string_view remoteAddress, std::string_view keyType,
                    std::string_view keyBlob, hostKeyDecision& decision) {
  std::string host = normalizeHost(hostName);
  if (host.empty()) host = normalizeHost(remoteAddress);
  std::string fingerprint = hostKeyFingerprint(keyType, keyBlob);
  decision.host = host;
  decision.fingerprint = fingerprint;
  std::string pinKey = userHostKey(owner, host);
  if (pinKey.size() > maxUserHostKeyLen) {
    decision.outcome = hostKeyOutcome::tooLong;
    return error("host key store identifier for " + quoteText(host) + " is too long (" +
                 std::to_string(pinKey.size()) + " bytes, max " + std::to_string(maxUserHostKeyLen) +
                 "); refusing an unverifiable host");
  }

  std::lock_guard lock(knownHostsMu);
  knownHostsStore& cached = cachedKnownHosts(storePath);

  if (auto pinned = cached.Pins.find(pinKey); pinned != cached.Pins.end()) {
    decision.outcome = hostKeyOutcome::matched;
    if (constantTimeEqual(pinned->second, fingerprint)) return {};
    decision.outcome = hostKeyOutcome::mismatch;
    return error("host key mismatch for " + host + ": possible man-in-the-middle attack (pinned " +
                 pinned->second + ", got " + fingerprint + ")");
  }

  bool hostKnowsKey = false;
  bool hostHasKeys = false;
  if (auto shown = cached.Global.find(host); shown != cached.Global.end()) {
    hostHasKeys = !shown->second.empty();
    hostKnowsKey = std::find(shown->second.begin(), shown->second.end(), fingerprint) != shown->second.end();
  }
  // A newcomer meeting a key the host never showed anybody may be facing an interception.
  if (hostHasKeys && !hostKnowsKey && !confirmed) {
    decision.outcome = hostKeyOutcome::divergence;
    return error("host key divergence for " + host +
                 ": this host previously presented a different key to another user (got " + fingerprint +
                 ") - possible interception; explicit confirmation required");
  }

  // Record on a private copy so that a failed save leaves the cached store as it was:
  // accepting and pinning are one step.
  knownHostsStore updated = cloneKnownHostsStore(cached);
  recordPin(updated, owner, pinKey, fingerprint);
  if (!hostKnowsKey) recordGlobalFingerprint(updated, host, fingerprint, owner);
  auto written = saveKnownHosts(storePath, updated);
  if (!written) return error::wrap("host key store unavailable", written.err());
  cached = std::move(updated);
  snapshotKnownHostsStat(storePath, *written);
  decision.outcome = hostKeyOutcome::pinned;
  return {};
}

}  // namespace

hostKeyCheck tofuHostKeyCallback(std::string owner, std::string storePath, bool confirmed) {
  return [owner = std::move(owner), storePath = std::move(storePath), confirmed](
             std::string_view hostName, std::string_view remoteAddress, std::string_view keyType,
             std::string_view keyBlob) -> status {
    hostKeyDecision decision;
    status verdict = checkHostKey(owner, storePath, confirmed, hostName, remoteAddress, keyType, keyBlob, decision);
    serviceMetrics::count(metrics().hostKeyChecks, decision.outcome);
    if (verdict) {
      logAudit("host-key", {{"user", owner}, {"host", decision.host}, {"decision", outcomeName(decision.outcome)},
                            {"fingerprint", decision.fingerprint}});
    } else {
      logAudit("host-key", {{"user", owner}, {"host", decision.host}, {"decision", "refused"},
                            {"why", outcomeName(decision.outcome)}, {"reason", verdict.err().message()}});
    }
    return verdict;
  };
}

std::string hostKeyFingerprint(std::string_view keyType, std::string_view keyBlob) {
  std::string fingerprint(keyType);
  fingerprint.append(":SHA256:");
  fingerprint.append(base64Encode(sha256(keyBlob)));
  return fingerprint;
}

std::string normalizeOwner(std::string_view owner) {
  std::string normalized(trimSpace(owner));
  std::erase(normalized, '\0');
  return normalized;
}

std::string userHostKey(std::string_view owner, std::string_view host) {
  std::string key = normalizeOwner(owner);
  key.push_back('\0');
  key.append(normalizeHost(host));
  return key;
}

std::string_view pinOwner(std::string_view pinKey) {
  size_t nul = pinKey.find('\0');
  if (nul == std::string_view::npos) return {};
  return pinKey.substr(0, nul);
}

}  // namespace tesslin
