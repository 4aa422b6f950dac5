// A hostile browser against the real service: frames no page sends (invalid UTF-8,
// binary, fragmented, oversized, unmasked), JSON nested beyond reason, floods of pings
// and of resizes with absurd sizes. Each gets its designed close, and the service
// keeps serving everyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostile/hostile.h"
#include "server/wsmessage.h"
#include "support/asyncssh_server.h"
#include "support/httpclient.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using hostile::opBinary;
using hostile::opClose;
using hostile::opContinuation;
using hostile::opPing;
using hostile::opPong;
using hostile::opText;
using hostile::frameCollector;
using hostile::rawWebSocket;
using hostile::serviceProcess;
using hostile::wsFrame;
using testing::asyncsshServer;

constexpr std::size_t limit = 1048576;

// A first message of exactly `size` bytes that the service answers with "expected
// connect message".
std::string helloOfSize(std::size_t size) {
  const std::string head = R"({"type":"hello","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// `message` cut into fragments of `piece` bytes, with a ping after each fragment when
// `pings` is set.
std::string fragmented(const std::string& message, std::size_t piece, bool pings) {
  std::string out;
  for (std::size_t at = 0; at < message.size(); at += piece) {
    const bool last = at + piece >= message.size();
    out += rawWebSocket::frameBytes(at == 0 ? opText : opContinuation, std::string_view(message).substr(at, piece),
                                    last);
    if (pings && !last) out += rawWebSocket::frameBytes(opPing, "p" + std::to_string(at));
  }
  return out;
}

// `message` as one fragment followed by `count` fragments of `piece` bytes, which carry its
// end. Every tiny fragment costs the service a read of its own: far fewer of them than
// the whole message would need keep a sanitizer build under load within the 30 seconds
// the service gives a first message.
std::string endingInFragments(const std::string& message, std::size_t count, std::size_t piece) {
  std::size_t at = message.size() - count * piece;
  std::string out = rawWebSocket::frameBytes(opText, std::string_view(message).substr(0, at), false);
  for (; at < message.size(); at += piece) {
    out += rawWebSocket::frameBytes(opContinuation, std::string_view(message).substr(at, piece),
                                    at + piece >= message.size());
  }
  return out;
}

// A frame header that announces 2^62 payload bytes, and `send` bytes of that payload.
std::string endlessFrame(std::size_t send) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opText));
  out.push_back(static_cast<char>(0x80 | 127));
  const std::uint64_t n = std::uint64_t(1) << 62;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append("\0\0\0\0", 4);  // a zero mask: the payload goes as it stands
  out += "{\"type\":\"hello\",\"pad\":\"";
  out.append(send - 22, 'q');
  return out;
}

std::string nested(std::size_t depth) {
  return R"({"type":"hello","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

struct hostileBrowser : ::testing::Test {
  serviceProcess service;

  void SetUp() override { ASSERT_TRUE(service.alive()) << service.process->standardError(); }

  void expectServing() {
    auto health = testing::httpGet(service.port, "/healthz");
    ASSERT_TRUE(health) << service.process->standardError();
    EXPECT_EQ(health->body, "ok");
  }
};

TEST_F(hostileBrowser, framesNoPageSendsGetTheirDesignedCloseWhileOthersAreServed) {
  // Opened first and answered last: one hostile connection must not hold up another.
  // A bystander waits within the 30 seconds the service gives a first message, however
  // long the cases take on this machine: after 20 seconds it is answered and another
  // takes its place.
  const std::string expected = R"({"type":"error","error":"expected connect message"})" "\n";
  auto bystander = std::make_unique<rawWebSocket>();
  ASSERT_TRUE(bystander->open(service.port, service.wsTarget("other")));
  auto bystanderSince = std::chrono::steady_clock::now();
  auto expectBystanderServed = [&] {
    ASSERT_TRUE(bystander->sendText(R"({"type":"hello"})"));
    auto answer = bystander->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, expected);
    EXPECT_EQ(bystander->closeCode(), 1000);
  };
  struct testCase {
    std::string name;
    std::string bytes;   // written as they stand after the upgrade
    int wantClose;       // the status of the service's close frame
    std::string wantReason;
    bool answered;       // an "expected connect message" error comes first
  } cases[] = {
      {"invalid UTF-8 in a text frame",
       rawWebSocket::frameBytes(opText, "{\"type\":\"hello\",\"x\":\"\xff\xfe\xC0\xAF\"}"), 1007, "", false},
      {"invalid UTF-8 in a binary frame",
       rawWebSocket::frameBytes(opBinary, "{\"type\":\"hello\",\"x\":\"\xff\xfe\xC0\xAF\"}"), 1000, "bye", true},
      {"a JSON document of 100000 opening brackets", rawWebSocket::frameBytes(opText, std::string(100000, '[')),
       1007, "failed to unmarshal JSON", false},
      {"an ignored member nested 100000 deep", rawWebSocket::frameBytes(opText, nested(100000)), 1007,
       "failed to unmarshal JSON", false},
      {"an ignored member nested 5000 deep", rawWebSocket::frameBytes(opText, nested(5000)), 1000, "bye", true},
      {"a message of exactly the limit", rawWebSocket::frameBytes(opText, helloOfSize(limit)), 1000, "bye", true},
      {"a binary message of exactly the limit", rawWebSocket::frameBytes(opBinary, helloOfSize(limit)), 1000, "bye",
       true},
      {"one byte over the limit", rawWebSocket::frameBytes(opText, helloOfSize(limit + 1)), 1009,
       "read limited at 1048577 bytes", false},
      {"the limit in 1000 fragments with a ping after each", fragmented(helloOfSize(limit), 1049, true), 1000, "bye",
       true},
      {"one byte over the limit, its last 20000 fragments of 7 bytes",
       endingInFragments(helloOfSize(limit + 1), 20000, 7), 1009, "read limited at 1048577 bytes", false},
      {"a frame that announces 2^62 bytes", endlessFrame(limit + 4096), 1009, "read limited at 1048577 bytes",
       false},
      {"a message after a message that never finished",
       rawWebSocket::frameBytes(opText, "{\"type\":", false) + rawWebSocket::frameBytes(opText, "\"hello\"}"), 1002,
       "", false},
      {"a ping longer than 125 bytes", rawWebSocket::frameBytes(opPing, std::string(126, 'p')), 1002, "", false},
      {"an unmasked frame", std::string("\x81\x05hello", 7), 1002, "", false},
  };
  for (const auto& c : cases) {
    if (std::chrono::steady_clock::now() - bystanderSince > std::chrono::seconds(20)) {
      ASSERT_NO_FATAL_FAILURE(expectBystanderServed());
      bystander = std::make_unique<rawWebSocket>();
      ASSERT_TRUE(bystander->open(service.port, service.wsTarget("other")));
      bystanderSince = std::chrono::steady_clock::now();
    }
    SCOPED_TRACE(c.name);
    rawWebSocket ws;
    ASSERT_TRUE(ws.open(service.port, service.wsTarget()));
    // The service may close before it has read everything; what it did not read does
    // not matter.
    std::thread writer([&ws, &c] { (void)ws.writeAll(c.bytes); });
    auto frames = ws.readUntilClose();
    writer.join();
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().opcode, opClose);
    EXPECT_EQ(frames.back().closeCode(), c.wantClose);
    if (!c.wantReason.empty()) {
      EXPECT_EQ(frames.back().closeReason(), c.wantReason);
    }
    std::string texts;
    for (const auto& f : frames) {
      if (f.opcode == opText) texts += f.payload;
    }
    EXPECT_EQ(texts, c.answered ? expected : "");
  }

  ASSERT_NO_FATAL_FAILURE(expectBystanderServed());
  expectServing();
}

TEST_F(hostileBrowser, aPingFloodIsAnsweredAndTheConversationGoesOn) {
  rawWebSocket ws;
  ASSERT_TRUE(ws.open(service.port, service.wsTarget()));
  frameCollector seen(ws);
  constexpr int pings = 20000;
  std::string flood;
  for (int i = 0; i < pings; ++i) flood += rawWebSocket::frameBytes(opPing, std::string(110, 'x') + std::to_string(i));
  ASSERT_TRUE(ws.writeAll(flood));
  ASSERT_TRUE(ws.sendText(R"({"type":"hello"})"));
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.close_ != 0; }));
  std::lock_guard lock(seen.mu_);
  EXPECT_EQ(seen.pongs_, pings);
  EXPECT_EQ(seen.lastPong_, std::string(110, 'x') + std::to_string(pings - 1));
  EXPECT_EQ(seen.errors_, std::vector<std::string>{"expected connect message"});
  EXPECT_EQ(seen.close_, 1000);
  expectServing();
}

std::string inputMessage(const std::string& data) {
  return encodeMessage({.Type = "input", .Data = data});
}

TEST_F(hostileBrowser, resizeFloodsAndAbsurdSizesReachTheShellClampedAndInOrder) {
  asyncsshServer ssh("hostile");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  rawWebSocket ws;
  ASSERT_TRUE(ws.open(service.port, service.wsTarget()));
  frameCollector seen(ws);
  ASSERT_TRUE(ws.sendText(encodeMessage(
      {.Type = "connect",
       .SessionID = "resize-flood-1",
       .Command = "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port()),
       .Password = asyncsshServer::password(),
       .Cols = LLONG_MAX,
       .Rows = LLONG_MIN})));
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.output_.find("ready\r\n") != std::string::npos; }))
      << seen.output_ << service.process->standardError();
  ASSERT_TRUE(ws.sendText(inputMessage("pty\r")));
  // Sizes beyond int are held at its maximum; sizes below 1 take the defaults.
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.output_.find(" modes=") != std::string::npos; }));
  {
    std::lock_guard lock(seen.mu_);
    EXPECT_NE(seen.output_.find(" 2147483647x30 "), std::string::npos) << seen.output_;
  }

  struct sizeCase {
    std::int64_t cols, rows;
    std::string want;
  } sizes[] = {
      {LLONG_MAX, -7, "resized 2147483647x24"},
      {0, 0, "resized 80x24"},
      {std::int64_t(1) << 40, LLONG_MIN, "resized 2147483647x24"},
      {1, 1, "resized 1x1"},
  };
  for (const auto& s : sizes) ASSERT_TRUE(ws.sendText(encodeMessage({.Type = "resize", .Cols = s.cols, .Rows = s.rows})));
  ASSERT_TRUE(ws.sendText(inputMessage("echo sizes-done\r")));
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.output_.find("sizes-done") != std::string::npos; }));
  {
    // Sizes sent while one is still pending are coalesced to the latest, so the shell
    // sees an in-order selection of the clamped sizes that ends with the last one.
    std::lock_guard lock(seen.mu_);
    std::vector<std::string> reached;
    for (std::size_t at = seen.output_.find("resized "); at != std::string::npos;
         at = seen.output_.find("resized ", at + 1)) {
      reached.push_back(seen.output_.substr(at, seen.output_.find("\r\n", at) - at));
    }
    ASSERT_FALSE(reached.empty()) << seen.output_;
    std::size_t next = 0;
    for (const auto& size : reached) {
      while (next < std::size(sizes) && sizes[next].want != size) ++next;
      EXPECT_LT(next, std::size(sizes)) << size << " is not a clamped size sent after the one before, in " << seen.output_;
    }
    EXPECT_EQ(reached.back(), sizes[std::size(sizes) - 1].want) << seen.output_;
  }

  // A flood of resizes, each a message of its own, while the shell goes on.
  constexpr int flood = 3000;
  std::string burst;
  for (int i = 1; i <= flood; ++i) {
    burst += rawWebSocket::frameBytes(opText, encodeMessage({.Type = "resize", .Cols = 100 + i % 50, .Rows = 30}));
  }
  burst += rawWebSocket::frameBytes(opText, encodeMessage({.Type = "resize", .Cols = 300, .Rows = 100}));
  burst += rawWebSocket::frameBytes(opText, inputMessage("echo flood-done\r"));
  ASSERT_TRUE(ws.writeAll(burst));
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.output_.find("flood-done") != std::string::npos; }, 240s));
  {
    std::lock_guard lock(seen.mu_);
    auto last = seen.output_.rfind("resized ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(seen.output_.substr(last, 19), "resized 300x100\r\nfl");
    EXPECT_EQ(seen.malformed_, 0);
  }
  ASSERT_TRUE(ws.sendText(R"({"type":"disconnect"})"));
  ASSERT_TRUE(seen.waitFor([](frameCollector& s) { return s.close_ != 0; }));
  EXPECT_EQ(seen.close_, 1000);
  expectServing();
}

}  // namespace
}  // namespace tesslin
