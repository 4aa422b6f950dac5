// Passkey logins through the in-process agent, against a real OpenSSH server, with a
// passkey in software standing in for the page and its authenticator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sshtarget/skkey.h"
#include "sshtarget/sshsession.h"
#include "support/childprocess.h"
#include "support/software_authenticator.h"
#include "support/sshd_fixture.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::softwareAuthenticator;

using openResult = result<std::shared_ptr<remoteShell>>;
constexpr const char* rpId = "localhost";

struct passkeyUnderTest {
  softwareAuthenticator authenticator;
  passkeyIdentity identity;
  explicit passkeyUnderTest(std::string name) {
    identity.name = std::move(name);
    identity.credentialID = "Y3JlZC0" + identity.name;
    identity.rpID = rpId;
    identity.keyBlob = *skKeyBlobFromCose(authenticator.cose(), rpId);
  }
  std::string line(std::string_view options = "") const {
    return std::string(options) + (options.empty() ? "" : " ") + authorizedKeyLine(identity.keyBlob, identity.name);
  }
};

// What the stand-in page does with each sign request.
using pageAnswer = std::function<passkeySignAnswer(const passkeySignRequest&)>;

class passkeyLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sshd_.ready()) << sshd_.failure(); }
  void TearDown() override {
    for (const auto& shell : opened_) shell->close();
    io_.restart();
    io_.run_for(200ms);
  }

  void authorize(const std::vector<std::string>& lines) {
    const std::string path = sshd_.authorizedKeysPath();
    {
      std::ofstream file(path, std::ios::trunc);
      for (const auto& line : lines) file << line << "\n";
    }
    // sshd reads the file as the account's user.
    ::chmod(path.c_str(), 0644);
    ::chmod(path.substr(0, path.rfind('/')).c_str(), 0755);
  }

  // Logs in with `passkeys` offered first and `password` after; the page answers each
  // request with `answer` after `delay`.
  openResult open(const std::vector<const passkeyUnderTest*>& passkeys, std::string password, pageAnswer answer,
                  std::chrono::milliseconds delay = 0ms, std::chrono::seconds setupLimit = 30s) {
    sshSessionOptions options;
    options.setupTimeLimit = setupLimit;
    for (const auto* passkey : passkeys) options.passkeys.identities.push_back(passkey->identity);
    options.passkeys.sign = [this, answer, delay](passkeySignRequest request) -> asio::awaitable<result<passkeySignAnswer>> {
      requests_.push_back(request);
      if (delay > 0ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return answer(request);
    };
    std::optional<openResult> outcome;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          outcome.emplace(co_await openSSHSession(sshd_.user(), "127.0.0.1", sshd_.port(), password,
                                                  dir_.file("known_hosts.json"), "42", 80, 24, options));
        },
        asio::detached);
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!outcome && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(20ms);
    }
    if (!outcome) return error("test: the login did not finish");
    if (outcome->ok()) opened_.push_back(outcome->value());
    return std::move(*outcome);
  }

  // Signs with the passkey the request names.
  pageAnswer signWith(const std::vector<const passkeyUnderTest*>& passkeys, unsigned char flags = 0x05) {
    return [passkeys, flags](const passkeySignRequest& request) {
      for (const auto* passkey : passkeys) {
        if (passkey->identity.keyBlob == request.passkey.keyBlob) {
          return passkeySignAnswer{passkeySignAnswer::kind::signed_,
                                   passkey->authenticator.assertion(rpId, request.signedData, flags), ""};
        }
      }
      return passkeySignAnswer{passkeySignAnswer::kind::declined, {}, "unknown passkey"};
    };
  }

  std::string acceptedWith() const {
    const std::string log = sshd_.log();
    if (log.find("Accepted publickey for " + sshd_.user()) != std::string::npos) return "publickey";
    if (log.find("Accepted password for " + sshd_.user()) != std::string::npos) return "password";
    return "nothing";
  }

  testing::sshdFixture sshd_;
  testing::tempDirectory dir_;
  asio::io_context io_;
  std::vector<std::shared_ptr<remoteShell>> opened_;
  std::vector<passkeySignRequest> requests_;
};

TEST_F(passkeyLoginTest, aPasskeyInAuthorizedKeysLogsInWithoutAPassword) {
  passkeyUnderTest laptop("laptop"), phone("phone");
  // Only the second is on the server: the first is offered and refused without the page
  // ever being asked for it.
  authorize({phone.line()});
  auto opened = open({&laptop, &phone}, "", signWith({&laptop, &phone}));
  ASSERT_TRUE(opened) << opened.err().message() << "\n" << sshd_.log();
  EXPECT_EQ(acceptedWith(), "publickey");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].passkey.name, "phone");
  EXPECT_NE(sshd_.log().find("ECDSA-SK"), std::string::npos);
}

TEST_F(passkeyLoginTest, thePersonMayTakeLongerThanTheServerSetUpLimitToTouchTheKey) {
  passkeyUnderTest laptop("laptop");
  authorize({laptop.line()});
  auto opened = open({&laptop}, "", signWith({&laptop}), 3000ms, 2s);
  ASSERT_TRUE(opened) << opened.err().message();
  EXPECT_EQ(acceptedWith(), "publickey");
}

TEST_F(passkeyLoginTest, withoutAUsablePasskeyTheLoginGoesOnToThePassword) {
  passkeyUnderTest laptop("laptop");
  struct scenario {
    const char* name;
    std::vector<std::string> authorized;
    pageAnswer answer;
    std::size_t requests;
  };
  const passkeySignAnswer skipped{passkeySignAnswer::kind::skipped, {}, "Ctrl+C"};
  const passkeySignAnswer declined{passkeySignAnswer::kind::declined, {}, "NotAllowedError"};
  auto answering = [](passkeySignAnswer a) { return [a](const passkeySignRequest&) { return a; }; };
  const scenario scenarios[] = {
      {"not on the server", {}, signWith({&laptop}), 0},
      {"skipped", {laptop.line()}, answering(skipped), 1},
      {"declined", {laptop.line()}, answering(declined), 1},
      // Passes the service's checks; the server wants user verification and refuses it.
      {"refused by the server", {laptop.line("verify-required")}, signWith({&laptop}, 0x01), 1},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    requests_.clear();
    authorize(s.authorized);
    auto withPassword = open({&laptop}, sshd_.password(), s.answer);
    ASSERT_TRUE(withPassword) << withPassword.err().message();
    EXPECT_EQ(requests_.size(), s.requests);

    requests_.clear();
    auto without = open({&laptop}, "", s.answer);
    ASSERT_FALSE(without);
    EXPECT_TRUE(without.err().is(errPasskeysDidNotLogIn())) << without.err().message();
  }
  EXPECT_EQ(acceptedWith(), "password");
  EXPECT_NE(sshd_.log().find("user verification requirement not met"), std::string::npos) << sshd_.log();
}

TEST_F(passkeyLoginTest, hostileAnswersFromThePageAreRefusedAndThePasswordStillWorks) {
  passkeyUnderTest laptop("laptop"), stranger("stranger");
  authorize({laptop.line()});
  using mutation = std::function<void(webauthnAssertion&)>;
  const std::pair<const char*, mutation> answers[] = {
      {"a wrong challenge", [&](webauthnAssertion& a) { a = laptop.authenticator.assertion(rpId, "another login"); }},
      {"another RP id", [&](webauthnAssertion& a) { a = laptop.authenticator.assertion("evil.example", "x"); }},
      {"another key's signature", [&](webauthnAssertion& a) { a.signature = stranger.authenticator.assertion(rpId, "x").signature; }},
      {"junk", [](webauthnAssertion& a) { a = {"junk", "{}", "junk"}; }},
      {"oversized fields",
       [](webauthnAssertion& a) { a = {std::string(100000, 'a'), std::string(100000, 'b'), std::string(100000, 'c')}; }},
  };
  for (const auto& [name, mutate] : answers) {
    SCOPED_TRACE(name);
    auto opened = open({&laptop}, sshd_.password(), [&](const passkeySignRequest& request) {
      passkeySignAnswer answer{passkeySignAnswer::kind::signed_, laptop.authenticator.assertion(rpId, request.signedData), ""};
      mutate(answer.assertion);
      return answer;
    });
    ASSERT_TRUE(opened) << opened.err().message();
  }
  EXPECT_EQ(acceptedWith(), "password");
  EXPECT_EQ(sshd_.log().find("Accepted publickey"), std::string::npos);
}

}  // namespace
}  // namespace tesslin
