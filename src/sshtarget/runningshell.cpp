#include "sshtarget/runningshell.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "sshtarget/detail/sshsession.h"
#include "sshtarget/sftpchannel.h"
#include "sshtarget/shellpacing.h"
#include "sshtarget/sshsession.h"

namespace tesslin {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

constexpr auto asTuple = asio::as_tuple(use_awaitable);
// The most output in one message to the viewers. Output read in one set of rounds goes
// on together: a lone echo leaves as soon as it is read, a busy shell's output in
// messages of tens of KiB, which cost the same per message as small ones.
constexpr std::size_t outputBatch = 64 * 1024;
// The most socket reads in one set of rounds before the reader waits for readiness
// again (libssh reads 4 KiB at a time).
constexpr int roundsPerWake = 32;
// A shell that is pouring out output (a set of rounds brought in at least
// `lingerFromBytes`) has what it read held for up to `lingerTime`, until a message's worth
// has come in or a wake-up finds nothing more: far fewer, larger messages for the same
// bytes. A lone echo, or any output that comes alone, goes on as soon as it is read.
constexpr std::size_t lingerFromBytes = 1024;
constexpr auto lingerTime = std::chrono::milliseconds(1);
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

const error& errSessionEnded() {
  static const error e("the terminal session ended");
  return e;
}

// Where the shell is in its life.
enum class shellPhase {
  ready,        // logged in, not started: output is held for the owner
  running,      // the pump relays output and watches for the end
  checkingKey,  // a later key exchange changed the server's key: output and input wait for the check
  ended,        // the end has been reported to the owner
  closed,       // the owner closed the shell
};

class runningShell final : public remoteShell, public std::enable_shared_from_this<runningShell> {
 public:
  runningShell(sshLogin login, std::chrono::steady_clock::duration writeStallLimit)
      : connection_(std::move(login.connection)),
        channel_(std::move(login.channel)),
        strand_(connection_->strand()),
        pacing_(std::make_shared<outputPacing>(strand_, connection_->bell())),
        windowGrew_(strand_, asio::steady_timer::time_point::max()),
        stallTimer_(strand_),
        writeStallLimit_(writeStallLimit),
        lingerTimer_(strand_) {}

  runningShell(const runningShell&) = delete;
  runningShell& operator=(const runningShell&) = delete;
  ~runningShell() override { teardown(); }

  // Adds the session to a poll event of its own; false when libssh refuses.
  bool watch() { return event_.attach(connection_->session()); }

  void start(std::shared_ptr<shellEvents> events) override {
    asio::post(strand_, [self = shared_from_this(), events = std::move(events)]() mutable {
      if (self->phase_ != shellPhase::ready) return;
      self->phase_ = shellPhase::running;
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
      self->phase_ = shellPhase::closed;
      self->events_.reset();
      self->teardown();
      self->windowGrew_.cancel();
      self->connection_->nudge();
    });
  }

  void resumeOutput() override { pacing_->resume(); }

  awaitable<result<std::shared_ptr<remoteFiles>>> openFiles() override {
    auto self = shared_from_this();
    co_return co_await runOn(strand_, self->openFilesOnStrand());
  }

 private:
  // What writeAtOnce did: the whole write (outcome set), or a prefix, possibly empty,
  // with the rest left to writeOnStrand.
  struct promptWrite {
    std::optional<status> outcome;
    std::size_t written = 0;
  };

  bool finished() const { return phase_ == shellPhase::ended || phase_ == shellPhase::closed; }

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
    if (finished()) return {errShellClosed()};
    if (data.empty()) return {status{}};
    if (writing_ || phase_ == shellPhase::checkingKey || connection_->outputPending()) return {};
    if (ssh_channel_window_size(channel_->get()) < data.size() || data.size() > maxLibsshQueuedInput) return {};
    const int rc = writeChunk(data.data(), data.size());
    if (rc < 0) return {error(libsshErrorText(connection_->session()))};
    if (static_cast<std::size_t>(rc) < data.size()) return {std::nullopt, static_cast<std::size_t>(rc)};
    return {status{}};
  }

  awaitable<status> writeOnStrand(std::string data);
  awaitable<void> pump(std::shared_ptr<runningShell> self);

  // A file channel on this connection, stepped by the pump from now on.
  awaitable<result<std::shared_ptr<remoteFiles>>> openFilesOnStrand() {
    if (phase_ != shellPhase::running && phase_ != shellPhase::checkingKey) co_return errSessionEnded();
    std::weak_ptr<runningShell> weak = weak_from_this();
    auto channel = std::make_shared<sftpChannel>(
        fileChannelHost{connection_,
                        [weak] {
                          if (auto shell = weak.lock()) shell->forwardAfterCall();
                        },
                        nullptr},
        fileChannelTimings{});
    files_.push_back(channel);
    status started = co_await channel->start();
    if (!started) {
      dropFiles(channel.get(), started.err());
      co_return started.err();
    }
    co_return std::shared_ptr<remoteFiles>(std::move(channel));
  }

  // After the pump's rounds, under the checked key: file channels move on; closed ones go.
  void stepFiles() {
    if (files_.empty()) return;
    {
      auto channels = files_;
      for (auto& channel : channels) channel->step();
    }
    std::erase_if(files_, [](const std::shared_ptr<sftpChannel>& channel) { return channel.use_count() == 1; });
  }

  // A file channel that waits for the server needs the reader, whatever the viewers say.
  bool filesWaiting() const {
    return std::any_of(files_.begin(), files_.end(), [](const auto& channel) { return channel->waiting(); });
  }

  // Frees one file channel (or all, with null) before the session goes.
  void dropFiles(const sftpChannel* only, const error& why) {
    for (auto& channel : files_) {
      if (only == nullptr || channel.get() == only) channel->abandon(why);
    }
    if (only == nullptr) files_.clear();
    else std::erase_if(files_, [only](const auto& channel) { return channel.get() == only; });
  }

  // Hands `length` bytes (at most the window) to libssh, sent at once when the socket
  // takes them; what libssh keeps, the pump flushes once the socket takes it. libssh's
  // count, or a negative value on failure.
  int writeChunk(const char* bytes, std::size_t length) {
    // Someone uses the terminal: transfers on the connection keep out of the echo's way.
    for (auto& channel : files_) channel->terminalInUse();
    connection_->sendPromptly();
    const int rc = ssh_channel_write(channel_->get(), bytes, static_cast<uint32_t>(length));
    if (rc == 0 || (rc > 0 && connection_->outputPending())) connection_->nudge();
    forwardAfterCall();
    return rc;
  }

  // On the strand: sends the latest window change, once libssh holds nothing unsent; the
  // pump tries again when the socket has taken it.
  void sendPendingSize() {
    if (finished() || phase_ == shellPhase::checkingKey || connection_->outputPending()) return;
    const std::uint64_t size = pendingSize_.exchange(0);
    if (size == 0) return;
    ssh_channel_change_pty_size(channel_->get(), static_cast<int>(size >> 32), static_cast<int>(size & 0xffffffffu));
    forwardAfterCall();
    connection_->nudge();
  }

  // Hands on the output the channel has read, once the server's key is known to be the
  // one checked: a key exchange may have ended in the same step, and what follows it
  // waits for the check. Before start() and during the check output is held; after the
  // end it is dropped. False when a changed key holds it back.
  bool forwardOutput() {
    if (!channel_->hasOutput()) return true;
    if (finished()) {
      channel_->dropOutput();
      return true;
    }
    if (phase_ != shellPhase::running || !events_) return true;
    if (connection_->hostKeyChanged()) return false;
    // The shell answered: transfers held back for its echo go on.
    for (auto& channel : files_) channel->terminalAnswered();
    std::shared_ptr<shellEvents> events = events_;
    channel_->takeOutput(outputBatch, [&events](std::string_view chunk) { events->onOutput(chunk); });
    return true;
  }

  // After a set of rounds that brought `heldBefore` up to what the channel holds now:
  // true when that output is to wait for more (see lingerFromBytes). Arms the linger's
  // timer, which wakes the pump when it runs out.
  bool holdForMore(std::size_t heldBefore) {
    const std::size_t held = channel_->outputBytes();
    if (held == 0 || held >= outputBatch || phase_ != shellPhase::running || !events_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (lingerUntil_) return held > heldBefore && now < *lingerUntil_;
    if (held - heldBefore < lingerFromBytes) return false;
    lingerUntil_ = now + lingerTime;
    if (!lingerArmed_) armLinger();
    return true;
  }

  void armLinger() {
    lingerArmed_ = true;
    lingerTimer_.expires_at(*lingerUntil_);
    lingerTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->lingerArmed_ = false;
      if (ec || !self->lingerUntil_) return;
      // Left from an earlier linger: wait on for the one in progress.
      if (std::chrono::steady_clock::now() < *self->lingerUntil_) {
        self->armLinger();
        return;
      }
      self->connection_->nudge();
    });
  }

  // After a libssh call outside the pump's rounds: libssh may read packets inside it, a
  // key exchange among them. A changed key wakes the pump to check it.
  void forwardAfterCall() {
    if (!forwardOutput()) connection_->nudge();
  }

  // On the strand, after each set of rounds: a server that has left libssh's output
  // unsent for writeStallLimit has stopped reading for good, and the shell ends.
  bool stalledForGood() {
    if (!connection_->outputPending()) {
      stalledSince_.reset();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!stalledSince_) {
      stalledSince_ = now;
      stallTimer_.expires_at(now + writeStallLimit_);
      stallTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->connection_->nudge();
      });
      return false;
    }
    return now - *stalledSince_ >= writeStallLimit_;
  }

  // The shell's end as the channel reports it, or the connection's error when it was lost
  // before the shell said how it ended.
  std::optional<error> shellEnd(bool connectionLost) const {
    const auto& exitStatus = channel_->exitStatus();
    const auto& signal = channel_->signal();
    if (connectionLost && !exitStatus && !signal) return error(libsshErrorText(connection_->session()));
    return describeShellEnd(exitStatus, signal ? signal->name : "", signal ? signal->message : "");
  }

  void finish(std::optional<error> end) {
    if (finished()) return;
    forwardOutput();
    phase_ = shellPhase::ended;
    auto events = std::move(events_);
    events_.reset();
    if (events) events->onShellEnd(std::move(end));
    teardown();
    windowGrew_.cancel();
  }

  // Sends end-of-file, closes the channel, frees it, frees the session (which closes
  // libssh's duplicate descriptor) and closes our socket. Each only once.
  void teardown() {
    dropFiles(nullptr, errSessionEnded());
    channel_->close();
    event_.reset();
    connection_->close();
    pacing_->stop();
    stallTimer_.cancel();
    lingerTimer_.cancel();
  }

  // teardown() frees the channel, then the poll event, then the session: a session frees
  // the channels still attached to it.
  std::shared_ptr<sshConnection> connection_;
  std::unique_ptr<shellChannel> channel_;
  sshEventHandle event_;
  sshStrand strand_;
  std::shared_ptr<outputPacing> pacing_;
  // File channels on the connection; nobody else holds one that has been let go.
  std::vector<std::shared_ptr<sftpChannel>> files_;
  // Wakes writers waiting for the window: cancelled after each round of the pump.
  asio::steady_timer windowGrew_;
  asio::steady_timer stallTimer_;
  const std::chrono::steady_clock::duration writeStallLimit_;
  // Output held for more (holdForMore): until when, and the timer that ends the wait.
  std::optional<std::chrono::steady_clock::time_point> lingerUntil_;
  asio::steady_timer lingerTimer_;
  bool lingerArmed_ = false;

  shellPhase phase_ = shellPhase::ready;
  std::shared_ptr<shellEvents> events_;
  // A writer is handing input to libssh; the others wait their turn.
  bool writing_ = false;
  std::optional<std::chrono::steady_clock::time_point> stalledSince_;
  std::atomic<bool> closeRequested_{false};
  // The latest window change not yet sent (columns and rows packed; 0: none).
  std::atomic<std::uint64_t> pendingSize_{0};
  std::atomic<bool> sizePosted_{false};
};

awaitable<status> runningShell::writeOnStrand(std::string data) {
  // Runs through runOn, so never inside a libssh callback that happened to call the owner.
  // One writer at a time, in arrival order.
  while (writing_ && !finished()) co_await windowGrew_.async_wait(asTuple);
  if (finished()) co_return errShellClosed();
  writing_ = true;
  status outcome;
  std::size_t written = 0;
  while (written < data.size()) {
    if (finished()) {
      outcome = errShellClosed();
      break;
    }
    const uint32_t window = ssh_channel_window_size(channel_->get());
    // Hold further input while the remote window is full or output is still queued:
    // a stalled shell must not make us buffer without bound.
    // The pump wakes this writer after each of its rounds, which socket readiness (a
    // window adjustment read, pending output sent) brings about. No nudge from here:
    // with a server that does not read, writer and pump would wake each other for ever.
    if (window == 0 || connection_->outputPending() || phase_ == shellPhase::checkingKey) {
      co_await windowGrew_.async_wait(asTuple);
      continue;
    }
    const std::size_t length = std::min<std::size_t>({window, data.size() - written, maxLibsshQueuedInput});
    const int rc = writeChunk(data.data() + written, length);
    if (rc < 0) {
      outcome = error(libsshErrorText(connection_->session()));
      break;
    }
    written += static_cast<std::size_t>(rc);
    if (rc == 0) co_await windowGrew_.async_wait(asTuple);
  }
  writing_ = false;
  windowGrew_.cancel();
  co_return outcome;
}

awaitable<void> runningShell::pump(std::shared_ptr<runningShell> self) {
  forwardOutput();
  while (!finished()) {
    // libssh reads at most one buffer per poll: take what the kernel already holds
    // (within reason) before waiting for readiness again, unless every viewer is backed
    // up. Pending protocol output (window adjustments, mostly) does not keep the reader
    // going: libssh buffers nearly every packet until its next poll, so it is pending
    // most of the time during a flood. It goes out with the next round.
    bool pausing = false;
    const std::size_t heldBefore = channel_->outputBytes();
    pacing_->startRounds();
    for (int round = 0; round < roundsPerWake && !finished(); ++round) {
      // A writer waiting for the window needs the reader, whatever the viewers say.
      if (events_ && !writing_ && !filesWaiting() && pacing_->shouldPause([this] { return events_->outputBackedUp(); })) {
        pausing = true;
        break;
      }
      pacing_->noteRead();
      // SSH_AGAIN: nothing was ready, so the socket holds nothing more for now.
      const int polled = ssh_event_dopoll(event_.get(), 0);
      // A message's worth goes on at once; only under the key that was checked.
      if (channel_->outputBytes() >= outputBatch && !forwardOutput()) break;
      if (polled != SSH_OK || !connection_->socket().is_open()) break;
    }
    if (finished()) break;
    if (pausing || !holdForMore(heldBefore)) {
      lingerUntil_.reset();
      forwardOutput();
    }

    // libssh does not check the key of a later key exchange: compare after every round.
    if (connection_->hostKeyChanged()) {
      phase_ = shellPhase::checkingKey;
      auto verdict = co_await connection_->checkHostKey();
      if (phase_ != shellPhase::checkingKey) break;
      phase_ = shellPhase::running;
      if (!verdict) {
        channel_->dropOutput();
        finish(verdict.err());
        break;
      }
      forwardOutput();
    }

    stepFiles();
    const bool connectionLost = connection_->lost();
    if (connectionLost || ssh_channel_is_closed(channel_->get()) != 0) {
      finish(shellEnd(connectionLost));
      break;
    }
    if (stalledForGood()) {
      finish(error("the ssh server stopped reading input"));
      break;
    }
    sendPendingSize();
    windowGrew_.cancel();
    if (pausing) {
      pacing_->beginPause();
      co_await connection_->waitForSocket(socketWait::none);
      pacing_->endPause();
    } else {
      co_await connection_->waitForSocket();
    }
  }
  pacing_->stop();
  windowGrew_.cancel();
  (void)self;
}

}  // namespace

result<std::shared_ptr<remoteShell>> startRunningShell(sshLogin login,
                                                       std::chrono::steady_clock::duration writeStallLimit) {
  auto shell = std::make_shared<runningShell>(std::move(login), writeStallLimit);
  if (!shell->watch()) return error("ssh: cannot watch the session");
  return std::shared_ptr<remoteShell>(std::move(shell));
}

}  // namespace tesslin
