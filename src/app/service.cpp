#include "app/service.h"

#include <boost/asio/use_awaitable.hpp>

#include "app/metricsserver.h"
#include "app/shutdown.h"
#include "base/log.h"
#include "base/metrics.h"
#include "knownhosts/tofu.h"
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
  // The WebSocket endpoint takes the connection over.
  server.handleStream("/ws", [config](takenStream taken) { return handleWS(std::move(taken), config); });
  server.handle("/healthz", handleHealth);
  server.handleOther([config](const incomingRequest& in) { return handleIndex(in, config); });
}

httpServerSettings serverSettings(const appConfig& config) {
  httpServerSettings settings;
  settings.bindAddr = config.BindAddr;
  settings.useTLS = config.UseTLS;
  settings.tlsCert = config.TLSCert;
  settings.tlsKey = config.TLSKey;
  settings.headerTimeout = std::chrono::seconds(5);
  settings.idleTimeout = std::chrono::seconds(60);
  return settings;
}

shutdownSteps serviceShutdownSteps(httpServer& server) {
  shutdownSteps steps;
  steps.stopAccepting = [&server] { server.stopAccepting(); };
  steps.closeSessions = [] { return processTerminalSessions()->closeAllTerminalSessions(restartingNotice); };
  steps.browsersDetached = [] { return metrics().attachedBrowsers.load() == 0; };
  steps.endWebSockets = [] { webSocketsStopping().fire(); };
  steps.connectionsClosed = [] {
    return metrics().websocketsOpen.load() == 0 && metrics().sshConnectionsOpen.load() == 0;
  };
  steps.holdHostKeyStore = [] {
    // Every accepted key was saved (and synced) before it was accepted; what remains is
    // a save in progress. Taking the lock waits for it, and keeping it until the process
    // ends lets no check begin another.
    knownHostsMu.lock();
  };
  return steps;
}

void runService() {
  std::string panelRoot = loadPanelEnvironment();
  auto config = buildAppConfig(std::move(panelRoot));
  if (!config) logFatal(config.err().message());

  httpServer server;
  registerRoutes(server, *config);
  std::unique_ptr<metricsServer> metricsListener;
  if (!config->MetricsBind.empty()) {
    auto started = metricsServer::start(config->MetricsBind, serviceMetricsText);
    if (!started) logFatal("metrics listener failed: " + started.err().message());
    metricsListener = std::move(*started);
    logService("metrics on http://" + config->MetricsBind + "/metrics");
  }
  signalWatcher watcher(serviceShutdownSteps(server), config->ShutdownTimeout);
  logService(std::string("listening on ") + (config->UseTLS ? "https://" : "http://") + config->BindAddr);
  status served = server.run(serverSettings(*config));
  if (watcher.stopping()) watcher.waitForStop();
  logFatal("server failed: " + (served ? std::string("server stopped") : served.err().message()));
}

}  // namespace tesslin
