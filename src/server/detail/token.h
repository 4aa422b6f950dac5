#pragma once
// The token's parts and the check itself, for the access check and for tests and fuzzers.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/token.h"

namespace tesslin {

// The 29-byte label of the token secret derivation, a build setting that must equal the panel's.
std::string_view tokenDerivationLabel();

// Base64url, tolerant: URL-safe or standard alphabet, with or without padding.
result<std::string> decodeB64URL(std::string_view text);

// Verifies `token` against `secret` and the client address `clientIP` (from
// requestIP) at the current time. The error text is one of "invalid token
// format", "invalid token signature", "token signature mismatch", "invalid token
// payload", "invalid token json", "token expired", "token ip binding mismatch",
// "token has no user" (an empty "uid"), "token user id has white space at an end or a
// NUL byte" (a "uid" that normalizeOwnerID would change).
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

}  // namespace tesslin
