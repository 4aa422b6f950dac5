// The clean stop of the real service binary on SIGTERM: attached browsers get the
// notice and the close, the SSH sessions end, the process exits 0 within its time-out,
// and a second signal ends it at once, even with standard error stuck.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "knownhosts/detail/pinkey.h"
#include "knownhosts/detail/storefile.h"
#include "knownhosts/store.h"
#include "knownhosts/storefile.h"
#include "knownhosts/tofu.h"
#include "support/access_token.h"
#include "support/childprocess.h"
#include "support/httpclient.h"
#include "support/service_process.h"
#include "support/sshd_fixture.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::serviceProcess;
using testing::sshdFixture;
using testing::wsTestClient;

const std::string secret = "shutdown-e2e-token-secret-0123456789";

// A browser attached to a fresh session on `sshd`, with `marker` echoed once.
void openSession(wsTestClient& client, std::uint16_t port, const sshdFixture& sshd, const std::string& id) {
  ASSERT_TRUE(client.connect(port, "/ws?token=" + testing::accessToken(secret, "stop-user")).ok());
  const std::string command = "ssh " + sshd.user() + "@127.0.0.1 -p " + std::to_string(sshd.port());
  ASSERT_TRUE(client.send({.Type = "connect", .SessionID = id, .Command = command, .Password = sshd.password()}).ok());
  auto connected = client.read(60s);
  ASSERT_TRUE(connected.ok());
  ASSERT_EQ(connected->Type, "connected") << connected->Error;
  ASSERT_TRUE(client.send({.Type = "input", .Data = "echo ready-$((3*5))\r"}).ok());
  std::string seen;
  while (seen.find("ready-15") == std::string::npos) {
    auto m = client.read(30s);
    ASSERT_TRUE(m.ok()) << seen;
    seen += m->Data;
  }
}

bool portRefusesWithin(int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (testing::loopbackPortAccepts(port)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Sessions on every event loop, one of them watched from a second browser on another
// loop: the stop's thread closes the sessions and runs their attachments' hooks while
// each attachment ends on its own loop.
TEST(cleanStop, attachedBrowsersGetTheNoticeAndTheCloseAndTheProcessExitsZero) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_SHUTDOWN_TIMEOUT=20", "TESSLIN_THREADS=3"});
  ASSERT_TRUE(service.started);
  const auto port = static_cast<std::uint16_t>(service.port);
  // Connections go to the loops in turn, so the viewer, accepted right after the first
  // session's browser, is on another loop than that session.
  constexpr int sessions = 6;
  std::vector<std::unique_ptr<wsTestClient>> browsers;
  for (int i = 1; i <= sessions; ++i) {
    browsers.push_back(std::make_unique<wsTestClient>());
    ASSERT_NO_FATAL_FAILURE(openSession(*browsers.back(), port, sshd, "stop-session-" + std::to_string(i)));
    if (i > 1) continue;
    auto viewer = std::make_unique<wsTestClient>();
    ASSERT_TRUE(viewer->connect(port, "/ws?token=" + testing::accessToken(secret, "stop-user")).ok());
    ASSERT_TRUE(viewer->send({.Type = "attach", .SessionID = "stop-session-1"}).ok());
    auto attached = viewer->read(30s);
    ASSERT_TRUE(attached.ok());
    ASSERT_EQ(attached->Type, "connected") << attached->Error;
    browsers.push_back(std::move(viewer));
  }

  ASSERT_EQ(::kill(service.process->pid(), SIGTERM), 0);
  for (const auto& client : browsers) {
    std::string output;
    for (const auto& m : client->readUntilClosed(30s)) output += m.Data;
    EXPECT_NE(output.find("\r\n[velmora] service is restarting\r\n"), std::string::npos) << output;
    ASSERT_TRUE(client->closeReason());
    EXPECT_EQ(client->closeReason()->code, 1000);
  }
  EXPECT_EQ(service.process->waitForExit(30s), 0) << service.process->standardError();
  const std::string& log = service.process->standardError();
  EXPECT_NE(log.find("[tesslin] SIGTERM received: stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("[tesslin] stopping: closed " + std::to_string(sessions) + " terminal session(s)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("reason=\"service stopping\""), std::string::npos) << log;
  EXPECT_EQ(log.find("time-out reached"), std::string::npos) << log;
  EXPECT_NE(log.find("[tesslin] stopped"), std::string::npos) << log;
}

// A browser that has stopped reading while its session floods it holds the stop in a
// send (up to the 10-second send limit) after the listener has closed.
struct stuckBrowser {
  sshdFixture sshd;
  std::unique_ptr<serviceProcess> service;
  wsTestClient client;

  explicit stuckBrowser(const std::string& timeout) {
    service = std::make_unique<serviceProcess>(
        std::vector<std::string>{"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_SHUTDOWN_TIMEOUT=" + timeout});
  }

  void floodAndStopReading() {
    ASSERT_TRUE(sshd.ready()) << sshd.failure();
    ASSERT_TRUE(service->started);
    openSession(client, static_cast<std::uint16_t>(service->port), sshd, "stuck-session");
    ASSERT_TRUE(client.send({.Type = "input", .Data = "seq 1 3000000\r"}).ok());
    // The flood has begun; nothing is read after this.
    // Looked for before the text is cut back: one message may carry tens of KiB.
    std::string seen;
    for (;;) {
      auto m = client.read(30s);
      ASSERT_TRUE(m.ok()) << seen.size();
      seen += m->Data;
      if (seen.find("\n20000\r") != std::string::npos) break;
      if (seen.size() > 100000) seen.erase(0, seen.size() - 1000);
    }
  }
};

TEST(cleanStop, theTimeOutBoundsAStopHeldByABrowserThatStoppedReading) {
  stuckBrowser stuck("1");
  ASSERT_NO_FATAL_FAILURE(stuck.floodAndStopReading());
  ASSERT_EQ(::kill(stuck.service->process->pid(), SIGTERM), 0);
  // Well inside the 10 seconds the stuck send could take.
  EXPECT_EQ(stuck.service->process->waitForExit(8s), 0) << stuck.service->process->standardError();
  EXPECT_NE(stuck.service->process->standardError().find("time-out reached"), std::string::npos)
      << stuck.service->process->standardError();
}

TEST(cleanStop, aSecondSignalEndsTheProcessAtOnce) {
  stuckBrowser stuck("60");
  ASSERT_NO_FATAL_FAILURE(stuck.floodAndStopReading());
  auto& process = *stuck.service->process;
  ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
  ASSERT_TRUE(process.waitForErrorLine("SIGTERM received: stopping", 10s)) << process.standardError();
  // New connections are refused while the stop runs.
  EXPECT_TRUE(portRefusesWithin(stuck.service->port, 5s));
  ASSERT_EQ(::kill(process.pid(), SIGINT), 0);
  EXPECT_EQ(process.waitForExit(5s), 1) << process.standardError();
  EXPECT_NE(process.standardError().find("SIGINT received again: exiting at once"), std::string::npos)
      << process.standardError();
}

// The clean stop waits up to 10 seconds for its log lines to reach standard error; a
// second signal must not, however stuck the log's reader is.
TEST(cleanStop, aSecondSignalDoesNotWaitForAStandardErrorNobodyReads) {
  serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_LOGGED_TOKEN_REJECTS_PER_SECOND=0"});
  ASSERT_TRUE(service.started);
  auto& process = *service.process;
  ASSERT_TRUE(process.stopReadingStandardError());
  // Every refused token is a line (none held back here): several pages of them leave the
  // log's writer blocked in a write to the full pipe.
  for (int i = 0; i < 300; ++i) (void)testing::httpGet(service.port, "/?token=refused-" + std::to_string(i));
  ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
  ASSERT_TRUE(portRefusesWithin(service.port, 10s));
  ASSERT_EQ(::kill(process.pid(), SIGINT), 0);
  // Well before the clean stop's own flush gives up and exits 0.
  EXPECT_EQ(process.waitForExit(5s), 1);
}

// Logins of many users race the stop: every key the service reported as pinned is in
// the store file afterwards, and the file is whole.
TEST(cleanStop, aStopDuringLoginsLosesNoPinnedKey) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_SHUTDOWN_TIMEOUT=20"});
  ASSERT_TRUE(service.started);
  const auto port = static_cast<std::uint16_t>(service.port);
  const std::string command = "ssh " + sshd.user() + "@127.0.0.1 -p " + std::to_string(sshd.port());
  constexpr int users = 8;
  std::vector<std::unique_ptr<wsTestClient>> clients;
  for (int i = 0; i < users; ++i) {
    auto client = std::make_unique<wsTestClient>();
    ASSERT_TRUE(client->connect(port, "/ws?token=" + testing::accessToken(secret, "racer-" + std::to_string(i))).ok());
    ASSERT_TRUE(client->send({.Type = "connect", .SessionID = "race-session-" + std::to_string(i),
                              .Command = command, .Password = sshd.password()})
                    .ok());
    clients.push_back(std::move(client));
  }
  // The stop comes as the first of them is connected, while the others are in the middle
  // of their handshakes.
  auto first = clients[0]->read(60s);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(::kill(service.process->pid(), SIGTERM), 0);
  ASSERT_EQ(service.process->waitForExit(30s), 0) << service.process->standardError();

  const std::string& log = service.process->standardError();
  auto store = loadKnownHosts(knownHostsPath(service.root.path()));
  ASSERT_TRUE(store.ok()) << store.err().message();
  int pinned = 0;
  for (int i = 0; i < users; ++i) {
    const std::string owner = "racer-" + std::to_string(i);
    if (log.find("audit host-key user=\"" + owner + "\" host=\"127.0.0.1:" + std::to_string(sshd.port()) +
                 "\" decision=\"pinned\"") == std::string::npos) {
      continue;
    }
    ++pinned;
    auto found = store->Pins.find(userHostKey(owner, "127.0.0.1:" + std::to_string(sshd.port())));
    ASSERT_NE(found, store->Pins.end()) << "lost the pin of " << owner << "\n" << log;
    EXPECT_EQ(found->second, sshd.hostKeyFingerprint());
  }
  EXPECT_GE(pinned, 1) << log;
}

}  // namespace
}  // namespace tesslin
