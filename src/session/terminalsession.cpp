#include "session/terminalsession.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/audit.h"
#include "base/metrics.h"
#include "base/text.h"
#include "session/detail/terminalsession.h"
#include "session/registry.h"

namespace tesslin {

namespace {

// The leading line end puts the notice on its own line even when the output stopped in mid-line.
constexpr std::string_view streamClosedNotice = "\r\n[velmora] remote stream closed\r\n";

// A plain cast would wrap: 4294967297 columns would turn into 1 instead of INT_MAX.
int clampToInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

std::string sanitizeReason(const std::optional<error>& e) {
  if (!e) return "unknown error";
  // The text may come from the other end (an SSH server's disconnect reason, say) and is
  // written into the page's terminal: no control sequence of its own may reach it.
  std::string text = escapeControlCharacters(trimSpace(e->message()));
  if (text.size() > maxReasonBytes) text.resize(maxReasonBytes);
  if (text.empty()) return "unknown error";
  return text;
}

// Returns how many bytes at the end, 0 to 3, begin a character that later bytes could still
// complete. For a text ending in E2 82, the first step skips 82, the second finds E2, which needs
// three bytes, and the result is 2.
std::size_t incompleteUtf8Tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    unsigned char lead = static_cast<unsigned char>(s[n - k]);
    if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      // E0 and F0 exclude overlong forms, ED excludes surrogates and F4 excludes values above
      // U+10FFFF. A tail such as E0 80 can never become valid, so it is not held back.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;  // ASCII or a byte that never starts a character
    }
    if (need <= k) return 0;  // complete (or broken) already
    for (std::size_t i = 1; i < k; ++i) {
      unsigned char c = static_cast<unsigned char>(s[n - k + i]);
      if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return k;
  }
  // The last three bytes are all continuation bytes, or the text is shorter and holds nothing
  // else. No further byte could complete a character here.
  return 0;
}

subscriberQueue::subscriberQueue(std::shared_ptr<wakeSignal> wake, std::function<void()> onRoom)
    : wake_(std::move(wake)), onRoom_(std::move(onRoom)) {}

bool subscriberQueue::tryPut(outputChunk chunk) {
  {
    std::lock_guard lock(mu_);
    if (count_ == subscriberQueueSize) return false;
    const std::size_t size = chunk ? chunk->size() : 0;
    if (count_ > 0 && bytes_ + size > subscriberQueueBytes) return false;
    if (count_ == ring_.size()) {
      // Full at its present size: laid out again, oldest first, twice as large.
      std::vector<outputChunk> grown;
      grown.reserve(std::min(subscriberQueueSize, std::max<std::size_t>(4, ring_.size() * 2)));
      for (std::size_t i = 0; i < count_; ++i) grown.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
      grown.resize(grown.capacity());
      ring_ = std::move(grown);
      head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(chunk);
    ++count_;
    bytes_ += size;
  }
  if (wake_) wake_->notify();
  return true;
}

outputChunk subscriberQueue::tryTake() {
  outputChunk chunk;
  bool roomAgain = false;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return nullptr;
    const bool wasBackedUp = backedUpLocked();
    chunk = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    bytes_ -= chunk ? chunk->size() : 0;
    // True only for the take that crosses the mark, such as from 192 small chunks to 191; the next
    // take, to 190, does not call again.
    roomAgain = wasBackedUp && !backedUpLocked();
  }
  // Runs after the lock is released, so the callback may ask this queue whether it is backed up
  // without deadlocking.
  if (roomAgain && onRoom_) onRoom_();
  return chunk;
}

bool subscriberQueue::backedUp() {
  std::lock_guard lock(mu_);
  return backedUpLocked();
}

replayBuffer::~replayBuffer() {
  if (ring_ != nullptr) ::munmap(ring_, maxReplayBytes);
}

void replayBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (ring_ == nullptr) {
    void* mapped = ::mmap(nullptr, maxReplayBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // ring_ is still null here, so a later append tries the mapping again.
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    ring_ = static_cast<char*>(mapped);
  }
  constexpr std::size_t cap = maxReplayBytes;
  // Only the last cap bytes can survive. Handling this case apart lets the code below assume that
  // a write wraps at most once.
  if (bytes.size() >= cap) {
    std::memcpy(ring_, bytes.data() + bytes.size() - cap, cap);
    start_ = 0;
    size_ = cap;
    return;
  }
  std::size_t end = (start_ + size_) % cap;
  std::size_t first = std::min(bytes.size(), cap - end);
  std::memcpy(ring_ + end, bytes.data(), first);
  std::memcpy(ring_, bytes.data() + first, bytes.size() - first);
  std::size_t total = size_ + bytes.size();
  if (total > cap) {
    // Moves the start past the overwritten bytes. With start_ 0, size_ 131000 and 100 new bytes,
    // 72 go to the end of the ring and 28 to its front; total is 131100, so the oldest byte is now
    // at 28.
    start_ = (start_ + total - cap) % cap;
    size_ = cap;
  } else {
    size_ = total;
  }
}

std::string replayBuffer::copy() const {
  std::string out;
  if (size_ == 0) return out;
  out.resize(size_);
  std::size_t first = std::min(size_, maxReplayBytes - start_);
  std::memcpy(out.data(), ring_ + start_, first);
  std::memcpy(out.data() + first, ring_, size_ - first);
  return out;
}

// Members initialize in declaration order, so clock_ is ready when createdAt_ reads it. Inactivity
// counts from creation until the first input. The registry is held weakly because it owns its
// sessions.
terminalSession::terminalSession(std::string owner, std::string id, std::shared_ptr<remoteShell> shell,
                                 std::weak_ptr<terminalSessionRegistry> registry, sessionTimings timings,
                                 sessionClock clock)
    : owner_(std::move(owner)),
      id_(std::move(id)),
      shell_(std::move(shell)),
      registry_(std::move(registry)),
      timings_(timings),
      clock_(std::move(clock)),
      createdAt_(clock_()),
      lastInput_(createdAt_) {}

std::shared_ptr<terminalSession> newTerminalSession(std::string owner, std::string id,
                                                    std::shared_ptr<remoteShell> shell,
                                                    const std::shared_ptr<terminalSessionRegistry>& registry) {
  auto session = std::make_shared<terminalSession>(std::move(owner), std::move(id), shell, registry,
                                                   registry->timings(), registry->clock());
  // The shell keeps the session until it reports the end or is closed.
  bump(metrics().sessionsStarted);
  // Must follow make_shared, because the shell takes shared ownership of the session. Without a
  // shell the session still exists, but input to it fails.
  if (shell) shell->start(session);
  return session;
}

void terminalSession::addOutput(std::string_view text) {
  if (text.empty()) return;
  std::vector<std::shared_ptr<subscriberQueue>> queues;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    replay_.append(text);
    // Taken under the same lock as the replay append. The copies keep the queues alive while they
    // are filled unlocked, even if a subscriber leaves meanwhile.
    queues.assign(subs_.begin(), subs_.end());
  }
  if (queues.empty()) return;
  // Encoded once; every subscriber shares the same bytes.
  auto chunk = std::make_shared<const std::string>(encodeOutputMessage(text));
  for (const auto& queue : queues) {
    if (!queue->tryPut(chunk)) bump(metrics().droppedChunks);
  }
}

terminalSession::subscription terminalSession::subscribe(std::shared_ptr<wakeSignal> wake,
                                                         std::size_t maxSubscribers) {
  // The shell, not the session: the queue may outlive the session's other owners.
  std::function<void()> onRoom;
  if (shell_) onRoom = [shell = std::weak_ptr<remoteShell>(shell_)] {
    if (auto s = shell.lock()) s->resumeOutput();
  };
  auto queue = std::make_shared<subscriberQueue>(std::move(wake), std::move(onRoom));
  std::lock_guard lock(mu_);
  if (closed_) return {};
  if (maxSubscribers != 0 && subs_.size() >= maxSubscribers) return {.outcome = subscribeOutcome::full};
  subs_.insert(queue);
  return {queue, replay_.copy(), subscribeOutcome::subscribed};
}

void terminalSession::unsubscribe(const std::shared_ptr<subscriberQueue>& queue) {
  std::size_t remaining = 0;
  {
    std::lock_guard lock(mu_);
    if (queue) subs_.erase(queue);
    remaining = subs_.size();
    // Recorded before the reaper timer starts, so that a full detachedSessionTimeout has passed
    // when that run comes. A null or unknown queue also renews the time.
    lastDetach_ = clock_();
  }
  if (remaining == 0) {
    if (auto registry = registry_.lock()) registry->startReaperTimer();
  }
}

boost::asio::awaitable<status> terminalSession::writeInput(std::string text) {
  if (text.empty()) co_return status{};
  std::shared_ptr<remoteShell> shell;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return error("terminal session closed");
    // Set before the write, so an attempt that fails or waits long still counts as activity.
    lastInput_ = clock_();
    shell = shell_;
  }
  if (!shell) co_return error("terminal input unavailable");
  // Read before the text is moved away. The counters grow only when the whole write succeeds.
  const std::uint64_t size = text.size();
  status written = co_await shell->writeInput(std::move(text));
  if (written) {
    bytesIn_.fetch_add(size, std::memory_order_relaxed);
    bump(metrics().bytesToShell, size);
  }
  co_return written;
}

boost::asio::awaitable<result<std::shared_ptr<remoteFiles>>> terminalSession::openFiles() {
  std::shared_ptr<remoteShell> shell;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return error("terminal session closed");
    shell = shell_;
  }
  if (!shell) co_return error("file transfer is not available");
  co_return co_await shell->openFiles();
}

void terminalSession::noteTransferActivity() {
  std::lock_guard lock(mu_);
  if (!closed_) lastInput_ = clock_();
}

void terminalSession::resize(std::int64_t cols, std::int64_t rows) {
  if (cols < 1) cols = 80;
  if (rows < 1) rows = 24;
  if (shell_) shell_->windowChange(clampToInt(cols), clampToInt(rows));
}

void terminalSession::closeWithMessage(std::string_view text, std::string_view reason) {
  // Must come before the close sequence, since addOutput drops everything once closed_ is set.
  if (!trimSpace(text).empty()) addOutput(text);
  std::call_once(closeOnce_, [&] {
    // The notice without its line ends and prefix names the end well enough.
    std::string_view named = trimSpace(text);
    // The prefix is 10 bytes long: "[velmora] ssh session ended" is audited as "ssh session
    // ended".
    if (named.starts_with("[velmora] ")) named.remove_prefix(10);
    runCloseSequence(!reason.empty() ? reason : !named.empty() ? named : std::string_view("closed"));
  });
}

// closed_ is set first, so new output, input and subscribers are refused while the rest runs. The
// caller must hold a reference to the session, because leaving the registry gives up the
// registry's own. done_ fires last, so its waiters find the session unregistered and its audit
// line written.
void terminalSession::runCloseSequence(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // The shell closes standard input, then the channel, then the connection.
  if (shell_) shell_->close();
  if (auto registry = registry_.lock()) registry->removeTerminalSession(this);
  const double seconds = std::chrono::duration<double>(clock_() - createdAt_).count();
  logAudit("session-end", {{"user", owner_},
                           {"session", id_},
                           {"duration_s", seconds},
                           {"bytes_in", static_cast<std::int64_t>(bytesIn_.load(std::memory_order_relaxed))},
                           {"bytes_out", static_cast<std::int64_t>(bytesOut_.load(std::memory_order_relaxed))},
                           {"reason", reason}});
  done_.fire();
}

bool terminalSession::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::chrono::steady_clock::time_point terminalSession::lastInput() const {
  std::lock_guard lock(mu_);
  return lastInput_;
}

bool terminalSession::idleAt(std::chrono::steady_clock::time_point now, const sessionTimings& timings) const {
  std::lock_guard lock(mu_);
  // A session that never had a detach has no lastDetach_ and can only end by inactivity. That
  // second rule ignores viewers: watching output without typing does not keep a session open.
  bool detached = subs_.empty() && lastDetach_ && now - *lastDetach_ >= timings.detachedSessionTimeout;
  bool idle = now - lastInput_ >= timings.inactivityTimeout;
  return !closed_ && (detached || idle);
}

void terminalSession::onOutput(std::string_view chunk) {
  bytesOut_.fetch_add(chunk.size(), std::memory_order_relaxed);
  bump(metrics().bytesFromShell, chunk.size());
  // A character cut by the read is held back and sent whole with the next chunk, so
  // that a live browser does not show it as replacement characters.
  if (heldOutput_.empty()) {
    std::size_t hold = incompleteUtf8Tail(chunk);
    addOutput(chunk.substr(0, chunk.size() - hold));
    heldOutput_.assign(chunk.substr(chunk.size() - hold));
    return;
  }
  std::string joined = std::move(heldOutput_);
  joined.append(chunk);
  std::size_t hold = incompleteUtf8Tail(joined);
  // The tail is copied out before joined is cut. If one read ends in E2 82 and the next is AC, the
  // joined E2 82 AC is complete, nothing is held and all three bytes go out together.
  heldOutput_.assign(std::string_view(joined).substr(joined.size() - hold));
  joined.resize(joined.size() - hold);
  addOutput(joined);
}

bool terminalSession::outputBackedUp() {
  std::lock_guard lock(mu_);
  // Without subscribers the shell keeps reading, so the replay stays current. One subscriber with
  // room is enough to keep it reading, and slower ones then lose chunks.
  if (closed_ || subs_.empty()) return false;
  for (const auto& queue : subs_) {
    if (!queue->backedUp()) return false;
  }
  return true;
}

// Sends a cut character as it is, because no later chunk will complete it and a notice must not
// land in front of it.
void terminalSession::flushHeldOutput() {
  if (heldOutput_.empty()) return;
  std::string held = std::move(heldOutput_);
  heldOutput_.clear();
  addOutput(held);
}

void terminalSession::onStreamError() {
  flushHeldOutput();
  addOutput(streamClosedNotice);
}

void terminalSession::onShellEnd(std::optional<error> end) {
  flushHeldOutput();
  if (end) {
    // With no separate reason given, this text also names the end in the audit line, for example
    // "ssh session ended: Process exited with status 2".
    closeWithMessage("\r\n[velmora] ssh session ended: " + sanitizeReason(end) + "\r\n");
  } else {
    closeWithMessage("\r\n[velmora] ssh session ended\r\n");
  }
}

}  // namespace tesslin
