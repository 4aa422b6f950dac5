#include "server/detail/attach.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/metrics.h"

namespace tesslin {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

const error& wsTimeLimitExpired() {
  static const error e("i/o timeout");
  return e;
}

namespace {

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view expiredNotice = "\r\n[velmora] session expired after 20 minutes of inactivity\r\n";

// One read from the browser: a message, or the failure that ended the reading.
struct browserRead {
  wsMessage message;
  std::optional<error> failure;
};

// What the browser sent that the attachment has not taken yet. The reader fills it and
// the attachment empties it, both on the connection's executor, which serialises them.
struct browserInbox {
  explicit browserInbox(asio::any_io_executor executor) : reads(executor, inboundQueueSize), room(executor) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code, browserRead)> reads;
  // The bytes of the queued messages: the reader does not read on while they reach
  // inboundQueueBytes.
  std::size_t queuedBytes = 0;
  // Rung each time the attachment takes a message, and when it ends.
  wakeSignal room;
  // The reader waits for room. A read would be the first to see the browser leave, and
  // none is under way.
  bool readingPaused = false;
  // Fires when the reader has ended.
  oneShotSignal readingEnded;
};

std::size_t messageBytes(const wsMessage& m) {
  return 64 + m.Type.size() + m.SessionID.size() + m.Command.size() + m.Password.size() + m.Data.size() +
         m.Error.size();
}

// Reads the browser's messages into `inbox` until a read fails (the failure is queued
// last) or the attachment has closed the inbox. It is no part of the attachment's own
// coroutines: a WebSocket read that is cancelled halfway leaves no closing handshake, so
// a read under way is left to end with the close that follows the attachment. Rings
// `relayWake` when it starts waiting for room.
asio::awaitable<void> readBrowser(std::shared_ptr<wsConnection> connection, std::shared_ptr<oneShotSignal> context,
                                  std::shared_ptr<browserInbox> inbox, std::shared_ptr<wakeSignal> relayWake) {
  for (;;) {
    // A browser that sends faster than the shell takes input is not read on: the
    // socket's buffers and then TCP hold it back instead of our memory.
    while (inbox->queuedBytes >= inboundQueueBytes && inbox->reads.is_open()) {
      if (!inbox->readingPaused) {
        inbox->readingPaused = true;
        relayWake->notify();
      }
      co_await inbox->room.wait();
    }
    inbox->readingPaused = false;
    if (!inbox->reads.is_open()) break;
    browserRead read;  // each message starts empty
    status st = co_await connection->readMessage(read.message, *context);
    if (st) {
      inbox->queuedBytes += messageBytes(read.message);
    } else {
      read.failure = st.err();
      // A pending input write is given up on once the browser has gone.
      inbox->readingEnded.fire();
    }
    auto [ec] = co_await inbox->reads.async_send(boost::system::error_code{}, std::move(read), tupleAwaitable);
    if (ec || !st) break;
  }
  inbox->readingEnded.fire();
}

// One input write, which runs apart from the attachment. Both sides use it on the
// connection's executor.
struct inputWrite {
  bool finished = false;
  bool failed = false;
};

// Writes one input to the session; a failed write closes the session with its notice,
// whether or not the attachment that started it is still there. Rings `bell` when done.
asio::awaitable<void> writeSessionInput(std::shared_ptr<terminalSession> session, std::string data,
                                        std::shared_ptr<inputWrite> write, std::shared_ptr<wakeSignal> bell) {
  status st = co_await session->writeInput(std::move(data));
  if (!st) {
    session->closeWithMessage("\r\n[velmora] terminal input failed: " + sanitizeReason(st.err()) + "\r\n");
    write->failed = true;
  }
  write->finished = true;
  bell->notify();
}

// The first of the attachment's coroutines to end cancels the others, and a wait that
// one of them begins after that throws. They look before each wait and end quietly
// instead: an attachment's end is no error, and the first exception a process throws
// maps the unwinder's tables of the program and its runtime (about half a megabyte).
bool ending(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

std::shared_ptr<const std::string> encoded(const wsMessage& m) {
  return std::make_shared<const std::string>(encodeMessage(m));
}

// One browser joined to one session. After the greeting, three coroutines share the
// work: taking the browser's messages, relaying output, and watching for inactivity; the
// first to end, or the context firing, ends the others. All of them run on the
// connection's executor.
class attachment {
 public:
  attachment(asio::any_io_executor executor, std::shared_ptr<oneShotSignal> context,
             std::shared_ptr<wsConnection> connection, std::shared_ptr<terminalSession> session,
             std::shared_ptr<const std::string> afterConnected)
      : afterConnected_(std::move(afterConnected)),
        executor_(executor),
        context_(std::move(context)),
        connection_(std::move(connection)),
        session_(std::move(session)),
        timings_(session_->timings()),
        wake_(std::make_shared<wakeSignal>(executor)),
        inputBell_(std::make_shared<wakeSignal>(executor)),
        inbox_(std::make_shared<browserInbox>(executor)) {}

  attachment(const attachment&) = delete;
  attachment& operator=(const attachment&) = delete;

  // Undoes what run() registered, on every way out. The reader, if still waiting for
  // room or to hand over a message, ends with the inbox. A hook that a close on another
  // thread is running is waited for, so nothing rings this connection's bells once it
  // has gone (and its event loop may go after it).
  ~attachment() {
    session_->done().forget(doneHook_);
    inbox_->readingEnded.forget(readingHook_);
    if (output_) session_->unsubscribe(output_);
    // Cancelled before it is closed: closing completes only waiting receivers, and the
    // reader may be waiting to send.
    inbox_->reads.cancel();
    inbox_->reads.close();
    inbox_->room.notify();
  }

  asio::awaitable<void> run(std::size_t maxAttachments) {
    auto subscription = session_->subscribe(wake_, maxAttachments);
    // Messages are encoded before any co_await: GCC 12 mishandles temporaries that share
    // a full-expression with a co_await.
    if (subscription.outcome != terminalSession::subscribeOutcome::subscribed) {
      auto refusal = encoded({.Type = "error",
                              .Error = subscription.outcome == terminalSession::subscribeOutcome::full
                                           ? "too many browsers attached to this terminal session"
                                           : "terminal session closed"});
      (void)co_await connection_->writeText(std::move(refusal), std::nullopt, *context_);
      co_return;
    }
    output_ = subscription.queue;
    gaugeHold attached(metrics().attachedBrowsers);
    if (!co_await greet(std::move(subscription.replay))) co_return;

    asio::co_spawn(executor_, readBrowser(connection_, context_, inbox_, wake_), asio::detached);
    // The relay also wakes for the session's end, to pass on what was queued before it.
    doneHook_ = session_->done().onFire([wake = wake_] { wake->notify(); });
    // A pending input write is given up on once the browser has gone.
    readingHook_ = inbox_->readingEnded.onFire([bell = inputBell_] { bell->notify(); });
    co_await (takeBrowserMessages() || relayOutput() || watchInactivity() || context_->wait());
  }

 private:
  // `connected`, then the replay as one output message.
  asio::awaitable<bool> greet(std::string replay) {
    auto greeting = encoded({.Type = "connected", .SessionID = session_->id()});
    if (!co_await send(std::move(greeting))) co_return false;
    if (afterConnected_ && !co_await send(afterConnected_)) co_return false;
    if (replay.empty()) co_return true;
    auto replayed = std::make_shared<const std::string>(encodeOutputMessage(replay));
    co_return co_await send(std::move(replayed));
  }

  // One message within the send limit.
  asio::awaitable<bool> send(std::shared_ptr<const std::string> text) {
    status st = co_await connection_->writeText(std::move(text), timings_.sendTimeout, *context_);
    co_return st.ok();
  }

  // Acts on the browser's messages in the order they came. Ends at `disconnect`, at a
  // failed input write, and when the reading has failed, once the messages read before
  // the failure are handled.
  asio::awaitable<void> takeBrowserMessages() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (ending(state)) co_return;
      auto [ec, next] = co_await inbox_->reads.async_receive(tupleAwaitable);
      if (ec) co_return;
      if (next.failure) {
        if (next.failure->is(wsTimeLimitExpired())) session_->closeWithMessage(expiredNotice);
        co_return;
      }
      inbox_->queuedBytes -= std::min(inbox_->queuedBytes, messageBytes(next.message));
      inbox_->room.notify();
      wsMessage& message = next.message;
      if (message.Type == "input") {
        if (!co_await writeInput(std::move(message.Data), state)) co_return;
      } else if (message.Type == "resize") {
        session_->resize(message.Cols, message.Rows);
      } else if (message.Type == "disconnect") {
        session_->closeWithMessage("", "disconnected by the user");
        co_return;
      }
    }
  }

  // Writes one input to the shell and waits for it, so that input keeps its order and a
  // stalled shell holds the browser back through the inbox. The write runs apart from
  // this coroutine: while the shell takes nothing, output, the inactivity limit and the
  // context are still served, and the attachment may end with the write still pending.
  // False when the attachment is to end: the write failed (the session is closed then),
  // or the browser has gone and the write has taken as long as a send may.
  // One bell serves the write's end and the reading's end, so a keystroke costs no race
  // of coroutines (whose loser, cancelled, would throw).
  asio::awaitable<bool> writeInput(std::string data, const asio::cancellation_state& state) {
    auto write = std::make_shared<inputWrite>();
    asio::co_spawn(executor_, writeSessionInput(session_, std::move(data), write, inputBell_), asio::detached);
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;
    while (!write->finished) {
      if (ending(state)) co_return false;
      if (!inbox_->readingEnded.fired()) {
        co_await inputBell_->wait();
        continue;
      }
      if (!giveUpAt) giveUpAt = std::chrono::steady_clock::now() + timings_.sendTimeout;
      if (std::chrono::steady_clock::now() >= *giveUpAt) co_return false;
      co_await inputBell_->waitUntil(*giveUpAt);
    }
    co_return !write->failed;
  }

  // Passes the session's output on as it comes. Ends when a send fails and when the
  // session has ended, after what it queued before. While the reader waits for room,
  // a ping every send limit stands in for the read that would see the browser leave:
  // it fails when the browser has closed its end of the connection, when the first ping
  // to a closed page drew a reset, and at the send limit for a page that no longer reads.
  asio::awaitable<void> relayOutput() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    std::optional<std::chrono::steady_clock::time_point> nextPing;
    for (;;) {
      // Looked at before the queue is emptied: the notice a session queues before it
      // fires done still goes out.
      const bool sessionEnded = session_->done().fired();
      while (outputChunk chunk = output_->tryTake()) {
        if (ending(state)) co_return;
        if (!co_await send(std::move(chunk))) co_return;
      }
      if (sessionEnded) co_return;
      if (!inbox_->readingPaused) {
        nextPing.reset();
      } else if (!nextPing) {
        nextPing = std::chrono::steady_clock::now() + timings_.sendTimeout;
        wake_->notifyAt(*nextPing);
      } else if (std::chrono::steady_clock::now() >= *nextPing) {
        if (ending(state)) co_return;
        status pinged = co_await connection_->ping(timings_.sendTimeout, *context_);
        if (!pinged) co_return;
        nextPing = std::chrono::steady_clock::now() + timings_.sendTimeout;
        wake_->notifyAt(*nextPing);
      }
      // The alarm rings the bell rather than racing the wait for it: a wait on the
      // bell's channel that is cancelled leaves it dropping notifications (Asio 1.81)
      // until the next wait. An alarm left from a pause that has ended only wakes the
      // relay once for nothing.
      if (ending(state)) co_return;
      co_await wake_->wait();
    }
  }

  // Closes the session at the first tick at or after the inactivity limit.
  asio::awaitable<void> watchInactivity() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::steady_timer tick(executor_);
    for (;;) {
      if (ending(state)) co_return;
      tick.expires_after(timings_.attachTickInterval);
      auto [ec] = co_await tick.async_wait(tupleAwaitable);
      if (ec) co_return;
      if (session_->now() - session_->lastInput() >= timings_.inactivityTimeout) {
        session_->closeWithMessage(expiredNotice);
        co_return;
      }
    }
  }

  std::shared_ptr<const std::string> afterConnected_;
  asio::any_io_executor executor_;
  std::shared_ptr<oneShotSignal> context_;
  std::shared_ptr<wsConnection> connection_;
  std::shared_ptr<terminalSession> session_;
  const sessionTimings& timings_;
  // Rung by the session for output and for its end, and by the reader when it pauses.
  std::shared_ptr<wakeSignal> wake_;
  // Rung when an input write ends and when the reading ends.
  std::shared_ptr<wakeSignal> inputBell_;
  std::shared_ptr<browserInbox> inbox_;
  std::shared_ptr<subscriberQueue> output_;
  std::uint64_t doneHook_ = 0;
  std::uint64_t readingHook_ = 0;
};

}  // namespace

asio::awaitable<void> attachTerminalSession(std::shared_ptr<oneShotSignal> context,
                                            std::shared_ptr<wsConnection> connection,
                                            std::shared_ptr<terminalSession> session,
                                            std::shared_ptr<const std::string> afterConnected, std::size_t maxAttachments) {
  auto executor = co_await asio::this_coro::executor;
  attachment joined(executor, std::move(context), std::move(connection), std::move(session),
                    std::move(afterConnected));
  co_await joined.run(maxAttachments);
}

}  // namespace tesslin
