#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sshtarget/sshconnection.h"
#include "sshtarget/sshsession.h"

namespace tesslin {

// A connection that has logged in, with a shell started on its session channel.
struct sshLogin {
  std::shared_ptr<sshConnection> connection;
  std::unique_ptr<shellChannel> channel;
};

// The set-up limit of a login: it runs while the login waits for the server and stands
// still while the login waits for the person (a held probe, a round being answered).
// Runs on the login's strand.
class setupClock {
 public:
  setupClock(sshStrand strand, std::chrono::steady_clock::duration limit);
  setupClock(const setupClock&) = delete;
  setupClock& operator=(const setupClock&) = delete;
  ~setupClock() { stop(); }

  // Runs on with what is left; the connection is nudged when it passes.
  void start(std::weak_ptr<sshConnection> connection);
  // Stands still, keeping what is left.
  void stop();
  bool passed() const { return state_->passed; }

 private:
  struct state {
    bool passed = false;
    std::uint64_t generation = 0;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<state> state_ = std::make_shared<state>();
  std::chrono::steady_clock::duration left_;
  std::chrono::steady_clock::time_point due_;
  bool running_ = false;
};

// One login on a dialled socket, on the connection's strand, in two parts between which a
// probe may hold it: prepare() (handshake, host-key check before any credential, "none")
// and finish() (authentication, session channel, PTY and shell). A failed part closes
// everything.
class loginRun {
 public:
  loginRun(sshStrand strand, boost::asio::ip::tcp::socket socket, std::chrono::steady_clock::duration setupLimit);
  loginRun(const loginRun&) = delete;
  loginRun& operator=(const loginRun&) = delete;

  const sshStrand& strand() const { return connection_->strand(); }

  // Handshake, host-key check and "none" for `request`'s target and owner. The set-up
  // limit stands still afterwards.
  boost::asio::awaitable<result<serverOffer>> prepare(const sshLoginRequest& request);
  // True while the server has not closed the connection (data it sent waits unread).
  bool stillOpen();
  // Authenticates with `passkeys`, `secrets` and `asker`, then opens the shell of cols x rows.
  boost::asio::awaitable<result<sshLogin>> finish(loginSecrets& secrets, const loginAsker& asker,
                                                  const passkeyLogin& passkeys, int cols, int rows);

 private:
  boost::asio::awaitable<status> connect(const sshLoginRequest& request);
  boost::asio::awaitable<status> authenticate(loginSecrets& secrets, const loginAsker& asker,
                                              const passkeyLogin& passkeys);
  // How offering one source of keys ended: logged in, accepted with more methods to go,
  // refused, or nothing to offer.
  enum class keyOutcome { loggedIn, partial, refused, notOffered };
  struct keyOffered {
    keyOutcome outcome = keyOutcome::notOffered;
    // What the person reads before the login goes on with other methods; none when empty.
    std::string notice;
    // For a refusal: the error's words when no other method is left.
    const char* refusal = nullptr;
  };
  // The panel user's passkeys, through the in-process agent: libssh offers each until the
  // server takes one, and the page is asked to sign for it.
  boost::asio::awaitable<result<keyOffered>> offerPasskeys(loginSecrets& secrets, const loginAsker& asker,
                                                           const passkeyLogin& passkeys);
  // The key the person pasted or dropped, its passphrase asked as a round when it is
  // encrypted; wiped once offered.
  boost::asio::awaitable<result<keyOffered>> offerBroughtKey(loginSecrets& secrets, const loginAsker& asker,
                                                             const passkeyLogin& passkeys);
  boost::asio::awaitable<status> openShell(int cols, int rows);
  boost::asio::awaitable<result<std::vector<std::string>>> ask(const loginAsker& asker, loginRound round);
  boost::asio::awaitable<void> tell(const loginAsker& asker, const char* text);

  // Repeats a non-blocking libssh step until it is no longer `again`; nothing when the
  // set-up limit passed first, the step's error once the connection has gone (libssh's
  // error text then holds the server's reason).
  template <class Step>
  boost::asio::awaitable<std::optional<int>> repeatStep(Step step, int again) {
    for (;;) {
      if (clock_.passed()) co_return std::nullopt;
      const int rc = step();
      if (rc != again) co_return rc;
      // A server that ended the connection (SSH_MSG_DISCONNECT, a closed socket), at any
      // step, leaves libssh saying "again" for ever, and our socket, at its end, would
      // wake every wait at once.
      if (connection_->lost()) co_return SSH_ERROR;
      co_await connection_->waitForSocket();
    }
  }

  error fail(error e);

  std::shared_ptr<sshConnection> connection_;
  std::unique_ptr<shellChannel> channel_;
  setupClock clock_;
  // The address connected to, as the host-key check is given it.
  std::string remoteAddress_;
  // Keyboard-interactive rounds the server has sent so far, and those that asked nothing.
  std::size_t rounds_ = 0;
  std::size_t roundsWithoutPrompts_ = 0;
};

// A probe's prepared login, held until its connect; the run is closed on its strand when
// the hold goes unused.
class heldSSHLogin {
 public:
  heldSSHLogin(std::unique_ptr<loginRun> run, std::string user, std::string dialAddress, std::string owner)
      : run_(std::move(run)), user_(std::move(user)), dialAddress_(std::move(dialAddress)), owner_(std::move(owner)) {}
  heldSSHLogin(const heldSSHLogin&) = delete;
  heldSSHLogin& operator=(const heldSSHLogin&) = delete;
  ~heldSSHLogin();

  // The run, when it was prepared for this user, dial address and owner; else nothing,
  // and it stays to be closed. Call on the run's strand.
  std::unique_ptr<loginRun> take(const std::string& user, const std::string& dialAddress, const std::string& owner);
  // The strand the run lives on; none once taken.
  std::optional<sshStrand> strand() const;

 private:
  std::unique_ptr<loginRun> run_;
  std::string user_;
  std::string dialAddress_;
  std::string owner_;
};

// The text that says what the server accepts, from libssh's method set.
std::vector<std::string> methodNames(int methods);

}  // namespace tesslin
