// Faults of the host-key file's storage while the service runs: a full or read-only
// data directory, and the file deleted, emptied or corrupted under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/filelock.h"
#include "faults/faultservice.h"
#include "knownhosts/detail/store.h"
#include "knownhosts/store.h"
#include "support/asyncssh_server.h"

namespace tesslin::faults {
namespace {

using testing::asyncsshServer;

const std::string storeUnavailable =
    "ssh connection failed: cannot verify the server's host key (key store unavailable) - refusing to connect";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The host part of a pin key for a loopback server on `port`.
std::string loopbackHost(int port) { return "127.0.0.1:" + std::to_string(port); }

// A complete session for `user` on the server, ended by the page.
::testing::AssertionResult sessionWorks(faultService& service, const std::string& command,
                                        const std::string& user) {
  auto client = service.open(user);
  auto started = service.startSession(*client, command, asyncsshServer::password(), uniqueSessionID("hk"));
  if (!started) return started;
  auto echoed = echoWorks(*client);
  if (!echoed) return echoed;
  if (!client->send({.Type = "disconnect"}).ok()) return ::testing::AssertionFailure() << "disconnect not sent";
  return closedWithBye(*client);
}

// The error the page gets for a connect, "" when it connected instead.
std::string connectError(faultService& service, const std::string& command, const std::string& user) {
  auto client = service.open(user);
  if (!client->send({.Type = "connect", .Command = command, .Password = asyncsshServer::password()}).ok()) {
    return "<not sent>";
  }
  auto answer = client->read(60s);
  if (!answer) return "<" + answer.err().message() + ">";
  if (answer->Type == "connected") {
    (void)client->send({.Type = "disconnect"});
    (void)closedWithBye(*client);
    return "";
  }
  EXPECT_TRUE(closedWithBye(*client));
  return answer->Error;
}

TEST(hostKeyFaults, fullOrReadOnlyDataDirectoryRefusesFirstUseOnlyAndTheServiceGoesOn) {
  // A tmpfs in a mount namespace of the service's own: root only. (Root ignores file
  // modes, so a read-only directory has to be a read-only mount.)
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  faultService service(dataDirectory::privateTmpfs);
  ASSERT_TRUE(service.started()) << service.log();
  asyncsshServer pinned("password");
  asyncsshServer fresh("password");
  for (auto* s : {&pinned, &fresh}) ASSERT_TRUE(s->ready()) << s->failure();
  const std::string pinnedCommand = sshCommand(asyncsshServer::user(), pinned.port());
  const std::string freshCommand = sshCommand(asyncsshServer::user(), fresh.port());
  const std::vector<int> ports = {pinned.port(), fresh.port()};

  ASSERT_TRUE(sessionWorks(service, pinnedCommand, "u1"));
  ASSERT_NE(readFile(service.knownHostsFile()).find(loopbackHost(pinned.port())), std::string::npos);
  const procStats baseline = service.stats(ports);

  const std::string data = service.root() + "/data";
  struct testCase {
    std::string name;
    std::string fault;
    std::string repair;
  };
  const testCase cases[] = {
      {"full disk", "cat /dev/zero > '" + data + "/filler' 2>/dev/null; true", "rm -f '" + data + "/filler'"},
      {"read-only directory", "mount -o remount,ro '" + data + "'", "mount -o remount,rw '" + data + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(service.runInServiceNamespace(c.fault), 0);
    const std::string before = readFile(service.knownHostsFile());

    // A first use cannot be recorded, so it is refused; the pinned host needs no write.
    EXPECT_EQ(connectError(service, freshCommand, "u1"), storeUnavailable);
    EXPECT_TRUE(sessionWorks(service, pinnedCommand, "u1"));
    EXPECT_TRUE(service.healthy());
    EXPECT_EQ(readFile(service.knownHostsFile()), before) << "the file changed under a failed save";

    ASSERT_EQ(service.runInServiceNamespace(c.repair), 0);
    EXPECT_TRUE(service.settlesTo(baseline, ports));
  }

  // Once there is room again the first use is recorded.
  EXPECT_TRUE(sessionWorks(service, freshCommand, "u1"));
  auto store = decodeKnownHosts(readFile(service.knownHostsFile()));
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->Pins.count("u1" + std::string(1, '\0') + loopbackHost(fresh.port())), 1u);
  EXPECT_EQ(store->Pins.count("u1" + std::string(1, '\0') + loopbackHost(pinned.port())), 1u);
  EXPECT_TRUE(service.settlesTo(baseline, ports));
}

TEST(hostKeyFaults, fileDeletedEmptiedOrCorruptedWhileRunning) {
  faultService service;
  ASSERT_TRUE(service.started()) << service.log();
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string command = sshCommand(asyncsshServer::user(), ssh.port());
  const std::string host = loopbackHost(ssh.port());
  auto pinOf = [&](const std::string& user) { return user + std::string(1, '\0') + host; };

  ASSERT_TRUE(sessionWorks(service, command, "u1"));
  const procStats baseline = service.stats({ssh.port()});
  const std::string path = service.knownHostsFile();

  // A missing or empty file is an empty store: u1 is pinned anew and a newcomer too.
  for (bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "emptied");
    const std::string newcomer = deleted ? "newcomer-deleted" : "newcomer-emptied";
    if (deleted) {
      ASSERT_EQ(std::remove(path.c_str()), 0);
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    }
    EXPECT_TRUE(sessionWorks(service, command, "u1"));
    EXPECT_TRUE(sessionWorks(service, command, newcomer));
    auto store = decodeKnownHosts(readFile(path));
    ASSERT_TRUE(store.ok()) << "the file does not parse after the next save";
    EXPECT_EQ(store->Pins.count(pinOf("u1")), 1u);
    EXPECT_EQ(store->Pins.count(pinOf(newcomer)), 1u);
    EXPECT_TRUE(service.healthy());
    EXPECT_TRUE(service.settlesTo(baseline, {ssh.port()}));
  }

  // A broken file (a hand edit gone wrong) is never taken for an empty store: every
  // connection is refused, the file stays as it is, and the repair needs no restart.
  const std::string good = readFile(path);
  const std::pair<std::string, std::string> broken[] = {
      {"a stray byte", good + "x"},
      {"wrong types", "{\"pins\": [1, 2, 3], \"global\": 7}"},
  };
  for (const auto& [name, content] : broken) {
    SCOPED_TRACE(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(connectError(service, command, "u1"), storeUnavailable);
    EXPECT_EQ(connectError(service, command, "newcomer-while-broken"), storeUnavailable);
    EXPECT_EQ(readFile(path), content) << "a broken store file was overwritten";
    EXPECT_TRUE(service.logged("[tesslin] known-hosts store unavailable, refusing host keys until it is repaired: "));
    EXPECT_TRUE(service.healthy());

    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    EXPECT_TRUE(sessionWorks(service, command, "u1"));
    EXPECT_TRUE(service.logged("is readable again"));
    EXPECT_TRUE(service.settlesTo(baseline, {ssh.port()}));
  }
  auto store = decodeKnownHosts(readFile(path));
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->Pins.count(pinOf("newcomer-while-broken")), 0u);
}

// Another process holding the store's lock (another instance, tesslin-hostkeys, anybody
// with the service's rights) delays first uses only: logins to pinned hosts go on while
// several first uses wait, those are refused as unavailable after the wait, and the clean
// stop keeps its time-out with a first use waiting.
TEST(hostKeyFaults, aHeldStoreLockHoldsUpNeitherPinnedHostsNorTheStop) {
  faultService service;
  ASSERT_TRUE(service.started()) << service.log();
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string command = sshCommand(asyncsshServer::user(), ssh.port());
  ASSERT_TRUE(sessionWorks(service, command, "u1"));

  std::optional<exclusiveFileLock> held;
  {
    auto taken = exclusiveFileLock::acquire(knownHostsPath(service.root()) + ".lock", 0ms);
    ASSERT_TRUE(taken.ok()) << taken.err().message();
    held.emplace(std::move(*taken));
  }
  // More waiting first uses than the service has threads for blocking work.
  std::vector<std::future<std::string>> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(std::async(std::launch::async, [&service, &command, i] {
      return connectError(service, command, "newcomer-" + std::to_string(i));
    }));
  }
  EXPECT_TRUE(sessionWorks(service, command, "u1"));
  for (auto& newcomer : newcomers) {
    EXPECT_EQ(newcomer.wait_for(0s), std::future_status::timeout) << "a first use ended before the pinned login";
  }
  for (auto& newcomer : newcomers) {
    // Past the wait they are refused; a check that waits on regardless is let go here.
    if (newcomer.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "a first use still waits for the lock";
      held.reset();
    }
    EXPECT_EQ(newcomer.get(), storeUnavailable);
  }
  EXPECT_TRUE(service.logged("why=\"store_unavailable\" reason=\"host key store unavailable: lock "));

  auto waiting = std::async(std::launch::async, [&service, &command] {
    return connectError(service, command, "newcomer-at-the-stop");
  });
  std::this_thread::sleep_for(1s);  // its login has reached the host-key check by now
  const auto stopped = service.stop(15s);
  if (!stopped) held.reset();
  EXPECT_EQ(stopped, std::optional<int>(0)) << "the stop waited for the lock";
  (void)waiting.get();
}

// Two instances on one panel root (a second instance, or a restart overlapping the old
// process) pinning at once through real logins: every login succeeds and every pin a
// user was told was accepted is in the file afterwards.
TEST(hostKeyFaults, twoServicesSharingOnePanelRootLoseNoPin) {
  testing::tempDirectory shared;
  faultService first(shared.path());
  faultService second(shared.path());
  ASSERT_TRUE(first.started()) << first.log();
  ASSERT_TRUE(second.started()) << second.log();
  asyncsshServer one("password");
  asyncsshServer two("password");
  for (auto* s : {&one, &two}) ASSERT_TRUE(s->ready()) << s->failure();

  struct login {
    std::string user;
    int port;
    faultService* service;
  };
  std::vector<login> logins;
  for (int i = 0; i < 48; ++i) {
    logins.push_back({"shared-u" + std::to_string(i), (i / 2) % 2 == 0 ? one.port() : two.port(),
                      i % 2 == 0 ? &first : &second});
  }
  std::vector<std::string> outcomes(logins.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < logins.size();) {
        const login& l = logins[i];
        outcomes[i] = connectError(*l.service, sshCommand(asyncsshServer::user(), l.port), l.user);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto store = decodeKnownHosts(readFile(knownHostsPath(shared.path())));
  ASSERT_TRUE(store.ok()) << store.err().message();
  for (size_t i = 0; i < logins.size(); ++i) {
    EXPECT_EQ(outcomes[i], "") << logins[i].user << " was refused";
    if (outcomes[i].empty()) {
      EXPECT_EQ(store->Pins.count(logins[i].user + std::string(1, '\0') + loopbackHost(logins[i].port)), 1u)
          << "the accepted pin of " << logins[i].user << " is lost";
    }
  }
  for (int port : {one.port(), two.port()}) {
    ASSERT_EQ(store->Global.count(loopbackHost(port)), 1u);
    EXPECT_EQ(store->Global.at(loopbackHost(port)).size(), 1u);
  }
  EXPECT_TRUE(first.healthy());
  EXPECT_TRUE(second.healthy());
}

}  // namespace
}  // namespace tesslin::faults
