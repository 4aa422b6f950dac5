#include "support/ws_client.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "server/detail/wshandler.h"

namespace tesslin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

template <class Start>
boost::system::error_code wsTestClient::runWithin(std::chrono::milliseconds limit, Start start) {
  std::optional<boost::system::error_code> outcome;
  // The handler writes to a local by reference, so the operation must not outlive this call;
  // further results, such as a byte count, are ignored.
  start([&](boost::system::error_code ec, auto&&...) { outcome = ec; });
  // A context that has run out of work stays stopped, and run_for would return at once without
  // this.
  io_.restart();
  io_.run_for(limit);
  if (outcome) return *outcome;
  // Out of time: abandon the operation.
  boost::system::error_code ignored;
  // Closing the socket cancels the pending operation, and the second run lets its handler finish
  // while the locals still exist. After a timeout the connection is therefore gone, and a new
  // connect is needed.
  ws_->next_layer().close(ignored);
  io_.restart();
  io_.run_for(std::chrono::seconds(1));
  return asio::error::timed_out;
}

status wsTestClient::connect(std::uint16_t port, const std::string& target, const wsHeaders& headers,
                             std::chrono::milliseconds limit) {
  ws_ = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io_);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto ec = runWithin(limit, [&](auto handler) { ws_->next_layer().async_connect(endpoint, handler); });
  if (ec) return error("connect: " + ec.message());
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The headers are captured by value, as the stream keeps the decorator; set replaces a field of
  // the same name that the handshake request already has.
  ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  // 0 lifts the size limit on incoming messages, so large output does not fail the read.
  ws_->read_message_max(0);
  ec = runWithin(limit, [&](auto handler) { ws_->async_handshake(response_, host, target, handler); });
  if (ec == websocket::error::upgrade_declined) return error("upgrade refused");
  if (ec) return error("handshake: " + ec.message());
  return {};
}

status wsTestClient::sendText(const std::string& text) {
  ws_->text(true);
  auto ec = runWithin(std::chrono::seconds(10),
                      [&](auto handler) { ws_->async_write(asio::buffer(text), handler); });
  if (ec) return error("write: " + ec.message());
  return {};
}

status wsTestClient::sendBinary(std::string_view bytes) {
  ws_->binary(true);
  auto ec = runWithin(std::chrono::seconds(30),
                      [&](auto handler) { ws_->async_write(asio::buffer(bytes.data(), bytes.size()), handler); });
  if (ec) return error("write: " + ec.message());
  return {};
}

result<std::string> wsTestClient::readText(std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  auto ec = runWithin(limit, [&](auto handler) { ws_->async_read(buffer, handler); });
  // closeReason_ changes only here, when the peer closed with a close frame; a timeout or a broken
  // connection leaves it as it was.
  if (ec == websocket::error::closed) {
    closeReason_ = ws_->reason();
    return error("closed");
  }
  if (ec) return error("read: " + ec.message());
  return beast::buffers_to_string(buffer.data());
}

result<wsMessage> wsTestClient::read(std::chrono::milliseconds limit) {
  result<std::string> text = std::string();
  wsMessage m;
  for (;;) {
    text = readText(limit);
    if (!text) return text.err();
    m = wsMessage{};
    auto st = decodeMessage(*text, m);
    if (!st) return st.err();
    if (m.Type != "file-key") break;
    fileKey_ = m.Data;
  }
  // The members only the service writes, which the service's own reader leaves out.
  boost::system::error_code ec;
  auto parsed = boost::json::parse(*text, ec);
  if (ec || !parsed.is_object()) return m;
  const auto& o = parsed.as_object();
  auto text_of = [&](const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
  };
  m.Banner = text_of("banner");
  m.NewHostKey = text_of("newHostKey");
  m.Name = text_of("name");
  m.Instruction = text_of("instruction");
  if (auto it = o.find("methods"); it != o.end() && it->value().is_array()) {
    for (const auto& v : it->value().as_array()) {
      if (v.is_string()) m.Methods.emplace_back(v.as_string());
    }
  }
  if (auto it = o.find("prompts"); it != o.end() && it->value().is_array()) {
    for (const auto& v : it->value().as_array()) {
      if (!v.is_object()) continue;
      const auto& p = v.as_object();
      wsPrompt prompt;
      if (auto t = p.find("text"); t != p.end() && t->value().is_string()) prompt.Text = t->value().as_string();
      if (auto e = p.find("echo"); e != p.end() && e->value().is_bool()) prompt.Echo = e->value().as_bool();
      m.Prompts.push_back(std::move(prompt));
    }
  }
  return m;
}

result<wsMessage> readPastNotices(wsTestClient& client, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = client.read(std::max(left, std::chrono::milliseconds(1)));
    if (!m || m->Type != "prompts" || !m->Prompts.empty()) return m;
  }
}

std::vector<wsMessage> wsTestClient::readUntilClosed(std::chrono::milliseconds limit) {
  std::vector<wsMessage> seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // All reads share the one limit: with 5000 ms and a first message after 1200 ms, the next read
    // gets at most 3800 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = read(left);
    // A message that cannot be decoded ends the loop just as a closed connection or a timeout
    // does.
    if (!m) break;
    seen.push_back(std::move(m.value()));
  }
  return seen;
}

void wsTestClient::close() {
  if (!ws_ || !ws_->is_open()) return;
  runWithin(std::chrono::seconds(5), [&](auto handler) { ws_->async_close(websocket::close_code::normal, handler); });
}

// Ends the TCP connection without a close frame, unlike close(), so the server sees a peer that
// vanished.
void wsTestClient::drop() {
  if (!ws_) return;
  boost::system::error_code ignored;
  ws_->next_layer().close(ignored);
}

wsTestServer::wsTestServer(wsFlowSteps steps, std::string owner)
    : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), steps_(std::move(steps)), owner_(std::move(owner)) {
  // The acceptor was bound to port 0, so the real number is known only from the bound socket.
  port_ = acceptor_.local_endpoint().port();
  if (!steps_.registry) steps_.registry = terminalSessionRegistry::create(io_.get_executor());
  // The loop is queued before the thread starts: run() returns at once when the context has no
  // work.
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

wsTestServer::~wsTestServer() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> wsTestServer::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine on the same thread, so a long session does not hold
    // up the next accept.
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> wsTestServer::serve(asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  wsHttpRequest request;
  auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // A refused upgrade gets its HTTP answer and returns before the counter, so finished_ counts
  // only connections that reached serveWebSocket.
  if (auto refusal = checkWebSocketUpgrade(request)) {
    co_await http::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  auto context = std::make_shared<oneShotSignal>();
  co_await serveWebSocket(std::move(stream), request, context, owner_, steps_);
  context->fire();
  std::lock_guard lock(finishedMutex_);
  ++finished_;
  finishedChanged_.notify_all();
}

int wsTestServer::finished() const {
  std::lock_guard lock(finishedMutex_);
  return finished_;
}

int wsTestServer::waitForFinished(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(finishedMutex_);
  // The result of the wait is not needed: the caller gets the count either way and compares it
  // with what it expected.
  finishedChanged_.wait_for(lock, limit, [&] { return finished_ >= count; });
  return finished_;
}

std::string readOutputUntil(wsTestClient& client, std::string_view text, std::chrono::milliseconds limit) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The whole text gathered so far is searched, so "hel" and "lo" from two messages still match
  // "hello"; an empty `text` matches before anything is read.
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = client.read(left);
    // If the time ran out inside this read, runWithin has closed the socket, so the client cannot
    // be read further.
    if (!m) break;
    // Other messages go in as a marker, such as "<error:no shell>", so that a failed expectation
    // shows them in place.
    seen += m->Type == "output" ? m->Data : "<" + m->Type + ":" + m->Error + ">";
  }
  return seen;
}

std::string expectOutput(wsTestClient& client, std::string_view text, std::chrono::milliseconds limit) {
  std::string seen = readOutputUntil(client, text, limit);
  EXPECT_NE(seen.find(text), std::string::npos) << seen;
  return seen;
}

}  // namespace tesslin::testing
