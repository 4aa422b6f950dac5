#include "server/attach.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/metrics.h"

namespace tesslin {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

const error& wsTimeLimitExpired() {
  static const error e("i/o timeout");
  return e;
}

namespace {

constexpr std::string_view expiredNotice = "\r\n[velmora] session expired after 20 minutes of inactivity\r\n";

using inboundQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, wsMessage)>;

// Holds the one error that ends the reading coroutine.
class readFailureSlot {
 public:
  void put(error e) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(e);
  }
  std::optional<error> take() {
    std::lock_guard lock(mu_);
    return std::exchange(failure_, std::nullopt);
  }
  bool holds() const {
    std::lock_guard lock(mu_);
    return failure_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<error> failure_;
};

// One input write in progress. The write runs apart from the pump so that a shell that
// stops taking input holds back only further input, not the end of the attachment.
struct inputWrite {
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
};

// Writes one input to the session; a failed write closes the session with its notice,
// whether or not the attachment that started it is still there.
asio::awaitable<void> writeSessionInput(std::shared_ptr<terminalSession> session, std::string data,
                                        std::shared_ptr<inputWrite> write, std::shared_ptr<wakeSignal> wake) {
  status st = co_await session->writeInput(std::move(data));
  if (!st) {
    session->closeWithMessage("\r\n[velmora] terminal input failed: " + sanitizeReason(st.err()) + "\r\n");
    write->failed = true;
  }
  write->finished = true;
  wake->notify();
}

// The bytes of browser messages waiting for the pump, counted by the reader and given
// back by the pump, which rings `room` after each take.
struct inboundBudget {
  explicit inboundBudget(asio::any_io_executor executor) : room(std::make_shared<wakeSignal>(executor)) {}
  std::atomic<std::size_t> queued{0};
  std::shared_ptr<wakeSignal> room;
};

std::size_t messageBytes(const wsMessage& m) {
  return 64 + m.Type.size() + m.SessionID.size() + m.Command.size() + m.Password.size() + m.Data.size() +
         m.Error.size();
}

// Reads messages from the browser and hands them to the pump, waiting while 16 are
// queued or their bytes reach inboundQueueBytes. Ends at its first failed read or when
// the context fires while it waits.
asio::awaitable<void> readInbound(std::shared_ptr<wsConnection> connection, std::shared_ptr<oneShotSignal> context,
                                  std::shared_ptr<inboundQueue> inbound, std::shared_ptr<readFailureSlot> failure,
                                  std::shared_ptr<wakeSignal> wake, std::shared_ptr<inboundBudget> budget) {
  for (;;) {
    // A browser that sends faster than the shell takes input is not read on: the
    // socket's buffers and then TCP hold it back instead of our memory.
    while (budget->queued.load() >= inboundQueueBytes) {
      if (context->fired()) co_return;
      co_await (budget->room->wait() || context->wait());
    }
    wsMessage message;  // each message starts empty
    status st = co_await connection->readMessage(message, *context);
    if (!st) {
      failure->put(st.err());
      wake->notify();
      co_return;
    }
    const std::size_t size = messageBytes(message);
    budget->queued += size;
    // Room in the queue is the usual case: handed over without a wait.
    if (inbound->try_send(boost::system::error_code{}, std::move(message))) {
      wake->notify();
      continue;
    }
    auto handed = co_await (inbound->async_send(boost::system::error_code{}, std::move(message),
                                                asio::as_tuple(asio::use_awaitable)) ||
                            context->wait());
    if (handed.index() != 0 || std::get<0>(std::get<0>(handed))) co_return;
    wake->notify();
  }
}

std::shared_ptr<const std::string> encoded(const wsMessage& m) {
  return std::make_shared<const std::string>(encodeMessage(m));
}

// The send step: one message within the send limit.
asio::awaitable<bool> sendStep(wsConnection& connection, std::shared_ptr<const std::string> text,
                               const sessionTimings& timings, oneShotSignal& context) {
  status st = co_await connection.writeText(std::move(text), timings.sendTimeout, context);
  co_return st.ok();
}

// Undoes what the attachment registered, on every way out.
struct attachmentGuard {
  std::shared_ptr<terminalSession> session;
  std::shared_ptr<subscriberQueue> queue;
  std::shared_ptr<oneShotSignal> context;
  std::uint64_t doneHandle = 0;
  std::uint64_t contextHandle = 0;
  ~attachmentGuard() {
    session->done().forget(doneHandle);
    context->forget(contextHandle);
    session->unsubscribe(queue);
  }
};

}  // namespace

asio::awaitable<void> attachTerminalSession(std::shared_ptr<oneShotSignal> context,
                                            std::shared_ptr<wsConnection> connection,
                                            std::shared_ptr<terminalSession> session) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<wakeSignal>(executor);
  auto subscription = session->subscribe(wake);
  // Messages are encoded before any co_await: GCC 12 mishandles temporaries that share
  // a full-expression with a co_await.
  if (!subscription.ok) {
    auto refusal = encoded({.Type = "error", .Error = "terminal session closed"});
    (void)co_await connection->writeText(std::move(refusal), std::nullopt, *context);
    co_return;
  }
  attachmentGuard guard{session, subscription.queue, context};
  gaugeHold attached(metrics().attachedBrowsers);
  const sessionTimings& timings = session->timings();

  auto greeting = encoded({.Type = "connected", .SessionID = session->id()});
  if (!co_await sendStep(*connection, std::move(greeting), timings, *context)) co_return;
  if (!subscription.replay.empty()) {
    auto replay = std::make_shared<const std::string>(encodeOutputMessage(subscription.replay));
    subscription.replay.clear();
    if (!co_await sendStep(*connection, std::move(replay), timings, *context)) co_return;
  }

  auto inbound = std::make_shared<inboundQueue>(executor, inboundQueueSize);
  auto failure = std::make_shared<readFailureSlot>();
  auto budget = std::make_shared<inboundBudget>(executor);
  asio::co_spawn(executor, readInbound(connection, context, inbound, failure, wake, budget), asio::detached);

  // Everything the pump waits for rings the same bell; after each ring it looks at every
  // source, so no event is lost to a coalesced or abandoned wake-up.
  guard.doneHandle = session->done().onFire([wake] { wake->notify(); });
  guard.contextHandle = context->onFire([wake] { wake->notify(); });
  auto nextTick = std::chrono::steady_clock::now() + timings.attachTickInterval;
  // The tick rings the bell too; it is set again only when it has been handled.
  wake->notifyAt(nextTick);

  // Per-round state lives outside the loop: each round handles at most one item of each
  // source, so that none of them starves the others.
  outputChunk chunk;
  wsMessage message;
  bool gotMessage = false;
  std::optional<error> readError;
  // The input write in progress, if any. While it lasts no further message is taken, so
  // input keeps its order and a stalled shell holds the browser back through the
  // inbound queue; output, the session's end and the context are still served.
  std::shared_ptr<inputWrite> writing;
  // When the browser has gone while a write hangs: the moment to stop waiting for it.
  std::optional<std::chrono::steady_clock::time_point> abandonWriteAt;
  for (;;) {
    if (context->fired()) co_return;
    bool busy = false;

    if (writing && writing->finished) {
      // A failed write has closed the session already.
      if (writing->failed) co_return;
      writing.reset();
      abandonWriteAt.reset();
      busy = true;
    }

    chunk = subscription.queue->tryTake();
    if (chunk) {
      busy = true;
      if (!co_await sendStep(*connection, std::move(chunk), timings, *context)) co_return;
    }

    gotMessage = false;
    if (!writing) {
      inbound->try_receive([&](boost::system::error_code ec, wsMessage m) {
        if (ec) return;
        message = std::move(m);
        gotMessage = true;
      });
    }
    if (gotMessage) {
      busy = true;
      budget->queued -= std::min(budget->queued.load(), messageBytes(message));
      budget->room->notify();
      if (message.Type == "input") {
        writing = std::make_shared<inputWrite>();
        asio::co_spawn(executor, writeSessionInput(session, std::move(message.Data), writing, wake), asio::detached);
      } else if (message.Type == "resize") {
        session->resize(message.Cols, message.Rows);
      } else if (message.Type == "disconnect") {
        session->closeWithMessage("", "disconnected by the user");
        co_return;
      }
    } else if (writing) {
      // The browser is gone and the shell takes no input: give the write as long as a
      // send may take, then leave the session detached with the write still pending.
      if (failure->holds()) {
        const auto now = std::chrono::steady_clock::now();
        if (!abandonWriteAt) abandonWriteAt = now + timings.sendTimeout;
        if (now >= *abandonWriteAt) co_return;
      }
    } else {
      // Messages read before the failure are handled first.
      readError = failure->take();
      if (readError) {
        if (readError->is(wsTimeLimitExpired())) session->closeWithMessage(expiredNotice);
        co_return;
      }
    }

    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      nextTick = now + timings.attachTickInterval;
      wake->notifyAt(nextTick);
      if (session->now() - session->lastInput() >= timings.inactivityTimeout) {
        session->closeWithMessage(expiredNotice);
        co_return;
      }
    }

    if (busy) continue;
    // Nothing left to relay: a closed session ends the attachment (a pending write
    // then fails on its own).
    if (session->done().fired()) co_return;
    if (abandonWriteAt) {
      co_await wake->waitUntil(*abandonWriteAt);
    } else {
      co_await wake->wait();
    }
  }
}

}  // namespace tesslin
