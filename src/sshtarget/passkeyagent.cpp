#include "sshtarget/detail/passkeyagent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/files.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;

constexpr unsigned char agentFailure = 5;
constexpr unsigned char agentRequestIdentities = 11;
constexpr unsigned char agentIdentitiesAnswerType = 12;
constexpr unsigned char agentSignRequestType = 13;
constexpr unsigned char agentSignResponse = 14;
// Far more than a sign request for a passkey needs (its key blob and the data to sign).
constexpr std::uint32_t maxRequestBytes = 16 * 1024;

void putU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t getU32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void putString(std::string& out, std::string_view bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

std::string framed(std::string_view body) {
  std::string out;
  putString(out, body);
  return out;
}

std::optional<std::string_view> takeString(std::string_view& rest) {
  if (rest.size() < 4) return std::nullopt;
  const std::uint32_t n = getU32(reinterpret_cast<const unsigned char*>(rest.data()));
  if (rest.size() - 4 < n) return std::nullopt;
  std::string_view out = rest.substr(4, n);
  rest.remove_prefix(4 + n);
  return out;
}

}  // namespace

std::string agentIdentitiesAnswer(const std::vector<std::string>& keyBlobs) {
  std::string body(1, static_cast<char>(agentIdentitiesAnswerType));
  putU32(body, static_cast<std::uint32_t>(keyBlobs.size()));
  for (const auto& blob : keyBlobs) {
    putString(body, blob);
    putString(body, "passkey");
  }
  return framed(body);
}

std::string agentSignAnswer(std::string_view signatureBlob) {
  std::string body(1, static_cast<char>(agentSignResponse));
  putString(body, signatureBlob);
  return framed(body);
}

std::string agentFailureAnswer() { return framed(std::string(1, static_cast<char>(agentFailure))); }

std::optional<agentSignRequest> parseAgentSignRequest(std::string_view body) {
  auto key = takeString(body);
  auto data = takeString(body);
  if (!key || !data || body.size() != 4) return std::nullopt;
  return agentSignRequest{std::string(*key), std::string(*data)};
}

result<std::shared_ptr<passkeyAgent>> passkeyAgent::attach(ssh_session session, const sshStrand& strand) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return error("ssh: cannot make the passkey agent's socket: " + systemErrorText(errno));
  }
  asio::local::stream_protocol::socket ours(strand);
  boost::system::error_code ec;
  ours.assign(asio::local::stream_protocol(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    return error("ssh: cannot set up the passkey agent's socket: " + ec.message());
  }
  if (ssh_set_agent_socket(session, pair[1]) != SSH_OK) {
    ::close(pair[1]);
    return error("ssh: the SSH library refuses the agent");
  }
  return std::shared_ptr<passkeyAgent>(new passkeyAgent(session, std::move(ours), pair[1]));
}

asio::awaitable<void> passkeyAgent::serve(std::vector<std::string> keyBlobs, agentSigner signer) {
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    unsigned char head[4];
    auto [readError, n] = co_await asio::async_read(ours_, asio::buffer(head), token);
    if (readError) co_return;
    const std::uint32_t length = getU32(head);
    if (length == 0 || length > maxRequestBytes) co_return;
    std::string message(length, '\0');
    auto [bodyError, m] = co_await asio::async_read(ours_, asio::buffer(message), token);
    if (bodyError) co_return;
    std::string answer;
    const auto type = static_cast<unsigned char>(message.front());
    if (type == agentRequestIdentities) {
      answer = agentIdentitiesAnswer(keyBlobs);
    } else if (type == agentSignRequestType) {
      std::optional<std::string> signature;
      if (auto request = parseAgentSignRequest(std::string_view(message).substr(1))) {
        auto signing = signer(std::move(*request));
        signature = co_await std::move(signing);
      }
      answer = signature ? agentSignAnswer(*signature) : agentFailureAnswer();
    } else {
      answer = agentFailureAnswer();
    }
    auto [writeError, w] = co_await asio::async_write(ours_, asio::buffer(answer), token);
    if (writeError) co_return;
  }
}

void passkeyAgent::detach() {
  if (theirs_ >= 0) {
    ssh_set_agent_socket(session_, SSH_INVALID_SOCKET);
    ::close(theirs_);
    theirs_ = -1;
  }
  boost::system::error_code ignored;
  ours_.close(ignored);
}

namespace {
std::atomic<std::size_t> passkeyLoginsNow{0};
}  // namespace

std::optional<passkeyLoginPlace> passkeyLoginPlace::take() {
  std::size_t now = passkeyLoginsNow.load();
  do {
    if (now >= maxPasskeyLogins) return std::nullopt;
  } while (!passkeyLoginsNow.compare_exchange_weak(now, now + 1));
  return passkeyLoginPlace();
}

passkeyLoginPlace::~passkeyLoginPlace() {
  if (held_) passkeyLoginsNow.fetch_sub(1);
}

asio::awaitable<int> passkeyLoginPlace::run(std::function<int()> call) const {
  auto executor = co_await asio::this_coro::executor;
  // Named, not temporaries of the co_await expression: GCC 12 copies such closures into
  // the coroutine frame bytewise, which breaks the executor they hold.
  auto initiation = [executor](auto handler, std::function<int()> work) {
    // The work guard keeps the caller's loop running until the answer is back. The thread
    // is not joined: it ends with its call, which the login's agent always answers (or
    // whose socket it closes).
    auto guard = asio::make_work_guard(executor);
    std::thread([work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
      const int rc = work();
      auto target = guard.get_executor();
      asio::post(target, [handler = std::move(handler), rc]() mutable { std::move(handler)(rc); });
      guard.reset();
    }).detach();
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(int)>(initiation, asio::use_awaitable,
                                                                                std::move(call));
  co_return co_await std::move(waiting);
}

}  // namespace tesslin
