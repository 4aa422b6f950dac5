#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesslin {

// The host-key check: given the host name the SSH client was asked to reach (the dial
// address), the remote network address text, the key's type name (e.g. "ssh-ed25519")
// and the key's SSH wire blob, accepts (ok) or refuses with an error. It blocks on the
// store's lock and file I/O: call it through runBlocking (src/base/blocking.h), never on an event-loop thread.
using hostKeyCheck = std::function<status(std::string_view hostName, std::string_view remoteAddress,
                                          std::string_view keyType, std::string_view keyBlob)>;

// Builds the trust-on-first-use check for one owner (panel user id) and one store file.
// The first key a user accepts for a host is pinned and saved; later keys must match it.
// A newcomer meeting a key the host never showed before is refused unless `confirmed`.
// Every refusal leaves the store and its file untouched. Safe to call from any thread.
hostKeyCheck tofuHostKeyCallback(std::string owner, std::string storePath, bool confirmed);

// "<type>:SHA256:<padded standard base64 of SHA-256(blob)>".
std::string hostKeyFingerprint(std::string_view keyType, std::string_view keyBlob);

// The owner with white space trimmed at both ends and every NUL byte removed.
std::string normalizeOwner(std::string_view owner);

// The pin key: normalised owner, one NUL byte, host trimmed and lower-cased.
std::string userHostKey(std::string_view owner, std::string_view host);

// The owner part of a pin key: the bytes before the first NUL byte, or "" when it has none.
std::string_view pinOwner(std::string_view pinKey);

// Longest pin key the check accepts, in bytes.
inline constexpr std::size_t maxUserHostKeyLen = 320;

// The process-wide known-hosts lock. It guards the cached store (cachedKnownHosts,
// snapshotKnownHostsStat) and is held for the whole check, file write included. Nothing
// else takes it and no other lock is taken while it is held.
extern std::mutex knownHostsMu;

}  // namespace tesslin
