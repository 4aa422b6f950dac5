// Helpers shared by the SSH target tests: running one coroutine to completion, fake resolvers
// and loopback listeners. Everything here talks to loopback only.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "sshtarget/dialer.h"

namespace tesslin::testing {

// Runs `work` on a fresh io_context until it finishes; work left behind (an abandoned
// resolver) is dropped with the context.
template <class T>
T runCoroutine(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [&](std::exception_ptr e) {
        failure = e;
        io.stop();
      });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

inline boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

// A resolver that answers its n-th call with answers[n] (the last answer repeats) and counts calls.
struct scriptedResolver {
  std::vector<result<std::vector<boost::asio::ip::address>>> answers;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  hostResolver resolver() const {
    auto script = answers;
    auto counter = calls;
    return [script, counter](std::string) -> boost::asio::awaitable<result<std::vector<boost::asio::ip::address>>> {
      int index = counter->fetch_add(1);
      co_return script[std::min<size_t>(size_t(index), script.size() - 1)];
    };
  }
};

// A plain loopback listener (IPv4, port 0) that the kernel completes handshakes for; it never accepts.
class loopbackListener {
 public:
  explicit loopbackListener(int backlog = 16, const char* address = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
  }
  ~loopbackListener() {
    for (int client : clients_) ::close(client);
    if (fd_ >= 0) ::close(fd_);
  }
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;

  int port() const { return port_; }

  // Opens client connections until one does not complete within 200 ms, which means the
  // accept queue is full and further SYNs are dropped. Returns false if that never happened.
  bool fillAcceptQueue() {
    for (int attempt = 0; attempt < 64; ++attempt) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      clients_.push_back(client);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(uint16_t(port_));
      ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
      if (::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) continue;
      pollfd ready{client, POLLOUT, 0};
      if (::poll(&ready, 1, 200) == 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// Closes a listener at once so that its port refuses connections.
inline int closedLoopbackPort() {
  loopbackListener listener;
  return listener.port();
}

}  // namespace tesslin::testing
