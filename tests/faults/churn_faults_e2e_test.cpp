// Many browsers connecting and disconnecting in a loop against the real service: 500
// WebSocket clients, all on one thread of coroutines, for one minute.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <map>

#include "faults/faultservice.h"
#include "support/asyncssh_server.h"

namespace tesslin::faults {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::asyncsshServer;

constexpr int clientCount = 500;
constexpr auto churnTime = 60s;
constexpr auto stepLimit = 60s;  // per network step; a loaded machine is slow, not stuck

// How a client's round ends.
enum class leaving { closeHandshake, dropConnection, resetConnection, refusedAttach };

struct churnTally {
  long rounds = 0;
  std::map<std::string, int> failures;  // what went wrong, and how often
  std::vector<int> roundsPerClient = std::vector<int>(clientCount, 0);
};

using wsStream = websocket::stream<beast::tcp_stream>;

// One round: connect, upgrade, attach (to the live session, or to one that does not
// exist), then leave in the given way. The failure's text, or nothing.
asio::awaitable<std::optional<std::string>> oneRound(int port, std::string target, std::string liveID,
                                                     leaving how) {
  auto executor = co_await asio::this_coro::executor;
  wsStream ws(executor);
  auto& tcp = beast::get_lowest_layer(ws);
  tcp.expires_after(stepLimit);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
  auto [connectError] = co_await tcp.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connectError) co_return "connect: " + connectError.message();
  auto [upgradeError] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target,
                                                    asio::as_tuple(asio::use_awaitable));
  if (upgradeError) co_return "upgrade: " + upgradeError.message();

  const bool refused = how == leaving::refusedAttach;
  const std::string attach = encodeMessage({.Type = "attach", .SessionID = refused ? liveID + "-gone" : liveID});
  tcp.expires_after(stepLimit);
  ws.text(true);
  auto [writeError, written] = co_await ws.async_write(asio::buffer(attach), asio::as_tuple(asio::use_awaitable));
  if (writeError) co_return "write: " + writeError.message();

  beast::flat_buffer buffer;
  tcp.expires_after(stepLimit);
  auto [readError, read] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (readError) co_return "first read: " + readError.message();
  wsMessage first;
  if (!decodeMessage(beast::buffers_to_string(buffer.data()), first)) co_return "undecodable message";
  if (refused) {
    if (first.Type != "error" || first.Error != "terminal session not found") co_return "wrong refusal";
  } else if (first.Type != "connected") {
    co_return "not connected: " + first.Type + " " + first.Error;
  }

  switch (how) {
    case leaving::closeHandshake: {
      // Sends our close frame and reads (past the replay, if any) until the server's.
      tcp.expires_after(stepLimit);
      auto [closeError] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      if (closeError) co_return "close: " + closeError.message();
      break;
    }
    case leaving::refusedAttach: {
      // The service closes after its error message.
      for (;;) {
        buffer.clear();
        tcp.expires_after(stepLimit);
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec == websocket::error::closed) break;
        if (ec) co_return "closing: " + ec.message();
      }
      if (ws.reason().code != websocket::close_code::normal) co_return "refusal not closed with 1000";
      break;
    }
    case leaving::dropConnection: {
      boost::system::error_code ignored;
      tcp.socket().close(ignored);
      break;
    }
    case leaving::resetConnection: {
      boost::system::error_code ignored;
      tcp.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      tcp.socket().close(ignored);
      break;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<void> churnClient(int index, int port, std::string target, std::string liveID,
                                  std::chrono::steady_clock::time_point until, churnTally& tally) {
  static constexpr leaving ways[] = {leaving::closeHandshake, leaving::dropConnection, leaving::resetConnection,
                                     leaving::refusedAttach};
  for (int round = index; std::chrono::steady_clock::now() < until; ++round) {
    auto failure = co_await oneRound(port, target, liveID, ways[round % 4]);
    ++tally.rounds;
    if (failure) {
      ++tally.failures[*failure];
    } else {
      ++tally.roundsPerClient[static_cast<std::size_t>(index)];
    }
  }
}

TEST(churnFaults, fiveHundredClientsConnectingAndDisconnectingForAMinuteLeaveNothingBehind) {
  // Each client holds a connection here and two descriptors in the service, which
  // inherits this limit; the service's own cap follows from it.
  ASSERT_TRUE(testing::raiseDescriptorLimit(8192)) << "needs 8192 descriptors; the hard limit is lower";
  asyncsshServer ssh("password");
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  // All the clients are one user on one session: the caps on one user's WebSockets and on
  // one session's browsers, which would refuse most of them, are lifted.
  faultService service(
      std::vector<std::string>{"TESSLIN_MAX_WEBSOCKETS_PER_USER=0", "TESSLIN_MAX_ATTACHMENTS_PER_SESSION=0"});
  ASSERT_TRUE(service.started()) << service.log();
  const std::string command = sshCommand(asyncsshServer::user(), ssh.port());

  // Warm up with one complete session, then keep one live session for the clients to
  // attach to.
  {
    auto warm = service.session(command, asyncsshServer::password(), uniqueSessionID("warm"));
    ASSERT_TRUE(echoWorks(*warm));
    ASSERT_TRUE(warm->send({.Type = "disconnect"}).ok());
    ASSERT_TRUE(closedWithBye(*warm));
  }
  const std::string liveID = uniqueSessionID("shared");
  auto owner = service.session(command, asyncsshServer::password(), liveID);
  ASSERT_TRUE(echoWorks(*owner));
  owner->drop();  // the session runs on detached, with some replay
  // Count once the page's connection is gone; the session keeps its SSH connection.
  EXPECT_TRUE(service.connectionsDropTo({ssh.port()}, 1, 0));
  const procStats baseline = service.stats({ssh.port()});

  churnTally tally;
  {
    asio::io_context io;
    const auto until = std::chrono::steady_clock::now() + churnTime;
    for (int i = 0; i < clientCount; ++i) {
      std::string target = "/ws?token=" + service.token("u1");
      asio::co_spawn(io, churnClient(i, service.port(), std::move(target), liveID, until, tally), asio::detached);
    }
    // The service's log is drained meanwhile so that it never blocks on a full pipe.
    std::atomic<bool> running{true};
    std::thread drain([&] {
      while (running) {
        (void)service.log();
        std::this_thread::sleep_for(1s);
      }
    });
    io.run();
    running = false;
    drain.join();
  }

  std::string failures;
  for (const auto& [what, count] : tally.failures) failures += what + " x" + std::to_string(count) + "; ";
  EXPECT_TRUE(tally.failures.empty()) << failures << "of " << tally.rounds << " rounds";
  EXPECT_GE(tally.rounds, clientCount);
  int idle = 0;
  for (int n : tally.roundsPerClient) idle += n == 0;
  EXPECT_EQ(idle, 0) << "clients that never completed a round";

  EXPECT_TRUE(service.settlesTo(baseline, {ssh.port()}, 120s));
  EXPECT_TRUE(service.healthy());
  // The shared session lived through it all.
  auto back = service.open();
  ASSERT_TRUE(back->send({.Type = "attach", .SessionID = liveID}).ok());
  auto connected = back->read(30s);
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->Type, "connected") << connected->Error;
  EXPECT_TRUE(echoWorks(*back));
  ASSERT_TRUE(back->send({.Type = "disconnect"}).ok());
  EXPECT_TRUE(closedWithBye(*back));
  std::cout << "churn: " << tally.rounds << " rounds by " << clientCount << " clients in " << churnTime.count()
            << " s\n";
}

}  // namespace
}  // namespace tesslin::faults
