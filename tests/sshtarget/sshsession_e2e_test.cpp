// openSSHSession against a real OpenSSH server and the scriptable asyncssh server.
#include <dirent.h>
#include <time.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "knownhosts/tofu.h"
#include "sshtarget/policy.h"
#include "sshtarget/sshsession.h"
#include "support/asyncssh_server.h"
#include "support/sshd_fixture.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::asyncsshServer;
using testing::asyncsshServerOptions;
using testing::tempDirectory;
using testing::sshdFixture;

using openResult = result<std::shared_ptr<remoteShell>>;

int openDescriptorCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Runs the io_context until `done` holds or `limit` passes; false on time-out.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    io.restart();
    io.run_for(20ms);
  }
  return true;
}

// Lets pending handlers (closes, timers being cancelled) run out.
void settle(asio::io_context& io) {
  io.restart();
  io.run_for(200ms);
}

struct recorder final : shellEvents {
  std::string output;
  std::size_t largestChunk = 0;
  std::size_t marks = 0;  // 'Q' bytes seen, the filler of the large-input tests
  std::size_t fills = 0;  // 'x' bytes seen, the filler of the server's bursts
  int streamErrors = 0;
  std::optional<std::optional<error>> end;

  void onOutput(std::string_view chunk) override {
    largestChunk = std::max(largestChunk, chunk.size());
    marks += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), 'Q'));
    fills += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), 'x'));
    output.append(chunk);
  }
  void onStreamError() override { ++streamErrors; }
  void onShellEnd(std::optional<error> e) override { end = std::move(e); }
  bool outputBackedUp() override { return backedUp; }
  bool backedUp = false;  // what the shell is told about its subscribers

  bool saw(std::string_view text) const { return output.find(text) != std::string::npos; }
};

struct connectArgs {
  std::string user;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string password;
  std::string knownHostsPath;
  std::string owner = "42";
  int cols = 80;
  int rows = 24;
  sshSessionOptions options;
};

// What connects to the scripted server as its user.
connectArgs argsFor(const asyncsshServer& server) {
  connectArgs args;
  args.host = server.address();
  args.user = asyncsshServer::user();
  args.port = server.port();
  args.password = asyncsshServer::password();
  return args;
}

// One io_context and a known-hosts file of its own per test.
class sshSessionTest : public ::testing::Test {
 protected:
  std::string knownHostsPath() const { return dir_.path() + "/ssh_known_hosts.json"; }

  openResult open(connectArgs args) {
    if (args.knownHostsPath.empty()) args.knownHostsPath = knownHostsPath();
    std::optional<openResult> outcome;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          outcome.emplace(co_await openSSHSession(args.user, args.host, args.port, args.password, args.knownHostsPath,
                                                  args.owner, args.cols, args.rows, args.options));
        },
        asio::detached);
    EXPECT_TRUE(runUntil(io_, [&] { return outcome.has_value(); }, 90s));
    if (!outcome) return error("test: openSSHSession did not finish");
    if (outcome->ok()) opened_.push_back(outcome->value());
    return std::move(*outcome);
  }

  // Every shell a test opened is closed when the test ends, also when an assertion
  // ended it early; closing again what the test closed itself changes nothing. After a
  // failure the loop does not run again: what the test left waiting may point into its
  // finished body, and the loop's end frees it all the same.
  void TearDown() override {
    for (const auto& shell : opened_) shell->close();
    opened_.clear();
    if (!HasFailure()) settle(io_);
  }

  // Opens and starts a shell; the recorder collects what it reports.
  std::shared_ptr<remoteShell> openShell(connectArgs args, const std::shared_ptr<recorder>& events) {
    openResult opened = open(std::move(args));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.err().message());
    if (!opened.ok()) return nullptr;
    opened.value()->start(events);
    return opened.value();
  }

  // A started shell on the scripted server whose "ready" line has arrived; null (and a
  // failure recorded) when the server, the login or the prompt failed.
  std::shared_ptr<remoteShell> openReadyShell(const asyncsshServer& server, const std::shared_ptr<recorder>& events) {
    if (!server.ready()) {
      ADD_FAILURE() << server.failure();
      return nullptr;
    }
    auto shell = openShell(argsFor(server), events);
    if (shell && !waitFor([&] { return events->saw("ready\r\n"); })) {
      ADD_FAILURE() << "no ready line; saw: " << events->output;
      return nullptr;
    }
    return shell;
  }

  status write(const std::shared_ptr<remoteShell>& shell, std::string data) {
    std::optional<status> outcome;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { outcome.emplace(co_await shell->writeInput(data)); }, asio::detached);
    EXPECT_TRUE(runUntil(io_, [&] { return outcome.has_value(); }, 30s));
    if (!outcome) return error("test: writeInput did not finish");
    return *outcome;
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = 15s) {
    return runUntil(io_, done, limit);
  }

  asio::io_context io_;
  // Makes the io_context open its reactor descriptors now, before any count.
  asio::ip::tcp::socket reactorWarmUp_{io_};
  tempDirectory dir_;
  std::vector<std::shared_ptr<remoteShell>> opened_;
};

// ---- OpenSSH ----

class sshdSessionTest : public sshSessionTest {
 protected:
  // Keep-alive requests every second: an idle session must answer them to survive.
  static void SetUpTestSuite() { sshd_ = new sshdFixture(1); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sshd_->ready()) << sshd_->failure(); }

  connectArgs sshdArgs() const {
    connectArgs args;
    args.user = sshd_->user();
    args.port = sshd_->port();
    args.password = sshd_->password();
    return args;
  }

  static sshdFixture* sshd_;
};
sshdFixture* sshdSessionTest::sshd_ = nullptr;

TEST_F(sshdSessionTest, passwordLoginRunsCommandsAndReportsTheExitStatus) {
  auto events = std::make_shared<recorder>();
  auto shell = openShell(sshdArgs(), events);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(write(shell, "echo tess-$((6*7))\n").ok());
  EXPECT_TRUE(waitFor([&] { return events->saw("tess-42"); })) << events->output;
  ASSERT_TRUE(write(shell, "echo to-stderr-$((1+1)) >&2; exit 3\n").ok());
  ASSERT_TRUE(waitFor([&] { return events->end.has_value(); })) << events->output;
  EXPECT_TRUE(events->saw("to-stderr-2"));
  ASSERT_TRUE(events->end->has_value());
  EXPECT_EQ(events->end->value().message(), "Process exited with status 3");
}

TEST_F(sshdSessionTest, exitStatusZeroEndsWithoutError) {
  auto events = std::make_shared<recorder>();
  auto shell = openShell(sshdArgs(), events);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(write(shell, "exit\n").ok());
  ASSERT_TRUE(waitFor([&] { return events->end.has_value(); }));
  EXPECT_FALSE(events->end->has_value()) << events->end->value().message();
}

TEST_F(sshdSessionTest, ptyHasTheRequestedSizeDefaultsAndFollowsWindowChanges) {
  connectArgs args = sshdArgs();
  args.cols = 0;
  args.rows = -1;
  auto events = std::make_shared<recorder>();
  auto shell = openShell(args, events);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(write(shell, "echo size=$(stty size) term=$TERM\n").ok());
  EXPECT_TRUE(waitFor([&] { return events->saw("size=30 100 term=xterm-256color"); })) << events->output;
  shell->windowChange(132, 43);
  ASSERT_TRUE(write(shell, "echo size=$(stty size)\n").ok());
  EXPECT_TRUE(waitFor([&] { return events->saw("size=43 132"); })) << events->output;
}

TEST_F(sshdSessionTest, wrongPasswordSaysWhatTheServerAcceptsAndLeavesNothingOpen) {
  // One login first, so that lazily opened library descriptors do not count.
  auto warm = openShell(sshdArgs(), std::make_shared<recorder>());
  ASSERT_TRUE(warm);
  warm->close();
  settle(io_);

  const int before = openDescriptorCount();
  connectArgs args = sshdArgs();
  args.password = "not-the-password";
  openResult opened = open(args);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.err().message(), "wrong password (the server accepts: publickey, password)");
  EXPECT_TRUE(opened.err().is(errAuthenticationRefused()));
  settle(io_);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(sshdSessionTest, sessionIdleBeyondTheSetUpLimitIsNotCutOff) {
  connectArgs args = sshdArgs();
  args.options.setupTimeLimit = 2s;
  auto events = std::make_shared<recorder>();
  auto shell = openShell(args, events);
  ASSERT_TRUE(shell);
  EXPECT_FALSE(waitFor([&] { return events->end.has_value(); }, 3500ms));
  ASSERT_TRUE(write(shell, "echo still-$((2*21))\n").ok());
  EXPECT_TRUE(waitFor([&] { return events->saw("still-42"); })) << events->output;
  EXPECT_FALSE(events->end.has_value());
}

TEST_F(sshdSessionTest, closeEndsTheConnectionOnceFromAnyThread) {
  auto warm = openShell(sshdArgs(), std::make_shared<recorder>());
  ASSERT_TRUE(warm);
  warm->close();
  settle(io_);
  const int before = openDescriptorCount();

  auto events = std::make_shared<recorder>();
  auto shell = openShell(sshdArgs(), events);
  ASSERT_TRUE(shell);
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([shell] { shell->close(); });
  for (auto& closer : closers) closer.join();
  settle(io_);
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_FALSE(events->end.has_value());
  EXPECT_FALSE(write(shell, "echo late\n").ok());
}

// An io_context run by several threads. However a test ends, the shell it names is
// closed, the loop runs out and its threads are joined.
struct threadedLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<remoteShell> toClose;
  explicit threadedLoop(int count) {
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~threadedLoop() {
    if (toClose) toClose->close();
    work.reset();
    for (auto& thread : threads) thread.join();
  }
};

// What a shell reports from any thread, one call at a time, with waits for it.
struct lockedRecorder final : shellEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  int written = 0;  // writes that returned success
  void onOutput(std::string_view chunk) override {
    std::lock_guard lock(mutex);
    output.append(chunk);
    changed.notify_all();
  }
  void countWrite() {
    std::lock_guard lock(mutex);
    ++written;
    changed.notify_all();
  }
  void onStreamError() override {}
  void onShellEnd(std::optional<error>) override {}
  std::string text() {
    std::lock_guard lock(mutex);
    return output;
  }
  int writes() {
    std::lock_guard lock(mutex);
    return written;
  }
  bool waitForText(std::string_view text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return output.find(text) != std::string::npos; });
  }
  // Waits until every write returned success and the output holds every one of
  // `lines`, at most `limit`.
  bool waitForAll(const std::vector<std::string>& lines, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return written == static_cast<int>(lines.size()) &&
             std::all_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return output.find(line) != std::string::npos; });
    });
  }
};

TEST(sshSessionThreads, concurrentWritersOnAMultiThreadedLoopEachGetTheirLineThrough) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  tempDirectory dir;
  threadedLoop loop(4);
  auto& io = loop.io;
  auto events = std::make_shared<lockedRecorder>();
  std::promise<openResult> opened;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        opened.set_value(co_await openSSHSession(sshd.user(), "127.0.0.1", sshd.port(), sshd.password(),
                                                 dir.path() + "/known_hosts.json", "42", 80, 24));
      },
      asio::detached);
  openResult shell = opened.get_future().get();
  ASSERT_TRUE(shell.ok()) << shell.err().message();
  loop.toClose = *shell;
  (*shell)->start(events);

  constexpr int writers = 8;
  for (int i = 0; i < writers; ++i) {
    asio::co_spawn(
        io,
        // Everything by value: a writer may outlive this scope when the test fails.
        [target = *shell, events, i]() -> asio::awaitable<void> {
          status sent = co_await target->writeInput("echo line-$((" + std::to_string(i) + "+1000))\n");
          if (sent.ok()) events->countWrite();
        },
        asio::detached);
    (*shell)->windowChange(80 + i, 24);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < writers; ++i) lines.push_back("line-" + std::to_string(i + 1000));
  EXPECT_TRUE(events->waitForAll(lines, 20s)) << events->writes() << " writes returned; output: " << events->text();
}

// The shell runs on a strand of its own, not on the one it was opened from: a caller's
// strand that is held up (a WebSocket connection's, say, whose browser has gone) holds
// up neither its output nor its input.
TEST(sshSessionThreads, aShellOpenedFromAStrandRunsOnWhileThatStrandIsHeldUp) {
  asyncsshServer server("password");
  ASSERT_TRUE(server.ready()) << server.failure();
  tempDirectory dir;
  threadedLoop loop(2);
  auto& io = loop.io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Destroyed before the loop: the held strand is let go before its threads are joined.
  struct releaseOnExit {
    std::promise<void>& release;
    ~releaseOnExit() { release.set_value(); }
  } letGo{release};

  auto caller = asio::make_strand(io);
  const connectArgs args = argsFor(server);
  std::promise<openResult> opened;
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        opened.set_value(co_await openSSHSession(args.user, args.host, args.port, args.password,
                                                 dir.path() + "/known_hosts.json", args.owner, args.cols, args.rows));
      },
      asio::detached);
  openResult shell = opened.get_future().get();
  ASSERT_TRUE(shell.ok()) << shell.err().message();
  loop.toClose = *shell;
  asio::post(caller, [released] { released.wait(); });

  auto events = std::make_shared<lockedRecorder>();
  (*shell)->start(events);
  EXPECT_TRUE(events->waitForText("ready\r\n")) << "output goes on";
  asio::co_spawn(
      io, [target = *shell]() -> asio::awaitable<void> { (void)co_await target->writeInput("echo own-strand\n"); },
      asio::detached);
  EXPECT_TRUE(events->waitForText("own-strand\r\n")) << "input goes on";
}

// ---- asyncssh ----

// The typed password answers the first round; the code round needs a person, and a login
// without anyone to ask ends there, as does a wrong password.
TEST_F(sshSessionTest, keyboardInteractiveWithoutAPersonGetsNoFurtherThanThePasswordRound) {
  asyncsshServer server("kbdint");
  ASSERT_TRUE(server.ready()) << server.failure();
  openResult stopped = open(argsFor(server));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.err().message(), "the server asks questions that only a person at the terminal can answer");

  connectArgs wrong = argsFor(server);
  wrong.password = "wrong";
  openResult refused = open(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), "wrong password (the server accepts: keyboard-interactive)");
}

TEST_F(sshSessionTest, refusedRequestsFailWithTheirTextsAndLeaveNothingOpen) {
  struct testCase {
    std::string scenario;
    std::string expected;
  };
  const testCase cases[] = {
      {"refuse-pty", "ssh: pty-req failed"},
      {"refuse-shell", "failed to start remote shell: ssh: could not start shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    asyncsshServer server(c.scenario);
    ASSERT_TRUE(server.ready()) << server.failure();
    (void)open(argsFor(server));  // warms up lazily opened descriptors
    settle(io_);
    const int before = openDescriptorCount();
    openResult opened = open(argsFor(server));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.err().message(), c.expected);
    settle(io_);
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

TEST_F(sshSessionTest, shellEndsAreReportedWithTheirTexts) {
  asyncsshServer server("password");
  ASSERT_TRUE(server.ready()) << server.failure();
  struct testCase {
    std::string command;
    std::optional<std::string> expected;  // nothing: no error
  };
  const testCase cases[] = {
      {"exit 0", std::nullopt},
      {"exit 2", "Process exited with status 2"},
      {"signal KILL", "Process exited with status 137 from signal KILL"},
      {"signal TERM the operator stopped it", "Process exited with status 143 from signal TERM. Reason was: the operator stopped it"},
      {"signal USR1", "Process exited with status 128 from signal USR1"},
      {"status-signal 1 HUP hung up", "Process exited with status 1 from signal HUP. Reason was: hung up"},
      {"quit", "wait: remote command exited without exit status or exit signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto events = std::make_shared<recorder>();
    auto shell = openShell(argsFor(server), events);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(write(shell, c.command + "\n").ok());
    ASSERT_TRUE(waitFor([&] { return events->end.has_value(); }));
    if (c.expected) {
      ASSERT_TRUE(events->end->has_value());
      EXPECT_EQ(events->end->value().message(), *c.expected);
    } else {
      EXPECT_FALSE(events->end->has_value()) << events->end->value().message();
    }
    shell->close();
  }
}

TEST_F(sshSessionTest, droppedConnectionEndsTheShellWithTheConnectionError) {
  asyncsshServer server("password");
  auto events = std::make_shared<recorder>();
  auto shell = openReadyShell(server, events);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(write(shell, "drop\n").ok());
  ASSERT_TRUE(waitFor([&] { return events->end.has_value(); }));
  ASSERT_TRUE(events->end->has_value());
  // libssh's own wording, e.g. "Socket error: disconnected".
  EXPECT_FALSE(events->end->value().message().empty());
  EXPECT_FALSE(write(shell, "echo late\n").ok());
}

TEST_F(sshSessionTest, outputArrivesWholeInBatchesOfAtMost64KiBAlsoRightBeforeTheEnd) {
  asyncsshServer server("password");
  auto events = std::make_shared<recorder>();
  auto shell = openReadyShell(server, events);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(write(shell, "burst 300000\nerr on-stderr\nbye last-words\n").ok());
  ASSERT_TRUE(waitFor([&] { return events->end.has_value(); }));
  EXPECT_FALSE(events->end->has_value());
  EXPECT_EQ(std::count(events->output.begin(), events->output.end(), 'x'), 300000);
  EXPECT_TRUE(events->saw("on-stderr"));
  EXPECT_TRUE(events->saw("last-words"));
  EXPECT_LE(events->largestChunk, 65536u);
  EXPECT_GT(events->largestChunk, 4096u) << "a burst leaves in batches larger than one socket read";
}

TEST_F(sshSessionTest, backedUpOutputPausesTheReaderButNotInputAndResumeReadsOn) {
  asyncsshServer server("password");
  auto events = std::make_shared<recorder>();
  auto shell = openReadyShell(server, events);
  ASSERT_TRUE(shell);
  events->backedUp = true;
  ASSERT_TRUE(write(shell, "burst 4000000\n").ok()) << "input goes out while the reader is paused";
  // Paused, the reader reads one set of rounds (64 KiB at most) per grace of 200 ms: a
  // trickle, never the whole burst.
  waitFor([] { return false; }, 1500ms);
  const std::size_t trickled = events->fills;
  EXPECT_GT(trickled, 0u) << "the grace lets some output through";
  EXPECT_LT(trickled, 2000000u);
  events->backedUp = false;
  shell->resumeOutput();
  EXPECT_TRUE(waitFor([&] { return events->fills == 4000000; }, 60s));
  ASSERT_TRUE(write(shell, "bye done\n").ok());
  EXPECT_TRUE(waitFor([&] { return events->end.has_value(); }));
}

TEST_F(sshSessionTest, largeInputIsWrittenWhole) {
  asyncsshServer server("password");
  auto events = std::make_shared<recorder>();
  auto shell = openReadyShell(server, events);
  ASSERT_TRUE(shell);
  // Within the window but many packets long: written in one step, the packets libssh
  // could not send at once follow with the reader. Then more than the server's initial
  // window: the writer must wait for it to grow.
  std::size_t total = 0;
  for (std::size_t size : {std::size_t{200 * 1024}, std::size_t{3 * 1024 * 1024}}) {
    const std::string done = "done-writing-" + std::to_string(size);
    ASSERT_TRUE(write(shell, "echo " + std::string(size, 'Q') + "\n").ok()) << size;
    ASSERT_TRUE(write(shell, "echo " + done + "\n").ok()) << size;
    EXPECT_TRUE(waitFor([&] { return events->saw(done); }, 60s)) << size;
    total += size;
    EXPECT_EQ(events->marks, total) << size;
  }
}

TEST_F(sshSessionTest, inputWaitsWhileTheRemoteWindowIsFull) {
  asyncsshServer server("password");
  auto events = std::make_shared<recorder>();
  auto shell = openReadyShell(server, events);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(write(shell, "hold 3\n").ok());
  // Twice the server's window: the write cannot finish before the server reads again.
  std::optional<status> outcome;
  std::string big = "echo " + std::string(4 * 1024 * 1024, 'Q') + "\n";
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { outcome.emplace(co_await shell->writeInput(big)); }, asio::detached);
  ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 30s));
  EXPECT_TRUE(outcome->ok());
  // The server says so before it reads again, and that output comes ahead of the window
  // it then opens.
  EXPECT_TRUE(events->saw("reading again")) << "the write finished while the server read nothing";
  EXPECT_TRUE(waitFor([&] { return events->marks == 4 * 1024 * 1024; }, 30s));
}

// Window changes while the server does not read: only the latest size waits to be sent,
// so a flood costs nothing that grows, and the server ends up with the last size.
TEST_F(sshSessionTest, windowChangesWhileTheServerDoesNotReadAreCoalescedToTheLatest) {
  asyncsshServer server("hostile");
  auto events = std::make_shared<recorder>();
  auto shell = openReadyShell(server, events);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(write(shell, "stall-read 3\n").ok());
  ASSERT_TRUE(waitFor([&] { return events->saw("stalled"); }));
  constexpr int flood = 200000;
  for (int i = 1; i <= flood; ++i) {
    shell->windowChange(i, 24);
    if (i % 1000 == 0) {
      io_.restart();
      io_.poll();
    }
  }
  const std::string last = "resized " + std::to_string(flood) + "x24";
  ASSERT_TRUE(waitFor([&] { return events->saw(last); }, 60s)) << events->output.substr(events->output.size() - 300);
  std::size_t received = 0;
  for (auto at = events->output.find("resized "); at != std::string::npos; at = events->output.find("resized ", at + 1)) {
    ++received;
  }
  EXPECT_LT(received, static_cast<std::size_t>(flood / 2)) << "sizes the server never read are not queued";
  EXPECT_FALSE(events->end.has_value());
  shell->close();
  settle(io_);
}

// A server that stops reading for good: once what libssh holds has gone unsent for the
// stall limit, the shell ends with its reason.
TEST_F(sshSessionTest, aServerThatStopsReadingForGoodEndsTheShell) {
  asyncsshServer server("hostile");
  ASSERT_TRUE(server.ready()) << server.failure();
  auto events = std::make_shared<recorder>();
  connectArgs args = argsFor(server);
  args.options.writeStallLimit = 2s;
  auto shell = openShell(args, events);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(waitFor([&] { return events->saw("ready\r\n"); }));
  // A window far beyond what the socket's buffers hold, then no more reading: input
  // fills the buffers, and libssh is left with data it cannot send.
  ASSERT_TRUE(write(shell, "grant 268435456\n").ok());
  ASSERT_TRUE(waitFor([&] { return events->saw("granted"); }));
  ASSERT_TRUE(write(shell, "stall-read 600\n").ok());
  ASSERT_TRUE(waitFor([&] { return events->saw("stalled"); }));
  std::optional<status> writing;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { writing.emplace(co_await shell->writeInput(std::string(64 << 20, 'z'))); },
      asio::detached);
  ASSERT_TRUE(waitFor([&] { return events->end.has_value(); }, 60s)) << "the shell must not wait for ever";
  ASSERT_TRUE(events->end->has_value());
  EXPECT_EQ((*events->end)->message(), "the ssh server stopped reading input");
  EXPECT_TRUE(waitFor([&] { return writing.has_value(); }));
  EXPECT_FALSE(writing->ok()) << "the pending write fails with the shell";
  shell->close();
  settle(io_);
}

TEST_F(sshSessionTest, theHostKeyCheckSeesTheDialAddressAndTheRemoteAddress) {
  struct testCase {
    std::string serverAddress;
    std::string host;
    bool resolveToLoopback;  // a name only the injected resolver knows
    std::string expectedHostName;
    std::string expectedRemote;
  };
  const testCase cases[] = {
      {"::1", "::1", false, "[::1]:PORT", "[::1]:PORT"},
      // A name the SSH library itself would refuse as a host option.
      {"127.0.0.1", "Ssh_Box.test", true, "Ssh_Box.test:PORT", "127.0.0.1:PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asyncsshServerOptions serverOptions;
    serverOptions.address = c.serverAddress;
    asyncsshServer server("password", serverOptions);
    ASSERT_TRUE(server.ready()) << server.failure();
    auto withPort = [&](std::string text) { return text.replace(text.find("PORT"), 4, std::to_string(server.port())); };
    connectArgs args = argsFor(server);
    args.host = c.host;  // as typed, not the server's address
    if (c.resolveToLoopback) {
      args.options.resolver = [](std::string) -> asio::awaitable<result<std::vector<asio::ip::address>>> {
        co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
      };
    }
    std::string checkedHostName;
    std::string checkedRemote;
    args.options.checkHostKey = [&](std::string_view hostName, std::string_view remoteAddress, std::string_view,
                                    std::string_view) -> result<hostKeyAcceptance> {
      checkedHostName = hostName;
      checkedRemote = remoteAddress;
      return hostKeyAcceptance::known;
    };
    auto events = std::make_shared<recorder>();
    auto shell = openShell(args, events);
    ASSERT_TRUE(shell);
    EXPECT_EQ(checkedHostName, withPort(c.expectedHostName));
    EXPECT_EQ(checkedRemote, withPort(c.expectedRemote));
    EXPECT_TRUE(waitFor([&] { return events->saw("ready"); }));
    shell->close();
    settle(io_);
  }
}

TEST_F(sshSessionTest, metadataAddressIsRefusedAtConnectTime) {
  connectArgs args;
  args.user = "root";
  args.host = "instance-data.example";
  args.port = 22;
  args.password = "x";
  // The name resolves to the metadata address only when the session connects.
  args.options.resolver = [](std::string) -> asio::awaitable<result<std::vector<asio::ip::address>>> {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("169.254.169.254")};
  };
  const int before = openDescriptorCount();
  openResult opened = open(args);
  ASSERT_FALSE(opened.ok());
  const std::string& text = opened.err().message();
  EXPECT_TRUE(text.size() >= 25 && text.ends_with("ssh target is not allowed")) << text;
  EXPECT_TRUE(opened.err().is(errSSHTargetNotAllowed()));
  settle(io_);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(sshSessionTest, hostKeyRefusalReachesTheCallerInsideTheHandshakeError) {
  asyncsshServer server("password");
  ASSERT_TRUE(server.ready()) << server.failure();
  const error refusal("host key mismatch for somewhere: possible man-in-the-middle attack (pinned a, got b)");
  std::vector<std::string> seen;
  connectArgs args = argsFor(server);
  args.password = "must-not-be-sent";
  args.options.checkHostKey = [&](std::string_view hostName, std::string_view remoteAddress, std::string_view keyType,
                                  std::string_view keyBlob) -> result<hostKeyAcceptance> {
    seen = {std::string(hostName), std::string(remoteAddress), std::string(keyType),
            std::to_string(keyBlob.size())};
    return refusal;
  };
  (void)open(args);
  settle(io_);
  const int before = openDescriptorCount();
  openResult opened = open(args);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.err().message(), "ssh: handshake failed: " + refusal.message());
  EXPECT_TRUE(opened.err().is(refusal));
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(seen, (std::vector<std::string>{address, address, "ssh-ed25519", "51"}));
  settle(io_);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(sshSessionTest, pinnedKeyMismatchAndDivergenceAreRefused) {
  const testing::testHostKey first = testing::generateTestHostKey(dir_.path() + "/first_key");
  const testing::testHostKey second = testing::generateTestHostKey(dir_.path() + "/second_key");
  ASSERT_FALSE(first.type.empty());
  ASSERT_FALSE(second.type.empty());
  int port = 0;
  {
    asyncsshServer server("password", asyncsshServerOptions{first.privateKeyPath, 0});
    ASSERT_TRUE(server.ready()) << server.failure();
    port = server.port();
    connectArgs args = argsFor(server);
    args.owner = "7";
    auto shell = openShell(args, std::make_shared<recorder>());  // pins the first key for owner 7
    ASSERT_TRUE(shell);
    shell->close();
    settle(io_);
  }
  // The same address now presents another key.
  asyncsshServer server("password", asyncsshServerOptions{second.privateKeyPath, port});
  ASSERT_TRUE(server.ready()) << server.failure();
  connectArgs args = argsFor(server);

  args.owner = "7";
  openResult mismatch = open(args);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.err().message().starts_with("ssh: handshake failed: host key mismatch for 127.0.0.1:" +
                                                   std::to_string(port)))
      << mismatch.err().message();
  EXPECT_NE(mismatch.err().message().find(second.fingerprint()), std::string::npos);

  args.owner = "8";
  openResult divergence = open(args);
  ASSERT_FALSE(divergence.ok());
  EXPECT_TRUE(divergence.err().message().starts_with("ssh: handshake failed: host key divergence for 127.0.0.1:" +
                                                     std::to_string(port)))
      << divergence.err().message();
}

TEST_F(sshSessionTest, hostKeyChangedAtReKeyIsCheckedAgain) {
  asyncsshServer server("rekey");
  ASSERT_TRUE(server.ready()) << server.failure();
  for (bool acceptNewKey : {true, false}) {
    SCOPED_TRACE(acceptNewKey ? "accepted" : "refused");
    std::vector<std::string> blobs;
    const error refusal("host key mismatch for rekeyed: possible man-in-the-middle attack");
    connectArgs args = argsFor(server);
    args.options.checkHostKey = [&](std::string_view, std::string_view, std::string_view,
                                    std::string_view keyBlob) -> result<hostKeyAcceptance> {
      blobs.emplace_back(keyBlob);
      if (blobs.size() > 1 && !acceptNewKey) return refusal;
      return hostKeyAcceptance::known;
    };
    auto events = std::make_shared<recorder>();
    auto shell = openShell(args, events);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(write(shell, "rekey\n").ok());
    // Input typed during the exchange, answered under the new key: libssh also reads
    // packets inside a write, and what it reads there waits for the check too.
    for (int i = 0; i < 20 && !events->end; ++i) {
      (void)write(shell, "echo typed-during-rekey\n");
      waitFor([] { return false; }, 10ms);
    }
    ASSERT_TRUE(waitFor([&] { return blobs.size() == 2; })) << events->output;
    EXPECT_NE(blobs[0], blobs[1]);
    if (acceptNewKey) {
      EXPECT_TRUE(waitFor([&] { return events->saw("rekeyed"); })) << events->output;
      EXPECT_TRUE(events->saw("typed-during-rekey"));
      ASSERT_TRUE(write(shell, "echo after-rekey\n").ok());
      EXPECT_TRUE(waitFor([&] { return events->saw("after-rekey"); })) << events->output;
      EXPECT_FALSE(events->end.has_value());
    } else {
      ASSERT_TRUE(waitFor([&] { return events->end.has_value(); }));
      ASSERT_TRUE(events->end->has_value());
      EXPECT_EQ(events->end->value().message(), refusal.message());
      // What the server sent under the refused key never reaches the owner.
      EXPECT_FALSE(events->saw("rekeyed"));
      EXPECT_FALSE(events->saw("typed-during-rekey")) << events->output;
    }
    shell->close();
    settle(io_);
  }
}

// A server that sends keyboard-interactive rounds that ask nothing, without end, has a
// few of them answered and the login ends with that reason, long before the set-up limit.
TEST_F(sshSessionTest, endlessRoundsWithoutQuestionsEndTheLogin) {
  asyncsshServer server("rounds-empty");
  ASSERT_TRUE(server.ready()) << server.failure();
  connectArgs args = argsFor(server);
  args.options.setupTimeLimit = 20s;
  openResult opened = open(args);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.err().message(), "the server sent more than 4 rounds without a question");
}

// CPU time of this whole process (every thread) so far.
std::chrono::duration<double> processCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A server that ends the login with SSH_MSG_DISCONNECT (OpenSSH once MaxAuthTries is
// used up, a server that turns every login away), at any step from the key exchange to
// the shell, ends it at once, with the server's own text: the login neither waits for the set-up limit nor keeps polling the connection
// that libssh has closed.
TEST_F(sshSessionTest, aLoginTheServerEndsWithADisconnectFailsAtOnceWithTheServersReason) {
  sshdFixture strictSshd(testing::sshdOptions{.extraConfig = "MaxAuthTries 1\n"});
  ASSERT_TRUE(strictSshd.ready()) << strictSshd.failure();
  asyncsshServerOptions turnAwayOptions;
  turnAwayOptions.reason = "logins are closed for maintenance";
  asyncsshServer turnsAway("disconnect-at-auth", turnAwayOptions);
  ASSERT_TRUE(turnsAway.ready()) << turnsAway.failure();
  asyncsshServer refusesAtOnce("disconnect-at-kex", turnAwayOptions);
  ASSERT_TRUE(refusesAtOnce.ready()) << refusesAtOnce.failure();
  asyncsshServer endsAtChannel("disconnect-at-channel", turnAwayOptions);
  ASSERT_TRUE(endsAtChannel.ready()) << endsAtChannel.failure();
  asyncsshServer endsAtShell("disconnect-at-shell", turnAwayOptions);
  ASSERT_TRUE(endsAtShell.ready()) << endsAtShell.failure();

  connectArgs wrongPassword;
  wrongPassword.user = strictSshd.user();
  wrongPassword.port = strictSshd.port();
  wrongPassword.password = "not-the-password";
  struct serverCase {
    const char* name;
    connectArgs args;
    std::string reason;
  };
  const serverCase cases[] = {
      {"OpenSSH with MaxAuthTries 1 and a wrong password", wrongPassword, "Too many authentication failures"},
      {"a server that disconnects at the first auth request", argsFor(turnsAway), turnAwayOptions.reason},
      {"a server that disconnects during the key exchange", argsFor(refusesAtOnce), turnAwayOptions.reason},
      {"a server that disconnects at the session channel's open", argsFor(endsAtChannel), turnAwayOptions.reason},
      {"a server that disconnects at the shell request", argsFor(endsAtShell), turnAwayOptions.reason},
  };
  for (const serverCase& c : cases) {
    SCOPED_TRACE(c.name);
    connectArgs args = c.args;
    args.options.setupTimeLimit = 10s;
    const auto cpuBefore = processCpuTime();
    openResult opened = open(args);
    const auto cpu = processCpuTime() - cpuBefore;
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.err().is(errSetupTimeout())) << opened.err().message();
    EXPECT_NE(opened.err().message().find(c.reason), std::string::npos) << opened.err().message();
    // Polling the closed connection until the limit costs a core or more for all of it.
    EXPECT_LT(cpu.count(), 3.0);
  }
}

// The one slow test: a server that accepts TCP and never speaks.
TEST_F(sshSessionTest, stalledServerFailsAfterTheSetUpLimitAndLeavesNothingOpen) {
  asyncsshServer server("silent");
  ASSERT_TRUE(server.ready()) << server.failure();
  const int before = openDescriptorCount();
  const auto started = std::chrono::steady_clock::now();
  openResult opened = open(argsFor(server));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.err().message(), "ssh: handshake failed: i/o timeout");
  EXPECT_TRUE(opened.err().is(errSetupTimeout()));
  EXPECT_GE(took, 25s);
  settle(io_);
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace tesslin
