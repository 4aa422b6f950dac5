#include "app/service.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "app/detail/service.h"
#include "app/memorytuning.h"
#include "app/metricsserver.h"
#include "app/shutdown.h"
#include "app/threadcount.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/netaddress.h"
#include "knownhosts/storefile.h"
#include "server/clientaddr.h"
#include "session/registry.h"
#include "server/page.h"
#include "server/wshandler.h"

namespace tesslin {

httpResponse handleHealth(const incomingRequest&) {
  httpResponse response{http::status::ok, 11};
  response.set(http::field::cache_control, "no-store");
  response.body() = "ok";
  return response;
}

void registerRoutes(httpServer& server, const appConfig& config) {
  // One read-only copy for every request of both handlers.
  auto shared = std::make_shared<const appConfig>(config);
  // The WebSocket endpoint takes the connection over.
  server.handleStream("/ws", [shared](takenStream taken) { return handleWS(std::move(taken), shared); });
  server.handle("/healthz", handleHealth);
  server.handleOther([shared](const incomingRequest& in) { return handleIndex(in, *shared); });
}

httpServerSettings serverSettings(const appConfig& config) {
  httpServerSettings settings;
  settings.bindAddr = config.BindAddr;
  settings.useTLS = config.UseTLS;
  settings.tlsCert = config.TLSCert;
  settings.tlsKey = config.TLSKey;
  settings.headerTimeout = std::chrono::seconds(5);
  settings.idleTimeout = std::chrono::seconds(60);
  // The metrics listener's descriptors come out of the same limit.
  settings.maxConnections = std::min(
      config.MaxConnections,
      connectionsCarriedByDescriptorLimit(config.MetricsBind.empty() ? 0 : metricsServer::descriptorsAtMost));
  settings.maxConnectionsPerAddress = config.MaxConnectionsPerIP;
  // Behind a reverse proxy every client arrives from the proxy's address: the trusted
  // proxies are held to the total only, or the cap per address would be one for all.
  settings.uncappedPeer = [proxies = config.TrustedProxies](const boost::asio::ip::address& peer) {
    return isTrustedProxyAddr(peer.to_string(), proxies);
  };
  return settings;
}

bool keepSecretsOutOfCoreDumps(bool allowCoreDumps) {
  // One switch for the whole process rather than MADV_DONTDUMP on chosen buffers: a
  // password also passes through memory we do not allocate (the WebSocket and JSON
  // libraries' buffers, libssh's packets, the allocator's freed blocks), which no list of
  // marked buffers covers.
  if (allowCoreDumps) return true;
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

shutdownSteps serviceShutdownSteps(httpServer& server, const std::string& knownHostsFilePath) {
  shutdownSteps steps;
  steps.stopAccepting = [&server] { server.stopAccepting(); };
  steps.closeSessions = [] { return processTerminalSessions()->closeAllTerminalSessions(restartingNotice); };
  steps.browsersDetached = [] { return metrics().attachedBrowsers.load() == 0; };
  steps.endWebSockets = [] { webSocketsStopping().fire(); };
  steps.connectionsClosed = [] {
    return metrics().websocketsOpen.load() == 0 && metrics().sshConnectionsOpen.load() == 0;
  };
  steps.holdHostKeyStore = [knownHostsFilePath] {
    // Every accepted key was saved (and synced) before it was accepted; what remains is
    // a save in progress. Holding the store waits for it and lets no check begin another.
    knownHostsFile::at(knownHostsFilePath).holdUntilExit();
  };
  return steps;
}

std::optional<std::string> raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return std::nullopt;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "cannot raise the descriptor limit from " + std::to_string(before) + ": " + std::strerror(errno);
  }
  const std::string raised = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  return "descriptor limit raised from " + std::to_string(before) + " to " + raised;
}

void runService() {
  std::string panelRoot = loadPanelEnvironment();
  auto config = buildAppConfig(std::move(panelRoot));
  if (!config) logFatal(config.err().message());
  if (!keepSecretsOutOfCoreDumps(config->CoreDumps)) logService("cannot turn off core dumps: passwords may end up in one");

  // Each attached browser holds descriptors of its own and of its SSH session: the soft
  // limit a service manager or shell leaves (often 1024) would cap the sessions far below
  // what the machine carries.
  if (auto raised = raiseDescriptorLimit()) logService(*raised);
  httpServer server;
  registerRoutes(server, *config);
  httpServerSettings settings = serverSettings(*config);
  const eventLoopThreads threads = chooseEventLoopThreads(config->Threads);
  settings.threads = threads.count;
  logService(std::to_string(threads.count) + (threads.count == 1 ? " event-loop thread (" : " event-loop threads (") +
             threads.reason + ")");
  tuneServiceMemory(settings, *processTerminalSessions());
  if (settings.maxConnections < config->MaxConnections) {
    logService("connection limit lowered to " + std::to_string(settings.maxConnections) +
               " by the descriptor limit");
  }
  std::unique_ptr<metricsServer> metricsListener;
  if (!config->MetricsBind.empty()) {
    auto started = metricsServer::start(config->MetricsBind, serviceMetricsText);
    if (!started) logFatal("metrics listener failed: " + started.err().message());
    metricsListener = std::move(*started);
    logService("metrics on http://" + endpointText(metricsListener->endpoint()) + "/metrics");
  }
  signalWatcher watcher(serviceShutdownSteps(server, knownHostsPath(config->PanelRoot)), config->ShutdownTimeout);
  const std::string scheme = config->UseTLS ? "https://" : "http://";
  // Port 0 lets the system pick a free port (the tests start the service so); the line
  // then names the port picked, once the socket listens.
  const bool pickedPort = config->BindAddr.ends_with(":0");
  if (!pickedPort) logService("listening on " + scheme + config->BindAddr);
  status served = server.run(settings, [&](const boost::asio::ip::tcp::endpoint& at) {
    if (pickedPort) {
      logService("listening on " + scheme + config->BindAddr.substr(0, config->BindAddr.size() - 1) +
                 std::to_string(at.port()));
    }
  });
  if (watcher.stopping()) watcher.waitForStop();
  logFatal("server failed: " + (served ? std::string("server stopped") : served.err().message()));
}

}  // namespace tesslin
