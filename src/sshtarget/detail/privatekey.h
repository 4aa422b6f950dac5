#pragma once
// Private keys that users bring to a login: recognised and weighed before libssh sees
// them, then imported in memory only.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sshtarget/libssh_handles.h"
#include "sshtarget/sshsession.h"

namespace tesslin {

// The most key-derivation work an encrypted key may ask for: decrypting runs off the event
// loop on a small pool, so a key whose KDF would run for minutes is refused (256 bcrypt
// rounds take about 2 seconds, 10,000,000 PBKDF2 iterations about 3.5 on this machine).
inline constexpr std::uint32_t maxBcryptRounds = 256;          // OpenSSH keys (ssh-keygen's default: 16)
inline constexpr std::uint64_t maxPbkdf2Iterations = 10'000'000;  // PKCS#8 keys (OpenSSL's default: 2048)

// What a key text is, before it is decrypted.
struct privateKeyShape {
  bool encrypted = false;
};

// Looks at a key text as pasted: an OpenSSH key ("-----BEGIN OPENSSH PRIVATE KEY-----"), or
// PEM RSA, EC or PKCS#8 (plain or "ENCRYPTED PRIVATE KEY"). Fails, with the text the user
// reads, for anything else, for a key whose encryption is not supported, and for one
// asking for more derivation work than the bounds above. Pure; any thread.
result<privateKeyShape> inspectPrivateKey(std::string_view text);

// Imports the key (inspected before) with `passphrase` when it is encrypted; nothing
// when the passphrase is wrong or the key unusable. Burns CPU for the key derivation:
// call it off the event loop. Any thread.
sshKeyHandle importPrivateKey(const std::string& text, const std::string& passphrase);

}  // namespace tesslin
