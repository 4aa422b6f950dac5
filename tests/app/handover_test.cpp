#include "app/handover.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/detail/handover.h"
#include "app/readiness.h"
#include "app/sdnotify.h"
#include "server/sessionroute.h"
#include "support/childprocess.h"

namespace tesslin {
namespace {

using testing::tempDirectory;

TEST(handoverOffer, carriesTheClientAddressAndTheRequestAsRead) {
  const std::string request =
      "GET /ws?token=abc&sid=tab-12345678 HTTP/1.1\r\nHost: panel.example\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string message = encodeOffer("127.0.0.1:50312", request);
  auto length = offerPayloadLength(std::string_view(message).substr(0, offerHeaderBytes));
  ASSERT_TRUE(length);
  ASSERT_EQ(*length, message.size() - offerHeaderBytes);
  auto offer = decodeOfferPayload(std::string_view(message).substr(offerHeaderBytes));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->peerAddress, "127.0.0.1:50312");
  EXPECT_EQ(offer->request.target(), "/ws?token=abc&sid=tab-12345678");
  EXPECT_EQ(offer->request[http::field::sec_websocket_key], "dGhlIHNhbXBsZSBub25jZQ==");

  EXPECT_FALSE(offerPayloadLength("XHO1\0\0\0\x10"));
  EXPECT_FALSE(offerPayloadLength(std::string_view("THO1\0\0\0\0", 8)));
  EXPECT_FALSE(offerPayloadLength(std::string_view("THO1\0\x10\0\x01", 8)));  // over the bound
  EXPECT_FALSE(decodeOfferPayload("no line feed"));
  EXPECT_FALSE(decodeOfferPayload("127.0.0.1:1\nnot a request\r\n\r\n"));
  EXPECT_FALSE(decodeOfferPayload("127.0.0.1:1\nGET / HTTP/1.1\r\nHost: x\r\n"));  // header cut short
}

// A client of a hand-over socket as the offering process is one: sends the offer, and
// after the answer that the session is held, `fd` on one byte. Gives the last answer
// (0 when the connection closed without one).
char offer(const std::string& path, int fd, const std::string& message) {
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  auto answer = [client] {
    char byte = 0;
    pollfd ready{client, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1 || ::read(client, &byte, 1) != 1) return '\0';
    return byte;
  };
  char last = 0;
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(client, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
    last = answer();
    if (last == offerHeld) {
      char byte = offerDescriptor;
      iovec part{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr header{};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* rights = CMSG_FIRSTHDR(&header);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
      last = ::sendmsg(client, &header, MSG_NOSIGNAL) == 1 ? answer() : '\0';
    }
  }
  ::close(client);
  return last;
}

const std::string reattachRequest = "GET /ws?route=" + sessionRouteKey("tab-12345678") + " HTTP/1.1\r\nHost: t\r\n\r\n";

// The listener of a draining process takes what it decides to take, with the client's
// descriptor, and answers so that the offering process knows whether to let go.
TEST(handoverListener, takesTheConnectionsItHoldsASessionForAndDeclinesTheRest) {
  tempDirectory root;
  std::mutex mu;
  std::vector<std::string> served;
  auto listener = handoverListener::open(
      root.file("run"),
      [](const httpRequest& request, const std::string&) {
        return sessionRoutingValue(request) == sessionRouteKey("tab-12345678");
      },
      [&](int fd, std::string peer, httpRequest request) {
        // The descriptor is the connection itself: what goes in one end comes out here.
        char byte = 0;
        EXPECT_EQ(::read(fd, &byte, 1), 1);
        ::close(fd);
        std::lock_guard lock(mu);
        served.push_back(peer + " " + std::string(request.target()) + " " + byte);
      });
  ASSERT_TRUE(listener) << listener.err().message();
  struct stat folder {};
  ASSERT_EQ(::stat(root.file("run").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::write(pair[0], "x", 1), 1);
  EXPECT_EQ(offer((*listener)->path(), pair[1], encodeOffer("127.0.0.1:4000", reattachRequest)), offerTaken);
  EXPECT_EQ(offer((*listener)->path(), pair[1],
                  encodeOffer("127.0.0.1:4001",
                              "GET /ws?route=" + sessionRouteKey("tab-other-session") + " HTTP/1.1\r\nHost: t\r\n\r\n")),
            offerDeclined);
  ::close(pair[0]);
  ::close(pair[1]);
  std::lock_guard lock(mu);
  EXPECT_EQ(served, std::vector<std::string>{"127.0.0.1:4000 /ws?route=" + sessionRouteKey("tab-12345678") + " x"});
}

// The offering side: a draining process that does not answer (stopped, or stuck) is
// handed nothing and costs the offer its time limit only; one that has gone is
// forgotten. The connection then stays with the offering process.
TEST(handoverOffer, aSilentOrVanishedProcessIsHandedNothing) {
  tempDirectory dir;
  const std::string silentPath = dir.file("silent.sock");
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, silentPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket browser(io);
  browser.connect(acceptor.local_endpoint());
  takenStream taken{httpRequest(http::verb::get, "/ws?sid=tab-12345678", 11), "127.0.0.1:4000",
                    connectionStream(plainStream(acceptor.accept())), std::make_shared<oneShotSignal>()};
  drainingProcesses draining({dir.file("gone.sock"), silentPath});
  std::optional<bool> handedOver;
  boost::asio::co_spawn(io, offerToDrainingProcesses(taken, draining),
                        [&](std::exception_ptr, bool result) { handedOver = result; });
  io.run();
  ASSERT_TRUE(handedOver);
  EXPECT_FALSE(*handedOver);
  EXPECT_EQ(draining.sockets(), std::vector<std::string>{silentPath});
  // The silent process got the question and no descriptor with it.
  int asked = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(asked, 0);
  char buffer[512];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{buffer, sizeof buffer};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  EXPECT_GT(::recvmsg(asked, &header, MSG_DONTWAIT), 0);
  EXPECT_EQ(CMSG_FIRSTHDR(&header), nullptr);
  ::close(asked);
  ::close(silent);
}

// A stop under a service manager waits for the draining processes by their sockets.
TEST(handoverSocket, namesItsProcessUntilThatHasBeenReaped) {
  tempDirectory dir;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  dir.write("tesslin-1.sock", "");
  const struct {
    std::string socket;
    bool alive;
  } cases[] = {
      {dir.file("tesslin-1.sock"), true},  // the file is there
      {dir.file("tesslin-" + std::to_string(::getpid()) + ".sock"), true},
      {dir.file("tesslin-" + std::to_string(gone) + ".sock"), false},
      {dir.file("tesslin-x1.sock"), false},
      {dir.file("other-" + std::to_string(::getpid()) + ".sock"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(drainingProcessAlive(c.socket), c.alive) << c.socket;
}

TEST(handoverListener, refusesARunFolderOthersMayOpenAndPeersOfAnotherUser) {
  tempDirectory root;
  ASSERT_EQ(::mkdir(root.file("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.file("open").c_str(), 0755), 0);
  auto refused = handoverListener::open(root.file("open"), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.err().message().find("mode 0700"), std::string::npos) << refused.err().message();

  if (::geteuid() != 0) GTEST_SKIP() << "another user's peer needs root";
  std::atomic<int> decided{0};
  auto listener = handoverListener::open(
      root.file("run"),
      [&](const httpRequest&, const std::string&) {
        ++decided;
        return true;
      },
      [](int fd, std::string, httpRequest) { ::close(fd); });
  ASSERT_TRUE(listener);
  // The folder would stop another user; the peer check stops one that got through anyway.
  ASSERT_EQ(::chmod(root.file("run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((*listener)->path().c_str(), 0666), 0);
  const std::string path = (*listener)->path();
  const std::string message = encodeOffer("127.0.0.1:4000", reattachRequest);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    char answer = offer(path, STDIN_FILENO, message);
    ::_exit(answer == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's offer was answered";
  EXPECT_EQ(decided.load(), 0);
}

TEST(handoverListener, removesItsSocketWhenItGoes) {
  tempDirectory root;
  std::string path;
  {
    auto listener = handoverListener::open(root.file("run"), {}, {});
    ASSERT_TRUE(listener);
    path = (*listener)->path();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The service manager's protocol: one datagram per message, to a socket path or an
// abstract name; nothing at all without NOTIFY_SOCKET.
TEST(serviceManagerNotice, sendsOneDatagramToTheNamedSocket) {
  tempDirectory dir;
  for (const std::string& name : {dir.file("notify"), std::string("@tesslin-test-") + std::to_string(::getpid())}) {
    int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), length), 0) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(underServiceManager());
    ASSERT_TRUE(notifyServiceManager("MAINPID=42\nREADY=1").ok()) << name;
    char buffer[64] = {};
    EXPECT_EQ(::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT), 18);
    EXPECT_STREQ(buffer, "MAINPID=42\nREADY=1");
    ::close(socket);
  }
  ::setenv("NOTIFY_SOCKET", dir.file("nobody-listens").c_str(), 1);
  EXPECT_FALSE(notifyServiceManager("READY=1").ok());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(underServiceManager());
  EXPECT_TRUE(notifyServiceManager("READY=1").ok());
}

TEST(readiness, answers200OnlyWhileServingAndNeverGoesBack) {
  const struct {
    serviceReadiness state;
    http::status status;
    const char* body;
  } cases[] = {
      {serviceReadiness::serving, http::status::ok, "ready"},
      {serviceReadiness::draining, http::status::service_unavailable, "draining"},
      {serviceReadiness::stopping, http::status::service_unavailable, "stopping"},
  };
  for (const auto& c : cases) {
    auto answer = readinessAnswer(c.state);
    EXPECT_EQ(answer.result(), c.status);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_EQ(answer[http::field::cache_control], "no-store");
  }
  readinessState state;
  state.advanceTo(serviceReadiness::stopping);
  state.advanceTo(serviceReadiness::draining);
  state.advanceTo(serviceReadiness::serving);
  EXPECT_EQ(state.current(), serviceReadiness::stopping);
}

}  // namespace
}  // namespace tesslin
