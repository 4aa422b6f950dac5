// Nothing secret reaches the service's log: a whole terminal session against a real
// OpenSSH server, driven through the real service binary, and then a search of
// everything the process wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "server/detail/token.h"
#include "server/token.h"
#include "support/access_token.h"
#include "support/httpclient.h"
#include "support/service_process.h"
#include "support/sshd_fixture.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::serviceProcess;
using testing::sshdFixture;
using testing::wsTestClient;

// Fixed here so that the test knows the key material the service runs with: it can sign its own
// tokens, and later search the log for this exact text.
const std::string sessionSecret = "log-search-session-secret-0123456789";

TEST(logSecrets, aWholeSessionLeavesNoPasswordTokenOrSecretInTheLog) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  serviceProcess service({"SESSION_SECRET=" + sessionSecret});
  // The signing key is derived from the session secret and the label, in hex. The 200 below shows
  // that the service arrives at the same key, so searching the log for this value is meaningful.
  const std::string secret = hexEncode(hmacSha256(sessionSecret, tokenDerivationLabel()));
  const std::string token = testing::accessToken(secret, "log-user");
  // Keeps the real payload up to the first dot and replaces only what follows, so the payload
  // gives no reason to refuse it and the 401 has to come from the signature.
  const std::string forged = token.substr(0, token.find('.')) + "." + base64UrlEncode(std::string(32, 'x'));
  // Six random bytes give twelve hex digits, so a hit in the log can only come from this run's
  // password.
  const std::string wrongPassword = "Wrong-pw-" + hexEncode(randomBytes(6).value());
  const std::string command =
      "ssh " + sshd.user() + "@127.0.0.1 -p " + std::to_string(sshd.port());
  // One id serves all three connections: the attach after the reload needs it, and the audit lines
  // are matched on it.
  const std::string id = "log-search-" + hexEncode(randomBytes(6).value());
  const auto port = static_cast<std::uint16_t>(service.port);

  // The page, and a forged token at both endpoints.
  auto page = testing::httpGet(service.port, "/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(testing::httpGet(service.port, "/?token=" + forged)->status, 401);
  {
    wsTestClient refused;
    EXPECT_FALSE(refused.connect(port, "/ws?token=" + forged).ok());
  }

  // A wrong password first, asked again twice and answered wrong again.
  {
    wsTestClient client;
    ASSERT_TRUE(client.connect(port, "/ws?token=" + token).ok());
    ASSERT_TRUE(client.send({.Type = "connect", .SessionID = id, .Command = command, .Password = wrongPassword}).ok());
    // The password sent with the connect fails first, then each round must read the prompt before
    // answering it. After two answers the next message must be the error, which the audit line
    // records as rounds="2".
    for (int round = 0; round < 2; ++round) {
      auto asked = testing::readPastNotices(client, 60s);
      ASSERT_TRUE(asked.ok());
      ASSERT_EQ(asked->Type, "prompts") << asked->Error;
      wsMessage answers{.Type = "answers"};
      answers.Answers = {wrongPassword};
      ASSERT_TRUE(client.send(answers).ok());
    }
    auto refusal = testing::readPastNotices(client, 60s);
    ASSERT_TRUE(refusal.ok());
    EXPECT_EQ(refusal->Type, "error");
  }

  // Probe, connect, typing (the password too, as a user who typed it at the prompt), reload, disconnect.
  {
    wsTestClient client;
    ASSERT_TRUE(client.connect(port, "/ws?token=" + token).ok());
    ASSERT_TRUE(client.send({.Type = "probe", .SessionID = id, .Command = command, .Cols = 80, .Rows = 24}).ok());
    auto probed = client.read(30s);
    ASSERT_TRUE(probed.ok());
    ASSERT_EQ(probed->Type, "probe-ok") << probed->Error;
    // Carries no command or session id: both were given by the probe on this same socket, so the
    // probe has to come first.
    ASSERT_TRUE(client.send({.Type = "connect", .Password = sshd.password()}).ok());
    auto connected = client.read(60s);
    ASSERT_TRUE(connected.ok());
    ASSERT_EQ(connected->Type, "connected") << connected->Error;
    // The shell does the sum, so "typed-42" cannot be a mere echo of the typed line, which holds
    // "$((6*7))" instead.
    ASSERT_TRUE(client.send({.Type = "input", .Data = "echo typed-$((6*7))\r"}).ok());
    testing::expectOutput(client, "typed-42");
    // Run as a command, the password makes the shell complain; waiting for "not found" proves that
    // the input went all the way through before the reload.
    ASSERT_TRUE(client.send({.Type = "input", .Data = sshd.password() + "\r"}).ok());
    testing::expectOutput(client, "not found");
    ASSERT_TRUE(client.send({.Type = "resize", .Cols = 100, .Rows = 30}).ok());
    client.drop();  // the page reloads
  }
  {
    wsTestClient client;
    ASSERT_TRUE(client.connect(port, "/ws?token=" + token).ok());
    ASSERT_TRUE(client.send({.Type = "attach", .SessionID = id}).ok());
    testing::expectOutput(client, "typed-42");  // the replay
    ASSERT_TRUE(client.send({.Type = "input", .Data = "echo after-$((2*3))-reload\r"}).ok());
    testing::expectOutput(client, "after-6-reload");
    ASSERT_TRUE(client.send({.Type = "disconnect"}).ok());
    // Waits for the server to close the socket, so the disconnect has been handled before the
    // process is killed. Code 1000 is the normal WebSocket closure.
    client.readUntilClosed(30s);
    ASSERT_TRUE(client.closeReason());
    EXPECT_EQ(client.closeReason()->code, 1000);
  }

  const std::string log = service.allOutputAfterKill();
  // Without this check an empty or uncollected log would pass every search below.
  ASSERT_NE(log.find("listening on"), std::string::npos) << log;
  // The token's halves are listed separately because a log line holding just one of them would
  // escape a search for the whole token. The payload half also covers the forged token, which
  // shares it.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"password", sshd.password()},
      {"wrong password", wrongPassword},
      {"token", token},
      {"token payload part", token.substr(0, token.find('.'))},
      {"token signature part", token.substr(token.find('.') + 1)},
      {"forged signature part", forged.substr(forged.find('.') + 1)},
      {"session secret", sessionSecret},
      {"token secret", secret},
  };
  for (const auto& [name, text] : secrets) {
    EXPECT_EQ(log.find(text), std::string::npos) << "the log holds the " << name << ":\n" << log;
  }

  // The audit trail of the same session: who reached which target from where, the
  // host-key decisions, and how the session ended.
  const std::string target = sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port());
  const std::string host = "127.0.0.1:" + std::to_string(sshd.port());
  // Each text is looked for anywhere in the log, so their order is not checked. The last one stops
  // at "duration_s=" because the value differs from run to run.
  const std::vector<std::string> auditLines = {
      "[tesslin] audit login user=\"log-user\" target=\"" + target + "\" client=\"127.0.0.1\" session=\"" + id +
          "\" outcome=\"auth_failed\" reason=\"wrong password (the server accepts: publickey, password)\" rounds=\"2\"",
      "[tesslin] audit host-key user=\"log-user\" host=\"" + host + "\" decision=\"pinned\" fingerprint=\"" +
          sshd.hostKeyFingerprint() + "\"",
      "[tesslin] audit host-key user=\"log-user\" host=\"" + host + "\" decision=\"matched\"",
      "[tesslin] audit login user=\"log-user\" target=\"" + target + "\" client=\"127.0.0.1\" session=\"" + id +
          "\" outcome=\"ok\"",
      "[tesslin] audit session-end user=\"log-user\" session=\"" + id + "\" duration_s=",
  };
  for (const auto& line : auditLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  const auto end = log.find("audit session-end");
  ASSERT_NE(end, std::string::npos);
  // Cuts out the rest of that one line, so the reason and byte counts checked below cannot be
  // matched by another line.
  const std::string endLine = log.substr(end, log.find('\n', end) - end);
  EXPECT_NE(endLine.find("reason=\"disconnected by the user\""), std::string::npos) << endLine;
  EXPECT_EQ(endLine.find("bytes_in=0 "), std::string::npos) << endLine;
  EXPECT_EQ(endLine.find("bytes_out=0 "), std::string::npos) << endLine;
}

}  // namespace
}  // namespace tesslin
