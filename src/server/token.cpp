/*
 * Makes and checks the signed tokens that carry a user, a client address and an expiry time. A
 * token is the payload's JSON in base64url, a dot, and the HMAC-SHA256 of that encoded text, also
 * in base64url. mintToken and verifyTokenAt must agree on the signed bytes, and tokenPayloadJson
 * and parseTokenPayload on the member names. The secret for both sides is meant to come from
 * chooseTokenSecret.
 */
#include "server/token.h"

#include <chrono>
#include <limits>

#include <boost/json/parser.hpp>

#include "base/crypto.h"
#include "base/jsontext.h"
#include "base/text.h"
#include "server/clientaddr.h"
#include "server/detail/clientaddr.h"
#include "server/detail/token.h"

#ifndef TESSLIN_TOKEN_DERIVATION_LABEL
#error "TESSLIN_TOKEN_DERIVATION_LABEL must be defined by the build"
#endif

namespace tesslin {
namespace {

constexpr char derivationLabel[] = TESSLIN_TOKEN_DERIVATION_LABEL;
// sizeof counts the terminating NUL, which is not part of the label; tokenDerivationLabel leaves
// it out in the same way.
static_assert(sizeof(derivationLabel) - 1 == 29, "TESSLIN_TOKEN_DERIVATION_LABEL must be exactly 29 bytes");

constexpr size_t minimumSecretLength = 16;

std::int64_t currentTimeMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A JSON integer that fits a signed 64-bit value; doubles (fractions, exponents) are not integers.
std::optional<std::int64_t> readInteger(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

std::string_view tokenDerivationLabel() { return {derivationLabel, sizeof(derivationLabel) - 1}; }

// The session secret is tried only when the token secret is blank. A token secret of 1 to 15
// characters is an error and does not fall back to it.
result<std::string> chooseTokenSecret(std::string_view tokenSecret, std::string_view sessionSecret) {
  std::string secret(trimSpace(tokenSecret));
  if (secret.empty()) {
    std::string_view session = trimSpace(sessionSecret);
    // The derived secret is the hexadecimal text of the 32-byte HMAC, 64 characters, and that text
    // is the signing key, not the raw bytes. Anything else that signs tokens has to derive it the
    // same way.
    if (!session.empty()) secret = hexEncode(hmacSha256(session, tokenDerivationLabel()));
  }
  if (secret.size() < minimumSecretLength) {
    return error("missing TESSLIN_TOKEN_SECRET or SESSION_SECRET (must be >= 16 chars)");
  }
  return secret;
}

// Tries the strictest form first and then looser ones: base64url without padding, base64url with
// padding, and the standard alphabet. "-_8", "-_8=" and "+/8" all give the bytes fb ff.
result<std::string> decodeB64URL(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return error("empty base64url");
  if (auto raw = base64Decode(s, base64Alphabet::url, base64Padding::forbidden)) return std::move(*raw);
  std::string padded(s);
  while (padded.size() % 4 != 0) padded.push_back('=');
  if (auto raw = base64Decode(padded, base64Alphabet::url, base64Padding::required)) return std::move(*raw);
  // Turns what is left into the standard alphabet, so text that mixes both alphabets can decode
  // too.
  for (char& c : padded) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (auto raw = base64Decode(padded, base64Alphabet::standard, base64Padding::required)) return std::move(*raw);
  return error("illegal base64 data");
}

// Lenient about what is absent, strict about types: a null document, a null member or a missing
// one leaves the defaults, and unknown members are ignored, but a known member of the wrong type
// fails the whole payload.
result<tokenPayload> parseTokenPayload(std::string_view json) {
  error unreadable("invalid payload json");
  boost::json::parse_options options;
  // Boost.JSON stops at a depth of 32 by default; the higher limit keeps deep nesting inside an
  // ignored member from making the payload unreadable.
  options.max_depth = 10000;
  boost::json::parser parser({}, options);
  boost::system::error_code ec;
  // write expects one complete JSON value, so text cut short or followed by something else sets
  // `ec`.
  parser.write(json.data(), json.size(), ec);
  if (ec) return unreadable;
  boost::json::value root = parser.release();
  tokenPayload payload;
  if (root.is_null()) return payload;
  if (!root.is_object()) return unreadable;
  const boost::json::object& object = root.get_object();
  for (const auto& [key, value] : object) {
    if (value.is_null()) continue;
    if (key == "v" || key == "exp") {
      auto number = readInteger(value);
      if (!number) return unreadable;
      (key == "v" ? payload.Version : payload.ExpMS) = *number;
    } else if (key == "uid" || key == "ip") {
      if (!value.is_string()) return unreadable;
      (key == "uid" ? payload.UserID : payload.IP) = std::string(value.get_string());
    }
  }
  return payload;
}

// Each check returns its own error, and the first that fails decides the reason. The time is a
// parameter, so the result does not depend on the clock; verifyToken supplies the current time.
result<tokenPayload> verifyTokenAt(std::string_view secret, std::string_view token, std::string_view clientIP,
                                   std::int64_t nowMS) {
  auto pieces = splitAll(token, '.');
  if (pieces.size() != 2) return error("invalid token format");
  auto signature = decodeB64URL(pieces[1]);
  if (!signature) return error("invalid token signature");
  // The signature covers the payload part exactly as sent, and nothing of the
  // payload is looked at before the signature holds.
  if (!constantTimeEqual(*signature, hmacSha256(secret, pieces[0]))) return error("token signature mismatch");
  auto raw = decodeB64URL(pieces[0]);
  if (!raw) return error("invalid token payload");
  auto payload = parseTokenPayload(*raw);
  if (!payload) return error("invalid token json");
  // The expiry moment itself is still valid: with ExpMS 1000 the token passes at 1000 and fails at
  // 1001.
  if (payload->ExpMS < nowMS) return error("token expired");
  if (!sameIP(payload->IP, clientIP)) return error("token ip binding mismatch");
  // Sessions and host-key pins belong to the token's user: a token without one would
  // make sessions that nobody can find, re-attach or reap.
  if (payload->UserID.empty()) return error("token has no user");
  // Sessions, limits and pins know a user by one form of the id; an id that is not in
  // it could be one user to one of them and two to another.
  if (normalizeOwnerID(payload->UserID) != payload->UserID) {
    return error("token user id has white space at an end or a NUL byte");
  }
  return payload;
}

result<tokenPayload> verifyToken(std::string_view secret, std::string_view token, std::string_view clientIP) {
  return verifyTokenAt(secret, token, clientIP, currentTimeMS());
}

std::string tokenPayloadJson(const tokenPayload& payload) {
  std::string json = "{\"v\":" + std::to_string(payload.Version) + ",\"uid\":";
  appendJsonString(json, payload.UserID);
  json += ",\"ip\":";
  appendJsonString(json, payload.IP);
  json += ",\"exp\":" + std::to_string(payload.ExpMS) + "}";
  return json;
}

// Signs the encoded text, not the JSON, because verifyTokenAt computes its HMAC over the part
// before the dot. The base64url alphabet has no dot, so the split there finds exactly two pieces.
// The payload is not checked here: one without a user is minted all the same and refused on
// verification.
std::string mintToken(std::string_view secret, const tokenPayload& payload) {
  std::string first = base64UrlEncode(tokenPayloadJson(payload));
  return first + "." + base64UrlEncode(hmacSha256(secret, first));
}

}  // namespace tesslin
