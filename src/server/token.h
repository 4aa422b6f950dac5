#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesslin {

// The signed content of an access token.
struct tokenPayload {
  std::int64_t Version = 0;  // "v": format version; read, never tested
  std::string UserID;        // "uid": the panel user; owner of sessions and host-key pins
  std::string IP;            // "ip": the browser address the token was issued for
  std::int64_t ExpMS = 0;    // "exp": end of validity, milliseconds since the Unix epoch
};

// The 29-byte label of the token secret derivation, a build setting that must equal the panel's.
std::string_view tokenDerivationLabel();

// The token secret from the trimmed TESSLIN_TOKEN_SECRET, else derived from the
// trimmed SESSION_SECRET (hex of HMAC-SHA256 over the derivation label). Fails with
// the fatal start-up text when the result is shorter than 16 bytes.
result<std::string> chooseTokenSecret(std::string_view tokenSecret, std::string_view sessionSecret);

// Base64url, tolerant: URL-safe or standard alphabet, with or without padding.
result<std::string> decodeB64URL(std::string_view text);

// Verifies `token` against `secret` and the client address `clientIP` (from
// requestIP) at the current time. The error text is one of "invalid token
// format", "invalid token signature", "token signature mismatch", "invalid token
// payload", "invalid token json", "token expired", "token ip binding mismatch",
// "token has no user" (an empty "uid").
// Stateless; any thread.
result<tokenPayload> verifyToken(std::string_view secret, std::string_view token, std::string_view clientIP);

// verifyToken at a given time, in milliseconds since the Unix epoch.
result<tokenPayload> verifyTokenAt(std::string_view secret, std::string_view token, std::string_view clientIP,
                                   std::int64_t nowMS);

// Reads a payload's JSON: one object (or a bare null), integers for "v" and "exp",
// strings for "uid" and "ip", missing or null keys left zero, other keys ignored.
result<tokenPayload> parseTokenPayload(std::string_view json);

// The JSON a panel signs: {"v":...,"uid":"...","ip":"...","exp":...}.
std::string tokenPayloadJson(const tokenPayload& payload);

// A token as a panel mints it: base64url (no padding) of the payload JSON, ".",
// base64url (no padding) of HMAC-SHA256 over that first part.
std::string mintToken(std::string_view secret, const tokenPayload& payload);

}  // namespace tesslin
