/*
 * Runs one SFTP session over a libssh channel without blocking, as a set of coroutines on the
 * connection's strand. A public call hops to the strand, encodes a request under a fresh id,
 * queues it in outbound_ and notes it in outstanding_, then sleeps on the changed_ timer. The
 * shell's pump calls step(), which decodes what onData() buffered, matches each reply to its
 * request by id, asks for more reads and sends what the window allows, then wakes the sleeper to
 * look again. start() must succeed before file calls are made, and the first failure stored in
 * failure_ ends them all.
 */
#include "sshtarget/sftpchannel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tesslin {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// wake() cancels the timer as the normal way to resume a waiter, so a cancelled wait must come
// back as a value and not as an exception.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Every write request carries at most this much data: what every server must take (and
// OpenSSH's own client uses).
constexpr std::uint32_t dataChunk = 32 * 1024;
// What a transfer keeps in flight on the connection. Its SSH connection is one TCP
// stream with the shell's: an echo comes back behind the read replies already asked for,
// and a keystroke goes out behind the writes already sent. So while the terminal is in
// use (input within the last `quietAfter`) little is in flight, and the transfer runs
// slower; once it is quiet, more, for the transfer's speed. Reads ask for `readChunk`
// (a server that sends less is asked again for the rest); reads in flight and read ahead
// land here, so they also bound what a download holds while the browser is slower than
// the server. The data of a sent write is no longer ours: more writes cost no memory.
constexpr fileChannelPipeline whenQuiet{64 * 1024, 8, 32};
// At most 4 * 32 KiB = 128 KiB of reads are under way here, against 8 * 64 KiB = 512 KiB when
// quiet. Writes go out in dataChunk pieces, so the limits are 8 * 32 KiB = 256 KiB against 1 MiB.
constexpr fileChannelPipeline whileTyping{32 * 1024, 4, 8};
constexpr auto quietAfter = std::chrono::seconds(1);
// After a keystroke no new read is asked for until the shell has answered (or this time
// has passed): replies asked for meanwhile would come back ahead of the echo.
constexpr auto echoWait = std::chrono::milliseconds(3);
// Requests waiting for the window or for libssh to send what it holds.
constexpr std::size_t maxQueuedBytes = 192 * 1024;
// What libssh is given at once (see the shell's input writes).
constexpr std::size_t maxHandedToLibssh = 64 * 1024;
// Replies that have come but are not read yet; a server sending more than it was asked
// for is cut off here.
constexpr std::size_t maxInboundBytes = sftp::maxReplyBytes + whenQuiet.readsAhead * (whenQuiet.readChunk + 64);

const error& errClosed() {
  static const error e("the file transfer channel is closed");
  return e;
}

// Callers that need a name, a handle or attributes use this for a status reply of any code, since
// even an ok status does not carry what they asked for.
error statusError(const sftp::reply& r) { return error(sftp::describeStatus(r.code, r.message)); }

// Passed to fail() this ends the whole channel; returned from a call it fails that call alone.
error unexpectedReply() { return error("the server sent an unexpected file transfer reply"); }

}  // namespace

// strand_ is taken from host_.connection and changed_ is built on strand_, so host_, strand_ and
// changed_ must stay declared in that order. The timer starts at the far end of time and so does
// not fire until waitUntil() sets a deadline.
sftpChannel::sftpChannel(fileChannelHost host, fileChannelTimings timings)
    : host_(std::move(host)),
      timings_(timings),
      strand_(host_.connection->strand()),
      changed_(strand_, asio::steady_timer::time_point::max()),
      lastActivity_(std::chrono::steady_clock::now()) {}

// Does nothing after abandon(), which has freed the channel already. Otherwise it detaches the
// callbacks, which hold a raw pointer to this object.
sftpChannel::~sftpChannel() { freeChannel(); }

// Makes the first attempt itself and leaves the rest to step(): libssh answers SSH_AGAIN until the
// server has replied, and each round of the pump tries again. The callbacks are set before the
// channel is opened, so no data can arrive without a receiver.
awaitable<status> sftpChannel::start() {
  channel_.reset(ssh_channel_new(host_.connection->session()));
  if (!channel_) co_return error("cannot open a channel for file transfer");
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &sftpChannel::onData;
  // Fills in the structure's size field, without which libssh refuses the callbacks.
  ssh_callbacks_init(&callbacks_);
  if (ssh_set_channel_callbacks(channel_.get(), &callbacks_) != SSH_OK) {
    freeChannel();
    co_return error("cannot open a channel for file transfer");
  }
  // The start timeout counts from here, not from when the object was built.
  lastActivity_ = std::chrono::steady_clock::now();
  advanceStart();
  host_.connection->nudge();
  co_return co_await waitUntil([this] { return phase_ == phase::ready; });
}

// libssh calls this from inside whichever call happens to read packets, so it only stores data or
// a failure and leaves the reaction to step(). The return value is the number of bytes consumed:
// the full length is reported even for dropped data, or libssh would keep the rest in its own
// buffer.
int sftpChannel::onData(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user) {
  auto* self = static_cast<sftpChannel*>(user);
  if (self->failure_) return static_cast<int>(length);
  // The bound is sftp::maxReplyBytes plus 8 * (65536 + 64) = 524800 bytes, enough for a full quiet
  // read-ahead with its packet headers.
  if (self->inbound_.buffered() + length > maxInboundBytes) {
    // Dropped: the channel fails at its next step.
    self->failure_ = error("the server sent more file data than was asked for");
    return static_cast<int>(length);
  }
  self->inbound_.append(std::string_view(static_cast<const char*>(data), length));
  return static_cast<int>(length);
}

// Moves as far through the opening phases as libssh allows in one go. On SSH_AGAIN the phase stays
// as it is, so the next step() repeats the same libssh call, which is how libssh continues a
// non-blocking request. Once past these phases it does nothing.
void sftpChannel::advanceStart() {
  if (!channel_) return;
  if (phase_ == phase::opening) {
    const int rc = ssh_channel_open_session(channel_.get());
    host_.afterLibsshCall();
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      fail(error("cannot open a channel for file transfer: " + libsshErrorText(host_.connection->session())));
      return;
    }
    phase_ = phase::requesting;
  }
  if (phase_ == phase::requesting) {
    const int rc = ssh_channel_request_subsystem(channel_.get(), "sftp");
    host_.afterLibsshCall();
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      fail(error("the server offers no file transfer (no sftp subsystem)"));
      return;
    }
    phase_ = phase::greeting;
    // Queued directly and not through send(): the init packet has no request id, and its answer is
    // recognised by the greeting phase instead of by outstanding_.
    outbound_.append(sftp::encodeInit());
    flush();
    host_.connection->nudge();
  }
}

void sftpChannel::step() {
  if (phase_ == phase::closed) return;
  // onData() can only store a failure; here it becomes the failed phase.
  if (failure_ && phase_ != phase::failed) fail(*failure_);
  if (phase_ == phase::failed) {
    wake();
    return;
  }
  advanceStart();
  if (phase_ == phase::greeting || phase_ == phase::ready) {
    // Replies come first because they free places in the pipeline, which requestReads() then fills
    // and flush() sends in the same round.
    takeReplies();
    if (phase_ == phase::ready) requestReads();
    if (phase_ != phase::failed) flush(true);
    // Checked after the replies, so that writes confirmed just before the end still count and a
    // more exact failure found in a reply is the one kept.
    if (phase_ != phase::failed && channel_ &&
        (ssh_channel_is_eof(channel_.get()) != 0 || ssh_channel_is_closed(channel_.get()) != 0)) {
      fail(error("the server ended the file transfer"));
    }
  }
  wake();
}

// A keystroke at time t holds new reads until t + 3 ms and keeps the small limits until t + 1 s;
// each further keystroke moves both times on. Requests already sent are not touched.
void sftpChannel::terminalInUse() {
  const auto now = std::chrono::steady_clock::now();
  typingUntil_ = now + quietAfter;
  readsHeldUntil_ = now + echoWait;
}

// Ends only the short hold on reads. The small limits stay until typingUntil_.
void sftpChannel::terminalAnswered() { readsHeldUntil_.reset(); }

bool sftpChannel::readsHeld() const {
  return readsHeldUntil_ && std::chrono::steady_clock::now() < *readsHeldUntil_;
}

// Worked out afresh at each use, so a change takes effect gradually: with 6 reads under way when
// the limit falls from 8 to 4, none is withdrawn, and new ones wait until fewer than 4 places are
// taken.
fileChannelPipeline sftpChannel::currentLimits() const {
  return typingUntil_ && std::chrono::steady_clock::now() < *typingUntil_ ? whileTyping : whenQuiet;
}

// An idle ready channel, with no reply due and nothing queued, gives false, as does a failed or
// closed one.
bool sftpChannel::waiting() const {
  if (phase_ == phase::opening || phase_ == phase::requesting || phase_ == phase::greeting) return true;
  return phase_ == phase::ready && (!outstanding_.empty() || outboundStart_ < outbound_.size());
}

void sftpChannel::send(std::string_view bytes, std::string_view more, std::uint32_t id, request r) {
  // With nothing outstanding the server owed no answer, so the idle time before this request must
  // not count towards the reply timeout. This has to be tested before the request is added.
  if (outstanding_.empty()) lastActivity_ = std::chrono::steady_clock::now();
  outbound_.append(bytes).append(more);
  outstanding_.emplace(id, r);
  flush();
}

// Sends as much of outbound_ as the window and libssh take now; the rest waits for a later round.
// outboundStart_ marks what has been sent, so a partial write costs no copying.
void sftpChannel::flush(bool fromPump) {
  if (!channel_ || (phase_ != phase::greeting && phase_ != phase::ready)) return;
  auto& connection = *host_.connection;
  while (outboundStart_ < outbound_.size()) {
    // libssh keeps what it is given until the socket takes it: give it more only once
    // it holds nothing, so that a server that stops reading cannot grow our memory.
    if (connection.outputPending()) break;
    const std::size_t window = ssh_channel_window_size(channel_.get());
    // With 100 KiB queued and a window of 40 KiB, 40 KiB is offered. A window of 0 ends the loop
    // until the server opens it again.
    const std::size_t length = std::min({window, outbound_.size() - outboundStart_, maxHandedToLibssh});
    if (length == 0) break;
    connection.sendPromptly();
    const int rc = ssh_channel_write(channel_.get(), outbound_.data() + outboundStart_, static_cast<uint32_t>(length));
    host_.afterLibsshCall();
    if (rc < 0) {
      fail(error("file transfer: " + libsshErrorText(connection.session())));
      return;
    }
    outboundStart_ += static_cast<std::size_t>(rc);
    // Nothing was taken, so trying again at once would only spin.
    if (rc == 0) break;
  }
  if (outboundStart_ == outbound_.size()) {
    outbound_.clear();
    outboundStart_ = 0;
  } else if (outboundStart_ > 32 * 1024 && outboundStart_ * 2 >= outbound_.size()) {
    // The sent part is cut off only when it is over 32 KiB and at least half of the buffer, so the
    // bytes moved never outnumber the bytes dropped. Of 100 KiB queued, 40 KiB sent is left in
    // place, while 50 KiB sent is cut.
    outbound_.erase(0, outboundStart_);
    outboundStart_ = 0;
  }
  // Outside the pump, the pump must learn that there is output to send (or requests to
  // wait for); from inside it, it looks itself, and a nudge would only spin it.
  if (!fromPump) connection.nudge();
}

// Handles complete packets until the reader has only part of one or the channel fails. The first
// packet must be the version reply; later ones are matched by id.
void sftpChannel::takeReplies() {
  for (;;) {
    auto next = inbound_.next();
    if (!next) {
      fail(next.err());
      return;
    }
    if (!*next) return;
    // Any complete packet restarts the timeout, so it measures the server's silence and not the
    // age of a single request.
    lastActivity_ = std::chrono::steady_clock::now();
    const std::string_view packet = **next;
    if (phase_ == phase::greeting) {
      auto version = sftp::decodeVersion(packet);
      if (!version) {
        fail(version.err());
        return;
      }
      if (version->version < 3) {
        fail(error("the server's file transfer is too old (version " + std::to_string(version->version) + ")"));
        return;
      }
      version_ = std::move(*version);
      phase_ = phase::ready;
      continue;
    }
    // A read's data goes where it belongs straight from the packet.
    if (auto data = sftp::decodeDataReply(packet)) {
      // Data whose id belongs to no outstanding read falls through to the general path below,
      // which rejects an unknown id.
      auto found = outstanding_.find(data->id);
      if (found != outstanding_.end() && found->second.kind == purpose::read) {
        const request sent = found->second;
        outstanding_.erase(found);
        --readsInFlight_;
        takeData(sent, data->data);
        if (phase_ == phase::failed) return;
        continue;
      }
    }
    auto decoded = sftp::decodeReply(packet);
    if (!decoded) {
      fail(decoded.err());
      return;
    }
    handleReply(std::move(*decoded));
    if (phase_ == phase::failed) return;
  }
}

// Each id is answered once: its entry is erased here, so a second reply to it counts as unknown
// and ends the channel.
void sftpChannel::handleReply(sftp::reply r) {
  auto found = outstanding_.find(r.id);
  if (found == outstanding_.end()) {
    fail(unexpectedReply());
    return;
  }
  // Copied, because erasing the entry invalidates the iterator.
  const request sent = found->second;
  outstanding_.erase(found);
  switch (sent.kind) {
    case purpose::call:
      replies_.emplace(r.id, std::move(r));
      return;
    case purpose::write:
      --writesInFlight_;
      if (r.type != sftp::packetType::status) {
        fail(unexpectedReply());
      } else if (r.code == sftp::statusCode::ok) {
        // Another thread may read this through confirmedBytes(). It is a plain counter that orders
        // no other data, so relaxed access is enough.
        confirmed_.fetch_add(sent.length, std::memory_order_relaxed);
      } else if (!writeFailure_) {
        // A refused write leaves the channel working. The first such error is kept and returned by
        // the next write() or by finishWriting().
        writeFailure_ = statusError(r);
      }
      return;
    case purpose::read:
      --readsInFlight_;
      if (r.type == sftp::packetType::data) {
        takeData(sent, r.data);
      } else if (r.type == sftp::packetType::status && r.code == sftp::statusCode::endOfFile) {
        // Keeps the lowest offset at which the server reported the end, whatever order the replies
        // come in: ends seen at 131072 and then at 65536 leave 65536.
        endSeenAt_ = std::min(endSeenAt_.value_or(sent.offset), sent.offset);
      } else if (r.type == sftp::packetType::status) {
        if (!readFailure_) readFailure_ = statusError(r);
      } else {
        fail(unexpectedReply());
      }
      return;
  }
}

// Puts a read's data in file order. Data at the next offset needed joins ready_, and later data
// waits in arrived_. An empty reply or one longer than asked for ends the channel.
void sftpChannel::takeData(const request& sent, std::string_view data) {
  if (data.empty() || data.size() > sent.length) {
    fail(unexpectedReply());
    return;
  }
  // A short read leaves a gap, asked for again.
  const auto got = static_cast<std::uint32_t>(data.size());
  // If 65536 bytes were asked for at offset 0 and 40000 came, 25536 bytes at offset 40000 are
  // noted to be asked for again. A piece that starts at 65536 stays in arrived_ until they come.
  if (got < sent.length) toRequest_.emplace(sent.offset + got, sent.length - got);
  // deliveredTo_ plus the size of ready_ is the offset of the next byte needed.
  if (sent.offset != deliveredTo_ + ready_.size()) {
    arrived_.emplace(sent.offset, std::string(data));
    return;
  }
  // What comes in order joins the data the caller takes next, in one piece: the caller
  // hops over to this strand once for all of it.
  if (ready_.empty()) {
    const fileChannelPipeline limits = currentLimits();
    // Room for a whole read-ahead, 512 KiB when quiet, so that appending the pieces need not keep
    // reallocating.
    ready_.reserve(limits.readsAhead * limits.readChunk);
  }
  ready_.append(data);
  ++readyPieces_;
  // The new data may have closed a gap, so every stored piece that now follows on directly is
  // moved over as well.
  for (auto next = arrived_.find(deliveredTo_ + ready_.size()); next != arrived_.end();
       next = arrived_.find(deliveredTo_ + ready_.size())) {
    ready_.append(next->second);
    ++readyPieces_;
    arrived_.erase(next);
  }
}

// Asks for reads until the pipeline is full. It does nothing without an open file, after a read
// error or a reported end, or while reads are held for the echo, so it may be called at any time.
void sftpChannel::requestReads() {
  if (handle_.empty() || readFailure_ || endSeenAt_ || readsHeld()) return;
  const fileChannelPipeline limits = currentLimits();
  // Data the caller has not taken yet also uses up places: with 3 reads in flight, 2 pieces in
  // arrived_ and 3 in ready_, a limit of 8 is reached. This is how a slow caller slows the
  // download.
  auto room = [this, &limits] { return readsInFlight_ + arrived_.size() + readyPieces_ < limits.readsAhead; };
  // Gaps go before new ranges, lowest offset first, since nothing behind a gap can be handed on
  // until it is filled.
  while (room() && !toRequest_.empty()) {
    auto [offset, length] = *toRequest_.begin();
    toRequest_.erase(toRequest_.begin());
    const std::uint32_t id = nextId();
    ++readsInFlight_;
    send(sftp::encodeRead(id, handle_, offset, length), {}, id, {purpose::read, offset, length});
  }
  while (room() && requestedTo_ < readSize_) {
    // The last read is cut to the expected size: for 100000 bytes with 64 KiB chunks, the reads
    // are 65536 and 34464 bytes long.
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.readChunk, readSize_ - requestedTo_));
    const std::uint32_t id = nextId();
    ++readsInFlight_;
    send(sftp::encodeRead(id, handle_, requestedTo_, length), {}, id, {purpose::read, requestedTo_, length});
    requestedTo_ += length;
  }
}

// Keeps the first reason and leaves the channel allocated, because callers further up, such as
// step(), may still use it. Freeing is left to abandon() or the destructor.
void sftpChannel::fail(const error& why) {
  if (phase_ == phase::closed) return;
  if (!failure_) failure_ = why;
  phase_ = phase::failed;
  wake();
}

void sftpChannel::freeChannel() {
  if (!channel_) return;
  // Detached before the close, so that libssh cannot call onData() for a channel on its way out.
  ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
  if (ssh_channel_is_open(channel_.get()) != 0) ssh_channel_close(channel_.get());
  channel_.reset();
}

// Final, unlike fail(): it also frees the channel, and no later step() does anything. An earlier
// failure stays the one that callers see.
void sftpChannel::abandon(const error& why) {
  if (!failure_) failure_ = why;
  phase_ = phase::closed;
  freeChannel();
  wake();
}

void sftpChannel::close() {
  // Posted so that it may be called from any thread; the captured pointer keeps the object alive
  // until it has run. A second close finds the closed phase and does not report to the host again.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->phase_ == phase::closed) return;
    self->abandon(errClosed());
    // Closing queued a message in libssh: the pump, which may be waiting for input
    // alone, must send it, or the shell's own input waits behind it.
    self->host_.connection->nudge();
    if (self->host_.closed) self->host_.closed();
  });
}

// Sleeps until `done` holds, the channel fails or the deadline passes. A failure wins even when
// `done` would hold. On the strand nothing can run between these checks and the wait, so a wake
// cannot be lost.
awaitable<status> sftpChannel::waitUntil(const std::function<bool()>& done) {
  for (;;) {
    if (failure_) co_return *failure_;
    if (done()) co_return status{};
    const bool starting = phase_ != phase::ready;
    // Computed again after every wake, because each packet moves lastActivity_ on.
    const auto deadline = lastActivity_ + (starting ? timings_.start : timings_.reply);
    if (std::chrono::steady_clock::now() >= deadline) {
      fail(starting ? error("the server did not start its file transfer in time")
                    : error("the server stopped answering file requests"));
      // Back to the top, where the failure just stored is returned.
      continue;
    }
    // Reads held back for the echo are asked for once the hold ends.
    changed_.expires_at(readsHeld() ? std::min(deadline, *readsHeldUntil_) : deadline);
    // Why the wait ended does not matter: after expiry or a wake, the loop checks everything
    // again.
    co_await changed_.async_wait(asTuple);
  }
}

// Sends one request and waits for the reply with its id. `encode` receives the id because ids are
// handed out only here on the strand.
awaitable<result<sftp::reply>> sftpChannel::callOnStrand(std::function<std::string(std::uint32_t)> encode) {
  if (failure_) co_return *failure_;
  const std::uint32_t id = nextId();
  send(encode(id), {}, id, {purpose::call, 0, 0});
  status st = co_await waitUntil([this, id] { return replies_.contains(id); });
  if (!st) co_return st.err();
  auto found = replies_.find(id);
  sftp::reply r = std::move(found->second);
  replies_.erase(found);
  co_return r;
}

awaitable<result<std::string>> sftpChannel::realPath(std::string path) {
  auto self = shared_from_this();
  std::function<std::string(std::uint32_t)> encode = [path = std::move(path)](std::uint32_t id) {
    return sftp::encodePathRequest(sftp::packetType::realpath, id, path);
  };
  auto call = self->callOnStrand(std::move(encode));
  auto got = co_await runOn(strand_, std::move(call));
  if (!got) co_return got.err();
  if (got->type == sftp::packetType::status) co_return statusError(*got);
  // Resolving one path must give exactly one name.
  if (got->type != sftp::packetType::name || got->names.size() != 1) co_return unexpectedReply();
  co_return std::move(got->names.front());
}

// A missing file is a result, an empty optional, and not an error. The stat request follows
// symbolic links, so a link is reported as what it points to.
awaitable<result<std::optional<remoteFileInfo>>> sftpChannel::info(std::string path) {
  auto self = shared_from_this();
  std::function<std::string(std::uint32_t)> encode = [path = std::move(path)](std::uint32_t id) {
    return sftp::encodePathRequest(sftp::packetType::stat, id, path);
  };
  auto call = self->callOnStrand(std::move(encode));
  auto got = co_await runOn(strand_, std::move(call));
  if (!got) co_return got.err();
  if (got->type == sftp::packetType::status) {
    if (got->code == sftp::statusCode::noSuchFile) co_return std::optional<remoteFileInfo>();
    co_return statusError(*got);
  }
  if (got->type != sftp::packetType::attrs) co_return unexpectedReply();
  remoteFileInfo found;
  found.type = got->attrs.isDirectory()     ? remoteFileInfo::kind::directory
               : got->attrs.isRegularFile() ? remoteFileInfo::kind::file
                                            : remoteFileInfo::kind::other;
  // A server may leave the size out; it then reads as 0.
  found.size = got->attrs.size.value_or(0);
  co_return std::optional<remoteFileInfo>(found);
}

// An empty optional means that the server cannot tell: it lacks the extension or answered with
// something other than an extended reply. Errors are left for a failed channel or a reply that
// cannot be decoded.
awaitable<result<std::optional<std::uint64_t>>> sftpChannel::freeSpace(std::string directory) {
  auto self = shared_from_this();
  // The coroutine reads its captures from this lambda object, so the object is a named local that
  // lives until runOn() is done.
  auto body = [self, directory = std::move(directory)]() -> awaitable<result<std::optional<sftp::reply>>> {
    if (!self->version_.hasExtension("statvfs@openssh.com")) co_return std::optional<sftp::reply>();
    auto got = co_await self->callOnStrand([&directory](std::uint32_t id) {
      return sftp::encodeExtended(id, "statvfs@openssh.com", {directory});
    });
    if (!got) co_return got.err();
    co_return std::optional<sftp::reply>(std::move(*got));
  };
  auto got = co_await runOn(strand_, body());
  if (!got) co_return got.err();
  if (!*got || (*got)->type != sftp::packetType::extendedReply) co_return std::optional<std::uint64_t>();
  auto space = sftp::decodeSpace((*got)->data);
  if (!space) co_return space.err();
  co_return std::optional<std::uint64_t>(space->availableBytes());
}

awaitable<status> sftpChannel::openOnStrand(std::string path, std::uint32_t flags) {
  if (!handle_.empty()) co_return error("a file is open already");
  auto got = co_await callOnStrand([&path, flags](std::uint32_t id) { return sftp::encodeOpen(id, path, flags); });
  if (!got) co_return got.err();
  if (got->type == sftp::packetType::status) co_return statusError(*got);
  // An empty handle_ stands for no open file, so an empty handle from the server cannot be
  // accepted.
  if (got->type != sftp::packetType::handle || got->handle.empty()) co_return unexpectedReply();
  handle_ = std::move(got->handle);
  co_return status{};
}

awaitable<status> sftpChannel::create(std::string path) {
  auto self = shared_from_this();
  // With the exclusive flag, a path that already exists is an error and its file is not
  // overwritten.
  co_return co_await runOn(strand_,
                           self->openOnStrand(std::move(path), sftp::openWrite | sftp::openCreate | sftp::openExclusive));
}

// Returns once the whole chunk is queued, not once the server has confirmed it. A chunk of 100000
// bytes becomes three requests of 32768 bytes and one of 1696.
awaitable<status> sftpChannel::writeOnStrand(std::string chunk) {
  if (handle_.empty()) co_return error("no file is open for writing");
  std::size_t at = 0;
  while (at < chunk.size()) {
    status room = co_await waitUntil([this] {
      // A write error also ends the wait, so that the caller learns of it without waiting for
      // room.
      return writeFailure_ || (writesInFlight_ < currentLimits().writesInFlight &&
                               outbound_.size() - outboundStart_ < maxQueuedBytes);
    });
    if (!room) co_return room;
    if (writeFailure_) co_return *writeFailure_;
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(dataChunk, chunk.size() - at));
    const std::uint32_t id = nextId();
    ++writesInFlight_;
    send(sftp::encodeWriteHead(id, handle_, writeOffset_, length), std::string_view(chunk).substr(at, length), id,
         {purpose::write, writeOffset_, length});
    writeOffset_ += length;
    at += length;
  }
  if (writeFailure_) co_return *writeFailure_;
  co_return status{};
}

awaitable<status> sftpChannel::write(std::string chunk) {
  auto self = shared_from_this();
  co_return co_await runOn(strand_, self->writeOnStrand(std::move(chunk)));
}

awaitable<status> sftpChannel::finishWriting() {
  auto self = shared_from_this();
  auto body = [self]() -> awaitable<status> {
    // The replies to all writes must be in before the close, since a late one can still carry an
    // error.
    status all = co_await self->waitUntil([&self] { return self->writesInFlight_ == 0; });
    if (!all) co_return all;
    if (self->writeFailure_) co_return *self->writeFailure_;
    auto got = co_await self->callOnStrand([&self](std::uint32_t id) {
      return sftp::encodeHandleRequest(sftp::packetType::close, id, self->handle_);
    });
    // Cleared whatever the close returned: the handle must not be used again after a close
    // request.
    self->handle_.clear();
    if (!got) co_return got.err();
    if (got->type != sftp::packetType::status) co_return unexpectedReply();
    if (got->code != sftp::statusCode::ok) co_return statusError(*got);
    co_return status{};
  };
  co_return co_await runOn(strand_, body());
}

awaitable<status> sftpChannel::openForReading(std::string path, std::uint64_t size) {
  auto self = shared_from_this();
  status opened = co_await runOn(strand_, self->openOnStrand(std::move(path), sftp::openRead));
  if (!opened) co_return opened;
  auto setUp = [self, size]() -> awaitable<status> {
    // Set on the strand, because step() reads these fields there. On a new channel readSize_ is 0
    // until now, so no read goes out between the open and this point.
    self->readSize_ = size;
    self->requestedTo_ = 0;
    self->deliveredTo_ = 0;
    co_return status{};
  };
  co_return co_await runOn(strand_, setUp());
}

// Returns whatever is ready in order, in pieces of no fixed size. An empty string means that the
// expected size has been delivered.
awaitable<result<std::string>> sftpChannel::readOnStrand() {
  if (handle_.empty()) co_return error("no file is open for reading");
  for (;;) {
    if (readFailure_) co_return *readFailure_;
    if (failure_) co_return *failure_;
    if (!ready_.empty()) {
      std::string data = std::move(ready_);
      // A moved-from string has no guaranteed content, and ready_ must be empty for the offsets to
      // add up.
      ready_ = std::string();
      readyPieces_ = 0;
      deliveredTo_ += data.size();
      // Taking the data freed places, so the next reads go out while the caller is still busy with
      // this piece.
      requestReads();
      co_return data;
    }
    if (deliveredTo_ >= readSize_) co_return std::string();
    // Reached only after the data before the end was handed out: with 100000 bytes expected and
    // the end seen at 65536, the first 65536 bytes are delivered and then this error.
    if (endSeenAt_ && *endSeenAt_ <= deliveredTo_) co_return error("the file got shorter while it was read");
    requestReads();
    status st = co_await waitUntil([this] {
      // Each wake asks for what a hold for the echo kept back.
      requestReads();
      return readFailure_ || !ready_.empty() || (endSeenAt_ && *endSeenAt_ <= deliveredTo_);
    });
    if (!st) co_return st.err();
  }
}

awaitable<result<std::string>> sftpChannel::read() {
  auto self = shared_from_this();
  co_return co_await runOn(strand_, self->readOnStrand());
}

awaitable<status> sftpChannel::rename(std::string from, std::string to, bool replace) {
  auto self = shared_from_this();
  auto body = [self, from = std::move(from), to = std::move(to), replace]() -> awaitable<status> {
    std::function<std::string(std::uint32_t)> encode;
    // The extension replaces an existing target in one step. Without `replace` the plain rename is
    // used even where the extension exists.
    if (replace && self->version_.hasExtension("posix-rename@openssh.com")) {
      encode = [&](std::uint32_t id) { return sftp::encodeExtended(id, "posix-rename@openssh.com", {from, to}); };
    } else {
      if (replace) {
        // Without an atomic replace: the old file goes first. A file that was not there
        // is no failure.
        auto removed = co_await self->callOnStrand(
            [&](std::uint32_t id) { return sftp::encodePathRequest(sftp::packetType::remove, id, to); });
        if (!removed) co_return removed.err();
        if (removed->type == sftp::packetType::status && removed->code != sftp::statusCode::ok &&
            removed->code != sftp::statusCode::noSuchFile) {
          co_return statusError(*removed);
        }
      }
      encode = [&](std::uint32_t id) { return sftp::encodeRename(id, from, to); };
    }
    auto got = co_await self->callOnStrand(std::move(encode));
    if (!got) co_return got.err();
    if (got->type != sftp::packetType::status) co_return unexpectedReply();
    if (got->code != sftp::statusCode::ok) co_return statusError(*got);
    co_return status{};
  };
  co_return co_await runOn(strand_, body());
}

// A missing file is an error here, unlike in the removal that rename() does before replacing.
awaitable<status> sftpChannel::remove(std::string path) {
  auto self = shared_from_this();
  std::function<std::string(std::uint32_t)> encode = [path = std::move(path)](std::uint32_t id) {
    return sftp::encodePathRequest(sftp::packetType::remove, id, path);
  };
  auto call = self->callOnStrand(std::move(encode));
  auto got = co_await runOn(strand_, std::move(call));
  if (!got) co_return got.err();
  if (got->type != sftp::packetType::status) co_return unexpectedReply();
  if (got->code != sftp::statusCode::ok) co_return statusError(*got);
  co_return status{};
}

}  // namespace tesslin
