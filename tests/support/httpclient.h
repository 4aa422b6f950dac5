#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesslin::testing {

// A parsed HTTP response.
struct httpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of a header (name matched without letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// One client connection to 127.0.0.1:port, plain or TLS (no certificate check),
// speaking raw HTTP/1.1 so that tests control every byte. Blocking, with a time limit.
// From `localAddress` (another loopback address, e.g. "127.0.0.7") when given.
class httpConnection {
 public:
  httpConnection(int port, bool tls = false, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 const std::string& localAddress = {});
  ~httpConnection();
  httpConnection(const httpConnection&) = delete;
  httpConnection& operator=(const httpConnection&) = delete;

  bool connected() const { return fd_ >= 0 && (!tls_ || ssl_ != nullptr); }
  // Sends raw bytes; false on failure.
  bool send(std::string_view bytes);
  // Reads one response (Content-Length bodies, or up to the connection's close).
  // Nothing when the connection closed or failed first.
  std::optional<httpReply> readReply(bool headRequest = false);
  // True when the peer has closed the connection (reads end) within the time limit.
  bool closedByPeer();

 private:
  long readSome(char* buffer, size_t size);

  int fd_ = -1;
  bool tls_ = false;
  void* sslContext_ = nullptr;
  void* ssl_ = nullptr;
  std::string pending_;
};

// GET (or another method) of `target` with the given extra header lines
// ("Name: value\r\n" each) on a new connection; Connection: close.
std::optional<httpReply> httpGet(int port, std::string_view target, bool tls = false,
                                 std::string_view extraHeaders = {}, std::string_view method = "GET");

}  // namespace tesslin::testing
