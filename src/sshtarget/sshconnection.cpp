#include "sshtarget/sshconnection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <poll.h>

#include "base/blocking.h"
#include "base/crypto.h"

namespace tesslin {

namespace {

namespace asio = boost::asio;

struct serverKey {
  sshKeyHandle key;
  std::string type;
  std::string blob;
};

// The server's current host key with its type name and wire blob.
std::optional<serverKey> currentServerKey(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
  sshKeyHandle key(raw);
  char* encoded = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &encoded) != SSH_OK || encoded == nullptr) return std::nullopt;
  sshCharHandle encodedOwner(encoded);
  std::optional<std::string> blob = base64Decode(encoded, base64Alphabet::standard, base64Padding::required);
  if (!blob) blob = base64Decode(encoded, base64Alphabet::standard, base64Padding::forbidden);
  if (!blob) return std::nullopt;
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  return serverKey{std::move(key), type != nullptr ? type : "", std::move(*blob)};
}

}  // namespace

std::string libsshErrorText(ssh_session session) {
  const char* text = session != nullptr ? ssh_get_error(session) : nullptr;
  if (text == nullptr || *text == '\0') return "ssh: connection lost";
  return text;
}

sshConnection::sshConnection(sshStrand strand, asio::ip::tcp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)), bell_(std::make_shared<wakeSignal>(strand_)) {}

asio::awaitable<void> sshConnection::waitForSocket(socketWait also) {
  if (nudged_) {
    nudged_ = false;
    co_return;
  }
  if (!socket_.is_open()) co_return;
  if (also == socketWait::readiness) {
    armWait(asio::socket_base::wait_read, readArmed_);
    if (outputPending()) armWait(asio::socket_base::wait_write, writeArmed_);
  }
  co_await bell_->wait();
  nudged_ = false;
}

// A readiness wait outlives a wake-up by other means and is not cancelled, so that a
// wake-up costs no cancellation and no new registration.
void sshConnection::armWait(asio::socket_base::wait_type type, bool& armed) {
  if (armed || !socket_.is_open()) return;
  armed = true;
  socket_.async_wait(type, asio::bind_executor(strand_, [weak = weak_from_this(), &armed](boost::system::error_code) {
    if (auto self = weak.lock()) {
      armed = false;
      self->bell_->notify();
    }
  }));
}

bool sshConnection::outputPending() const {
  return session_ && (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0;
}

void sshConnection::sendPromptly() {
  pollfd descriptor{ssh_get_fd(session_.get()), POLLOUT, 0};
  if (::poll(&descriptor, 1, 0) == 1 && descriptor.revents == POLLOUT) ssh_set_fd_towrite(session_.get());
}

bool sshConnection::lost() const {
  return ssh_is_connected(session_.get()) == 0 ||
         (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

void sshConnection::setHostKeyCheck(hostKeyCheck check, std::string hostName, std::string remoteAddress) {
  check_ = std::move(check);
  hostName_ = std::move(hostName);
  remoteAddress_ = std::move(remoteAddress);
}

asio::awaitable<result<hostKeyAcceptance>> sshConnection::checkHostKey() {
  std::optional<serverKey> key = currentServerKey(session_.get());
  if (!key) co_return error("ssh: server presented no usable host key");
  // Named, not a temporary of the co_await expression: GCC 12 copies such closure
  // temporaries into the coroutine frame bytewise, which breaks captured strings.
  auto runCheck = [check = check_, hostName = hostName_, remoteAddress = remoteAddress_, type = key->type,
                   blob = key->blob]() -> result<hostKeyAcceptance> { return check(hostName, remoteAddress, type, blob); };
  // A first use that finds the store's lock held by another process is asked again after
  // a pause on this strand: no thread of the blocking pool waits for that lock, so checks
  // of pinned keys go on meanwhile. The check bounds how long it answers so.
  asio::steady_timer pause(strand_);
  result<hostKeyAcceptance> verdict = co_await runBlocking(runCheck);
  while (!verdict && verdict.err().is(errHostKeyStoreBusy())) {
    pause.expires_after(std::chrono::milliseconds(50));
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return verdict;
    verdict = co_await runBlocking(runCheck);
  }
  if (!verdict) co_return verdict;
  // The session may have been closed while the check ran.
  if (session_) {
    checkedKey_ = std::move(key->key);
    checkedFingerprint_ = hostKeyFingerprint(key->type, key->blob);
  }
  co_return verdict;
}

bool sshConnection::hostKeyChanged() const {
  if (!session_ || !checkedKey_) return false;
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session_.get(), &raw) != SSH_OK || raw == nullptr) return false;
  sshKeyHandle key(raw);
  return ssh_key_cmp(key.get(), checkedKey_.get(), SSH_KEY_CMP_PUBLIC) != 0;
}

void sshConnection::close() {
  checkedKey_.reset();
  // Never ssh_disconnect: the session works on a duplicate descriptor it closes itself.
  session_.reset();
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

std::unique_ptr<shellChannel> shellChannel::create(ssh_session session) {
  std::unique_ptr<shellChannel> made(new shellChannel());
  made->channel_.reset(ssh_channel_new(session));
  if (!made->channel_) return nullptr;
  made->callbacks_.userdata = made.get();
  made->callbacks_.channel_data_function = &shellChannel::onData;
  made->callbacks_.channel_exit_status_function = &shellChannel::onExitStatus;
  made->callbacks_.channel_exit_signal_function = &shellChannel::onExitSignal;
  ssh_callbacks_init(&made->callbacks_);
  if (ssh_set_channel_callbacks(made->channel_.get(), &made->callbacks_) != SSH_OK) return nullptr;
  return made;
}

void shellChannel::close() {
  if (!channel_) return;
  if (ssh_channel_is_open(channel_.get())) {
    if (shellStarted_) ssh_channel_send_eof(channel_.get());
    ssh_channel_close(channel_.get());
  }
  channel_.reset();
}

int shellChannel::onData(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user) {
  auto* self = static_cast<shellChannel*>(user);
  self->output_.append(static_cast<const char*>(data), length);
  return static_cast<int>(length);
}

void shellChannel::onExitStatus(ssh_session, ssh_channel, int exitStatus, void* user) {
  static_cast<shellChannel*>(user)->exitStatus_ = static_cast<uint32_t>(exitStatus);
}

void shellChannel::onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* message, const char*,
                                void* user) {
  static_cast<shellChannel*>(user)->signal_ =
      exitSignal{signal != nullptr ? signal : "", message != nullptr ? message : ""};
}

}  // namespace tesslin
