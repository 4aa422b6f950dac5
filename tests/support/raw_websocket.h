#pragma once
// A WebSocket client on a plain blocking socket for tests that need frames the way no
// well-behaved library writes them (byte by byte, fragmented, invalid, in floods), and
// a collector that reads what the server sends on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/wsmessage.h"

namespace tesslin::testing {

using namespace std::chrono_literals;

// One WebSocket frame as it came from the server.
struct wsFrame {
  int opcode = 0;
  bool fin = false;
  std::string payload;
  // For a close frame: its status (0 when it carried none) and reason.
  int closeCode() const {
    return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                               : 0;
  }
  std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }
};

enum wsOpcode { opContinuation = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10 };

// A WebSocket client on a plain blocking socket that writes whatever frames it is told
// to: fragmented, binary, invalid, in floods.
class rawWebSocket {
 public:
  ~rawWebSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // TCP connect and upgrade; false when the server did not answer 101.
  bool open(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!writeAll(request)) return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!readExact(&c, 1, 10s)) return false;
      head.push_back(c);
    }
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }

  // One masked frame, as a browser must send it.
  bool sendFrame(int opcode, std::string_view payload, bool fin = true) {
    return writeAll(frameBytes(opcode, payload, fin));
  }
  static std::string frameBytes(int opcode, std::string_view payload, bool fin = true) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
      out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t start = out.size();
    out.append(payload);
    for (std::size_t i = 0; i < n; ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
    return out;
  }
  bool sendText(std::string_view text) { return sendFrame(opText, text); }
  // Whole frames, one writer at a time: the collector answers pings while the test writes.
  bool writeAll(std::string_view bytes) {
    std::lock_guard lock(writeMu_);
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next frame, or nothing when the connection ended or nothing came in time.
  std::optional<wsFrame> readFrame(std::chrono::milliseconds limit = 20s) {
    unsigned char head[2];
    if (!readExact(reinterpret_cast<char*>(head), 2, limit)) return std::nullopt;
    wsFrame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    std::uint64_t n = head[1] & 0x7F;
    if (n >= 126) {
      unsigned char more[8];
      const int count = n == 126 ? 2 : 8;
      if (!readExact(reinterpret_cast<char*>(more), count, limit)) return std::nullopt;
      n = 0;
      for (int i = 0; i < count; ++i) n = (n << 8) | more[i];
    }
    if (head[1] & 0x80) return std::nullopt;  // a server never masks
    if (n > (64u << 20)) return std::nullopt;
    frame.payload.resize(n);
    if (n > 0 && !readExact(frame.payload.data(), n, limit)) return std::nullopt;
    return frame;
  }

  // Frames until the server's close frame (answered) or the end of the connection; the
  // close frame is the last element when there was one.
  std::vector<wsFrame> readUntilClose(std::chrono::milliseconds limit = 30s) {
    std::vector<wsFrame> frames;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!frame) break;
      frames.push_back(*frame);
      if (frame->opcode == opClose) {
        (void)sendFrame(opClose, frame->payload.substr(0, 2));
        break;
      }
    }
    return frames;
  }

  // The status of the server's close frame after reading whatever came before it; 0 when
  // the connection ended without one, -1 when nothing ended in time.
  int closeCode(std::string* reason = nullptr, std::chrono::milliseconds limit = 30s) {
    auto frames = readUntilClose(limit);
    if (frames.empty() || frames.back().opcode != opClose) return eof_ ? 0 : -1;
    if (reason) *reason = frames.back().closeReason();
    return frames.back().closeCode();
  }

  int fd() const { return fd_; }

 private:
  bool readExact(char* into, std::size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (n > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t got = ::recv(fd_, into, n, 0);
      if (got <= 0) {
        eof_ = true;
        return false;
      }
      into += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::mutex writeMu_;
};

// Collects what the service sends on a raw WebSocket on a thread of its own, so that
// the test can write floods without the two sides blocking each other.
class frameCollector {
 public:
  explicit frameCollector(rawWebSocket& ws)
      : fd_(ws.fd()),
        thread_([this, &ws] {
          for (;;) {
            auto frame = ws.readFrame(120s);
            std::lock_guard lock(mu_);
            changed_.notify_all();  // under the lock: the waiters see the frame's effect
            if (!frame) {
              ended_ = true;
              return;
            }
            if (frame->opcode == opPong) {
              ++pongs_;
              lastPong_ = frame->payload;
            } else if (frame->opcode == opPing) {
              pings_.push_back({frame->payload, textBytes_});
              if (answerPings_) (void)ws.sendFrame(opPong, frame->payload);  // as a browser answers
            } else if (frame->opcode == opText) {
              textBytes_ += frame->payload.size();
              wsMessage m;
              if (!decodeMessage(frame->payload, m).ok() || frame->payload.back() != '\n') ++malformed_;
              if (m.Type == "output") output_ += m.Data;
              else if (m.Type == "error") errors_.push_back(m.Error);
              else if (m.Type == "connected") connected_ = true;
            } else if (frame->opcode == opClose) {
              close_ = frame->closeCode();
              (void)ws.sendFrame(opClose, frame->payload.substr(0, 2));
              ended_ = true;
              return;
            }
          }
        }) {}
  // Ends the reader even while frames keep coming (the connection is not used after
  // its collector), so that a failed expectation cannot hang the test.
  ~frameCollector() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

  // Waits until `condition` holds after a frame, at most `limit`; false when the
  // connection ended first.
  template <class Condition>
  bool waitFor(Condition condition, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return condition(*this) || ended_; });
    return condition(*this);
  }

  // Waits until no output has come for `quiet`; false when the connection ended.
  bool waitForQuiet(std::chrono::seconds quiet, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      const std::size_t size = output_.size();
      if (!changed_.wait_for(lock, quiet, [&] { return ended_ || output_.size() != size; })) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  // Pings answered as they come, as a browser does, unless a test turns it off.
  bool answerPings_ = true;
  struct ping {
    std::string payload;
    std::uint64_t textBytesBefore;  // bytes of the text messages that came before it
  };
  std::vector<ping> pings_;
  std::uint64_t textBytes_ = 0;  // bytes of every text message so far
  long pongs_ = 0;
  std::string lastPong_;
  std::string output_;
  std::vector<std::string> errors_;
  bool connected_ = false;
  int close_ = 0;
  long malformed_ = 0;
  bool ended_ = false;

 private:
  const int fd_;
  std::thread thread_;
};

}  // namespace tesslin::testing
