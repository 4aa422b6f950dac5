// Faults around a live terminal session, against the real service process: SSH servers
// that die, stall or reset, browsers that stop reading or reset. After each fault the
// service must hold no more descriptors, threads or connections than before it, and
// must still serve.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults/faultservice.h"
#include "server/wsmessage.h"
#include "support/asyncssh_server.h"
#include "support/raw_websocket.h"
#include "support/sshd_fixture.h"

namespace tesslin::faults {
namespace {

using testing::asyncsshServer;
using testing::sshdFixture;

const std::string sessionEndedNotice = "\r\n[velmora] ssh session ended";

// A service warmed up by one complete session on each given server, so that pools,
// resolver threads and pins exist before the baseline is taken.
struct warmService {
  faultService service;
  std::vector<int> sshPorts;
  procStats baseline;

  // Each server as (command, password, kind).
  struct server {
    std::string command;
    std::string password;
    std::string kind;  // "asyncssh" or "sshd"
  };

  explicit warmService(const std::vector<server>& servers) {
    if (!service.started()) {
      ADD_FAILURE() << "the service did not start: " << service.log();
      return;
    }
    for (const auto& s : servers) {
      auto client = service.session(s.command, s.password, uniqueSessionID("warm"));
      EXPECT_TRUE(echoWorks(*client, s.kind));
      EXPECT_TRUE(client->send({.Type = "disconnect"}).ok());
      EXPECT_TRUE(closedWithBye(*client));
      sshPorts.push_back(std::stoi(s.command.substr(s.command.rfind(' ') + 1)));
    }
    // Count once the warm-up's connections are gone.
    EXPECT_TRUE(service.connectionsDropTo(sshPorts, 0, 0));
    baseline = service.stats(sshPorts);
    baseline = testing::waitForProcStatsAtMost(service.pid(), baseline, sshPorts, service.port(), 5s);
  }
};

// A page pasting: the messages go out as fast as the connection takes them, on a thread
// of its own and without a time limit, the way a browser's send() queues whatever the
// socket does not take yet. The page's own masked frames go straight to its socket, so
// the client is not used for anything else until stop().
class backgroundPaste {
 public:
  backgroundPaste(int socket, const std::vector<std::string>& messages) : socket_(socket) {
    for (const auto& m : messages) bytes_ += testing::rawWebSocket::frameBytes(testing::opText, m);
    if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    thread_ = std::thread([this] { write(); });
  }
  ~backgroundPaste() { stop(); }
  backgroundPaste(const backgroundPaste&) = delete;
  backgroundPaste& operator=(const backgroundPaste&) = delete;

  // Ends the writing, wherever it is.
  void stop() {
    if (!thread_.joinable()) return;
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void write() {
    std::size_t at = 0;
    while (at < bytes_.size()) {
      const ssize_t n = ::send(socket_, bytes_.data() + at, bytes_.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      pollfd waits[2] = {{socket_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;
    }
  }

  const int socket_;
  std::string bytes_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Reads the next frame from the socket under a WebSocket that nothing else reads; true
// when it came within `limit` and is a ping. The page is not answering any more.
bool receivesPing(int socket, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto readExact = [&](unsigned char* into, std::size_t n) {
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd readable{socket, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = ::recv(socket, into, n, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (got < 0) continue;
      into += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  unsigned char head[2];
  if (!readExact(head, 2)) return false;
  unsigned char payload[125];
  const std::size_t length = head[1] & 0x7F;
  if ((head[0] & 0x0F) != testing::opPing || length > sizeof payload) return false;
  return readExact(payload, length);
}

// Sends SIGKILL to the processes at the far end of the service's connections to `port`.
int killPeers(pid_t service, int port) {
  auto peers = testing::peerProcessesOf(service, port);
  for (pid_t peer : peers) ::kill(peer, SIGKILL);
  return static_cast<int>(peers.size());
}

TEST(sessionFaults, sshServerKilledMidSessionEndsTheSessionWithItsNotice) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  asyncsshServer asyncssh("password");
  ASSERT_TRUE(asyncssh.ready()) << asyncssh.failure();
  const warmService::server servers[] = {
      {sshCommand(sshd.user(), sshd.port()), sshd.password(), "sshd"},
      {sshCommand(asyncsshServer::user(), asyncssh.port()), asyncsshServer::password(), "asyncssh"},
  };
  warmService warm({servers[0], servers[1]});
  auto& service = warm.service;

  for (const auto& server : servers) {
    SCOPED_TRACE(server.kind);
    const int port = std::stoi(server.command.substr(server.command.rfind(' ') + 1));
    const std::string id = uniqueSessionID("killed");
    auto client = service.session(server.command, server.password, id);
    ASSERT_TRUE(echoWorks(*client, server.kind));

    // For sshd these are the per-connection children; for asyncssh the server itself.
    ASSERT_GT(killPeers(service.pid(), port), 0);
    std::string seen = readOutputUntil(*client, sessionEndedNotice);
    EXPECT_NE(seen.find(sessionEndedNotice), std::string::npos) << seen;
    EXPECT_TRUE(closedWithBye(*client));

    auto late = service.open();
    ASSERT_TRUE(late->send({.Type = "attach", .SessionID = id}).ok());
    auto gone = late->read(30s);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->Error, "terminal session not found");
  }

  EXPECT_TRUE(service.settlesTo(warm.baseline, warm.sshPorts));
  EXPECT_TRUE(service.healthy());
  auto fresh = service.session(servers[0].command, servers[0].password, uniqueSessionID("fresh"));
  EXPECT_TRUE(echoWorks(*fresh, "sshd"));
}

TEST(sessionFaults, stalledHandshakesFailAtTheSetUpLimitWhileOtherSessionsGoOn) {
  asyncsshServer live("password");
  asyncsshServer banner("stall-banner");
  asyncsshServer auth("stall-auth");
  for (auto* s : {&live, &banner, &auth}) ASSERT_TRUE(s->ready()) << s->failure();
  const std::string liveCommand = sshCommand(asyncsshServer::user(), live.port());
  warmService warm({{liveCommand, asyncsshServer::password(), "asyncssh"}});
  auto& service = warm.service;
  const std::vector<int> ports = {live.port(), banner.port(), auth.port()};
  const procStats baseline = service.stats(ports);

  auto other = service.session(liveCommand, asyncsshServer::password(), uniqueSessionID("other"));

  struct outcome {
    std::string error;
    bool bye = false;
  };
  std::vector<outcome> outcomes(2);
  std::vector<std::thread> stalled;
  const int stalledPorts[] = {banner.port(), auth.port()};
  for (int i = 0; i < 2; ++i) {
    stalled.emplace_back([&, i] {
      auto client = service.open();
      if (!client->send({.Type = "probe", .Command = sshCommand(asyncsshServer::user(), stalledPorts[i])}).ok()) {
        return;
      }
      // The probe runs the handshake: the banner's stall ends it there, the password's
      // stall ends the connect. The set-up limit is 30 seconds; wait well beyond it.
      auto answer = client->read(120s);
      if (answer && answer->Type == "probe-ok") {
        if (!client->send({.Type = "connect", .Password = asyncsshServer::password()}).ok()) return;
        answer = client->read(120s);
      }
      if (answer) outcomes[static_cast<std::size_t>(i)].error = answer->Error;
      outcomes[static_cast<std::size_t>(i)].bye = closedWithBye(*client);
    });
  }
  // While both hang in their handshakes, the other session answers as ever.
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(echoWorks(*other));
    std::this_thread::sleep_for(2s);
  }
  for (auto& t : stalled) t.join();
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.error, "ssh connection failed: ssh: handshake failed: i/o timeout");
    EXPECT_TRUE(o.bye);
  }
  EXPECT_TRUE(echoWorks(*other));
  ASSERT_TRUE(other->send({.Type = "disconnect"}).ok());
  EXPECT_TRUE(closedWithBye(*other));
  EXPECT_TRUE(service.settlesTo(baseline, ports));
  EXPECT_TRUE(service.healthy());
}

TEST(sessionFaults, shellThatStopsReadingHoldsInputButNeitherTheBrowserNorTheService) {
  asyncsshServer live("password");
  asyncsshServer stall("stall-shell");
  for (auto* s : {&live, &stall}) ASSERT_TRUE(s->ready()) << s->failure();
  const std::string liveCommand = sshCommand(asyncsshServer::user(), live.port());
  const std::string stallCommand = sshCommand(asyncsshServer::user(), stall.port());
  warmService warm({{liveCommand, asyncsshServer::password(), "asyncssh"}});
  auto& service = warm.service;
  const std::vector<int> ports = {live.port(), stall.port()};
  const procStats baseline = service.stats(ports);

  auto other = service.session(liveCommand, asyncsshServer::password(), uniqueSessionID("other"));
  const std::string id = uniqueSessionID("stalled");
  auto client = service.session(stallCommand, asyncsshServer::password(), id);
  EXPECT_NE(readOutputUntil(*client, "ready").find("ready"), std::string::npos);

  // A paste far larger than the channel window (2 MiB) and the socket buffers: the
  // server reads none of it, and how much the page's socket takes meanwhile depends on
  // the system's buffers, so the page queues the rest as a browser does.
  const std::string paste = encodeMessage({.Type = "input", .Data = std::string(900 * 1024, 'p')});
  backgroundPaste pasting(client->socket().native_handle(), std::vector<std::string>(8, paste));
  // Holding the input, the service stops reading the page and pings it now and then to
  // learn whether it is still there.
  ASSERT_TRUE(receivesPing(client->socket().native_handle(), 60s)) << "the service never held the paste";
  EXPECT_TRUE(echoWorks(*other));
  EXPECT_TRUE(service.healthy());

  // The page goes away while the paste hangs. Its close waits unread behind the input
  // beyond the budget, yet the attachment ends within a minute all the same and the
  // WebSocket is closed, leaving the session detached. Only the other page stays.
  pasting.stop();
  client->drop();
  EXPECT_TRUE(service.connectionsDropTo(ports, 2, 1, 60s)) << "the attachment of a page that left is still open";
  EXPECT_TRUE(echoWorks(*other));
  EXPECT_TRUE(service.healthy());

  // The page comes back and disconnects: the session closes even though its server
  // takes nothing.
  auto again = service.open();
  ASSERT_TRUE(again->send({.Type = "attach", .SessionID = id}).ok());
  auto connected = again->read(30s);
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->Type, "connected") << connected->Error;
  ASSERT_TRUE(again->send({.Type = "disconnect"}).ok());
  EXPECT_TRUE(closedWithBye(*again));

  EXPECT_TRUE(echoWorks(*other));
  ASSERT_TRUE(other->send({.Type = "disconnect"}).ok());
  EXPECT_TRUE(closedWithBye(*other));
  EXPECT_TRUE(service.settlesTo(baseline, ports));
  EXPECT_TRUE(service.healthy());
}

TEST(sessionFaults, browserThatStopsReadingIsCutOffAtTheSendLimitWhileOthersGoOn) {
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string command = sshCommand(asyncsshServer::user(), ssh.port());
  warmService warm({{command, asyncsshServer::password(), "asyncssh"}});
  auto& service = warm.service;

  auto other = service.session(command, asyncsshServer::password(), uniqueSessionID("other"));
  const std::string id = uniqueSessionID("deaf");
  auto deaf = service.session(command, asyncsshServer::password(), id);
  EXPECT_NE(readOutputUntil(*deaf, "ready").find("ready"), std::string::npos);
  const int deafPort = deaf->socket().local_endpoint().port();
  const int smallBuffer = 4096;
  ::setsockopt(deaf->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
  // A second tab on the same session, which does read.
  auto viewer = service.open();
  ASSERT_TRUE(viewer->send({.Type = "attach", .SessionID = id}).ok());
  auto viewing = viewer->read(30s);
  ASSERT_TRUE(viewing.ok());
  ASSERT_EQ(viewing->Type, "connected") << viewing->Error;

  // The deaf page keeps asking for output and never reads; its queue fills, the
  // service's writes to it block, and the send limit (10 s) ends its attachment. The
  // other tab of the same session and the other session see everything meanwhile.
  const auto start = std::chrono::steady_clock::now();
  bool cutOff = false;
  while (!cutOff && std::chrono::steady_clock::now() - start < 90s) {
    (void)deaf->send({.Type = "input", .Data = "burst 2000000\r"});
    EXPECT_TRUE(echoWorks(*viewer));
    EXPECT_TRUE(echoWorks(*other));
    cutOff = testing::countConnectionsBetween(service.pid(), service.port(), deafPort) == 0;
    if (!cutOff) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(cutOff) << "the attachment of a page that does not read was never ended";
  deaf->drop();

  // Only the attachment ended: the session is still there.
  auto back = service.open();
  ASSERT_TRUE(back->send({.Type = "attach", .SessionID = id}).ok());
  auto connected = back->read(30s);
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->Type, "connected") << connected->Error;
  EXPECT_TRUE(echoWorks(*back));
  for (auto* c : {back.get(), other.get()}) {
    ASSERT_TRUE(c->send({.Type = "disconnect"}).ok());
    EXPECT_TRUE(closedWithBye(*c, 60s));
  }
  EXPECT_TRUE(closedWithBye(*viewer, 60s));
  EXPECT_TRUE(service.settlesTo(warm.baseline, warm.sshPorts));
  EXPECT_TRUE(service.healthy());
}

TEST(sessionFaults, browserResetsLeaveTheSessionDetachedAndNothingBehind) {
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string command = sshCommand(asyncsshServer::user(), ssh.port());
  warmService warm({{command, asyncsshServer::password(), "asyncssh"}});
  auto& service = warm.service;

  struct testCase {
    std::string name;
    // Brings the client to the moment of the reset; returns the session id when a
    // session exists by then.
    std::function<std::string(wsTestClient&)> before;
  };
  const std::vector<testCase> cases = {
      {"right after the upgrade", [](wsTestClient&) { return std::string(); }},
      {"waiting for connect after probe-ok",
       [&](wsTestClient& c) {
         EXPECT_TRUE(c.send({.Type = "probe", .Command = command}).ok());
         auto ok = c.read(30s);
         EXPECT_TRUE(ok && ok->Type == "probe-ok");
         return std::string();
       }},
      {"attached and idle",
       [&](wsTestClient& c) {
         std::string id = uniqueSessionID("idle");
         EXPECT_TRUE(service.startSession(c, command, asyncsshServer::password(), id));
         EXPECT_TRUE(echoWorks(c));
         return id;
       }},
      {"attached while output flows",
       [&](wsTestClient& c) {
         std::string id = uniqueSessionID("flowing");
         EXPECT_TRUE(service.startSession(c, command, asyncsshServer::password(), id));
         EXPECT_TRUE(c.send({.Type = "input", .Data = "burst 3000000\r"}).ok());
         (void)c.read(30s);
         return id;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = service.open();
    const std::string id = c.before(*client);
    resetConnection(*client);
    if (!id.empty()) {
      auto back = service.open();
      ASSERT_TRUE(back->send({.Type = "attach", .SessionID = id}).ok());
      auto connected = back->read(30s);
      ASSERT_TRUE(connected.ok());
      EXPECT_EQ(connected->Type, "connected") << connected->Error;
      EXPECT_TRUE(echoWorks(*back));
      ASSERT_TRUE(back->send({.Type = "disconnect"}).ok());
      EXPECT_TRUE(closedWithBye(*back, 60s));
    }
    EXPECT_TRUE(service.settlesTo(warm.baseline, warm.sshPorts));
  }
  EXPECT_TRUE(service.healthy());
}

// A loopback TCP relay to a target port that can reset every connection it carries.
class resettingProxy {
 public:
  explicit resettingProxy(int targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~resettingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    resetAll();
    ::close(listener_);
  }
  int port() const { return port_; }

  // Closes both sides of every relayed connection with a reset.
  void resetAll() {
    std::lock_guard lock(mu_);
    for (auto& [a, b] : pairs_) {
      for (int fd : {a, b}) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
      }
    }
    pairs_.clear();
  }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      std::lock_guard lock(mu_);
      if (fds[0].revents & POLLIN) accept();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        relay(fds[i].fd);
      }
    }
  }

  void accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    pairs_.emplace_back(client, server);
  }

  // Copies what `from` has to its partner; closes the pair when either end is done.
  void relay(int from) {
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
      if (it->first != from && it->second != from) continue;
      const int to = it->first == from ? it->second : it->first;
      char buffer[65536];
      const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      bool ok = n > 0;
      for (ssize_t sent = 0; ok && sent < n;) {
        const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) ok = false;
        sent += m;
      }
      if (!ok) {
        ::close(it->first);
        ::close(it->second);
        pairs_.erase(it);
      }
      return;
    }
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

TEST(sessionFaults, sshConnectionResetEndsTheSessionWithItsNotice) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  resettingProxy proxy(sshd.port());
  ASSERT_GT(proxy.port(), 0);
  const std::string command = sshCommand(sshd.user(), proxy.port());
  warmService warm({{command, sshd.password(), "sshd"}});
  auto& service = warm.service;

  const std::string id = uniqueSessionID("reset");
  auto client = service.session(command, sshd.password(), id);
  ASSERT_TRUE(echoWorks(*client, "sshd"));
  proxy.resetAll();
  std::string seen = readOutputUntil(*client, sessionEndedNotice);
  EXPECT_NE(seen.find(sessionEndedNotice), std::string::npos) << seen;
  EXPECT_TRUE(closedWithBye(*client));

  EXPECT_TRUE(service.settlesTo(warm.baseline, warm.sshPorts));
  EXPECT_TRUE(service.healthy());
  auto fresh = service.session(command, sshd.password(), uniqueSessionID("fresh"));
  EXPECT_TRUE(echoWorks(*fresh, "sshd"));
}

}  // namespace
}  // namespace tesslin::faults
