#pragma once
// Shared pieces of the hostile-peer tests: the real service as a child process (so
// that its memory can be read from /proc) and tokens for it; the raw WebSocket client
// is in support/raw_websocket.h.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "server/wsmessage.h"
#include "support/access_token.h"
#include "support/childprocess.h"
#include "support/raw_websocket.h"
#include "support/service_process.h"

namespace tesslin::hostile {

using namespace std::chrono_literals;

inline const std::string secret = "hostile-peers-secret-0123456789";

inline std::string tokenFor(std::string user) { return testing::accessToken(secret, std::move(user)); }

// The tesslin binary on a free loopback port with its own panel root; killed by its pid
// when the value goes. Freed memory is kept back only briefly by the address sanitizer,
// so that the resident size follows what the service really holds.
struct serviceProcess : testing::serviceProcess {
  serviceProcess()
      : testing::serviceProcess({"TESSLIN_TOKEN_SECRET=" + secret}, {.asanExtra = "quarantine_size_mb=8"}) {}

  std::string wsTarget(const std::string& user = "u1") const { return "/ws?token=" + tokenFor(user); }

  // A line of /proc/<pid>/status in KiB, e.g. "VmRSS"; -1 when unreadable.
  long statusKiB(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(process->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
  }
  long residentKiB() const { return statusKiB("VmRSS"); }
  bool alive() const { return ::kill(process->pid(), 0) == 0 && residentKiB() > 0; }
};

// The raw WebSocket client and its frame collector, under the names these tests use.
using testing::frameCollector;
using testing::rawWebSocket;
using testing::wsFrame;
using enum testing::wsOpcode;

}  // namespace tesslin::hostile
