#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/outputmessage.h"
#include "session/shell.h"
#include "session/signal.h"

namespace tesslin {

inline constexpr std::size_t maxReplayBytes = 131072;
inline constexpr std::size_t subscriberQueueSize = 256;
// A queue holding this many chunks counts as backed up: while every subscriber's queue
// is, the shell pauses reading (and a queue that fills up regardless still drops).
inline constexpr std::size_t subscriberHighWater = 192;
// The bytes of encoded output one subscriber queue may hold: control bytes escape to six
// times their size on the wire, so a count alone does not bound the memory. Backed up
// from three quarters of it.
inline constexpr std::size_t subscriberQueueBytes = 1024 * 1024;
inline constexpr std::size_t subscriberHighWaterBytes = subscriberQueueBytes / 4 * 3;
inline constexpr std::size_t maxReasonBytes = 220;

// The time rules of sessions and attachments. Tests scale them down.
struct sessionTimings {
  std::chrono::steady_clock::duration detachedSessionTimeout = std::chrono::minutes(15);
  std::chrono::steady_clock::duration inactivityTimeout = std::chrono::minutes(20);
  std::chrono::steady_clock::duration attachTickInterval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration sendTimeout = std::chrono::seconds(10);
};

// The monotonic clock sessions read; tests may drive their own.
using sessionClock = std::function<std::chrono::steady_clock::time_point()>;

// An error as one line of at most 220 bytes: trimmed, tabs and line breaks as spaces,
// other control characters as escapes (escapeControlCharacters), "unknown error" when
// there is none or it is blank.
std::string sanitizeReason(const std::optional<error>& e);

// One encoded output message (encodeOutputMessage: {"type":"output","data":...} and a line
// feed), shared read-only by every subscriber and written to each WebSocket as it is.
using outputChunk = std::shared_ptr<const std::string>;

// The output queue of one attached browser: at most 256 chunks and subscriberQueueBytes
// of them, filled by the session without ever waiting, emptied by one attachment.
// Thread-safe.
class subscriberQueue {
 public:
  // `onRoom`, when given, runs on the taking thread each time a take brings the queue
  // below the high-water mark.
  explicit subscriberQueue(std::shared_ptr<wakeSignal> wake, std::function<void()> onRoom = nullptr);
  // False, and the chunk dropped for this subscriber, when the queue is full (by count,
  // or by bytes unless it is empty).
  bool tryPut(outputChunk chunk);
  // The oldest chunk, or null when the queue is empty.
  outputChunk tryTake();
  // At or above the high-water mark of chunks or of bytes.
  bool backedUp();

 private:
  bool backedUpLocked() const { return count_ >= subscriberHighWater || bytes_ >= subscriberHighWaterBytes; }

  std::mutex mu_;
  // Grows as chunks wait, up to subscriberQueueSize: a quiet session's viewer holds a few
  // slots, not 256.
  std::vector<outputChunk> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::shared_ptr<wakeSignal> wake_;
  std::function<void()> onRoom_;
};

// The latest output, at most maxReplayBytes, oldest first, kept in a ring.
// The ring is a mapping of its own, made when the first output arrives: its pages are
// touched only as output fills them (a quiet session costs a page or two, not the whole
// ring), and all of it goes back to the system when the session ends.
class replayBuffer {
 public:
  replayBuffer() = default;
  replayBuffer(const replayBuffer&) = delete;
  replayBuffer& operator=(const replayBuffer&) = delete;
  ~replayBuffer();

  // Throws std::bad_alloc when the ring cannot be mapped.
  void append(std::string_view bytes);
  std::string copy() const;
  std::size_t size() const { return size_; }

 private:
  char* ring_ = nullptr;  // maxReplayBytes once the first output arrives
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

class terminalSessionRegistry;

// One remote shell with its replay buffer and attached subscribers. Shared by the
// registry, the shell that reports to it, its attachments and whoever closes it.
//
// Locking: `mu_` guards the subscribers, the replay, `closed_` and the two times. It is
// held only for bookkeeping: never while putting into a queue, talking to the shell or
// closing. The registry lock may be held while `mu_` is taken, never the reverse.
class terminalSession : public shellEvents, public std::enable_shared_from_this<terminalSession> {
 public:
  enum class subscribeOutcome { subscribed, closed, full };
  struct subscription {
    std::shared_ptr<subscriberQueue> queue;  // null unless subscribed
    std::string replay;                      // the replay at the moment of subscribing
    subscribeOutcome outcome = subscribeOutcome::closed;
  };

  // Use newTerminalSession.
  terminalSession(std::string owner, std::string id, std::shared_ptr<remoteShell> shell,
                  std::weak_ptr<terminalSessionRegistry> registry, sessionTimings timings, sessionClock clock);

  const std::string& owner() const { return owner_; }
  const std::string& id() const { return id_; }
  const sessionTimings& timings() const { return timings_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // Records output in the replay and offers it to every subscriber; a full queue misses
  // the chunk. Nothing is recorded once the session is closing. Any thread.
  void addOutput(std::string_view text);

  // A new subscriber queue (rung through `wake` on every put) and the replay as of now,
  // so that every byte reaches the subscriber exactly once. None once closed, and none
  // (`full`) while `maxSubscribers` (0: no limit) are subscribed already.
  subscription subscribe(std::shared_ptr<wakeSignal> wake = nullptr, std::size_t maxSubscribers = 0);

  // Ends a subscription (null: none) and records the detach; the last one to leave
  // starts the reaper timer. Any thread.
  void unsubscribe(const std::shared_ptr<subscriberQueue>& queue);

  // Writes the text to the shell's standard input, counting as activity unless empty.
  // Waits while the remote side does not take input. Fails with "terminal session
  // closed", "terminal input unavailable" or the shell's write error.
  boost::asio::awaitable<status> writeInput(std::string text);

  // A file channel on the session's own SSH connection, for one transfer; fails with
  // "terminal session closed" once the session is closing, or with the shell's reason.
  boost::asio::awaitable<result<std::shared_ptr<remoteFiles>>> openFiles();
  // A file transfer moved on: it counts as activity, so that a long transfer does not
  // see its session closed for inactivity.
  void noteTransferActivity();

  // The SSH target as the user typed it ("user@host:port"), for audit lines. Set before
  // the session is registered; empty when nobody set it.
  void setTarget(std::string target) { target_ = std::move(target); }
  const std::string& target() const { return target_; }

  // Window change; values below 1 become 80 columns and 24 rows. Not activity.
  void resize(std::int64_t cols, std::int64_t rows);

  // Records a non-blank `text` as a last notice, then closes the session once: marks it
  // closed, closes the shell, leaves the registry, writes the session-end audit line and
  // fires done(). `reason` names the end in the audit line; empty: the notice's text
  // (or "closed" without one). Any thread.
  void closeWithMessage(std::string_view text, std::string_view reason = {});

  // Fires once the session has closed.
  oneShotSignal& done() { return done_; }

  bool closed() const;
  std::chrono::steady_clock::time_point lastInput() const;

  // The reaper's test: open, and at `now` either without a viewer for
  // timings.detachedSessionTimeout since the last detach or without input for
  // timings.inactivityTimeout. Takes the session's lock; the registry's may be held.
  bool idleAt(std::chrono::steady_clock::time_point now, const sessionTimings& timings) const;

  // shellEvents, called on the shell's strand.
  void onOutput(std::string_view chunk) override;
  void onStreamError() override;
  void onShellEnd(std::optional<error> end) override;
  bool outputBackedUp() override;

 private:
  void runCloseSequence(std::string_view reason);
  void flushHeldOutput();

  const std::string owner_;
  const std::string id_;
  std::string target_;
  const std::shared_ptr<remoteShell> shell_;
  const std::weak_ptr<terminalSessionRegistry> registry_;
  const sessionTimings timings_;
  const sessionClock clock_;

  oneShotSignal done_;
  std::once_flag closeOnce_;

  const std::chrono::steady_clock::time_point createdAt_;
  // Bytes relayed each way, for the session-end audit line.
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> bytesOut_{0};

  // The first bytes of a character split by a read, held for the next chunk. Touched
  // only by the shell's callbacks, which never run concurrently.
  std::string heldOutput_;

  mutable std::mutex mu_;
  std::set<std::shared_ptr<subscriberQueue>> subs_;
  replayBuffer replay_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastInput_;
  std::optional<std::chrono::steady_clock::time_point> lastDetach_;
};

// Makes a session on a running shell and starts the shell's reporting to it. The session
// is not registered; it takes its time rules and clock from `registry`, which it leaves
// when it closes.
std::shared_ptr<terminalSession> newTerminalSession(std::string owner, std::string id,
                                                    std::shared_ptr<remoteShell> shell,
                                                    const std::shared_ptr<terminalSessionRegistry>& registry);

}  // namespace tesslin
