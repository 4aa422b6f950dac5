#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/metrics.h"
#include "knownhosts/tofu.h"
#include "session/signal.h"
#include "sshtarget/libssh_handles.h"

// The pieces that the SSH login and the running shell share: one connection with its
// libssh session, and the session channel that runs the shell. Internal to sshtarget.

namespace tesslin {

using sshStrand = boost::asio::strand<boost::asio::any_io_executor>;

// Runs `body` on `executor` and resumes the caller on its own executor with the result.
template <class T, class Executor>
boost::asio::awaitable<T> runOn(Executor executor, boost::asio::awaitable<T> body) {
  std::optional<T> out;
  auto run = [&out, body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(body));
  };
  co_await boost::asio::co_spawn(executor, std::move(run), boost::asio::use_awaitable);
  co_return std::move(*out);
}

// libssh's text for the last error of `session`, or "ssh: connection lost" when it has none.
std::string libsshErrorText(ssh_session session);

// What a readiness wait also waits for besides the doorbell.
enum class socketWait { readiness, none };

// One TCP connection and the libssh session on it. Every call but bell() runs on the
// strand. The socket we dialled stays ours; libssh works on a duplicate of it, which it
// closes itself.
class sshConnection : public std::enable_shared_from_this<sshConnection> {
 public:
  sshConnection(sshStrand strand, boost::asio::ip::tcp::socket socket);
  sshConnection(const sshConnection&) = delete;
  sshConnection& operator=(const sshConnection&) = delete;
  ~sshConnection() { close(); }

  const sshStrand& strand() const { return strand_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The libssh session; null before adoptSession() and after close().
  ssh_session session() const { return session_.get(); }
  void adoptSession(sshSessionHandle session) { session_ = std::move(session); }

  // The doorbell of whoever drives the session: the login, then the running shell. Any thread.
  const std::shared_ptr<wakeSignal>& bell() const { return bell_; }
  // Wakes the waiter; its next wait returns at once even when the bell was rung already.
  void nudge() {
    nudged_ = true;
    bell_->notify();
  }
  // Waits until the socket is readable, or writable while libssh has output pending, or
  // until the bell rings; with socketWait::none only for the bell. May wake without cause.
  boost::asio::awaitable<void> waitForSocket(socketWait also = socketWait::readiness);

  // libssh holds output that the socket has not taken yet.
  bool outputPending() const;
  // libssh keeps a packet it is given until its next poll, unless it is told that the
  // socket takes data now. Told only when the socket says so: a keystroke then goes out
  // at once instead of with the reader's next round.
  void sendPromptly();
  // The connection failed, or libssh put the session into its error state after a packet
  // it could not accept (too long, failing its MAC, undecodable) while it still looks
  // connected.
  bool lost() const;

  // The check that the server's host key must pass, with the names it is given.
  void setHostKeyCheck(hostKeyCheck check, std::string hostName, std::string remoteAddress);
  // Checks the server's current key (off the event loop); an accepted key becomes the one
  // that hostKeyChanged() compares with. How the check accepted it, or its refusal as it is.
  boost::asio::awaitable<result<hostKeyAcceptance>> checkHostKey();
  // The fingerprint of the key last accepted ("type:SHA256:base64"); empty before.
  const std::string& checkedFingerprint() const { return checkedFingerprint_; }
  // True when the server now presents another key than the one last accepted.
  bool hostKeyChanged() const;

  // Frees the session (which closes libssh's descriptor) and closes our socket. The
  // session's channels and poll event must be gone before. Repeatable.
  void close();

 private:
  void armWait(boost::asio::socket_base::wait_type type, bool& armed);

  // Counts the connection from the dial until its object is gone.
  gaugeHold connectionGauge_{metrics().sshConnectionsOpen};
  sshStrand strand_;
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<wakeSignal> bell_;
  bool nudged_ = false;
  // One readiness wait of each kind at most is outstanding.
  bool readArmed_ = false;
  bool writeArmed_ = false;

  sshSessionHandle session_;
  sshKeyHandle checkedKey_;
  std::string checkedFingerprint_;
  hostKeyCheck check_;
  std::string hostName_;
  std::string remoteAddress_;
};

// The session channel that runs the shell, and what its callbacks collected that the
// running shell has not handed on yet. It stays at one address: libssh keeps a pointer.
class shellChannel {
 public:
  struct exitSignal {
    std::string name;
    std::string message;
  };

  // A new channel on `session`, its callbacks set; null when libssh refuses either.
  static std::unique_ptr<shellChannel> create(ssh_session session);
  shellChannel(const shellChannel&) = delete;
  shellChannel& operator=(const shellChannel&) = delete;
  ~shellChannel() { close(); }

  ssh_channel get() const { return channel_.get(); }
  // The shell request succeeded: closing sends end-of-file first.
  void markShellStarted() { shellStarted_ = true; }

  // Output read and not handed on yet.
  bool hasOutput() const { return !output_.empty(); }
  std::size_t outputBytes() const { return output_.size(); }
  // Hands the output read so far on to `sink` in pieces of at most `chunk` bytes, in
  // order, and forgets it. What one set of reads brought in goes on together, however
  // many packets it came in: a busy shell's output leaves in few large messages.
  template <class Sink>
  void takeOutput(std::size_t chunk, Sink&& sink);
  void dropOutput() { output_.clear(); }

  const std::optional<uint32_t>& exitStatus() const { return exitStatus_; }
  const std::optional<exitSignal>& signal() const { return signal_; }

  // End-of-file when the shell runs, then close and free the channel. Repeatable.
  void close();

 private:
  shellChannel() = default;
  static int onData(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user);
  static void onExitStatus(ssh_session, ssh_channel, int exitStatus, void* user);
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* message, const char*,
                           void* user);

  // The callbacks outlive the channel.
  ssh_channel_callbacks_struct callbacks_{};
  sshChannelHandle channel_;
  bool shellStarted_ = false;
  std::string output_;
  // The buffer of the take before, kept for the next one so that a busy shell's reads
  // do not grow a new buffer every time; given back once output is small again.
  std::string spare_;
  std::optional<uint32_t> exitStatus_;
  std::optional<exitSignal> signal_;
};

template <class Sink>
void shellChannel::takeOutput(std::size_t chunk, Sink&& sink) {
  // Moved out first: the sink may lead to more output being collected.
  std::string output = std::move(output_);
  output_ = std::move(spare_);
  output_.clear();
  const std::string_view bytes(output);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) sink(bytes.substr(at, std::min(chunk, bytes.size() - at)));
  constexpr std::size_t smallTake = 4096;
  constexpr std::size_t keptCapacity = 16 * 1024;
  if (output.size() < smallTake && output.capacity() > keptCapacity) output = std::string();
  spare_ = std::move(output);
}

}  // namespace tesslin
