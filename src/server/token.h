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

// The token secret from the trimmed TESSLIN_TOKEN_SECRET, else derived from the
// trimmed SESSION_SECRET (hex of HMAC-SHA256 over the derivation label). Fails with
// the fatal start-up text when the result is shorter than 16 bytes.
result<std::string> chooseTokenSecret(std::string_view tokenSecret, std::string_view sessionSecret);

// A token as a panel mints it: base64url (no padding) of the payload JSON, ".",
// base64url (no padding) of HMAC-SHA256 over that first part.
std::string mintToken(std::string_view secret, const tokenPayload& payload);

}  // namespace tesslin
