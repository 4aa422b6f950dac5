#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesslin {

// How a host-key check accepted a key: it was pinned before, or it is pinned now (the
// user's first use of the host).
enum class hostKeyAcceptance { known, pinned };

// The host-key check: given the host name the SSH client was asked to reach (the dial
// address), the remote network address text, the key's type name (e.g. "ssh-ed25519")
// and the key's SSH wire blob, accepts (how) or refuses with an error. It blocks on the
// store's locks and file I/O: call it through runBlocking (src/base/blocking.h), never on
// an event-loop thread.
using hostKeyCheck = std::function<result<hostKeyAcceptance>(std::string_view hostName, std::string_view remoteAddress,
                                                             std::string_view keyType, std::string_view keyBlob)>;

// "<type>:SHA256:<padded standard base64 of SHA-256(blob)>": the form in which the store,
// the audit lines and the user's messages name a host key.
std::string hostKeyFingerprint(std::string_view keyType, std::string_view keyBlob);

// How long a first use may find the store's cross-process lock held by another process
// (another instance, tesslin-hostkeys) that saves nothing meanwhile before it is refused
// as unavailable. Holders that save start the wait afresh, up to storeLockWaitWhileSaving
// (knownhosts/storefile.h) in all.
inline constexpr std::chrono::seconds storeLockWait{5};

// How a first use waits while another process holds the store's lock.
enum class storeLockWaiting {
  // In the calling thread, for up to the wait.
  inThread,
  // Not in the check: it answers errHostKeyStoreBusy() at once, and the caller runs the
  // same check again a moment later without holding a thread meanwhile
  // (sshConnection::checkHostKey does), until the check has met the lock held for the wait.
  byCaller,
};

// The refusal of a first use that found the store's lock held (storeLockWaiting::byCaller)
// while it may still wait for it.
const error& errHostKeyStoreBusy();

// Builds the trust-on-first-use check for one owner (panel user id) and one store file.
// The first key a user accepts for a host is pinned and saved; later keys must match it.
// A newcomer meeting a key the host never showed before is refused unless `confirmed`.
// A store that is unavailable (unreadable, malformed, untrusted) or cannot be saved
// refuses every key with "host key store unavailable: <reason>". Every refusal leaves the
// store and its file untouched. A pinned key is checked without the cross-process lock; a
// first use waits for it as `waiting` says, for `lockWait` in all, and is refused as
// unavailable after that (one audit line and one count, for the final answer only). Safe
// to call from any thread and from several processes sharing the file.
hostKeyCheck tofuHostKeyCallback(std::string owner, std::string storePath, bool confirmed,
                                 storeLockWaiting waiting = storeLockWaiting::inThread,
                                 std::chrono::milliseconds lockWait = storeLockWait);

}  // namespace tesslin
