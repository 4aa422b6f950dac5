#pragma once
// The real service binary for the security tests: started with a chosen environment on a
// free loopback port, its panel root in a fresh directory, killed by its pid at the end.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/childprocess.h"
#include "support/sshd_fixture.h"

namespace tesslin::testing {

// The given variables plus the sanitizer settings of the test's own environment.
inline std::vector<std::string> serviceEnvironment(std::vector<std::string> variables) {
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
  }
  return variables;
}

struct serviceProcess {
  tempDirectory root;
  int port = freeLoopbackPort();
  std::unique_ptr<childProcess> process;

  explicit serviceProcess(std::vector<std::string> variables) {
    variables.push_back("TESSLIN_PORT=" + std::to_string(port));
    variables.push_back("TESSLIN_PANEL_ROOT=" + root.path());
    process = std::make_unique<childProcess>(builtProgram("tesslin"), std::vector<std::string>{},
                                             serviceEnvironment(variables), root.path());
    EXPECT_TRUE(process->waitForErrorLine("listening on", std::chrono::seconds(30))) << process->standardError();
    EXPECT_EQ(waitForLoopbackPort(port, 30), portWait::ready);
  }

  // Everything the service wrote to standard output and standard error so far (it is
  // killed first, so nothing is still on its way).
  std::string allOutputAfterKill() {
    process->kill();
    (void)process->waitForExit(std::chrono::seconds(10));
    return process->standardOutput() + process->standardError();
  }
};

}  // namespace tesslin::testing
