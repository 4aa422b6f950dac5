#include "support/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tesslin::testing {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> httpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

httpConnection::httpConnection(int port, bool tls, std::chrono::milliseconds timeout,
                               const std::string& localAddress)
    : tls_(tls) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!localAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  if (!tls_) return;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  sslContext_ = context;
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

httpConnection::~httpConnection() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (sslContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
  if (fd_ >= 0) close(fd_);
}

bool httpConnection::send(std::string_view bytes) {
  if (!connected()) return false;
  while (!bytes.empty()) {
    long n = tls_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long httpConnection::readSome(char* buffer, size_t size) {
  if (!connected()) return -1;
  if (tls_) return SSL_read(static_cast<SSL*>(ssl_), buffer, static_cast<int>(size));
  return ::recv(fd_, buffer, size, 0);
}

std::optional<httpReply> httpConnection::readReply(bool headRequest) {
  char buffer[8192];
  size_t headerEnd;
  while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    long n = readSome(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
  httpReply reply;
  std::string head = pending_.substr(0, headerEnd);
  pending_.erase(0, headerEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  if (statusLine.size() < 12) return std::nullopt;
  reply.status = std::atoi(statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  auto length = reply.header("Content-Length");
  if (headRequest) return reply;
  if (length) {
    size_t want = std::strtoull(length->c_str(), nullptr, 10);
    while (pending_.size() < want) {
      long n = readSome(buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    reply.body = pending_.substr(0, want);
    pending_.erase(0, want);
    return reply;
  }
  for (long n; (n = readSome(buffer, sizeof buffer)) > 0;) pending_.append(buffer, static_cast<size_t>(n));
  reply.body = std::move(pending_);
  pending_.clear();
  return reply;
}

bool httpConnection::closedByPeer() {
  char buffer[4096];
  for (;;) {
    long n = readSome(buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      // A reset is a close too; a time-out is not.
      return !(errno == EAGAIN || errno == EWOULDBLOCK) || tls_;
    }
  }
}

std::optional<httpReply> httpGet(int port, std::string_view target, bool tls, std::string_view extraHeaders,
                                 std::string_view method) {
  httpConnection connection(port, tls);
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n";
  if (!connection.send(request)) return std::nullopt;
  return connection.readReply(method == "HEAD");
}

}  // namespace tesslin::testing
