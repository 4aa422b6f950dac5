// The /ws route end to end: the service's routes on a real HTTP server, a WebSocket
// client, and the scriptable asyncssh server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/config.h"
#include "app/detail/service.h"
#include "app/service.h"
#include "server/httpserver.h"
#include "server/wshandler.h"
#include "support/access_token.h"
#include "support/asyncssh_server.h"
#include "support/logcapture.h"
#include "support/childprocess.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::asyncsshServer;
using testing::wsHeaders;
using testing::wsTestClient;

// The service is configured with this secret and the tests mint their tokens from it, so both
// sides have to use the same value for an upgrade to succeed.
constexpr std::string_view secret = "ws-e2e-secret";

// The service's routes on a free loopback port, on a thread of their own.
class runningService {
 public:
  // Routes are registered before the thread starts, so the server never runs without them. The
  // constructor then blocks on the promise until the listening callback delivers the port, which
  // means port() is valid and clients can connect as soon as the object exists.
  runningService() {
    config_.Secret = std::string(secret);
    config_.PanelRoot = dir_.path();
    config_.LoggedTokenRejectsPerSecond = 0;  // every refusal logged, as the tests count them
    registerRoutes(server_, config_);
    std::promise<int> port;
    thread_ = std::thread([this, &port] {
      httpServerSettings settings;
      settings.bindAddr = "127.0.0.1:0";
      settings.threads = 2;
      (void)server_.run(settings, [&port](const boost::asio::ip::tcp::endpoint& e) { port.set_value(e.port()); });
    });
    // With port 0 in the bind address the system picks the number, so it can be learned only from
    // the callback. The promise is a local captured by reference, and this wait keeps it in scope
    // until the value is set.
    port_ = static_cast<std::uint16_t>(port.get_future().get());
  }
  // The order matters: run() occupies the thread until the server is stopped, so joining first
  // would wait for ever. Without the join, destroying a thread that is still joinable would
  // terminate the process.
  ~runningService() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Members are destroyed in reverse order, so the directory and the config outlive the server
  // whose routes were registered with them.
  testing::tempDirectory dir_;
  appConfig config_;
  httpServer server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A session id no other test uses: the registry is the process's.
std::string uniqueID(std::string_view name) {
  // The counter separates ids within one process and the pid separates those of different
  // processes. The counter is shared by all names: in process 4242, a first call with "tab" gives
  // "tab-1-4242" and a following one with "retry" gives "retry-2-4242".
  static std::atomic<int> counter{0};
  return std::string(name) + "-" + std::to_string(++counter) + "-" + std::to_string(::getpid());
}

// Each test gets its own service and port, but not its own session registry, hence the unique ids.
// Clients are locals of the test body, so they are gone before the service stops.
struct wsEndToEnd : ::testing::Test {
  runningService service;

  // A client connected with a valid token for `user`.
  std::unique_ptr<wsTestClient> open(const std::string& user = "u1") {
    auto client = std::make_unique<wsTestClient>();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a client. A failed connect is recorded and the caller still gets the object.
    EXPECT_TRUE(client->connect(service.port(), "/ws?token=" + testing::accessToken(secret, user)).ok());
    return client;
  }
  static void expectBye(wsTestClient& client) {
    // Messages still queued ahead of the close are read and dropped. The bound of 50 reads makes a
    // connection that keeps sending fail the test instead of hanging it.
    for (int i = 0; i < 50 && !client.closeReason(); ++i) (void)client.readText(10s);
    ASSERT_TRUE(client.closeReason());
    EXPECT_EQ(client.closeReason()->code, 1000);
    EXPECT_EQ(std::string(client.closeReason()->reason.c_str()), "bye");
  }
};

// The second token names an address other than the loopback one the client connects from. Both
// refusals are plain HTTP answers, so the status, body and headers can be checked on the failed
// handshake's response.
TEST_F(wsEndToEnd, aMissingOrForeignTokenIsRefusedBeforeTheUpgrade) {
  testing::logCapture log;
  for (std::string target : {std::string("/ws"), "/ws?token=" + testing::accessToken(secret, "u1", "192.0.2.7")}) {
    wsTestClient client;
    EXPECT_FALSE(client.connect(service.port(), target).ok());
    EXPECT_EQ(client.response().result_int(), 401u);
    EXPECT_EQ(client.response().body(), "unauthorized\n");
    EXPECT_EQ(client.response()["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(client.response()["X-Content-Type-Options"], "nosniff");
  }
  int rejects = 0;
  // rfind with position 0 tests for a prefix, and the resulting bool adds 0 or 1. Two refused
  // targets must give exactly two such lines, which holds only because the fixture turns off the
  // limit on logged rejects.
  for (const auto& line : log.lines()) rejects += line.rfind("[tesslin] ws token reject: ", 0) == 0;
  EXPECT_EQ(rejects, 2);
}

// Every request here carries a valid token, so a 403 can come only from the origin. "null" is what
// browsers send for an opaque origin. The last client is the counter-check: the service's own host
// and port are accepted.
TEST_F(wsEndToEnd, aForeignOrOpaqueOriginIsRefused) {
  for (std::string origin : {"https://evil.example", "null"}) {
    wsTestClient client;
    EXPECT_FALSE(client.connect(service.port(), "/ws?token=" + testing::accessToken(secret, "u1"), {{"Origin", origin}}).ok());
    EXPECT_EQ(client.response().result_int(), 403u) << origin;
  }
  wsTestClient sameOrigin;
  EXPECT_TRUE(sameOrigin
                  .connect(service.port(), "/ws?token=" + testing::accessToken(secret, "u1"),
                           {{"Origin", "http://127.0.0.1:" + std::to_string(service.port())}})
                  .ok());
}

TEST_F(wsEndToEnd, refusalsBeforeTheShellAreOneErrorThenBye) {
  const testing::closedLoopbackPort closed;
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string target = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port());
  struct testCase {
    std::string name;
    wsMessage message;
    // Only the start is compared, since the text after "ssh target unreachable: " depends on how
    // the connection failed.
    std::string wantPrefix;
  };
  // The two blank-password cases fix the order of the checks. With a closed port the answer is
  // about reachability, and only with a live server is it about the password; checking the
  // password first would break the former.
  const std::vector<testCase> cases = {
      {"short id", {.Type = "attach", .SessionID = "short"}, "terminal session id is missing"},
      {"no session", {.Type = "attach", .SessionID = uniqueID("nobody")}, "terminal session not found"},
      {"other type", {.Type = "hello"}, "expected connect message"},
      {"parser", {.Type = "probe", .Command = "telnet host"}, "only ssh user@host -p <port> is allowed"},
      {"metadata", {.Type = "probe", .Command = "ssh root@169.254.169.254"}, "ssh target is not allowed"},
      {"unreachable, blank password",
       {.Type = "connect", .Command = "ssh root@127.0.0.1 -p " + std::to_string(closed.port()), .Password = "  "},
       "ssh target unreachable: "},
      {"blank password", {.Type = "connect", .Command = target, .Password = " "}, "password is required"},
  };
  for (const auto& c : cases) {
    // Each refusal ends its connection, so every case needs a new one.
    auto client = open();
    ASSERT_TRUE(client->send(c.message).ok());
    auto answer = client->read(20s);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(answer->Type, "error") << c.name;
    EXPECT_EQ(answer->Error.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << answer->Error;
    expectBye(*client);
  }
}

// A mistyped password is asked again on the same connection, as ssh does; three in all
// end the login with what the server accepts.
TEST_F(wsEndToEnd, aWrongPasswordIsAskedAgainAndTheRightOneGetsIn) {
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string target = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port());
  // The connect's "wrong" is the first attempt, and the loop below supplies the others. When the
  // right password is used, it goes in as attempt two and the loop breaks; otherwise rounds 0 and
  // 1 are attempts two and three, and the third failure ends the login.
  for (bool rightAtLast : {true, false}) {
    SCOPED_TRACE(rightAtLast ? "right the second time" : "wrong three times");
    auto client = open();
    ASSERT_TRUE(client->send({.Type = "probe", .SessionID = uniqueID("retry"), .Command = target}).ok());
    auto probed = client->read(20s);
    ASSERT_TRUE(probed.ok());
    ASSERT_EQ(probed->Type, "probe-ok") << probed->Error;
    EXPECT_EQ(probed->Methods, std::vector<std::string>{"password"});
    ASSERT_TRUE(client->send({.Type = "connect", .Password = "wrong"}).ok());
    auto notice = client->read(20s);
    ASSERT_TRUE(notice.ok());
    EXPECT_EQ(notice->Type, "prompts");
    EXPECT_EQ(notice->Instruction, "Permission denied, please try again.");
    // A message of type "prompts" with no prompts is a notice: it is shown to the user and expects
    // no answers. The question itself comes in a later message.
    EXPECT_TRUE(notice->Prompts.empty());
    for (int round = 0; round < 2; ++round) {
      auto asked = testing::readPastNotices(*client, 20s);
      ASSERT_TRUE(asked.ok());
      ASSERT_EQ(asked->Type, "prompts") << asked->Error;
      ASSERT_EQ(asked->Prompts, (std::vector<wsPrompt>{{"Password: ", false}}));
      wsMessage answers{.Type = "answers"};
      answers.Answers = {rightAtLast ? asyncsshServer::password() : std::string("still wrong")};
      ASSERT_TRUE(client->send(answers).ok());
      if (rightAtLast) break;
    }
    auto end = testing::readPastNotices(*client, 20s);
    ASSERT_TRUE(end.ok());
    if (rightAtLast) {
      EXPECT_EQ(end->Type, "connected") << end->Error;
      testing::expectOutput(*client, "ready");
      ASSERT_TRUE(client->send({.Type = "disconnect"}).ok());
    } else {
      EXPECT_EQ(end->Type, "error");
      EXPECT_EQ(end->Error, "ssh connection failed: wrong password (the server accepts: password)");
    }
    expectBye(*client);
  }
}

TEST_F(wsEndToEnd, probeConnectTypeResizeAndExit) {
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string id = uniqueID("tab");
  auto client = open();
  ASSERT_TRUE(client
                  ->send({.Type = "probe",
                          .SessionID = id,
                          .Command = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port()),
                          .Cols = 90,
                          .Rows = 20})
                  .ok());
  auto probeOk = client->read(20s);
  ASSERT_TRUE(probeOk.ok());
  EXPECT_EQ(probeOk->Type, "probe-ok");
  // The connect leaves out the command: the probe's is used.
  ASSERT_TRUE(client->send({.Type = "connect", .Password = asyncsshServer::password()}).ok());
  auto connected = client->read(40s);
  ASSERT_TRUE(connected.ok());
  ASSERT_EQ(connected->Type, "connected") << connected->Error;
  EXPECT_EQ(connected->SessionID, id);
  testing::expectOutput(*client, "ready");

  ASSERT_TRUE(client->send({.Type = "input", .Data = "pty\r"}).ok());
  // The connect carried no size, so 90x20 shows that the probe's columns and rows were kept for
  // the terminal.
  testing::expectOutput(*client, "90x20");
  // The angle brackets and ampersand are characters some JSON encoders escape, and the three bytes
  // after them are one UTF-8 character, the euro sign. They must come back from the shell
  // unchanged.
  ASSERT_TRUE(client->send({.Type = "input", .Data = "echo <b>&\xE2\x82\xAC\r"}).ok());
  testing::expectOutput(*client, "<b>&\xE2\x82\xAC");
  ASSERT_TRUE(client->send({.Type = "resize", .Cols = 120, .Rows = 40}).ok());
  testing::expectOutput(*client, "resized 120x40");
  ASSERT_TRUE(client->send({.Type = "input", .Data = "exit 3\r"}).ok());
  testing::expectOutput(*client, "\r\n[velmora] ssh session ended: Process exited with status 3\r\n");
  expectBye(*client);
}

TEST_F(wsEndToEnd, reloadReattachesWithReplayAndANewConnectReplaces) {
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string id = uniqueID("reload");
  // Sent twice with the same session id: first to open the session, later to replace it.
  const wsMessage connect{.Type = "connect",
                          .SessionID = id,
                          .Command = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port()),
                          .Password = asyncsshServer::password()};
  auto first = open();
  ASSERT_TRUE(first->send(connect).ok());
  testing::expectOutput(*first, "ready");
  ASSERT_TRUE(first->send({.Type = "input", .Data = "echo before-reload\r"}).ok());
  testing::expectOutput(*first, "before-reload");
  // Dropping the socket, unlike sending "disconnect", leaves the session running. Nothing here
  // waits for the server to notice, so the attach below may arrive before it has.
  first->drop();  // the page reloads

  auto again = open();
  ASSERT_TRUE(again->send({.Type = "attach", .SessionID = id}).ok());
  auto connected = again->read();
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->Type, "connected");
  auto replay = again->read();
  ASSERT_TRUE(replay.ok());
  // A search rather than an equality, as the replay can also hold earlier output such as "ready".
  EXPECT_NE(replay->Data.find("before-reload"), std::string::npos) << replay->Data;
  ASSERT_TRUE(again->send({.Type = "input", .Data = "echo after-reload\r"}).ok());
  testing::expectOutput(*again, "after-reload");

  // Another user cannot reach it.
  auto stranger = open("u2");
  ASSERT_TRUE(stranger->send({.Type = "attach", .SessionID = id}).ok());
  auto refused = stranger->read();
  ASSERT_TRUE(refused.ok());
  // The same answer as for an id that does not exist, so a stranger cannot tell that the session
  // is there.
  EXPECT_EQ(refused->Error, "terminal session not found");

  // A new connect under the same id replaces the session: the attached page sees the
  // notice and is closed.
  auto replacement = open();
  ASSERT_TRUE(replacement->send(connect).ok());
  testing::expectOutput(*replacement, "ready");
  testing::expectOutput(*again, "\r\n[velmora] terminal replaced by a new connection\r\n");
  expectBye(*again);

  ASSERT_TRUE(replacement->send({.Type = "disconnect"}).ok());
  // Waiting for the close before attaching again matters: the two connections are independent, and
  // an attach sent at once could still find the session.
  expectBye(*replacement);
  auto late = open();
  ASSERT_TRUE(late->send({.Type = "attach", .SessionID = id}).ok());
  auto gone = late->read();
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->Error, "terminal session not found");
}

}  // namespace
}  // namespace tesslin
