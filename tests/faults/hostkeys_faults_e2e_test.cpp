// Faults of the host-key file's storage while the service runs: a full or read-only
// data directory, and the file deleted, emptied or corrupted under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "faults/faultservice.h"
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

  struct testCase {
    std::string name;
    std::string content;  // what the file holds after the fault; nothing: deleted
    bool deleted;
    // The state the service keeps: a broken file keeps the last good state (u1's pin
    // stays), a missing or empty one is an empty store (u1 is pinned anew).
    bool keepsLastGoodState;
  };
  const testCase cases[] = {
      {"deleted", "", true, false},
      {"emptied", "", false, false},
      {"not JSON", "{ \"pins\": {\"u1\\u0000x\": ", false, true},
      {"wrong types", "{\"pins\": [1, 2, 3], \"global\": 7}", false, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string newcomer = "newcomer-" + std::to_string(++round);
    if (c.deleted) {
      ASSERT_EQ(std::remove(path.c_str()), 0);
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    }
    // The pinned user still gets in, and a newcomer meeting the same key is pinned.
    EXPECT_TRUE(sessionWorks(service, command, "u1"));
    EXPECT_TRUE(sessionWorks(service, command, newcomer));
    if (c.keepsLastGoodState) {
      EXPECT_TRUE(service.logged("[tesslin] known-hosts store reload failed (keeping last good state): "));
    }

    auto store = decodeKnownHosts(readFile(path));
    ASSERT_TRUE(store.ok()) << "the file does not parse after the next save";
    EXPECT_EQ(store->Pins.count(pinOf("u1")), 1u);
    EXPECT_EQ(store->Pins.count(pinOf(newcomer)), 1u);
    EXPECT_EQ(store->Global.count(host), 1u);
    EXPECT_TRUE(service.healthy());
    EXPECT_TRUE(service.settlesTo(baseline, {ssh.port()}));
  }
}

}  // namespace
}  // namespace tesslin::faults
