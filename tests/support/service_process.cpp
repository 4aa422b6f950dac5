#include "support/service_process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace tesslin::testing {

std::vector<std::string> serviceEnvironment(std::vector<std::string> variables, const std::string& asanExtra) {
  for (const char* name : {"PATH", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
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
