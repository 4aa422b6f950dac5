// The WebSocket endpoint's flows over a real Beast WebSocket on loopback, with stand-ins
// for the SSH side: read limits and close statuses, the close handshake, and an
// attachment driven through a real socket.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/metrics.h"
#include "server/detail/wshandler.h"
#include "sshtarget/sshlogin.h"
#include "server/wshandler.h"
#include "session/outputmessage.h"
#include "support/fake_shell.h"
#include "support/raw_websocket.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::fakeShell;
using testing::frameCollector;
using testing::rawWebSocket;
using enum testing::wsOpcode;
using testing::wsTestClient;
using testing::wsTestServer;

// Flow steps for which every SSH target is acceptable and every password opens a fake
// shell, kept for the test to play the remote side.
struct fakeSSH {
  std::mutex mu;
  std::condition_variable opened;
  std::vector<std::shared_ptr<fakeShell>> shells;

  wsFlowSteps steps() {
    wsFlowSteps s;
    s.parseCommand = [](std::string_view command) -> result<wsTarget> {
      if (command.rfind("ssh ", 0) != 0) return error("only ssh user@host -p <port> is allowed");
      return wsTarget{"root", "127.0.0.1", 22};
    };
    s.targetAllowed = [](const wsTarget&) { return status{}; };
    s.probeReachability = [](const wsTarget&) -> asio::awaitable<status> { co_return status{}; };
    s.probeLogin = [](const wsTarget& t, std::string owner) -> asio::awaitable<result<sshProbe>> {
      co_return sshProbe{serverOffer{{"password"}, "", "", false},
                         std::make_shared<heldSSHLogin>(nullptr, t.User, t.Host + ":22", owner)};
    };
    s.openSession = [this](const wsTarget&, loginSecrets, std::string, std::int64_t, std::int64_t,
                           std::shared_ptr<heldSSHLogin>, loginAsker,
                           passkeyLogin) -> asio::awaitable<result<std::shared_ptr<remoteShell>>> {
      auto shell = std::make_shared<fakeShell>();
      {
        std::lock_guard lock(mu);
        shells.push_back(shell);
        opened.notify_all();
      }
      co_return std::shared_ptr<remoteShell>(shell);
    };
    return s;
  }
  // The i-th shell opened, once it is (at most a few seconds); null if it never is.
  std::shared_ptr<fakeShell> shell(std::size_t i) {
    std::unique_lock lock(mu);
    if (!opened.wait_for(lock, 10s, [&] { return shells.size() > i; })) return nullptr;
    return shells[i];
  }
};

struct beastEndpoint : ::testing::Test {
  fakeSSH ssh;
  wsTestServer server{ssh.steps()};
  wsTestClient client;
  void SetUp() override { ASSERT_TRUE(client.connect(server.port(), "/ws").ok()); }

  void expectClose(std::uint16_t code, std::string_view reason) {
    for (int i = 0; i < 10 && !client.closeReason(); ++i) (void)client.readText(5s);
    ASSERT_TRUE(client.closeReason());
    EXPECT_EQ(client.closeReason()->code, code);
    EXPECT_EQ(std::string(client.closeReason()->reason.c_str()), reason);
  }
};

TEST_F(beastEndpoint, aMessageOverTheLimitClosesWith1009) {
  std::string big = "{\"type\":\"hello\",\"data\":\"" + std::string(maxWSMessageBytes, 'a') + "\"}";
  big.resize(maxWSMessageBytes + 1);
  ASSERT_TRUE(client.sendText(big).ok());
  expectClose(1009, "read limited at 1048577 bytes");
}

TEST_F(beastEndpoint, aMessageOfExactlyTheLimitIsRead) {
  std::string text = "{\"type\":\"hello\",\"data\":\"\"}";
  text.insert(text.size() - 2, std::string(maxWSMessageBytes - text.size(), 'a'));
  ASSERT_EQ(text.size(), maxWSMessageBytes);
  ASSERT_TRUE(client.sendText(text).ok());
  auto answer = client.read();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Error, "expected connect message");
  expectClose(1000, "bye");
}

TEST_F(beastEndpoint, anUnusableMessageClosesWith1007) {
  ASSERT_TRUE(client.sendText(R"({"type":"connect","cols":"80"})").ok());
  expectClose(1007, "failed to unmarshal JSON");
}

TEST_F(beastEndpoint, keysAreMatchedIgnoringCaseAndEveryErrorEndsWithBye) {
  ASSERT_TRUE(client.sendText(R"({"TYPE":"attach","SessionId":"abcdefgh"})").ok());
  auto answer = client.readText();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "{\"type\":\"error\",\"error\":\"terminal session not found\"}\n");
  expectClose(1000, "bye");
}

TEST_F(beastEndpoint, anAttachmentRelaysBothWaysUntilDisconnect) {
  ASSERT_TRUE(client.send({.Type = "connect", .SessionID = "tab-1:abc", .Command = "ssh root@h", .Password = "pw"}).ok());
  auto connected = client.read();
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->Type, "connected");
  EXPECT_EQ(connected->SessionID, "tab-1:abc");
  auto shell = ssh.shell(0);
  ASSERT_TRUE(shell);

  // A character cut in two by the reads arrives whole.
  shell->events()->onOutput("price: \xE2\x82");
  shell->events()->onOutput("\xAC 5 <ok>");
  auto first = client.read();
  auto second = client.read();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->Data + second->Data, "price: \xE2\x82\xAC 5 <ok>");

  ASSERT_TRUE(client.send({.Type = "input", .Data = "ls\r"}).ok());
  ASSERT_TRUE(client.send({.Type = "resize", .Cols = 132, .Rows = 43}).ok());
  ASSERT_TRUE(client.send({.Type = "disconnect"}).ok());
  expectClose(1000, "bye");
  EXPECT_EQ(shell->input(), "ls\r");
  EXPECT_EQ(shell->windowChanges(), (std::vector<std::pair<int, int>>{{132, 43}}));
  EXPECT_EQ(shell->closes(), 1);
  EXPECT_EQ(server.registry()->getTerminalSession("u1", "tab-1:abc"), nullptr);
}

TEST_F(beastEndpoint, aDroppedBrowserLeavesTheSessionForReattach) {
  ASSERT_TRUE(client.send({.Type = "connect", .SessionID = "abcdefgh", .Command = "ssh root@h", .Password = "pw"}).ok());
  ASSERT_TRUE(client.read().ok());
  auto shell = ssh.shell(0);
  ASSERT_TRUE(shell);
  shell->events()->onOutput("before;");
  ASSERT_TRUE(client.read().ok());
  client.drop();
  ASSERT_EQ(server.waitForFinished(1, 10s), 1);
  shell->events()->onOutput("while away;");

  wsTestClient again;
  ASSERT_TRUE(again.connect(server.port(), "/ws").ok());
  ASSERT_TRUE(again.send({.Type = "attach", .SessionID = "abcdefgh"}).ok());
  auto connected = again.read();
  auto replay = again.read();
  ASSERT_TRUE(connected.ok() && replay.ok());
  EXPECT_EQ(connected->Type, "connected");
  EXPECT_EQ(replay->Data, "before;while away;");
  shell->events()->onOutput("live;");
  auto live = again.read();
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->Data, "live;");
  shell->events()->onShellEnd(error("Process exited with status 3"));
  auto notice = again.read();
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice->Data, "\r\n[velmora] ssh session ended: Process exited with status 3\r\n");
  for (int i = 0; i < 10 && !again.closeReason(); ++i) (void)again.readText(5s);
  ASSERT_TRUE(again.closeReason());
  EXPECT_EQ(again.closeReason()->code, 1000);
}

// A browser that reads on but does not answer the pings gets at most half a mebibyte past
// the last count it confirmed; as it answers, the rest of the output follows, whole and in
// order. The shell, as a real one, pauses while the browser's queue is backed up.
TEST(beastEndpointOutput, waitsForTheBrowsersPongsOnceHalfAMebibyteIsUnconfirmed) {
  fakeSSH ssh;
  wsTestServer server{ssh.steps()};
  rawWebSocket ws;
  ASSERT_TRUE(ws.open(server.port(), "/ws"));
  frameCollector seen(ws);
  {
    std::lock_guard lock(seen.mu_);
    seen.answerPings_ = false;
  }
  ASSERT_TRUE(ws.sendText(encodeMessage({.Type = "connect", .SessionID = "abcdefgh", .Command = "ssh root@h", .Password = "pw"})));
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.connected_; }, 10s));
  auto shell = ssh.shell(0);
  auto session = server.registry()->getTerminalSession("u1", "abcdefgh");
  ASSERT_TRUE(shell && session);

  constexpr int pieces = 320;  // 1.25 MiB of output, 4 KiB at a time
  std::string emitted;
  int sent = 0;
  // Emits the next piece while the queue has room; false once there is none to emit now.
  auto emitWhileRoom = [&] {
    if (sent == pieces || session->outputBackedUp()) return false;
    std::string piece(4096, static_cast<char>('a' + sent % 26));
    emitted += piece;
    shell->events()->onOutput(piece);
    ++sent;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  auto pollUntil = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (!emitWhileRoom()) std::this_thread::sleep_for(1ms);
  };

  // No pong: the writes stop and wait for one.
  pollUntil([] { return metrics().browsersBehind.load() > 0; });
  ASSERT_EQ(metrics().browsersBehind.load(), 1) << "the output never waited for the browser";
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.textBytes_ > unconfirmedLimitBytes; }, 8s));
  const std::uint64_t message = encodeOutputMessage(std::string(4096, 'a')).size();
  std::string lastMark;
  {
    std::lock_guard lock(seen.mu_);
    EXPECT_LE(seen.textBytes_, unconfirmedLimitBytes + message);
    ASSERT_FALSE(seen.pings_.empty());
    std::uint64_t previous = 0;
    for (const auto& p : seen.pings_) {
      const std::uint64_t mark = std::stoull(p.payload);
      EXPECT_EQ(mark, p.textBytesBefore) << "a ping counts the bytes of the messages before it";
      EXPECT_GE(mark - previous, confirmEveryBytes);
      previous = mark;
    }
    lastMark = seen.pings_.back().payload;
    seen.answerPings_ = true;  // from now on, as a browser does
  }
  EXPECT_LT(sent, pieces);

  // The browser answers the last ping it had and every one after it.
  ASSERT_TRUE(ws.sendFrame(opPong, lastMark));
  pollUntil([&] {
    std::lock_guard lock(seen.mu_);
    return sent == pieces && seen.output_.size() == emitted.size();
  });
  EXPECT_EQ(sent, pieces);
  {
    std::lock_guard lock(seen.mu_);
    EXPECT_TRUE(seen.output_ == emitted) << "output received " << seen.output_.size() << " of " << emitted.size();
  }
  EXPECT_EQ(metrics().browsersBehind.load(), 0);

  ASSERT_TRUE(ws.sendText(R"({"type":"disconnect"})"));
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.close_ != 0; }, 10s));
  EXPECT_EQ(seen.close_, 1000);
  EXPECT_EQ(server.registry()->getTerminalSession("u1", "abcdefgh"), nullptr);
}

// The first bytes of a masked text frame that announces `length` bytes of payload, and
// `sent` bytes of that payload: a frame whose rest never comes.
std::string halfSentFrame(std::uint16_t length, std::size_t sent) {
  std::string frame = {'\x81', static_cast<char>(0x80 | 126), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xff), 0, 0, 0, 0};  // mask 0: payload as is
  frame.append(std::min<std::size_t>(sent, length), 'x');
  return frame;
}

wsFlowSteps withLimits(wsFlowSteps steps, wsTimeLimits limits) {
  steps.timeLimits = limits;
  return steps;
}

// Each wait the service has before a session is attached ends, and so does a message
// that stops half-way; the browser gets the usual close.
TEST(beastEndpointLimits, everyWaitBeforeAttachAndAHalfSentMessageEnd) {
  struct testCase {
    std::string name;
    wsTimeLimits limits;
    std::vector<std::string> messages;  // sent whole, in order
    std::string rawTail;                // then these bytes on the socket
    int wantMessages;                   // read before the close
  } cases[] = {
      {"no first message", {.firstMessage = 300ms}, {}, "", 0},
      {"no connect after probe-ok", {.connectAfterProbe = 300ms}, {R"({"type":"probe","command":"ssh root@h"})"}, "", 1},
      {"half-sent first message", {.messageInProgress = 300ms}, {}, halfSentFrame(1000, 10), 0},
      {"half-sent connect", {.messageInProgress = 300ms}, {R"({"type":"probe","command":"ssh root@h"})"},
       halfSentFrame(1000, 10), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSSH ssh;
    wsTestServer server{withLimits(ssh.steps(), c.limits)};
    wsTestClient client;
    ASSERT_TRUE(client.connect(server.port(), "/ws").ok());
    for (const auto& m : c.messages) ASSERT_TRUE(client.sendText(m).ok());
    if (!c.rawTail.empty()) asio::write(client.socket(), asio::buffer(c.rawTail));
    for (int i = 0; i < c.wantMessages; ++i) {
      auto answer = client.read();
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(answer->Type, "probe-ok");
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300 && server.finished() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.finished(), 1) << "still waiting after " << (std::chrono::steady_clock::now() - start) / 1ms
                                    << " ms";
    EXPECT_TRUE(client.readUntilClosed(5s).empty());
  }
}

// An attached browser may stay silent for ever, but a message it starts must end: one
// that stops half-way ends the attachment and leaves the session running, detached.
TEST(beastEndpointLimits, aHalfSentMessageEndsTheAttachmentNotTheSession) {
  fakeSSH ssh;
  wsTestServer server{withLimits(ssh.steps(), {.firstMessage = 300ms, .messageInProgress = 300ms})};
  wsTestClient client;
  ASSERT_TRUE(client.connect(server.port(), "/ws").ok());
  ASSERT_TRUE(client.send({.Type = "connect", .SessionID = "abcdefgh", .Command = "ssh root@h", .Password = "pw"}).ok());
  auto connected = client.read();
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->Type, "connected");
  // Silent for longer than any limit: still attached.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(server.finished(), 0);
  auto shell = ssh.shell(0);
  ASSERT_TRUE(shell);
  shell->events()->onOutput("still here");
  auto output = client.read();
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->Data, "still here");

  asio::write(client.socket(), asio::buffer(halfSentFrame(1000, 10)));
  for (int i = 0; i < 300 && server.finished() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.finished(), 1);
  EXPECT_EQ(shell->closes(), 0);
  auto session = server.registry()->getTerminalSession("u1", "abcdefgh");
  ASSERT_NE(session, nullptr);
  session->closeWithMessage("");
  for (int i = 0; i < 200 && shell->closes() == 0; ++i) std::this_thread::sleep_for(10ms);
}

// A client whose WebSocket is up and whose flows run: it has had its probe answered.
void expectProbed(wsTestClient& client, std::uint16_t port) {
  ASSERT_TRUE(client.connect(port, "/ws").ok());
  ASSERT_TRUE(client.send({.Type = "probe", .Command = "ssh root@h"}).ok());
  auto answer = client.read();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Type, "probe-ok");
}

// A refused client: one error message, then the usual close.
void expectRefused(wsTestClient& client, std::string_view error) {
  auto answer = client.read();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Type, "error");
  EXPECT_EQ(answer->Error, error);
  EXPECT_TRUE(client.readUntilClosed(5s).empty());
  ASSERT_TRUE(client.closeReason());
  EXPECT_EQ(client.closeReason()->code, 1000);
}

// One user's WebSockets beyond their cap are refused, and nobody else's: another user,
// served from the same limits, opens theirs as before, and a WebSocket that closes gives
// its place back.
TEST(beastEndpointCaps, aUsersWebSocketsBeyondTheirCapAreRefusedAndNobodyElses) {
  fakeSSH ssh;
  wsFlowSteps steps = ssh.steps();
  steps.limits = usageLimits::create({.WebSocketsPerUser = 2});
  wsTestServer mine(steps, "u1");
  wsTestServer theirs(steps, "u2");

  wsTestClient first, second, third;
  expectProbed(first, mine.port());
  expectProbed(second, mine.port());
  ASSERT_TRUE(third.connect(mine.port(), "/ws").ok());
  expectRefused(third, "too many terminal connections");

  wsTestClient otherUsers[2];
  for (auto& client : otherUsers) expectProbed(client, theirs.port());

  first.close();
  ASSERT_EQ(mine.waitForFinished(2, 10s), 2);
  wsTestClient again;
  expectProbed(again, mine.port());
}

// A session has at most its cap of browsers attached: the next one is refused while
// those attached go on receiving output, the user's other sessions are not counted with
// it, and a browser that leaves makes room.
TEST(beastEndpointCaps, aSessionsAttachmentsBeyondTheCapAreRefusedAndTheAttachedStay) {
  fakeSSH ssh;
  wsFlowSteps steps = ssh.steps();
  steps.limits = usageLimits::create({.AttachmentsPerSession = 2});
  wsTestServer server(steps, "u1");
  auto connected = [](wsTestClient& client) {
    auto answer = client.read();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->Type, "connected");
  };
  auto attach = [&](wsTestClient& client, const std::string& id) {
    ASSERT_TRUE(client.connect(server.port(), "/ws").ok());
    ASSERT_TRUE(client.send({.Type = "attach", .SessionID = id}).ok());
  };

  wsTestClient opener, secondTab, thirdTab;
  ASSERT_TRUE(opener.connect(server.port(), "/ws").ok());
  ASSERT_TRUE(opener.send({.Type = "connect", .SessionID = "tab-1:abc", .Command = "ssh root@h", .Password = "pw"}).ok());
  connected(opener);
  attach(secondTab, "tab-1:abc");
  connected(secondTab);
  attach(thirdTab, "tab-1:abc");
  expectRefused(thirdTab, "too many browsers attached to this terminal session");

  auto shell = ssh.shell(0);
  ASSERT_TRUE(shell);
  shell->events()->onOutput("still attached");
  testing::expectOutput(opener, "still attached", 10s);
  testing::expectOutput(secondTab, "still attached", 10s);

  wsTestClient otherSession;
  ASSERT_TRUE(otherSession.connect(server.port(), "/ws").ok());
  ASSERT_TRUE(
      otherSession.send({.Type = "connect", .SessionID = "tab-2:xyz", .Command = "ssh root@h", .Password = "pw"}).ok());
  connected(otherSession);

  secondTab.close();
  ASSERT_EQ(server.waitForFinished(2, 10s), 2);
  wsTestClient replacement;
  attach(replacement, "tab-1:abc");
  connected(replacement);
  for (const char* id : {"tab-1:abc", "tab-2:xyz"}) server.registry()->getTerminalSession("u1", id)->closeWithMessage("");
}

TEST(beastEndpointUpgrade, selectsNoSubprotocolAndNoCompression) {
  fakeSSH ssh;
  wsTestServer server{ssh.steps()};
  wsTestClient client;
  ASSERT_TRUE(client
                  .connect(server.port(), "/ws",
                           {{"Sec-WebSocket-Protocol", "chat"},
                            {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}})
                  .ok());
  EXPECT_EQ(client.response().result_int(), 101u);
  EXPECT_EQ(client.response().count("Sec-WebSocket-Protocol"), 0u);
  EXPECT_EQ(client.response().count("Sec-WebSocket-Extensions"), 0u);
  ASSERT_TRUE(client.sendText("{\"type\":\"hello\"}").ok());
  auto answer = client.readText();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "{\"type\":\"error\",\"error\":\"expected connect message\"}\n");

  wsTestClient crossOrigin;
  EXPECT_FALSE(crossOrigin.connect(server.port(), "/ws", {{"Origin", "https://evil.example"}}).ok());
  EXPECT_EQ(crossOrigin.response().result_int(), 403u);
}

}  // namespace
}  // namespace tesslin
