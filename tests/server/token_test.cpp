/*
 * Checks how access tokens are minted, verified and refused, and how the signing secret is chosen.
 * A token is a base64url payload, a dot and a base64url HMAC-SHA256 over the encoded payload text.
 * The helpers build tokens at two levels: from a payload structure through mintToken, or from raw
 * JSON or any text signed by hand, which reaches states that minting would not produce. Most
 * checks go through verifyError with a fixed clock, so expiry can be tested to the millisecond;
 * one test uses the real clock.
 */
#include "server/token.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "server/detail/token.h"

namespace tesslin {
namespace {

const std::string secret = "0123456789abcdef0123456789abcdef";
// Handed to verifyTokenAt as the current time in milliseconds. Several JSON rows below write the
// same number as their expiry, so changing it here means changing them too.
constexpr std::int64_t now = 1767225600000;

// A token over an arbitrary payload part, signed as a panel signs.
std::string signedToken(const std::string& payloadPart, const std::string& key = secret) {
  // The signature covers the encoded text, not the decoded JSON, so a payload part that is not
  // even base64 can still be signed correctly.
  return payloadPart + "." + base64UrlEncode(hmacSha256(key, payloadPart));
}

// Takes JSON as text, so that malformed or incomplete payloads can carry a correct signature and
// get as far as the JSON checks.
std::string tokenFor(const std::string& json) { return signedToken(base64UrlEncode(json)); }

// The expiry defaults to the test's current time, the last millisecond at which a token is still
// accepted.
tokenPayload payloadFor(std::string ip, std::int64_t exp = now) {
  tokenPayload payload;
  payload.Version = 1;
  payload.UserID = "42";
  payload.IP = std::move(ip);
  payload.ExpMS = exp;
  return payload;
}

// Folds the outcome into one string, "ok" or the error text, so that a table row can name either.
// The error is read only when verification failed.
std::string verifyError(const std::string& token, const std::string& clientIP = "192.0.2.1") {
  auto result = verifyTokenAt(secret, token, clientIP, now);
  return result ? std::string("ok") : result.err().message();
}

TEST(accessToken, documentedExampleIsMintedAndVerifiedByteForByte) {
  const std::string exampleSecret = "example-token-secret-0123456789";
  tokenPayload payload{1, "42", "203.0.113.5", 1767225600000};
  // Key order and the absence of blanks matter: the signature is taken over the encoding of
  // exactly this text.
  EXPECT_EQ(tokenPayloadJson(payload), R"({"v":1,"uid":"42","ip":"203.0.113.5","exp":1767225600000})");
  const std::string want =
      "eyJ2IjoxLCJ1aWQiOiI0MiIsImlwIjoiMjAzLjAuMTEzLjUiLCJleHAiOjE3NjcyMjU2MDAwMDB9."
      "tQo5mtAPK7DC_ZxGooR96Tbkq8cdrm2V_23mb98PUqE";
  EXPECT_EQ(mintToken(exampleSecret, payload), want);
  // The clock equals the expiry, so the example also shows that the limit itself is still valid.
  auto verified = verifyTokenAt(exampleSecret, want, "203.0.113.5", 1767225600000);
  // Has to be an ASSERT, as the lines after it read the verified payload.
  ASSERT_TRUE(verified) << verified.err().message();
  EXPECT_EQ(verified->UserID, "42");
  EXPECT_EQ(verified->Version, 1);
}

TEST(accessToken, eachFailedCheckHasItsOwnText) {
  std::string valid = mintToken(secret, payloadFor("192.0.2.1"));
  std::string payloadPart = valid.substr(0, valid.find('.'));
  // The raw 32 bytes, which lets the rows below cut, extend or flip single bytes before encoding
  // them again.
  std::string signature = hmacSha256(secret, payloadPart);
  // Each row breaks one thing and names the first check that must notice it. A bare null has no
  // user, expiry or address, yet is reported as expired, so expiry is checked before owner and
  // address. Keys that are null count as missing, and a missing v is accepted. The expiry must be
  // a plain integer: 1e13 is refused although its value is whole, and 9223372036854775808 is one
  // more than int64 can hold.
  struct testCase {
    std::string name, token, want;
  } cases[] = {
      {"valid", valid, "ok"},
      {"empty", "", "invalid token format"},
      {"no dot", payloadPart, "invalid token format"},
      {"two dots", valid + ".x", "invalid token format"},
      {"signature not base64", payloadPart + ".!!!!", "invalid token signature"},
      {"empty signature", payloadPart + ".", "invalid token signature"},
      {"signature padded", payloadPart + "." + base64UrlEncode(signature) + "=", "ok"},
      {"signature standard alphabet", payloadPart + "." + base64Encode(signature), "ok"},
      {"signature 31 bytes", payloadPart + "." + base64UrlEncode(signature.substr(0, 31)), "token signature mismatch"},
      {"signature 33 bytes", payloadPart + "." + base64UrlEncode(signature + "x"), "token signature mismatch"},
      {"last signature byte differs",
       payloadPart + "." + base64UrlEncode(signature.substr(0, 31) + char(signature[31] ^ 1)),
       "token signature mismatch"},
      {"payload re-encoded with padding", payloadPart + "==." + base64UrlEncode(signature), "token signature mismatch"},
      {"other secret", signedToken(payloadPart, secret + "x"), "token signature mismatch"},
      // Nothing of the payload is looked at before the signature holds.
      {"forged undecodable payload", "!!!!." + base64UrlEncode(signature), "token signature mismatch"},
      {"signed undecodable payload", signedToken("!!!!"), "invalid token payload"},
      {"exp as text", tokenFor(R"({"uid":"42","ip":"192.0.2.1","exp":"1767225600000"})"), "invalid token json"},
      {"exp with fraction", tokenFor(R"({"uid":"42","ip":"192.0.2.1","exp":1767225600000.5})"), "invalid token json"},
      {"exp with exponent", tokenFor(R"({"uid":"42","ip":"192.0.2.1","exp":1e13})"), "invalid token json"},
      {"exp beyond int64", tokenFor(R"({"uid":"42","ip":"192.0.2.1","exp":9223372036854775808})"), "invalid token json"},
      {"uid as number", tokenFor(R"({"uid":42,"ip":"192.0.2.1","exp":1767225600000})"), "invalid token json"},
      {"array", tokenFor(R"([1,2])"), "invalid token json"},
      {"trailing garbage", tokenFor(R"({"ip":"192.0.2.1","exp":1767225600000} x)"), "invalid token json"},
      {"trailing white space", tokenFor("{\"uid\":\"7\",\"ip\":\"192.0.2.1\",\"exp\":1767225600000} \n"), "ok"},
      {"extra keys", tokenFor(R"({"uid":"7","ip":"192.0.2.1","exp":1767225600000,"role":{"a":[1]}})"), "ok"},
      {"null keys", tokenFor(R"({"v":null,"uid":"7","ip":"192.0.2.1","exp":1767225600000})"), "ok"},
      // Sessions and pins need an owner: a token without one is refused at both endpoints.
      {"null uid", tokenFor(R"({"uid":null,"ip":"192.0.2.1","exp":1767225600000})"), "token has no user"},
      {"empty uid", tokenFor(R"({"uid":"","ip":"192.0.2.1","exp":1767225600000})"), "token has no user"},
      {"no uid", tokenFor(R"({"ip":"192.0.2.1","exp":1767225600000})"), "token has no user"},
      // Sessions, limits and pins know a user by one form of the id: a token whose id is
      // not in it would be one user to some of them and another to the rest.
      {"uid with a blank at its end", tokenFor(R"({"uid":"42 ","ip":"192.0.2.1","exp":1767225600000})"),
       "token user id has white space at an end or a NUL byte"},
      {"uid with a NUL byte", tokenFor(R"({"uid":"4\u00002","ip":"192.0.2.1","exp":1767225600000})"),
       "token user id has white space at an end or a NUL byte"},
      {"uid of blanks only", tokenFor(R"({"uid":" \t","ip":"192.0.2.1","exp":1767225600000})"),
       "token user id has white space at an end or a NUL byte"},
      {"uid with blanks inside", tokenFor(R"({"uid":"user one","ip":"192.0.2.1","exp":1767225600000})"), "ok"},
      {"bare null", tokenFor("null"), "token expired"},
      {"no exp", tokenFor(R"({"uid":"42","ip":"192.0.2.1"})"), "token expired"},
      {"exp one millisecond ago", mintToken(secret, payloadFor("192.0.2.1", now - 1)), "token expired"},
      {"exp in the future", mintToken(secret, payloadFor("192.0.2.1", now + 1)), "ok"},
      {"no ip", tokenFor(R"({"uid":"42","exp":1767225600000})"), "token ip binding mismatch"},
      {"other ip", mintToken(secret, payloadFor("192.0.2.2")), "token ip binding mismatch"},
      {"mapped form of the same ip", mintToken(secret, payloadFor("::ffff:192.0.2.1")), "ok"},
  };
  // The row's name is printed on failure, since the tokens themselves are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(verifyError(c.token), c.want) << c.name;
}

TEST(accessToken, addressBindingComparesCanonicalAddresses) {
  // Here the client address has the mapped form; the table above covers the mapped form inside the
  // token. Both sides are therefore normalised before they are compared.
  EXPECT_EQ(verifyError(mintToken(secret, payloadFor("192.0.2.1")), "::ffff:192.0.2.1"), "ok");
  // Letter case and written-out zero groups make no difference to an IPv6 address.
  EXPECT_EQ(verifyError(mintToken(secret, payloadFor("2001:db8::1")), "2001:DB8:0:0:0:0:0:1"), "ok");
  // Two empty addresses are equal as text but must not match, or a token without an address would
  // pass whenever the client's address is unknown.
  EXPECT_EQ(verifyError(mintToken(secret, payloadFor("")), ""), "token ip binding mismatch");
  EXPECT_EQ(verifyError(mintToken(secret, payloadFor("192.0.2.1")), ""), "token ip binding mismatch");
}

TEST(accessToken, mintedTokenPassesWithTheCurrentClock) {
  // verifyToken takes no time argument, so the expiry is set 60000 ms past the system clock; the
  // fixed time of the other tests would not do here.
  auto payload = payloadFor("127.0.0.1", std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                                 .count() +
                                             60000);
  auto verified = verifyToken(secret, mintToken(secret, payload), "127.0.0.1");
  ASSERT_TRUE(verified) << verified.err().message();
  // An expiry of 1000 ms after the epoch is long past on a real clock, which shows that this entry
  // point checks expiry as well.
  EXPECT_EQ(verifyToken(secret, mintToken(secret, payloadFor("127.0.0.1", 1000)), "127.0.0.1").err().message(),
            "token expired");
}

TEST(accessToken, decodeB64URLAcceptsBothAlphabetsWithOrWithoutPadding) {
  // No value in want means that decoding must fail. Two characters give one byte and three give
  // two; a single one carries only 6 bits and is refused. For -_8 the values 62, 63 and 60 join to
  // 18 bits, whose first 16 are fb ff. Padding may be missing or short, as in QQ=, but not longer
  // than needed, as in QUI==.
  struct testCase {
    std::string input;
    std::optional<std::string> want;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI", "AB"},
      {"QUI=", "AB"},
      {"QQ", "A"},
      {"QQ=", "A"},
      {"QQ==", "A"},
      {"  QUI \n", "AB"},
      {"-_8", "\xfb\xff"},
      {"+/8=", "\xfb\xff"},
      {"+/8", "\xfb\xff"},
      {"-/8", "\xfb\xff"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Q", std::nullopt},
      {"QU!=", std::nullopt},
      {"QUI==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decodeB64URL(c.input);
    if (c.want) {
      // Stops the test before the next line reads a result that is not there.
      ASSERT_TRUE(decoded) << c.input;
      EXPECT_EQ(*decoded, *c.want) << c.input;
    } else {
      EXPECT_FALSE(decoded) << c.input;
    }
  }
  // Input that is blank after trimming has its own error text, apart from malformed input.
  EXPECT_EQ(decodeB64URL(" ").err().message(), "empty base64url");
}

TEST(accessToken, secretChoice) {
  const std::string fatal = "missing TESSLIN_TOKEN_SECRET or SESSION_SECRET (must be >= 16 chars)";
  // Holds for a custom label too: this check runs with any label, whereas the vector test below is
  // skipped when the label differs.
  EXPECT_EQ(tokenDerivationLabel().size(), 29u);

  // Trimming leaves exactly 16 characters, the shortest secret accepted, and the session secret is
  // then not used.
  auto direct = chooseTokenSecret("  0123456789abcdef  ", "ignored-session-secret");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, "0123456789abcdef");

  // A set but short token secret is fatal even with a session secret.
  auto tooShort = chooseTokenSecret("0123456789abcde", "a-valid-session-secret");
  // Only 15 characters, one below the minimum. Falling back to the session secret here would hide
  // a misconfigured token secret.
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.err().message(), fatal);

  EXPECT_EQ(chooseTokenSecret("", "").err().message(), fatal);
  // Values of white space alone count as not set, for both secrets.
  EXPECT_EQ(chooseTokenSecret(" \t", " ").err().message(), fatal);

  // Any non-empty session secret gives the 64 hex digits of HMAC-SHA256(session, label).
  auto derived = chooseTokenSecret("", " x ");
  ASSERT_TRUE(derived);
  // The trimmed session secret is the HMAC key and the label is the message. The minimum of 16
  // characters does not apply to it, so x alone is enough.
  EXPECT_EQ(*derived, hexEncode(hmacSha256("x", tokenDerivationLabel())));
  // The 32 bytes of the digest become two hex digits each.
  EXPECT_EQ(derived->size(), 64u);
}

TEST(accessToken, defaultDerivationLabelMatchesTheDocumentedVector) {
  // The expected digest belongs to the default label alone, so a build with another label skips
  // the test instead of failing it.
  if (tokenDerivationLabel() != "tesslin-terminal-token-secret") GTEST_SKIP() << "custom derivation label";
  // A fixed digest also catches a change that the derivation test above would miss because it
  // computes its expected value with the same functions.
  EXPECT_EQ(*chooseTokenSecret("", "panel-session-secret"),
            "3845d920697ff085a5c064441e5a2cc0956d46a1b655c5eff4a7843ac0288de0");
}

}  // namespace
}  // namespace tesslin
