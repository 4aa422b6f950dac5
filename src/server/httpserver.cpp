#include "server/httpserver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/netaddress.h"
#include "base/percent.h"
#include "base/plaintext.h"
#include "server/detail/connectionlimiter.h"
#include "server/detail/httpserver.h"

namespace tesslin {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Version, keep-alive, a default content type for a body without one, the
// Content-Length (none for 204), and no body bytes for HEAD.
void finishResponse(httpResponse& response, const httpRequest& request, bool keepAlive) {
  response.version(request.version() == 10 ? 10 : 11);
  if (!response.body().empty() && response.find(http::field::content_type) == response.end()) {
    response.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  response.keep_alive(keepAlive);
  response.prepare_payload();
  if (request.method() == http::verb::head) {
    auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  // An answer without content has no Content-Length either (RFC 9110, 8.6).
  if (response.result() == http::status::no_content) response.erase(http::field::content_length);
}

}  // namespace

std::string routePath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) {
    auto parsed = boost::urls::parse_absolute_uri(target);
    if (!parsed) return std::string(path);
    path = parsed->encoded_path();
  }
  // A malformed escape leaves the path as it came.
  return decodePercentEscapes(path, plusSign::literal).value_or(std::string(path));
}

namespace {

// An error of the HTTP parser (a malformed request), as opposed to one of the connection.
bool isParseError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

// Writing an answer on a taken stream (refusals of the WebSocket endpoint).
constexpr auto answerWriteTimeout = std::chrono::seconds(10);

plainStream& tcpLayer(plainStream& stream) { return stream; }
plainStream& tcpLayer(tlsStream& stream) { return stream.next_layer(); }

asio::awaitable<void> closeStream(plainStream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> closeStream(tlsStream& stream) {
  error_code ignored;
  stream.next_layer().expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
  stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// A connection from the reserve gets this long at most for its TLS handshake and request.
constexpr std::chrono::milliseconds reserveRequestTimeout = std::chrono::seconds(2);

}  // namespace

asio::awaitable<error_code> writeResponse(connectionStream& stream, const httpRequest& request,
                                          httpResponse response) {
  finishResponse(response, request, request.keep_alive());
  error_code ec;
  // Named, not a temporary: GCC 12 can destroy a temporary twice when its full
  // expression holds a co_await.
  auto write = [&](auto& s) -> asio::awaitable<void> {
    // A client that does not read the answer must not hold the connection.
    tcpLayer(s).expires_after(answerWriteTimeout);
    co_await http::async_write(s, response, asio::redirect_error(asio::use_awaitable, ec));
    tcpLayer(s).expires_never();
  };
  co_await std::visit(write, stream);
  co_return ec;
}

// The request loop of one connection, on the connection's strand.
struct connectionRunner {
  httpServer& server;
  const httpServerSettings& settings;
  std::string peerAddress;
  bool tls;
  connectionLimiter::ticket& place;
  // Admitted over the total cap: one short request, answered only on alwaysServedPath.
  bool reserved = false;
  std::chrono::milliseconds requestTimeout = settings.headerTimeout;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      error_code ec;
      if (!first && !place.startWaiting()) co_return;
      if (!first && buffer.size() == 0) {
        // Idle between kept-alive requests: wait for the next request's first bytes.
        tcpLayer(stream).expires_after(settings.idleTimeout);
        size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(n);
      }
      // One deadline for the whole request, header and body.
      tcpLayer(stream).expires_after(requestTimeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(settings.headerLimit);
      parser.body_limit(settings.bodyLimit);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::header_limit) {
        serviceMetrics::count(metrics().limitRefusals, limitKind::headerSize);
        co_await refuse(stream, http::status::request_header_fields_too_large,
                        "431 Request Header Fields Too Large");
        co_return;
      }
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
        co_return;
      }
      if (ec == http::error::body_limit) {
        serviceMetrics::count(metrics().limitRefusals, limitKind::bodySize);
        co_await refuse(stream, http::status::payload_too_large, "413 Request Entity Too Large");
        co_return;
      }
      if (ec && isParseError(ec)) {
        co_await refuse(stream, http::status::bad_request, "400 Bad Request");
        co_return;
      }
      if (ec) co_return;
      // The header is here: from now on this connection keeps its place.
      if (!place.stopWaiting()) co_return;
      if (!parser.is_done()) {
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          serviceMetrics::count(metrics().limitRefusals, limitKind::bodySize);
          co_await refuse(stream, http::status::payload_too_large, "413 Request Entity Too Large");
          co_return;
        }
        if (ec) co_return;
      }
      httpRequest request = parser.release();

      std::string path = routePath(request.target());
      auto found = server.routes_.find(path);
      if (reserved && path != settings.alwaysServedPath) {
        co_await refuse(stream, http::status::service_unavailable, "503 Service Unavailable: too many connections");
        co_return;
      }
      if (found != server.routes_.end() && found->second.stream) {
        // The route sets its own time limits.
        tcpLayer(stream).expires_never();
        // The request buffer is not needed past the request, and would stay with the
        // WebSocket for its whole life.
        buffer = beast::flat_buffer();
        co_await handOver(std::move(stream), std::move(request), found->second.stream);
        co_return;
      }
      const plainRouteHandler& handler =
          found != server.routes_.end() ? found->second.plain : server.other_;
      httpResponse response = handler ? handler(incomingRequest{request, peerAddress, tls})
                                      : plainTextResponse(http::status::not_found, "404 page not found\n");
      // A connection from the reserve serves one answer only, and so does every
      // connection once the process no longer accepts new ones.
      bool keepAlive = request.keep_alive() && !reserved && !server.acceptingStopped();
      finishResponse(response, request, keepAlive);
      tcpLayer(stream).expires_after(settings.writeTimeout);
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (!keepAlive) {
        co_await closeStream(stream);
        co_return;
      }
    }
  }

  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, http::status status, std::string_view body) {
    httpResponse response = plainTextResponse(status, std::string(body) + "\n");
    response.keep_alive(false);
    response.prepare_payload();
    tcpLayer(stream).expires_after(settings.writeTimeout);
    error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await closeStream(stream);
  }

  template <class Stream>
  asio::awaitable<void> handOver(Stream&& stream, httpRequest request, const streamRouteHandler& handler) {
    auto context = std::make_shared<oneShotSignal>();
    takenStream taken{std::move(request), peerAddress, connectionStream(std::move(stream)), context};
    // The signal fires when the handler ends, however it ends.
    struct fireOnExit {
      std::shared_ptr<oneShotSignal> context;
      ~fireOnExit() { context->fire(); }
    } guard{context};
    co_await handler(std::move(taken));
  }
};

std::size_t connectionsCarriedByDescriptorLimit(std::size_t otherDescriptors) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const rlim_t margin = 64 + static_cast<rlim_t>(otherDescriptors);
  if (limit.rlim_cur <= margin + 48) return 16;
  return static_cast<std::size_t>((limit.rlim_cur - margin) / descriptorsPerAttachedSession);
}

void httpServer::handle(std::string path, plainRouteHandler handler) {
  routes_[std::move(path)] = route{std::move(handler), {}};
}

void httpServer::handleStream(std::string path, streamRouteHandler handler) {
  routes_[std::move(path)] = route{{}, std::move(handler)};
}

void httpServer::handleOther(plainRouteHandler handler) { other_ = std::move(handler); }

namespace {

constexpr int sendBufferBytes = 256 * 1024;

asio::awaitable<void> serveConnection(httpServer& server, const httpServerSettings& settings,
                                      std::shared_ptr<asio::ssl::context> tlsContext, tcp::socket socket,
                                      connectionLimiter::ticket ticket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // A bounded send buffer: the kernel wakes a blocked writer after a much smaller part
  // of it has drained, so a browser that reads slowly but steadily keeps the writes
  // moving within their time limit instead of looking like one that stopped reading.
  socket.set_option(asio::socket_base::send_buffer_size(sendBufferBytes), ec);
  auto peer = socket.remote_endpoint(ec);
  connectionRunner runner{server, settings, ec ? std::string() : endpointText(peer), tlsContext != nullptr, ticket};
  if (ticket.kind() == connectionLimiter::admission::reserve) {
    runner.reserved = true;
    runner.requestTimeout = std::min(settings.headerTimeout, reserveRequestTimeout);
  }
  // While the stream exists, the limiter can end this connection (on this strand).
  struct evictable {
    evictionTarget& target;
    evictable(evictionTarget& t, plainStream& tcp) : target(t) { target.tcp = &tcp; }
    ~evictable() { target.tcp = nullptr; }
    evictable(const evictable&) = delete;
    evictable& operator=(const evictable&) = delete;
  };
  if (!tlsContext) {
    plainStream stream(std::move(socket));
    evictable bound(ticket.target(), stream);
    if (ticket.target().evicted) co_return;
    co_await runner.serve(stream);
    co_return;
  }
  tlsStream stream(std::move(socket), *tlsContext);
  evictable bound(ticket.target(), stream.next_layer());
  if (ticket.target().evicted) co_return;
  stream.next_layer().expires_after(runner.requestTimeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await runner.serve(stream);
}

asio::awaitable<void> acceptConnections(httpServer& server, const httpServerSettings& settings,
                                        std::shared_ptr<asio::ssl::context> tlsContext, tcp::acceptor& acceptor,
                                        connectionLimiter& limiter, std::vector<asio::any_io_executor> loops) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // Each connection lives on one event loop, chosen in turn, and so does the SSH session
  // it opens: one session's relay stays on one thread, and threads do not wake each other
  // for it. Work a connection hands to itself (a strand it wakes, a channel it fills) is
  // a continuation of the running handler: it stays on the thread's own queue.
  std::vector<asio::any_io_executor> connectionBases;
  for (const auto& loop : loops) connectionBases.push_back(asio::prefer(loop, asio::execution::relationship.continuation));
  std::size_t nextLoop = 0;
  for (;;) {
    error_code ec;
    const auto& base = connectionBases[nextLoop++ % connectionBases.size()];
    tcp::socket socket =
        co_await acceptor.async_accept(asio::make_strand(base), asio::redirect_error(asio::use_awaitable, ec));
    if (server.acceptingStopped()) co_return;
    if (ec) {
      // Out of descriptors (EMFILE, ENFILE) and the like: the waiting connection stays
      // queued, so accepting again at once would only spin. Back off a little.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    connectionLimiter::ticket ticket = limiter.admit(peer.address(), socket.get_executor());
    if (ticket.kind() == connectionLimiter::admission::refused) {
      // Over its address's cap, or over the total with the reserve in use: closed unread.
      socket.close(ec);
      continue;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serveConnection(server, settings, tlsContext, std::move(socket), std::move(ticket)),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       logService(std::string("connection failed: ") + e.what());
                     } catch (...) {
                       logService("connection failed: unknown exception");
                     }
                   });
  }
}

constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

result<std::shared_ptr<asio::ssl::context>> loadTLSContext(const httpServerSettings& settings) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  // TLS 1.2: forward-secret key exchange and AEAD ciphers only (no RSA key exchange,
  // no CBC), chosen in our order, and no renegotiation. TLS 1.3 keeps its own suites.
  if (SSL_CTX_set_cipher_list(native, tls12Ciphers) != 1) return error("tls: no usable cipher suite");
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  error_code ec;
  context->use_certificate_chain_file(settings.tlsCert, ec);
  if (ec) return error("tls: loading certificate " + settings.tlsCert + ": " + errorText(ec));
  context->use_private_key_file(settings.tlsKey, asio::ssl::context::pem, ec);
  if (ec) return error("tls: loading private key " + settings.tlsKey + ": " + errorText(ec));
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return error("tls: private key does not match public key");
  }
  return context;
}

result<tcp::endpoint> resolveBindAddr(asio::io_context& context, const std::string& addr) {
  auto parts = splitHostPort(addr);
  if (!parts) return parts.err();
  auto& [host, port] = *parts;
  error_code ec;
  tcp::resolver resolver(context);
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  auto results = host.empty() ? resolver.resolve(tcp::v6(), "", port, flags, ec)
                              : resolver.resolve(host, port, flags, ec);
  if (ec && host.empty()) results = resolver.resolve(tcp::v4(), "", port, flags, ec);
  if (ec) return error("lookup " + addr + ": " + errorText(ec));
  if (results.empty()) return error("lookup " + addr + ": no address");
  // Prefer IPv4 when a name resolves to both, as a listener on a name usually means.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

// Takes over a listening TCP socket made elsewhere: it must be a stream socket that listens.
status adoptListener(tcp::acceptor& acceptor, int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    ::close(fd);
    return error("inherited descriptor " + std::to_string(fd) + " is not a listening socket");
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    ::close(fd);
    return error("inherited descriptor " + std::to_string(fd) + " is not a TCP socket");
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  error_code ec;
  acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return error("inherited listener: " + errorText(ec));
  }
  return {};
}

}  // namespace

// A stream route for a connection handed over by another process, which read its request.
asio::awaitable<void> serveTakenRequest(httpServer& server, tcp::socket socket, std::string peerAddress,
                                        httpRequest request) {
  auto found = server.routes_.find(routePath(request.target()));
  if (found == server.routes_.end() || !found->second.stream) co_return;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto context = std::make_shared<oneShotSignal>();
  takenStream taken{std::move(request), std::move(peerAddress), connectionStream(plainStream(std::move(socket))),
                    context};
  struct fireOnExit {
    std::shared_ptr<oneShotSignal> context;
    ~fireOnExit() { context->fire(); }
  } guard{context};
  co_await found->second.stream(std::move(taken));
}

namespace {

// An event loop whose pending handlers can be destroyed ahead of the loop itself.
class eventLoop : public asio::io_context {
 public:
  eventLoop() : asio::io_context(1) {}
  using asio::execution_context::shutdown;
};

}  // namespace

// The event loops and everything their handlers refer to. Kept by the server after run()
// returns: stop() leaves handlers pending on every loop, and other threads may still hold
// objects bound to them (the stop's thread its sessions and the callbacks it is running,
// the registry's thread a session it closes), which they release or use a moment later.
struct httpServer::eventLoops {
  eventLoops(const httpServerSettings& s, unsigned count)
      : settings(s),
        limiter(s.maxConnections, s.maxConnectionsPerAddress, s.reserveConnections, s.uncappedPeer) {
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<eventLoop>());
  }
  eventLoops(const eventLoops&) = delete;
  eventLoops& operator=(const eventLoops&) = delete;

  ~eventLoops() {
    // Every loop's pending handlers (left by stop()) go before any loop does: a handler of
    // one loop may hold objects bound to another, such as a browser's attachment to a
    // session that a connection on another loop opened.
    for (auto& loop : loops) loop->shutdown();
  }

  const httpServerSettings settings;
  // The connections' coroutines hold their places in it until they are destroyed.
  connectionLimiter limiter;
  std::vector<std::unique_ptr<eventLoop>> loops;
  std::optional<tcp::acceptor> acceptor;
};

httpServer::httpServer() = default;

httpServer::~httpServer() = default;

status httpServer::run(const httpServerSettings& runSettings,
                       std::function<void(const tcp::endpoint&)> onListening) {
  // One event loop per thread, each run by its own thread alone: a connection and its
  // SSH session stay on the loop they were given, so their hand-offs wake no other
  // thread. The first loop also accepts.
  const unsigned threads =
      runSettings.threads != 0 ? runSettings.threads : std::max(1u, std::thread::hardware_concurrency());
  loops_ = std::make_unique<eventLoops>(runSettings, threads);
  const httpServerSettings& settings = loops_->settings;
  auto& loops = loops_->loops;
  asio::io_context& context = *loops.front();
  std::shared_ptr<asio::ssl::context> tlsContext;
  if (settings.useTLS) {
    auto loaded = loadTLSContext(settings);
    if (!loaded) return loaded.err();
    tlsContext = *loaded;
  }

  // The acceptor lives on the first loop, which one thread runs alone: a hand-off posts
  // its close there, between two of the accept loop's steps.
  tcp::acceptor& acceptor = loops_->acceptor.emplace(context);
  error_code ec;
  if (settings.inheritedListener >= 0) {
    auto adopted = adoptListener(acceptor, settings.inheritedListener);
    if (!adopted) return error("listen tcp " + settings.bindAddr + ": " + adopted.err().message());
    if (settings.prepareContext) {
      for (auto& loop : loops) settings.prepareContext(*loop, loops.size());
    }
  } else {
    auto endpoint = resolveBindAddr(context, settings.bindAddr);
    if (!endpoint) return error("listen tcp " + settings.bindAddr + ": " + endpoint.err().message());
    if (settings.prepareContext) {
      for (auto& loop : loops) settings.prepareContext(*loop, loops.size());
    }
    auto fail = [&](std::string_view step) {
      return error("listen tcp " + settings.bindAddr + ": " + std::string(step) + ": " + errorText(ec));
    };
    if (acceptor.open(endpoint->protocol(), ec); ec) return fail("socket");
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (acceptor.bind(*endpoint, ec); ec) return fail("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  }
  if (onListening) onListening(acceptor.local_endpoint(ec));

  // The loops serve until stop(), also after the listener has gone: a stop in progress,
  // or a drain whose connections come in handed over by another process.
  using workGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<workGuard> keepServing;
  std::vector<asio::any_io_executor> executors;
  for (auto& loop : loops) {
    executors.emplace_back(loop->get_executor());
    keepServing.emplace_back(loop->get_executor());
  }
  asio::co_spawn(context,
                 acceptConnections(*this, settings, tlsContext, acceptor, loops_->limiter, std::move(executors)),
                 asio::detached);
  {
    std::lock_guard lock(stopMutex_);
    for (auto& loop : loops) {
      if (stopRequested_) loop->stop();
      running_.push_back(loop.get());
    }
    listening_ = acceptor.native_handle();
    if (acceptingStopped_) ::shutdown(listening_, SHUT_RDWR);
    closeListener_ = [&acceptor, &context] {
      asio::post(context, [&acceptor] {
        error_code ignored;
        acceptor.close(ignored);
      });
    };
  }
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < loops.size(); ++i) workers.emplace_back([loop = loops[i].get()] { loop->run(); });
  context.run();
  // stop() has stopped every loop.
  for (auto& worker : workers) worker.join();
  {
    std::lock_guard lock(stopMutex_);
    running_.clear();
    listening_ = -1;
    closeListener_ = nullptr;
  }
  acceptor.close(ec);
  return error("server stopped");
}

int httpServer::listeningDescriptor() {
  std::lock_guard lock(stopMutex_);
  return listening_;
}

void httpServer::handOffListener() {
  std::lock_guard lock(stopMutex_);
  acceptingStopped_ = true;
  // The socket is shared with the successor now: shutdown() would end its listening
  // too. Closing this process's descriptor leaves the successor's as it is.
  listening_ = -1;
  if (closeListener_) closeListener_();
}

bool httpServer::serveHandedConnection(int fd, std::string peerAddress, httpRequest request) {
  std::lock_guard lock(stopMutex_);
  if (running_.empty()) {
    ::close(fd);
    return false;
  }
  // Handed connections take the loops in turn, as accepted ones do.
  auto strand = asio::make_strand(running_[handedOver_++ % running_.size()]->get_executor());
  asio::post(strand, [this, fd, strand, peerAddress = std::move(peerAddress), request = std::move(request)]() mutable {
    tcp::socket socket(strand);
    error_code ec;
    // The descriptor may be a TCP connection or one end of a local socket pair (a relay
    // in front of TLS); a stream socket either way, which is all the stream needs.
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    asio::co_spawn(strand, serveTakenRequest(*this, std::move(socket), std::move(peerAddress), std::move(request)),
                   [](std::exception_ptr failure) {
                     if (failure) logService("handed connection failed");
                   });
  });
  return true;
}

void httpServer::stopAccepting() {
  std::lock_guard lock(stopMutex_);
  acceptingStopped_ = true;
  // Shutting a listening socket down ends its listening state (connections are refused)
  // and wakes the accept in progress, which then sees the flag; the socket itself is
  // closed by run() as usual.
  if (listening_ >= 0) ::shutdown(listening_, SHUT_RDWR);
}

void httpServer::stop() {
  std::lock_guard lock(stopMutex_);
  stopRequested_ = true;
  for (auto* loop : running_) loop->stop();
}

}  // namespace tesslin
