#include "app/metricsserver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/netaddress.h"
#include "session/registry.h"

namespace tesslin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct metricsServer::state {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  metricsSource source;
  std::thread thread;
  // Connections being answered; only the listener's own thread touches it.
  std::size_t open = 0;
};

namespace {

// Answers one request; the connection was counted in `open` when it was accepted.
asio::awaitable<void> answer(tcp::socket socket, metricsServer::state* s) {
  struct uncountOnExit {
    std::size_t& open;
    ~uncountOnExit() { --open; }
  } uncount{s->open};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(5));
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  request = parser.release();
  http::response<http::string_body> response;
  response.version(request.version() == 10 ? 10 : 11);
  response.keep_alive(false);
  std::string_view target(request.target().data(), request.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "404 page not found\n";
  } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "method not allowed\n";
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = s->source();
  }
  response.prepare_payload();
  if (request.method() == http::verb::head) {
    auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The state outlives both coroutines: the destructor stops and joins the thread, and
// the io_context then destroys what is still pending.
asio::awaitable<void> acceptLoop(metricsServer::state* s) {
  asio::steady_timer pause(s->context);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors (EMFILE, ENFILE) and the like: the waiting connection stays
      // queued, so accepting again at once would only spin. Back off a little.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (s->open >= metricsServer::maxConnections) {
      socket.close(ec);
      continue;
    }
    ++s->open;
    asio::co_spawn(s->context, answer(std::move(socket), s), asio::detached);
  }
}

}  // namespace

result<std::unique_ptr<metricsServer>> metricsServer::start(const std::string& bindAddr, metricsSource source,
                                                            int inheritedListener) {
  auto s = std::make_unique<state>();
  s->source = std::move(source);
  if (inheritedListener >= 0) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    boost::system::error_code ec;
    if (::getsockname(inheritedListener, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
      ::close(inheritedListener);
      return error("metrics: inherited descriptor is not a TCP socket");
    }
    ::fcntl(inheritedListener, F_SETFD, FD_CLOEXEC);
    s->acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), inheritedListener, ec);
    if (ec) {
      ::close(inheritedListener);
      return error("metrics: inherited listener: " + ec.message());
    }
    asio::co_spawn(s->context, acceptLoop(s.get()), asio::detached);
    s->thread = std::thread([raw = s.get()] { raw->context.run(); });
    return std::unique_ptr<metricsServer>(new metricsServer(std::move(s)));
  }
  auto split = splitHostPort(bindAddr);
  if (!split) return error("metrics " + split.err().message());
  const std::string& host = split->host;
  boost::system::error_code ec;
  tcp::resolver resolver(s->context);
  // No host means loopback: the figures need no token, so listening on every interface
  // must be asked for by name (0.0.0.0 or ::).
  auto results = resolver.resolve(host.empty() ? "127.0.0.1" : host, split->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return error("metrics address " + bindAddr + ": " + (ec ? ec.message() : "no address"));
  tcp::endpoint endpoint = results.begin()->endpoint();
  auto fail = [&](std::string_view step) { return error("listen tcp " + bindAddr + ": " + std::string(step) + ": " + ec.message()); };
  if (s->acceptor.open(endpoint.protocol(), ec); ec) return fail("socket");
  s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (s->acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (s->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  asio::co_spawn(s->context, acceptLoop(s.get()), asio::detached);
  s->thread = std::thread([raw = s.get()] { raw->context.run(); });
  return std::unique_ptr<metricsServer>(new metricsServer(std::move(s)));
}

metricsServer::metricsServer(std::unique_ptr<state> s) : state_(std::move(s)) {}

metricsServer::~metricsServer() {
  // Stop comes before join: the pending accept would otherwise keep run, and so the join, from
  // ever finishing.
  state_->context.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int metricsServer::listeningDescriptor() const { return const_cast<tcp::acceptor&>(state_->acceptor).native_handle(); }

tcp::endpoint metricsServer::endpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

std::string serviceMetricsText() {
  metricsExtras extras;
  extras.liveSessions = static_cast<std::int64_t>(processTerminalSessions()->size());
  return renderMetrics(metrics(), extras);
}

}  // namespace tesslin
