#include "server/attach.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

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
  bool has() const {
    std::lock_guard lock(mu_);
    return failure_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<error> failure_;
};

// One input write to the shell, run apart from the pump: a remote that stops reading
// holds the write, and the pump must still see the browser leave.
struct inputWrite {
  std::mutex mu;
  std::optional<status> outcome;
};

asio::awaitable<void> writeInputApart(std::shared_ptr<terminalSession> session, std::string data,
                                      std::shared_ptr<inputWrite> write, std::shared_ptr<wakeSignal> wake) {
  status st = co_await session->writeInput(std::move(data));
  // Closed here, so that it happens also when the attachment has ended meanwhile.
  if (!st) session->closeWithMessage("\r\n[velmora] terminal input failed: " + sanitizeReason(st.err()) + "\r\n");
  {
    std::lock_guard lock(write->mu);
    write->outcome = std::move(st);
  }
  wake->notify();
}

// Reads messages from the browser and hands them to the pump, waiting while 16 are
// queued. Ends at its first failed read or when the context fires while it waits.
asio::awaitable<void> readInbound(std::shared_ptr<wsConnection> connection, std::shared_ptr<oneShotSignal> context,
                                  std::shared_ptr<inboundQueue> inbound, std::shared_ptr<readFailureSlot> failure,
                                  std::shared_ptr<wakeSignal> wake) {
  for (;;) {
    wsMessage message;  // each message starts empty
    status st = co_await connection->readMessage(message, *context);
    if (!st) {
      failure->put(st.err());
      wake->notify();
      co_return;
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
  asio::co_spawn(executor, readInbound(connection, context, inbound, failure, wake), asio::detached);

  // Everything the pump waits for rings the same bell; after each ring it looks at every
  // source, so no event is lost to a coalesced or abandoned wake-up.
  guard.doneHandle = session->done().onFire([wake] { wake->notify(); });
  guard.contextHandle = context->onFire([wake] { wake->notify(); });
  auto nextTick = std::chrono::steady_clock::now() + timings.attachTickInterval;

  // Per-round state lives outside the loop: each round handles at most one item of each
  // source, so that none of them starves the others.
  outputChunk chunk;
  wsMessage message;
  bool gotMessage = false;
  std::optional<error> readError;
  // The input write under way, if any: one at a time, so that input keeps its order.
  std::shared_ptr<inputWrite> writing;
  std::optional<status> written;
  // Set when the browser has left while a write is under way.
  std::optional<std::chrono::steady_clock::time_point> detachBy;
  for (;;) {
    if (context->fired()) co_return;
    bool busy = false;

    chunk = subscription.queue->tryTake();
    if (chunk) {
      busy = true;
      if (!co_await sendStep(*connection, std::move(chunk), timings, *context)) co_return;
    }

    if (writing) {
      {
        std::lock_guard lock(writing->mu);
        written = std::exchange(writing->outcome, std::nullopt);
      }
      if (written) {
        writing.reset();
        detachBy.reset();
        busy = true;
        if (!*written) co_return;  // the write closed the session with its notice
      }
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
      if (message.Type == "input") {
        // Empty input writes nothing and does not count as activity.
        if (!message.Data.empty()) {
          writing = std::make_shared<inputWrite>();
          asio::co_spawn(executor, writeInputApart(session, std::move(message.Data), writing, wake), asio::detached);
        }
      } else if (message.Type == "resize") {
        session->resize(message.Cols, message.Rows);
      } else if (message.Type == "disconnect") {
        session->closeWithMessage("");
        co_return;
      }
    } else if (!writing || failure->has()) {
      // Messages read before the failure are handled first. While a write is under
      // way they wait for it, but a browser that has left waits no longer than one
      // send may take: the write goes on without the attachment.
      if (writing && !detachBy) detachBy = std::chrono::steady_clock::now() + timings.sendTimeout;
      if (!writing || std::chrono::steady_clock::now() >= *detachBy) {
        readError = failure->take();
        if (readError) {
          if (readError->is(wsTimeLimitExpired())) session->closeWithMessage(expiredNotice);
          co_return;
        }
      }
    }

    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      nextTick = now + timings.attachTickInterval;
      if (session->now() - session->lastInput() >= timings.inactivityTimeout) {
        session->closeWithMessage(expiredNotice);
        co_return;
      }
    }

    if (busy) continue;
    // Nothing left to relay: a closed session ends the attachment.
    if (session->done().fired()) co_return;
    co_await wake->waitUntil(detachBy ? std::min(nextTick, *detachBy) : nextTick);
  }
}

}  // namespace tesslin
