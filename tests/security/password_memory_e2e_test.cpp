// Passwords leave no trace in the service's memory: logins through the real service
// binary (one refused, one with blanks around the password that must reach the server
// as typed), then, while the session runs and again once it has ended, a search of
// every readable mapping of the process for the password. No core file is needed: /proc/<pid>/mem is read directly,
// with the process left dumpable for the search (TESSLIN_CORE_DUMPS).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/detail/service.h"
#include "app/service.h"
#include "base/crypto.h"
#include "support/access_token.h"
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
// the memory cannot be read. Only resident pages are read (the page map says which): a
// read of /proc/<pid>/mem brings a page in, and the address sanitizer's shadow alone
// spans terabytes, so that reading everything would exhaust the machine's memory and get
// the service killed. The shadow holds no data of the program and is left out.
int occurrencesInMemory(pid_t pid, const std::string& needle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  const auto closeAll = [&] {
    if (mem >= 0) ::close(mem);
    if (pagemap >= 0) ::close(pagemap);
  };
  if (!maps || mem < 0 || pagemap < 0) {
    ADD_FAILURE() << "open " << proc << ": maps " << bool(maps) << ", mem " << mem << ", pagemap " << pagemap << ": "
                  << std::strerror(errno);
    closeAll();
    return -1;
  }
  const unsigned long page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  constexpr unsigned long shadowReservation = 1ul << 40;  // a mapping this large is no memory in use
  int found = 0;
  bool failed = false;
  std::vector<char> chunk;
  // Counts the needle in [begin, end), all of it resident, read in pieces that overlap by
  // the needle's length so that nothing is missed at a seam.
  const auto search = [&](unsigned long begin, unsigned long end) {
    constexpr unsigned long piece = 8 << 20;
    for (; begin < end && !failed; begin += piece) {
      const unsigned long length = std::min(piece + needle.size(), end - begin);
      chunk.resize(length);
      const ssize_t got = ::pread(mem, chunk.data(), length, static_cast<off_t>(begin));
      if (got != static_cast<ssize_t>(length)) {
        ADD_FAILURE() << "read " << proc << "/mem at " << std::hex << begin << ": " << std::strerror(errno);
        failed = true;
        return;
      }
      std::string_view view(chunk.data(), length);
      for (auto at = view.find(needle); at != std::string_view::npos; at = view.find(needle, at + 1)) {
        if (at < piece || begin + piece >= end) ++found;  // count a match in the overlap once
      }
    }
  };
  std::string line;
  std::vector<std::uint64_t> entries;
  while (!failed && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    const auto dash = range.find('-');
    const unsigned long begin = std::stoul(range.substr(0, dash), nullptr, 16);
    const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
    if (end - begin >= shadowReservation) continue;
    // Runs of pages that are present or swapped out; 64-bit entries, bits 63 and 62.
    std::optional<unsigned long> run;
    for (unsigned long at = begin; at < end && !failed;) {
      const unsigned long count = std::min((end - at) / page, 4096ul);
      entries.resize(count);
      const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint64_t));
      if (::pread(pagemap, entries.data(), static_cast<size_t>(bytes), static_cast<off_t>(at / page * 8)) != bytes) {
        ADD_FAILURE() << "read " << proc << "/pagemap at " << std::hex << at << ": " << std::strerror(errno);
        failed = true;
        break;
      }
      for (unsigned long i = 0; i < count; ++i, at += page) {
        const bool resident = (entries[i] >> 62) != 0;
        if (resident && !run) run = at;
        if (!resident && run) {
          search(*run, at);
          run.reset();
        }
      }
    }
    if (run && !failed) search(*run, end);
  }
  closeAll();
  return failed ? -1 : found;
}

// The refused login's connect message is the case that once left a copy behind: in the
// WebSocket library's own read buffer, where the frame is unmasked, freed with its
// connection without being wiped.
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
  const std::string target = "/ws?token=" + testing::accessToken(secret, "memory-user");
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
    testing::expectOutput(client, "ready");
    ASSERT_TRUE(client.send({.Type = "input", .Data = "echo still-here\r"}).ok());
    testing::expectOutput(client, "still-here");
    // The search reads where the service keeps its data: the token secret it holds is found.
    EXPECT_GT(occurrencesInMemory(service.process->pid(), secret), 0) << "the search does not reach the heap";
    // The login is over: no copy of the password is left while the session runs.
    const int left = occurrencesInMemory(service.process->pid(), core);
    ASSERT_GE(left, 0) << "cannot read the service's memory";
    EXPECT_EQ(left, 0) << "copies of the password in the service's memory after the login";
    ASSERT_TRUE(client.send({.Type = "disconnect"}).ok());
    client.readUntilClosed(30s);
  }
  // The session has ended (its close sequence logs last): no copy outlives it either.
  ASSERT_TRUE(service.process->waitForErrorLine("audit session-end", 30s)) << service.process->standardError();
  const int afterClose = occurrencesInMemory(service.process->pid(), core);
  ASSERT_GE(afterClose, 0) << "cannot read the service's memory";
  EXPECT_EQ(afterClose, 0) << "copies of the password in the service's memory after the session closed";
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
