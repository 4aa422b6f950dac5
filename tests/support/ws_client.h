#pragma once
// A WebSocket client for tests, on loopback: plain connections, every step bounded by a
// time limit so that a silent server fails the test instead of hanging it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/detail/wshandler.h"
#include "server/wshandler.h"
#include "server/wsmessage.h"

namespace tesslin::testing {

using wsHeaders = std::vector<std::pair<std::string, std::string>>;

class wsTestClient {
 public:
  // Connects to 127.0.0.1:port and asks to upgrade `target` with the usual handshake
  // headers, plus `headers` (which replace them when they share a name). It fails with
  // "upgrade refused" when the server answers other than 101; response() holds the answer
  // either way.
  status connect(std::uint16_t port, const std::string& target, const wsHeaders& headers = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

  const boost::beast::http::response<boost::beast::http::string_body>& response() const { return response_; }

  status sendText(const std::string& text);
  status sendBinary(std::string_view bytes);
  status send(const wsMessage& m) { return sendText(encodeMessage(m)); }

  // The next message as sent; fails when the connection closes (closeReason() then tells
  // how) or nothing comes within `limit`.
  result<std::string> readText(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message decoded, the members only the service writes included. The file
  // key that follows `connected` is passed over and kept for fileKey().
  result<wsMessage> read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The file key of the attachment, once a read passed over it; empty until then.
  const std::string& fileKey() const { return fileKey_; }
  // Reads until the server closes; returns the messages seen on the way.
  std::vector<wsMessage> readUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The close frame the server sent, once a read failed because of it.
  std::optional<boost::beast::websocket::close_reason> closeReason() const { return closeReason_; }

  // Answers or starts the closing handshake with 1000.
  void close();
  // Drops the TCP connection without a close frame.
  void drop();

  // The TCP socket under the WebSocket, for tests that set socket options (a small
  // receive buffer, SO_LINGER 0) or need its local port. Valid after connect().
  boost::asio::ip::tcp::socket& socket() { return ws_->next_layer(); }

 private:
  template <class Start>
  boost::system::error_code runWithin(std::chrono::milliseconds limit, Start start);

  boost::asio::io_context io_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  std::optional<boost::beast::websocket::close_reason> closeReason_;
  std::string fileKey_;
};

// Serves WebSocket upgrades on a loopback port with checkWebSocketUpgrade and
// serveWebSocket for one owner, on a thread of its own; stopped when the value goes.
// Without a registry in `steps` it makes one whose timers run on its own loop.
class wsTestServer {
 public:
  explicit wsTestServer(wsFlowSteps steps, std::string owner = "u1");
  ~wsTestServer();
  wsTestServer(const wsTestServer&) = delete;
  wsTestServer& operator=(const wsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<terminalSessionRegistry>& registry() const { return steps_.registry; }
  // WebSockets whose handling has ended.
  int finished() const;
  // Waits until at least `count` WebSockets have ended, at most `limit`; how many have.
  int waitForFinished(int count, std::chrono::milliseconds limit) const;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  wsFlowSteps steps_;
  std::string owner_;
  mutable std::mutex finishedMutex_;
  mutable std::condition_variable finishedChanged_;
  int finished_ = 0;
  std::thread thread_;
};

// The next message that is not a login round without prompts (a notice such as "Permission
// denied, please try again."): a round to answer, or anything else.
result<wsMessage> readPastNotices(wsTestClient& client, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Reads until the output holds `text`, for at most `limit`; everything read on the way,
// messages other than output shown as <type:error>.
std::string readOutputUntil(wsTestClient& client, std::string_view text,
                            std::chrono::milliseconds limit = std::chrono::seconds(30));

// readOutputUntil as an expectation: the test fails when `text` did not come.
std::string expectOutput(wsTestClient& client, std::string_view text,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tesslin::testing
