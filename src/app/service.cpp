#include "app/service.h"

#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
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

void runService() {
  std::string panelRoot = loadPanelEnvironment();
  auto config = buildAppConfig(std::move(panelRoot));
  if (!config) logFatal(config.err().message());

  httpServer server;
  registerRoutes(server, *config);
  const std::string scheme = config->UseTLS ? "https://" : "http://";
  // Port 0 lets the system pick a free port (the tests start the service so); the line
  // then names the port picked, once the socket listens.
  const bool pickedPort = config->BindAddr.ends_with(":0");
  if (!pickedPort) logService("listening on " + scheme + config->BindAddr);
  status served = server.run(serverSettings(*config), [&](const boost::asio::ip::tcp::endpoint& at) {
    if (pickedPort) {
      logService("listening on " + scheme + config->BindAddr.substr(0, config->BindAddr.size() - 1) +
                 std::to_string(at.port()));
    }
  });
  logFatal("server failed: " + (served ? std::string("server stopped") : served.err().message()));
}

}  // namespace tesslin
