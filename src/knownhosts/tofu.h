#pragma once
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

// Builds the trust-on-first-use check for one owner (panel user id) and one store file.
// The first key a user accepts for a host is pinned and saved; later keys must match it.
// A newcomer meeting a key the host never showed before is refused unless `confirmed`.
// A store that is unavailable (unreadable, malformed, untrusted) or cannot be saved
// refuses every key with "host key store unavailable: <reason>". Every refusal leaves the
// store and its file untouched. Safe to call from any thread and from several processes
// sharing the file.
hostKeyCheck tofuHostKeyCallback(std::string owner, std::string storePath, bool confirmed);

}  // namespace tesslin
