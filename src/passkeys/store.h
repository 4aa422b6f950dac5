#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/trustedfile.h"

namespace tesslin {

inline constexpr std::size_t maxPasskeysPerUser = 16;
inline constexpr std::size_t maxPasskeys = 4096;
inline constexpr std::size_t maxPasskeyNameBytes = 64;

// One registered passkey: only public material.
struct passkeyRecord {
  std::string Name;
  // The credential's id as the browser gave it, base64url without padding.
  std::string CredentialID;
  // The relying party id (the page's host name) the credential is bound to; the SSH key's
  // application.
  std::string RPID;
  // The OpenSSH public key: "sk-ecdsa-sha2-nistp256@openssh.com" and its base64 blob.
  std::string PublicKey;
  // When it was registered, UTC, "YYYY-MM-DDTHH:MM:SSZ".
  std::string Created;
  bool operator==(const passkeyRecord&) const = default;
};

// Every user's passkeys, each user's in the order they were added.
struct passkeyStore {
  std::map<std::string, std::vector<passkeyRecord>> Users;
  bool operator==(const passkeyStore&) const = default;
};

// The file under the panel root: trimmed root (or "."), "data/passkeys.json", cleaned
// lexically like the host-key store's path.
std::string passkeysPath(std::string_view panelRoot);

// A passkey name as the commands take it: 1 to 64 letters, digits and ". _ - @ +".
bool validPasskeyName(std::string_view name);

// Adds `record` to `owner`'s passkeys (an empty name becomes the first free "passkey-N").
// Refused: an invalid or taken name, a credential the user has already, the user's cap or
// the total cap reached. Pure.
result<passkeyRecord> addPasskey(passkeyStore& store, std::string_view owner, passkeyRecord record);

// Removes `owner`'s passkey `name`; false when there is none. Pure.
bool removePasskey(passkeyStore& store, std::string_view owner, std::string_view name);

// `owner`'s passkeys, oldest first. Pure.
std::vector<passkeyRecord> passkeysOf(const passkeyStore& store, std::string_view owner);

// The passkey store file, with the discipline of the host-key store (trustedStoreFile): one
// object per path in this process, a cache re-read when the file changed, every change
// made under the flock'ed lock file (the path with ".lock") and written to a temporary
// file of its own that replaces the store in one step, owner-only modes, and fail closed:
// a file that cannot be read, does not decode, breaks a cap or is not trusted makes the
// store unavailable (every read and update fails with the reason, logged once per cause
// as "passkey store unavailable, refusing passkeys until it is repaired: <reason>") until
// it is repaired. Thread-safe; every call blocks on the disk or another process's update:
// call it on the blocking pool, never on an event-loop thread.
class passkeysFile : public trustedStoreFile<passkeyStore> {
 public:
  static passkeysFile& at(const std::string& path);

  explicit passkeysFile(std::string path);
};

}  // namespace tesslin
