// Passkey logins through the in-process agent, against a real OpenSSH server, with a
// passkey in software standing in for the page and its authenticator. Each login is the
// probe and the login on the one connection the probe holds, as the service runs them.
#include <gtest/gtest.h>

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

#include "sshtarget/detail/passkeyagent.h"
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
using testing::sshdFixture;
using testing::sshdOptions;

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

bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    io.restart();
    io.run_for(20ms);
  }
  return true;
}

class passkeyLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    for (const auto& shell : opened_) shell->close();
    opened_.clear();
    io_.restart();
    io_.run_for(200ms);
  }

  void start(sshdOptions options) {
    sshd_.reset();
    sshd_.emplace(std::move(options));
    ASSERT_TRUE(sshd_->ready()) << sshd_->failure();
  }

  void authorize(const std::vector<std::string>& lines) {
    std::ofstream file(sshd_->authorizedKeysPath(), std::ios::trunc);
    for (const auto& line : lines) file << line << "\n";
  }

  // The probe, then the login on the connection it holds, with `passkeys` offered first;
  // the page answers each sign request with `answer` after `delay`, and the person types
  // the server's password at every password prompt.
  openResult probeAndLogIn(const std::vector<const passkeyUnderTest*>& passkeys, pageAnswer answer,
                           std::chrono::milliseconds delay = 0ms, std::chrono::seconds setupLimit = 30s) {
    sshLoginRequest request;
    request.user = sshd_->user();
    request.host = "127.0.0.1";
    request.port = sshd_->port();
    request.knownHostsPath = dir_.file("known_hosts.json");
    request.owner = "42";
    request.cols = 80;
    request.rows = 24;
    request.options.setupTimeLimit = setupLimit;
    request.asker = [this](loginRound round) -> asio::awaitable<result<std::vector<std::string>>> {
      rounds_.push_back(round);
      std::vector<std::string> answers;
      for (std::size_t i = 0; i < round.prompts.size(); ++i) answers.push_back(sshd_->password());
      co_return answers;
    };
    for (const auto* passkey : passkeys) request.passkeys.identities.push_back(passkey->identity);
    request.passkeys.sign = [this, answer, delay](passkeySignRequest wanted) -> asio::awaitable<result<passkeySignAnswer>> {
      requests_.push_back(wanted);
      if (delay > 0ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return answer(wanted);
    };

    std::optional<result<sshProbe>> probed;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          probed.emplace(co_await probeSSHLogin(request.user, request.host, request.port, request.knownHostsPath,
                                                request.owner, request.options));
        },
        asio::detached);
    if (!runUntil(io_, [&] { return probed.has_value(); }, 60s)) return error("test: the probe did not finish");
    if (!*probed) return probed->err();
    request.held = (*probed)->held;
    probed.reset();
    std::optional<openResult> outcome;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { outcome.emplace(co_await openSSHSession(std::move(request))); },
        asio::detached);
    if (!runUntil(io_, [&] { return outcome.has_value(); }, 90s)) return error("test: the login did not finish");
    if (*outcome) opened_.push_back(outcome->value());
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
      return passkeySignAnswer{passkeySignAnswer::kind::skipped, {}, "unknown passkey"};
    };
  }

  // How each login got in, from the server's log.
  int accepted(std::string_view method) const {
    const std::string log = sshd_->log();
    const std::string line = "Accepted " + std::string(method) + " for " + sshd_->user();
    int count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  std::vector<std::string> passwordPrompts() const {
    std::vector<std::string> out;
    for (const auto& round : rounds_) {
      for (const auto& prompt : round.prompts) out.push_back(prompt.text);
    }
    return out;
  }
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& round : rounds_) {
      if (round.prompts.empty()) out.push_back(round.instruction);
    }
    return out;
  }

  std::optional<sshdFixture> sshd_;
  testing::tempDirectory dir_;
  asio::io_context io_;
  std::vector<std::shared_ptr<remoteShell>> opened_;
  std::vector<passkeySignRequest> requests_;
  std::vector<loginRound> rounds_;
};

TEST_F(passkeyLoginTest, aPasskeyInAuthorizedKeysLogsInWithATouchOnTheProbesConnection) {
  passkeyUnderTest laptop("laptop"), phone("phone");
  // Only the second is on the server: the first is offered and refused without the page
  // ever being asked for it.
  authorize({phone.line()});
  auto opened = probeAndLogIn({&laptop, &phone}, signWith({&laptop, &phone}));
  ASSERT_TRUE(opened) << opened.err().message() << "\n" << sshd_->log();
  EXPECT_EQ(accepted("publickey"), 1);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].passkey.name, "phone");
  EXPECT_TRUE(rounds_.empty()) << "no password asked, nothing told";
  EXPECT_NE(sshd_->log().find("ECDSA-SK"), std::string::npos);
  EXPECT_EQ(sshd_->connectionCount(), 1) << sshd_->log();
}

TEST_F(passkeyLoginTest, aSignatureTheServerRefusesLeadsToTheNextPasskeyInTheSameRound) {
  passkeyUnderTest laptop("laptop"), phone("phone");
  // The server wants user verification from the laptop's key, which this page's
  // authenticator does not give; the phone's key needs only presence.
  authorize({laptop.line("verify-required"), phone.line()});
  auto opened = probeAndLogIn({&laptop, &phone}, signWith({&laptop, &phone}, 0x01));
  ASSERT_TRUE(opened) << opened.err().message() << "\n" << sshd_->log();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].passkey.name, "laptop");
  EXPECT_EQ(requests_[1].passkey.name, "phone");
  EXPECT_EQ(accepted("publickey"), 1);
  EXPECT_EQ(sshd_->connectionCount(), 1);
}

TEST_F(passkeyLoginTest, thePersonMayTakeLongerThanTheServerSetUpLimitToTouchTheKey) {
  passkeyUnderTest laptop("laptop");
  authorize({laptop.line()});
  auto opened = probeAndLogIn({&laptop}, signWith({&laptop}), 3000ms, 2s);
  ASSERT_TRUE(opened) << opened.err().message();
  EXPECT_EQ(accepted("publickey"), 1);
}

TEST_F(passkeyLoginTest, withoutAUsablePasskeyThePasswordIsAskedOnTheSameConnection) {
  passkeyUnderTest laptop("laptop"), stranger("stranger");
  const passkeySignAnswer skipped{passkeySignAnswer::kind::skipped, {}, "Ctrl+C"};
  const passkeySignAnswer declined{passkeySignAnswer::kind::declined, {}, "the answer is for another passkey"};
  auto answering = [](passkeySignAnswer a) { return [a](const passkeySignRequest&) { return a; }; };
  // Answers that pass the page's decoding but not the service's checks.
  using mutation = std::function<void(webauthnAssertion&, const passkeySignRequest&)>;
  auto hostile = [&](mutation mutate) {
    return [&laptop, mutate](const passkeySignRequest& request) {
      passkeySignAnswer answer{passkeySignAnswer::kind::signed_, laptop.authenticator.assertion(rpId, request.signedData), ""};
      mutate(answer.assertion, request);
      return answer;
    };
  };
  struct scenario {
    const char* name;
    std::vector<std::string> authorized;
    pageAnswer answer;
    std::size_t requests;
    // What the person is told before the password; empty for nothing.
    std::string notice;
  };
  const scenario scenarios[] = {
      {"not on the server", {}, signWith({&laptop}), 0,
       "passkey: the server accepts none of your passkeys (is its line in ~/.ssh/authorized_keys?)"},
      {"skipped", {laptop.line()}, answering(skipped), 1, ""},
      {"declined by the page's relay", {laptop.line()}, answering(declined), 1,
       "passkey: the answer from the page was refused (the answer is for another passkey)"},
      // Passes the service's checks; the server wants user verification and refuses it.
      {"refused by the server", {laptop.line("verify-required")}, signWith({&laptop}, 0x01), 1,
       "passkey: the server did not accept the passkey"},
      {"a wrong challenge", {laptop.line()},
       hostile([&](webauthnAssertion& a, const passkeySignRequest&) { a = laptop.authenticator.assertion(rpId, "another login"); }),
       1, "passkey: the answer from the page was refused (the client data is not for this login)"},
      {"another RP id", {laptop.line()},
       hostile([&](webauthnAssertion& a, const passkeySignRequest& r) {
         a = laptop.authenticator.assertion("evil.example", r.signedData);
       }),
       1, "passkey: the answer from the page was refused (the passkey answered for another site than localhost)"},
      {"another key's signature", {laptop.line()},
       hostile([&](webauthnAssertion& a, const passkeySignRequest& r) {
         a.signature = stranger.authenticator.assertion(rpId, r.signedData).signature;
       }),
       1, "passkey: the answer from the page was refused (the signature does not verify with the passkey)"},
      {"junk", {laptop.line()}, hostile([](webauthnAssertion& a, const passkeySignRequest&) { a = {"junk", "{}", "junk"}; }), 1,
       "passkey: the answer from the page was refused (the authenticator data has the wrong size)"},
      {"oversized fields", {laptop.line()},
       hostile([](webauthnAssertion& a, const passkeySignRequest&) {
         a = {std::string(100000, 'a'), std::string(100000, 'b'), std::string(100000, 'c')};
       }),
       1, "passkey: the answer from the page was refused (the authenticator data has the wrong size)"},
  };
  int logins = 0;
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    requests_.clear();
    rounds_.clear();
    authorize(s.authorized);
    const int connections = sshd_->connectionCount();
    auto opened = probeAndLogIn({&laptop}, s.answer);
    ASSERT_TRUE(opened) << opened.err().message();
    ++logins;
    EXPECT_EQ(requests_.size(), s.requests);
    EXPECT_EQ(passwordPrompts(), std::vector<std::string>{"Password: "});
    EXPECT_EQ(notices(), s.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.notice});
    EXPECT_EQ(sshd_->connectionCount() - connections, 1) << "one connection for the probe, the passkey and the password";
  }
  EXPECT_EQ(accepted("password"), logins);
  EXPECT_EQ(accepted("publickey"), 0);
  EXPECT_NE(sshd_->log().find("user verification requirement not met"), std::string::npos) << sshd_->log();
}

TEST_F(passkeyLoginTest, aServerThatTakesOnlyKeysSaysWhyNoPasskeyLetThePersonIn) {
  sshdOptions options;
  options.passwordAuthentication = false;
  start(options);
  passkeyUnderTest laptop("laptop");
  auto opened = probeAndLogIn({&laptop}, signWith({&laptop}));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.err().is(errAuthenticationRefused())) << opened.err().message();
  EXPECT_EQ(opened.err().message(), "the server accepts none of your passkeys (the server accepts: publickey)");
  EXPECT_TRUE(rounds_.empty());
}

TEST_F(passkeyLoginTest, beyondTheLoginsThatMayOfferPasskeysAtOnceTheLoginGoesOnWithoutThem) {
  passkeyUnderTest laptop("laptop");
  authorize({laptop.line()});
  std::vector<passkeyLoginPlace> taken;
  while (auto place = passkeyLoginPlace::take()) taken.push_back(std::move(*place));
  ASSERT_EQ(taken.size(), maxPasskeyLogins);
  auto opened = probeAndLogIn({&laptop}, signWith({&laptop}));
  ASSERT_TRUE(opened) << opened.err().message();
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(notices(), std::vector<std::string>{"passkey: too many passkey logins are waiting on this service; your "
                                                "passkeys are not offered this time"});
  EXPECT_EQ(accepted("password"), 1);

  // Places given back are there for the next login.
  taken.clear();
  rounds_.clear();
  auto next = probeAndLogIn({&laptop}, signWith({&laptop}));
  ASSERT_TRUE(next) << next.err().message();
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_EQ(accepted("publickey"), 1);
}

}  // namespace
}  // namespace tesslin
