#include "sshtarget/sshsession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/metrics.h"
#include "sshtarget/libssh_handles.h"
#include "sshtarget/policy.h"

namespace tesslin {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using shellStrand = asio::strand<asio::any_io_executor>;

constexpr auto asTuple = asio::as_tuple(use_awaitable);
constexpr const char* terminalType = "xterm-256color";
constexpr std::size_t outputChunk = 4096;
// How long the reader stays paused for subscribers that are all backed up before it
// reads one more round anyway: a browser that stopped reading still sees its chunks
// dropped and the replay move on, only more slowly, until its send limit ends it.
constexpr auto outputPauseGrace = std::chrono::milliseconds(200);
// libssh must not read ~/.ssh or /etc/ssh: the service keeps its own host-key store.
constexpr const char* noKnownHostsFile = "/nonexistent/tesslin/known_hosts";
// SSH_OPTIONS_FD keeps only the low 16 bits of the descriptor.
constexpr int highestLibsshDescriptor = 65535;
// The most input handed to libssh at once. libssh copies what it is given into an output
// buffer without bound, and nothing more is given while any of it is unsent, so this
// (with one window change and libssh's own small packets) bounds what it holds for a
// session whose server does not read, whatever window the server has offered.
constexpr std::size_t maxLibsshQueuedInput = 64 * 1024;

std::uint64_t packSize(int cols, int rows) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cols)) << 32) | static_cast<std::uint32_t>(rows);
}

const error& errShellClosed() {
  static const error e("ssh: shell is closed");
  return e;
}

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string libsshErrorText(ssh_session session) {
  const char* text = session != nullptr ? ssh_get_error(session) : nullptr;
  if (text == nullptr || *text == '\0') return "ssh: connection lost";
  return text;
}

error handshakeFailed(const error& cause) { return error::wrap("ssh: handshake failed", cause); }

// Runs `body` on `executor` and resumes the caller on its own executor with the result.
template <class T, class Executor>
awaitable<T> runOn(Executor executor, awaitable<T> body) {
  std::optional<T> out;
  auto run = [&out, body = std::move(body)]() mutable -> awaitable<void> { out.emplace(co_await std::move(body)); };
  co_await asio::co_spawn(executor, std::move(run), use_awaitable);
  co_return std::move(*out);
}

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

int signalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> numbers[] = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},  {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}};
  for (const auto& [signal, number] : numbers) {
    if (signal == name) return number;
  }
  return 0;
}

struct connectRequest {
  std::string user;
  std::string host;
  int port = 0;
  std::string password;
  std::string knownHostsPath;
  std::string owner;
  int cols = 0;
  int rows = 0;
  sshSessionOptions options;
};

// One SSH connection with one session channel running a shell. Every libssh call
// for it runs on its strand; the socket we connected stays ours, libssh works on a
// duplicate of it.
class libsshShell final : public remoteShell, public std::enable_shared_from_this<libsshShell> {
 public:
  libsshShell(shellStrand strand, asio::ip::tcp::socket socket)
      : strand_(std::move(strand)),
        socket_(std::move(socket)),
        bell_(strand_, 1),
        windowGrew_(strand_, asio::steady_timer::time_point::max()),
        deadline_(strand_),
        pauseTimer_(strand_),
        stallTimer_(strand_) {}

  libsshShell(const libsshShell&) = delete;
  libsshShell& operator=(const libsshShell&) = delete;
  ~libsshShell() override { teardown(); }

  // Handshake, host-key check, authentication, channel, PTY and shell. On failure
  // everything is closed before it returns. Runs on the strand.
  awaitable<status> setUp(connectRequest request);

  void start(std::shared_ptr<shellEvents> events) override {
    asio::post(strand_, [self = shared_from_this(), events = std::move(events)]() mutable {
      if (self->started_ || self->closed_) return;
      self->started_ = true;
      self->events_ = std::move(events);
      asio::co_spawn(self->strand_, self->pump(self), asio::detached);
    });
  }

  awaitable<status> writeInput(std::string data) override {
    auto self = shared_from_this();
    // Input that the window takes whole (a keystroke, a paste of usual size) is handed to
    // libssh in one step on the strand; the rest waits its turn in writeOnStrand.
    promptWrite prompt = co_await writeAtOnce(data);
    if (prompt.outcome) co_return std::move(*prompt.outcome);
    if (prompt.written > 0) data.erase(0, prompt.written);
    co_return co_await runOn(strand_, self->writeOnStrand(std::move(data)));
  }

  // Only the latest size is kept: a flood of window changes costs one pending value and
  // at most one message on the strand, and the request goes out when libssh has sent
  // everything before it.
  void windowChange(int cols, int rows) override {
    if (cols < 1 || rows < 1) return;
    pendingSize_.store(packSize(cols, rows));
    if (sizePosted_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->sizePosted_.store(false);
      self->sendPendingSize();
    });
  }

  void close() override {
    if (closeRequested_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      self->events_.reset();
      self->teardown();
      self->windowGrew_.cancel();
      self->nudge();
    });
  }

  void resumeOutput() override {
    if (!paused_.exchange(false)) return;
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->nudge();
    });
  }

 private:
  // What writeAtOnce did: the whole write (outcome set), or a prefix, possibly empty,
  // with the rest left to writeOnStrand.
  struct promptWrite {
    std::optional<status> outcome;
    std::size_t written = 0;
  };

  // Runs writeNow on the strand and resumes the caller on its own executor. Without a
  // coroutine of its own, and inline when the strand is free, so a keystroke reaches the
  // socket without waiting for another thread.
  awaitable<promptWrite> writeAtOnce(const std::string& data) {
    auto initiation = [self = shared_from_this(), &data](auto handler) {
      asio::dispatch(self->strand_, [self, &data, handler = std::move(handler)]() mutable {
        promptWrite done = self->writeNow(data);
        auto executor = asio::get_associated_executor(handler);
        asio::dispatch(executor, [handler = std::move(handler), done = std::move(done)]() mutable {
          std::move(handler)(std::move(done));
        });
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(promptWrite)>(initiation,
                                                                                            use_awaitable);
  }

  // On the strand: writes all of `data` when nothing stands in the way (another writer, a
  // key check, output still queued, a window too small for it).
  promptWrite writeNow(const std::string& data) {
    if (closed_ || ended_ || !channel_) return {errShellClosed()};
    if (data.empty()) return {status{}};
    if (writing_ || verifyingKey_ || outputPending()) return {};
    if (ssh_channel_window_size(channel_.get()) < data.size() || data.size() > maxLibsshQueuedInput) return {};
    const int rc = writeChunk(data.data(), data.size());
    if (rc < 0) return {error(libsshErrorText(session_.get()))};
    if (static_cast<std::size_t>(rc) < data.size()) return {std::nullopt, static_cast<std::size_t>(rc)};
    return {status{}};
  }

  // libssh holds output the socket has not taken yet.
  bool outputPending() const { return (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0; }

  // On the strand: sends the latest window change, once libssh holds nothing unsent; the
  // pump tries again when the socket has taken it.
  void sendPendingSize() {
    if (closed_ || ended_ || !channel_ || verifyingKey_ || outputPending()) return;
    const std::uint64_t size = pendingSize_.exchange(0);
    if (size == 0) return;
    ssh_channel_change_pty_size(channel_.get(), static_cast<int>(size >> 32), static_cast<int>(size & 0xffffffffu));
    nudge();
  }

  // On the strand, after each round of the pump: a server that has left libssh's output
  // unsent for writeStallLimit has stopped reading for good, and the shell ends.
  bool stalledForGood() {
    if (!outputPending()) {
      stalledSince_.reset();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!stalledSince_) {
      stalledSince_ = now;
      stallTimer_.expires_at(now + writeStallLimit_);
      stallTimer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->nudge();
      }));
      return false;
    }
    return now - *stalledSince_ >= writeStallLimit_;
  }

  // Hands `length` bytes (at most the window) to libssh, sent at once when the socket
  // takes them; what libssh keeps, the pump flushes once the socket takes it. libssh's
  // count, or a negative value on failure.
  int writeChunk(const char* bytes, std::size_t length) {
    sendPromptly();
    const int rc = ssh_channel_write(channel_.get(), bytes, static_cast<uint32_t>(length));
    if (rc == 0 || (rc > 0 && outputPending())) nudge();
    return rc;
  }

  // libssh keeps a packet it is given until its next poll, unless it is told that the
  // socket takes data now. Told only when the socket says so: a keystroke then goes out
  // at once instead of with the reader's next round.
  void sendPromptly() {
    pollfd descriptor{ssh_get_fd(session_.get()), POLLOUT, 0};
    if (::poll(&descriptor, 1, 0) == 1 && descriptor.revents == POLLOUT) ssh_set_fd_towrite(session_.get());
  }

  // Wakes the pump (or a set-up step) from its wait, by a message on the strand.
  void nudge() {
    nudged_ = true;
    ring();
  }
  void ring() { bell_.try_send(boost::system::error_code{}); }

  // One readiness wait of each kind at most is outstanding; it outlives a wake-up by
  // other means and is not cancelled, so a wake-up costs no cancellation and no new
  // registration.
  void armWait(asio::socket_base::wait_type type, bool& armed) {
    if (armed || !socket_.is_open()) return;
    armed = true;
    socket_.async_wait(type, asio::bind_executor(strand_, [weak = weak_from_this(), &armed](boost::system::error_code) {
      if (auto self = weak.lock()) {
        armed = false;
        self->ring();
      }
    }));
  }

  // Waits until the socket is readable, or writable while libssh has output pending,
  // or until nudged; with `socket` false only until nudged. May wake without cause.
  awaitable<void> waitForSocket(bool socket = true) {
    if (nudged_) {
      nudged_ = false;
      co_return;
    }
    if (!socket_.is_open()) co_return;
    const bool writePending = session_ && outputPending();
    if (socket) armWait(asio::socket_base::wait_read, readArmed_);
    if (socket && writePending) armWait(asio::socket_base::wait_write, writeArmed_);
    co_await bell_.async_receive(asTuple);
    nudged_ = false;
  }

  // True when the reader should pause now: output is backed up at every subscriber and
  // no writer needs the reader. Marks the pause
  // before looking, so that a resumeOutput() racing with the look is not lost.
  bool shouldPause() {
    // Pending protocol output (window adjustments, mostly) does not keep the reader
    // going: libssh buffers nearly every packet until its next poll, so it is pending
    // most of the time during a flood. It goes out with the next round.
    if (!events_ || writing_) return false;
    paused_.store(true);
    if (events_->outputBackedUp()) return true;
    paused_.store(false);
    return false;
  }

  // The pause: until resumeOutput(), the grace, a writer or the end. `fresh` when the
  // pump read since the last pause: the grace counts from the start of a pause, not from
  // a wake-up that found everything still backed up.
  awaitable<void> waitForRoom(bool fresh) {
    if (fresh) pausedSince_ = std::chrono::steady_clock::now();
    inPause_ = true;
    // One timer serves every pause; a resume leaves it running, and when it fires it
    // looks at the pause in progress, if any.
    if (!pauseTimerArmed_) armPauseTimer(pausedSince_ + outputPauseGrace);
    co_await waitForSocket(false);
    inPause_ = false;
  }

  void armPauseTimer(std::chrono::steady_clock::time_point at) {
    pauseTimerArmed_ = true;
    pauseTimer_.expires_at(at);
    pauseTimer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->pauseTimerArmed_ = false;
      if (ec || !self->inPause_) return;
      const auto due = self->pausedSince_ + outputPauseGrace;
      if (std::chrono::steady_clock::now() >= due) {
        self->graceOver_ = true;
        self->ring();
      } else {
        self->armPauseTimer(due);
      }
    }));
  }

  // Repeats a non-blocking libssh step until it is no longer `again`; nothing when
  // the set-up deadline passed first.
  template <class Step>
  awaitable<std::optional<int>> repeatStep(Step step, int again) {
    for (;;) {
      if (timedOut_) co_return std::nullopt;
      const int rc = step();
      if (rc != again) co_return rc;
      co_await waitForSocket();
    }
  }

  awaitable<status> checkHostKey();
  awaitable<status> authenticate(const std::string& password);
  awaitable<status> openShell(int cols, int rows);
  awaitable<status> writeOnStrand(std::string data);
  awaitable<void> pump(std::shared_ptr<libsshShell> self);

  // True when the server now presents another key than the one last checked.
  bool hostKeyChanged() {
    if (!session_ || !checkedKey_) return false;
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session_.get(), &raw) != SSH_OK || raw == nullptr) return false;
    sshKeyHandle key(raw);
    return ssh_key_cmp(key.get(), checkedKey_.get(), SSH_KEY_CMP_PUBLIC) != 0;
  }

  void deliver(std::string_view bytes) {
    if (closed_ || ended_) return;
    // Output is held before start() and while a changed host key awaits its check.
    if (!events_ || verifyingKey_ || hostKeyChanged()) {
      held_.append(bytes);
      return;
    }
    for (std::size_t at = 0; at < bytes.size(); at += outputChunk) {
      events_->onOutput(bytes.substr(at, outputChunk));
    }
  }

  void deliverHeld() {
    if (held_.empty() || !events_) return;
    std::string held = std::move(held_);
    held_.clear();
    deliver(held);
  }

  void finish(std::optional<error> end) {
    if (ended_ || closed_) return;
    ended_ = true;
    deliverHeld();
    auto events = std::move(events_);
    events_.reset();
    if (events) events->onShellEnd(std::move(end));
    teardown();
    windowGrew_.cancel();
  }

  // Sends end-of-file, closes the channel, frees it, frees the session (which
  // closes libssh's duplicate descriptor) and closes our socket. Each only once.
  void teardown() {
    if (channel_) {
      if (ssh_channel_is_open(channel_.get())) {
        if (shellRunning_) ssh_channel_send_eof(channel_.get());
        ssh_channel_close(channel_.get());
      }
      channel_.reset();
    }
    event_.reset();
    checkedKey_.reset();
    // Never ssh_disconnect: the session works on a duplicate descriptor it closes itself.
    session_.reset();
    if (socket_.is_open()) {
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
    deadline_.cancel();
    pauseTimer_.cancel();
    stallTimer_.cancel();
  }

  static int onChannelData(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user) {
    static_cast<libsshShell*>(user)->deliver(std::string_view(static_cast<const char*>(data), length));
    return static_cast<int>(length);
  }

  static void onExitStatus(ssh_session, ssh_channel, int exitStatus, void* user) {
    static_cast<libsshShell*>(user)->exitStatus_ = static_cast<uint32_t>(exitStatus);
  }

  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* message, const char*,
                           void* user) {
    auto* self = static_cast<libsshShell*>(user);
    self->signalName_ = signal != nullptr ? signal : "";
    self->signalMessage_ = message != nullptr ? message : "";
    self->gotSignal_ = true;
  }

  // Counts the connection from the dial until its object is gone.
  gaugeHold connectionGauge_{metrics().sshConnectionsOpen};
  shellStrand strand_;
  asio::ip::tcp::socket socket_;
  asio::experimental::channel<void(boost::system::error_code)> bell_;
  asio::steady_timer windowGrew_;
  asio::steady_timer deadline_;
  asio::steady_timer pauseTimer_;
  asio::steady_timer stallTimer_;

  // Destroyed in reverse order: channel, event, session; callbacks outlive the channel.
  sshSessionHandle session_;
  sshEventHandle event_;
  ssh_channel_callbacks_struct callbacks_{};
  sshChannelHandle channel_;
  sshKeyHandle checkedKey_;

  hostKeyCheck check_;
  std::string hostName_;
  std::string remoteAddress_;

  std::shared_ptr<shellEvents> events_;
  std::string held_;
  std::optional<uint32_t> exitStatus_;
  bool gotSignal_ = false;
  std::string signalName_;
  std::string signalMessage_;

  std::atomic<bool> closeRequested_{false};
  // The latest window change not yet sent (columns and rows packed; 0: none).
  std::atomic<std::uint64_t> pendingSize_{0};
  std::atomic<bool> sizePosted_{false};
  std::chrono::steady_clock::duration writeStallLimit_ = std::chrono::minutes(2);
  std::optional<std::chrono::steady_clock::time_point> stalledSince_;
  bool settingUp_ = false;
  bool timedOut_ = false;
  bool nudged_ = false;
  bool readArmed_ = false;
  bool writeArmed_ = false;
  std::atomic<bool> paused_{false};
  bool graceOver_ = false;
  bool inPause_ = false;
  bool pauseTimerArmed_ = false;
  std::chrono::steady_clock::time_point pausedSince_;
  bool shellRunning_ = false;
  bool started_ = false;
  bool closed_ = false;
  bool ended_ = false;
  bool writing_ = false;
  bool verifyingKey_ = false;
};

awaitable<status> libsshShell::setUp(connectRequest request) {
  // The password is wiped once set-up is over, whichever way it went; libssh keeps no
  // copy of its own past the login (it clears the buffers it sent it from).
  struct wipeOnExit {
    std::string& secret;
    ~wipeOnExit() { wipeSecret(secret); }
  } wipeGuard{request.password};
  // The set-up deadline runs from the moment the TCP connection exists.
  settingUp_ = true;
  writeStallLimit_ = request.options.writeStallLimit;
  deadline_.expires_after(request.options.setupTimeLimit);
  deadline_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && self->settingUp_) {
      self->timedOut_ = true;
      self->nudge();
    }
  }));
  auto fail = [this](error e) -> status {
    settingUp_ = false;
    teardown();
    return e;
  };

  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  if (ec) co_return fail(error("ssh: cannot make the socket non-blocking: " + ec.message()));
  const auto remote = socket_.remote_endpoint(ec);
  if (ec) co_return fail(error("ssh: " + ec.message()));
  hostName_ = dialAddress(request.host, request.port);
  remoteAddress_ = dialAddress(remote.address().to_string(), remote.port());

  const int descriptor = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) co_return fail(error("ssh: cannot duplicate the socket descriptor"));
  if (descriptor > highestLibsshDescriptor) {
    ::close(descriptor);
    co_return fail(error("ssh: socket descriptor " + std::to_string(descriptor) +
                         " is beyond what the SSH library can use"));
  }
  session_.reset(ssh_new());
  if (!session_) {
    ::close(descriptor);
    co_return fail(error("ssh: cannot create a session"));
  }
  ssh_session session = session_.get();
  socket_t fd = descriptor;
  bool processConfig = false;
  int port = request.port;
  // Once SSH_OPTIONS_FD is set, ssh_free closes the duplicate.
  if (ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    ::close(descriptor);
    co_return fail(error("ssh: " + libsshErrorText(session)));
  }
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, noKnownHostsFile) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, noKnownHostsFile) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_USER, request.user.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_PORT, &port) != SSH_OK) {
    co_return fail(error("ssh: " + libsshErrorText(session)));
  }
  // libssh refuses some names that resolve fine (an underscore, for one). With a
  // connected descriptor it only uses the name for files we have switched off, so
  // the address connected to stands in for such a name.
  if (ssh_options_set(session, SSH_OPTIONS_HOST, request.host.c_str()) != SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_HOST, remote.address().to_string().c_str()) != SSH_OK) {
    co_return fail(error("ssh: " + libsshErrorText(session)));
  }
  ssh_set_blocking(session, 0);

  // Identification lines and key exchange.
  auto connected = co_await repeatStep([session] { return ssh_connect(session); }, SSH_AGAIN);
  if (!connected) co_return fail(handshakeFailed(errSetupTimeout()));
  if (*connected != SSH_OK) co_return fail(handshakeFailed(error(libsshErrorText(session))));

  check_ = request.options.checkHostKey
               ? request.options.checkHostKey
               : tofuHostKeyCallback(request.owner, request.knownHostsPath, false);
  if (status checked = co_await checkHostKey(); !checked) co_return fail(handshakeFailed(checked.err()));
  if (timedOut_) co_return fail(handshakeFailed(errSetupTimeout()));

  if (status authenticated = co_await authenticate(request.password); !authenticated) {
    co_return fail(authenticated.err());
  }
  if (status opened = co_await openShell(request.cols, request.rows); !opened) co_return fail(opened.err());

  if (!event_.attach(session)) co_return fail(error("ssh: cannot watch the session"));
  settingUp_ = false;
  deadline_.cancel();
  co_return status{};
}

// Checks the server's key right after key exchange, before any credential is sent.
awaitable<status> libsshShell::checkHostKey() {
  std::optional<serverKey> key = currentServerKey(session_.get());
  if (!key) co_return error("ssh: server presented no usable host key");
  // Named, not a temporary of the co_await expression: GCC 12 copies such closure
  // temporaries into the coroutine frame bytewise, which breaks captured strings.
  auto runCheck = [check = check_, hostName = hostName_, remoteAddress = remoteAddress_, type = key->type,
                   blob = key->blob]() -> status { return check(hostName, remoteAddress, type, blob); };
  status verdict = co_await runBlocking(std::move(runCheck));
  if (!verdict) co_return verdict;
  checkedKey_ = std::move(key->key);
  co_return status{};
}

awaitable<status> libsshShell::authenticate(const std::string& password) {
  ssh_session session = session_.get();
  std::vector<std::string> attempted;
  auto finished = [session](std::optional<int> rc) -> std::optional<status> {
    if (!rc) return status(handshakeFailed(errSetupTimeout()));
    if (*rc == SSH_AUTH_SUCCESS) return status{};
    if (*rc == SSH_AUTH_ERROR) return status(handshakeFailed(error(libsshErrorText(session))));
    return std::nullopt;
  };

  // "none" first: it tells which methods the server accepts.
  attempted.emplace_back("none");
  auto rc = co_await repeatStep([session] { return ssh_userauth_none(session, nullptr); }, SSH_AUTH_AGAIN);
  if (auto done = finished(rc)) co_return *done;
  int methods = ssh_userauth_list(session, nullptr);

  if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
    attempted.emplace_back("password");
    rc = co_await repeatStep([session, &password] { return ssh_userauth_password(session, nullptr, password.c_str()); },
                             SSH_AUTH_AGAIN);
    if (auto done = finished(rc)) co_return *done;
    methods = ssh_userauth_list(session, nullptr);
  }

  if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
    attempted.emplace_back("keyboard-interactive");
    // Every prompt of every round gets the password; a round without prompts gets none.
    for (;;) {
      rc = co_await repeatStep([session] { return ssh_userauth_kbdint(session, nullptr, nullptr); }, SSH_AUTH_AGAIN);
      if (rc && *rc == SSH_AUTH_INFO) {
        const int prompts = ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < prompts; ++i) {
          if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), password.c_str()) < 0) {
            co_return handshakeFailed(error(libsshErrorText(session)));
          }
        }
        continue;
      }
      break;
    }
    if (auto done = finished(rc)) co_return *done;
  }

  std::string list;
  for (const auto& method : attempted) {
    if (!list.empty()) list += ' ';
    list += method;
  }
  co_return handshakeFailed(
      error("ssh: unable to authenticate, attempted methods [" + list + "], no supported methods remain"));
}

awaitable<status> libsshShell::openShell(int cols, int rows) {
  ssh_session session = session_.get();
  channel_.reset(ssh_channel_new(session));
  if (!channel_) co_return error("ssh: " + libsshErrorText(session));
  ssh_channel channel = channel_.get();
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &libsshShell::onChannelData;
  callbacks_.channel_exit_status_function = &libsshShell::onExitStatus;
  callbacks_.channel_exit_signal_function = &libsshShell::onExitSignal;
  ssh_callbacks_init(&callbacks_);
  if (ssh_set_channel_callbacks(channel, &callbacks_) != SSH_OK) co_return error("ssh: " + libsshErrorText(session));

  auto rc = co_await repeatStep([channel] { return ssh_channel_open_session(channel); }, SSH_AGAIN);
  if (!rc) co_return error::wrap("ssh: cannot open session channel", errSetupTimeout());
  if (*rc != SSH_OK) co_return error("ssh: cannot open session channel: " + libsshErrorText(session));

  // A refused request leaves the connection and the channel open; anything else is
  // the connection's failure.
  auto refused = [session, channel] { return ssh_is_connected(session) != 0 && ssh_channel_is_open(channel) != 0; };

  if (cols < 1) cols = 100;
  if (rows < 1) rows = 30;
  rc = co_await repeatStep(
      [channel, cols, rows] { return ssh_channel_request_pty_size(channel, terminalType, cols, rows); }, SSH_AGAIN);
  if (!rc) co_return errSetupTimeout();
  if (*rc != SSH_OK) co_return refused() ? error("ssh: pty-req failed") : error(libsshErrorText(session));

  rc = co_await repeatStep([channel] { return ssh_channel_request_shell(channel); }, SSH_AGAIN);
  if (!rc) co_return error::wrap("failed to start remote shell", errSetupTimeout());
  if (*rc != SSH_OK) {
    co_return error::wrap("failed to start remote shell",
                          refused() ? error("ssh: could not start shell") : error(libsshErrorText(session)));
  }
  shellRunning_ = true;
  co_return status{};
}

awaitable<status> libsshShell::writeOnStrand(std::string data) {
  // Runs through runOn, so never inside a libssh callback that happened to call the owner.
  // One writer at a time, in arrival order.
  while (writing_ && !closed_ && !ended_) co_await windowGrew_.async_wait(asTuple);
  if (closed_ || ended_ || !channel_) co_return errShellClosed();
  writing_ = true;
  status outcome;
  std::size_t written = 0;
  while (written < data.size()) {
    if (closed_ || ended_ || !channel_) {
      outcome = errShellClosed();
      break;
    }
    const uint32_t window = ssh_channel_window_size(channel_.get());
    // Hold further input while the remote window is full or output is still queued:
    // a stalled shell must not make us buffer without bound.
    // The pump wakes this writer after each of its rounds, which socket readiness (a
    // window adjustment read, pending output sent) brings about. No nudge from here:
    // with a server that does not read, writer and pump would wake each other for ever.
    if (window == 0 || outputPending() || verifyingKey_) {
      co_await windowGrew_.async_wait(asTuple);
      continue;
    }
    const std::size_t length = std::min<std::size_t>({window, data.size() - written, maxLibsshQueuedInput});
    const int rc = writeChunk(data.data() + written, length);
    if (rc < 0) {
      outcome = error(libsshErrorText(session_.get()));
      break;
    }
    written += static_cast<std::size_t>(rc);
    if (rc == 0) co_await windowGrew_.async_wait(asTuple);
  }
  writing_ = false;
  windowGrew_.cancel();
  co_return outcome;
}

awaitable<void> libsshShell::pump(std::shared_ptr<libsshShell> self) {
  deliverHeld();
  bool readSincePause = true;
  while (!closed_ && !ended_) {
    // libssh reads at most one buffer per poll: take what the kernel already holds
    // (within reason) before waiting for readiness again, unless every subscriber is
    // backed up.
    bool pausing = false;
    // After a grace the reader takes one full set of rounds, whatever the queues say: an
    // SSH packet spans several socket reads.
    const bool overdue = std::exchange(graceOver_, false);
    for (int round = 0; round < 16 && !closed_ && !ended_; ++round) {
      if (!overdue && shouldPause()) {
        pausing = true;
        break;
      }
      readSincePause = true;
      ssh_event_dopoll(event_.get(), 0);
      boost::system::error_code ec;
      if (!socket_.is_open() || socket_.available(ec) == 0 || ec) break;
    }
    if (closed_ || ended_) break;

    // libssh does not check the key of a later key exchange: compare after every step.
    if (hostKeyChanged()) {
      verifyingKey_ = true;
      status verdict = co_await checkHostKey();
      verifyingKey_ = false;
      if (closed_ || ended_) break;
      if (!verdict) {
        held_.clear();
        finish(verdict.err());
        break;
      }
      deliverHeld();
    }

    // A packet libssh cannot accept (too long, failing its MAC, undecodable) puts the
    // session into its error state but leaves it "connected": count that as lost too,
    // or the shell would hang until the inactivity limit.
    const bool connectionLost = ssh_is_connected(session_.get()) == 0 ||
                                (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
    if (connectionLost || ssh_channel_is_closed(channel_.get()) != 0) {
      if (connectionLost && !exitStatus_ && !gotSignal_) {
        finish(error(libsshErrorText(session_.get())));
      } else {
        finish(describeShellEnd(exitStatus_, gotSignal_ ? signalName_ : "", signalMessage_));
      }
      break;
    }
    if (stalledForGood()) {
      finish(error("the ssh server stopped reading input"));
      break;
    }
    sendPendingSize();
    windowGrew_.cancel();
    if (pausing) {
      co_await waitForRoom(std::exchange(readSincePause, false));
    } else {
      co_await waitForSocket();
    }
  }
  paused_.store(false);
  windowGrew_.cancel();
  (void)self;
}

dialOutcome dialOutcomeOf(const result<asio::ip::tcp::socket>& socket) {
  if (socket) return dialOutcome::connected;
  if (socket.err().is(errSSHTargetNotAllowed())) return dialOutcome::refused;
  if (socket.err().is(errDialTimeout())) return dialOutcome::timeout;
  return dialOutcome::failed;
}

awaitable<result<std::shared_ptr<remoteShell>>> openOnStrand(connectRequest request, shellStrand strand) {
  hostResolver resolver = request.options.resolver ? request.options.resolver : systemResolver();
  sshDialer dialer = guardedSSHDialer(request.options.connectTimeLimit, std::move(resolver),
                                      request.options.deniedNetworks);
  result<asio::ip::tcp::socket> socket = co_await dialer.dial(dialAddress(request.host, request.port));
  serviceMetrics::count(metrics().sshDials, dialOutcomeOf(socket));
  if (!socket) {
    wipeSecret(request.password);
    co_return socket.err();
  }
  auto shell = std::make_shared<libsshShell>(strand, std::move(*socket));
  if (status ready = co_await shell->setUp(std::move(request)); !ready) co_return ready.err();
  co_return std::shared_ptr<remoteShell>(std::move(shell));
}

awaitable<result<std::shared_ptr<remoteShell>>> openSSHSessionOnStrand(connectRequest request) {
  shellStrand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await runOn(strand, openOnStrand(std::move(request), strand));
}

}  // namespace

const error& errSetupTimeout() {
  static const error e("i/o timeout");
  return e;
}

std::optional<error> describeShellEnd(std::optional<uint32_t> exitStatus, std::string_view signalName,
                                      std::string_view signalMessage) {
  if (exitStatus && *exitStatus == 0) return std::nullopt;
  uint32_t shown = 0;
  if (exitStatus) {
    shown = *exitStatus;
  } else {
    if (signalName.empty()) return error("wait: remote command exited without exit status or exit signal");
    shown = 128 + static_cast<uint32_t>(signalNumber(signalName));
  }
  std::string text = "Process exited with status " + std::to_string(shown);
  if (!signalName.empty()) text.append(" from signal ").append(signalName);
  if (!signalMessage.empty()) text.append(". Reason was: ").append(signalMessage);
  return error(std::move(text));
}

awaitable<result<std::shared_ptr<remoteShell>>> openSSHSession(std::string user, std::string host, int port,
                                                               std::string password, std::string knownHostsPath,
                                                               std::string owner, int cols, int rows) {
  return openSSHSession(std::move(user), std::move(host), port, std::move(password), std::move(knownHostsPath),
                        std::move(owner), cols, rows, sshSessionOptions{});
}

awaitable<result<std::shared_ptr<remoteShell>>> openSSHSession(std::string user, std::string host, int port,
                                                               std::string password, std::string knownHostsPath,
                                                               std::string owner, int cols, int rows,
                                                               sshSessionOptions options) {
  initLibssh();
  connectRequest request{std::move(user),  std::move(host), port, std::move(password), std::move(knownHostsPath),
                         std::move(owner), cols,            rows, std::move(options)};
  return openSSHSessionOnStrand(std::move(request));
}

}  // namespace tesslin
