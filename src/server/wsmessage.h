#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tesslin {

// The one message record of the terminal WebSocket protocol, in both directions.
struct wsMessage {
  std::string Type;       // "type", always written
  std::string SessionID;  // "sessionId"
  std::string Command;    // "command"
  std::string Password;   // "password"
  std::string Data;       // "data"
  std::int64_t Cols = 0;  // "cols"
  std::int64_t Rows = 0;  // "rows"
  std::string Error;      // "error"
  // Passkeys: registering, listing, removing, and signing a login.
  std::string Name;               // "name"
  std::string CredentialID;       // "credentialId", base64url
  std::string RPID;               // "rpId"
  std::string PublicKey;          // "publicKey", the COSE key, base64url
  std::string Line;               // "line", an authorized_keys line
  std::string Challenge;          // "challenge", base64url
  std::string AuthenticatorData;  // "authenticatorData", base64url
  std::string ClientDataJSON;     // "clientDataJSON", base64url
  std::string Signature;          // "signature", base64url
  // "passkeys": [{"name", "line"}], written only (the service's list for `passkey list`).
  struct passkeyLine {
    std::string Name;
    std::string Line;
  };
  std::vector<passkeyLine> Passkeys;
};

// Largest message accepted from the browser.
inline constexpr std::size_t maxWSMessageBytes = 1048576;

// Close statuses and reasons of a failed read.
inline constexpr std::uint16_t wsCloseInvalidMessage = 1007;
inline constexpr std::uint16_t wsCloseMessageTooBig = 1009;

// The wire form of `m`: one JSON object with the members in record order, empty texts and
// zero numbers left out ("type" always written), then one line feed.
std::string encodeMessage(const wsMessage& m);

// Reads one message from the browser over `into`: members present replace the record's
// values, absent members and null values leave them. Keys match exactly or ignoring ASCII
// case (exact first), the last of repeated keys wins, invalid UTF-8 in strings becomes
// U+FFFD. Fails with errBadMessage() or errMessageTooLarge() and leaves `into` as it was.
// Any thread.
status decodeMessage(std::string_view text, wsMessage& into);

}  // namespace tesslin
