// Who gets in, asked of the real service binary: forged, expired and address-rebound
// tokens at both token endpoints, and cross-site WebSocket hijacking attempts at /ws.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "server/detail/token.h"
#include "server/token.h"
#include "support/httpclient.h"
#include "support/service_process.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::httpGet;
using testing::serviceProcess;
using testing::withoutLogStamp;
using testing::wsHeaders;
using testing::wsTestClient;

// Both sides start from this value: the service gets it in its environment and derivedSecret
// computes the signing key from it. They must agree, or even the valid token would be refused.
const std::string sessionSecret = "panel-session-secret-for-security-tests";

// Wall-clock time since the epoch, not a steady clock, because a token's expiry is compared with
// the service's own clock in another process.
std::int64_t nowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The secret the service derives from the panel's session secret.
std::string derivedSecret() { return hexEncode(hmacSha256(sessionSecret, tokenDerivationLabel())); }

// An exp of 0 stands for ten minutes from now (600000 ms), so a literal expiry of 0 can't be asked
// for here. The default address is the loopback one these tests connect from.
tokenPayload payloadFor(std::string uid, std::string ip = "127.0.0.1", std::int64_t exp = 0) {
  return tokenPayload{.Version = 1, .UserID = std::move(uid), .IP = std::move(ip),
                      .ExpMS = exp != 0 ? exp : nowMS() + 10 * 60 * 1000};
}

// Signs the encoded payload text, not the JSON inside it, and appends the raw HMAC as base64url.
// Unlike mintToken it takes any payload text and any key, which is what the forged cases need.
std::string signedToken(const std::string& payloadPart, const std::string& key) {
  return payloadPart + "." + base64UrlEncode(hmacSha256(key, payloadPart));
}

// Without a dot, find gives npos and the whole token comes back.
std::string payloadPartOf(const std::string& token) { return token.substr(0, token.find('.')); }
// Without a dot, npos + 1 wraps to 0, so this too returns the whole token.
std::string signaturePartOf(const std::string& token) { return token.substr(token.find('.') + 1); }

// A page status left at 0 means no HTTP answer came back at all, which fails a comparison with 200
// as well as one with 401.
struct access {
  int pageStatus = 0;
  int wsStatus = 0;
};

// The page and a well-formed WebSocket upgrade (no Origin) with `token`, and any extra
// header lines.
access tryToken(int port, const std::string& token, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  access seen;
  std::string extra;
  for (const auto& [name, value] : headers) extra += name + ": " + value + "\r\n";
  // The token goes into the query unescaped: base64url characters and the dot need no
  // percent-encoding.
  if (auto page = httpGet(port, "/?token=" + token, false, extra)) seen.pageStatus = page->status;
  wsTestClient client;
  (void)client.connect(static_cast<std::uint16_t>(port), "/ws?token=" + token, wsHeaders(headers.begin(), headers.end()));
  // The status is read from the handshake's HTTP response, so a refused upgrade is a normal result
  // here and what connect returns can be ignored.
  seen.wsStatus = client.response().result_int();
  return seen;
}

// The reasons of the token rejections in the service's log, in order, for one endpoint
// ("index" or "ws").
std::vector<std::string> rejections(const std::string& log, const std::string& endpoint) {
  std::vector<std::string> reasons;
  const std::string marker = "[tesslin] " + endpoint + " token reject: ";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The stamp has to go first, since the marker is matched at position 0 only. A line "[tesslin]
    // ws token reject: token expired" then yields "token expired" for the endpoint "ws".
    std::string text = withoutLogStamp(line);
    if (text.rfind(marker, 0) == 0) reasons.push_back(text.substr(marker.size()));
  }
  return reasons;
}

TEST(forgedTokens, everyForgeryIsRefusedAtBothEndpointsWithItsReasonLogged) {
  // Every refusal logged, however fast they come.
  serviceProcess service({"SESSION_SECRET=" + sessionSecret, "TESSLIN_LOGGED_TOKEN_REJECTS_PER_SECOND=0"});
  const std::string secret = derivedSecret();
  const std::string valid = mintToken(secret, payloadFor("42"));
  const std::string payloadPart = payloadPartOf(valid);
  const std::string signature = hmacSha256(secret, payloadPart);
  // User 1 with the right address and a fresh expiry: nothing but the signature can get this
  // payload refused.
  const std::string adminPayload = base64UrlEncode(tokenPayloadJson(payloadFor("1")));
  std::string flipped = signature;
  // An HMAC-SHA256 is 32 bytes, so index 31 is the last one. The bit is flipped before encoding
  // because the final base64url character of 32 bytes carries just 4 significant bits; changing
  // that character in the text might leave the decoded bytes as they were.
  flipped[31] = static_cast<char>(flipped[31] ^ 0x01);

  struct testCase {
    std::string name;
    std::string token;
    std::string reason;  // empty: accepted
  };
  // The expected reasons show the order of the checks: format, decoding of the signature, its
  // match, and only then the payload's expiry, address and user. That is why a truncated payload
  // is reported as a mismatch, not as unreadable. A full signature is 43 characters; cut by two it
  // has 41, a length base64url can't produce, so decoding fails. A signature of 31 bytes encodes
  // to 42 characters, which decode well but don't match.
  const std::vector<testCase> cases = {
      {"valid", valid, ""},
      {"last signature bit flipped", payloadPart + "." + base64UrlEncode(flipped), "token signature mismatch"},
      {"other user's payload under this signature", adminPayload + "." + signaturePartOf(valid),
       "token signature mismatch"},
      {"other address in the payload",
       base64UrlEncode(tokenPayloadJson(payloadFor("42", "203.0.113.5"))) + "." + signaturePartOf(valid),
       "token signature mismatch"},
      {"later expiry in the payload",
       base64UrlEncode(tokenPayloadJson(payloadFor("42", "127.0.0.1", nowMS() + 86400000))) + "." +
           signaturePartOf(valid),
       "token signature mismatch"},
      {"payload re-encoded with padding", payloadPart + "=." + signaturePartOf(valid), "token signature mismatch"},
      {"other secret", signedToken(adminPayload, "another-secret-of-the-same-length-0123456789abcdef0123456789ab"),
       "token signature mismatch"},
      {"signature text cut short", valid.substr(0, valid.size() - 2), "invalid token signature"},
      {"signature of 31 bytes", payloadPart + "." + base64UrlEncode(signature.substr(0, 31)),
       "token signature mismatch"},
      {"truncated payload", valid.substr(1), "token signature mismatch"},
      {"signature cut off", payloadPart + ".", "invalid token signature"},
      {"no signature part", payloadPart, "invalid token format"},
      {"empty token", "", "invalid token format"},
      {"signed with the session secret itself", signedToken(adminPayload, sessionSecret), "token signature mismatch"},
      {"signed with the raw derived bytes", signedToken(adminPayload, hmacSha256(sessionSecret, tokenDerivationLabel())),
       "token signature mismatch"},
      {"signed with the derived hex in upper case",
       signedToken(adminPayload, [&] {
         // The signing key is the hex text itself, not the bytes it spells, so changing the case
         // of its letters makes a different key.
         std::string upper = secret;
         // toupper is undefined for negative values, hence the cast to unsigned char.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()),
       "token signature mismatch"},
      {"derivation with key and label swapped",
       signedToken(adminPayload, hexEncode(hmacSha256(tokenDerivationLabel(), sessionSecret))),
       "token signature mismatch"},
      {"signature of another valid token", adminPayload + "." + signaturePartOf(mintToken(secret, payloadFor("7"))),
       "token signature mismatch"},
      {"expired", mintToken(secret, payloadFor("42", "127.0.0.1", nowMS() - 1000)), "token expired"},
      {"issued for another address", mintToken(secret, payloadFor("42", "127.0.0.2")), "token ip binding mismatch"},
      {"issued for no address", mintToken(secret, payloadFor("42", "")), "token ip binding mismatch"},
      {"issued for no user", mintToken(secret, payloadFor("")), "token has no user"},
  };
  std::vector<std::string> wantReasons;
  for (const auto& c : cases) {
    access seen = tryToken(service.port, c.token);
    int want = c.reason.empty() ? 200 : 401;
    EXPECT_EQ(seen.pageStatus, want) << c.name;
    EXPECT_EQ(seen.wsStatus, c.reason.empty() ? 101 : 401) << c.name;
    // One list serves both endpoints, because tryToken sends the token once to each. A rejection
    // that is missing, repeated or out of order fails the comparison below.
    if (!c.reason.empty()) wantReasons.push_back(c.reason);
  }
  // This ends the service, so it has to come after the last request.
  const std::string log = service.allOutputAfterKill();
  EXPECT_EQ(rejections(log, "index"), wantReasons);
  EXPECT_EQ(rejections(log, "ws"), wantReasons);
}

TEST(forgedTokens, aTokenReplayedAfterItsExpiryIsRefusedWhileItsOpenSocketStays) {
  // Hands over the signing secret directly, where the test above lets the service derive it from
  // the session secret.
  serviceProcess service({"TESSLIN_TOKEN_SECRET=" + derivedSecret()});
  // Five seconds must cover opening the early socket and the first tryToken.
  const std::int64_t expiry = nowMS() + 5000;
  const std::string token = mintToken(derivedSecret(), payloadFor("42", "127.0.0.1", expiry));

  wsTestClient early;
  ASSERT_TRUE(early.connect(static_cast<std::uint16_t>(service.port), "/ws?token=" + token).ok());
  access before = tryToken(service.port, token);
  // Checked after the requests, not before: if the expiry has not passed by now, both were
  // answered in time and must have been accepted. Otherwise their results say nothing.
  if (nowMS() > expiry) GTEST_SKIP() << "the machine was too slow to use the token before it expired";
  EXPECT_EQ(before.pageStatus, 200);
  EXPECT_EQ(before.wsStatus, 101);

  // Until the expiry has passed on this machine's clock, which is the service's too.
  while (nowMS() <= expiry) std::this_thread::sleep_for(std::chrono::milliseconds(expiry - nowMS() + 1));
  access after = tryToken(service.port, token);
  EXPECT_EQ(after.pageStatus, 401);
  EXPECT_EQ(after.wsStatus, 401);

  // The token is checked when a connection starts; a WebSocket opened in time keeps working.
  ASSERT_TRUE(early.send({.Type = "hello"}).ok());
  auto answer = early.read(20s);
  ASSERT_TRUE(answer.ok());
  // An error is the expected answer to a hello sent before connect. It shows that the service
  // still reads and answers on this socket after the token's expiry.
  EXPECT_EQ(answer->Error, "expected connect message");

  const std::string log = service.allOutputAfterKill();
  // Exactly one entry: neither the early socket nor the first tryToken may have logged a
  // rejection.
  EXPECT_EQ(rejections(log, "index"), std::vector<std::string>{"token expired"});
  EXPECT_EQ(rejections(log, "ws"), std::vector<std::string>{"token expired"});
}

TEST(reboundTokens, forwardingHeadersCountOnlyFromTrustedProxies) {
  struct testCase {
    std::string name;
    std::string tokenIP;
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepted;
  };
  // With a trusted peer, the last address in X-Forwarded-For is the one the token must match. A
  // chain ending with the browser is accepted, while the same address in front of another one is
  // not, since a client can send the header with entries of its own and the proxy appends to it.
  const std::string browser = "203.0.113.5";
  // The service's peer is 127.0.0.1, a trusted proxy by default.
  const std::vector<testCase> behindTrustedProxy = {
      {"forwarded browser", browser, {{"X-Forwarded-For", browser}}, true},
      {"real-ip browser", browser, {{"X-Real-IP", browser}}, true},
      {"forwarded chain ends with the browser", browser, {{"X-Forwarded-For", "198.51.100.9, " + browser}}, true},
      {"proxy's own address while forwarding another browser", "127.0.0.1", {{"X-Forwarded-For", browser}}, false},
      {"browser address prepended by the client", browser, {{"X-Forwarded-For", browser + ", 198.51.100.9"}}, false},
      {"forwarded for another browser", browser, {{"X-Forwarded-For", "203.0.113.6"}}, false},
      {"browser's token without forwarding", browser, {}, false},
  };
  // Loopback is not trusted here: the headers are the client's own claims.
  const std::vector<testCase> behindUntrustedPeer = {
      {"spoofed forwarded-for", browser, {{"X-Forwarded-For", browser}}, false},
      {"spoofed real-ip", browser, {{"X-Real-IP", browser}}, false},
      {"peer's own token with a spoofed header", "127.0.0.1", {{"X-Forwarded-For", browser}}, true},
  };
  // An empty string means the variable is not set and the default trust applies; the second range
  // leaves loopback out. Both strings are spelled as std::string so that the two pairs have one
  // type, as the braced list requires.
  for (const auto& [proxies, cases] : {std::pair{std::string(), behindTrustedProxy},
                                       std::pair{std::string("10.0.0.0/8"), behindUntrustedPeer}}) {
    std::vector<std::string> variables = {"TESSLIN_TOKEN_SECRET=" + derivedSecret(),
                                          "TESSLIN_LOGGED_TOKEN_REJECTS_PER_SECOND=0"};
    if (!proxies.empty()) variables.push_back("TESSLIN_TRUSTED_PROXIES=" + proxies);
    // The proxy setting is passed through the environment, so each table gets a service process of
    // its own, and with it a log holding just that table's rejections.
    serviceProcess service(variables);
    std::vector<std::string> wantReasons;
    for (const auto& c : cases) {
      access seen = tryToken(service.port, mintToken(derivedSecret(), payloadFor("42", c.tokenIP)), c.headers);
      EXPECT_EQ(seen.pageStatus, c.accepted ? 200 : 401) << c.name;
      EXPECT_EQ(seen.wsStatus, c.accepted ? 101 : 401) << c.name;
      // The tokens are freshly minted with the right secret and a user, so the address is all that
      // can be wrong with them.
      if (!c.accepted) wantReasons.push_back("token ip binding mismatch");
    }
    const std::string log = service.allOutputAfterKill();
    EXPECT_EQ(rejections(log, "index"), wantReasons);
    EXPECT_EQ(rejections(log, "ws"), wantReasons);
  }
}

TEST(crossSiteWebSocket, foreignOriginsAreRefusedBeforeTheUpgrade) {
  serviceProcess service({"TESSLIN_TOKEN_SECRET=" + derivedSecret()});
  // One valid token serves the whole table, which leaves the Origin header as the only thing that
  // varies.
  const std::string token = mintToken(derivedSecret(), payloadFor("42"));
  // Sent as the Host header although the connection goes to loopback: the origin is compared with
  // what the request names as its host.
  const std::string host = "panel.example.com";
  struct testCase {
    std::string origin;  // "-" for no Origin header
    bool accepted;
  };
  // The host must match as a whole, ignoring case, so a longer name that merely starts or ends
  // with it fails, as does one placed in the user part, path or query. The port is compared as
  // written: an explicit :443 is refused even though it is the default for https, because Host
  // carries no port.
  const std::vector<testCase> cases = {
      {"https://panel.example.com", true},
      {"HTTPS://Panel.Example.COM", true},
      // Browsers always send Origin on a WebSocket handshake; only other clients leave it
      // out, and they still need the token.
      {"-", true},
      // The check compares host and port only: a page of the same host and port under the
      // other scheme passes.
      {"http://panel.example.com", true},
      {"https://evil.test", false},
      {"null", false},
      {"https://panel.example.com.evil.test", false},
      {"https://evil-panel.example.com", false},
      {"https://evil.panel.example.com", false},
      {"https://panel.example.com@evil.test", false},
      {"https://evil.test/https://panel.example.com", false},
      {"https://evil.test?host=panel.example.com", false},
      {"https://panel.example.com:8443", false},
      {"https://panel.example.com:443", false},
      {"https://panel.example.com.", false},
      {"panel.example.com", false},
      {"file://", false},
      {"chrome-extension://abcdefghijklmnop", false},
  };
  for (const auto& c : cases) {
    wsHeaders headers = {{"Host", host}};
    if (c.origin != "-") headers.emplace_back("Origin", c.origin);
    wsTestClient client;
    status upgraded = client.connect(static_cast<std::uint16_t>(service.port), "/ws?token=" + token, headers);
    EXPECT_EQ(upgraded.ok(), c.accepted) << c.origin;
    // A foreign origin gives 403, which tells it apart from the 401 of a bad token.
    EXPECT_EQ(client.response().result_int(), c.accepted ? 101u : 403u) << c.origin;
    if (c.accepted) {
      // The upgraded socket really runs the flows.
      ASSERT_TRUE(client.send({.Type = "hello"}).ok());
      auto answer = client.read(20s);
      ASSERT_TRUE(answer.ok()) << c.origin;
      EXPECT_EQ(answer->Error, "expected connect message");
    }
  }
  // Without a valid token the origin is never looked at.
  wsTestClient noToken;
  // A null origin got 403 above with a valid token, so the 401 here shows that the token is
  // checked first.
  EXPECT_FALSE(noToken.connect(static_cast<std::uint16_t>(service.port), "/ws", {{"Host", host}, {"Origin", "null"}}).ok());
  EXPECT_EQ(noToken.response().result_int(), 401u);

  // Refused upgrades leave no trace in the log; only the missing token does.
  const std::string log = service.allOutputAfterKill();
  // A request without a token parameter is logged with the same reason as an empty token.
  EXPECT_EQ(rejections(log, "ws"), std::vector<std::string>{"invalid token format"});
  EXPECT_EQ(log.find("Origin"), std::string::npos) << log;
}

}  // namespace
}  // namespace tesslin
