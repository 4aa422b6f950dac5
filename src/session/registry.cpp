#include "session/registry.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vector>

#include "base/text.h"
#include "session/detail/registry.h"

namespace tesslin {

namespace {

constexpr std::string_view replacedNotice = "\r\n[velmora] terminal replaced by a new connection\r\n";

bool isIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

}  // namespace

std::string normalizeTerminalSessionID(std::string_view id) {
  std::string_view trimmed = trimSpace(id);
  if (trimmed.size() < 8 || trimmed.size() > 128) return {};
  for (char c : trimmed) {
    if (!isIdCharacter(c)) return {};
  }
  return std::string(trimmed);
}

std::string terminalSessionKey(std::string_view owner, std::string_view id) {
  std::string key;
  key.reserve(owner.size() + 1 + id.size());
  key.append(owner);
  key.push_back('\0');
  key.append(id);
  return key;
}

terminalSessionRegistry::terminalSessionRegistry(sessionTimings timings, sessionClock clock, scheduler schedule)
    : timings_(timings),
      clock_(std::move(clock)),
      schedule_(std::move(schedule)) {}

void terminalSessionRegistry::setRemovalObserver(removalObserver observer) {
  std::lock_guard lock(mu_);
  removed_ = std::move(observer);
}

std::shared_ptr<terminalSessionRegistry> terminalSessionRegistry::create(boost::asio::any_io_executor executor,
                                                                         sessionTimings timings) {
  auto schedule = [executor](std::chrono::steady_clock::duration delay, std::function<void()> task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
    timer->async_wait([timer, task = std::move(task)](boost::system::error_code) { task(); });
  };
  return create(timings, [] { return std::chrono::steady_clock::now(); }, std::move(schedule));
}

std::shared_ptr<terminalSessionRegistry> terminalSessionRegistry::create(sessionTimings timings,
                                                                         sessionClock clock, scheduler schedule) {
  return std::make_shared<terminalSessionRegistry>(timings, std::move(clock), std::move(schedule));
}

std::shared_ptr<terminalSession> terminalSessionRegistry::getTerminalSession(std::string_view owner,
                                                                             std::string_view id) {
  std::string normalized = normalizeTerminalSessionID(id);
  if (owner.empty() || normalized.empty()) return nullptr;
  std::shared_ptr<terminalSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(terminalSessionKey(owner, normalized));
    if (it == sessions_.end()) return nullptr;
    session = it->second;
  }
  if (session->closed()) return nullptr;
  return session;
}

bool terminalSessionRegistry::hasTerminalSession(std::string_view owner,
                                                 const std::function<bool(std::string_view id)>& matches) {
  if (owner.empty()) return false;
  // Keys are owner, NUL, id: the owner's sessions are one run of the ordered map.
  const std::string prefix = terminalSessionKey(owner, "");
  std::lock_guard lock(mu_);
  for (auto it = sessions_.lower_bound(prefix); it != sessions_.end() && it->first.starts_with(prefix); ++it) {
    if (!it->second->closed() && matches(std::string_view(it->first).substr(prefix.size()))) return true;
  }
  return false;
}

void terminalSessionRegistry::registerTerminalSession(const std::shared_ptr<terminalSession>& session) {
  if (!session || session->owner().empty() || session->id().empty()) return;
  std::unique_lock lock(mu_);
  if (closingNotice_) {
    std::string notice = *closingNotice_;
    lock.unlock();
    session->closeWithMessage(notice, "service stopping");
    return;
  }
  auto& entry = sessions_[terminalSessionKey(session->owner(), session->id())];
  if (entry && entry != session) {
    // Its close sequence takes this lock to leave the registry, so it runs elsewhere;
    // by then the key names the new session and that removal leaves it in place.
    schedule_(std::chrono::steady_clock::duration::zero(),
              [replaced = entry] { replaced->closeWithMessage(replacedNotice, "replaced"); });
  }
  entry = session;
}

void terminalSessionRegistry::removeTerminalSession(const terminalSession* session) {
  if (session == nullptr || session->owner().empty() || session->id().empty()) return;
  bool nowEmpty = false;
  removalObserver removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(terminalSessionKey(session->owner(), session->id()));
    if (it == sessions_.end() || it->second.get() != session) return;
    sessions_.erase(it);
    nowEmpty = sessions_.empty();
    removed = removed_;
  }
  if (removed) removed(nowEmpty);
}

std::size_t terminalSessionRegistry::size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t terminalSessionRegistry::closeAllTerminalSessions(std::string_view notice) {
  std::vector<std::shared_ptr<terminalSession>> open;
  {
    std::lock_guard lock(mu_);
    closingNotice_ = std::string(notice);
    for (const auto& entry : sessions_) open.push_back(entry.second);
  }
  // Each close takes this lock to leave the registry.
  for (const auto& session : open) session->closeWithMessage(notice, "service stopping");
  return open.size();
}

void terminalSessionRegistry::cleanupIdleTerminalSessions() {
  const auto now = clock_();
  std::vector<std::shared_ptr<terminalSession>> picked;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, session] : sessions_) {
      if (session->idleAt(now, timings_)) picked.push_back(session);
    }
  }
  for (const auto& session : picked) session->closeWithMessage("", "idle");
}

void terminalSessionRegistry::startReaperTimer() {
  {
    std::lock_guard lock(mu_);
    reaperDue_.push_back(clock_() + timings_.detachedSessionTimeout);
    if (reaperArmed_) return;
    reaperArmed_ = true;
  }
  schedule_(timings_.detachedSessionTimeout, [weak = weak_from_this()] {
    if (auto registry = weak.lock()) registry->runDueReapers();
  });
}

void terminalSessionRegistry::runDueReapers() {
  std::optional<std::chrono::steady_clock::duration> next;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    while (!reaperDue_.empty() && reaperDue_.front() <= now) reaperDue_.pop_front();
    if (reaperDue_.empty()) {
      reaperArmed_ = false;
    } else {
      next = reaperDue_.front() - now;
    }
  }
  cleanupIdleTerminalSessions();
  if (next) {
    schedule_(*next, [weak = weak_from_this()] {
      if (auto registry = weak.lock()) registry->runDueReapers();
    });
  }
}

const std::shared_ptr<terminalSessionRegistry>& processTerminalSessions() {
  // A thread of its own for the timers and closing tasks: on the blocking pool they
  // would wait behind host-key checks (which may wait for another process's lock on the
  // store), and a slow memory release would hold those checks up in turn.
  static boost::asio::thread_pool tasks(1);
  static const std::shared_ptr<terminalSessionRegistry> registry =
      terminalSessionRegistry::create(tasks.get_executor());
  return registry;
}

}  // namespace tesslin
