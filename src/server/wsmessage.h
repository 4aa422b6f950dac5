#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tesslin {

// One question of a login round: its text and whether the typed answer is shown.
struct wsPrompt {
  std::string Text;   // "text"
  bool Echo = false;  // "echo", always written
  bool operator==(const wsPrompt&) const = default;
};

// The one message record of the terminal WebSocket protocol, in both directions.
struct wsMessage {
  std::string Type;        // "type", always written
  std::string SessionID;   // "sessionId"
  std::string Command;     // "command"
  std::string Password;    // "password"
  std::string Data;        // "data"
  std::int64_t Cols = 0;   // "cols"
  std::int64_t Rows = 0;   // "rows"
  std::string Error;       // "error"
  std::string PrivateKey;  // "privateKey": a key the user brought, in `connect`
  // The login's, written by the service only, apart from "answers"; reading ignores them.
  std::vector<std::string> Methods;  // "methods": what the server accepts, in `probe-ok`
  std::string Banner;                // "banner": the server's pre-login banner, in `probe-ok`
  std::string NewHostKey;            // "newHostKey": the key fingerprint this probe pinned
  // "name" of a `prompts` round; of a passkey in the passkey messages (read and written).
  std::string Name;
  std::string Instruction;           // "instruction" of a `prompts` round
  std::vector<wsPrompt> Prompts;     // "prompts": the questions of a round
  std::vector<std::string> Answers;  // "answers": the browser's answers to a round
  // Passkeys, read and written: registering, listing, removing, and signing a login.
  std::string CredentialID;       // "credentialId", base64url
  std::string RPID;               // "rpId"
  std::string PublicKey;          // "publicKey", the COSE key, base64url
  std::string Line;               // "line", an authorized_keys line
  std::string Challenge;          // "challenge", base64url
  std::string AuthenticatorData;  // "authenticatorData", base64url
  std::string ClientDataJSON;     // "clientDataJSON", base64url
  std::string Signature;          // "signature", base64url
  // "passkeys": [{"name", "line"}], written only: the list of `passkey list`, and in
  // `probe-ok` the names of the passkeys the login offers first (without lines).
  struct passkeyLine {
    std::string Name;
    std::string Line;
  };
  std::vector<passkeyLine> Passkeys;
};

// True when the message carries a secret: a password, a private key or answers.
bool carriesSecrets(const wsMessage& m);

// Wipes every secret the message carries.
void wipeSecrets(wsMessage& m);

// Largest message accepted from the browser.
inline constexpr std::size_t maxWSMessageBytes = 1048576;

// Close statuses and reasons of a failed read.
inline constexpr std::uint16_t wsCloseInvalidMessage = 1007;
inline constexpr std::uint16_t wsCloseMessageTooBig = 1009;

// The wire form of `m`: one JSON object with the members in record order, empty texts,
// empty lists and zero numbers left out ("type" always written), then one line feed.
std::string encodeMessage(const wsMessage& m);

// Reads one message from the browser over `into`: members present replace the record's
// values, absent members and null values leave them. Keys match exactly or ignoring ASCII
// case (exact first), the last of repeated keys wins, invalid UTF-8 in strings becomes
// U+FFFD. Of the login's members only the service writes, "answers" is read (a list of
// strings); the others, and "passkeys", are ignored like unknown keys. Fails with errBadMessage() or
// errMessageTooLarge() and leaves `into` as it was. Any thread.
status decodeMessage(std::string_view text, wsMessage& into);

}  // namespace tesslin
