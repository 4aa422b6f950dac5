/*
 * Drives the index page handler with built requests and checks the answer, its headers and the
 * line logged for a refusal. Most tests mint a token, pass it through get(), which runs
 * handleIndex under testConfig, and inspect the returned response; a few call the policy, template
 * and query helpers directly. Tokens and configuration share one secret, and a token passes only
 * when the client address worked out from peer and forwarded header matches the one it was minted
 * for. The handler is given no time here, so tokens expire relative to the real clock.
 */
#include "server/page.h"

#include <gtest/gtest.h>

#include <set>

#include "server/clientaddr.h"
#include "server/detail/page.h"
#include "server/token.h"
#include "support/logcapture.h"

namespace tesslin {
namespace {

using testing::logCapture;

// Signs the tokens and is also the configured secret; if the two differed, every test that expects
// a 200 would get a 401.
const std::string secret = "0123456789abcdef0123456789abcdef";

// Milliseconds since the epoch, the unit of a token's expiry. The extra 60000 ms keep a token
// valid while its test runs.
std::int64_t inOneMinute() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + 60000;
}

// The address is bound into the signed payload, so it has to be the one the handler derives for
// the request, not simply the peer.
std::string tokenFor(const std::string& ip, const std::string& user = "42") {
  return mintToken(secret, tokenPayload{1, user, ip, inOneMinute()});
}

appConfig testConfig() {
  appConfig config;
  config.Secret = secret;
  config.TrustedProxies = parseTrustedProxies("");
  config.LoggedTokenRejectsPerSecond = 0;  // every refusal logged, as the tests count them
  return config;
}

// The peer carries a port as a socket address does, while tokens are bound to the bare address.
// The forwarded header is set only when a value is given, so the default request has none at all.
httpResponse get(const std::string& target, const appConfig& config = testConfig(),
                 const std::string& peer = "127.0.0.1:50000", const std::string& forwardedFor = "") {
  httpRequest request{http::verb::get, target, 11};
  if (!forwardedFor.empty()) request.set("X-Forwarded-For", forwardedFor);
  return handleIndex(incomingRequest{request, peer}, config);
}

// Keeps the fields in the order the response yields them, so comparing the result with a list also
// pins the header order unless the caller sorts it first.
std::vector<std::pair<std::string, std::string>> headersOf(const httpResponse& response) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : response) headers.emplace_back(field.name_string(), field.value());
  return headers;
}

std::string cspOf(const httpResponse& response) {
  return std::string(response["Content-Security-Policy"]);
}

// The nonce as written in the policy's script-src.
std::string nonceOf(const httpResponse& response) {
  // The 7 is the length of 'nonce- with its opening quote, and the value ends at the next quote:
  // 'nonce-abc' gives abc. The response must carry a policy with a nonce.
  std::string csp = cspOf(response);
  size_t start = csp.find("'nonce-") + 7;
  return csp.substr(start, csp.find('\'', start) - start);
}

TEST(pageEndpoint, missingTokenGetsThe401AndTheLoggedReason) {
  // The path plays no part: a missing token, an empty one and an unrelated parameter are all
  // refused for the same format reason.
  for (std::string target : {"/", "/robots.txt", "/?other=1", "/?token="}) {
    // A fresh capture for each target, so that the comparison below sees exactly one line.
    logCapture log;
    auto response = get(target);
    EXPECT_EQ(response.result(), http::status::unauthorized) << target;
    EXPECT_EQ(response.body(), "invalid or expired terminal token\n");
    EXPECT_EQ(headersOf(response), (std::vector<std::pair<std::string, std::string>>{
                                       {"Content-Type", "text/plain; charset=utf-8"},
                                       {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[tesslin] index token reject: invalid token format"});
  }
}

TEST(pageEndpoint, everyTokenFailureGetsTheSameAnswer) {
  // The reason is expected only in the log; the client gets the same status and body in every row.
  // In the second row the added x makes the 43 signature characters 44, which decode to 33 bytes
  // instead of 32. In the last row the expiry lies one second after the epoch.
  struct testCase {
    std::string target, peer, forwardedFor, reason;
  } cases[] = {
      {"/?token=" + tokenFor("192.0.2.1"), "127.0.0.1:1", "", "token ip binding mismatch"},
      {"/?token=" + tokenFor("127.0.0.1") + "x", "127.0.0.1:1", "", "token signature mismatch"},
      // An untrusted peer cannot claim the token's address.
      {"/?token=" + tokenFor("203.0.113.5"), "198.51.100.1:1", "203.0.113.5", "token ip binding mismatch"},
      {"/?token=" + mintToken(secret, tokenPayload{1, "42", "127.0.0.1", 1000}), "127.0.0.1:1", "", "token expired"},
  };
  for (const auto& c : cases) {
    logCapture log;
    auto response = get(c.target, testConfig(), c.peer, c.forwardedFor);
    EXPECT_EQ(response.result(), http::status::unauthorized) << c.reason;
    EXPECT_EQ(response.body(), "invalid or expired terminal token\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[tesslin] index token reject: " + c.reason});
  }
}

TEST(pageEndpoint, validTokenGetsThePageWithItsSecurityHeaders) {
  std::string token = tokenFor("127.0.0.1");
  auto response = get("/?token=" + token);
  ASSERT_EQ(response.result(), http::status::ok);
  std::string nonce = nonceOf(response);
  // The test that walks over the page's nonce attributes cuts out 24 characters each time and
  // depends on this length.
  EXPECT_EQ(nonce.size(), 24u);
  // The expected policy is built from the nonce just read, so the script and style directives must
  // both carry that same value.
  EXPECT_EQ(headersOf(response),
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "text/html; charset=utf-8"},
                {"Cache-Control", "no-store"},
                {"X-Content-Type-Options", "nosniff"},
                {"Referrer-Policy", "no-referrer"},
                {"Content-Security-Policy",
                 "default-src 'self'; script-src 'self' 'nonce-" + nonce + "'; style-src 'self' 'nonce-" + nonce +
                     "'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'self';"}}));
  const std::string& page = response.body();
  // A placeholder left in the page would mean that the template was not completely filled in.
  EXPECT_EQ(page.find("__CSP_NONCE__"), std::string::npos);
  EXPECT_EQ(page.find("__BOOT_JSON__"), std::string::npos);
  EXPECT_NE(page.find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_NE(page.find("<script type=\"application/json\" id=\"boot\">{\"token\":\"" + token + "\",\"wsFallback\":\"\"}</script>"),
            std::string::npos);
}

TEST(pageEndpoint, forwardedClientAddressIsUsedBehindATrustedProxy) {
  auto response = get("/?token=" + tokenFor("203.0.113.5"), testConfig(), "127.0.0.1:1", "198.51.100.1, 203.0.113.5");
  EXPECT_EQ(response.result(), http::status::ok);
}

TEST(pageEndpoint, onlyTheFirstTokenParameterCounts) {
  logCapture log;
  std::string token = tokenFor("127.0.0.1");
  EXPECT_EQ(get("/?token=" + token + "&token=bogus").result(), http::status::ok);
  // A bad first value is final: the valid token behind it is not tried.
  EXPECT_EQ(get("/?token=bogus&token=" + token).result(), http::status::unauthorized);
}

TEST(pageEndpoint, tokenIsTrimmedBeforeCheckAndPage) {
  std::string token = tokenFor("127.0.0.1");
  // Decoding turns %20 and + into blanks and %0A into a newline. The page must hold the trimmed
  // token, not the value as sent.
  auto response = get("/any/path?x=1&token=%20" + token + "+%0A");
  ASSERT_EQ(response.result(), http::status::ok);
  EXPECT_NE(response.body().find("{\"token\":\"" + token + "\","), std::string::npos);
}

TEST(pageEndpoint, everyResponseHasItsOwnNonceUsedEverywhere) {
  std::string token = tokenFor("127.0.0.1");
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto response = get("/?token=" + token);
    std::string nonce = nonceOf(response);
    std::string csp = cspOf(response);
    EXPECT_NE(csp.find("script-src 'self' 'nonce-" + nonce + "'"), std::string::npos);
    EXPECT_NE(csp.find("style-src 'self' 'nonce-" + nonce + "'"), std::string::npos);
    // Every nonce attribute of the page holds the header's nonce.
    const std::string& page = response.body();
    // Counted because the loop would pass without checking anything if the page had no nonce
    // attribute.
    size_t count = 0;
    for (size_t at = page.find("nonce=\""); at != std::string::npos; at = page.find("nonce=\"", at + 1)) {
      // Skips the 7 characters of nonce=" to reach the value.
      EXPECT_EQ(page.substr(at + 7, 24), nonce);
      ++count;
    }
    EXPECT_GE(count, 1u);
    nonces.insert(nonce);
  }
  // A set drops duplicates, so two entries prove that the responses did not share a nonce.
  EXPECT_EQ(nonces.size(), 2u);
}

TEST(pageEndpoint, connectSrcAdmitsBothSchemesOfTheFallbackOrigin) {
  struct testCase {
    std::string origin, want;
  } cases[] = {
      {"", "'self'"},
      {"wss://term.example.com:8443", "'self' ws://term.example.com:8443 wss://term.example.com:8443"},
      {"ws://127.0.0.1:9393", "'self' ws://127.0.0.1:9393 wss://127.0.0.1:9393"},
      {" wss://[2001:db8::1]:443 ", "'self' ws://[2001:db8::1]:443 wss://[2001:db8::1]:443"},
      {"not a url", "'self'"},
  };
  // Either scheme yields both, blanks around the origin are dropped, and an unusable origin leaves
  // just 'self' rather than failing.
  for (const auto& c : cases) EXPECT_EQ(websocketConnectSrc(c.origin), c.want) << c.origin;

  // The same value again through the handler, which shows that the configured origin reaches the
  // header.
  appConfig config = testConfig();
  config.WSOrigin = "wss://term.example.com:8443";
  auto response = get("/?token=" + tokenFor("127.0.0.1"), config);
  EXPECT_NE(cspOf(response).find(
                "; connect-src 'self' ws://term.example.com:8443 wss://term.example.com:8443; img-src 'self' data:; "
                "frame-ancestors 'self';"),
            std::string::npos);
}

TEST(pageEndpoint, bootValuesAreFilledInAsJSONThatCannotEndTheirBlock) {
  const std::string pageTemplate = "<s __CSP_NONCE__><b>__BOOT_JSON__</b><s __CSP_NONCE__><b>__BOOT_JSON__</b>";
  // Only the first boot placeholder is filled in; a value holding a placeholder stays text.
  EXPECT_EQ(fillPageTemplate(pageTemplate, "abc+/=", "aA0-_+/=.x", "wss://h/ws?a=1&b='2'"),
            "<s abc+/=><b>{\"token\":\"aA0-_+/=.x\",\"wsFallback\":\"wss://h/ws?a=1\\u0026b='2'\"}</b>"
            "<s abc+/=><b>__BOOT_JSON__</b>");
  // The token is itself a placeholder and must survive, so inserted values are not scanned again.
  // Escaping the angle brackets keeps a closing script tag from ending the block, and a JSON
  // parser still restores the original text.
  EXPECT_EQ(fillPageTemplate("__BOOT_JSON__", "n", "__CSP_NONCE__", "</script><x>\"\\"),
            "{\"token\":\"__CSP_NONCE__\",\"wsFallback\":\"\\u003c/script\\u003e\\u003cx\\u003e\\\"\\\\\"}");
}

TEST(pageEndpoint, randomSourceFailureGetsA500WithoutPolicy) {
  httpRequest request{http::verb::get, "/?token=" + tokenFor("127.0.0.1"), 11};
  // The last argument replaces the random source with one that yields nothing. The token is valid,
  // so the request gets past the token check and fails for want of a nonce.
  auto response = handleIndex(incomingRequest{request, "127.0.0.1:1"}, testConfig(),
                              [](size_t) { return std::optional<std::string>(); });
  EXPECT_EQ(response.result(), http::status::internal_server_error);
  EXPECT_EQ(response.body(), "internal error\n");
  auto headers = headersOf(response);
  // Sorted, so this comparison leaves the header order open.
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Cache-Control", "no-store"},
                         {"Content-Type", "text/plain; charset=utf-8"},
                         {"Referrer-Policy", "no-referrer"},
                         {"X-Content-Type-Options", "nosniff"}}));
}

TEST(pageEndpoint, queryValuesAreDecodedLikeAFormQuery) {
  struct testCase {
    std::string target;
    std::optional<std::string> want;
  } cases[] = {
      {"/", std::nullopt},
      {"/?token", ""},
      {"/?token=a+b%2Bc", "a b+c"},
      {"/?to%6Ben=x", "x"},
      {"/?token=%zz&token=second", "second"},
      {"/?token=a;b&token=c", "c"},
      {"/?a=1&&token=v&", "v"},
      {"/?token=%", std::nullopt},
  };
  // An absent parameter gives no value, while a bare name gives an empty one. A pair with a broken
  // escape or a semicolon is skipped, so the next token pair counts; names are decoded too, which
  // makes to%6Ben match.
  for (const auto& c : cases) EXPECT_EQ(firstQueryValue(c.target, "token"), c.want) << c.target;
}

}  // namespace
}  // namespace tesslin
