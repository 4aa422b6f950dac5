#include "server/filetransfer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "base/audit.h"
#include "base/crypto.h"
#include "base/jsontext.h"
#include "base/log.h"
#include "base/text.h"
#include "base/metrics.h"
#include "server/appconfig.h"
#include "server/detail/clientaddr.h"
#include "server/detail/filetransfer.h"
#include "server/detail/httpserver.h"
#include "server/detail/page.h"
#include "server/detail/wshandler.h"
#include "server/wshandler.h"
#include "session/limits.h"
#include "session/signal.h"

namespace tesslin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
// From the upgrade to the page's request, and between two messages of an upload.
constexpr auto requestLimit = std::chrono::seconds(30);
constexpr auto uploadSilenceLimit = std::chrono::seconds(60);
// A person decides whether to replace a file meanwhile.
constexpr auto replaceAnswerLimit = std::chrono::minutes(5);
// From the "ready" of a download to the browser's request for its bytes. A frame that
// blocks downloads sends none.
constexpr auto downloadStartLimit = std::chrono::seconds(15);
// The longest a browser may leave a download's bytes unread.
constexpr auto downloadWriteLimit = std::chrono::seconds(60);
constexpr auto progressEvery = std::chrono::milliseconds(250);
constexpr std::size_t downloadWriteBytes = 256 * 1024;

// A frame that may not download still asks for the bytes, and drops the request as soon
// as it sees that the answer is a file: the body waits this long for that to show.
constexpr auto blockedDownloadWait = std::chrono::milliseconds(800);

const char* const blockedDownloadText =
    "the browser did not take the download: the panel's frame blocks downloads (its sandbox needs allow-downloads)";
const char* const neverAskedText =
    "the browser did not ask for the download: the panel's frame may block downloads (its sandbox needs "
    "allow-downloads)";

// ---------------------------------------------------------------- grants and tickets

struct grantEntry {
  std::string owner;
  std::weak_ptr<terminalSession> session;
  std::string clientAddress;
};

struct grantTable {
  std::mutex mu;
  std::map<std::string, grantEntry, std::less<>> byKey;
};

grantTable& grants() {
  static grantTable table;
  return table;
}

// Keys and tickets are looked up by their hash: the map's comparisons then tell a
// timing observer nothing about a secret.
std::string lookupName(std::string_view secret) { return sha256(secret); }

std::optional<grantEntry> findGrant(std::string_view key) {
  auto& table = grants();
  std::lock_guard lock(table.mu);
  auto found = table.byKey.find(lookupName(key));
  if (found == table.byKey.end()) return std::nullopt;
  return found->second;
}

// One download between its "ready" and its end. The control WebSocket and the GET that
// carries the bytes share it, each on its own connection's strand.
struct downloadTicket {
  std::shared_ptr<remoteFiles> files;
  std::string name;
  std::uint64_t size = 0;
  std::string clientAddress;
  std::shared_ptr<wakeSignal> bell;  // the control WebSocket's
  oneShotSignal cancelled;

  enum class stage { waiting, sending, sent, failed };
  std::mutex mu;
  stage at = stage::waiting;
  std::string failure;
  std::atomic<std::uint64_t> sent{0};

  void finish(stage end, std::string why = {}) {
    {
      std::lock_guard lock(mu);
      at = end;
      failure = std::move(why);
    }
    bell->notify();
  }
};

struct ticketTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<downloadTicket>, std::less<>> byTicket;
};

ticketTable& tickets() {
  static ticketTable table;
  return table;
}

std::string newSecretText() {
  auto raw = randomBytes(32);
  if (!raw || raw->size() != 32) return {};
  return hexEncode(*raw);
}

// ---------------------------------------------------------------- audit and metrics

enum class direction { upload, download };

// One transfer's account: the audit line and the metrics, written once at its end.
class transferRecord {
 public:
  transferRecord(direction way, std::shared_ptr<terminalSession> session) : way_(way), session_(std::move(session)) {
    metrics().transfersActive.fetch_add(1, std::memory_order_relaxed);
  }
  transferRecord(const transferRecord&) = delete;
  transferRecord& operator=(const transferRecord&) = delete;
  ~transferRecord() {
    metrics().transfersActive.fetch_sub(1, std::memory_order_relaxed);
    if (!ended_) end(transferOutcome::failed, "ended without an outcome");
  }

  void setPath(std::string path) { path_ = std::move(path); }
  void setBytes(std::uint64_t bytes) { bytes_ = bytes; }

  void end(transferOutcome outcome, std::string_view reason = {}) {
    if (ended_) return;
    ended_ = true;
    auto& counters = way_ == direction::upload ? metrics().uploads : metrics().downloads;
    serviceMetrics::count(counters, outcome);
    bump(way_ == direction::upload ? metrics().bytesUploaded : metrics().bytesDownloaded, bytes_);
    const std::string_view way = way_ == direction::upload ? "upload" : "download";
    const auto bytes = static_cast<std::int64_t>(bytes_);
    if (reason.empty()) {
      logAudit("transfer", {{"user", session_->owner()},
                            {"target", session_->target()},
                            {"session", session_->id()},
                            {"direction", way},
                            {"path", path_},
                            {"bytes", bytes},
                            {"outcome", outcomeName(outcome)}});
    } else {
      logAudit("transfer", {{"user", session_->owner()},
                            {"target", session_->target()},
                            {"session", session_->id()},
                            {"direction", way},
                            {"path", path_},
                            {"bytes", bytes},
                            {"outcome", outcomeName(outcome)},
                            {"reason", reason}});
    }
  }

 private:
  direction way_;
  std::shared_ptr<terminalSession> session_;
  std::string path_;
  std::uint64_t bytes_ = 0;
  bool ended_ = false;
};

// ---------------------------------------------------------------- the transfer WebSocket

struct incoming {
  bool binary = false;
  std::string bytes;
};

// The page's WebSocket of one transfer: one reader and one writer at a time.
template <class Stream>
class transferSocket : public std::enable_shared_from_this<transferSocket<Stream>> {
 public:
  explicit transferSocket(Stream stream) : ws_(std::move(stream)) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // The next message; with a limit, fails when none has come in time.
  asio::awaitable<result<incoming>> read(std::optional<std::chrono::steady_clock::duration> limit) {
    if (closed_) co_return error("closed");
    if (limit) beast::get_lowest_layer(ws_).expires_after(*limit);
    // Read straight into the text that goes on to the file channel: no second copy.
    incoming got;
    auto buffer = asio::dynamic_buffer(got.bytes, maxFileFrameBytes);
    auto [ec, n] = co_await ws_.async_read(buffer, tupleAwaitable);
    if (limit) beast::get_lowest_layer(ws_).expires_never();
    if (ec) co_return error("the page's connection ended: " + ec.message());
    got.binary = ws_.got_binary();
    co_return got;
  }

  asio::awaitable<status> send(const fileReply& reply) {
    if (closed_) co_return error("closed");
    std::string text = encodeFileReply(reply);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tupleAwaitable);
    if (ec) co_return error("the page's connection ended: " + ec.message());
    co_return status{};
  }

  // Cancels what the socket waits for; for the service's stop. Any thread.
  void cancelSoon() {
    asio::post(ws_.get_executor(), [weak = this->weak_from_this()] {
      if (auto self = weak.lock(); self && !self->closing_) beast::get_lowest_layer(self->ws_).cancel();
    });
  }

  asio::awaitable<void> close() {
    closing_ = true;
    if (closed_) co_return;
    closed_ = true;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    auto [ec] = co_await ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(wsCloseStatus), wsCloseReason), tupleAwaitable);
    (void)ec;
  }

 private:
  websocket::stream<Stream> ws_;
  bool closed_ = false;
  bool closing_ = false;
};

fileReply endReply(std::string_view outcome, std::uint64_t bytes, std::string path, std::string error = {}) {
  fileReply r;
  r.Type = "end";
  r.Outcome = std::string(outcome);
  r.Bytes = bytes;
  r.Path = std::move(path);
  r.Error = std::move(error);
  return r;
}

// A write failure as the user reads it: a full disk says so.
asio::awaitable<std::string> explainWriteFailure(remoteFiles& files, const std::string& directory, const error& e) {
  auto space = co_await files.freeSpace(directory);
  if (space && *space && **space < 64 * 1024) co_return "no space left on the server's disk";
  co_return e.message();
}

// What every transfer needs before its first byte: a place among the transfers, the
// session's file channel (closed when this goes) and the home directory. The error is
// the text the page and the audit line get.
struct openedTransfer {
  usageLimits::ticket slot;
  std::shared_ptr<remoteFiles> files;
  std::string home;

  openedTransfer() = default;
  openedTransfer(openedTransfer&&) = default;
  openedTransfer& operator=(openedTransfer&&) = delete;
  ~openedTransfer() {
    if (files) files->close();
  }
};

asio::awaitable<result<openedTransfer>> openTransfer(const std::shared_ptr<terminalSession>& session,
                                                     const std::shared_ptr<usageLimits>& limits) {
  openedTransfer opened;
  if (limits) {
    auto held = limits->holdTransfer(session->owner());
    if (!held) co_return held.err();
    opened.slot = std::move(*held);
  }
  auto files = co_await session->openFiles();
  if (!files) co_return error("cannot transfer files: " + files.err().message());
  opened.files = std::move(*files);
  auto home = co_await opened.files->realPath(".");
  if (!home) co_return error("cannot find the home directory: " + home.err().message());
  opened.home = std::move(*home);
  co_return opened;
}

template <class Stream>
asio::awaitable<void> runUpload(transferSocket<Stream>& socket, const fileRequest& request,
                                const std::shared_ptr<terminalSession>& session, const usageLimitSettings& settings,
                                const std::shared_ptr<usageLimits>& limits) {
  transferRecord record(direction::upload, session);
  record.setPath(request.Name);
  std::uint64_t bytes = 0;
  std::string path;
  // Every refusal and failure ends the same way: the page and the audit line are told.
  auto failWith = [&](std::string why) -> asio::awaitable<void> {
    record.setBytes(bytes);
    record.end(transferOutcome::failed, why);
    fileReply reply = endReply("failed", bytes, path, why);
    (void)co_await socket.send(reply);
  };

  if (status name = checkUploadName(request.Name); !name) {
    co_await failWith(name.err().message());
    co_return;
  }
  if (settings.MaxTransferBytes != 0 && request.Size > settings.MaxTransferBytes) {
    co_await failWith("the file is larger than this service takes (at most " +
                      std::to_string(settings.MaxTransferBytes) + " bytes)");
    co_return;
  }
  auto opened = co_await openTransfer(session, limits);
  if (!opened) {
    co_await failWith(opened.err().message());
    co_return;
  }
  const std::shared_ptr<remoteFiles>& files = opened->files;
  const std::string& home = opened->home;
  const std::string directory = remotePathFrom(home, home, request.Dir.empty() ? home : request.Dir);
  path = remotePathFrom(directory, home, request.Name);
  record.setPath(path);
  auto where = co_await files->info(directory);
  if (!where) {
    co_await failWith("cannot look at " + directory + ": " + where.err().message());
    co_return;
  }
  if (!*where || (*where)->type != remoteFileInfo::kind::directory) {
    co_await failWith((*where ? "not a directory: " : "no such directory: ") + directory);
    co_return;
  }
  auto existing = co_await files->info(path);
  if (!existing) {
    co_await failWith("cannot look at " + path + ": " + existing.err().message());
    co_return;
  }
  bool replace = false;
  if (*existing) {
    if ((*existing)->type != remoteFileInfo::kind::file) {
      co_await failWith("a directory or other non-file of that name is in the way: " + path);
      co_return;
    }
    fileReply ask;
    ask.Type = "exists";
    ask.Path = path;
    ask.Size = (*existing)->size;
    if (!co_await socket.send(ask)) co_return;
    auto answer = co_await socket.read(replaceAnswerLimit);
    std::optional<fileRequest> decoded;
    if (answer && !answer->binary) {
      if (auto parsed = decodeFileRequest(answer->bytes)) decoded = std::move(*parsed);
    }
    if (!decoded || decoded->Type != "replace") {
      record.end(transferOutcome::cancelled, "not replaced");
      fileReply reply = endReply("cancelled", 0, path, "the file exists and was not replaced");
      (void)co_await socket.send(reply);
      co_return;
    }
    replace = true;
  }
  if (auto space = co_await files->freeSpace(directory); space && *space && **space < request.Size) {
    co_await failWith("not enough space on the server: " + std::to_string(**space) + " bytes free, the file has " +
                      std::to_string(request.Size));
    co_return;
  }
  std::string suffix = newSecretText().substr(0, 6);
  const std::string partPath = path + "." + suffix + ".part";
  if (status created = co_await files->create(partPath); !created) {
    co_await failWith("cannot write into " + directory + ": " + created.err().message());
    co_return;
  }
  // From here on every way out that is no success removes the partial file, while the
  // session's connection is there to do it.
  bool finished = false;
  auto removePart = [&]() -> asio::awaitable<void> {
    if (!finished) (void)co_await files->remove(partPath);
    finished = true;
  };

  fileReply ready;
  ready.Type = "ready";
  ready.Path = path;
  ready.Name = request.Name;
  ready.Size = request.Size;
  ready.Window = uploadWindowBytes;
  if (!co_await socket.send(ready)) {
    co_await removePart();
    record.end(transferOutcome::cancelled, "the browser left");
    co_return;
  }

  std::uint64_t received = 0;
  std::uint64_t acknowledged = 0;
  auto lastActivity = std::chrono::steady_clock::now();
  while (received < request.Size) {
    auto got = co_await socket.read(uploadSilenceLimit);
    if (!got) {
      co_await removePart();
      record.setBytes(files->confirmedBytes());
      record.end(transferOutcome::cancelled, "the browser left");
      co_return;
    }
    if (!got->binary) {
      auto message = decodeFileRequest(got->bytes);
      if (message && message->Type == "cancel") {
        co_await removePart();
        record.setBytes(files->confirmedBytes());
        record.end(transferOutcome::cancelled, "cancelled by the user");
        fileReply reply = endReply("cancelled", files->confirmedBytes(), path);
        (void)co_await socket.send(reply);
        co_return;
      }
      continue;
    }
    if (got->bytes.size() > request.Size - received) {
      co_await removePart();
      bytes = files->confirmedBytes();
      co_await failWith("the page sent more bytes than the file has");
      co_return;
    }
    received += got->bytes.size();
    status written = co_await files->write(std::move(got->bytes));
    if (!written) {
      std::string why = co_await explainWriteFailure(*files, directory, written.err());
      co_await removePart();
      bytes = files->confirmedBytes();
      co_await failWith("cannot write " + path + ": " + why);
      co_return;
    }
    if (const auto now = std::chrono::steady_clock::now(); now - lastActivity >= std::chrono::seconds(1)) {
      lastActivity = now;
      session->noteTransferActivity();
    }
    // The page learns what was taken every quarter of its window, and at the end.
    if (received - acknowledged < uploadWindowBytes / 4 && received < request.Size) continue;
    acknowledged = received;
    fileReply progress;
    progress.Type = "progress";
    progress.Bytes = files->confirmedBytes();
    progress.Received = received;
    if (!co_await socket.send(progress)) {
      co_await removePart();
      record.setBytes(files->confirmedBytes());
      record.end(transferOutcome::cancelled, "the browser left");
      co_return;
    }
  }
  if (status done = co_await files->finishWriting(); !done) {
    std::string why = co_await explainWriteFailure(*files, directory, done.err());
    co_await removePart();
    bytes = files->confirmedBytes();
    co_await failWith("cannot write " + path + ": " + why);
    co_return;
  }
  bytes = received;
  if (status renamed = co_await files->rename(partPath, path, replace); !renamed) {
    auto now = co_await files->info(path);
    std::string why = !replace && now && *now ? "a file of that name appeared meanwhile, so nothing was replaced"
                                              : renamed.err().message();
    co_await removePart();
    co_await failWith("cannot put the file in place at " + path + ": " + why);
    co_return;
  }
  finished = true;
  session->noteTransferActivity();
  record.setBytes(bytes);
  record.end(transferOutcome::ok);
  fileReply reply = endReply("ok", bytes, path);
  (void)co_await socket.send(reply);
}

// Reads the page's messages of a download while it runs: a cancel, or the page gone.
template <class Stream>
asio::awaitable<void> watchDownloadPage(std::shared_ptr<transferSocket<Stream>> socket,
                                        std::shared_ptr<std::atomic<int>> verdict,
                                        std::shared_ptr<wakeSignal> bell) {
  for (;;) {
    auto got = co_await socket->read(std::nullopt);
    if (!got) {
      verdict->store(2);
      bell->notify();
      co_return;
    }
    if (got->binary) continue;
    auto message = decodeFileRequest(got->bytes);
    if (message && message->Type == "cancel") {
      verdict->store(1);
      bell->notify();
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<void> runDownload(std::shared_ptr<transferSocket<Stream>> socket, const fileRequest& request,
                                  const std::shared_ptr<terminalSession>& session, const grantEntry& grant,
                                  const usageLimitSettings& settings, const std::shared_ptr<usageLimits>& limits) {
  transferRecord record(direction::download, session);
  record.setPath(request.Path);
  std::string path;
  auto failWith = [&](std::string why, std::uint64_t bytes) -> asio::awaitable<void> {
    record.setBytes(bytes);
    record.end(transferOutcome::failed, why);
    fileReply reply = endReply("failed", bytes, path, why);
    (void)co_await socket->send(reply);
  };
  if (request.Path.empty()) {
    co_await failWith("no file named", 0);
    co_return;
  }
  auto opened = co_await openTransfer(session, limits);
  if (!opened) {
    co_await failWith(opened.err().message(), 0);
    co_return;
  }
  const std::shared_ptr<remoteFiles>& files = opened->files;
  const std::string& home = opened->home;
  const std::string directory = request.Dir.empty() ? home : remotePathFrom(home, home, request.Dir);
  path = remotePathFrom(directory, home, request.Path);
  record.setPath(path);
  auto found = co_await files->info(path);
  if (!found) {
    co_await failWith("cannot look at " + path + ": " + found.err().message(), 0);
    co_return;
  }
  if (!*found) {
    co_await failWith("no such file: " + path, 0);
    co_return;
  }
  if ((*found)->type == remoteFileInfo::kind::directory) {
    co_await failWith("this is a directory, only files can be downloaded: " + path, 0);
    co_return;
  }
  if ((*found)->type != remoteFileInfo::kind::file) {
    co_await failWith("not a regular file: " + path, 0);
    co_return;
  }
  const std::uint64_t size = (*found)->size;
  if (settings.MaxTransferBytes != 0 && size > settings.MaxTransferBytes) {
    co_await failWith("the file is larger than this service sends (at most " + std::to_string(settings.MaxTransferBytes) +
                          " bytes)",
                      0);
    co_return;
  }
  if (status readable = co_await files->openForReading(path, size); !readable) {
    co_await failWith("cannot read " + path + ": " + readable.err().message(), 0);
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto ticket = std::make_shared<downloadTicket>();
  ticket->files = files;
  ticket->name = lastPathElement(path);
  ticket->size = size;
  ticket->clientAddress = grant.clientAddress;
  ticket->bell = std::make_shared<wakeSignal>(executor);
  const std::string ticketText = newSecretText();
  if (ticketText.empty()) {
    co_await failWith("cannot make a download ticket", 0);
    co_return;
  }
  {
    auto& table = tickets();
    std::lock_guard lock(table.mu);
    table.byTicket[lookupName(ticketText)] = ticket;
  }
  struct forgetTicket {
    const std::string& text;
    ~forgetTicket() {
      auto& table = tickets();
      std::lock_guard lock(table.mu);
      table.byTicket.erase(lookupName(text));
    }
  } forget{ticketText};

  fileReply ready;
  ready.Type = "ready";
  ready.Path = path;
  ready.Name = ticket->name;
  ready.Size = size;
  ready.Ticket = ticketText;
  if (!co_await socket->send(ready)) {
    ticket->cancelled.fire();
    record.end(transferOutcome::cancelled, "the browser left");
    co_return;
  }
  auto verdict = std::make_shared<std::atomic<int>>(0);  // 1: cancelled, 2: page gone
  asio::co_spawn(executor, watchDownloadPage(socket, verdict, ticket->bell), asio::detached);
  const auto doneHook = session->done().onFire([bell = ticket->bell] { bell->notify(); });
  struct forgetHook {
    oneShotSignal& done;
    std::uint64_t handle;
    ~forgetHook() { done.forget(handle); }
  } hook{session->done(), doneHook};

  const auto startBy = std::chrono::steady_clock::now() + downloadStartLimit;
  std::uint64_t reported = 0;
  auto nextReport = std::chrono::steady_clock::now();
  auto lastActivity = std::chrono::steady_clock::now();
  for (;;) {
    downloadTicket::stage at;
    std::string failure;
    {
      std::lock_guard lock(ticket->mu);
      at = ticket->at;
      failure = ticket->failure;
    }
    const std::uint64_t sent = ticket->sent.load(std::memory_order_relaxed);
    record.setBytes(sent);
    if (at == downloadTicket::stage::sent) {
      record.end(transferOutcome::ok);
      fileReply reply = endReply("ok", sent, path);
      (void)co_await socket->send(reply);
      co_return;
    }
    if (at == downloadTicket::stage::failed) {
      co_await failWith(failure, sent);
      co_return;
    }
    if (const int v = verdict->load(); v != 0) {
      ticket->cancelled.fire();
      files->close();
      record.end(transferOutcome::cancelled, v == 1 ? "cancelled by the user" : "the browser left");
      if (v == 1) {
        fileReply reply = endReply("cancelled", sent, path);
        (void)co_await socket->send(reply);
      }
      co_return;
    }
    if (session->done().fired()) {
      ticket->cancelled.fire();
      co_await failWith("the terminal session ended", sent);
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (at == downloadTicket::stage::waiting && now >= startBy) {
      ticket->cancelled.fire();
      co_await failWith(neverAskedText, 0);
      co_return;
    }
    if (sent != reported && now >= nextReport) {
      reported = sent;
      nextReport = now + progressEvery;
      fileReply progress;
      progress.Type = "progress";
      progress.Bytes = sent;
      if (!co_await socket->send(progress)) continue;  // the watcher reports the page gone
    }
    if (now - lastActivity >= std::chrono::seconds(1)) {
      lastActivity = now;
      session->noteTransferActivity();
    }
    auto wakeAt = at == downloadTicket::stage::waiting ? startBy : now + std::chrono::seconds(1);
    if (sent != reported) wakeAt = std::min(wakeAt, nextReport);
    co_await ticket->bell->waitUntil(wakeAt);
  }
}

template <class Stream>
asio::awaitable<void> serveTransfer(Stream stream, const httpRequest& request, std::shared_ptr<terminalSession> session,
                                    grantEntry grant, std::shared_ptr<const appConfig> config) {
  auto socket = std::make_shared<transferSocket<Stream>>(std::move(stream));
  auto& ws = socket->ws();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.erase(beast::http::field::server);
  }));
  ws.read_message_max(maxFileFrameBytes);
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(request, tupleAwaitable);
  if (ec) co_return;
  gaugeHold open(metrics().websocketsOpen);
  bump(metrics().websocketsTotal);
  struct stopHook {
    std::uint64_t handle;
    ~stopHook() { webSocketsStopping().forget(handle); }
  } stopping{webSocketsStopping().onFire([weak = std::weak_ptr(socket)] {
    if (auto s = weak.lock()) s->cancelSoon();
  })};

  auto first = co_await socket->read(requestLimit);
  if (first && !first->binary) {
    auto asked = decodeFileRequest(first->bytes);
    if (!asked) {
      fileReply reply = endReply("failed", 0, "", "the page sent an unreadable request");
      (void)co_await socket->send(reply);
    } else if (asked->Type == "upload") {
      co_await runUpload(*socket, *asked, session, config->Limits, processUsageLimits(config->Limits));
    } else if (asked->Type == "download") {
      co_await runDownload(socket, *asked, session, grant, config->Limits, processUsageLimits(config->Limits));
    } else {
      fileReply reply = endReply("failed", 0, "", "expected upload or download");
      (void)co_await socket->send(reply);
    }
  }
  co_await socket->close();
}

// ---------------------------------------------------------------- the download's bytes

httpResponse noContent() {
  httpResponse response{beast::http::status::no_content, 11};
  response.set(beast::http::field::cache_control, "no-store");
  return response;
}

// True when the browser closes the connection before `until`: a browser that takes the
// download waits for the rest of the body, one that may not drops it.
asio::awaitable<bool> droppedBefore(asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point until) {
  if (std::chrono::steady_clock::now() >= until) co_return false;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(until);
  timer.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.cancel();
  });
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, tupleAwaitable);
  timer.cancel();
  if (ec) co_return false;  // the wait ran out: the browser is waiting for the body
  char probe = 0;
  const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  co_return n <= 0;
}

template <class Stream>
asio::awaitable<void> sendDownload(Stream& stream, const httpRequest& request, std::shared_ptr<downloadTicket> ticket) {
  beast::http::response<beast::http::empty_body> head{beast::http::status::ok, request.version()};
  head.set(beast::http::field::content_type, "application/octet-stream");
  head.set(beast::http::field::content_disposition, contentDisposition(ticket->name));
  head.set(beast::http::field::cache_control, "no-store");
  head.set("X-Content-Type-Options", "nosniff");
  head.content_length(ticket->size);
  head.keep_alive(false);
  // A cancel from the page ends the writes under way. The cancel runs on the stream's
  // own executor, where this coroutine runs too, and only while the stream is still
  // this coroutine's: `alive` goes with it.
  auto alive = std::make_shared<Stream*>(&stream);
  const auto stopWrites = ticket->cancelled.onFire(
      [weak = std::weak_ptr<Stream*>(alive), executor = beast::get_lowest_layer(stream).get_executor()] {
        asio::post(executor, [weak] {
          if (auto stream = weak.lock()) beast::get_lowest_layer(**stream).cancel();
        });
      });
  struct forgetOnExit {
    oneShotSignal& cancelled;
    std::uint64_t handle;
    ~forgetOnExit() { cancelled.forget(handle); }
  } forget{ticket->cancelled, stopWrites};

  beast::http::response_serializer<beast::http::empty_body> serializer(head);
  beast::get_lowest_layer(stream).expires_after(downloadWriteLimit);
  auto [headEc, headBytes] = co_await beast::http::async_write_header(stream, serializer, tupleAwaitable);
  if (headEc) {
    ticket->finish(downloadTicket::stage::failed, blockedDownloadText);
    co_return;
  }
  // The body streams at once, but its last bytes wait until the browser has had the
  // moment in which a frame that may not download drops the request.
  const auto heldUntil = std::chrono::steady_clock::now() + blockedDownloadWait;
  auto& socket = beast::get_lowest_layer(stream).socket();
  std::uint64_t sent = 0;
  if (ticket->size == 0 && co_await droppedBefore(socket, heldUntil)) {
    ticket->finish(downloadTicket::stage::failed, blockedDownloadText);
    co_return;
  }
  for (;;) {
    if (ticket->cancelled.fired()) break;
    auto chunk = co_await ticket->files->read();
    if (!chunk) {
      ticket->finish(downloadTicket::stage::failed, "cannot read the file: " + chunk.err().message());
      co_return;
    }
    if (chunk->empty()) break;
    for (std::size_t at = 0; at < chunk->size();) {
      const std::size_t length = std::min(downloadWriteBytes, chunk->size() - at);
      if (sent + length == ticket->size && co_await droppedBefore(socket, heldUntil)) {
        ticket->finish(downloadTicket::stage::failed, blockedDownloadText);
        co_return;
      }
      beast::get_lowest_layer(stream).expires_after(downloadWriteLimit);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk->data() + at, length), tupleAwaitable);
      if (ec) {
        const bool early = std::chrono::steady_clock::now() < heldUntil;
        ticket->finish(downloadTicket::stage::failed, ticket->cancelled.fired() ? std::string("cancelled")
                                                      : early ? std::string(blockedDownloadText)
                                                              : std::string("the browser stopped the download"));
        co_return;
      }
      at += n;
      sent += n;
      ticket->sent.store(sent, std::memory_order_relaxed);
      ticket->bell->notify();
    }
  }
  beast::get_lowest_layer(stream).expires_never();
  if (ticket->cancelled.fired()) {
    ticket->finish(downloadTicket::stage::failed, "cancelled");
    co_return;
  }
  ticket->finish(downloadTicket::stage::sent);
}

asio::awaitable<void> serveDownloadBytes(takenStream taken, const appConfig& config) {
  auto ticketText = firstQueryValue(taken.request.target(), "ticket");
  std::shared_ptr<downloadTicket> ticket;
  if (ticketText) {
    auto& table = tickets();
    std::lock_guard lock(table.mu);
    auto found = table.byTicket.find(lookupName(*ticketText));
    if (found != table.byTicket.end()) {
      ticket = found->second;
      table.byTicket.erase(found);  // one request per ticket
    }
  }
  const std::string client = requestIP(taken.peerAddress, taken.request["X-Forwarded-For"],
                                       taken.request["X-Real-IP"], config.TrustedProxies);
  bool admitted = false;
  if (ticket && sameIP(client, ticket->clientAddress)) {
    std::lock_guard lock(ticket->mu);
    if (ticket->at == downloadTicket::stage::waiting && !ticket->cancelled.fired()) {
      ticket->at = downloadTicket::stage::sending;
      admitted = true;
    }
  }
  if (!admitted) {
    if (ticket) ticket->finish(downloadTicket::stage::failed, "the download was requested from another address");
    logService("files: download refused: no such ticket, or another client address");
    (void)co_await writeResponse(taken.stream, taken.request, noContent());
    co_return;
  }
  ticket->bell->notify();
  if (auto* plain = std::get_if<plainStream>(&taken.stream)) {
    co_await sendDownload(*plain, taken.request, ticket);
  } else {
    co_await sendDownload(std::get<tlsStream>(taken.stream), taken.request, ticket);
  }
}

bool wantsWebSocket(const httpRequest& request) {
  std::string_view upgrade = request[beast::http::field::upgrade];
  return !upgrade.empty();
}

}  // namespace

// ---------------------------------------------------------------- pieces

result<fileRequest> decodeFileRequest(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return error("the page sent an unreadable request");
  const auto& object = parsed.as_object();
  fileRequest out;
  for (const auto& [key, value] : object) {
    std::string* field = key == "type" ? &out.Type : key == "name" ? &out.Name : key == "path" ? &out.Path
                       : key == "dir"  ? &out.Dir
                                       : nullptr;
    if (field != nullptr) {
      if (!value.is_string()) return error("the page sent an unreadable request");
      field->assign(value.as_string().data(), value.as_string().size());
    } else if (key == "size") {
      if (value.is_uint64()) out.Size = value.as_uint64();
      else if (value.is_int64() && value.as_int64() >= 0) out.Size = static_cast<std::uint64_t>(value.as_int64());
      else return error("the page sent an unreadable request");
    }
  }
  return out;
}

std::string encodeFileReply(const fileReply& reply) {
  std::string out = "{\"type\":";
  appendJsonString(out, reply.Type);
  auto text = [&out](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    out += ",\"";
    out += name;
    out += "\":";
    appendJsonString(out, value);
  };
  auto number = [&out](std::string_view name, const std::optional<std::uint64_t>& value) {
    if (!value) return;
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(*value);
  };
  text("outcome", reply.Outcome);
  text("path", reply.Path);
  text("name", reply.Name);
  number("size", reply.Size);
  number("bytes", reply.Bytes);
  number("received", reply.Received);
  number("window", reply.Window);
  text("ticket", reply.Ticket);
  text("error", reply.Error);
  out += "}\n";
  return out;
}

status checkUploadName(std::string_view name) {
  if (name.empty()) return error("the file has no name");
  if (name.size() > 255) return error("the file name is longer than 255 bytes");
  if (name == "." || name == "..") return error("the file name cannot be \".\" or \"..\"");
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return error("the file name cannot hold '/' or NUL");
  }
  return status{};
}

std::string remotePathFrom(std::string_view directory, std::string_view home, std::string_view path) {
  auto join = [](std::string_view base, std::string_view rest) {
    std::string out(base);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (rest.empty()) return out;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rest);
    return out;
  };
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (path == "~") return join(home, "");
  if (path.starts_with("~/")) return join(home, path.substr(2));
  return join(directory, path);
}

std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string contentDisposition(std::string_view name) {
  std::string fallback;
  for (unsigned char c : name) {
    fallback.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' ? static_cast<char>(c) : '_');
  }
  if (fallback.empty()) fallback = "download";
  std::string encoded;
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(hex[c >> 4]);
      encoded.push_back(hex[c & 15]);
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

fileTransferGrant::~fileTransferGrant() {
  if (key_.empty()) return;
  auto& table = grants();
  std::lock_guard lock(table.mu);
  table.byKey.erase(lookupName(key_));
}

std::shared_ptr<const std::string> fileTransferGrant::message() const {
  if (key_.empty()) return nullptr;
  std::string out = "{\"type\":\"file-key\",\"data\":";
  appendJsonString(out, key_);
  out += "}\n";
  return std::make_shared<const std::string>(std::move(out));
}

fileTransferGrant grantFileTransfers(const std::string& owner, const std::shared_ptr<terminalSession>& session,
                                     const std::string& clientAddress) {
  fileTransferGrant grant;
  std::string key = newSecretText();
  if (key.empty() || !session) return grant;
  auto& table = grants();
  std::lock_guard lock(table.mu);
  table.byKey[lookupName(key)] = grantEntry{owner, session, clientAddress};
  grant.key_ = std::move(key);
  return grant;
}

std::optional<bool> holdsFileRequest(const httpRequest& request) {
  if (!wantsWebSocket(request)) {
    auto ticketText = firstQueryValue(request.target(), "ticket");
    if (!ticketText) return std::nullopt;
    auto& table = tickets();
    std::lock_guard lock(table.mu);
    return table.byTicket.contains(lookupName(*ticketText));
  }
  auto key = firstQueryValue(request.target(), "key");
  if (!key) return std::nullopt;
  std::optional<grantEntry> grant = findGrant(trimSpace(*key));
  if (!grant) return false;
  std::shared_ptr<terminalSession> session = grant->session.lock();
  return session && !session->closed();
}

asio::awaitable<void> handleFiles(takenStream taken, std::shared_ptr<const appConfig> config) {
  const auto& request = taken.request;
  if (!wantsWebSocket(request)) {
    co_await serveDownloadBytes(std::move(taken), *config);
    co_return;
  }
  // The key is the transfer's credential: checked like the terminal's token (a secret,
  // bound to the client address), and the session must still belong to the key's user.
  auto key = firstQueryValue(request.target(), "key");
  std::optional<grantEntry> grant = key ? findGrant(trimSpace(*key)) : std::nullopt;
  const std::string client =
      requestIP(taken.peerAddress, request["X-Forwarded-For"], request["X-Real-IP"], config->TrustedProxies);
  std::shared_ptr<terminalSession> session = grant ? grant->session.lock() : nullptr;
  if (!grant || !sameIP(client, grant->clientAddress) || !session || session->closed() ||
      session->owner() != grant->owner) {
    logService("files key reject: no live attachment with that key from this address");
    auto answer = plainTextAnswer(beast::http::status::unauthorized, "unauthorized");
    (void)co_await writeResponse(taken.stream, request, std::move(answer));
    co_return;
  }
  if (auto refusal = checkWebSocketUpgrade(request)) {
    (void)co_await writeResponse(taken.stream, request, std::move(*refusal));
    co_return;
  }
  if (auto* plain = std::get_if<plainStream>(&taken.stream)) {
    co_await serveTransfer(std::move(*plain), request, std::move(session), std::move(*grant), config);
  } else {
    co_await serveTransfer(std::move(std::get<tlsStream>(taken.stream)), request, std::move(session),
                           std::move(*grant), config);
  }
}

}  // namespace tesslin
