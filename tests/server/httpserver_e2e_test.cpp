#include "server/httpserver.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <future>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "base/plaintext.h"
#include "session/signal.h"
#include "server/detail/httpserver.h"
#include "support/childprocess.h"
#include "support/httpclient.h"
#include "support/logcapture.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using testing::httpConnection;
using testing::httpGet;

// A server on a free loopback port, run on its own thread, stopped and joined on scope exit.
class runningServer {
 public:
  // Blocks until run has reported its endpoint, so a client may connect as soon as the constructor
  // returns. The remaining settings must let the server listen, because the wait ends when the
  // callback sets the port. The address and thread count are overwritten whatever the caller
  // passed.
  explicit runningServer(httpServer& server, httpServerSettings settings = {}) : server_(server) {
    // Port 0 lets the system choose a free port, so parallel test runs do not collide.
    settings.bindAddr = "127.0.0.1:0";
    settings.threads = 2;
    settings_ = settings;
    std::promise<int> port;
    thread_ = std::thread([this, &port] {
      status served = server_.run(settings_, [&port](const asio::ip::tcp::endpoint& e) { port.set_value(e.port()); });
      (void)served;
    });
    port_ = port.get_future().get();
  }
  // The stop has to come before the join: run is still serving until then, and the join would wait
  // for it. The thread uses server_ and settings_, so it must end before either is gone.
  ~runningServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Not owned: the server must be declared before this object so that it outlives the thread.
  httpServer& server_;
  httpServerSettings settings_;
  std::thread thread_;
  int port_ = 0;
};

// The 11 is Beast's notation for HTTP/1.1. Neither Content-Type nor Content-Length is set here, so
// the values the tests see in replies were added by the server.
httpResponse okText(std::string body) {
  httpResponse response{http::status::ok, 11};
  response.body() = std::move(body);
  return response;
}

// The fallback echoes the method and the full target, so a reply body shows which handler ran and
// that the query string reached it intact.
void addEchoRoutes(httpServer& server) {
  server.handle("/healthz", [](const incomingRequest&) { return okText("ok"); });
  server.handleOther([](const incomingRequest& in) {
    return okText("other " + std::string(http::to_string(in.request.method())) + " " + std::string(in.request.target()));
  });
}

// The query takes no part in matching: "/healthz?x=1" reaches the health route, while the trailing
// slash in "/healthz/" sends the request to the fallback.
TEST(httpServer, routesOnTheExactPathForAnyMethod) {
  httpServer server;
  addEchoRoutes(server);
  runningServer running(server);
  struct testCase {
    std::string method, target, wantBody;
  } cases[] = {
      {"GET", "/healthz", "ok"},
      {"POST", "/healthz", "ok"},
      {"DELETE", "/healthz?x=1", "ok"},
      {"GET", "/healthz/", "other GET /healthz/"},
      {"GET", "/", "other GET /"},
      {"PUT", "/a/b?c", "other PUT /a/b?c"},
  };
  for (const auto& c : cases) {
    auto reply = httpGet(running.port(), c.target, false, {}, c.method);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.wantBody) << c.method << " " << c.target;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A HEAD reply carries no body but still announces the length GET would have, here 2 for "ok".
  auto head = httpGet(running.port(), "/healthz", false, {}, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "2");
}

TEST(httpServer, keptAliveConnectionServesSeveralRequests) {
  httpServer server;
  addEchoRoutes(server);
  runningServer running(server);
  httpConnection connection(running.port());
  for (int i = 0; i < 3; ++i) {
    // The route ignores the five body bytes, but the server has to consume them. Left in the
    // buffer, "hello" would be parsed as the start of the next request line and the second round
    // would fail.
    ASSERT_TRUE(connection.send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
    auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
  }
}

TEST(httpServer, oversizedHeaderIsRefusedWithoutHarmingOtherConnections) {
  httpServer server;
  addEchoRoutes(server);
  runningServer running(server);
  httpConnection bystander(running.port());
  ASSERT_TRUE(bystander.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The reply proves that this connection is established and kept alive before the oversized
  // request arrives.
  ASSERT_TRUE(bystander.readReply());

  httpConnection big(running.port());
  // The filler alone is 20 * 1024 = 20480 bytes. The result of send is not checked, since the
  // server may answer and close before it has taken everything.
  big.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20 * 1024, 'a') + "\r\n\r\n");
  auto refused = big.readReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_TRUE(big.closedByPeer());

  ASSERT_TRUE(bystander.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = bystander.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
}

// The announced length is enough for a 413: the third request sends no body byte at all. After a
// refusal the connection closes, as the bytes that follow could no longer be matched to a request.
TEST(httpServer, malformedOrOversizedRequestIsRefusedAndClosed) {
  httpServer server;
  addEchoRoutes(server);
  runningServer running(server);
  struct testCase {
    std::string request;
    int wantStatus;
  } cases[] = {
      {"NOT AN HTTP REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    httpConnection connection(running.port());
    connection.send(c.request);
    auto reply = connection.readReply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.wantStatus) << c.request;
    EXPECT_TRUE(connection.closedByPeer());
  }
}

TEST(httpServer, slowHeaderAndIdleConnectionsAreClosed) {
  httpServer server;
  addEchoRoutes(server);
  httpServerSettings settings;
  settings.headerTimeout = std::chrono::milliseconds(200);
  settings.idleTimeout = std::chrono::milliseconds(400);
  runningServer running(server, settings);

  httpConnection slow(running.port());
  // The blank line that would end the header is missing, so this connection stays in the header
  // phase until headerTimeout.
  slow.send("GET /healthz HTTP/1.1\r\n");
  EXPECT_TRUE(slow.closedByPeer());

  httpConnection idle(running.port());
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  // Once the answer has arrived no request is in progress, so it is the wait for the next one that
  // runs out.
  ASSERT_TRUE(idle.readReply());
  EXPECT_TRUE(idle.closedByPeer());
}

// No route takes a body: a small one is read and ignored, a larger one refused, and
// the request, body included, has one deadline.
TEST(httpServer, bodiesAreSmallAndTheWholeRequestHasOneDeadline) {
  httpServer server;
  addEchoRoutes(server);
  httpServerSettings settings;
  settings.headerTimeout = std::chrono::milliseconds(300);
  runningServer running(server, settings);
  // 4096 and 4097 bytes lie on either side of the limit. The chunked body announces no total, so
  // its 0x2000 = 8192 bytes have to be caught while reading. The last row promises 100 bytes and
  // sends 9, which leaves the server waiting until the 300 ms deadline.
  struct testCase {
    std::string name, request;
    int wantStatus;  // 0: closed without an answer
  } cases[] = {
      {"small body", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'), 200},
      {"large body announced", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n", 413},
      {"large chunked body",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(0x2000, 'b') +
           "\r\n0\r\n\r\n",
       413},
      {"body that stops", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpConnection connection(running.port());
    connection.send(c.request);
    auto reply = connection.readReply();
    if (c.wantStatus == 0) {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.wantStatus);
  }
  // Dribbling the header a byte at a time does not move the deadline either.
  httpConnection dribble(running.port());
  // The text is 80 bytes long and lacks the closing blank line. At 20 ms a byte it takes about 1.6
  // s to send, well past the 300 ms deadline.
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
  bool closed = false;
  for (char c : header) {
    // A write can still succeed just after the peer has closed, so a failed send and a close seen
    // after the loop both count.
    if (!dribble.send(std::string_view(&c, 1))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed || dribble.closedByPeer());
}

// A server whose connection caps are small, with one route that answers with more
// than the socket buffers hold.
struct cappedServer {
  httpServer server;
  explicit cappedServer() {
    addEchoRoutes(server);
    // With a client that does not read, the write of these 64 MiB stays pending, which is what
    // brings the write limit into play.
    server.handle("/big", [](const incomingRequest&) { return okText(std::string(64 << 20, 'x')); });
  }
};

// Over the total cap the health check still answers and everything else gets a 503;
// a client that does not read its answer gives its place back after the write limit.
TEST(httpServer, overTheConnectionCapHealthStillAnswers) {
  cappedServer capped;
  httpServerSettings settings;
  // Two ordinary places and two in reserve. The idle and the stalled client fill the ordinary
  // ones, so the next connections land in the reserve, where the health check is answered and "/"
  // gets a 503.
  settings.maxConnections = 2;
  settings.reserveConnections = 2;
  settings.writeTimeout = std::chrono::milliseconds(300);
  runningServer running(capped.server, settings);

  httpConnection idle(running.port());
  ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.readReply());  // admitted: kept alive, holding its place
  httpConnection stalled(running.port());
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));  // never read
  // No reply is read from the stalled client, so nothing signals that its request was taken. The
  // pause gives the server time to admit it and start writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto health = httpGet(running.port(), "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  auto page = httpGet(running.port(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);

  // The stalled answer's write limit passes and its place is free again.
  std::optional<testing::httpReply> later;
  // Polls for up to 50 * 50 ms = 2.5 s against a write limit of 300 ms. "/" is asked for because a
  // 200 there means an ordinary place, whereas the health check would succeed from the reserve
  // too.
  for (int i = 0; i < 50; ++i) {
    later = httpGet(running.port(), "/");
    if (later && later->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

// With every place taken, the reserve included, the connection that has waited longest
// for its request header gives its place to the newcomer: clients that connect and send
// nothing, or a byte now and then, cannot keep the health check out. A connection past
// its header (here a taken stream) keeps its place.
TEST(httpServer, connectionsWithoutAHeaderGiveTheirPlacesToNewcomers) {
  cappedServer capped;
  std::promise<void> entered;
  std::promise<std::string> holderRead;
  capped.server.handleStream("/hold", [&](takenStream taken) -> asio::awaitable<void> {
    // Tells the test that this connection is past its header, before the others start competing
    // for places.
    entered.set_value();
    auto& stream = std::get<plainStream>(taken.stream);
    // Longer than the ten-second waits in the test, so the read ends with the client's bytes or
    // with a real failure.
    stream.expires_after(std::chrono::seconds(30));
    char bytes[16];
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown, so holderRead is set in either case and a
    // lost connection shows up as a text that differs from "still".
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    holderRead.set_value(ec ? "failed: " + ec.message() : std::string(bytes, n));
  });
  httpServerSettings settings;
  // 2 + 1 gives three places, taken by the holder, the silent and the dribbling client. The header
  // timeout of a minute rules out that either of the last two is closed for being slow: a close
  // must come from a newcomer taking the place.
  settings.maxConnections = 2;
  settings.reserveConnections = 1;
  settings.headerTimeout = std::chrono::seconds(60);
  runningServer running(capped.server, settings);

  httpConnection holder(running.port());
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait the holder might still be reading its header, and as the oldest connection
  // it would be the first to lose its place.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  httpConnection silent(running.port());     // the last ordinary place
  httpConnection dribbling(running.port());  // the reserve
  ASSERT_TRUE(dribbling.send("GET /healthz HTTP/1.1\r\n"));

  // Each health check stays connected after its answer, so that no place comes free by
  // itself while the test runs.
  auto healthAnswers = [&](httpConnection& check) {
    // A failed ASSERT returns from this lambda alone, so the test itself goes on to its next step.
    ASSERT_TRUE(check.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto health = check.readReply();
    ASSERT_TRUE(health) << "the health check was closed unanswered";
    EXPECT_EQ(health->status, 200);
  };
  httpConnection first(running.port());
  healthAnswers(first);  // takes the silent client's place, and keeps it between requests
  EXPECT_TRUE(silent.closedByPeer());
  httpConnection second(running.port());
  healthAnswers(second);  // the dribbling client has waited longest now
  EXPECT_TRUE(dribbling.closedByPeer());
  healthAnswers(first);  // still connected

  // The holder connected before all the others. That its handler still receives these bytes shows
  // that age alone does not cost a connection its place.
  ASSERT_TRUE(holder.send("still"));
  auto read = holderRead.get_future();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), "still");
}

// A crowd of silent connections from a few addresses, opened faster than any header
// limit ends them, gives its own places away: a client from another address that has
// connected and not yet sent its request keeps its place and is answered.
TEST(httpServer, aCrowdOfSilentConnectionsDoesNotEvictAnotherClientsWaitingOne) {
  cappedServer capped;
  httpServerSettings settings;
  settings.maxConnections = 8;
  settings.reserveConnections = 2;
  settings.headerTimeout = std::chrono::seconds(60);
  runningServer running(capped.server, settings);

  httpConnection lone(running.port(), false, std::chrono::seconds(10), "127.0.0.9");
  ASSERT_TRUE(lone.connected());
  std::vector<std::unique_ptr<httpConnection>> crowd;
  for (int i = 0; i < 60; ++i) {
    crowd.push_back(std::make_unique<httpConnection>(running.port(), false, std::chrono::seconds(10),
                                                     i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_TRUE(crowd.back()->connected());
  }
  // The crowd's first connection goes once the places run out.
  ASSERT_TRUE(crowd.front()->closedByPeer());
  ASSERT_TRUE(lone.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = lone.readReply();
  ASSERT_TRUE(answer) << "the lone client's connection was given to the crowd";
  EXPECT_EQ(answer->status, 200);
}

// A client address over its own cap has new connections closed unanswered, unless it
// is one without a cap of its own (a reverse proxy).
TEST(httpServer, aClientAddressOverItsCapIsClosedUnlessUncapped) {
  // Both rounds open the same three connections and differ in the predicate alone, so the third
  // outcome depends on it.
  for (bool uncapped : {false, true}) {
    SCOPED_TRACE(uncapped ? "uncapped peer" : "capped peer");
    cappedServer capped;
    httpServerSettings settings;
    settings.maxConnectionsPerAddress = 2;
    if (uncapped) {
      settings.uncappedPeer = [](const asio::ip::address& a) { return a.to_string() == "127.0.0.1"; };
    }
    runningServer running(capped.server, settings);
    httpConnection first(running.port()), second(running.port());
    ASSERT_TRUE(first.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading the reply ensures that this connection has been admitted and counted before the
    // third one arrives. Both stay open, which keeps the address at its cap of 2.
    ASSERT_TRUE(first.readReply());
    ASSERT_TRUE(second.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(second.readReply());
    auto third = httpGet(running.port(), "/healthz");
    EXPECT_EQ(third.has_value(), uncapped);
  }
}

TEST(httpServer, handlerExceptionReleasesOnlyItsConnection) {
  // Declared before the server so that the capture is still in place while the server shuts down.
  testing::logCapture log;
  httpServer server;
  addEchoRoutes(server);
  // The return type is spelled out because a body that just throws would be deduced as void and
  // would not fit a handler.
  server.handle("/boom", [](const incomingRequest&) -> httpResponse { throw std::runtime_error("boom"); });
  runningServer running(server);
  httpConnection connection(running.port());
  connection.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection.closedByPeer());
  // A new connection is served after the exception, so it ended neither the server thread nor the
  // accepting of clients.
  auto reply = httpGet(running.port(), "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  // The failure is logged once the connection's coroutine has unwound.
  EXPECT_EQ(log.waitForLines(1, std::chrono::seconds(10)), std::vector<std::string>{"[tesslin] connection failed: boom"});
}

TEST(httpServer, streamRouteTakesOverTheConnectionForAWebSocket) {
  httpServer server;
  // These are set on a server thread and read on the test's thread. The futures hand the values
  // over, so no lock is needed.
  std::promise<std::vector<std::string>> keys;
  std::promise<std::string> peer;
  std::promise<void> contextFired;
  server.handleStream("/ws", [&](takenStream taken) -> asio::awaitable<void> {
    std::vector<std::string> seen;
    // The client sends this field twice. Walking equal_range collects both values in the order
    // they were sent, where a plain lookup would return one.
    for (auto [it, end] = taken.request.equal_range(http::field::sec_websocket_protocol); it != end; ++it) {
      seen.emplace_back(it->value());
    }
    keys.set_value(seen);
    peer.set_value(taken.peerAddress);
    // The executor is fetched in a statement of its own: GCC 12 may destroy a
    // temporary twice when it shares a full expression with co_await.
    auto executor = co_await asio::this_coro::executor;
    // The waiter holds its own copy of taken.context because it may still be waiting after the
    // handler has returned and its locals are gone.
    auto waiter = [context = taken.context, &contextFired]() -> asio::awaitable<void> {
      co_await context->wait();
      contextFired.set_value();
    };
    // Runs beside the handler. Awaiting the waiter here instead would hold up the handshake until
    // the connection's context fires.
    asio::co_spawn(executor, std::move(waiter), asio::detached);
    auto* plain = std::get_if<plainStream>(&taken.stream);
    if (plain == nullptr) co_return;
    // Ownership of the socket moves into ws, so taken.stream must not be used after this.
    websocket::stream<plainStream> ws(std::move(*plain));
    // The server has already read the upgrade request from the socket to route it. It has to be
    // passed in, as an accept that reads for itself would wait for a second one.
    co_await ws.async_accept(taken.request, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    ws.text(true);
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
    // Completes the closing handshake, which needs the client's own close frame. This is why the
    // client below reads once more after the echo.
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  });
  runningServer running(server);

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> client(io);
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(running.port())});
  // insert adds a second field of the same name, while set would replace the first and leave one
  // value to find.
  client.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.insert(http::field::sec_websocket_protocol, "first");
    request.insert(http::field::sec_websocket_protocol, "second");
  }));
  // The target carries a query and still reaches the "/ws" route, as with ordinary routes.
  client.handshake("127.0.0.1", "/ws?token=x");
  // Noted while the socket is open, because a closed socket has no local endpoint to ask for.
  unsigned short clientPort = client.next_layer().local_endpoint().port();
  client.write(asio::buffer(std::string("hello")));
  boost::beast::flat_buffer buffer;
  client.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "hello");
  // The server closes; reading answers its close frame.
  boost::system::error_code closed;
  // The end of the stream is the expected outcome here, so the overload with an error code is used
  // instead of the one that throws.
  client.read(buffer, closed);
  EXPECT_EQ(closed, websocket::error::closed);

  EXPECT_EQ(keys.get_future().get(), (std::vector<std::string>{"first", "second"}));
  std::string peerAddress = peer.get_future().get();
  EXPECT_EQ(peerAddress, "127.0.0.1:" + std::to_string(clientPort));
  // The running server has not been stopped yet, so the context must have fired because this
  // connection ended.
  EXPECT_EQ(contextFired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// run() returns once stop() has stopped the loops, while other threads may still hold
// what a connection made on its loop: a session's doorbell in the callback a stop is
// running, say. Rung and released after run() has returned, it must find its loop still
// there.
TEST(httpServer, whatAConnectionLeftToOtherThreadsOutlivesRun) {
  httpServer server;
  std::promise<std::shared_ptr<wakeSignal>> handed;
  server.handleStream("/hold", [&handed](takenStream) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    handed.set_value(std::make_shared<wakeSignal>(executor));
  });
  httpServerSettings settings;
  settings.bindAddr = "127.0.0.1:0";
  settings.threads = 3;
  std::promise<int> port;
  std::thread serving([&] {
    (void)server.run(settings, [&port](const asio::ip::tcp::endpoint& e) { port.set_value(e.port()); });
  });
  const int listening = port.get_future().get();
  // The route answers nothing: the connection just closes.
  (void)httpGet(listening, "/hold");
  std::shared_ptr<wakeSignal> held = handed.get_future().get();
  server.stop();
  serving.join();
  held->notify();
  held.reset();
}

// stop() leaves coroutines suspended on every loop, and one of them may hold what a
// connection on another loop made (a browser attached to a session that another
// connection opened): they are destroyed while every loop still exists.
TEST(httpServer, coroutinesLeftByStopGoWhileEveryLoopStillExists) {
  httpServer server;
  std::promise<std::shared_ptr<wakeSignal>> made;
  std::shared_future<std::shared_ptr<wakeSignal>> madeOnFirstLoop = made.get_future().share();
  std::promise<void> holding;
  server.handleStream("/make", [&made](takenStream) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    made.set_value(std::make_shared<wakeSignal>(executor));
  });
  server.handleStream("/hold", [&madeOnFirstLoop, &holding](takenStream taken) -> asio::awaitable<void> {
    std::shared_ptr<wakeSignal> held = madeOnFirstLoop.get();
    holding.set_value();
    // Until the server destroys this coroutine, the last owner of `held`.
    co_await taken.context->wait();
  });
  {
    // Two loops, which accepted connections take in turn.
    runningServer running(server);
    (void)httpGet(running.port(), "/make");
    madeOnFirstLoop.wait();
    httpConnection holder(running.port());
    ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    holding.get_future().wait();
  }
}

TEST(httpServer, streamRouteCanAnswerWithPlainHTTP) {
  httpServer server;
  server.handleStream("/ws", [](takenStream taken) -> asio::awaitable<void> {
    // The whole variant is passed, not the stream inside it, so the same call serves plain and TLS
    // connections.
    co_await writeResponse(taken.stream, taken.request, plainTextResponse(http::status::forbidden, "no\n"));
  });
  runningServer running(server);
  auto reply = httpGet(running.port(), "/ws");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->body, "no\n");
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(httpServer, streamRouteOverTLSCanRunAWebSocketOrAnswerPlainly) {
  testing::tempDirectory certs;
  std::string cert = certs.file("cert.pem"), key = certs.file("key.pem");
  // Creates a self-signed P-256 certificate, valid for one day. With -nodes the key is written
  // unencrypted, so that the server can load it without a passphrase.
  ASSERT_EQ(testing::runProgram("/usr/bin/openssl",
                                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                                {}),
            0);
  httpServer server;
  server.handleStream("/ws", [](takenStream taken) -> asio::awaitable<void> {
    // The pointer is null when the connection is not TLS; that case shares the plain answer. The
    // target is compared with its query, although the route was matched on "/ws".
    auto* tls = std::get_if<tlsStream>(&taken.stream);
    if (tls == nullptr || taken.request.target() == "/ws?plain") {
      co_await writeResponse(taken.stream, taken.request, plainTextResponse(http::status::unauthorized, "no\n"));
      co_return;
    }
    // As in the unencrypted case, the stream is moved out, here together with its TLS session.
    websocket::stream<tlsStream> ws(std::move(*tls));
    co_await ws.async_accept(taken.request, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  });
  httpServerSettings settings;
  settings.useTLS = true;
  settings.tlsCert = cert;
  settings.tlsKey = key;
  runningServer running(server, settings);

  auto plain = httpGet(running.port(), "/ws?plain", true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 401);
  EXPECT_EQ(plain->body, "no\n");

  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // The certificate is self-signed, so there is no chain the client could verify.
  context.set_verify_mode(asio::ssl::verify_none);
  websocket::stream<boost::beast::ssl_stream<asio::ip::tcp::socket>> client(io, context);
  boost::beast::get_lowest_layer(client).connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(running.port())});
  // The layers are set up from the bottom: the TCP connection, then TLS, then the WebSocket
  // upgrade, which already travels encrypted.
  client.next_layer().handshake(asio::ssl::stream_base::client);
  client.handshake("127.0.0.1", "/ws");
  client.write(asio::buffer(std::string("over tls")));
  boost::beast::flat_buffer buffer;
  client.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "over tls");
  boost::system::error_code closed;
  client.read(buffer, closed);
  EXPECT_EQ(closed, websocket::error::closed);
}

// What a server answers to the first flight of a TLS handshake: the protocol version and
// cipher suite of its ServerHello, or nothing when it refuses (an alert, or the
// connection's end).
struct serverHello {
  std::uint16_t version = 0;
  std::uint16_t suite = 0;
};

// A ClientHello written byte by byte, so that what it offers does not depend on the TLS
// library's build or on the machine's policy (a system configuration that drops, say,
// finite-field DH leaves a library client unable to offer those suites at all). It offers
// `suites` at `version`; TLS 1.3 is offered through supported_versions with an X25519 key
// share. Groups X25519, P-256 and P-384; RSA and ECDSA signatures.
std::optional<serverHello> helloFrom(int port, std::uint16_t version, std::initializer_list<std::uint16_t> suites) {
  using bytes = std::string;
  auto u16 = [](std::size_t v) { return bytes{static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; };
  auto withLength16 = [&u16](const bytes& content) { return u16(content.size()) + content; };
  auto extension = [&](unsigned type, const bytes& content) { return u16(type) + withLength16(content); };

  const bool tls13 = version == TLS1_3_VERSION;
  bytes offered;
  for (auto suite : suites) offered += u16(suite);
  bytes extensions = extension(0x000a, withLength16(u16(0x001d) + u16(0x0017) + u16(0x0018)))  // groups
                     + extension(0x000b, bytes{1, 0})  // point formats: uncompressed
                     + extension(0x000d, withLength16(u16(0x0804) + u16(0x0805) + u16(0x0401) + u16(0x0501) +
                                                      u16(0x0403) + u16(0x0503) + u16(0x0807)))  // signatures
                     + extension(0xff01, bytes{0});  // renegotiation_info, empty
  if (tls13) {
    extensions += extension(0x002b, bytes{2} + u16(TLS1_3_VERSION));  // supported_versions
    // One X25519 key share; any 32 bytes name a point.
    extensions += extension(0x0033, withLength16(u16(0x001d) + withLength16(bytes(32, '\x09'))));
  }
  const bytes body = u16(tls13 ? TLS1_2_VERSION : version) + bytes(32, '\x5a')  // version, random
                     + bytes{0}                                                  // no session id
                     + withLength16(offered) + bytes{1, 0}                      // no compression
                     + withLength16(extensions);
  const bytes hello = bytes{0x01, 0} + u16(body.size()) + body;
  const bytes record = bytes{0x16, 0x03, 0x01} + u16(hello.size()) + hello;

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(socket, asio::buffer(record));
  unsigned char header[5];
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(header), ec);
  if (ec || header[0] != 0x16) return std::nullopt;  // an alert, or the end
  std::vector<unsigned char> answer((header[3] << 8) | header[4]);
  asio::read(socket, asio::buffer(answer), ec);
  auto at16 = [&answer](std::size_t at) { return static_cast<std::uint16_t>((answer[at] << 8) | answer[at + 1]); };
  // ServerHello: type 2, length (3), version (2), random (32), session id (1 + n), suite (2),
  // compression (1), extensions (2 + n).
  if (ec || answer.size() < 39 || answer[0] != 0x02) return std::nullopt;
  const std::size_t suiteAt = 39 + answer[38];
  if (answer.size() < suiteAt + 3) return std::nullopt;
  serverHello got{at16(4), at16(suiteAt)};
  // A TLS 1.3 server names its version in supported_versions.
  for (std::size_t at = suiteAt + 5; at + 4 <= answer.size(); at += 4 + at16(at + 2)) {
    if (at16(at) == 0x002b && at16(at + 2) == 2 && at + 6 <= answer.size()) got.version = at16(at + 4);
  }
  return got;
}

// TLS 1.2 is served only with forward-secret key exchange and AEAD ciphers, in the
// server's order of preference; TLS 1.3 as the library has it; nothing older.
TEST(httpServer, tlsServesOnlyForwardSecretAEADSuites) {
  testing::tempDirectory certs;
  std::string cert = certs.file("cert.pem"), key = certs.file("key.pem");
  ASSERT_EQ(testing::runProgram("/usr/bin/openssl",
                                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                                {}),
            0);
  httpServer server;
  addEchoRoutes(server);
  httpServerSettings settings;
  settings.useTLS = true;
  settings.tlsCert = cert;
  settings.tlsKey = key;
  runningServer running(server, settings);

  constexpr std::uint16_t aes128Sha = 0x002f, aes128Gcm = 0x009c, dheAes128Gcm = 0x009e, dheAes256Gcm = 0x009f,
                          dheChacha = 0xccaa, ecdheAes128Sha = 0xc013, ecdheAes256Sha384 = 0xc028,
                          ecdheAes128Gcm = 0xc02f, ecdheAes256Gcm = 0xc030, ecdheChacha = 0xcca8;
  struct testCase {
    const char* what;
    std::initializer_list<std::uint16_t> offered;
    std::uint16_t want;  // 0: refused
  } cases[] = {
      {"RSA key exchange, CBC", {aes128Sha}, 0},
      {"RSA key exchange", {aes128Gcm}, 0},
      {"ECDHE, CBC", {ecdheAes128Sha}, 0},
      {"ECDHE, CBC with SHA-384", {ecdheAes256Sha384}, 0},
      {"finite-field DH", {dheAes128Gcm, dheAes256Gcm, dheChacha}, 0},
      {"ECDHE AES-256-GCM", {ecdheAes256Gcm}, ecdheAes256Gcm},
      {"ECDHE ChaCha20", {ecdheChacha}, ecdheChacha},
      {"ECDHE after DHE", {dheAes128Gcm, ecdheAes256Gcm}, ecdheAes256Gcm},
      // The client's own order loses to the server's.
      {"server's order", {ecdheChacha, ecdheAes256Gcm, ecdheAes128Gcm}, ecdheAes128Gcm},
  };
  for (const auto& c : cases) {
    auto hello = helloFrom(running.port(), TLS1_2_VERSION, c.offered);
    const std::uint16_t got = hello ? hello->suite : 0;
    EXPECT_EQ(got, c.want) << c.what << ": suite 0x" << std::hex << got;
    if (hello) {
      EXPECT_EQ(hello->version, TLS1_2_VERSION) << c.what;
    }
  }
  auto tls13 = helloFrom(running.port(), TLS1_3_VERSION, {0x1301, 0x1302, 0x1303});
  ASSERT_TRUE(tls13);
  EXPECT_EQ(tls13->version, TLS1_3_VERSION);
  EXPECT_EQ(tls13->suite >> 8, 0x13);
  EXPECT_FALSE(helloFrom(running.port(), TLS1_1_VERSION, {ecdheAes128Sha, aes128Sha}));
}

TEST(httpServer, listenFailureIsReturned) {
  httpServer first;
  addEchoRoutes(first);
  runningServer running(first);
  httpServer second;
  httpServerSettings settings;
  settings.bindAddr = "127.0.0.1:" + std::to_string(running.port());
  // Called directly, without runningServer, because a failed listen makes run return on this
  // thread at once.
  status served = second.run(settings);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.err().message(), "listen tcp " + settings.bindAddr + ": bind: address already in use");

  // An address without a port is reported as such, with the text as it was given. The same server
  // object is used again, so a failed run does not prevent another call.
  settings.bindAddr = "127.0.0.1";
  served = second.run(settings);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.err().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace tesslin
