// A malicious SSH server against the real service: floods, window overruns, oversized
// and broken packets, invalid UTF-8 cut at every offset, sequences aimed at the page,
// and a host key that changes in the middle of a session. The service must keep its
// memory bounded, send the browser well-formed messages only, and end sessions with
// their notice where the server broke the connection.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "hostile/hostile.h"
#include "knownhosts/store.h"
#include "server/wsmessage.h"
#include "support/asyncssh_server.h"
#include "support/httpclient.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using hostile::serviceProcess;
using testing::asyncsshServer;
using testing::wsTestClient;

constexpr std::string_view endNotice = "\r\n[velmora] ssh session ended: ";

// Every byte that is not part of a valid UTF-8 sequence becomes U+FFFD: what the page
// must see of a byte stream, however the stream was cut on the way.
std::string repairedUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 0;
    char32_t r = decodeRune(s, i, length);
    if (r == 0xFFFD && length == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool validUtf8(std::string_view s) { return repairedUtf8(s) == s; }

// One browser on the service, with a session on the hostile SSH server.
class browser {
 public:
  browser(const serviceProcess& service, const asyncsshServer& ssh, std::string id) : id_(std::move(id)) {
    EXPECT_TRUE(client_.connect(static_cast<std::uint16_t>(service.port), service.wsTarget()).ok());
    wsMessage connect{.Type = "connect",
                      .SessionID = id_,
                      .Command = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port()),
                      .Password = asyncsshServer::password()};
    EXPECT_TRUE(client_.send(connect).ok());
    auto connected = next(60s);
    EXPECT_TRUE(connected && connected->Type == "connected") << (connected ? connected->Error : "no answer");
    readUntil("ready\r\n");
  }

  wsTestClient& client() { return client_; }

  bool type(const std::string& line) { return client_.send({.Type = "input", .Data = line + "\r"}).ok(); }

  // The next message; every text the service sends must be one JSON object in valid
  // UTF-8 followed by a line feed, and decode to a known type.
  // The file key that follows `connected` is passed over.
  std::optional<wsMessage> next(std::chrono::milliseconds limit = 20s) {
    for (;;) {
      auto text = client_.readText(limit);
      if (!text) return std::nullopt;
      EXPECT_TRUE(validUtf8(*text));
      EXPECT_TRUE(text->size() >= 2 && text->front() == '{' && text->back() == '\n') << text->substr(0, 200);
      wsMessage m;
      EXPECT_TRUE(decodeMessage(*text, m).ok()) << text->substr(0, 200);
      EXPECT_TRUE(m.Type == "output" || m.Type == "connected" || m.Type == "error" || m.Type == "file-key") << m.Type;
      ++messages_;
      if (m.Type != "file-key") return m;
    }
  }

  // Output until it holds `text`; what was read, from the first byte after the last call.
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit = 60s) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto m = next();
      if (!m) break;
      if (m->Type == "output") seen += m->Data;
    }
    EXPECT_NE(seen.find(text), std::string::npos) << seen.substr(0, 300) << " ... " << seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 300));
    return seen;
  }

  // Reads to the end of the WebSocket; the output seen on the way.
  std::string readToClose(std::chrono::milliseconds limit = 60s) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!client_.closeReason() && std::chrono::steady_clock::now() < deadline) {
      auto m = next();
      if (!m) break;
      if (m->Type == "output") seen += m->Data;
    }
    return seen;
  }

  void expectBye() {
    ASSERT_TRUE(client_.closeReason());
    EXPECT_EQ(client_.closeReason()->code, 1000);
    EXPECT_EQ(std::string(client_.closeReason()->reason.c_str()), "bye");
  }

  long messages() const { return messages_; }

 private:
  wsTestClient client_;
  std::string id_;
  long messages_ = 0;
};

struct hostileServer : ::testing::Test {
  serviceProcess service;
  asyncsshServer ssh{"hostile"};

  void SetUp() override {
    ASSERT_TRUE(ssh.ready()) << ssh.failure();
    ASSERT_TRUE(service.alive()) << service.process->standardError();
  }

  // After each test: the service still answers and holds no session under the id.
  void expectStillServing(const std::string& id) {
    auto health = testing::httpGet(static_cast<std::uint16_t>(service.port), "/healthz");
    ASSERT_TRUE(health) << service.process->standardError();
    EXPECT_EQ(health->body, "ok");
    wsTestClient late;
    ASSERT_TRUE(late.connect(static_cast<std::uint16_t>(service.port), service.wsTarget()).ok());
    ASSERT_TRUE(late.send({.Type = "attach", .SessionID = id}).ok());
    auto answer = late.read(20s);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->Error, "terminal session not found");
  }
};

TEST_F(hostileServer, endlessOutputKeepsTheServiceWithinItsMemoryAlsoForABrowserThatStopsReading) {
  const std::string id = "endless-output-1";
  browser reader(service, ssh, id);
  // A second tab on the same session that never reads a byte.
  hostile::rawWebSocket stalled;
  ASSERT_TRUE(stalled.open(service.port, service.wsTarget()));
  ASSERT_TRUE(stalled.sendText(R"({"type":"attach","sessionId":")" + id + "\"}"));

  ASSERT_TRUE(reader.type("endless 4096"));
  // Warm up, then measure while many times the service's buffers pass through.
  std::size_t received = 0;
  auto take = [&](std::size_t bytes) {
    for (std::size_t goal = received + bytes; received < goal;) {
      auto m = reader.next(30s);
      ASSERT_TRUE(m) << "output stopped after " << received << " bytes";
      ASSERT_EQ(m->Type, "output");
      received += m->Data.size();
    }
  };
  take(2u << 20);
  const long baseline = service.residentKiB();
  long peak = baseline;
  // Meanwhile another session on the same service is served as usual.
  std::thread bystander([&] {
    browser other(service, ssh, "endless-bystander-1");
    EXPECT_TRUE(other.type("echo served-meanwhile"));
    other.readUntil("served-meanwhile");
  });
  for (int round = 0; round < 8; ++round) {
    take(2u << 20);
    if (::testing::Test::HasFatalFailure()) break;
    peak = std::max(peak, service.residentKiB());
  }
  bystander.join();
  if (::testing::Test::HasFatalFailure()) return;
  // 16 MiB went through; a service that kept it, or one copy of each chunk, would grow
  // by as much.
  EXPECT_LT(peak - baseline, 12 * 1024) << "baseline " << baseline << " KiB, peak " << peak << " KiB";

  // The user ends it: no notice, the WebSocket ends with bye, the server's writer stops.
  ASSERT_TRUE(reader.client().send({.Type = "disconnect"}).ok());
  reader.readToClose();
  reader.expectBye();
  expectStillServing(id);
}

TEST_F(hostileServer, dataBeyondTheWindowKeepsMemoryBoundedAndTheSessionUsable) {
  // A reader on a thread of its own: the burst comes faster than a browser takes it,
  // and chunks beyond a full queue are dropped for it, so no marker is sure to arrive.
  hostile::rawWebSocket ws;
  ASSERT_TRUE(ws.open(service.port, service.wsTarget()));
  hostile::frameCollector seen(ws);
  ASSERT_TRUE(ws.sendText(encodeMessage(
      {.Type = "connect",
       .SessionID = "window-overrun-1",
       .Command = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port()),
       .Password = asyncsshServer::password()})));
  ASSERT_TRUE(seen.waitFor([](hostile::frameCollector& s) { return s.output_.find("ready\r\n") != std::string::npos; }));
  const long baseline = service.residentKiB();
  // 64 packets of 200000 bytes each, far beyond the window the service granted.
  ASSERT_TRUE(ws.sendText(encodeMessage({.Type = "input", .Data = "overrun 64 200000\r"})));
  ASSERT_TRUE(seen.waitFor([](hostile::frameCollector& s) { return s.output_.size() > 1000000; }));
  ASSERT_TRUE(seen.waitForQuiet(3s));
  EXPECT_LT(service.residentKiB() - baseline, 48 * 1024);
  ASSERT_TRUE(ws.sendText(encodeMessage({.Type = "input", .Data = "echo still-alive\r"})));
  ASSERT_TRUE(seen.waitFor(
      [](hostile::frameCollector& s) { return s.output_.find("still-alive") != std::string::npos; }));
  {
    std::lock_guard lock(seen.mu_);
    std::size_t letters = 0;
    for (char c : seen.output_) letters += c >= 'a' && c <= 'z';
    EXPECT_LE(letters, 64u * 200000u + std::string("readyoverrundonestillalive").size());
    EXPECT_EQ(seen.malformed_, 0);
  }
  ASSERT_TRUE(ws.sendText(R"({"type":"disconnect"})"));
  ASSERT_TRUE(seen.waitFor([](hostile::frameCollector& s) { return s.close_ != 0; }));
  EXPECT_EQ(seen.close_, 1000);
  expectStillServing("window-overrun-1");
}

TEST_F(hostileServer, brokenPacketsEndTheSessionWithItsNotice) {
  struct testCase {
    std::string name;
    std::string command;
  } cases[] = {
      {"a data packet beyond any packet limit", "giant 1048576"},
      {"bytes that are no SSH packet", "garbage"},
      {"the connection dropped", "drop"},
      {"an exit signal with a message of 60000 bytes", "signal KILL " + std::string(60000, 'm')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "broken-packet-" + std::to_string(++n);
    browser reader(service, ssh, id);
    ASSERT_TRUE(reader.type("echo before"));
    reader.readUntil("before");
    ASSERT_TRUE(reader.type(c.command));
    std::string seen = reader.readToClose();
    auto notice = seen.find(endNotice);
    ASSERT_NE(notice, std::string::npos) << seen.substr(0, 300);
    // The reason is one line of at most 220 bytes, whatever the server sent.
    std::string reason = seen.substr(notice + endNotice.size());
    EXPECT_TRUE(reason.ends_with("\r\n")) << reason.substr(0, 300);
    EXPECT_LE(reason.size(), 220u + 2u) << reason.substr(0, 300);
    EXPECT_EQ(reason.find('\n'), reason.size() - 1);
    reader.expectBye();
    expectStillServing(id);
  }
}

TEST_F(hostileServer, bytesReachThePageExactlyAsRepairedUtf8WhereverTheyAreCut) {
  // Valid characters of every length, truncated and overlong forms, encoded
  // surrogates, bytes that never occur, stray continuation bytes, and a truncated
  // character right at the end (joined with whatever follows).
  const std::string sample =
      "a\xE2\x82\xAC" "b\xE2\x82" "c\xF0\x9F\x98\x80\xC3\x28\xED\xA0\x80\xF5\x80\xC0\xAF\xFF"
      "\xF4\x90\x80\x80\x80\xBF\xC3\xA9\xF0\x9F\x98\xE0\xA0";
  const std::string escapeRun = "\x1b[" + [] {
    std::string run;
    for (int i = 0; i < 30000; ++i) run += "1;";
    return run;
  }() + "m";
  struct testCase {
    std::string name;
    std::string command;
    std::string bytes;  // what the server sends
  } cases[] = {
      {"invalid UTF-8 cut at every offset", "splits " + hexEncode(sample),
       [&] {
         std::string all;
         for (std::size_t k = 1; k < sample.size(); ++k) all += sample;
         return all;
       }()},
      {"a long parameter run", "repeat 2 " + hexEncode(escapeRun), escapeRun + escapeRun},
      {"huge counts", "repeat 3 " + hexEncode("\x1b[99999999A\x1b[999999999@\x1b[999999999999L"),
       "\x1b[99999999A\x1b[999999999@\x1b[999999999999L\x1b[99999999A\x1b[999999999@\x1b[999999999999L"
       "\x1b[99999999A\x1b[999999999@\x1b[999999999999L"},
      {"an OSC string without end", "repeat 20000 " + hexEncode("\x1b]0;title"),
       [] {
         std::string all;
         for (int i = 0; i < 20000; ++i) all += "\x1b]0;title";
         return all;
       }()},
  };
  const std::string id = "page-bytes-1";
  browser reader(service, ssh, id);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "case-done-" + std::to_string(++n) + "\r\n";
    ASSERT_TRUE(reader.type(c.command));
    ASSERT_TRUE(reader.type("echo " + marker.substr(0, marker.size() - 2)));
    std::string seen = reader.readUntil(marker);
    EXPECT_TRUE(seen == repairedUtf8(c.bytes) + marker)
        << "got " << seen.size() << " bytes, want " << repairedUtf8(c.bytes).size() + marker.size();
  }
  ASSERT_TRUE(reader.client().send({.Type = "disconnect"}).ok());
  reader.readToClose();
  reader.expectBye();
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST_F(hostileServer, aHostKeyChangedMidSessionEndsItAndLeavesThePinAsItWas) {
  const std::string id = "host-key-change-1";
  browser reader(service, ssh, id);
  ASSERT_TRUE(reader.type("echo pinned"));
  reader.readUntil("pinned");
  const std::string path = knownHostsPath(service.root.path());
  const std::string pinned = fileText(path);
  ASSERT_NE(pinned.find("127.0.0.1:" + std::to_string(ssh.port())), std::string::npos) << pinned;

  // A key exchange with the same key changes nothing.
  ASSERT_TRUE(reader.type("rekey-same"));
  reader.readUntil("rekeyed-same");
  ASSERT_TRUE(reader.type("echo same-key"));
  reader.readUntil("same-key");
  EXPECT_EQ(fileText(path), pinned);

  // The server switches to another key and starts a key exchange, then writes
  // "rekeyed" under the new key: that must never reach the page.
  ASSERT_TRUE(reader.type("rekey"));
  std::string seen = reader.readToClose();
  EXPECT_NE(seen.find(std::string(endNotice) + "host key mismatch for 127.0.0.1:" + std::to_string(ssh.port())),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("rekeyed"), std::string::npos);
  reader.expectBye();
  EXPECT_EQ(fileText(path), pinned);
  expectStillServing(id);

  // A new connection sees the original key again and is let in.
  browser again(service, ssh, "host-key-change-2");
  ASSERT_TRUE(again.type("echo let-in"));
  again.readUntil("let-in");
}

TEST_F(hostileServer, aBrowserThatLeavesWhileItsInputIsStuckIsDetached) {
  const std::string id = "stuck-input-1";
  hostile::rawWebSocket ws;
  ASSERT_TRUE(ws.open(service.port, service.wsTarget()));
  {
    hostile::frameCollector seen(ws);
    ASSERT_TRUE(ws.sendText(encodeMessage(
        {.Type = "connect",
         .SessionID = id,
         .Command = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port()),
         .Password = asyncsshServer::password()})));
    ASSERT_TRUE(seen.waitFor([](hostile::frameCollector& s) { return s.output_.find("ready\r\n") != std::string::npos; }));
    // The server stops reading its connection; more input than its window holds follows.
    ASSERT_TRUE(ws.sendText(encodeMessage({.Type = "input", .Data = "stall-read 600\r"})));
    ASSERT_TRUE(seen.waitFor([](hostile::frameCollector& s) { return s.output_.find("stalled") != std::string::npos; }));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ws.sendText(encodeMessage({.Type = "input", .Data = std::string(1000000, 'z')})));
    // The tab closes: the service must notice, detach and end the connection, with the
    // write still held by the server.
    ::shutdown(ws.fd(), SHUT_WR);
    EXPECT_TRUE(seen.waitFor([](hostile::frameCollector& s) { return s.ended_; }, 120s));
  }
  // The session itself goes on, detached, and can be re-attached and ended.
  wsTestClient again;
  ASSERT_TRUE(again.connect(static_cast<std::uint16_t>(service.port), service.wsTarget()).ok());
  ASSERT_TRUE(again.send({.Type = "attach", .SessionID = id}).ok());
  auto connected = again.read(20s);
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->Type, "connected");
  ASSERT_TRUE(again.send({.Type = "disconnect"}).ok());
  for (int i = 0; i < 50 && !again.closeReason(); ++i) (void)again.readText(20s);
  ASSERT_TRUE(again.closeReason());
  EXPECT_EQ(again.closeReason()->code, 1000);
  expectStillServing(id);
}

// A server that ends the login with a disconnect whose text carries terminal sequences
// (a title, a screen clear, a C1 control sequence introducer): the page learns the
// server's reason, with every control character written out instead of acted on.
TEST(hostileServerLogin, aDisconnectTextReachesThePageWithItsControlCharactersEscaped) {
  testing::asyncsshServerOptions options;
  options.reason = "no \x1b]0;owned\x07\x1b[2J\xc2\x9b" "31mlogins";
  asyncsshServer ssh("disconnect-at-auth", options);
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  serviceProcess service;
  ASSERT_TRUE(service.alive()) << service.process->standardError();
  wsTestClient client;
  ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(service.port), service.wsTarget()).ok());
  ASSERT_TRUE(client.send({.Type = "connect",
                           .SessionID = "disconnect-text-1",
                           .Command = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port()),
                           .Password = asyncsshServer::password()})
                  .ok());
  auto answer = client.read(60s);
  ASSERT_TRUE(answer.ok()) << answer.err().message();
  EXPECT_EQ(answer->Type, "error");
  EXPECT_EQ(answer->Error,
            "ssh connection failed: ssh: handshake failed: Received SSH_MSG_DISCONNECT: 14:no "
            "\\x1b]0;owned\\a\\x1b[2J\\u009b31mlogins");
  EXPECT_EQ(escapeControlCharacters(answer->Error), answer->Error);
}

}  // namespace
}  // namespace tesslin
