#include "support/service_process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tesslin::testing {

std::vector<std::string> serviceEnvironment(std::vector<std::string> variables, const std::string& asanExtra) {
  for (const char* name : {"PATH", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
  }
  std::string asan = asanExtra;
  if (const char* value = std::getenv("ASAN_OPTIONS")) asan = asan.empty() ? value : std::string(value) + ":" + asan;
  if (!asan.empty()) variables.push_back("ASAN_OPTIONS=" + asan);
  return variables;
}

bool loopbackPortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::vector<int> listeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The process's sockets, by inode.
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, so 14 - 9 = 5 are kept, "12345".
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // Lines of "sl local_address rem_address st ... uid timeout inode"; st 0A is LISTEN.
  std::vector<int> ports;
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The table covers the whole network namespace, so the inode is what ties a row to this
    // process.
    if (state != "0A" || !inodes.contains(inode)) continue;
    // Address and port are hexadecimal: "0100007F:1F90" gives 1F90, which is 8080.
    ports.push_back(static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

serviceProcess::serviceProcess(std::vector<std::string> variables, serviceOptions options) {
  panelRoot = options.panelRoot.empty() ? root.path() : options.panelRoot;
  variables.push_back("TESSLIN_PORT=0");
  variables.push_back("TESSLIN_PANEL_ROOT=" + panelRoot);
  std::string program = builtProgram("tesslin");
  std::vector<std::string> arguments;
  if (options.launcher) std::tie(program, arguments) = options.launcher(panelRoot, program);
  process = std::make_unique<childProcess>(program, arguments, serviceEnvironment(variables, options.asanExtra),
                                           panelRoot);
  // "listening on http://127.0.0.1:<port>", written once the socket listens.
  if (auto line = process->waitForErrorLine("listening on", options.startLimit)) {
    const std::string text = withoutLogStamp(*line);
    // The port follows the last colon, after those of the URL scheme; text without a number there
    // gives 0, which counts as not started.
    port = std::atoi(text.c_str() + text.rfind(':') + 1);
  }
  started = port > 0;
  EXPECT_TRUE(started) << process->standardError();
}

std::string serviceProcess::allOutputAfterKill() {
  process->waitForQuietOutput(std::chrono::milliseconds(300), std::chrono::seconds(5));
  process->kill();
  (void)process->waitForExit(std::chrono::seconds(10));
  return process->standardOutput() + process->standardError();
}

}  // namespace tesslin::testing
