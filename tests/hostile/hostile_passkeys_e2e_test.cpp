// A hostile page at the passkey touch, against the real service binary and a real OpenSSH
// server that knows the passkey: answers for another login or site, junk, fields of
// hundreds of KiB, values of the wrong JSON type, a message that is no answer, a page that
// leaves. None reaches the server as a signature; each login goes on to the password or
// ends with its error, one connection per login, and the service keeps serving.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <fstream>
#include <vector>

#include "base/crypto.h"
#include "hostile/hostile.h"
#include "sshtarget/skkey.h"
#include "support/httpclient.h"
#include "support/software_authenticator.h"
#include "support/sshd_fixture.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::softwareAuthenticator;
using testing::sshdFixture;
using testing::wsTestClient;

constexpr const char* rpId = "localhost";
const std::string credentialId = base64UrlEncode("credential of the laptop");

std::string b64(std::string_view bytes) { return base64UrlEncode(bytes); }

// The page's answer to a sign request for `challenge` (the data to sign, decoded): the
// text to send.
using hostileAnswer = std::function<std::string(const std::string& challenge)>;

struct hostilePasskeyPage : ::testing::Test {
  hostile::serviceProcess service;
  sshdFixture sshd;
  softwareAuthenticator laptop;
  softwareAuthenticator stranger;

  void SetUp() override {
    ASSERT_TRUE(service.alive()) << service.process->standardError();
    ASSERT_TRUE(sshd.ready()) << sshd.failure();
    // Registered as the page does it, and its line put on the server.
    wsTestClient client;
    ASSERT_TRUE(client.connect(port(), service.wsTarget()).ok());
    ASSERT_TRUE(client.send({.Type = "passkey-add", .Name = "laptop", .CredentialID = credentialId, .RPID = rpId,
                             .PublicKey = b64(laptop.cose())})
                    .ok());
    auto added = client.readText();
    ASSERT_TRUE(added.ok());
    const std::string head = R"("line":")";
    const auto at = added->find(head);
    ASSERT_NE(at, std::string::npos) << *added;
    const std::string line = added->substr(at + head.size(), added->find('"', at + head.size()) - at - head.size());
    std::ofstream(sshd.authorizedKeysPath()) << line << "\n";
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(service.port); }

  std::string signature(const softwareAuthenticator& key, std::string_view site, std::string_view challenge,
                        std::string_view credential = credentialId) {
    auto assertion = key.assertion(site, challenge);
    return std::string(R"({"type":"passkey-signature","credentialId":")") + std::string(credential) +
           R"(","authenticatorData":")" + b64(assertion.authenticatorData) + R"(","clientDataJSON":")" +
           b64(assertion.clientDataJSON) + R"(","signature":")" + b64(assertion.signature) + R"("})";
  }

  // A login through the service whose page answers the touch with `answer`; what the page
  // saw after its answer: "connected", "error: <text>", "closed", each notice as
  // "notice: <text>" and a password prompt as "prompt: <text>" (answered with the
  // password).
  std::vector<std::string> logIn(const hostileAnswer& answer) {
    std::vector<std::string> seen;
    wsTestClient client;
    if (!client.connect(port(), service.wsTarget()).ok()) return {"no websocket"};
    const std::string command = "ssh " + sshd.user() + "@127.0.0.1 -p " + std::to_string(sshd.port());
    (void)client.send({.Type = "probe", .SessionID = "tab-" + hexEncode(randomBytes(6).value()), .Command = command,
                       .RPID = rpId});
    auto probed = client.readText(30s);
    if (!probed) return {"no probe-ok"};
    if (probed->find(R"("passkeys":[{"name":"laptop"}])") == std::string::npos) return {"probe-ok: " + *probed};
    (void)client.send({.Type = "connect", .Cols = 80, .Rows = 24});
    auto asked = client.read(30s);
    if (!asked || asked->Type != "passkey-sign") return {"no passkey request"};
    auto challenge = base64Decode(asked->Challenge, base64Alphabet::url, base64Padding::forbidden);
    if (!challenge) return {"a challenge that is not base64url"};
    const std::string reply = answer(*challenge);
    if (reply.empty()) {
      client.drop();
      return {"left"};
    }
    (void)client.sendText(reply);
    for (;;) {
      auto next = client.read(30s);
      if (!next) {
        seen.push_back("closed");
        return seen;
      }
      if (next->Type == "connected") {
        seen.push_back("connected");
        (void)client.send({.Type = "disconnect"});
        client.readUntilClosed(10s);
        return seen;
      }
      if (next->Type == "error") {
        seen.push_back("error: " + next->Error);
        return seen;
      }
      if (next->Type != "prompts") {
        seen.push_back("unexpected " + next->Type);
        return seen;
      }
      if (next->Prompts.empty()) {
        seen.push_back("notice: " + next->Instruction);
        continue;
      }
      seen.push_back("prompt: " + next->Prompts.at(0).Text);
      wsMessage password{.Type = "answers"};
      password.Answers = {sshd.password()};
      (void)client.send(password);
    }
  }
};

TEST_F(hostilePasskeyPage, hostileAnswersAtTheTouchNeverReachTheServerAndTheServiceKeepsServing) {
  const std::string big(300 * 1024, 'A');
  const auto refused = [](std::string reason) {
    return std::vector<std::string>{"notice: passkey: the answer from the page was refused (" + reason + ")",
                                    "prompt: Password: ", "connected"};
  };
  struct testCase {
    const char* name;
    hostileAnswer answer;
    std::vector<std::string> want;
  };
  const testCase cases[] = {
      {"a signature over another challenge", [&](const std::string&) { return signature(laptop, rpId, "another login"); },
       refused("the client data is not for this login")},
      {"a signature for another site",
       [&](const std::string& challenge) { return signature(laptop, "evil.example", challenge); },
       refused("the passkey answered for another site than localhost")},
      {"another key's signature", [&](const std::string& challenge) { return signature(stranger, rpId, challenge); },
       refused("the signature does not verify with the passkey")},
      {"another credential",
       [&](const std::string& challenge) { return signature(laptop, rpId, challenge, b64("someone else's")); },
       refused("the answer is for another passkey")},
      {"fields that are not base64url",
       [](const std::string&) {
         return R"({"type":"passkey-signature","credentialId":")" + credentialId +
                R"(","authenticatorData":"*!","clientDataJSON":"{}","signature":"==="})";
       },
       refused("the answer's fields are not base64url")},
      {"fields of 300 KiB each, the whole message just under its limit",
       [&](const std::string&) {
         return R"({"type":"passkey-signature","credentialId":")" + credentialId + R"(","authenticatorData":")" + big +
                R"(","clientDataJSON":")" + big + R"(","signature":")" + big + R"("})";
       },
       refused("the authenticator data has the wrong size")},
      {"junk that decodes", [](const std::string&) {
         return R"({"type":"passkey-signature","credentialId":")" + credentialId +
                R"(","authenticatorData":"AAAA","clientDataJSON":"e30","signature":"MAA"})";
       },
       refused("the authenticator data has the wrong size")},
      // The message itself is broken: the WebSocket closes as for any broken message.
      {"a signature that is a number",
       [](const std::string&) { return std::string(R"({"type":"passkey-signature","signature":5})"); }, {"closed"}},
      {"a message that is no answer", [](const std::string&) { return std::string(R"({"type":"input","data":"ls\r"})"); },
       {"error: ssh connection failed: expected a passkey answer"}},
      {"the page leaves at the touch", [](const std::string&) { return std::string(); }, {"left"}},
  };
  const int connectionsBefore = sshd.connectionCount();
  int logins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logIn(c.answer), c.want);
    ++logins;
  }
  // Each login was one connection, and none logged in with the key.
  EXPECT_EQ(sshd.connectionCount() - connectionsBefore, logins) << sshd.log();
  EXPECT_EQ(sshd.log().find("Accepted publickey"), std::string::npos) << sshd.log();

  // Still serving: the health check, and a touch that is right logs in.
  auto health = testing::httpGet(service.port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(logIn([&](const std::string& challenge) { return signature(laptop, rpId, challenge); }),
            std::vector<std::string>{"connected"});
  EXPECT_NE(sshd.log().find("Accepted publickey for " + sshd.user()), std::string::npos);
  const std::string log = service.process->standardError();
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

}  // namespace
}  // namespace tesslin
