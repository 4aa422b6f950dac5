// The metrics listener of the real service binary: what a scrape shows after real
// terminal traffic, read back through the Prometheus client library's own parser.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <string>

#include "app/metricsserver.h"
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

const std::string secret = "metrics-e2e-token-secret-0123456789";

// The scrape as the Prometheus parser reads it: family name (counters without their
// "_total") to type and samples.
boost::json::object parsedScrape(int port) {
  auto reply = testing::httpGet(port, "/metrics");
  EXPECT_TRUE(reply);
  if (!reply) return {};
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  testing::tempDirectory dir;
  dir.write("scrape.txt", reply->body);
  std::string out;
  int status = testing::runProgram("/usr/bin/python3",
                                   {TESSLIN_SOURCE_DIR "/tests/support/parse_metrics.py", dir.file("scrape.txt")},
                                   testing::serviceEnvironment({}), &out);
  EXPECT_EQ(status, 0) << "python3-prometheus-client rejected the scrape:\n" << reply->body;
  if (status != 0) return {};
  return boost::json::parse(out).as_object();
}

// The value of the sample `name` with the label `label`="value" (or without labels).
double sampleValue(const boost::json::object& scrape, const std::string& family, const std::string& name,
                   const std::string& label = {}, const std::string& value = {}) {
  auto found = scrape.find(family);
  if (found == scrape.end()) {
    ADD_FAILURE() << "no family " << family;
    return -1;
  }
  for (const auto& sample : found->value().at("samples").as_array()) {
    const auto& parts = sample.as_array();
    if (parts[0].as_string() != name) continue;
    const auto& labels = parts[1].as_object();
    if (label.empty() ? labels.empty() : (labels.contains(label) && labels.at(label).as_string() == value)) {
      return parts[2].to_number<double>();
    }
  }
  ADD_FAILURE() << "no sample " << name << " " << label << "=" << value << " in " << family;
  return -1;
}

TEST(metricsListener, aScrapeParsesAndCountsWhatTheTerminalTrafficDid) {
  sshdFixture sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_METRICS_BIND=127.0.0.1:0"});
  ASSERT_TRUE(service.started);
  // The metrics listener, up before the terminal routes, is on the other port it holds.
  int metricsPort = 0;
  for (int port : testing::listeningPorts(service.process->pid())) {
    if (port != service.port) metricsPort = port;
  }
  ASSERT_NE(metricsPort, 0) << "no metrics listener";
  const auto port = static_cast<std::uint16_t>(service.port);
  const std::string token = testing::accessToken(secret, "metrics-user");
  const std::string command = "ssh " + sshd.user() + "@127.0.0.1 -p " + std::to_string(sshd.port());

  // Before any traffic every family is there, at zero.
  auto idle = parsedScrape(metricsPort);
  EXPECT_EQ(sampleValue(idle, "tesslin_sessions_live", "tesslin_sessions_live"), 0);
  EXPECT_EQ(sampleValue(idle, "tesslin_logins", "tesslin_logins_total", "outcome", "ok"), 0);
  EXPECT_GT(sampleValue(idle, "tesslin_process_resident_memory_bytes", "tesslin_process_resident_memory_bytes"), 0);
  EXPECT_GT(sampleValue(idle, "tesslin_process_open_fds", "tesslin_process_open_fds"), 0);

  {
    wsTestClient refused;
    ASSERT_TRUE(refused.connect(port, "/ws?token=" + token).ok());
    ASSERT_TRUE(refused.send({.Type = "connect", .SessionID = "metrics-wrong", .Command = command,
                              .Password = "not-the-password"}).ok());
    // Asked again, it is answered wrong twice more.
    for (int round = 0; round < 2; ++round) {
      auto asked = testing::readPastNotices(refused, 60s);
      ASSERT_TRUE(asked.ok());
      ASSERT_EQ(asked->Type, "prompts") << asked->Error;
      wsMessage answers{.Type = "answers"};
      answers.Answers = {"still-not-it"};
      ASSERT_TRUE(refused.send(answers).ok());
    }
    auto answer = testing::readPastNotices(refused, 60s);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->Type, "error");
    refused.readUntilClosed(10s);
  }
  wsTestClient client;
  ASSERT_TRUE(client.connect(port, "/ws?token=" + token).ok());
  ASSERT_TRUE(client.send({.Type = "connect", .SessionID = "metrics-session", .Command = command,
                           .Password = sshd.password()}).ok());
  auto connected = client.read(60s);
  ASSERT_TRUE(connected.ok());
  ASSERT_EQ(connected->Type, "connected") << connected->Error;
  const std::string input = "echo metered-$((40+2))\r";
  ASSERT_TRUE(client.send({.Type = "input", .Data = input}).ok());
  std::string seen;
  while (seen.find("metered-42") == std::string::npos) {
    auto m = client.read(30s);
    ASSERT_TRUE(m.ok()) << seen;
    seen += m->Data;
  }

  auto busy = parsedScrape(metricsPort);
  EXPECT_EQ(busy.at("tesslin_logins").at("type").as_string(), "counter");
  EXPECT_EQ(busy.at("tesslin_sessions_live").at("type").as_string(), "gauge");
  EXPECT_EQ(sampleValue(busy, "tesslin_sessions_live", "tesslin_sessions_live"), 1);
  EXPECT_EQ(sampleValue(busy, "tesslin_attached_browsers", "tesslin_attached_browsers"), 1);
  EXPECT_EQ(sampleValue(busy, "tesslin_websockets_open", "tesslin_websockets_open"), 1);
  EXPECT_EQ(sampleValue(busy, "tesslin_websockets", "tesslin_websockets_total"), 2);
  EXPECT_EQ(sampleValue(busy, "tesslin_ssh_connections_open", "tesslin_ssh_connections_open"), 1);
  EXPECT_EQ(sampleValue(busy, "tesslin_ssh_dials", "tesslin_ssh_dials_total", "outcome", "connected"), 2);
  EXPECT_EQ(sampleValue(busy, "tesslin_logins", "tesslin_logins_total", "outcome", "ok"), 1);
  EXPECT_EQ(sampleValue(busy, "tesslin_logins", "tesslin_logins_total", "outcome", "auth_failed"), 1);
  // The key is checked before the password: pinned by the refused login, matched by the next.
  EXPECT_EQ(sampleValue(busy, "tesslin_host_key_checks", "tesslin_host_key_checks_total", "outcome", "pinned"), 1);
  EXPECT_EQ(sampleValue(busy, "tesslin_host_key_checks", "tesslin_host_key_checks_total", "outcome", "matched"), 1);
  EXPECT_EQ(sampleValue(busy, "tesslin_relayed_bytes", "tesslin_relayed_bytes_total", "direction", "to_shell"),
            static_cast<double>(input.size()));
  EXPECT_GE(sampleValue(busy, "tesslin_relayed_bytes", "tesslin_relayed_bytes_total", "direction", "from_shell"),
            static_cast<double>(seen.size()));

  // The terminal routes stay as they were: /metrics there is the page endpoint, which
  // wants a token; the metrics listener serves nothing else.
  auto onMain = testing::httpGet(service.port, "/metrics");
  ASSERT_TRUE(onMain);
  EXPECT_EQ(onMain->status, 401);
  auto other = testing::httpGet(metricsPort, "/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

// The figures need no token: an address without a host listens on loopback only.
TEST(metricsListener, anAddressWithoutAHostListensOnLoopbackOnly) {
  auto started = metricsServer::start(":0", [] { return std::string("# nothing\n"); });
  ASSERT_TRUE(started) << started.err().message();
  const auto at = (*started)->endpoint();
  EXPECT_EQ(at.address().to_string(), "127.0.0.1");
  auto scrape = testing::httpGet(at.port(), "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->body, "# nothing\n");
}

}  // namespace
}  // namespace tesslin
