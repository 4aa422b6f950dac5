#pragma once
// The real service binary as the process tests start: a chosen environment, a loopback
// port the system picks (the service names it in its "listening on" line), its panel
// root in a fresh directory; killed by its pid at the end.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/childprocess.h"

namespace tesslin::testing {

// The given variables plus PATH and the sanitizer settings of the test's own
// environment (ASan, UBSan, LSan and TSan); `asanExtra`, when given, is added to
// ASAN_OPTIONS.
std::vector<std::string> serviceEnvironment(std::vector<std::string> variables, const std::string& asanExtra = "");

// True when something accepts TCP connections on 127.0.0.1:port.
bool loopbackPortAccepts(int port);

// The IPv4 TCP ports that `pid` itself listens on, as the system shows its sockets: how a
// test learns a port the process picked but does not name (its metrics listener's).
std::vector<int> listeningPorts(pid_t pid);

struct serviceOptions {
  // Added to ASAN_OPTIONS of the service.
  std::string asanExtra;
  // How long the service may take to say "listening on".
  std::chrono::seconds startLimit = std::chrono::seconds(60);
  // Runs the service through another program: given the panel root and the service
  // binary, the program and its arguments. Empty: the binary itself. The program must
  // exec the binary in place, so that the pid is the service's.
  std::function<std::pair<std::string, std::vector<std::string>>(const std::string& root, const std::string& binary)>
      launcher;
  // The panel root (and working directory); empty: a fresh directory of its own. Several
  // services given one root share its host-key store, as a second instance would.
  std::string panelRoot;
};

struct serviceProcess {
  tempDirectory root;
  // The panel root it runs with: `root`, unless the options named another.
  std::string panelRoot;
  // The port it listens on, from its "listening on" line; 0 until then.
  int port = 0;
  std::unique_ptr<childProcess> process;
  // It said "listening on", so it accepts connections.
  bool started = false;

  // Starts it with `variables` plus port 0 and its panel root; a failed start fails the
  // test (see `started`).
  explicit serviceProcess(std::vector<std::string> variables, serviceOptions options = {});

  // Everything the service wrote to standard output and standard error (it is killed
  // once its output has been quiet for a moment, so nothing is still on its way).
  std::string allOutputAfterKill();
};

}  // namespace tesslin::testing
