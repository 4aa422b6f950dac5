#include "support/file_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/jsontext.h"
#include "base/text.h"

namespace tesslin::testing {

namespace {

using namespace std::chrono_literals;

struct reply {
  std::string type;
  std::string outcome, path, name, ticket, error;
  std::uint64_t size = 0, bytes = 0, received = 0, window = 0;
};

std::optional<reply> parseReply(const std::string& text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  reply r;
  for (const auto& [key, v] : value.as_object()) {
    auto str = [&v] { return v.is_string() ? std::string(v.as_string().c_str()) : std::string(); };
    auto num = [&v]() -> std::uint64_t { return v.is_uint64() ? v.as_uint64() : v.is_int64() ? static_cast<std::uint64_t>(v.as_int64()) : 0; };
    if (key == "type") r.type = str();
    else if (key == "outcome") r.outcome = str();
    else if (key == "path") r.path = str();
    else if (key == "name") r.name = str();
    else if (key == "ticket") r.ticket = str();
    else if (key == "error") r.error = str();
    else if (key == "size") r.size = num();
    else if (key == "bytes") r.bytes = num();
    else if (key == "received") r.received = num();
    else if (key == "window") r.window = num();
  }
  return r;
}

std::string jsonText(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

transferEnd endOf(const reply& r, transferEnd so) {
  so.outcome = r.outcome;
  so.bytes = r.bytes;
  so.path = r.path;
  so.error = r.error;
  return so;
}

// Reads the service's messages until the end; `onReply` sees each one first.
result<transferEnd> readToEnd(wsTestClient& ws, transferEnd so, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return error("no end in time");
    auto text = ws.readText(left);
    if (!text) return error("no end: " + text.err().message());
    auto r = parseReply(*text);
    if (!r) return error("unreadable message: " + *text);
    if (r->type == "end") return endOf(*r, so);
    ++so.seen[r->type];
  }
}

}  // namespace

result<std::string> attachForFiles(wsTestClient& terminal, int servicePort, const std::string& token,
                                   const std::string& command, const std::string& password,
                                   const std::string& sessionId) {
  if (auto st = terminal.connect(static_cast<std::uint16_t>(servicePort), "/ws?token=" + token); !st) return st.err();
  if (auto st = terminal.send({.Type = "probe", .SessionID = sessionId, .Command = command, .Cols = 80, .Rows = 24});
      !st) {
    return st.err();
  }
  auto probed = terminal.read(30s);
  if (!probed) return probed.err();
  if (probed->Type != "probe-ok") return error("probe: " + probed->Type + " " + probed->Error);
  if (auto st = terminal.send({.Type = "connect", .Password = password}); !st) return st.err();
  auto connected = terminal.read(60s);
  if (!connected) return connected.err();
  if (connected->Type != "connected") return error("connect: " + connected->Type + " " + connected->Error);
  // The key comes right after `connected`, before any output.
  auto text = terminal.readText(10s);
  if (!text) return text.err();
  wsMessage key;
  if (!decodeMessage(*text, key).ok() || key.Type != "file-key" || key.Data.empty()) {
    return error("no file key but " + *text);
  }
  return key.Data;
}

void fillPattern(std::uint64_t offset, char* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<char>(((at * 2654435761u) >> 13) ^ (at >> 20));
  }
}

std::string patternBytes(std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  fillPattern(offset, out.data(), length);
  return out;
}

result<transferEnd> uploadThrough(int servicePort, const std::string& key, const std::string& name,
                                  std::uint64_t size,
                                  const std::function<void(std::uint64_t, char*, std::size_t)>& source,
                                  const uploadOptions& options) {
  const auto until = std::chrono::steady_clock::now() + options.limit;
  wsTestClient ws;
  if (auto st = ws.connect(static_cast<std::uint16_t>(servicePort), "/files?key=" + key); !st) return st.err();
  std::string request = "{\"type\":\"upload\",\"name\":" + jsonText(name) + ",\"size\":" + std::to_string(size);
  if (!options.dir.empty()) request += ",\"dir\":" + jsonText(options.dir);
  request += "}";
  if (auto st = ws.sendText(request); !st) return st.err();
  transferEnd so;
  std::uint64_t window = 0;
  for (;;) {
    // Longer than the service waits for a server that does not answer.
    auto text = ws.readText(60s);
    if (!text) return error("no answer: " + text.err().message());
    auto r = parseReply(*text);
    if (!r) return error("unreadable: " + *text);
    if (r->type == "end") return endOf(*r, so);
    if (r->type == "exists") {
      so.existsPath = r->path;
      if (auto st = ws.sendText(options.replace ? "{\"type\":\"replace\"}" : "{\"type\":\"cancel\"}"); !st) return st.err();
      continue;
    }
    if (r->type == "ready") {
      window = r->window;
      break;
    }
    return error("unexpected " + *text);
  }
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::string frame;
  while (sent < size) {
    if (options.cancelAfter && sent >= *options.cancelAfter) {
      if (auto st = ws.sendText("{\"type\":\"cancel\"}"); !st) return st.err();
      return readToEnd(ws, so, until);
    }
    if (options.dropAfter && sent >= *options.dropAfter) {
      ws.drop();
      so.outcome = "dropped";
      return so;
    }
    while (sent - received >= window) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto text = ws.readText(std::max(left, 1ms));
      if (!text) return error("no progress: " + text.err().message());
      auto r = parseReply(*text);
      if (!r) return error("unreadable: " + *text);
      if (r->type == "end") return endOf(*r, so);
      ++so.seen[r->type];
      received = std::max(received, r->received);
    }
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(options.frameBytes, size - sent));
    frame.resize(length);
    source(sent, frame.data(), length);
    if (auto st = ws.sendBinary(frame); !st) return st.err();
    sent += length;
  }
  return readToEnd(ws, so, until);
}

namespace {

// The download's GET on a plain socket, its body handed on as it comes.
status fetchBytes(int port, const std::string& ticket, const std::function<void(std::uint64_t, std::string_view)>& sink,
                  const std::function<bool(std::uint64_t)>& keepGoing, downloadReply& reply,
                  std::chrono::steady_clock::time_point until) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error("socket");
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return error("connect");
  const std::string get = "GET /files?ticket=" + ticket + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) return error("send");
  std::string head;
  std::vector<char> buffer(256 * 1024);
  bool inBody = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return error("download: out of time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 30000))) <= 0) return error("download: silent");
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    if (!inBody) {
      head.append(got);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      inBody = true;
      reply.status = std::atoi(head.c_str() + 9);
      for (std::string_view line : splitAll(std::string_view(head).substr(0, end), '\n')) {
        const std::string lower = toLowerUnicode(line);
        auto value = [&] { return std::string(trimSpace(line.substr(line.find(':') + 1))); };
        if (lower.starts_with("content-disposition:")) reply.contentDisposition = value();
        if (lower.starts_with("content-length:")) reply.contentLength = std::stoull(value());
      }
      got = std::string_view(head).substr(end + 4);
      std::string first(got);
      if (!first.empty()) {
        sink(reply.received, first);
        reply.received += first.size();
      }
      if (!keepGoing(reply.received)) return status{};
      continue;
    }
    sink(reply.received, got);
    reply.received += got.size();
    if (!keepGoing(reply.received)) return status{};
  }
  if (!inBody) return error("download: no answer");
  return status{};
}

}  // namespace

result<transferEnd> downloadThrough(int servicePort, const std::string& key, const std::string& path,
                                    const std::function<void(std::uint64_t, std::string_view)>& sink,
                                    const downloadOptions& options, downloadReply* replyOut) {
  const auto until = std::chrono::steady_clock::now() + options.limit;
  wsTestClient ws;
  if (auto st = ws.connect(static_cast<std::uint16_t>(servicePort), "/files?key=" + key); !st) return st.err();
  std::string request = "{\"type\":\"download\",\"path\":" + jsonText(path);
  if (!options.dir.empty()) request += ",\"dir\":" + jsonText(options.dir);
  request += "}";
  if (auto st = ws.sendText(request); !st) return st.err();
  transferEnd so;
  auto text = ws.readText(60s);
  if (!text) return error("no answer: " + text.err().message());
  auto r = parseReply(*text);
  if (!r) return error("unreadable: " + *text);
  if (r->type == "end") return endOf(*r, so);
  if (r->type != "ready" || r->ticket.empty()) return error("unexpected " + *text);
  if (options.skipBytes) return readToEnd(ws, so, until);
  downloadReply reply;
  bool cancelled = false;
  auto keepGoing = [&](std::uint64_t received) {
    if (options.cancelAfter && !cancelled && received >= *options.cancelAfter) {
      cancelled = true;
      (void)ws.sendText("{\"type\":\"cancel\"}");
    }
    return true;
  };
  status fetched = fetchBytes(servicePort, r->ticket, sink, keepGoing, reply, until);
  if (replyOut) *replyOut = reply;
  if (!fetched) return fetched.err();
  return readToEnd(ws, so, until);
}

}  // namespace tesslin::testing
