/*
 * Drives the WebSocket flows from first message to last write without a network, and checks the
 * SSH error texts and the HTTP upgrade check directly. A flow test scripts the page's messages,
 * and the fixture runs the flow coroutine on an io_context beside a second coroutine that later
 * drops the browser. The flow calls back into scripted steps that record their arguments and pick
 * success or failure from the host, password, key or passkey signature. Sessions live in a
 * registry that outlasts a single run, so tests can attach, replace or count them later, and close
 * them at the end.
 */
#include "server/wshandler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <regex>

#include "base/text.h"
#include "server/detail/wshandler.h"
#include "sshtarget/sshlogin.h"
#include "support/fake_shell.h"
#include "support/fake_websocket.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::fakeShell;
using testing::fakeWebSocket;
using testing::sleepFor;
using writeList = std::vector<std::pair<std::string, std::string>>;

// Flow steps that accept "ssh user@host" (refusing anything else with the parser's
// texts), refuse the host "blocked", find "down" unreachable, present a changed key at
// "changed" and accept the password "secret" only. The password "ask" makes the login ask
// one round ("Verification code: ", shown) and succeed when the answer is "123456".
struct fakeSteps {
  // Parallel records of the session openings: one call adds one entry to this, `passwords`,
  // `keys`, `heldLogins`, `sizes` and `passkeysOffered`, before the login is decided. A refused
  // login is therefore recorded too, whereas `shells` grows only on success.
  std::vector<wsTarget> opened;
  std::vector<std::shared_ptr<fakeShell>> shells;
  std::vector<std::string> passwords;
  std::vector<std::string> keys;
  std::vector<bool> heldLogins;  // per opening: whether it was given the probe's login
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  std::vector<std::size_t> passkeysOffered;  // per opening
  // The page's answers to the passkey requests of the logins.
  std::vector<passkeySignAnswer> signAnswers;
  // Counts plain reachability checks, while `probeLogins` counts SSH logins begun by a probe. Both
  // go up before the host is looked at, so failed attempts count, and a test can tell which of the
  // two ways the flow took.
  int probes = 0;
  int probeLogins = 0;
  // Tests may change this before a run: `probeLogin` copies it into its result when called, and
  // `openSession` reads `loggedIn` from it at login time.
  serverOffer offer{{"publickey", "password"}, "Authorised use only.\n", "ssh-ed25519:SHA256:new=", false};
  // Closing a replaced session runs as a task of its own on `executor`; reaper timers
  // are dropped.
  std::shared_ptr<terminalSessionRegistry> registry;
  explicit fakeSteps(asio::any_io_executor executor)
      : registry(terminalSessionRegistry::create(
            sessionTimings{}, [] { return std::chrono::steady_clock::now(); },
            [executor](std::chrono::steady_clock::duration delay, std::function<void()> task) {
              // Posting instead of calling keeps the task from running inside the registry's own
              // call. It therefore runs only while the io_context is being run.
              if (delay == std::chrono::steady_clock::duration::zero()) asio::post(executor, std::move(task));
            })) {}

  // The lambdas that record keep a pointer to this object, so it must stay in place and outlive
  // the returned steps and any flow still using them.
  wsFlowSteps steps() {
    wsFlowSteps s;
    s.parseCommand = [](std::string_view command) -> result<wsTarget> {
      auto words = splitFields(command);
      // Exactly two words pass, so a command with a port option is refused here and the port is
      // fixed at 22 below.
      if (words.size() != 2 || words[0] != "ssh") return error("only ssh user@host -p <port> is allowed");
      // The first '@' splits the destination: "a@b" gives user "a" and host "b". Without one, as
      // in "ssh ab", the destination is refused.
      auto at = words[1].find('@');
      if (at == std::string_view::npos) return error("invalid ssh destination");
      return wsTarget{std::string(words[1].substr(0, at)), std::string(words[1].substr(at + 1)), 22};
    };
    s.targetAllowed = [](const wsTarget& t) -> status {
      if (t.Host == "blocked") return error("ssh target is not allowed");
      return {};
    };
    s.probeReachability = [this](const wsTarget& t) -> asio::awaitable<status> {
      ++probes;
      // The newline at the end is deliberate input: the refusal the tests expect has none, which
      // shows that the flow trims the text before sending it.
      if (t.Host == "down") co_return error("dial tcp down:22: connect: connection refused\n");
      co_return status{};
    };
    s.probeLogin = [this](const wsTarget& t, std::string owner) -> asio::awaitable<result<sshProbe>> {
      ++probeLogins;
      if (t.Host == "down") co_return error("dial tcp down:22: connect: connection refused\n");
      // The text carries both fingerprints, because the refusal sent to the page is expected to
      // name the pinned and the offered key and the command that forgets the host.
      if (t.Host == "changed") {
        co_return error("ssh: handshake failed: host key mismatch for changed:22: possible man-in-the-middle attack "
                        "(pinned ssh-ed25519:SHA256:old=, got ssh-ed25519:SHA256:new=)");
      }
      // The held login is built on a null pointer since there is no real connection. That suffices
      // here: `openSession` below checks only whether it was given one.
      co_return sshProbe{offer, std::make_shared<heldSSHLogin>(nullptr, t.User, t.Host + ":22", owner)};
    };
    // Records the call first, then lets a passkey settle or replace the password, and finally
    // judges the password or key. Asking the page happens through `passkeys.sign` and `asker`, so
    // the coroutine is suspended in the middle of the login while the flow talks to the page.
    s.openSession = [this](const wsTarget& t, loginSecrets secrets, std::string owner, std::int64_t cols,
                           std::int64_t rows, std::shared_ptr<heldSSHLogin> held, loginAsker asker,
                           passkeyLogin passkeys) -> asio::awaitable<result<std::shared_ptr<remoteShell>>> {
      EXPECT_TRUE(owner == "u1" || owner == "u2") << owner;
      opened.push_back(t);
      // A copy, because the passkey branch may overwrite it. `passwords` still records what the
      // connect message brought, not what was typed in a later round.
      std::string password = secrets.password;
      passwords.push_back(password);
      keys.push_back(secrets.privateKey);
      heldLogins.push_back(held != nullptr);
      sizes.emplace_back(cols, rows);
      passkeysOffered.push_back(passkeys.identities.size());
      if (!passkeys.identities.empty()) {
        // The first passkey is asked for; a signature whose authenticator data is "good"
        // logs in, anything else goes on to a password asked as a round.
        passkeySignRequest request{passkeys.identities.at(0), "data to sign"};
        auto asking = passkeys.sign(std::move(request));
        result<passkeySignAnswer> answer = co_await std::move(asking);
        // An error here means the exchange itself broke, for instance by a message that is no
        // passkey answer, and it ends the login. A skipped or declined request arrives as a value
        // instead and goes on to the password round.
        if (!answer) co_return answer.err();
        signAnswers.push_back(*answer);
        if (answer->outcome != passkeySignAnswer::kind::signed_ || answer->assertion.authenticatorData != "good") {
          loginRound round;
          round.prompts.push_back({"Password: ", false});
          auto typed = co_await asker(std::move(round));
          if (!typed) co_return typed.err();
          // One prompt was sent, so exactly one answer is expected back; the flow refuses a wrong
          // count before this line is reached.
          password = typed->at(0);
        } else {
          // Stands for a finished login: the checks below accept "secret", so a good signature
          // passes through the same path as a right password.
          password = "secret";
        }
      }
      // The order of these branches matters. "ask" comes first, a key is judged only when the
      // password is empty, and an empty password without a key passes only if the offer says the
      // user is already logged in, which is the branch with no body. What remains must be
      // "secret", or the same word with its surrounding blanks, which proves that the flow does
      // not trim passwords.
      if (password == "ask") {
        loginRound round{"", "second factor", {{"Verification code: ", true}}};
        auto answers = co_await asker(std::move(round));
        if (!answers) co_return answers.err();
        if (*answers != std::vector<std::string>{"123456"}) co_return error("the server refused the answers", errAuthenticationRefused());
      } else if (!secrets.privateKey.empty() && password.empty()) {
        if (secrets.privateKey != "KEY") co_return error("the server refused the key", errAuthenticationRefused());
      } else if (password.empty() && offer.loggedIn) {
      } else if (password != "secret" && password != " secret\t") {
        // This wording is what the flow is expected to turn into the "remote server rejected
        // password authentication" text, unlike the refused key above, whose own text reaches the
        // page.
        co_return error("ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password]");
      }
      auto shell = std::make_shared<fakeShell>();
      shells.push_back(shell);
      co_return std::shared_ptr<remoteShell>(shell);
    };
    // Shared with the fixture, so tests can look up, feed and close the sessions that a flow has
    // registered.
    s.registry = registry;
    return s;
  }
};

// The io_context, the registry and the recordings are shared by the runs of one test. A later run
// therefore meets the sessions and the used-up limits of earlier ones, and the recordings keep
// growing unless a test clears them.
struct flowFixture : ::testing::Test {
  // The order of these three members matters: `fake` needs the executor of `io`, and `steps`
  // points into `fake`. Destruction goes the other way round, so the steps are gone before what
  // they refer to.
  asio::io_context io;
  fakeSteps fake{io.get_executor()};
  wsFlowSteps steps = fake.steps();

  // Runs the flows with the browser's messages, lets the browser go `after` the last
  // one, and returns what the service wrote.
  writeList run(std::vector<wsMessage> messages, std::string owner = "u1",
                std::function<void(fakeWebSocket&)> whileAttached = {}, std::vector<std::string>* written = nullptr,
                std::chrono::milliseconds browserStays = 200ms) {
    auto ws = std::make_shared<fakeWebSocket>(io.get_executor());
    auto context = std::make_shared<oneShotSignal>();
    bool done = false;
    // The whole script is fed before the flow starts, so replies to later prompts are already
    // waiting and are read in the order given. A script must therefore list them in the order in
    // which the flow will ask.
    for (auto& m : messages) ws->feed(m);
    // An exception from the flow is thrown again out of `io.run_for`, so it fails the test instead
    // of being lost. `done` is set only when the flow ended normally.
    asio::co_spawn(io, runWebSocketFlows(context, ws, owner, steps), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    // Plays the browser: it waits until its time is up or the flow has ended, runs the test's
    // hook, then fails the read. Without that last step a flow with a live session would go on
    // waiting for messages.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Time is counted in sleeps of 2 ms, so the default 200 ms is at most 100 rounds.
          // Watching `done` lets runs that end in a refusal finish early.
          for (auto waited = 0ms; waited < browserStays && !done; waited += 2ms) co_await sleepFor(2ms);
          if (whileAttached) whileAttached(*ws);
          ws->failRead(error("browser gone"));
        },
        asio::detached);
    // After an earlier run the context is stopped for lack of work, and without a restart the next
    // `run_for` would return at once.
    io.restart();
    // Ten seconds is a ceiling, not a wait: the call returns as soon as no work is left. A flow
    // that hangs shows up as `done` still being false.
    io.run_for(10s);
    EXPECT_TRUE(done);
    // The file key that follows `connected` is its own test's business.
    if (written) {
      *written = ws->written();
      std::erase_if(*written, [](const std::string& text) { return text.starts_with("{\"type\":\"file-key\""); });
    }
    everything = ws->writes();
    writeList writes = everything;
    std::erase_if(writes, [](const auto& write) { return write.first == "file-key"; });
    return writes;
  }
  // Writes of the latest run with the file keys still in place. The next run overwrites them.
  writeList everything;
};

TEST_F(flowFixture, anAttachmentGivesItsPageAFileKeyRightAfterConnected) {
  run({{.Type = "connect", .SessionID = "abcdefgh", .Command = "ssh a@b", .Password = "secret"}});
  ASSERT_GE(everything.size(), 2u);
  EXPECT_EQ(everything[0].first, "connected");
  EXPECT_EQ(everything[1].first, "file-key");
  EXPECT_EQ(everything[1].second.size(), 64u) << everything[1].second;
  // Copied because the second run replaces `everything`.
  const std::string firstKey = everything[1].second;
  run({{.Type = "attach", .SessionID = "abcdefgh"}});
  ASSERT_GE(everything.size(), 2u);
  EXPECT_EQ(everything[1].first, "file-key");
  EXPECT_NE(everything[1].second, firstKey) << "each attachment has a key of its own";
  if (auto session = fake.registry->getTerminalSession("u1", "abcdefgh")) session->closeWithMessage("");
  // Closing may have posted work to the context, which is stopped after the last run. Restarting
  // it gives that work a short time to finish.
  io.restart();
  io.run_for(50ms);
}

TEST_F(flowFixture, refusalsAreOneErrorMessage) {
  // The id exists, but for u2. The attach case below runs as u1 and must still get "not found", so
  // it tests that sessions are looked up by owner and not merely that an unknown id fails.
  auto attached = newTerminalSession("u2", "abcdefgh", std::make_shared<fakeShell>(), fake.registry);
  fake.registry->registerTerminalSession(attached);
  struct testCase {
    std::vector<wsMessage> messages;
    std::string error;
  };
  // Several cases sit on an edge. Message types are case-sensitive, so "Connect" fails. A password
  // of blanks counts as none, yet for the unreachable host the dial error wins, so reachability is
  // checked before the password. The key has 16 * 1024 + 1 = 16385 characters, one more than is
  // allowed.
  const std::vector<testCase> cases = {
      {{{.Type = "attach", .SessionID = "short"}}, "terminal session id is missing"},
      {{{.Type = "attach"}}, "terminal session id is missing"},
      {{{.Type = "attach", .SessionID = "abcdefgh"}}, "terminal session not found"},
      {{{.Type = "hello"}}, "expected connect message"},
      {{{.Type = "Connect", .Command = "ssh a@b", .Password = "secret"}}, "expected connect message"},
      {{{.Type = "probe", .Command = "ssh a@b"}, {.Type = "input", .Data = "x"}}, "expected connect message"},
      {{{.Type = "probe", .Command = "ssh a@b"}, {.Password = "secret"}}, "expected connect message"},
      {{{.Type = "probe", .Command = "ls"}}, "only ssh user@host -p <port> is allowed"},
      {{{.Type = "probe", .Command = "ssh a@blocked"}}, "ssh target is not allowed"},
      {{{.Type = "probe", .Command = "ssh a@down"}}, "ssh target unreachable: dial tcp down:22: connect: connection refused"},
      {{{.Type = "connect", .Command = "ssh ab", .Password = "secret"}}, "invalid ssh destination"},
      {{{.Type = "connect", .Command = "ssh a@blocked", .Password = "secret"}}, "ssh target is not allowed"},
      {{{.Type = "connect", .Command = "ssh a@down", .Password = "  "}},
       "ssh target unreachable: dial tcp down:22: connect: connection refused"},
      {{{.Type = "connect", .Command = "ssh a@b", .Password = " \t "}}, "password is required"},
      {{{.Type = "connect", .Command = "ssh a@b", .Password = "wrong"}},
       "ssh connection failed: remote server rejected password authentication (wrong password or password login "
       "is disabled)"},
      {{{.Type = "connect", .Command = "ssh a@b", .PrivateKey = "OTHER"}},
       "ssh connection failed: the server refused the key"},
      {{{.Type = "connect", .Command = "ssh a@b", .PrivateKey = std::string(16 * 1024 + 1, 'k')}},
       "the private key is larger than 16 KiB"},
      {{{.Type = "probe", .Command = "ssh a@changed"}},
       "ssh connection failed: host key changed since the last connection - refusing to connect (possible "
       "man-in-the-middle). If the server was legitimately reinstalled, an admin must remove its entry from "
       "data/ssh_known_hosts.json (the change takes effect on the next connection attempt - no restart needed)\n"
       "pinned key ssh-ed25519:SHA256:old=, offered key ssh-ed25519:SHA256:new=; if the server was reinstalled, an "
       "administrator can run: tesslin-hostkeys forget changed:22 --user u1"},
  };
  for (const auto& c : cases) {
    auto writes = run(c.messages);
    // An empty pair stands in when nothing was written, so the comparison fails cleanly instead of
    // calling `back()` on an empty list.
    auto last = writes.empty() ? std::pair<std::string, std::string>{} : writes.back();
    EXPECT_EQ(last, (std::pair<std::string, std::string>{"error", c.error})) << c.messages.front().Type;
    // A script of a probe and a second message gets "probe-ok" before its error, hence two writes.
    // In the other cases the refusal is the sole write.
    EXPECT_EQ(writes.size(), c.messages.front().Type == "probe" && c.messages.size() > 1 ? 2u : 1u);
  }
  attached->closeWithMessage("");
}

TEST_F(flowFixture, usageLimitsRefuseWithAnErrorAndASessionHoldsItsSlotUntilItCloses) {
  // The numbers are chosen so that one sequence meets all three limits. u1 connects three times:
  // the first takes the slot, the second fails on the slot but still counts as a connect, and the
  // third exceeds 2 connects. Those three also use 3 of the 4 probes, leaving one for the explicit
  // probe that follows.
  steps.limits = usageLimits::create({.SessionsPerUser = 1, .ProbesPerMinutePerUser = 4, .ConnectsPerMinutePerUser = 2});
  wsMessage first{.Type = "connect", .SessionID = "abcdefgh", .Command = "ssh a@b", .Password = "secret"};
  wsMessage second{.Type = "connect", .SessionID = "ijklmnop", .Command = "ssh a@b", .Password = "secret"};
  // The browser is gone when `run` returns, but the session is not closed and keeps its slot,
  // which is what the next line relies on.
  EXPECT_EQ(run({first}), (writeList{{"connected", "abcdefgh"}}));
  EXPECT_EQ(run({second}), (writeList{{"error", "too many terminal sessions"}}));
  EXPECT_EQ(fake.opened.size(), 1u) << "refused before any dial";
  EXPECT_EQ(run({second}, "u2"), (writeList{{"connected", "ijklmnop"}})) << "another user has slots of their own";

  fake.registry->getTerminalSession("u1", "abcdefgh")->closeWithMessage("");
  EXPECT_EQ(run({second}), (writeList{{"error", "too many connection attempts, try again in a minute"}}))
      << "the slot is free again, but this is u1's third SSH opening of the minute";
  // Four probes a minute, each connect runs one: the fourth and fifth probe of u1 ...
  EXPECT_EQ(run({{.Type = "probe", .Command = "ssh a@b"}}).front().first, "probe-ok");
  EXPECT_EQ(run({{.Type = "probe", .Command = "ssh a@b"}}), (writeList{{"error", "too many connection attempts, try "
                                                                                   "again in a minute"}}));
  fake.registry->getTerminalSession("u2", "ijklmnop")->closeWithMessage("");
}

// With no message at all, the read fails when the browser leaves, and the flow must end without
// writing even an error.
TEST_F(flowFixture, aFailedFirstReadEndsWithoutAnswer) {
  EXPECT_TRUE(run({}).empty());
}

TEST_F(flowFixture, probeThenConnectKeepsTheProbesCommandAndSessionIdAndItsLogin) {
  // The connect message fills in only what changed. Its blank command and missing session id fall
  // back to the probe's, and the size is merged field by field: 90 columns from the probe and 33
  // rows from the connect give {90, 33}.
  auto writes = run({{.Type = "probe", .SessionID = "tab-1:abc", .Command = "ssh root@host1", .Cols = 90},
                     {.Type = "connect", .Command = "  ", .Password = " secret\t", .Rows = 33}});
  EXPECT_EQ(writes, (writeList{{"probe-ok", ""}, {"connected", "tab-1:abc"}}));
  ASSERT_EQ(fake.opened.size(), 1u);
  EXPECT_EQ(fake.opened[0].User, "root");
  EXPECT_EQ(fake.opened[0].Host, "host1");
  EXPECT_EQ(fake.passwords[0], " secret\t") << "the password goes on exactly as typed";
  EXPECT_EQ(fake.sizes[0], (std::pair<std::int64_t, std::int64_t>{90, 33}));
  EXPECT_EQ(fake.probeLogins, 1);
  EXPECT_EQ(fake.probes, 0) << "the held login needs no second probe";
  EXPECT_EQ(fake.heldLogins, std::vector<bool>{true}) << "the login goes on on the probe's connection";
  auto session = fake.registry->getTerminalSession("u1", "tab-1:abc");
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->closed()) << "the browser left; the session stays";
  session->closeWithMessage("");
}

TEST_F(flowFixture, probeOkSaysWhatTheServerAcceptsItsBannerAndANewlyPinnedKey) {
  std::vector<std::string> written;
  run({{.Type = "probe", .Command = "ssh a@b"}}, "u1", {}, &written);
  EXPECT_EQ(fake.probeLogins, 1);
  EXPECT_EQ(fake.probes, 0) << "the SSH connection is the probe";
  ASSERT_EQ(written.size(), 1u);
  // Compared as a whole, so field order, the escaped line break in the banner and the newline that
  // ends the message are all fixed by this test.
  EXPECT_EQ(written[0],
            "{\"type\":\"probe-ok\",\"methods\":[\"publickey\",\"password\"],\"banner\":\"Authorised use only.\\n\","
            "\"newHostKey\":\"ssh-ed25519:SHA256:new=\"}\n");

  // A server that lets the user in without a secret: the page connects without asking.
  fake.offer.loggedIn = true;
  auto writes = run({{.Type = "probe", .SessionID = "abcdefgh", .Command = "ssh a@b"}, {.Type = "connect"}}, "u1", {},
                    &written);
  EXPECT_EQ(writes, (writeList{{"probe-ok", ""}, {"connected", "abcdefgh"}}));
  // The offer still lists publickey and password, but once the user is logged in the page is told
  // "none" in their place.
  EXPECT_NE(written[0].find("\"methods\":[\"none\"]"), std::string::npos) << written[0];
  fake.registry->getTerminalSession("u1", "abcdefgh")->closeWithMessage("");
}

TEST_F(flowFixture, aLoginRoundGoesToThePageAndItsAnswersComeBack) {
  std::vector<std::string> written;
  auto writes = run({{.Type = "probe", .SessionID = "abcdefgh", .Command = "ssh a@b"},
                     {.Type = "connect", .Password = "ask"},
                     [] {
                       wsMessage answers{.Type = "answers"};
                       answers.Answers = {"123456"};
                       return answers;
                     }()},
                    "u1", {}, &written);
  // The answers were queued along with the connect message, so the round finishes without a hook.
  // The prompt's `true` is expected as "echo" in the JSON below, telling the page to show what is
  // typed.
  EXPECT_EQ(writes, (writeList{{"probe-ok", ""}, {"prompts", ""}, {"connected", "abcdefgh"}}));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1],
            "{\"type\":\"prompts\",\"instruction\":\"second factor\",\"prompts\":[{\"text\":\"Verification code: \","
            "\"echo\":true}]}\n");
  fake.registry->getTerminalSession("u1", "abcdefgh")->closeWithMessage("");
}

TEST_F(flowFixture, answersOutsideTheRoundsBoundsEndTheLogin) {
  // Shortened so that the case without a reply times out quickly. It has to stay below the 300 ms
  // the browser stays in these runs, or the lost connection would end the round first with another
  // error.
  steps.timeLimits.answerRound = 100ms;
  auto answers = [](std::vector<std::string> given) {
    wsMessage m{.Type = "answers"};
    m.Answers = std::move(given);
    return m;
  };
  struct testCase {
    std::vector<wsMessage> reply;
    std::string error;
  };
  // One prompt is open in each case, so two answers are one too many, and 1025 characters are one
  // over the limit of 1 KiB = 1024. A message of another type ends the login even though its text
  // is the right code.
  const std::vector<testCase> cases = {
      {{answers({"1", "2"})}, "ssh connection failed: expected 1 answers, got 2"},
      {{answers({std::string(1025, '7')})}, "ssh connection failed: an answer is longer than 1 KiB"},
      {{{.Type = "input", .Data = "123456"}}, "ssh connection failed: expected answers message"},
      {{}, "ssh connection failed: no answer in time"},
  };
  for (const auto& c : cases) {
    std::vector<wsMessage> messages = {{.Type = "probe", .Command = "ssh a@b"}, {.Type = "connect", .Password = "ask"}};
    messages.insert(messages.end(), c.reply.begin(), c.reply.end());
    auto writes = run(messages, "u1", [](fakeWebSocket&) {}, nullptr, 300ms);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), (std::pair<std::string, std::string>{"error", c.error}));
  }
}

TEST_F(flowFixture, aKeyAloneLogsInWithoutAPassword) {
  auto writes = run({{.Type = "probe", .SessionID = "abcdefgh", .Command = "ssh a@b"},
                     {.Type = "connect", .PrivateKey = "KEY"}});
  EXPECT_EQ(writes, (writeList{{"probe-ok", ""}, {"connected", "abcdefgh"}}));
  EXPECT_EQ(fake.keys, std::vector<std::string>{"KEY"});
  // The empty entry shows that the flow let the connect through with a key and no password, and
  // passed both on as they came.
  EXPECT_EQ(fake.passwords, std::vector<std::string>{""});
  fake.registry->getTerminalSession("u1", "abcdefgh")->closeWithMessage("");
}

TEST_F(flowFixture, connectUsesTheNewCommandWhenItHasOne) {
  run({{.Type = "probe", .Command = "ssh a@first"},
       {.Type = "connect", .SessionID = "abcdefgh", .Command = "ssh b@second", .Password = "secret"}});
  // One opening with host "second" shows that the probe's target was dropped as a whole, not mixed
  // with the new command.
  ASSERT_EQ(fake.opened.size(), 1u);
  EXPECT_EQ(fake.opened[0].Host, "second");
  EXPECT_EQ(fake.heldLogins, std::vector<bool>{false}) << "the probe's login was for another target";
  EXPECT_EQ(fake.probes, 1) << "the new target is probed as a first connect would be";
  fake.registry->getTerminalSession("u1", "abcdefgh")->closeWithMessage("");
}

TEST_F(flowFixture, anUnacceptableSessionIdIsReplacedByARandomOne) {
  // "x" is too short to be an id and the second connect has none. Neither is refused, unlike in an
  // attach, where there would be no session to find.
  auto first = run({{.Type = "connect", .SessionID = "x", .Command = "ssh a@b", .Password = "secret"}});
  auto second = run({{.Type = "connect", .SessionID = "", .Command = "ssh a@b", .Password = "secret"}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  for (const auto& writes : {first, second}) {
    EXPECT_EQ(writes[0].first, "connected");
    EXPECT_TRUE(std::regex_match(writes[0].second, std::regex("session-[0-9a-f]{32}"))) << writes[0].second;
    // The generated id must come through the normaliser unchanged, because the page sends it back
    // in a later attach and it has to match the registered one.
    EXPECT_EQ(normalizeTerminalSessionID(writes[0].second), writes[0].second);
    fake.registry->getTerminalSession("u1", writes[0].second)->closeWithMessage("");
  }
  EXPECT_NE(first[0].second, second[0].second);
}

TEST_F(flowFixture, aSecondConnectWithTheSameIdReplacesTheFirstAndAttachFindsIt) {
  wsMessage connect{.Type = "connect", .SessionID = "abcdefgh", .Command = "ssh a@b", .Password = "secret"};
  run({connect});
  auto first = fake.registry->getTerminalSession("u1", "abcdefgh");
  ASSERT_TRUE(first);
  // Subscribed before the second connect, so that the farewell text of the replaced session lands
  // in this queue, where it can be read after the session has closed.
  auto watcher = first->subscribe();
  run({connect});
  EXPECT_TRUE(first->closed());
  auto chunk = watcher.queue->tryTake();
  ASSERT_TRUE(chunk);
  EXPECT_NE(chunk->find("terminal replaced by a new connection"), std::string::npos);
  auto second = fake.registry->getTerminalSession("u1", "abcdefgh");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // Written while no browser is attached. The attach must replay it before anything live, which
  // the order of the two outputs below checks.
  second->addOutput("$ ");
  // The blanks around the id are trimmed, as the answer "abcdefgh" shows. The hook runs near the
  // end of the browser's stay, when the flow has had time to attach, so its output arrives as live
  // data.
  auto writes = run({{.Type = "attach", .SessionID = " abcdefgh "}}, "u1", [&](fakeWebSocket&) {
    second->addOutput("live");
  });
  EXPECT_EQ(writes, (writeList{{"connected", "abcdefgh"}, {"output", "$ "}, {"output", "live"}}));
  // The same id under another user gives the same answer as an unknown one, so a user cannot tell
  // that the session exists.
  EXPECT_EQ(run({{.Type = "attach", .SessionID = "abcdefgh"}}, "u2"),
            (writeList{{"error", "terminal session not found"}}));
  second->closeWithMessage("");
}

TEST(explainSSHConnectError, explainsHostKeyRefusalsAndRejectedPasswords) {
  struct testCase {
    std::string in;
    std::string want;
  };
  // Matching ignores case, as the upper-case and mixed-case inputs show. Text that is not
  // recognised keeps its case and loses only the blanks around it, and an empty error still yields
  // a message.
  const testCase cases[] = {
      {"ssh: handshake failed: host key mismatch for 203.0.113.5:22",
       "host key changed since the last connection - refusing to connect (possible man-in-the-middle). If the server "
       "was legitimately reinstalled, an admin must remove its entry from data/ssh_known_hosts.json (the change "
       "takes effect on the next connection attempt - no restart needed)"},
      {"ssh: handshake failed: POSSIBLE MAN-IN-THE-MIDDLE", "host key changed since the last connection - refusing "
                                                             "to connect (possible man-in-the-middle). If the server "
                                                             "was legitimately reinstalled, an admin must remove its "
                                                             "entry from data/ssh_known_hosts.json (the change takes "
                                                             "effect on the next connection attempt - no restart "
                                                             "needed)"},
      {"ssh: handshake failed: Host Key Divergence",
       "this host presented a different key to another user - refusing to connect (possible interception). Verify "
       "the server fingerprint out-of-band before trusting it"},
      {"ssh: handshake failed: host key store unavailable: permission denied",
       "cannot verify the server's host key (key store unavailable) - refusing to connect"},
      {"ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password], no supported methods "
       "remain",
       "remote server rejected password authentication (wrong password or password login is disabled)"},
      {"  dial tcp 127.0.0.1:1: Connection Refused\n", "dial tcp 127.0.0.1:1: Connection Refused"},
      {"", "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(explainSSHConnectError(error(c.in)), c.want) << c.in;
}

// A request that passes the check; tests spoil one copy at a time. "Upgrade" is one entry in a
// list and the origin's host is partly in capitals, so acceptance also proves that the header is
// searched by token and hosts are compared without regard to case.
wsHttpRequest upgradeRequest() {
  wsHttpRequest r(http::verb::get, "/ws?token=t", 11);
  r.set(http::field::host, "panel.example:8443");
  r.set(http::field::connection, "keep-alive, Upgrade");
  r.set(http::field::upgrade, "websocket");
  r.set(http::field::sec_websocket_version, "13");
  r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  r.set(http::field::origin, "https://PANEL.example:8443");
  return r;
}

// The order is proved by cases that break two rules at once. A POST over HTTP/1.0 or without the
// upgrade token gets 426, so those checks precede the method, and a POST with version 8 gets 405,
// so the method precedes the version.
TEST(checkWebSocketUpgrade, refusesInTheDocumentedOrderWithExactAnswers) {
  struct testCase {
    std::string name;
    std::function<void(wsHttpRequest&)> change;
    unsigned status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // For two keys the case uses `insert`, which adds a second header where `set` would replace the
  // first. The origin without a port fails because the port belongs to the comparison:
  // "panel.example" is not "panel.example:8443".
  const std::vector<testCase> cases = {
      {"HTTP/1.0", [](auto& r) { r.version(10); r.method(http::verb::post); }, 426,
       "WebSocket protocol violation: handshake request must be at least HTTP/1.1: \"HTTP/1.0\"", {}},
      {"no upgrade token", [](auto& r) { r.set(http::field::connection, "keep-alive"); r.method(http::verb::post); },
       426, "WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}},
      {"no websocket", [](auto& r) { r.erase(http::field::upgrade); }, 426,
       "WebSocket protocol violation: Upgrade header \"\" does not contain websocket",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}},
      {"POST", [](auto& r) { r.method(http::verb::post); r.set(http::field::sec_websocket_version, "8"); }, 405,
       "WebSocket protocol violation: handshake request method is not GET but \"POST\"", {}},
      {"version 8", [](auto& r) { r.set(http::field::sec_websocket_version, "8"); }, 400,
       "unsupported WebSocket protocol version (only 13 is supported): \"8\"", {{"Sec-WebSocket-Version", "13"}}},
      {"no key", [](auto& r) { r.erase(http::field::sec_websocket_key); }, 400,
       "WebSocket protocol violation: missing Sec-WebSocket-Key", {}},
      {"two keys", [](auto& r) { r.insert(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="); }, 400,
       "WebSocket protocol violation: multiple Sec-WebSocket-Key headers", {}},
      {"short key", [](auto& r) { r.set(http::field::sec_websocket_key, "c2hvcnQ="); }, 400,
       "WebSocket protocol violation: invalid Sec-WebSocket-Key \"c2hvcnQ=\", must be a 16 byte base64 encoded "
       "string", {}},
      {"other origin", [](auto& r) { r.set(http::field::origin, "https://evil.example"); }, 403,
       "request Origin \"evil.example\" is not authorized for Host \"panel.example:8443\"", {}},
      {"null origin", [](auto& r) { r.set(http::field::origin, "null"); }, 403,
       "request Origin \"null\" is not a valid URL with a host", {}},
      {"port differs", [](auto& r) { r.set(http::field::origin, "https://panel.example"); }, 403,
       "request Origin \"panel.example\" is not authorized for Host \"panel.example:8443\"", {}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that the changes do not add up.
    auto request = upgradeRequest();
    c.change(request);
    auto refusal = checkWebSocketUpgrade(request);
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->result_int(), c.status) << c.name;
    EXPECT_EQ(refusal->body(), c.body + "\n") << c.name;
    EXPECT_EQ((*refusal)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ((*refusal)["X-Content-Type-Options"], "nosniff");
    // Checks the headers a case lists; extra ones in the answer would go unnoticed.
    for (const auto& [name, value] : c.headers) EXPECT_EQ((*refusal)[name], value) << c.name << " " << name;
  }
  // Kept out of the table because just the start of the body is fixed here. What follows the colon
  // is the reason the parser gives, and `rfind` with position 0 tests for the prefix alone.
  auto badOrigin = upgradeRequest();
  badOrigin.set(http::field::origin, "http://[::1");
  auto refusal = checkWebSocketUpgrade(badOrigin);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->result_int(), 403u);
  EXPECT_EQ(refusal->body().rfind("failed to parse Origin header \"http://[::1\": ", 0), 0u) << refusal->body();
}

TEST(checkWebSocketUpgrade, acceptsAWellFormedSameOriginRequest) {
  EXPECT_FALSE(checkWebSocketUpgrade(upgradeRequest()));
  auto noOrigin = upgradeRequest();
  // A missing origin is accepted, while the literal "null" in the table above is refused.
  noOrigin.erase(http::field::origin);
  EXPECT_FALSE(checkWebSocketUpgrade(noOrigin));
}

}  // namespace
}  // namespace tesslin

namespace tesslin {
namespace {

// Passkeys with the stand-in SSH side: the user "u1" has one passkey for "panel.example".
struct passkeyFlowFixture : flowFixture {
  passkeyFlowFixture() {
    // Both arguments are taken by value, so the coroutine owns them for as long as it runs.
    // Another user or another site gets an empty list, which the flow treats as having no
    // passkeys.
    steps.passkeysFor = [](std::string owner, std::string rpId) -> asio::awaitable<std::vector<passkeyIdentity>> {
      std::vector<passkeyIdentity> found;
      if (owner == "u1" && rpId == "panel.example") found.push_back({"laptop", "Y3JlZA", "panel.example", "blob"});
      co_return found;
    };
  }
};

TEST_F(passkeyFlowFixture, thePageIsAskedForATouchOnTheHeldLoginAndItsAnswerDecides) {
  const wsMessage probe{.Type = "probe", .SessionID = "tab-1:abc", .Command = "ssh root@host1", .RPID = "panel.example"};
  // Carries neither password nor key. It gets through for u1 because a passkey is on offer; the
  // same message from u2 is refused below with "password is required".
  const wsMessage connect{.Type = "connect"};
  // The binary fields travel as base64url without padding. The authenticator data decodes to the
  // "good" that the scripted login looks for.
  const wsMessage signedGood{.Type = "passkey-signature", .CredentialID = "Y3JlZA", .AuthenticatorData = "Z29vZA",
                             .ClientDataJSON = "e30", .Signature = "c2ln"};
  wsMessage signedBad = signedGood;
  // Still valid base64url, so the answer reaches the login as signed and it is the server's side
  // that turns it down. The next variant fails earlier, at decoding, and is reported as declined.
  signedBad.AuthenticatorData = "YmFk";
  wsMessage junk = signedGood;
  junk.AuthenticatorData = "not base64url!";
  wsMessage otherCredential = signedGood;
  // The credential differs from the one the page was asked to use, so the flow declines the answer
  // although the signature data would have been good.
  otherCredential.CredentialID = "b3RoZXI";
  wsMessage password{.Type = "answers"};
  password.Answers = {"secret"};
  using kind = passkeySignAnswer::kind;
  struct scenario {
    const char* name;
    std::vector<wsMessage> messages;
    std::string owner;
    writeList want;
    // How the page's answer reached the login, when it was asked.
    std::optional<kind> reached;
    std::string reason;
  };
  const writeList touchThenPassword{{"probe-ok", ""}, {"passkey-sign", ""}, {"prompts", ""}, {"connected", "tab-1:abc"}};
  // A skip, a refusal and a declined answer all lead on to the password round, so the user can
  // still get in. A message that is no passkey answer ends the login instead.
  const scenario scenarios[] = {
      {"signed", {probe, connect, signedGood}, "u1", {{"probe-ok", ""}, {"passkey-sign", ""}, {"connected", "tab-1:abc"}},
       kind::signed_, ""},
      {"skipped", {probe, connect, {.Type = "passkey-skip", .Error = "NotAllowedError"}, password}, "u1",
       touchThenPassword, kind::skipped, "NotAllowedError"},
      {"refused by the server", {probe, connect, signedBad, password}, "u1", touchThenPassword, kind::signed_, ""},
      {"junk", {probe, connect, junk, password}, "u1", touchThenPassword, kind::declined,
       "the answer's fields are not base64url"},
      {"another credential", {probe, connect, otherCredential, password}, "u1", touchThenPassword, kind::declined,
       "the answer is for another passkey"},
      {"not an answer", {probe, connect, {.Type = "input", .Data = "x"}}, "u1",
       {{"probe-ok", ""}, {"passkey-sign", ""}, {"error", "ssh connection failed: expected a passkey answer"}},
       std::nullopt, ""},
      // Without passkeys for the page's site the password line is needed as ever.
      {"another user", {probe, connect}, "u2", {{"probe-ok", ""}, {"error", "password is required"}}, std::nullopt, ""},
      {"no site from the page",
       {{.Type = "probe", .SessionID = "tab-1:abc", .Command = "ssh root@host1"}, {.Type = "connect", .Password = "secret"}},
       "u1", {{"probe-ok", ""}, {"connected", "tab-1:abc"}}, std::nullopt, ""},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The recordings outlive a scenario, and the checks below expect exactly one entry from this
    // one.
    fake.signAnswers.clear();
    fake.heldLogins.clear();
    std::vector<std::string> written;
    EXPECT_EQ(run(s.messages, s.owner, {}, &written), s.want);
    ASSERT_FALSE(written.empty());
    // probe-ok names the passkeys that come first, and only when there are any.
    EXPECT_EQ(written[0].find("\"passkeys\":[{\"name\":\"laptop\"}]") != std::string::npos,
              s.owner == "u1" && !s.messages[0].RPID.empty())
        << written[0];
    if (s.reached) {
      ASSERT_EQ(fake.signAnswers.size(), 1u);
      EXPECT_EQ(fake.signAnswers[0].outcome, *s.reached);
      EXPECT_EQ(fake.signAnswers[0].reason, s.reason);
      EXPECT_EQ(fake.heldLogins, std::vector<bool>{true}) << "the touch and the password share the probe's login";
      ASSERT_GE(written.size(), 2u);
      // The challenge is the scripted "data to sign" in base64url, so this also checks that the
      // login's bytes reach the page unaltered.
      EXPECT_EQ(written[1],
                "{\"type\":\"passkey-sign\",\"name\":\"laptop\",\"credentialId\":\"Y3JlZA\",\"rpId\":"
                "\"panel.example\",\"challenge\":\"ZGF0YSB0byBzaWdu\"}\n");
    } else {
      // Covers the scenario with the wrong message type too: the page was asked, but the login got
      // an error and no answer to record.
      EXPECT_TRUE(fake.signAnswers.empty());
    }
    // The id is the same in every scenario, so a session left open would be replaced in the next
    // one. Scenarios that end in an error have none to close.
    if (auto session = fake.registry->getTerminalSession(s.owner, "tab-1:abc")) session->closeWithMessage("");
  }
}

TEST_F(passkeyFlowFixture, aServerThatTakesNoKeysIsOfferedNoPasskeys) {
  // Without "publickey" among the methods a passkey could not be used, so although u1 has one for
  // this site, the flow must neither ask for a touch nor hand it to the login. The connect
  // therefore brings a password.
  fake.offer.methods = {"password"};
  auto writes = run({{.Type = "probe", .SessionID = "tab-1:abc", .Command = "ssh root@host1", .RPID = "panel.example"},
                     {.Type = "connect", .Password = "secret"}});
  EXPECT_EQ(writes, (writeList{{"probe-ok", ""}, {"connected", "tab-1:abc"}}));
  EXPECT_EQ(fake.passkeysOffered, std::vector<std::size_t>{0});
  fake.registry->getTerminalSession("u1", "tab-1:abc")->closeWithMessage("");
}

}  // namespace
}  // namespace tesslin
