#include "app/service.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/detail/service.h"
#include "app/readiness.h"
#include "app/sdnotify.h"
#include "app/successor.h"
#include "app/upgrade.h"
#include "app/memorytuning.h"
#include "app/metricsserver.h"
#include "app/shutdown.h"
#include "app/threadcount.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/netaddress.h"
#include "knownhosts/storefile.h"
#include "server/clientaddr.h"
#include "server/filetransfer.h"
#include "server/sessionroute.h"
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

httpResponse handleFavicon(const incomingRequest&) {
  httpResponse response{http::status::no_content, 11};
  response.set(http::field::cache_control, "max-age=86400");
  return response;
}

requestRoute routeOfRequest(const httpRequest& request, const std::string& peerAddress, const appConfig& config) {
  requestRoute route;
  auto named = sessionRouteOf(request, peerAddress, config);
  if (!named) return route;
  route.namesSession = true;
  route.heldHere = processTerminalSessions()->hasTerminalSession(
      named->owner, [&](std::string_view id) { return sessionRouteKey(id) == named->routeKey; });
  return route;
}

requestRoute routeOfFileRequest(const httpRequest& request) {
  requestRoute route;
  std::optional<bool> held = holdsFileRequest(request);
  route.namesSession = held.has_value();
  route.heldHere = held.value_or(false);
  return route;
}

bool takesHandedRequest(const httpRequest& request, const std::string& peerAddress, const appConfig& config) {
  const requestRoute route =
      routePath(request.target()) == "/files" ? routeOfFileRequest(request) : routeOfRequest(request, peerAddress, config);
  return route.namesSession && route.heldHere;
}

namespace {

// The WebSocket endpoint while older processes drain: a re-attach to one of their
// sessions is theirs to serve.
boost::asio::awaitable<void> handleWSAfterUpgrade(takenStream taken, std::shared_ptr<const appConfig> config,
                                                  std::shared_ptr<drainingProcesses> draining) {
  if (!draining->empty()) {
    requestRoute route = routeOfRequest(taken.request, taken.peerAddress, *config);
    if (route.namesSession && !route.heldHere && co_await offerToDrainingProcesses(taken, *draining)) co_return;
  }
  co_await handleWS(std::move(taken), std::move(config));
}

// File transfers while older processes drain: the key (or ticket) of an attachment this
// process does not know is one that a draining process gave its page, which still talks
// to that process over its terminal's WebSocket.
boost::asio::awaitable<void> handleFilesAfterUpgrade(takenStream taken, std::shared_ptr<const appConfig> config,
                                                     std::shared_ptr<drainingProcesses> draining) {
  if (!draining->empty()) {
    requestRoute route = routeOfFileRequest(taken.request);
    if (route.namesSession && !route.heldHere && co_await offerToDrainingProcesses(taken, *draining)) co_return;
  }
  co_await handleFiles(std::move(taken), std::move(config));
}

}  // namespace

void registerRoutes(httpServer& server, const appConfig& config, std::shared_ptr<drainingProcesses> draining) {
  // One read-only copy for every request of both handlers.
  auto shared = std::make_shared<const appConfig>(config);
  // The WebSocket endpoint takes the connection over.
  if (draining) {
    server.handleStream("/ws", [shared, draining](takenStream taken) {
      return handleWSAfterUpgrade(std::move(taken), shared, draining);
    });
  } else {
    server.handleStream("/ws", [shared](takenStream taken) { return handleWS(std::move(taken), shared); });
  }
  // File transfers take their connection over too: a WebSocket, or a download's bytes.
  if (draining) {
    server.handleStream("/files", [shared, draining](takenStream taken) {
      return handleFilesAfterUpgrade(std::move(taken), shared, draining);
    });
  } else {
    server.handleStream("/files", [shared](takenStream taken) { return handleFiles(std::move(taken), shared); });
  }
  server.handle("/healthz", handleHealth);
  // A browser asks for the icon of every page it opens, without the page's token.
  server.handle("/favicon.ico", handleFavicon);
  server.handle("/readyz", [](const incomingRequest&) { return readinessAnswer(processReadiness().current()); });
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
  steps.stopAccepting = [&server] {
    processReadiness().advanceTo(serviceReadiness::stopping);
    server.stopAccepting();
  };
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
  // Before the .env adds to the environment: the successor reads the .env afresh.
  const std::optional<successionRecord> succession = takeSuccessionFromEnvironment();
  const std::vector<std::string> startEnvironment = currentEnvironment();
  const std::string program = ownProgramPath();
  std::string panelRoot = loadPanelEnvironment();
  applyLogFormatSetting();
  auto config = buildAppConfig(std::move(panelRoot));
  if (!config) logFatal(config.err().message());
  if (!keepSecretsOutOfCoreDumps(config->CoreDumps)) logService("cannot turn off core dumps: passwords may end up in one");

  // Each attached browser holds descriptors of its own and of its SSH session: the soft
  // limit a service manager or shell leaves (often 1024) would cap the sessions far below
  // what the machine carries.
  if (auto raised = raiseDescriptorLimit()) logService(*raised);
  // Every process knows the processes still draining before it; its own successor
  // learns them from it.
  auto draining = std::make_shared<drainingProcesses>(succession ? succession->drainingSockets
                                                                 : std::vector<std::string>{});
  httpServer server;
  registerRoutes(server, *config, draining);
  httpServerSettings settings = serverSettings(*config);
  if (succession) settings.inheritedListener = succession->listener;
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
  const int inheritedMetrics = succession ? succession->metricsListener : -1;
  if (!config->MetricsBind.empty()) {
    auto started = metricsServer::start(config->MetricsBind, serviceMetricsText, inheritedMetrics);
    if (!started) logFatal("metrics listener failed: " + started.err().message());
    metricsListener = std::move(*started);
    logService("metrics on http://" + endpointText(metricsListener->endpoint()) + "/metrics");
  } else if (inheritedMetrics >= 0) {
    ::close(inheritedMetrics);
  }

  serviceUpgrade::parts upgradeParts;
  upgradeParts.server = &server;
  upgradeParts.metrics = &metricsListener;
  upgradeParts.draining = draining;
  upgradeParts.runFolder = (std::filesystem::path(config->PanelRoot) / "run").lexically_normal().string();
  upgradeParts.drainTimeout = config->DrainTimeout;
  upgradeParts.environment = startEnvironment;
  upgradeParts.program = program;
  upgradeParts.decide = [shared = std::make_shared<const appConfig>(*config)](const httpRequest& request,
                                                                              const std::string& peer) {
    return takesHandedRequest(request, peer, *shared);
  };
  serviceUpgrade upgrade(std::move(upgradeParts));
  shutdownSteps steps = serviceShutdownSteps(server, knownHostsPath(config->PanelRoot));
  steps.stopAccepting = [&upgrade, stop = std::move(steps.stopAccepting)] { upgrade.abandon(stop); };
  steps.beforeExit = [&upgrade] { upgrade.releaseSocket(); };
  // systemd signals every process of the unit at a stop, and once the main process has
  // ended it signals those left again, which a process already stopping takes as the
  // second signal that ends it at once (and kills one that is still on its way out). So
  // the main process ends after the draining ones, each known by its hand-over socket.
  if (underServiceManager()) {
    steps.othersStopped = [draining] {
      for (const auto& socket : draining->sockets()) {
        if (drainingProcessAlive(socket)) return false;
      }
      return true;
    };
  }
  signalWatcher watcher(std::move(steps), config->ShutdownTimeout, [&upgrade] { upgrade.reload(); });
  upgrade.setWatcher(&watcher);

  const std::string scheme = config->UseTLS ? "https://" : "http://";
  // Port 0 lets the system pick a free port (the tests start the service so); the line
  // then names the port picked, once the socket listens. A successor names the port of
  // the socket it took over.
  const bool pickedPort = config->BindAddr.ends_with(":0") || succession;
  if (!pickedPort) logService("listening on " + scheme + config->BindAddr);
  status served = server.run(settings, [&](const boost::asio::ip::tcp::endpoint& at) {
    if (pickedPort) {
      const std::string host = config->BindAddr.substr(0, config->BindAddr.rfind(':') + 1);
      logService("listening on " + scheme + host + std::to_string(at.port()));
    }
    if (succession) logService("took over the listening socket from process " + std::to_string(succession->predecessor));
    announceServing(succession);
  });
  if (watcher.stopping()) watcher.waitForStop();
  logFatal("server failed: " + (served ? std::string("server stopped") : served.err().message()));
}

}  // namespace tesslin
