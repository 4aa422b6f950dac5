#pragma once
// The real service as a process, driven over real WebSockets the way the page drives
// it, with what the fault tests need around it: a baseline of its resources taken after
// one complete session, and the check that a fault left nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/access_token.h"
#include "support/childprocess.h"
#include "support/httpclient.h"
#include "support/procstats.h"
#include "support/service_process.h"
#include "support/ws_client.h"

namespace tesslin::faults {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::procStats;
using testing::readOutputUntil;
using testing::wsTestClient;

inline const std::string serviceSecret = "fault-injection-secret-0123456789";

// A session id no other test uses.
inline std::string uniqueSessionID(std::string_view name) {
  static std::atomic<int> counter{0};
  return std::string(name) + "-" + std::to_string(++counter) + "-" + std::to_string(::getpid());
}

// The command the page sends for a loopback SSH server.
inline std::string sshCommand(const std::string& user, int port) {
  return "ssh " + user + "@127.0.0.1 -p " + std::to_string(port);
}

// How the service process is started.
enum class dataDirectory {
  plain,
  // The panel root's data directory is a 1 MiB tmpfs in a mount namespace of the
  // service's own (unshare -m; needs root). The test reaches it through
  // /proc/<pid>/root and changes it with nsenter.
  privateTmpfs,
};

class faultService {
 public:
  explicit faultService(dataDirectory data = dataDirectory::plain)
      : service_({"TESSLIN_TOKEN_SECRET=" + serviceSecret}, options(data)) {}
  // A service with more settings (`NAME=value` each).
  explicit faultService(std::vector<std::string> settings)
      : service_(withSecret(std::move(settings)), options(dataDirectory::plain)) {}
  // A service on a panel root that others share.
  explicit faultService(const std::string& sharedPanelRoot)
      : service_({"TESSLIN_TOKEN_SECRET=" + serviceSecret}, sharedRoot(sharedPanelRoot)) {}

  ~faultService() {
    // What the service logged helps explain a failure (an address sanitizer report, say).
    if (::testing::Test::HasFailure()) {
      const std::string all = log();
      std::cerr << "service log (last 8 KiB):\n" << all.substr(all.size() > 8192 ? all.size() - 8192 : 0) << "\n";
    }
  }
  faultService(const faultService&) = delete;
  faultService& operator=(const faultService&) = delete;

  bool started() const { return service_.started; }
  pid_t pid() const { return service_.process->pid(); }
  int port() const { return service_.port; }
  const std::string& root() const { return service_.panelRoot; }
  // The known-hosts file as the service sees it (inside its mount namespace, if any).
  std::string knownHostsFile() const {
    return "/proc/" + std::to_string(pid()) + "/root" + root() + "/data/ssh_known_hosts.json";
  }
  // Runs a shell command inside the service's mount namespace; its exit status.
  int runInServiceNamespace(const std::string& command) const {
    return testing::runProgram("/usr/bin/nsenter",
                               {"-t", std::to_string(pid()), "-m", "--", "/bin/sh", "-c", command},
                               testing::serviceEnvironment({}));
  }

  // SIGTERM, then the exit status within `limit`; nothing when it has not exited by then.
  std::optional<int> stop(std::chrono::milliseconds limit) {
    if (::kill(pid(), SIGTERM) != 0) return std::nullopt;
    return service_.process->waitForExit(limit);
  }

  // Everything the service has logged so far (reading what is pending first).
  std::string log() {
    (void)service_.process->waitForErrorLine("\x01", 10ms);
    return service_.process->standardError();
  }
  bool logged(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return service_.process->waitForErrorLine(text, limit).has_value();
  }

  std::string token(const std::string& user) const {
    return testing::accessToken(serviceSecret, user, "127.0.0.1", std::chrono::minutes(30));
  }

  // A WebSocket to /ws with a valid token for `user`.
  std::unique_ptr<wsTestClient> open(const std::string& user = "u1") {
    auto client = std::make_unique<wsTestClient>();
    status connected = client->connect(static_cast<std::uint16_t>(port()), "/ws?token=" + token(user), {}, 30s);
    EXPECT_TRUE(connected.ok()) << (connected ? "" : connected.err().message());
    return client;
  }

  // The page's connect flow on `client`: probe, probe-ok, connect with the password,
  // connected. Output read on the way goes to `seen`.
  ::testing::AssertionResult startSession(wsTestClient& client, const std::string& command,
                                          const std::string& password, const std::string& id,
                                          std::string* seen = nullptr) {
    if (!client.send({.Type = "probe", .SessionID = id, .Command = command, .Cols = 100, .Rows = 30}).ok()) {
      return ::testing::AssertionFailure() << "probe not sent";
    }
    auto probeOk = client.read(30s);
    if (!probeOk || probeOk->Type != "probe-ok") {
      return ::testing::AssertionFailure() << "no probe-ok: " << (probeOk ? probeOk->Error : probeOk.err().message());
    }
    if (!client.send({.Type = "connect", .Password = password}).ok()) {
      return ::testing::AssertionFailure() << "connect not sent";
    }
    auto connected = client.read(60s);
    if (!connected || connected->Type != "connected") {
      return ::testing::AssertionFailure() << "not connected: "
                                           << (connected ? connected->Type + " " + connected->Error
                                                         : connected.err().message());
    }
    (void)seen;
    return ::testing::AssertionSuccess();
  }

  // A new client with a running session on it.
  std::unique_ptr<wsTestClient> session(const std::string& command, const std::string& password,
                                        const std::string& id, const std::string& user = "u1") {
    auto client = open(user);
    EXPECT_TRUE(startSession(*client, command, password, id));
    return client;
  }

  bool healthy() const {
    auto reply = testing::httpGet(port(), "/healthz");
    return reply && reply->status == 200 && reply->body == "ok";
  }

  procStats stats(const std::vector<int>& sshPorts) const { return testing::takeProcStats(pid(), sshPorts, port()); }

  // Waits until the service holds at most `ssh` connections to the SSH ports and `web`
  // browser connections (those of pages that left are gone), at most `limit`.
  bool connectionsDropTo(const std::vector<int>& sshPorts, int ssh, int web, std::chrono::milliseconds limit = 30s) {
    const procStats most{.descriptors = INT_MAX, .threads = INT_MAX, .sshConnections = ssh, .webConnections = web};
    const procStats now = testing::waitForProcStatsAtMost(pid(), most, sshPorts, port(), limit);
    return now.sshConnections <= ssh && now.webConnections <= web;
  }

  // Waits (generously) until the service holds no more than `baseline`.
  ::testing::AssertionResult settlesTo(const procStats& baseline, const std::vector<int>& sshPorts,
                                       std::chrono::milliseconds limit = 60s) {
    (void)log();
    procStats now = testing::waitForProcStatsAtMost(pid(), baseline, sshPorts, port(), limit);
    if (now.descriptors <= baseline.descriptors && now.threads <= baseline.threads &&
        now.sshConnections <= baseline.sshConnections && now.webConnections <= baseline.webConnections) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "before: " << baseline.text() << "; after: " << now.text();
  }

 private:
  static std::vector<std::string> withSecret(std::vector<std::string> settings) {
    settings.push_back("TESSLIN_TOKEN_SECRET=" + serviceSecret);
    return settings;
  }
  static testing::serviceOptions sharedRoot(const std::string& panelRoot) {
    testing::serviceOptions options;
    options.panelRoot = panelRoot;
    return options;
  }
  static testing::serviceOptions options(dataDirectory data) {
    testing::serviceOptions options;
    if (data == dataDirectory::privateTmpfs) {
      // unshare without --fork execs in place: the pid stays the service's.
      options.launcher = [](const std::string& root, const std::string& binary) {
        const std::string script =
            "mkdir -p \"$1/data\" && mount -t tmpfs -o size=1m,mode=0700 faults-data \"$1/data\" && exec \"$2\"";
        return std::pair<std::string, std::vector<std::string>>(
            "/usr/bin/unshare", {"-m", "--", "/bin/sh", "-c", script, "sh", root, binary});
      };
    }
    return options;
  }

  testing::serviceProcess service_;
};

// Types a command that prints a marker the typed text does not contain (the shell
// computes it), and waits for it: proof that the session is alive end to end.
inline ::testing::AssertionResult echoWorks(wsTestClient& client, std::string_view kind = "asyncssh") {
  static std::atomic<int> counter{100};
  const int n = ++counter;
  std::string typed, want;
  if (kind == "asyncssh") {
    typed = "echo alive-" + std::to_string(n) + "\r";
    want = "alive-" + std::to_string(n);
  } else {
    typed = "echo alive-$((" + std::to_string(n) + "+1))\r";
    want = "alive-" + std::to_string(n + 1);
  }
  if (!client.send({.Type = "input", .Data = typed}).ok()) return ::testing::AssertionFailure() << "input not sent";
  std::string seen = readOutputUntil(client, want);
  if (seen.find(want) == std::string::npos) return ::testing::AssertionFailure() << "no echo; saw: " << seen;
  return ::testing::AssertionSuccess();
}

// The close the service sends at the end: status 1000, reason "bye".
inline ::testing::AssertionResult closedWithBye(wsTestClient& client, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!client.closeReason() && std::chrono::steady_clock::now() < until) {
    if (!client.readText(10s) && !client.closeReason()) break;
  }
  if (!client.closeReason()) return ::testing::AssertionFailure() << "no close frame";
  if (client.closeReason()->code != 1000 || std::string(client.closeReason()->reason.c_str()) != "bye") {
    return ::testing::AssertionFailure() << "closed with " << client.closeReason()->code << " "
                                         << client.closeReason()->reason.c_str();
  }
  return ::testing::AssertionSuccess();
}

// Closes the client's TCP connection with a reset (SO_LINGER 0), no close frame.
inline void resetConnection(wsTestClient& client) {
  linger hard{1, 0};
  ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  client.drop();
}

}  // namespace tesslin::faults
