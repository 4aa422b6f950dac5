#include "support/asyncssh_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

extern char** environ;

namespace tesslin::testing {

asyncsshServer::asyncsshServer(std::string scenario, asyncsshServerOptions options) : address_(options.address) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  // The Debian interpreter, where python3-asyncssh lives, whatever PATH says.
  std::vector<std::string> args = {"/usr/bin/python3", TESSLIN_SOURCE_DIR "/tests/support/asyncssh_server.py",
                                   "--address", options.address, "--port", std::to_string(options.port),
                                   "--scenario", std::move(scenario)};
  if (!options.code.empty()) {
    args.emplace_back("--code");
    args.push_back(options.code);
  }
  if (!options.password.empty()) {
    args.emplace_back("--password");
    args.push_back(options.password);
  }
  if (!options.reason.empty()) {
    args.emplace_back("--reason");
    args.push_back(options.reason);
  }
  if (!options.hostKeyFile.empty()) {
    args.emplace_back("--host-key");
    args.push_back(options.hostKeyFile);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(output[0]);
    failure_ = "cannot start /usr/bin/python3";
    return;
  }

  // The server prints its port once it listens.
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd ready{output[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  try {
    port_ = line.find('\n') != std::string::npos ? std::stoi(line) : 0;
  } catch (...) {
    port_ = 0;
  }
  if (port_ <= 0) failure_ = "the asyncssh server did not report a port (is python3-asyncssh installed?)";
}

asyncsshServer::~asyncsshServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

const std::string& asyncsshServer::user() {
  static const std::string name = "tester";
  return name;
}

const std::string& asyncsshServer::password() {
  static const std::string text = "secret-pass";
  return text;
}

}  // namespace tesslin::testing
