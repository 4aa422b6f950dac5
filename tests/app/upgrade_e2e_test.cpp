// Upgrades of the real service binary with SIGHUP, under the test's own supervision: the
// program file is replaced by another copy first, as a package upgrade does, and the test
// process adopts the successors (a child subreaper), so that it can stop what it started.
// Sessions run on a real OpenSSH server.
#include <gtest/gtest.h>

#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/sessionroute.h"
#include "server/wsmessage.h"
#include "support/access_token.h"
#include "support/childprocess.h"
#include "support/file_client.h"
#include "support/httpclient.h"
#include "support/procstats.h"
#include "support/service_process.h"
#include "support/sshd_fixture.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using testing::serviceProcess;
using testing::sshdFixture;
using testing::wsTestClient;

const std::string secret = "upgrade-e2e-token-secret-0123456789";
const std::string user = "upgrade-user";

// The program file the service runs from, in a folder of the test's own, so that the test
// can replace it the way a package upgrade does (a new file renamed over the old name).
class programFile {
 public:
  programFile() { install(testing::builtProgram("tesslin")); }
  const std::string& path() const { return path_; }
  void install(const std::string& source) const {
    const std::string next = path_ + ".new";
    std::filesystem::copy_file(source, next, std::filesystem::copy_options::overwrite_existing);
    ::chmod(next.c_str(), 0755);
    std::filesystem::rename(next, path_);
  }
  void installScript(const std::string& text, mode_t mode = 0755) const {
    const std::string next = path_ + ".new";
    folder_.write("tesslin.new", text);
    ::chmod(next.c_str(), mode);
    std::filesystem::rename(next, path_);
  }

 private:
  testing::tempDirectory folder_;
  std::string path_ = folder_.file("tesslin");
};

// Processes the test adopted (successors whose parent ended): stopped and reaped at the end.
class adoptedProcesses {
 public:
  adoptedProcesses() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~adoptedProcesses() {
    for (pid_t pid : pids_) {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  }
  void add(pid_t pid) { pids_.push_back(pid); }
  // SIGTERM, then its exit status within `limit` (nothing when it did not exit).
  std::optional<int> stop(pid_t pid, std::chrono::milliseconds limit = 30s) {
    ::kill(pid, SIGTERM);
    return waitForExit(pid, limit);
  }
  std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

std::vector<std::string> serviceSettings() {
  // 50 sessions of one user, opened quickly: the per-user caps and rates are lifted.
  return {"TESSLIN_TOKEN_SECRET=" + secret,         "TESSLIN_MAX_SESSIONS_PER_USER=0",
          "TESSLIN_MAX_DIALS_PER_USER=0",           "TESSLIN_CONNECTS_PER_MINUTE_PER_USER=0",
          "TESSLIN_PROBES_PER_MINUTE_PER_USER=0",   "TESSLIN_PROBES_PER_MINUTE=0",
          "TESSLIN_MAX_WEBSOCKETS_PER_USER=0",      "TESSLIN_SHUTDOWN_TIMEOUT=20"};
}

serviceProcess startFrom(const programFile& program, std::vector<std::string> extra = {}) {
  auto variables = serviceSettings();
  variables.insert(variables.end(), extra.begin(), extra.end());
  testing::serviceOptions options;
  options.launcher = [&program](const std::string&, const std::string&) {
    return std::pair<std::string, std::vector<std::string>>(program.path(), {});
  };
  return serviceProcess(std::move(variables), std::move(options));
}

// SIGHUP to `pid`; the successor's pid once `pid` says that it serves, the `nth`
// hand-over in the log (-1 when none came).
pid_t upgrade(testing::childProcess& log, pid_t pid, std::size_t nth = 1) {
  EXPECT_EQ(::kill(pid, SIGHUP), 0);
  auto lines = log.waitForErrorLines("serves new connections", nth, 60s);
  std::smatch found;
  if (lines.size() < nth || !std::regex_search(lines[nth - 1], found, std::regex("upgrade: process (\\d+) serves"))) {
    ADD_FAILURE() << "no hand-over\n" << log.standardError();
    // A successor that started but did not take over must not outlive the test.
    for (const auto& started : log.waitForErrorLines("upgrade: started process ", 1, 0ms)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(started.c_str() + started.rfind(' ') + 1));
      if (pid > 0 && testing::isOwnDescendant(pid)) ::kill(pid, SIGKILL);
    }
    return -1;
  }
  return static_cast<pid_t>(std::stoi(found[1]));
}

std::string wsTarget(const std::string& id) {
  return "/ws?token=" + testing::accessToken(secret, user) + "&route=" + sessionRouteKey(id);
}

// A browser that opened session `id` on `sshd` and saw its prompt answer.
void openSession(wsTestClient& client, int port, const sshdFixture& sshd, const std::string& id) {
  ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port), wsTarget(id)).ok());
  const std::string command = "ssh " + sshd.user() + "@127.0.0.1 -p " + std::to_string(sshd.port());
  ASSERT_TRUE(client.send({.Type = "connect", .SessionID = id, .Command = command, .Password = sshd.password()}).ok());
  auto connected = client.read(60s);
  ASSERT_TRUE(connected.ok()) << id;
  ASSERT_EQ(connected->Type, "connected") << connected->Error;
  ASSERT_TRUE(client.send({.Type = "input", .Data = "echo ready-$((3*5))\r"}).ok());
  testing::expectOutput(client, "ready-15", 60s);
}

// A reload: the old WebSocket dropped without a closing handshake, a new one attached to
// the same session ("connected" read; its replay follows).
void reattach(std::unique_ptr<wsTestClient>& client, int port, const std::string& id) {
  client->drop();
  client = std::make_unique<wsTestClient>();
  ASSERT_TRUE(client->connect(static_cast<std::uint16_t>(port), wsTarget(id)).ok()) << id;
  ASSERT_TRUE(client->send({.Type = "attach", .SessionID = id}).ok());
  auto connected = client->read(30s);
  ASSERT_TRUE(connected.ok()) << id;
  EXPECT_EQ(connected->Type, "connected") << id << ": " << connected->Error;
}

// Types `echo <word>-$((6*7))` and waits for the answer.
void typeAndSeeAnswer(wsTestClient& client, const std::string& word) {
  ASSERT_TRUE(client.send({.Type = "input", .Data = "echo " + word + "-$((6*7))\r"}).ok());
  testing::expectOutput(client, word + "-42", 30s);
}

// Runs `work(i)` for 0..count-1 on `parallel` threads.
template <class Work>
void inParallel(int count, int parallel, Work work) {
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += parallel) work(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(upgrade, fiftyTypingSessionsLoseNoByteAndTheOldProcessExitsAfterTheLast) {
  constexpr int sessions = 50;
  constexpr int ticks = 60;
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  adoptedProcesses adopted;
  programFile program;
  serviceProcess service = startFrom(program);
  ASSERT_TRUE(service.started);
  const pid_t old = service.process->pid();

  std::vector<std::unique_ptr<wsTestClient>> clients;
  for (int i = 0; i < sessions; ++i) clients.push_back(std::make_unique<wsTestClient>());
  auto id = [](int i) { return "upgrade-" + std::to_string(i); };
  // sshd takes at most 10 logins in progress by default.
  inParallel(sessions, 8, [&](int i) { openSession(*clients[i], service.port, sshd, id(i)); });
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Every session prints numbered lines while the service is upgraded under it.
  for (int i = 0; i < sessions; ++i) {
    const std::string loop = "for k in $(seq 1 " + std::to_string(ticks) + "); do echo tick-" + std::to_string(i) +
                             "-$k; sleep 0.25; done; echo done-$((" + std::to_string(i) + "*3))\r";
    ASSERT_TRUE(clients[i]->send({.Type = "input", .Data = loop}).ok());
  }

  program.install(testing::builtProgram("tesslin"));
  const pid_t successor = upgrade(*service.process, old);
  ASSERT_GT(successor, 0);
  adopted.add(successor);

  for (int i = 0; i < sessions; ++i) {
    const std::string name = std::to_string(i);
    // What the first tab had when it was reloaded: everything from the start of the session.
    std::string before;
    for (;;) {
      auto m = clients[i]->read(100ms);
      if (!m.ok()) break;
      before += m->Data;
    }
    reattach(clients[i], service.port, id(i));
    std::string after = testing::readOutputUntil(*clients[i], "done-" + std::to_string(i * 3), 60s);
    // The replay holds the whole session so far (far below its bound): what the first tab
    // read last is in it as it was read, and every line is there in order, none missing.
    EXPECT_NE(after.find(before), std::string::npos) << "session " << i;
    std::size_t at = 0;
    for (int k = 1; k <= ticks; ++k) {
      const std::string line = "\r\ntick-" + name + "-" + std::to_string(k) + "\r\n";
      at = after.find(line, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << "session " << i << " lost " << line << " in\n" << after;
        break;
      }
    }
    typeAndSeeAnswer(*clients[i], "after-" + name);
  }
  // Every session still lives in the old process; the new one has none.
  EXPECT_EQ(testing::countConnectionsTo(old, sshd.port()), sessions);
  EXPECT_EQ(testing::countConnectionsTo(successor, sshd.port()), 0);

  // A new login lands on the new process.
  wsTestClient newcomer;
  openSession(newcomer, service.port, sshd, "upgrade-new");
  EXPECT_EQ(testing::countConnectionsTo(successor, sshd.port()), 1);
  EXPECT_EQ(testing::countConnectionsTo(old, sshd.port()), sessions);

  // The old process drains: it exits once its last session has ended.
  for (int i = 0; i < sessions; ++i) ASSERT_TRUE(clients[i]->send({.Type = "input", .Data = "exit\r"}).ok());
  for (int i = 0; i < sessions; ++i) {
    (void)clients[i]->readUntilClosed(30s);
    EXPECT_EQ(clients[i]->closeReason() ? clients[i]->closeReason()->code : 0, 1000) << "session " << i;
  }
  EXPECT_EQ(service.process->waitForExit(30s), 0) << service.process->standardError();
  const std::string& log = service.process->standardError();
  EXPECT_NE(log.find("drained: every terminal session has ended; exiting"), std::string::npos) << log;
  EXPECT_EQ(log.find("service is restarting"), std::string::npos);
  typeAndSeeAnswer(newcomer, "still-here");
  EXPECT_EQ(adopted.stop(successor), 0);
}

TEST(upgrade, aThirdUpgradeDuringADrainAsksEveryDrainingProcess) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  adoptedProcesses adopted;
  programFile program;
  serviceProcess service = startFrom(program);
  ASSERT_TRUE(service.started);
  const pid_t first = service.process->pid();

  auto a = std::make_unique<wsTestClient>();
  auto b = std::make_unique<wsTestClient>();
  openSession(*a, service.port, sshd, "third-first");
  const pid_t second = upgrade(*service.process, first, 1);
  ASSERT_GT(second, 0);
  adopted.add(second);
  openSession(*b, service.port, sshd, "third-second");
  EXPECT_EQ(testing::countConnectionsTo(second, sshd.port()), 1);

  // The second process is upgraded while the first still drains.
  program.install(testing::builtProgram("tesslin"));
  const pid_t third = upgrade(*service.process, second, 2);
  ASSERT_GT(third, 0);
  adopted.add(third);

  // Both sessions are reached through the third process's listener, each in its own process.
  reattach(a, service.port, "third-first");
  typeAndSeeAnswer(*a, "from-first");
  reattach(b, service.port, "third-second");
  typeAndSeeAnswer(*b, "from-second");
  EXPECT_EQ(testing::countConnectionsTo(first, sshd.port()), 1);
  EXPECT_EQ(testing::countConnectionsTo(second, sshd.port()), 1);
  EXPECT_EQ(testing::countConnectionsTo(third, sshd.port()), 0);

  // The first process ends first, and its hand-over socket with it.
  ASSERT_TRUE(a->send({.Type = "input", .Data = "exit\r"}).ok());
  EXPECT_EQ(service.process->waitForExit(30s), 0);
  ASSERT_TRUE(b->send({.Type = "input", .Data = "exit\r"}).ok());
  EXPECT_EQ(adopted.waitForExit(second, 30s), 0);
  // Their hand-over sockets are gone with them.
  const std::string run = service.panelRoot + "/run";
  EXPECT_TRUE(std::filesystem::is_empty(run)) << run;
  EXPECT_EQ(adopted.stop(third), 0);
}

TEST(upgrade, aNewBinaryThatFailsLeavesTheOldProcessServingEverything) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  adoptedProcesses adopted;
  programFile program;
  serviceProcess service = startFrom(program);
  ASSERT_TRUE(service.started);
  const pid_t old = service.process->pid();
  auto client = std::make_unique<wsTestClient>();
  openSession(*client, service.port, sshd, "failed-upgrade");

  struct brokenBinary {
    std::string name;
    std::string content;
    mode_t mode;
    std::string logged;
  };
  const std::vector<brokenBinary> broken = {
      {"exits at once", "#!/bin/sh\necho 'broken build' >&2\nexit 3\n", 0755, "ended before it served"},
      {"cannot be run", "not a program\n", 0644, "could not be run: permission denied"},
  };
  std::size_t failures = 0;
  for (const auto& binary : broken) {
    SCOPED_TRACE(binary.name);
    program.installScript(binary.content, binary.mode);
    ASSERT_EQ(::kill(old, SIGHUP), 0);
    ++failures;
    auto failed = service.process->waitForErrorLines("this process goes on serving", failures, 30s);
    ASSERT_EQ(failed.size(), failures) << service.process->standardError();
    EXPECT_NE(service.process->standardError().find(binary.logged), std::string::npos)
        << service.process->standardError();
    // Still ready, still taking new connections, the session still answering.
    auto ready = testing::httpGet(service.port, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "ready");
    typeAndSeeAnswer(*client, "still-old");
    EXPECT_EQ(testing::countConnectionsTo(old, sshd.port()), 1);
    EXPECT_TRUE(std::filesystem::is_empty(service.panelRoot + "/run"));
  }

  // A good binary afterwards takes over as usual.
  program.install(testing::builtProgram("tesslin"));
  const pid_t successor = upgrade(*service.process, old);
  ASSERT_GT(successor, 0);
  adopted.add(successor);
  reattach(client, service.port, "failed-upgrade");
  typeAndSeeAnswer(*client, "after-good-upgrade");
  ASSERT_TRUE(client->send({.Type = "input", .Data = "exit\r"}).ok());
  EXPECT_EQ(service.process->waitForExit(30s), 0);
  EXPECT_EQ(adopted.stop(successor), 0);
}

TEST(upgrade, theDrainLimitEndsTheSessionsLeftWithTheRestartingNotice) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  adoptedProcesses adopted;
  programFile program;
  serviceProcess service = startFrom(program, {"TESSLIN_DRAIN_TIMEOUT=3s"});
  ASSERT_TRUE(service.started);
  wsTestClient client;
  openSession(client, service.port, sshd, "drain-limit");
  const pid_t successor = upgrade(*service.process, service.process->pid());
  ASSERT_GT(successor, 0);
  adopted.add(successor);
  std::string output;
  for (const auto& m : client.readUntilClosed(30s)) output += m.Data;
  EXPECT_NE(output.find("\r\n[velmora] service is restarting\r\n"), std::string::npos) << output;
  EXPECT_EQ(service.process->waitForExit(30s), 0);
  EXPECT_NE(service.process->standardError().find("drain time-out reached: ending the 1 terminal session(s) left"),
            std::string::npos)
      << service.process->standardError();
  EXPECT_EQ(adopted.stop(successor), 0);
}

TEST(upgrade, readinessTurns503WhileDrainingAndNewConnectionsReachTheSuccessor) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  adoptedProcesses adopted;
  programFile program;
  serviceProcess service = startFrom(program, {"TESSLIN_METRICS_BIND=127.0.0.1:0"});
  ASSERT_TRUE(service.started);
  auto metricsLine = service.process->waitForErrorLine("metrics on http://127.0.0.1:", 10s);
  ASSERT_TRUE(metricsLine);
  const int metricsPort = std::atoi(metricsLine->c_str() + metricsLine->rfind(':') + 1);
  wsTestClient client;
  openSession(client, service.port, sshd, "readiness");

  // A load balancer's kept-alive connection to the old process.
  testing::httpConnection probe(service.port);
  ASSERT_TRUE(probe.connected());
  const std::string readyz = "GET /readyz HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(probe.send(readyz));
  auto before = probe.readReply();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);

  const pid_t successor = upgrade(*service.process, service.process->pid());
  ASSERT_GT(successor, 0);
  adopted.add(successor);
  ASSERT_TRUE(probe.send(readyz));
  auto draining = probe.readReply();
  ASSERT_TRUE(draining);
  EXPECT_EQ(draining->status, 503);
  EXPECT_EQ(draining->body, "draining");
  EXPECT_EQ(draining->header("Connection"), "close");
  EXPECT_TRUE(probe.closedByPeer());
  auto fresh = testing::httpGet(service.port, "/readyz");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  auto health = testing::httpGet(service.port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The metrics listener moved with the main one: same port, now the new process's.
  auto scraped = testing::httpGet(metricsPort, "/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  const auto successorPorts = testing::listeningPorts(successor);
  EXPECT_NE(std::find(successorPorts.begin(), successorPorts.end(), metricsPort), successorPorts.end());
  // The old process holds neither listener any more.
  const auto oldPorts = testing::listeningPorts(service.process->pid());
  EXPECT_EQ(std::find(oldPorts.begin(), oldPorts.end(), metricsPort), oldPorts.end());
  EXPECT_EQ(std::find(oldPorts.begin(), oldPorts.end(), service.port), oldPorts.end());

  // A stop ends the drain at once: the session gets the restarting notice.
  ASSERT_EQ(::kill(service.process->pid(), SIGTERM), 0);
  std::string output;
  for (const auto& m : client.readUntilClosed(30s)) output += m.Data;
  EXPECT_NE(output.find("[velmora] service is restarting"), std::string::npos) << output;
  EXPECT_EQ(service.process->waitForExit(30s), 0);
  EXPECT_EQ(adopted.stop(successor), 0);
}

// A browser on a TLS connection to the service (the certificate is the test's own and is
// not checked). Every read and write is bounded by the socket's time limits.
class tlsBrowser {
 public:
  status connect(int port, const std::string& target) {
    boost::system::error_code ec;
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
    if (ec) return error("connect: " + ec.message());
    const timeval limit{30, 0};
    ::setsockopt(tcp.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(tcp.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ws_.next_layer().handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec) return error("tls: " + ec.message());
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return error("upgrade: " + ec.message());
    return {};
  }
  status send(const wsMessage& m) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(encodeMessage(m)), ec);
    if (ec) return error(ec.message());
    return {};
  }
  result<wsMessage> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return error(ec.message());
    wsMessage m;
    if (status decoded = decodeMessage(beast::buffers_to_string(buffer.data()), m); !decoded) return decoded.err();
    return m;
  }
  // Output until `text` came (everything read on the way), or what came before a failure.
  std::string outputUntil(const std::string& text) {
    std::string seen;
    while (seen.find(text) == std::string::npos) {
      auto m = read();
      if (!m.ok()) break;
      seen += m->Data;
    }
    return seen;
  }
  // A reload's end of the tab: the TCP connection goes without a closing handshake.
  void drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<boost::asio::ip::tcp::socket>> ws_{io_, tls_};
};

// With TLS at the service the connection cannot move: the new process relays it to the
// old one, and the session carries on all the same.
TEST(upgrade, aTLSReattachIsRelayedToTheOldProcess) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  testing::tempDirectory certs;
  const std::string cert = certs.file("cert.pem"), key = certs.file("key.pem");
  ASSERT_EQ(testing::runProgram("/usr/bin/openssl",
                                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                                {}),
            0);
  adoptedProcesses adopted;
  programFile program;
  serviceProcess service =
      startFrom(program, {"ENABLE_HTTPS=1", "SSL_CERT_PATH=" + cert, "SSL_KEY_PATH=" + key});
  ASSERT_TRUE(service.started);
  const pid_t old = service.process->pid();

  auto browser = std::make_unique<tlsBrowser>();
  ASSERT_TRUE(browser->connect(service.port, wsTarget("tls-session")).ok());
  const std::string command = "ssh " + sshd.user() + "@127.0.0.1 -p " + std::to_string(sshd.port());
  ASSERT_TRUE(
      browser->send({.Type = "connect", .SessionID = "tls-session", .Command = command, .Password = sshd.password()})
          .ok());
  auto connected = browser->read();
  ASSERT_TRUE(connected.ok());
  ASSERT_EQ(connected->Type, "connected") << connected->Error;
  ASSERT_TRUE(browser->send({.Type = "input", .Data = "echo before-$((6*7))\r"}).ok());
  EXPECT_NE(browser->outputUntil("before-42").find("before-42"), std::string::npos);

  const pid_t successor = upgrade(*service.process, old);
  ASSERT_GT(successor, 0);
  adopted.add(successor);
  browser->drop();
  browser = std::make_unique<tlsBrowser>();
  ASSERT_TRUE(browser->connect(service.port, wsTarget("tls-session")).ok());
  ASSERT_TRUE(browser->send({.Type = "attach", .SessionID = "tls-session"}).ok());
  auto attached = browser->read();
  ASSERT_TRUE(attached.ok());
  EXPECT_EQ(attached->Type, "connected") << attached->Error;
  // The replay brings the earlier answer back; the session answers anew.
  ASSERT_TRUE(browser->send({.Type = "input", .Data = "echo after-$((6*7))\r"}).ok());
  const std::string output = browser->outputUntil("after-42");
  EXPECT_NE(output.find("before-42"), std::string::npos) << output;
  EXPECT_NE(output.find("after-42"), std::string::npos) << output;
  EXPECT_EQ(testing::countConnectionsTo(old, sshd.port()), 1);
  EXPECT_EQ(testing::countConnectionsTo(successor, sshd.port()), 0);

  // The session's end closes the relayed WebSocket as usual, and the old process goes.
  ASSERT_TRUE(browser->send({.Type = "input", .Data = "exit\r"}).ok());
  for (;;) {
    if (!browser->read().ok()) break;
  }
  EXPECT_EQ(service.process->waitForExit(30s), 0) << service.process->standardError();
  EXPECT_EQ(adopted.stop(successor), 0);
}

// A page whose terminal stays attached to the draining process moves files as before:
// its key and the download's ticket reach that process through the successor's listener.
TEST(upgrade, fileTransfersOfAPageAttachedToTheOldProcessReachIt) {
  testing::sshdOptions withFiles;
  withFiles.extraConfig = "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  sshdFixture sshd(withFiles);
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  adoptedProcesses adopted;
  programFile program;
  serviceProcess service = startFrom(program);
  ASSERT_TRUE(service.started);
  const pid_t old = service.process->pid();
  wsTestClient page;
  openSession(page, service.port, sshd, "files-across");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string key = page.fileKey();
  ASSERT_FALSE(key.empty());

  const pid_t successor = upgrade(*service.process, old);
  ASSERT_GT(successor, 0);
  adopted.add(successor);

  constexpr std::uint64_t size = 3 * 1024 * 1024 + 5;
  testing::uploadOptions replace;
  replace.replace = true;
  auto up = testing::uploadThrough(service.port, key, "upgrade transfer.bin", size, testing::fillPattern, replace);
  ASSERT_TRUE(up.ok()) << up.err().message();
  EXPECT_EQ(up->outcome, "ok") << up->error;
  EXPECT_EQ(up->bytes, size);
  std::uint64_t mismatched = 0, received = 0;
  testing::downloadReply reply;
  auto down = testing::downloadThrough(
      service.port, key, "upgrade transfer.bin",
      [&](std::uint64_t offset, std::string_view bytes) {
        if (bytes != testing::patternBytes(offset, bytes.size())) ++mismatched;
        received += bytes.size();
      },
      {}, &reply);
  ASSERT_TRUE(down.ok()) << down.err().message();
  EXPECT_EQ(down->outcome, "ok") << down->error;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(received, size);
  EXPECT_EQ(mismatched, 0u);
  // The transfers ran on the old process's SSH connection; the successor opened none.
  EXPECT_EQ(testing::countConnectionsTo(old, sshd.port()), 1);
  EXPECT_EQ(testing::countConnectionsTo(successor, sshd.port()), 0);
  // The old process accounts for both.
  EXPECT_EQ(service.process->waitForErrorLines("audit transfer ", 2, 10s).size(), 2u) << service.process->standardError();

  // A key that no process holds is refused by the successor as ever.
  wsTestClient stranger;
  EXPECT_FALSE(stranger.connect(static_cast<std::uint16_t>(service.port), "/files?key=" + std::string(64, '0')).ok());
  EXPECT_EQ(stranger.response().result_int(), 401);

  ASSERT_TRUE(page.send({.Type = "input", .Data = "wc -c < 'upgrade transfer.bin'; rm -f 'upgrade transfer.bin'\r"}).ok());
  testing::expectOutput(page, std::to_string(size), 30s);
  ASSERT_TRUE(page.send({.Type = "input", .Data = "exit\r"}).ok());
  (void)page.readUntilClosed(30s);
  EXPECT_EQ(service.process->waitForExit(30s), 0) << service.process->standardError();
  EXPECT_EQ(adopted.stop(successor), 0);
}

// The service manager's side as the test plays it: a datagram socket named by NOTIFY_SOCKET.
class notifySocket {
 public:
  notifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~notifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The next message, waiting up to `limit`; empty when none came.
  std::string next(std::chrono::milliseconds limit = 60s) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return {};
    char buffer[512];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  testing::tempDirectory dir_;
  std::string path_ = dir_.file("notify");
  int fd_ = -1;
};

// What systemd sees of an upgrade: the first process says it is ready, the reload is
// announced, and the main pid moves to the successor, which says nothing itself.
TEST(upgrade, theServiceManagerIsToldWhichProcessIsTheMainOneNow) {
  adoptedProcesses adopted;
  programFile program;
  notifySocket manager;
  serviceProcess service = startFrom(program, {"NOTIFY_SOCKET=" + manager.path()});
  ASSERT_TRUE(service.started);
  EXPECT_EQ(manager.next(), "READY=1");
  const pid_t successor = upgrade(*service.process, service.process->pid());
  ASSERT_GT(successor, 0);
  adopted.add(successor);
  EXPECT_TRUE(manager.next().starts_with("RELOADING=1\nMONOTONIC_USEC="));
  EXPECT_EQ(manager.next(), "MAINPID=" + std::to_string(successor) + "\nREADY=1");
  // Nothing to drain: the old process ends, and the new one sent nothing of its own.
  EXPECT_EQ(service.process->waitForExit(30s), 0);
  EXPECT_EQ(manager.next(500ms), "");
  EXPECT_EQ(adopted.stop(successor), 0);
}

// TESSLIN_LOG_FORMAT=json through an upgrade: every line of both processes is one object
// with the event's fields.
TEST(upgrade, jsonLogLinesParseOneByOneAcrossTheUpgrade) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  adoptedProcesses adopted;
  programFile program;
  serviceProcess service = startFrom(program, {"TESSLIN_LOG_FORMAT=json"});
  ASSERT_TRUE(service.started);
  auto refused = testing::httpGet(service.port, "/?token=forged.token");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto client = std::make_unique<wsTestClient>();
  openSession(*client, service.port, sshd, "json-session");
  const pid_t successor = upgrade(*service.process, service.process->pid());
  ASSERT_GT(successor, 0);
  adopted.add(successor);
  reattach(client, service.port, "json-session");
  typeAndSeeAnswer(*client, "json");
  ASSERT_TRUE(client->send({.Type = "input", .Data = "exit\r"}).ok());
  EXPECT_EQ(service.process->waitForExit(30s), 0);
  EXPECT_EQ(adopted.stop(successor), 0);

  std::map<std::string, boost::json::object> firstOf;
  std::set<std::int64_t> pids;
  std::istringstream lines(service.process->standardError());
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(value.is_object()) << line;
    auto& object = value.as_object();
    for (const char* key : {"time", "level", "event"}) ASSERT_TRUE(object.contains(key) && object.at(key).is_string()) << line;
    pids.insert(object.at("pid").as_int64());
    firstOf.emplace(std::string(object.at("event").as_string()), object);
  }
  EXPECT_EQ(pids, (std::set<std::int64_t>{service.process->pid(), successor}));
  for (const char* event : {"service", "token.rejected", "audit.host-key", "audit.login", "upgrade.begin",
                            "upgrade.handed-over", "audit.session-end"}) {
    EXPECT_TRUE(firstOf.contains(event)) << event << "\n" << service.process->standardError();
  }
  if (firstOf.contains("audit.login")) {
    const auto& login = firstOf["audit.login"];
    EXPECT_EQ(login.at("user").as_string(), user);
    EXPECT_EQ(login.at("session").as_string(), "json-session");
    EXPECT_EQ(login.at("outcome").as_string(), "ok");
  }
  if (firstOf.contains("token.rejected")) {
    EXPECT_EQ(firstOf["token.rejected"].at("endpoint").as_string(), "index");
  }
  if (firstOf.contains("audit.session-end")) {
    EXPECT_TRUE(firstOf["audit.session-end"].at("bytes_out").is_int64());
  }
}

}  // namespace
}  // namespace tesslin
