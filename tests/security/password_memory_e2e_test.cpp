// Secrets leave no trace in the service's memory: logins through the real service binary
// (one refused after three tries, one with blanks around the password that must reach the
// server as typed, one with an encrypted private key and its passphrase, one answering a
// verification code), then, while the session runs and again once it has ended, a search
// of every readable mapping of the process for the password, the key (its text and its
// private bytes), the passphrase and the answer. No core file is needed: /proc/<pid>/mem is read directly,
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
#include "base/files.h"
#include "support/asyncssh_server.h"
#include "support/sshd_fixture.h"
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
    // Trimmed, it is another password, which the server refuses; asked again, it is
    // answered the same twice more.
    wsTestClient client;
    ASSERT_TRUE(client.connect(port, target).ok());
    ASSERT_TRUE(client.send({.Type = "connect", .SessionID = "memory-a", .Command = command, .Password = core}).ok());
    for (int round = 0; round < 2; ++round) {
      auto asked = testing::readPastNotices(client, 60s);
      ASSERT_TRUE(asked.ok());
      ASSERT_EQ(asked->Type, "prompts") << asked->Error;
      wsMessage answers{.Type = "answers"};
      answers.Answers = {core};
      ASSERT_TRUE(client.send(answers).ok());
    }
    auto refusal = testing::readPastNotices(client, 60s);
    ASSERT_TRUE(refusal.ok());
    EXPECT_EQ(refusal->Type, "error");
    EXPECT_EQ(refusal->Error, "ssh connection failed: wrong password (the server accepts: password)");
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

// Runs `command` and returns its standard output.
std::string outputOf(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Logs in through `client` (probe-ok read already): sends `connect`, answers the one
// round with `answer`, and expects the session.
void logInAnswering(wsTestClient& client, const wsMessage& connect, const std::string& answer) {
  ASSERT_TRUE(client.send(connect).ok());
  auto asked = testing::readPastNotices(client, 60s);
  ASSERT_TRUE(asked.ok());
  ASSERT_EQ(asked->Type, "prompts") << asked->Error;
  ASSERT_EQ(asked->Prompts.size(), 1u);
  wsMessage answers{.Type = "answers"};
  answers.Answers = {answer};
  ASSERT_TRUE(client.send(answers).ok());
  auto connected = testing::readPastNotices(client, 60s);
  ASSERT_TRUE(connected.ok());
  ASSERT_EQ(connected->Type, "connected") << connected->Error;
}

TEST(passwordMemory, aKeyItsPassphraseAndAnAnswerLeaveNoCopyAfterTheLogin) {
  testing::tempDirectory dir;
  const std::string passphrase = "pp-" + hexEncode(randomBytes(12).value());
  const std::string keyPath = dir.file("user_ed25519");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -a 16 -N '" + passphrase + "' -C memory -f '" + keyPath +
                         "' >/dev/null 2>&1").c_str()),
            0);
  const std::string keyText = readWholeFile(keyPath).value();
  // The key's private half, as libssh holds it once decrypted: the 32-byte seed, read from
  // a decrypted copy by Debian's python3-cryptography.
  ASSERT_EQ(std::system(("cp '" + keyPath + "' '" + keyPath + ".plain' && ssh-keygen -q -p -P '" + passphrase +
                         "' -N '' -f '" + keyPath + ".plain' >/dev/null 2>&1").c_str()),
            0);
  const std::string seedHex = outputOf(
      "/usr/bin/python3 -c \"import sys; from cryptography.hazmat.primitives import serialization as s; "
      "k = s.load_ssh_private_key(open(sys.argv[1], 'rb').read(), None); "
      "print(k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()).hex())\" '" +
      keyPath + ".plain'");
  ASSERT_EQ(seedHex.size(), 65u) << seedHex;
  std::string seed;
  for (std::size_t i = 0; i + 1 < 64; i += 2) seed.push_back(static_cast<char>(std::stoi(seedHex.substr(i, 2), nullptr, 16)));
  // A line from the middle of the key text: what a copy of the text would hold.
  std::istringstream lines(keyText);
  std::string keyLine;
  for (int i = 0; i < 3; ++i) std::getline(lines, keyLine);
  ASSERT_GE(keyLine.size(), 40u);
  const std::string code = "code-" + hexEncode(randomBytes(10).value());

  testing::sshdOptions keysOnly;
  keysOnly.passwordAuthentication = false;
  keysOnly.authorizedKeys = {readWholeFile(keyPath + ".pub").value()};
  testing::sshdFixture sshd(keysOnly);
  ASSERT_TRUE(sshd.ready()) << sshd.failure();
  asyncsshServer asked("kbdint", {.code = code});
  ASSERT_TRUE(asked.ready()) << asked.failure();
  const std::string secret = "memory-search-secret-0123456789";
  serviceProcess service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_CORE_DUMPS=1"});
  ASSERT_TRUE(service.started);
  const auto port = static_cast<std::uint16_t>(service.port);
  const std::string target = "/ws?token=" + testing::accessToken(secret, "memory-user");

  std::vector<std::unique_ptr<wsTestClient>> clients;
  const auto probe = [&](const std::string& command) -> wsTestClient* {
    clients.push_back(std::make_unique<wsTestClient>());
    wsTestClient& client = *clients.back();
    EXPECT_TRUE(client.connect(port, target).ok());
    EXPECT_TRUE(client.send({.Type = "probe", .SessionID = "memory-" + std::to_string(clients.size()), .Command = command}).ok());
    auto probed = client.read(30s);
    EXPECT_TRUE(probed.ok() && probed->Type == "probe-ok") << (probed.ok() ? probed->Error : probed.err().message());
    return &client;
  };
  wsMessage withKey{.Type = "connect"};
  withKey.PrivateKey = keyText;
  wsTestClient* keyed = probe("ssh " + sshd.user() + "@127.0.0.1 -p " + std::to_string(sshd.port()));
  logInAnswering(*keyed, withKey, passphrase);
  wsTestClient* coded = probe("ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(asked.port()));
  logInAnswering(*coded, {.Type = "connect", .Password = asyncsshServer::password()}, code);
  testing::expectOutput(*coded, "ready");

  const pid_t pid = service.process->pid();
  EXPECT_GT(occurrencesInMemory(pid, secret), 0) << "the search does not reach the heap";
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"passphrase", passphrase}, {"key text", keyLine}, {"private key bytes", seed}, {"answer", code}};
  for (const auto& [name, text] : secrets) {
    const int left = occurrencesInMemory(pid, text);
    ASSERT_GE(left, 0) << "cannot read the service's memory";
    EXPECT_EQ(left, 0) << "copies of the " << name << " in the service's memory after the login";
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
