// The access token and its base64url decoding.
// Invariants:
// - decodeB64URL accepts every encoding of the bytes it returns (URL-safe and standard,
//   with and without padding) and gives back the same bytes;
// - any input as a token never verifies under a secret the fuzzer cannot know;
// - a token signed over fuzzed payload bytes passes the signature check and then succeeds
//   exactly when its payload reads, with the payload parseTokenPayload gives;
// - an accepted payload, minted again, verifies to the same payload.
#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "fuzz_check.h"
#include "server/clientaddr.h"
#include "server/detail/clientaddr.h"
#include "server/detail/token.h"
#include "server/token.h"

using namespace tesslin;

namespace {

const std::string secret = "fuzz-secret-0123456789abcdef";

bool samePayload(const tokenPayload& a, const tokenPayload& b) {
  return a.Version == b.Version && a.UserID == b.UserID && a.IP == b.IP && a.ExpMS == b.ExpMS;
}

std::string padded(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as base64url text.
  if (auto decoded = decodeB64URL(input)) {
    std::string url = base64UrlEncode(*decoded);
    for (const std::string& form : {url, padded(url), base64Encode(*decoded)}) {
      auto again = decodeB64URL(form);
      FUZZ_CHECK(again.ok() && *again == *decoded, "re-encoded " + fuzz::q(form) + " of " + fuzz::q(input));
    }
  }

  // The input's bytes encoded: decoding gives them back.
  if (!input.empty()) {
    auto back = decodeB64URL(base64UrlEncode(input));
    FUZZ_CHECK(back.ok() && *back == input, "url encoding of " + fuzz::q(input));
    auto standard = decodeB64URL(base64Encode(input));
    FUZZ_CHECK(standard.ok() && *standard == input, "standard encoding of " + fuzz::q(input));
  }

  // The input as a whole token, and as a token whose signature part is right.
  auto pieces = fuzz::pieces(data, size, '\n', 2);
  std::string_view clientIP = pieces[1];
  auto forged = verifyTokenAt(secret, pieces[0], clientIP, 0);
  FUZZ_CHECK(!forged.ok(), "forged token accepted: " + fuzz::q(pieces[0]));

  std::string first = base64UrlEncode(pieces[0]);
  std::string token = first + "." + base64UrlEncode(hmacSha256(secret, first));
  auto verified = verifyTokenAt(secret, token, clientIP, 0);
  auto payload = parseTokenPayload(pieces[0]);
  if (verified) {
    FUZZ_CHECK(payload.ok() && samePayload(*payload, *verified), "payload differs for " + fuzz::q(pieces[0]));
    FUZZ_CHECK(verified->ExpMS >= 0, "expired payload accepted");
    FUZZ_CHECK(sameIP(verified->IP, clientIP), "ip binding " + fuzz::q(verified->IP) + " vs " + fuzz::q(clientIP));
    auto minted = verifyTokenAt(secret, mintToken(secret, *verified), clientIP, 0);
    FUZZ_CHECK(minted.ok() && samePayload(*minted, *verified), "minted again: " + fuzz::q(pieces[0]));
  } else {
    const std::string& why = verified.err().message();
    if (pieces[0].empty()) {
      // An empty first part has no payload to read.
      FUZZ_CHECK(why == "invalid token payload", "empty payload refused with " + fuzz::q(why));
      return 0;
    }
    FUZZ_CHECK(why == "invalid token json" || why == "token expired" || why == "token ip binding mismatch",
               "signed token refused with " + fuzz::q(why));
    FUZZ_CHECK((why == "invalid token json") == !payload.ok(), "json verdicts differ for " + fuzz::q(pieces[0]));
  }
  if (payload) {
    auto json = parseTokenPayload(tokenPayloadJson(*payload));
    FUZZ_CHECK(json.ok() && samePayload(*json, *payload), "payload json round trip of " + fuzz::q(pieces[0]));
  }
  return 0;
}
