#include "sshtarget/sshlogin.h"

#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "sshtarget/policy.h"

namespace tesslin {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr const char* terminalType = "xterm-256color";
// libssh must not read ~/.ssh or /etc/ssh: the service keeps its own host-key store.
constexpr const char* noKnownHostsFile = "/nonexistent/tesslin/known_hosts";
// SSH_OPTIONS_FD keeps only the low 16 bits of the descriptor.
constexpr int highestLibsshDescriptor = 65535;
// Keyboard-interactive rounds one login answers, in all and without prompts.
constexpr int maxKbdintRounds = 16;
constexpr int maxKbdintRoundsWithoutPrompts = 4;

error handshakeFailed(const error& cause) { return error::wrap("ssh: handshake failed", cause); }

// One login, from the dialled socket to the started shell, on the connection's strand.
class loginRun {
 public:
  loginRun(sshStrand strand, asio::ip::tcp::socket socket)
      : connection_(std::make_shared<sshConnection>(strand, std::move(socket))), deadline_(strand) {}
  loginRun(const loginRun&) = delete;
  loginRun& operator=(const loginRun&) = delete;

  awaitable<result<sshLogin>> run(connectRequest& request);

 private:
  // The set-up limit, shared with the deadline's handler, which may run after the login.
  struct limit {
    bool active = true;
    bool passed = false;
  };

  awaitable<status> connect(const connectRequest& request);
  awaitable<status> authenticate(const std::string& password);
  awaitable<status> openShell(int cols, int rows);

  // Repeats a non-blocking libssh step until it is no longer `again`. Fails with
  // errSetupTimeout() when the set-up limit passed first, and with libssh's error (the
  // server's disconnect text, say) as soon as the connection is gone: libssh then closes
  // its descriptor and answers `again` for ever, and our socket, at its end, would wake
  // every wait at once.
  template <class Step>
  awaitable<result<int>> repeatStep(Step step, int again) {
    for (;;) {
      if (limit_->passed) co_return errSetupTimeout();
      const int rc = step();
      if (rc != again) co_return rc;
      if (connection_->lost()) co_return error(libsshErrorText(connection_->session()));
      co_await connection_->waitForSocket();
    }
  }

  // Closes everything opened so far; the error as it is.
  error fail(error e) {
    limit_->active = false;
    deadline_.cancel();
    channel_.reset();
    connection_->close();
    return e;
  }

  std::shared_ptr<sshConnection> connection_;
  std::unique_ptr<shellChannel> channel_;
  asio::steady_timer deadline_;
  std::shared_ptr<limit> limit_ = std::make_shared<limit>();
  // The address connected to, as the host-key check is given it.
  std::string remoteAddress_;
};

awaitable<result<sshLogin>> loginRun::run(connectRequest& request) {
  // The set-up limit runs from the moment the TCP connection exists.
  deadline_.expires_after(request.options.setupTimeLimit);
  deadline_.async_wait([limit = limit_, weak = std::weak_ptr<sshConnection>(connection_)](boost::system::error_code ec) {
    if (ec || !limit->active) return;
    limit->passed = true;
    if (auto connection = weak.lock()) connection->nudge();
  });

  if (status connected = co_await connect(request); !connected) co_return fail(connected.err());
  ssh_session session = connection_->session();

  connection_->setHostKeyCheck(request.options.checkHostKey
                                   ? request.options.checkHostKey
                                   : tofuHostKeyCallback(request.owner, request.knownHostsPath, false,
                                                         storeLockWaiting::byCaller),
                               dialAddress(request.host, request.port), remoteAddress_);
  // Identification lines and key exchange; then the key, before any credential is sent.
  auto exchanged = co_await repeatStep([session] { return ssh_connect(session); }, SSH_AGAIN);
  if (!exchanged) co_return fail(handshakeFailed(exchanged.err()));
  if (*exchanged != SSH_OK) co_return fail(handshakeFailed(error(libsshErrorText(session))));
  if (status checked = co_await connection_->checkHostKey(); !checked) co_return fail(handshakeFailed(checked.err()));
  if (limit_->passed) co_return fail(handshakeFailed(errSetupTimeout()));

  if (status authenticated = co_await authenticate(request.password); !authenticated) {
    co_return fail(authenticated.err());
  }
  if (status opened = co_await openShell(request.cols, request.rows); !opened) co_return fail(opened.err());

  limit_->active = false;
  deadline_.cancel();
  co_return sshLogin{std::move(connection_), std::move(channel_)};
}

// The socket made ready for libssh, and a session on a duplicate of it with our options.
awaitable<status> loginRun::connect(const connectRequest& request) {
  asio::ip::tcp::socket& socket = connection_->socket();
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  if (ec) co_return error("ssh: cannot make the socket non-blocking: " + ec.message());
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return error("ssh: " + ec.message());
  remoteAddress_ = dialAddress(remote.address().to_string(), remote.port());

  const int descriptor = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) co_return error("ssh: cannot duplicate the socket descriptor");
  if (descriptor > highestLibsshDescriptor) {
    ::close(descriptor);
    co_return error("ssh: socket descriptor " + std::to_string(descriptor) + " is beyond what the SSH library can use");
  }
  sshSessionHandle owned(ssh_new());
  if (!owned) {
    ::close(descriptor);
    co_return error("ssh: cannot create a session");
  }
  ssh_session session = owned.get();
  connection_->adoptSession(std::move(owned));
  socket_t fd = descriptor;
  bool processConfig = false;
  int port = request.port;
  // Once SSH_OPTIONS_FD is set, ssh_free closes the duplicate.
  if (ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    ::close(descriptor);
    co_return error("ssh: " + libsshErrorText(session));
  }
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, noKnownHostsFile) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, noKnownHostsFile) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_USER, request.user.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_PORT, &port) != SSH_OK) {
    co_return error("ssh: " + libsshErrorText(session));
  }
  // libssh refuses some names that resolve fine (an underscore, for one). With a
  // connected descriptor it only uses the name for files we have switched off, so
  // the address connected to stands in for such a name.
  if (ssh_options_set(session, SSH_OPTIONS_HOST, request.host.c_str()) != SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_HOST, remote.address().to_string().c_str()) != SSH_OK) {
    co_return error("ssh: " + libsshErrorText(session));
  }
  ssh_set_blocking(session, 0);
  co_return status{};
}

awaitable<status> loginRun::authenticate(const std::string& password) {
  ssh_session session = connection_->session();
  std::vector<std::string> attempted;
  auto finished = [session](const result<int>& rc) -> std::optional<status> {
    if (!rc) return status(handshakeFailed(rc.err()));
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
    // A server may ask again and again: a few rounds without prompts (a message, a
    // "welcome") and a few more in all are plenty for a login with one password.
    int rounds = 0;
    int roundsWithoutPrompts = 0;
    for (;;) {
      rc = co_await repeatStep([session] { return ssh_userauth_kbdint(session, nullptr, nullptr); }, SSH_AUTH_AGAIN);
      if (rc && *rc == SSH_AUTH_INFO) {
        const int prompts = ssh_userauth_kbdint_getnprompts(session);
        if (++rounds > maxKbdintRounds) {
          co_return handshakeFailed(error("ssh: keyboard-interactive: the server asked more than " +
                                          std::to_string(maxKbdintRounds) + " rounds"));
        }
        if (prompts <= 0 && ++roundsWithoutPrompts > maxKbdintRoundsWithoutPrompts) {
          co_return handshakeFailed(error("ssh: keyboard-interactive: the server sent more than " +
                                          std::to_string(maxKbdintRoundsWithoutPrompts) +
                                          " rounds without a prompt"));
        }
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

awaitable<status> loginRun::openShell(int cols, int rows) {
  ssh_session session = connection_->session();
  channel_ = shellChannel::create(session);
  if (!channel_) co_return error("ssh: " + libsshErrorText(session));
  ssh_channel channel = channel_->get();

  auto rc = co_await repeatStep([channel] { return ssh_channel_open_session(channel); }, SSH_AGAIN);
  if (!rc) co_return error::wrap("ssh: cannot open session channel", rc.err());
  if (*rc != SSH_OK) co_return error("ssh: cannot open session channel: " + libsshErrorText(session));

  // A refused request leaves the connection and the channel open; anything else is
  // the connection's failure.
  auto refused = [session, channel] { return ssh_is_connected(session) != 0 && ssh_channel_is_open(channel) != 0; };

  if (cols < 1) cols = 100;
  if (rows < 1) rows = 30;
  rc = co_await repeatStep(
      [channel, cols, rows] { return ssh_channel_request_pty_size(channel, terminalType, cols, rows); }, SSH_AGAIN);
  if (!rc) co_return rc.err();
  if (*rc != SSH_OK) co_return refused() ? error("ssh: pty-req failed") : error(libsshErrorText(session));

  rc = co_await repeatStep([channel] { return ssh_channel_request_shell(channel); }, SSH_AGAIN);
  if (!rc) co_return error::wrap("failed to start remote shell", rc.err());
  if (*rc != SSH_OK) {
    co_return error::wrap("failed to start remote shell",
                          refused() ? error("ssh: could not start shell") : error(libsshErrorText(session)));
  }
  channel_->markShellStarted();
  co_return status{};
}

}  // namespace

awaitable<result<sshLogin>> logIn(sshStrand strand, asio::ip::tcp::socket socket, connectRequest request) {
  // The password is wiped once the login is over, whichever way it went; libssh keeps no
  // copy of its own past the login (it clears the buffers it sent it from).
  struct wipeOnExit {
    std::string& secret;
    ~wipeOnExit() { wipeSecret(secret); }
  } wipeGuard{request.password};
  loginRun login(std::move(strand), std::move(socket));
  co_return co_await login.run(request);
}

}  // namespace tesslin
