#include "app/handover.h"
#include "app/detail/handover.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"

namespace tesslin {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// One offer to one draining process: connect, send, answer.
constexpr auto offerTimeLimit = std::chrono::seconds(3);
// A draining process reading an offer.
constexpr int offerReadLimitMs = 5000;

}  // namespace

std::vector<std::string> drainingProcesses::sockets() const {
  std::lock_guard lock(mu_);
  return sockets_;
}

bool drainingProcesses::empty() const {
  std::lock_guard lock(mu_);
  return sockets_.empty();
}

void drainingProcesses::forget(const std::string& socket) {
  std::lock_guard lock(mu_);
  std::erase(sockets_, socket);
}

bool drainingProcessAlive(const std::string& socket) {
  if (::access(socket.c_str(), F_OK) == 0) return true;
  // The socket goes right before its process exits; the process is gone once it has
  // been reaped (a process of the same user can be asked with signal 0).
  const std::string_view name = std::string_view(socket).substr(socket.rfind('/') + 1);
  constexpr std::string_view prefix = "tesslin-";
  constexpr std::string_view suffix = ".sock";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string encodeOffer(std::string_view peerAddress, std::string_view requestBytes) {
  const std::size_t length = peerAddress.size() + 1 + requestBytes.size();
  std::string message = "THO1";
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xff));
  message.append(peerAddress).append("\n").append(requestBytes);
  return message;
}

std::optional<std::size_t> offerPayloadLength(std::string_view header) {
  if (header.size() != offerHeaderBytes || !header.starts_with("THO1")) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 4; i < offerHeaderBytes; ++i) length = (length << 8) | static_cast<unsigned char>(header[i]);
  if (length == 0 || length > maxOfferBytes) return std::nullopt;
  return length;
}

std::optional<decodedOffer> decodeOfferPayload(std::string_view payload) {
  auto newline = payload.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  decodedOffer offer;
  offer.peerAddress = std::string(payload.substr(0, newline));
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(32 * 1024);
  parser.body_limit(8 * 1024);
  error_code ec;
  std::string_view bytes = payload.substr(newline + 1);
  std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !parser.is_done()) {
    parser.put_eof(ec);
  }
  if (ec || !parser.is_done() || used == 0) return std::nullopt;
  offer.request = parser.release();
  return offer;
}

namespace {

enum class offerOutcome {
  taken,     // the draining process serves the connection now
  declined,  // it holds no such session
  gone,      // nothing listens on its socket: the process has ended
  busy,      // it did not answer in time; nothing was handed over
  lost,      // handed over, but not confirmed: only that process may serve it now
};

using localStream = beast::basic_stream<asio::local::stream_protocol>;

// Sends one byte with `fd` attached; false when it did not go.
bool sendDescriptor(int socket, int fd) {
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
  for (;;) {
    ssize_t sent = ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent == 1;
  }
}

asio::awaitable<offerOutcome> offerOnce(const std::string& path, int fd, const std::string& message) {
  localStream stream(co_await asio::this_coro::executor);
  stream.expires_after(offerTimeLimit);
  error_code ec;
  co_await stream.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::connection_refused || ec == asio::error::not_found ||
      ec == boost::system::errc::no_such_file_or_directory) {
    co_return offerOutcome::gone;
  }
  if (ec) co_return offerOutcome::busy;
  co_await asio::async_write(stream, asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return offerOutcome::busy;
  char answer = 0;
  co_await asio::async_read(stream, asio::buffer(&answer, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return offerOutcome::busy;
  if (answer != offerHeld) co_return offerOutcome::declined;
  // The socket's buffer is empty after the answer: one byte goes at once (and a socket
  // that takes nothing has been handed nothing).
  if (!sendDescriptor(stream.socket().native_handle(), fd)) co_return offerOutcome::busy;
  co_await asio::async_read(stream, asio::buffer(&answer, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || answer != offerTaken) co_return offerOutcome::lost;
  co_return offerOutcome::taken;
}

}  // namespace

// Both directions of a relay, on the connection's strand: when one ends, the other is
// cut short, and the relay ends once both have.
struct relayState {
  bool ended = false;
  int running = 2;
  asio::steady_timer bothEnded;
  std::function<void()> cancelBoth;
  explicit relayState(asio::any_io_executor executor) : bothEnded(executor, asio::steady_timer::time_point::max()) {}
  void directionEnded() {
    if (!ended) {
      ended = true;
      cancelBoth();
    }
    if (--running == 0) bothEnded.cancel();
  }
};

template <class From, class To>
asio::awaitable<void> copyUntilEnd(From& from, To& to, std::shared_ptr<relayState> state) {
  std::array<char, 16 * 1024> buffer;
  while (!state->ended) {
    auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && !state->ended) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (writeError) break;
    }
    if (readError) break;
  }
  state->directionEnded();
}

// A TLS connection cannot move to another process (its keys and sequence numbers live
// here): the draining process gets one end of a local socket pair instead, and this
// process carries the bytes between the browser and the other end until either closes.
asio::awaitable<void> relayThroughPair(tlsStream& tls, fileDescriptor ours) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket local(executor);
  error_code ec;
  local.assign(asio::local::stream_protocol(), ours.disown(), ec);
  if (ec) co_return;
  auto state = std::make_shared<relayState>(executor);
  state->cancelBoth = [&tls, &local] {
    error_code ignored;
    beast::get_lowest_layer(tls).cancel();
    local.cancel(ignored);
  };
  asio::co_spawn(executor, copyUntilEnd(local, tls, state), asio::detached);
  co_await copyUntilEnd(tls, local, state);
  if (state->running > 0) {
    co_await state->bothEnded.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  local.close(ec);
  beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(5));
  co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> offerToDrainingProcesses(takenStream& taken, drainingProcesses& draining) {
  std::ostringstream requestBytes;
  requestBytes << taken.request;
  const std::string message = encodeOffer(taken.peerAddress, requestBytes.str());
  if (message.size() - offerHeaderBytes > maxOfferBytes) co_return false;
  auto* tls = std::get_if<tlsStream>(&taken.stream);
  fileDescriptor relayEnd;
  fileDescriptor offeredEnd;
  int fd = -1;
  if (tls == nullptr) {
    fd = std::get<plainStream>(taken.stream).socket().native_handle();
  } else {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) co_return false;
    relayEnd = fileDescriptor(pair[0]);
    offeredEnd = fileDescriptor(pair[1]);
    fd = offeredEnd.get();
  }
  // Taken (or lost to a process that may serve it): a TLS connection is relayed from
  // here on, a plain one belongs to the other process alone.
  auto handedOver = [&]() -> asio::awaitable<bool> {
    if (tls != nullptr) {
      offeredEnd.release();
      co_await relayThroughPair(*tls, std::move(relayEnd));
    }
    co_return true;
  };
  for (const auto& socket : draining.sockets()) {
    switch (co_await offerOnce(socket, fd, message)) {
      case offerOutcome::taken:
        co_return co_await handedOver();
      case offerOutcome::lost:
        // The other process has the descriptor and may serve it: two servers on one
        // connection would garble it, so this process lets it go. The page connects again.
        logService("hand-over: no answer from " + socket + "; leaving the connection to it");
        co_return co_await handedOver();
      case offerOutcome::gone:
        draining.forget(socket);
        break;
      case offerOutcome::declined:
      case offerOutcome::busy:
        break;
    }
  }
  co_return false;
}

// The draining side.

struct handoverListener::state {
  std::string path;
  fileDescriptor socket;
  handoverDecision decide;
  handoverServe serve;
  std::atomic<bool> stopping{false};
  std::atomic<bool> unlinked{false};
  std::thread thread;

  void run() {
    for (;;) {
      int client = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping.load()) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors and the like: try again a little later.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      handle(fileDescriptor(client));
    }
  }

  // Reads exactly `size` bytes within the limit; the first read may bring a descriptor.
  bool readExactly(int from, char* into, std::size_t size, fileDescriptor* passed) {
    std::size_t got = 0;
    while (got < size) {
      pollfd ready{from, POLLIN, 0};
      if (::poll(&ready, 1, offerReadLimitMs) <= 0) return false;
      iovec part{into + got, size - got};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
      msghdr header{};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      if (passed != nullptr) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
      }
      ssize_t n = ::recvmsg(from, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      if (passed != nullptr) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // One descriptor per offer; any further one is closed.
            if (!passed->valid()) {
              *passed = fileDescriptor(fd);
            } else {
              ::close(fd);
            }
          }
        }
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  void answer(int to, char byte) { (void)!::send(to, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }

  void handle(fileDescriptor client) {
    // The folder is owner-only already; the peer's uid is checked all the same, so that
    // a socket reached through an opened descriptor still takes only our own processes.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      logService("hand-over: refused a connection from uid " + std::to_string(peer.uid));
      return;
    }
    // Descriptors sent before the question has been answered are closed unused.
    fileDescriptor early;
    char header[offerHeaderBytes];
    if (!readExactly(client.get(), header, sizeof header, &early)) return;
    auto length = offerPayloadLength(std::string_view(header, sizeof header));
    if (!length) return;
    std::string payload(*length, '\0');
    if (!readExactly(client.get(), payload.data(), payload.size(), &early)) return;
    auto offer = decodeOfferPayload(payload);
    if (!offer || !decide(offer->request, offer->peerAddress)) {
      answer(client.get(), offerDeclined);
      return;
    }
    answer(client.get(), offerHeld);
    fileDescriptor passed;
    char byte = 0;
    if (!readExactly(client.get(), &byte, 1, &passed) || byte != offerDescriptor || !passed.valid()) return;
    answer(client.get(), offerTaken);
    serve(passed.disown(), std::move(offer->peerAddress), std::move(offer->request));
  }
};

result<std::unique_ptr<handoverListener>> handoverListener::open(const std::string& runFolder,
                                                                 handoverDecision decide, handoverServe serve) {
  if (::mkdir(runFolder.c_str(), 0700) != 0 && errno != EEXIST) return fileError("mkdir", runFolder, errno);
  struct stat folder {};
  if (::lstat(runFolder.c_str(), &folder) != 0) return fileError("stat", runFolder, errno);
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || (folder.st_mode & 077) != 0) {
    return error("run folder " + runFolder + " must be a folder of this user that nobody else may open (mode 0700)");
  }
  auto s = std::make_unique<state>();
  s->path = runFolder + "/tesslin-" + std::to_string(::getpid()) + ".sock";
  s->decide = std::move(decide);
  s->serve = std::move(serve);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (s->path.size() >= sizeof address.sun_path) {
    return error("hand-over socket path " + s->path + " is too long for a Unix socket");
  }
  std::memcpy(address.sun_path, s->path.c_str(), s->path.size() + 1);
  s->socket = fileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s->socket.valid()) return fileError("socket", s->path, errno);
  // A file left by an earlier process with this pid.
  ::unlink(s->path.c_str());
  if (::bind(s->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fileError("bind", s->path, errno);
  }
  ::chmod(s->path.c_str(), 0600);
  if (::listen(s->socket.get(), 64) != 0) {
    ::unlink(s->path.c_str());
    return fileError("listen", s->path, errno);
  }
  s->thread = std::thread([raw = s.get()] { raw->run(); });
  return std::unique_ptr<handoverListener>(new handoverListener(std::move(s)));
}

handoverListener::handoverListener(std::unique_ptr<state> s) : state_(std::move(s)) {}

handoverListener::~handoverListener() {
  state_->stopping = true;
  // Wakes the accept in progress.
  ::shutdown(state_->socket.get(), SHUT_RDWR);
  if (state_->thread.joinable()) state_->thread.join();
  unlinkNow();
}

const std::string& handoverListener::path() const { return state_->path; }

void handoverListener::unlinkNow() {
  if (!state_->unlinked.exchange(true)) ::unlink(state_->path.c_str());
}

}  // namespace tesslin
