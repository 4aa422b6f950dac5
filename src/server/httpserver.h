#pragma once
// The HTTP and HTTPS front: one event loop (an io_context) per thread, each connection
// a coroutine on its own strand of one of them, routes matched on the exact path.
//
// Two kinds of route:
//  - a plain route computes the whole answer from the request (`plainRouteHandler`);
//  - a stream route takes the connection over after the request header and body
//    have been read (`streamRouteHandler`, used by the WebSocket endpoint). It owns
//    the stream from then on: it may answer with plain HTTP (`writeResponse`) or
//    run a WebSocket on it (boost::beast::websocket::stream<plainStream> or
//    <tlsStream>, constructed from the moved stream), for as long as it likes.
//
// Plain route example:
//   server.handle("/healthz", [](const incomingRequest& in) { ... return response; });
// Stream route example (TLS and plain alike through std::visit):
//   server.handleStream("/ws", [config](takenStream taken) -> awaitable<void> {
//     co_await std::visit([&](auto& stream) -> awaitable<void> {
//       boost::beast::websocket::stream<std::decay_t<decltype(stream)>> ws(std::move(stream));
//       co_await ws.async_accept(taken.request, use_awaitable); ...
//     }, taken.stream);
//   });
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "session/signal.h"

namespace tesslin {

namespace http = boost::beast::http;

// A request as read by the server: method(), target(), version(), headers
// (request[field] is the first value; request.equal_range(field) gives every
// value, e.g. of Sec-WebSocket-Key), and the body.
using httpRequest = http::request<http::string_body>;
using httpResponse = http::response<http::string_body>;

// The connection's stream; its executor is the connection's own strand.
using plainStream = boost::beast::tcp_stream;
using tlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;  // handshake already done
using connectionStream = std::variant<plainStream, tlsStream>;

// What a plain route sees.
struct incomingRequest {
  const httpRequest& request;
  std::string peerAddress;  // "ip:port" or "[ipv6]:port" of the TCP peer
  bool tls = false;
};

// What a stream route receives: the request, the peer and the connection itself.
struct takenStream {
  httpRequest request;
  std::string peerAddress;  // "ip:port" or "[ipv6]:port" of the TCP peer
  connectionStream stream;  // no time limit set; the handler sets its own
  // The request's cancellation signal ("request context"). The server fires it when the
  // route handler ends, on every path, thrown exceptions included; anyone may fire it
  // earlier (a stream route does when the service stops).
  std::shared_ptr<oneShotSignal> context;
};

// Computes the whole answer. Runs on the connection's strand: must not block and
// should not throw (an exception ends the connection and is logged).
using plainRouteHandler = std::function<httpResponse(const incomingRequest&)>;
// Owns the connection until its awaitable completes; the connection then closes.
using streamRouteHandler = std::function<boost::asio::awaitable<void>(takenStream)>;

struct httpServerSettings {
  std::string bindAddr;  // host:port; an empty host listens on every address
  bool useTLS = false;
  std::string tlsCert;  // PEM certificate chain file
  std::string tlsKey;   // PEM private key file
  // Reading a whole request, header and body (and the TLS handshake): one deadline.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);  // between kept-alive requests
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);  // writing one answer
  std::uint32_t headerLimit = 16 * 1024;                              // bytes of a request header
  // No route takes a body: a small one is read and ignored, a larger one refused (413).
  std::uint64_t bodyLimit = 4 * 1024;
  unsigned threads = 0;  // 0: one per core

  // Open connections (WebSockets included) in total and per client address (the TCP
  // peer). The total is lowered further when the descriptor limit could not carry it.
  // A client address over its cap has its new connections closed at once; over the
  // total, a few connections more (`reserveConnections`) are read briefly so that
  // `alwaysServedPath` still answers, and everything else there gets a 503.
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerAddress = 256;  // 0: no cap per address
  std::size_t reserveConnections = 16;
  std::string alwaysServedPath = "/healthz";
  // Peers without a cap of their own (reverse proxies, behind which every client
  // shares one address); they count towards the total only.
  std::function<bool(const boost::asio::ip::address&)> uncappedPeer;
  // Runs once on each event loop (an io_context run by one thread; `loops` of them)
  // after the address resolved and before anything is served.
  std::function<void(boost::asio::io_context& loop, std::size_t loops)> prepareContext;
  // A listening socket made by another process (the one this process takes over from):
  // served instead of binding bindAddr, and owned by the server from then on. -1: none.
  int inheritedListener = -1;
};

// What one browser attached to its session holds: its own socket, the SSH connection's
// socket and the SSH library's duplicate of it.
inline constexpr std::size_t descriptorsPerAttachedSession = 3;

// The open connections the descriptor limit can carry: the descriptors the process may
// open, less a margin for files and listeners and less `otherDescriptors` (what another
// listener of the process may hold), shared out at descriptorsPerAttachedSession each.
// SIZE_MAX without a limit.
std::size_t connectionsCarriedByDescriptorLimit(std::size_t otherDescriptors = 0);

// The path a request target routes on: its path, percent-decoded (origin form or
// absolute form; a malformed escape leaves the path as it came).
std::string routePath(std::string_view target);

class httpServer {
 public:
  httpServer();
  // Destroys the event loops: first every loop's pending handlers, then the loops.
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Routes on the exact path (the target's path, percent-decoded), any method.
  void handle(std::string path, plainRouteHandler handler);
  void handleStream(std::string path, streamRouteHandler handler);
  // Every path without a route of its own.
  void handleOther(plainRouteHandler handler);

  // Opens the listening socket and serves until stop() or the process ends. Returns
  // the error of listening or of loading the certificate and key, or after stop();
  // `onListening` runs once the socket listens (tests use it to learn the port). Serves
  // once: the event loops stay, stopped, until the server is destroyed, so that whatever
  // other threads still hold of a connection (a session, a signal's callback) may be
  // released after run() has returned.
  status run(const httpServerSettings& settings,
             std::function<void(const boost::asio::ip::tcp::endpoint&)> onListening = {});

  // Makes run() return. Any thread.
  void stop();

  // Closes the listening socket: new connections are refused at once, those already
  // open go on. Any thread.
  void stopAccepting();
  bool acceptingStopped() const { return acceptingStopped_.load(); }

  // The listening socket while run() serves (for a successor to inherit), else -1.
  int listeningDescriptor();
  // Stops accepting without touching the socket itself, which another process accepts
  // on from now on: only this process's descriptor is closed. Connections already open
  // go on, kept-alive ones close after their next answer. Any thread.
  void handOffListener();

  // Serves a connection that another process accepted and read the request of: the
  // stream route of the request's path takes it over as if it had been read here (no
  // route: the connection is closed). Takes `fd` (closed on every path). False when the
  // server is not running. Any thread.
  bool serveHandedConnection(int fd, std::string peerAddress, httpRequest request);

 private:
  struct route {
    plainRouteHandler plain;
    streamRouteHandler stream;
  };
  friend struct connectionRunner;
  friend boost::asio::awaitable<void> serveTakenRequest(httpServer&, boost::asio::ip::tcp::socket, std::string,
                                                        httpRequest);
  struct eventLoops;
  std::unique_ptr<eventLoops> loops_;  // made by run(), kept until the server goes
  std::map<std::string, route, std::less<>> routes_;
  plainRouteHandler other_;
  std::mutex stopMutex_;
  std::vector<boost::asio::io_context*> running_;  // the event loops while run() serves
  bool stopRequested_ = false;
  int listening_ = -1;                        // the listening socket while run() serves
  std::function<void()> closeListener_;       // closes it on the acceptor's loop
  std::size_t handedOver_ = 0;                // connections handed over by another process
  std::atomic<bool> acceptingStopped_{false};
};

}  // namespace tesslin
