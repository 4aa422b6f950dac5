// Logins wherever a server lets a person in, against real servers on loopback: OpenSSH with
// a TOTP second factor (PAM with pam_oath, the code computed by oathtool), OpenSSH that
// takes only keys (each key type, encrypted or not, OpenSSH and PEM files), an account
// whose password must be changed on the way in, and the asyncssh server's hostile rounds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "sshtarget/sshsession.h"
#include "support/asyncssh_server.h"
#include "support/sshd_fixture.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::asyncsshServer;
using testing::sshdFixture;
using testing::sshdOptions;
using testing::tempDirectory;

using openResult = result<std::shared_ptr<remoteShell>>;

// The output of a shell command (its first line), or empty.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  if (auto end = out.find('\n'); end != std::string::npos) out.resize(end);
  return out;
}

bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    io.restart();
    io.run_for(20ms);
  }
  return true;
}

// Shell output collected for a check that the login reached a working shell.
struct outputRecorder final : shellEvents {
  std::string output;
  void onOutput(std::string_view chunk) override { output.append(chunk); }
  void onStreamError() override {}
  void onShellEnd(std::optional<error>) override {}
};

// The person at the page, played by the test: every round is recorded, and `answer`
// gives the answers of each round with prompts.
struct scriptedPerson {
  std::vector<loginRound> rounds;
  std::function<std::vector<std::string>(const loginRound&)> answer;

  loginAsker asker() {
    return [this](loginRound round) -> asio::awaitable<result<std::vector<std::string>>> {
      rounds.push_back(round);
      if (round.prompts.empty()) co_return std::vector<std::string>{};
      co_return answer(rounds.back());
    };
  }
  // The texts of every prompt asked, in order.
  std::vector<std::string> promptTexts() const {
    std::vector<std::string> out;
    for (const auto& round : rounds) {
      for (const auto& prompt : round.prompts) out.push_back(prompt.text);
    }
    return out;
  }
  // The instructions of rounds without prompts: what the login told the person.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& round : rounds) {
      if (round.prompts.empty()) out.push_back(round.instruction);
    }
    return out;
  }
};

class loginTest : public ::testing::Test {
 protected:
  sshLoginRequest requestFor(const std::string& user, int port) {
    sshLoginRequest request;
    request.user = user;
    request.host = "127.0.0.1";
    request.port = port;
    request.knownHostsPath = dir_.file("known_hosts.json");
    request.owner = "42";
    request.cols = 80;
    request.rows = 24;
    request.asker = person_.asker();
    return request;
  }

  // The probe, then the login on the connection it holds, as the service runs them.
  openResult probeAndLogIn(sshLoginRequest request) {
    std::optional<result<sshProbe>> probed;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          probed.emplace(co_await probeSSHLogin(request.user, request.host, request.port, request.knownHostsPath,
                                                request.owner, request.options));
        },
        asio::detached);
    EXPECT_TRUE(runUntil(io_, [&] { return probed.has_value(); }, 60s));
    if (!probed || !*probed) return probed ? probed->err() : error("test: the probe did not finish");
    offer_ = (*probed)->offer;
    request.held = (*probed)->held;
    return logIn(std::move(request));
  }

  openResult logIn(sshLoginRequest request) {
    std::optional<openResult> outcome;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { outcome.emplace(co_await openSSHSession(std::move(request))); },
        asio::detached);
    EXPECT_TRUE(runUntil(io_, [&] { return outcome.has_value(); }, 120s));
    if (!outcome) return error("test: the login did not finish");
    if (*outcome) opened_.push_back(outcome->value());
    return std::move(*outcome);
  }

  // The shell answers a command: the login got all the way in.
  void expectWorkingShell(const openResult& shell) {
    ASSERT_TRUE(shell.ok()) << shell.err().message();
    auto events = std::make_shared<outputRecorder>();
    (*shell)->start(events);
    std::optional<status> written;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { written.emplace(co_await (*shell)->writeInput("echo in-$((6*7))\n")); },
        asio::detached);
    EXPECT_TRUE(runUntil(io_, [&] { return events->output.find("in-42") != std::string::npos; }, 20s))
        << events->output;
  }

  void TearDown() override {
    for (const auto& shell : opened_) shell->close();
    opened_.clear();
    io_.restart();
    io_.run_for(200ms);
  }

  asio::io_context io_;
  tempDirectory dir_;
  scriptedPerson person_;
  serverOffer offer_;
  std::vector<std::shared_ptr<remoteShell>> opened_;
};

// ---- The held connection ----

TEST_F(loginTest, aHeldConnectionTheServerClosedMeanwhileIsDialledAgain) {
  sshdOptions options;
  options.extraConfig = "LoginGraceTime 2\n";
  sshdFixture sshd(options);
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  sshLoginRequest request = requestFor(sshd.user(), sshd.port());
  request.secrets.password = sshd.password();
  std::optional<result<sshProbe>> probed;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        probed.emplace(co_await probeSSHLogin(request.user, request.host, request.port, request.knownHostsPath,
                                              request.owner, request.options));
      },
      asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return probed.has_value(); }, 30s));
  ASSERT_TRUE(probed->ok()) << probed->err().message();
  request.held = (*probed)->held;
  probed.reset();
  // The person takes longer than the server's grace time.
  runUntil(io_, [] { return false; }, 4s);
  expectWorkingShell(logIn(std::move(request)));
  EXPECT_EQ(sshd.connectionCount(), 2);
}

// ---- A TOTP second factor ----

class totpLogin : public loginTest {
 protected:
  void SetUp() override {
    secret_ = hexEncode(randomBytes(20).value());
    // pam_oath rewrites its users file next to itself: it lives in the test's directory.
    dir_.write("users.oath", "HOTP/T30 " + testing::defaultTestAccount().name + " - " + secret_ + "\n");
    sshdOptions options;
    options.passwordAuthentication = false;
    options.keyboardInteractive = true;
    options.pamStack = "auth required pam_unix.so\n"
                       "auth required pam_oath.so usersfile=" + dir_.file("users.oath") + " window=4\n"
                       "account required pam_unix.so\n"
                       "session required pam_permit.so\n";
    sshd_.emplace(options);
    ASSERT_TRUE(sshd_->ready()) << sshd_->failure();
  }
  std::string code(int offsetSeconds = 0) const {
    return commandOutput("/usr/bin/oathtool --totp --now='" + std::to_string(offsetSeconds) + " seconds' " + secret_);
  }

  std::string secret_;
  std::optional<sshdFixture> sshd_;
};

TEST_F(totpLogin, thePasswordAnswersTheFirstRoundAndTheCodeRoundGoesToThePerson) {
  const std::string totp = code();
  ASSERT_EQ(totp.size(), 6u) << "oathtool: " << totp;
  person_.answer = [&](const loginRound&) { return std::vector<std::string>{totp}; };
  sshLoginRequest request = requestFor(sshd_->user(), sshd_->port());
  request.secrets.password = sshd_->password();
  openResult shell = probeAndLogIn(std::move(request));
  expectWorkingShell(shell);
  EXPECT_EQ(offer_.methods, (std::vector<std::string>{"publickey", "keyboard-interactive"}));
  // Only the code's round reached the person; the typed password never went to it.
  ASSERT_EQ(person_.rounds.size(), 1u);
  ASSERT_EQ(person_.rounds[0].prompts.size(), 1u);
  EXPECT_NE(person_.rounds[0].prompts[0].text.find("One-time password"), std::string::npos)
      << person_.rounds[0].prompts[0].text;
  EXPECT_FALSE(person_.rounds[0].prompts[0].echo);
  EXPECT_EQ(sshd_->connectionCount(), 1) << "probe and login share one connection:\n" << sshd_->log();
}

TEST_F(totpLogin, aWrongCodeIsAskedAgainWithThePasswordAndTheRightOneGetsIn) {
  const std::string right = code(30);
  ASSERT_EQ(right.size(), 6u);
  std::string wrong = right;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  int codes = 0;
  person_.answer = [&](const loginRound& round) {
    const std::string& text = round.prompts.at(0).text;
    if (text.find("One-time password") != std::string::npos) return std::vector<std::string>{codes++ == 0 ? wrong : right};
    return std::vector<std::string>{sshd_->password()};
  };
  sshLoginRequest request = requestFor(sshd_->user(), sshd_->port());
  request.secrets.password = sshd_->password();
  openResult shell = probeAndLogIn(std::move(request));
  expectWorkingShell(shell);
  // The second try asks everything again, the password included, as ssh does.
  ASSERT_EQ(person_.promptTexts().size(), 3u);
  EXPECT_EQ(person_.promptTexts()[1], "Password: ");
  EXPECT_EQ(person_.notices(), std::vector<std::string>{"Permission denied, please try again."});
  EXPECT_EQ(sshd_->connectionCount(), 1) << "the retry stays on the same connection";
}

TEST_F(totpLogin, threeWrongCodesEndTheLoginWithItsText) {
  person_.answer = [&](const loginRound& round) {
    if (round.prompts.at(0).text.find("One-time") != std::string::npos) return std::vector<std::string>{"000000x"};
    return std::vector<std::string>{sshd_->password()};
  };
  sshLoginRequest request = requestFor(sshd_->user(), sshd_->port());
  request.secrets.password = sshd_->password();
  openResult refused = probeAndLogIn(std::move(request));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), "the server refused the answers (the server accepts: publickey, keyboard-interactive)");
  EXPECT_TRUE(refused.err().is(errAuthenticationRefused()));
}

// ---- Keys only ----

struct userKey {
  std::string name;
  std::string keygenArguments;  // type, size and file format
  std::string passphrase;
  std::string privateText;
  std::string publicLine;
};

userKey makeUserKey(const tempDirectory& dir, std::string name, std::string arguments, std::string passphrase) {
  userKey key{std::move(name), std::move(arguments), std::move(passphrase), {}, {}};
  const std::string path = dir.file(key.name);
  const std::string command = "ssh-keygen -q " + key.keygenArguments + " -N '" + key.passphrase + "' -C tesslin-" +
                              key.name + " -f '" + path + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return key;
  auto text = readWholeFile(path);
  auto line = readWholeFile(path + ".pub");
  if (!text || !line) return key;
  key.privateText = *text;
  key.publicLine = *line;
  if (!key.publicLine.empty() && key.publicLine.back() == '\n') key.publicLine.pop_back();
  return key;
}

class keyOnlyLogin : public loginTest {
 protected:
  void SetUp() override {
    keys_ = {
        makeUserKey(dir_, "ed25519", "-t ed25519", ""),
        makeUserKey(dir_, "ed25519-encrypted", "-t ed25519 -a 16", "correct horse"),
        makeUserKey(dir_, "ecdsa", "-t ecdsa -b 256", ""),
        makeUserKey(dir_, "ecdsa-pem-encrypted", "-t ecdsa -b 384 -m PEM", "pem pass"),
        makeUserKey(dir_, "rsa-pem", "-t rsa -b 2048 -m PEM", ""),
        makeUserKey(dir_, "rsa-pkcs8-encrypted", "-t rsa -b 3072 -m PKCS8", "pkcs8 pass"),
        makeUserKey(dir_, "rsa-openssh-encrypted", "-t rsa -b 2048", "rsa pass"),
    };
    sshdOptions options;
    options.passwordAuthentication = false;
    options.extraConfig = "PubkeyAcceptedAlgorithms ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                          "rsa-sha2-256,rsa-sha2-512\n";
    for (const auto& key : keys_) {
      ASSERT_FALSE(key.privateText.empty()) << "ssh-keygen failed for " << key.name;
      options.authorizedKeys.push_back(key.publicLine);
    }
    sshd_.emplace(options);
    ASSERT_TRUE(sshd_->ready()) << sshd_->failure();
  }

  std::vector<userKey> keys_;
  std::optional<sshdFixture> sshd_;
};

TEST_F(keyOnlyLogin, everyKeyTypeLogsInAndAnEncryptedOneAsksForItsPassphrase) {
  for (const auto& key : keys_) {
    SCOPED_TRACE(key.name);
    person_ = scriptedPerson{};
    person_.answer = [&](const loginRound&) { return std::vector<std::string>{key.passphrase}; };
    sshLoginRequest request = requestFor(sshd_->user(), sshd_->port());
    request.secrets.privateKey = key.privateText;
    openResult shell = probeAndLogIn(std::move(request));
    expectWorkingShell(shell);
    EXPECT_EQ(offer_.methods, std::vector<std::string>{"publickey"});
    const std::vector<std::string> asked =
        key.passphrase.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Key passphrase: "};
    EXPECT_EQ(person_.promptTexts(), asked);
  }
}

TEST_F(keyOnlyLogin, aWrongPassphraseIsAskedAgainAndThreeEndTheLogin) {
  const userKey& key = keys_[1];
  int asked = 0;
  person_.answer = [&](const loginRound&) {
    return std::vector<std::string>{++asked == 1 ? std::string("wrong") : key.passphrase};
  };
  sshLoginRequest request = requestFor(sshd_->user(), sshd_->port());
  request.secrets.privateKey = key.privateText;
  expectWorkingShell(probeAndLogIn(request));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(person_.notices(), std::vector<std::string>{"Wrong passphrase, please try again."});

  person_ = scriptedPerson{};
  person_.answer = [](const loginRound&) { return std::vector<std::string>{"wrong"}; };
  request.asker = person_.asker();
  openResult refused = probeAndLogIn(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), "wrong key passphrase");
  EXPECT_EQ(person_.promptTexts().size(), 3u);
}

TEST_F(keyOnlyLogin, refusalsSayWhatTheServerAccepts) {
  const userKey stranger = makeUserKey(dir_, "stranger", "-t ed25519", "");
  struct testCase {
    std::string name;
    loginSecrets secrets;
    std::string expected;
  };
  const testCase cases[] = {
      {"a password", {"some password", ""},
       "the server accepts only public keys: paste a private key or drop a key file at the password prompt"},
      {"a key it does not know", {"", stranger.privateText}, "the server refused the key (the server accepts: publickey)"},
      {"not a key", {"", "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n"},
       "cannot read the private key (an OpenSSH key, or a PEM RSA, EC or PKCS#8 key, is needed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sshLoginRequest request = requestFor(sshd_->user(), sshd_->port());
    request.secrets = c.secrets;
    openResult refused = probeAndLogIn(std::move(request));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err().message(), c.expected);
    EXPECT_TRUE(refused.err().is(errAuthenticationRefused()));
  }
}

// ---- An expired password ----

TEST_F(loginTest, anExpiredPasswordIsChangedOnTheWayIn) {
  const testing::testAccount account = testing::expiredTestAccount();
  ASSERT_FALSE(account.name.empty()) << "cannot make the expired account";
  sshdOptions options;
  options.passwordAuthentication = false;
  options.keyboardInteractive = true;
  options.account = account.name;
  options.pamStack = "auth required pam_unix.so\n"
                     "account required pam_unix.so\n"
                     "password required pam_unix.so yescrypt\n"
                     "session required pam_permit.so\n";
  sshdFixture sshd(options);
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  const std::string fresh = "Fresh-" + hexEncode(randomBytes(8).value()) + "-pw";
  person_.answer = [&](const loginRound& round) {
    const std::string text = round.prompts.at(0).text;
    if (text.find("urrent") != std::string::npos) return std::vector<std::string>{account.password};
    return std::vector<std::string>{fresh};
  };
  sshLoginRequest request = requestFor(account.name, sshd.port());
  request.secrets.password = account.password;
  openResult shell = probeAndLogIn(std::move(request));
  expectWorkingShell(shell);
  const auto asked = person_.promptTexts();
  ASSERT_GE(asked.size(), 2u) << "the change asks for the new password twice";
  EXPECT_NE(asked[asked.size() - 2].find("New password"), std::string::npos) << asked[asked.size() - 2];
  EXPECT_NE(asked.back().find("new password"), std::string::npos) << asked.back();
}

// ---- Hostile rounds ----

TEST_F(loginTest, hostileRoundsAreBoundedAndTheirTextsPassedOnAsTheyCame) {
  struct testCase {
    std::string scenario;
    std::optional<std::string> error;  // none: the login gets in
  };
  const testCase cases[] = {
      {"rounds-escapes", std::nullopt},
      {"rounds-many", "the server asked more than 16 questions at once"},
      // Beyond what libssh takes in one round (256): it refuses the round itself.
      {"rounds-thousands", "ssh: handshake failed: "},
      {"rounds-huge", "ssh: handshake failed: "},
      {"rounds-endless", "the server asked more than 16 rounds of questions"},
      {"rounds-stall", "ssh: handshake failed: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    asyncsshServer server(c.scenario);
    ASSERT_TRUE(server.ready()) << server.failure();
    person_ = scriptedPerson{};
    person_.answer = [](const loginRound& round) { return std::vector<std::string>(round.prompts.size(), "answer"); };
    sshLoginRequest request = requestFor(asyncsshServer::user(), server.port());
    request.secrets.password = asyncsshServer::password();
    request.options.setupTimeLimit = 4s;
    const auto started = std::chrono::steady_clock::now();
    openResult opened = probeAndLogIn(std::move(request));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_LE(person_.rounds.size(), maxLoginRounds);
    for (const auto& round : person_.rounds) {
      EXPECT_LE(round.prompts.size(), maxRoundPrompts);
      for (const auto& prompt : round.prompts) EXPECT_LE(prompt.text.size(), maxLoginTextBytes);
    }
    if (!c.error) {
      ASSERT_TRUE(opened.ok()) << opened.err().message();
      ASSERT_EQ(person_.rounds.size(), 1u);
      const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x1b[31mred\r\xc2\x9b" "31m";
      EXPECT_EQ(person_.rounds[0].name, hostile) << "the page, not the service, makes the texts visible";
      EXPECT_EQ(person_.rounds[0].instruction, "line one\n" + hostile);
      EXPECT_EQ(person_.rounds[0].prompts.at(0).text, hostile + "Code: ");
      continue;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.err().message().starts_with(*c.error)) << opened.err().message();
  }
}

}  // namespace
}  // namespace tesslin
