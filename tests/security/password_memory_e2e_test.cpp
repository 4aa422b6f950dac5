// Passwords leave no trace in the service's memory: logins through the real service
// binary (one refused, one with blanks around the password that must reach the server
// as typed), then, while the session runs, a search of every readable mapping of the
// process for the password. No core file is needed: /proc/<pid>/mem is read directly,
// with the process left dumpable for the search (TESSLIN_CORE_DUMPS).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/detail/service.h"
#include "app/service.h"
#include "base/crypto.h"
#include "server/token.h"
#include "support/asyncssh_server.h"
#include "support/service_process.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::asyncsshServer;
using testing::serviceProcess;
using testing::wsTestClient;

// How often `needle` occurs in the readable, private or anonymous mappings of `pid`
// (the heap, thread stacks, coroutine frames, the allocator's freed blocks), or -1 when
// the memory cannot be read.
int occurrencesInMemory(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  // When the first thread has ended, the memory is still reached through any other.
  if (mem < 0) {
    if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
      while (dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        mem = ::open(("/proc/" + std::to_string(pid) + "/task/" + task->d_name + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (mem >= 0) break;
      }
      ::closedir(tasks);
    }
  }
  if (!maps || mem < 0) {
    ADD_FAILURE() << "open /proc/" << pid << ": maps " << bool(maps) << ", mem " << mem << ": " << std::strerror(errno);
    if (mem >= 0) ::close(mem);
    return -1;
  }
  int found = 0;
  std::string line;
  std::vector<char> chunk;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    const auto dash = range.find('-');
    unsigned long begin = std::stoul(range.substr(0, dash), nullptr, 16);
    const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
    // Read in pieces that overlap by the needle's length, so nothing is missed at a seam.
    constexpr unsigned long piece = 8 << 20;
    while (begin < end) {
      const unsigned long length = std::min(piece + needle.size(), end - begin);
      chunk.resize(length);
      const ssize_t got = ::pread(mem, chunk.data(), length, static_cast<off_t>(begin));
      if (got > 0) {
        std::string_view view(chunk.data(), static_cast<std::size_t>(got));
        for (auto at = view.find(needle); at != std::string_view::npos; at = view.find(needle, at + 1)) {
          if (at < piece || begin + piece >= end) ++found;  // count a match in the overlap once
        }
      }
      begin += piece;
    }
  }
  ::close(mem);
  return found;
}

std::string tokenFor(const std::string& secret, const std::string& user) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return mintToken(secret, {.Version = 1, .UserID = user, .IP = "127.0.0.1", .ExpMS = now + 10 * 60 * 1000});
}

std::string readUntil(wsTestClient& client, std::string_view text) {
  std::string seen;
  while (seen.find(text) == std::string::npos) {
    auto m = client.read(30s);
    if (!m) break;
    seen += m->Type == "output" ? m->Data : "<" + m->Type + ":" + m->Error + ">";
  }
  EXPECT_NE(seen.find(text), std::string::npos) << seen;
  return seen;
}

TEST(passwordMemory, aPasswordWithBlanksLogsInAsTypedAndNoCopyOutlivesTheLogin) {
  // The core of the password is unique to this run; blanks around it are part of it.
  const std::string core = "pw-" + hexEncode(randomBytes(12).value());
  const std::string password = "  " + core + "  ";
  asyncsshServer ssh("password", {.password = password});
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  const std::string secret = "memory-search-secret-0123456789";
  serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_CORE_DUMPS=1"});
  ASSERT_TRUE(service.started);
  const auto port = static_cast<std::uint16_t>(service.port);
  const std::string target = "/ws?token=" + tokenFor(secret, "memory-user");
  const std::string command = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port());

  {
    // Trimmed, it is another password, which the server refuses.
    wsTestClient client;
    ASSERT_TRUE(client.connect(port, target).ok());
    ASSERT_TRUE(client.send({.Type = "connect", .SessionID = "memory-a", .Command = command, .Password = core}).ok());
    auto refusal = client.read(60s);
    ASSERT_TRUE(refusal.ok());
    EXPECT_EQ(refusal->Type, "error");
    EXPECT_NE(refusal->Error.find("rejected password authentication"), std::string::npos) << refusal->Error;
  }
  {
    // Probe first, then the password in its own message, as the page sends it.
    wsTestClient client;
    ASSERT_TRUE(client.connect(port, target).ok());
    ASSERT_TRUE(client.send({.Type = "probe", .SessionID = "memory-b", .Command = command}).ok());
    auto probed = client.read(30s);
    ASSERT_TRUE(probed.ok());
    ASSERT_EQ(probed->Type, "probe-ok") << probed->Error;
    ASSERT_TRUE(client.send({.Type = "connect", .Password = password}).ok());
    auto connected = client.read(60s);
    ASSERT_TRUE(connected.ok());
    ASSERT_EQ(connected->Type, "connected") << connected->Error;
    readUntil(client, "ready");
    ASSERT_TRUE(client.send({.Type = "input", .Data = "echo still-here\r"}).ok());
    readUntil(client, "still-here");
    // The login is over: no copy of the password is left while the session runs.
    const int left = occurrencesInMemory(service.process->pid(), core);
    ASSERT_GE(left, 0) << "cannot read the service's memory";
    EXPECT_EQ(left, 0) << "copies of the password in the service's memory after the login";
    ASSERT_TRUE(client.send({.Type = "disconnect"}).ok());
    client.readUntilClosed(30s);
  }
}

TEST(passwordMemory, theServiceIsNotDumpableUnlessAskedTo) {
  // In a child, so that the test process itself stays as it is.
  for (bool allow : {false, true}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool ok = keepSecretsOutOfCoreDumps(allow);
      ::_exit(ok ? ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : 99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), allow ? 1 : 0) << "allow core dumps: " << allow;
  }
}

}  // namespace
}  // namespace tesslin
