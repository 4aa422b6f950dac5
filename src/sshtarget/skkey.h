#pragma once
// Passkeys as OpenSSH security-key keys: an ES256 credential's public key (COSE, as the
// browser's registration gives it) becomes an "sk-ecdsa-sha2-nistp256@openssh.com" key
// whose application is the relying party id, and an assertion from the browser
// (authenticator data, client data JSON, a DER ES256 signature) becomes the
// "webauthn-sk-ecdsa-sha2-nistp256@openssh.com" signature that OpenSSH (8.4 and later)
// accepts for that key. Everything here is pure and takes untrusted input.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesslin {

inline constexpr std::string_view skEcdsaKeyType = "sk-ecdsa-sha2-nistp256@openssh.com";
inline constexpr std::string_view webauthnSignatureType = "webauthn-sk-ecdsa-sha2-nistp256@openssh.com";

// Bounds of what the browser may send.
inline constexpr std::size_t maxCoseKeyBytes = 1024;
inline constexpr std::size_t maxAuthenticatorDataBytes = 1024;
inline constexpr std::size_t maxClientDataJSONBytes = 4096;
inline constexpr std::size_t maxDerSignatureBytes = 72;

// The key's wire blob: string type, string "nistp256", string Q (uncompressed point),
// string application. From the COSE key at the start of `cose` (an EC2 key, ES256, P-256,
// whose point lies on the curve); bytes after the key are not read. `application` is the
// RP id.
result<std::string> skKeyBlobFromCose(std::string_view cose, std::string_view application);

// "sk-ecdsa-sha2-nistp256@openssh.com <base64 blob>", then " " and `comment` when not empty.
std::string authorizedKeyLine(std::string_view blob, std::string_view comment);

// The blob of an "sk-ecdsa-sha2-nistp256@openssh.com <base64>" key text; an error when it
// is not one.
result<std::string> skKeyBlobFromText(std::string_view keyText);

// The application (RP id) inside a key blob.
result<std::string> skKeyApplication(std::string_view blob);

// What the browser's navigator.credentials.get() returned.
struct webauthnAssertion {
  std::string authenticatorData;
  std::string clientDataJSON;
  std::string signature;  // DER ECDSA signature
};

// Checks an assertion made for `keyBlob` over `signedData` (the SSH login's data to sign,
// the challenge given to the browser) and assembles the signature blob:
//   string "webauthn-sk-ecdsa-sha2-nistp256@openssh.com", string (mpint r, mpint s),
//   byte flags, uint32 counter, string origin, string clientDataJSON, string extensions.
// Refused, with a short reason: fields beyond their bounds, authenticator data for another
// RP id or without user presence, client data that is not a "webauthn.get" for exactly
// this challenge, a signature that does not verify with the key.
result<std::string> webauthnSignatureBlob(std::string_view keyBlob, std::string_view signedData,
                                          const webauthnAssertion& assertion);

}  // namespace tesslin
