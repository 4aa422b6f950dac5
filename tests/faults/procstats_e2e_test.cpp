// The connection counts that the leak checks and the upgrade tests compare, taken while
// other sockets of the machine come and go, as they do when the whole suite runs at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/procstats.h"

namespace tesslin::testing {
namespace {

// A socket descriptor, closed with it.
class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  descriptor& operator=(descriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

descriptor connectTo(int port) {
  descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return client;
}

TEST(connectionCounts, countEachConnectionOnceWhileOthersOpenAndClose) {
  descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 512), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  // Enough connections that the table is written in many pieces: 400 descriptors, and a
  // few more.
  constexpr int held = 200;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 1024 && files.rlim_max >= 1024) {
    files.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, 1024u) << "the descriptor limit leaves no room for the connections";
  std::vector<descriptor> open;
  for (int i = 0; i < held; ++i) {
    open.push_back(connectTo(port));
    open.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(open.back().get(), 0) << std::strerror(errno);
  }

  // Meanwhile connections come and go, each ended with a reset so that none lingers in
  // TIME_WAIT and fills the machine's table for other tests.
  std::atomic<bool> reading{true};
  std::thread churn([&] {
    while (reading) {
      descriptor client = connectTo(port);
      descriptor accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      const linger reset{1, 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  });
  const pid_t self = ::getpid();
  constexpr int reads = 100;
  int wrong = 0;
  std::string firstWrong;
  for (int read = 1; read <= reads; ++read) {
    const int to = countConnectionsTo(self, port);
    const int on = countConnectionsOn(self, port);
    // The churn's own connection may be open as the table is read.
    if (to < held || to > held + 1 || on < held || on > held + 1) {
      if (wrong++ == 0) {
        firstWrong = "read " + std::to_string(read) + ": " + std::to_string(to) + " connections to the port and " +
                     std::to_string(on) + " on it";
      }
    }
  }
  reading = false;
  churn.join();
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads, with " << held << " connections held; first " << firstWrong;
}

}  // namespace
}  // namespace tesslin::testing
