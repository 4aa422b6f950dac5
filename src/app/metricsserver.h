#pragma once
// The optional metrics listener: GET /metrics in the Prometheus text format, on an
// address of its own (TESSLIN_METRICS_BIND), apart from the terminal routes.
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/metrics.h"

namespace tesslin {

// The scrape's body: the service's figures and what `extras` adds at scrape time.
using metricsSource = std::function<std::string()>;

// Serves /metrics on its own thread and io_context, one short request per connection
// (no keep-alive), so that a scrape never waits for the terminal traffic and the
// terminal traffic never waits for a scrape. Other paths get 404, other methods 405.
// At most maxConnections are open at once: a scraper needs one, and whoever can reach
// the address must not take the descriptors the terminal routes need. Connections
// beyond are closed as soon as they are accepted.
class metricsServer {
 public:
  static constexpr std::size_t maxConnections = 8;
  // The descriptors it holds at most: its connections, its listener and its event loop's.
  static constexpr std::size_t descriptorsAtMost = maxConnections + 4;

  // Binds and listens on `bindAddr` (host:port; an empty host is the loopback address
  // 127.0.0.1, never every interface) and starts serving; the error of the address, the
  // bind or the listen otherwise.
  // With `inheritedListener` (a listening socket of the process this one takes over
  // from) it serves that socket instead of binding.
  static result<std::unique_ptr<metricsServer>> start(const std::string& bindAddr, metricsSource source,
                                                      int inheritedListener = -1);
  ~metricsServer();

  // The address it listens on (tests bind port 0).
  boost::asio::ip::tcp::endpoint endpoint() const;
  // The listening socket, for a successor to inherit.
  int listeningDescriptor() const;

  struct state;

 private:
  explicit metricsServer(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

// The service's scrape: renderMetrics of metrics() with the process registry's live
// sessions.
std::string serviceMetricsText();

}  // namespace tesslin
