// Whoever can reach the port, against the real service binary with a small descriptor
// limit: clients that send a request header and then nothing, and a flood of refused
// tokens while standard error is not read.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/childprocess.h"
#include "support/httpclient.h"
#include "support/procstats.h"
#include "support/service_process.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::httpGet;

const std::string secret = "hostile-http-secret-0123456789";

// A raw client socket to 127.0.0.1:port, closed with the value.
struct rawClient {
  int fd = -1;
  explicit rawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~rawClient() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) const {
    if (fd >= 0) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
};

// The service under `prlimit --nofile=<n>`, so that its descriptors run out early.
testing::serviceOptions withDescriptorLimit(int descriptors) {
  return {.launcher = [descriptors](const std::string&, const std::string& binary) {
    return std::pair<std::string, std::vector<std::string>>{
        "/usr/bin/prlimit", {"--nofile=" + std::to_string(descriptors), binary}};
  }};
}

// Clients that announce a body and never send it are held no longer than the request
// deadline, and the health check answers meanwhile although they outnumber the
// descriptors the service may open.
TEST(hostileHTTP, stalledRequestsBeyondTheDescriptorLimitLeaveHealthAnswering) {
  testing::serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret}, withDescriptorLimit(256));
  ASSERT_TRUE(service.started);
  std::vector<std::unique_ptr<rawClient>> stalled;
  for (int i = 0; i < 400; ++i) {
    auto client = std::make_unique<rawClient>(service.port);
    client->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    stalled.push_back(std::move(client));
  }

  // Answers come within the short deadline of the reserved connections at the latest.
  std::optional<testing::httpReply> health;
  for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
    health = httpGet(service.port, "/healthz");
    if (health && health->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");

  // Past the 5-second request deadline none of them is held.
  int held = -1;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    held = testing::countConnectionsOn(service.process->pid(), service.port);
    if (held == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(held, 0);
  // (256 - 64) / 3: an attached session holds three descriptors.
  EXPECT_NE(service.allOutputAfterKill().find("connection limit lowered to 64 by the descriptor limit"),
            std::string::npos);
}

// Idle connections to the metrics listener, more than the service may open descriptors,
// take a handful of them at most: the terminal routes' health check answers, the
// listener does not spin on the descriptors it cannot have, and it answers a scrape
// again once they are gone. Its share comes out of the connection budget.
TEST(hostileHTTP, idleMetricsConnectionsLeaveTheTerminalRoutesTheirDescriptors) {
  testing::serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_METRICS_BIND=127.0.0.1:0"},
                                  withDescriptorLimit(256));
  ASSERT_TRUE(service.started);
  const pid_t pid = service.process->pid();
  int metricsPort = 0;
  for (int port : testing::listeningPorts(pid)) {
    if (port != service.port) metricsPort = port;
  }
  ASSERT_NE(metricsPort, 0) << "no metrics listener";

  std::vector<std::unique_ptr<rawClient>> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<rawClient>(metricsPort));
  std::this_thread::sleep_for(500ms);
  const double cpuBefore = testing::cpuSeconds(pid);
  auto health = httpGet(service.port, "/healthz");
  ASSERT_TRUE(health) << "the health check went unanswered";
  EXPECT_EQ(health->status, 200);
  EXPECT_LE(testing::countConnectionsOn(pid, metricsPort), 8);
  std::this_thread::sleep_for(2s);
  // A listener that retries a failing accept at once burns a core for as long as that lasts.
  EXPECT_LT(testing::cpuSeconds(pid) - cpuBefore, 0.5);

  idle.clear();
  std::optional<testing::httpReply> scrape;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    scrape = httpGet(metricsPort, "/metrics");
    if (scrape && scrape->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_NE(service.allOutputAfterKill().find("connection limit lowered to 60 by the descriptor limit"),
            std::string::npos);
}

// A metrics listener whose accept fails because the process has no descriptor left
// (its limit lowered below the descriptors it holds, as when every one is taken) pauses
// before it tries again instead of spinning on the connection that stays queued, and
// serves it once descriptors are there again.
TEST(hostileHTTP, aMetricsListenerOutOfDescriptorsWaitsAndServesAgain) {
  testing::serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_METRICS_BIND=127.0.0.1:0"});
  ASSERT_TRUE(service.started);
  const pid_t pid = service.process->pid();
  int metricsPort = 0;
  for (int port : testing::listeningPorts(pid)) {
    if (port != service.port) metricsPort = port;
  }
  ASSERT_NE(metricsPort, 0) << "no metrics listener";

  rlimit before{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  // Standard input, output and error stay open: no descriptor the process may open is free.
  rlimit starved = before;
  starved.rlim_cur = 3;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);
  rawClient queued(metricsPort);  // the kernel completes it; accepting it fails with EMFILE
  ASSERT_GE(queued.fd, 0);
  std::this_thread::sleep_for(300ms);
  const double cpuBefore = testing::cpuSeconds(pid);
  std::this_thread::sleep_for(2s);
  const double cpu = testing::cpuSeconds(pid) - cpuBefore;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  // A listener that accepts again at once burns a core for as long as that lasts.
  EXPECT_LT(cpu, 0.5);

  queued.send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  timeval patience{.tv_sec = 10, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(queued.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(queued.fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

}  // namespace
}  // namespace tesslin
