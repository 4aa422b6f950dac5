#include "knownhosts/tofu.h"

#include "base/audit.h"
#include "base/crypto.h"
#include "base/filelock.h"
#include "base/metrics.h"
#include "base/text.h"
#include "knownhosts/detail/caps.h"
#include "knownhosts/detail/pinkey.h"
#include "knownhosts/detail/tofu.h"
#include "knownhosts/storefile.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tesslin {

namespace {

// What the store says about one presented key.
struct verdict {
  enum class kind { accept, refuse, record };
  kind outcome = kind::refuse;
  std::optional<error> refusal;
  // Why: matched, mismatch or divergence; pinned once a record has been saved.
  hostKeyOutcome why = hostKeyOutcome::storeUnavailable;
  // For record: the host's list lacks the key.
  bool newForHost = false;
};

verdict judge(const knownHostsStore& store, const std::string& pinKey, const std::string& host,
              const std::string& fingerprint, bool confirmed) {
  if (auto pinned = store.Pins.find(pinKey); pinned != store.Pins.end()) {
    if (constantTimeEqual(pinned->second, fingerprint)) {
      return {verdict::kind::accept, std::nullopt, hostKeyOutcome::matched, false};
    }
    return {verdict::kind::refuse,
            error("host key mismatch for " + host + ": possible man-in-the-middle attack (pinned " + pinned->second +
                  ", got " + fingerprint + ")"),
            hostKeyOutcome::mismatch, false};
  }
  bool hostKnowsKey = false;
  bool hostHasKeys = false;
  if (auto shown = store.Global.find(host); shown != store.Global.end()) {
    hostHasKeys = !shown->second.empty();
    hostKnowsKey = std::find(shown->second.begin(), shown->second.end(), fingerprint) != shown->second.end();
  }
  // A newcomer meeting a key the host never showed anybody may be facing an interception.
  if (hostHasKeys && !hostKnowsKey && !confirmed) {
    return {verdict::kind::refuse,
            error("host key divergence for " + host +
                  ": this host previously presented a different key to another user (got " + fingerprint +
                  ") - possible interception; explicit confirmation required"),
            hostKeyOutcome::divergence, false};
  }
  return {verdict::kind::record, std::nullopt, hostKeyOutcome::pinned, !hostKnowsKey};
}

status finish(const verdict& v) {
  if (v.outcome == verdict::kind::refuse) return *v.refusal;
  return {};
}

// The decision, with the host and fingerprint it was made on, for the count and the audit line.
struct hostKeyDecision {
  hostKeyOutcome outcome = hostKeyOutcome::storeUnavailable;
  std::string host;
  std::string fingerprint;
};

status checkHostKey(const std::string& owner, const std::string& storePath, bool confirmed,
                    std::chrono::milliseconds lockWait, std::string_view hostName, std::string_view remoteAddress,
                    std::string_view keyType, std::string_view keyBlob, hostKeyDecision& decision) {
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

  knownHostsFile& file = knownHostsFile::at(storePath);
  // Most checks meet a pinned key: answered from the cache, without the cross-process lock.
  verdict v;
  if (auto read = file.read([&](const knownHostsStore& store) { v = judge(store, pinKey, host, fingerprint, confirmed); });
      !read) {
    return error::wrap("host key store unavailable", read.err());
  }
  if (v.outcome != verdict::kind::record) {
    decision.outcome = v.why;
    return finish(v);
  }

  // Accepting and pinning are one step: judged again on what the file holds under the
  // lock (another process may have pinned meanwhile), recorded and saved, or refused.
  auto updated = file.update(
      [&](knownHostsStore& store) {
        v = judge(store, pinKey, host, fingerprint, confirmed);
        if (v.outcome != verdict::kind::record) return false;
        recordPin(store, owner, pinKey, fingerprint);
        if (v.newForHost) recordGlobalFingerprint(store, host, fingerprint, owner);
        return true;
      },
      lockWait);
  if (!updated) return error::wrap("host key store unavailable", updated.err());
  decision.outcome = v.why;
  return finish(v);
}

}  // namespace

const error& errHostKeyStoreBusy() {
  static const error busy("host key store busy");
  return busy;
}

hostKeyCheck tofuHostKeyCallback(std::string owner, std::string storePath, bool confirmed,
                                 storeLockWaiting waiting, std::chrono::milliseconds lockWait) {
  using clock = std::chrono::steady_clock;
  // Since this check found the lock held, when it was asked again: the first time, and the
  // last time the store file had changed meanwhile (holders that save are a queue, not a
  // lock that is never let go), with the file as it was then.
  struct busyWait {
    std::mutex mu;
    std::optional<clock::time_point> first;
    clock::time_point since;
    trustedFileIdentity seen;
  };
  auto busy = std::make_shared<busyWait>();
  const bool byCaller = waiting == storeLockWaiting::byCaller;
  return [owner = std::move(owner), storePath = std::move(storePath), confirmed, lockWait, byCaller, busy](
             std::string_view hostName, std::string_view remoteAddress, std::string_view keyType,
             std::string_view keyBlob) -> result<hostKeyAcceptance> {
    hostKeyDecision decision;
    // Waiting by the caller: one try for the lock each time.
    status verdict = checkHostKey(owner, storePath, confirmed, byCaller ? std::chrono::milliseconds(0) : lockWait,
                                  hostName, remoteAddress, keyType, keyBlob, decision);
    if (byCaller && !verdict && verdict.err().is(errLockHeld())) {
      auto identity = knownHostsFile::at(storePath).identityNow();
      const auto now = clock::now();
      std::lock_guard lock(busy->mu);
      if (!busy->first) {
        busy->first = busy->since = now;
        if (identity) busy->seen = *identity;
      } else if (identity && *identity != busy->seen && now - *busy->first < storeLockWaitWhileSaving) {
        busy->since = now;
        busy->seen = *identity;
      }
      if (now - busy->since < lockWait) return error(verdict.err().message(), errHostKeyStoreBusy());
    }
    {
      std::lock_guard lock(busy->mu);
      busy->first.reset();
    }
    serviceMetrics::count(metrics().hostKeyChecks, decision.outcome);
    if (!verdict) {
      logAudit("host-key", {{"user", owner}, {"host", decision.host}, {"decision", "refused"},
                            {"why", outcomeName(decision.outcome)}, {"reason", verdict.err().message()}});
      return verdict.err();
    }
    logAudit("host-key", {{"user", owner}, {"host", decision.host}, {"decision", outcomeName(decision.outcome)},
                          {"fingerprint", decision.fingerprint}});
    return decision.outcome == hostKeyOutcome::pinned ? hostKeyAcceptance::pinned : hostKeyAcceptance::known;
  };
}

std::string hostKeyFingerprint(std::string_view keyType, std::string_view keyBlob) {
  std::string fingerprint(keyType);
  fingerprint.append(":SHA256:");
  fingerprint.append(base64Encode(sha256(keyBlob)));
  return fingerprint;
}

}  // namespace tesslin
