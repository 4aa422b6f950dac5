#include "session/limits.h"

#include <algorithm>

namespace tesslin {

namespace {

constexpr auto minute = std::chrono::minutes(1);

// A limit of 0 means none.
bool reached(std::size_t count, std::size_t limit) { return limit != 0 && count >= limit; }

error errTooManyAttempts() { return error("too many connection attempts, try again in a minute"); }

}  // namespace

std::shared_ptr<usageLimits> usageLimits::create(usageLimitSettings settings, clock now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<usageLimits>(settings, std::move(now));
}

usageLimits::usageLimits(usageLimitSettings settings, clock now) : settings_(settings), now_(std::move(now)) {}

result<usageLimits::ticket> usageLimits::holdSession(const std::string& owner) { return hold(owner, held::session); }

result<usageLimits::ticket> usageLimits::holdDial(const std::string& owner) { return hold(owner, held::dial); }

result<usageLimits::ticket> usageLimits::holdWebSocket(const std::string& owner) {
  return hold(owner, held::webSocket);
}

result<usageLimits::ticket> usageLimits::holdTransfer(const std::string& owner) { return hold(owner, held::transfer); }

result<usageLimits::ticket> usageLimits::hold(const std::string& owner, held kind) {
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(owner);
    const counts mine = it == held_.end() ? counts{} : it->second;
    switch (kind) {
      case held::session:
        if (reached(mine.sessions, settings_.SessionsPerUser) || reached(total_.sessions, settings_.Sessions)) {
          return error("too many terminal sessions");
        }
        break;
      case held::dial:
        if (reached(mine.dials, settings_.DialsPerUser) || reached(total_.dials, settings_.Dials)) {
          return error("too many connection attempts in progress");
        }
        break;
      case held::webSocket:
        // The total is the connection table's own cap.
        if (reached(mine.webSockets, settings_.WebSocketsPerUser)) return error("too many terminal connections");
        break;
      case held::transfer:
        if (reached(mine.transfers, settings_.TransfersPerUser)) {
          return error("too many file transfers at once for this user");
        }
        if (reached(total_.transfers, settings_.Transfers)) {
          return error("too many file transfers at once on this service");
        }
        break;
    }
    if (it == held_.end()) it = held_.emplace(owner, counts{}).first;
    ++it->second.of(kind);
    ++total_.of(kind);
  }
  return ticket(std::make_shared<const slot>(weak_from_this(), owner, kind));
}

void usageLimits::release(const std::string& owner, held kind) {
  std::lock_guard lock(mu_);
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  std::size_t& count = it->second.of(kind);
  if (count > 0) --count;
  std::size_t& total = total_.of(kind);
  if (total > 0) --total;
  if (it->second.empty()) held_.erase(it);
}

bool usageLimits::takeToken(bucket& b, std::size_t perMinute, std::chrono::steady_clock::time_point now) {
  const double capacity = static_cast<double>(perMinute);
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  b.tokens = std::min(capacity, b.tokens + elapsed * capacity / std::chrono::duration<double>(minute).count());
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool usageLimits::takeToken(bucketTable& table, const std::string& owner, std::size_t perMinute,
                            std::chrono::steady_clock::time_point now) {
  if (perMinute == 0) return true;
  // Buckets that have filled up again say nothing a new bucket would not: drop them, so
  // that users who came and went leave nothing behind.
  if (table.size() >= 64) {
    std::erase_if(table, [&](const auto& entry) { return now - entry.second.at >= minute; });
  }
  auto it = table.find(owner);
  if (it == table.end()) it = table.emplace(owner, bucket{static_cast<double>(perMinute), now}).first;
  return takeToken(it->second, perMinute, now);
}

status usageLimits::takeProbe(const std::string& owner) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (!takeToken(probes_, owner, settings_.ProbesPerMinutePerUser, now)) return errTooManyAttempts();
  if (settings_.ProbesPerMinute == 0) return {};
  if (!allProbesStarted_) {
    allProbes_ = bucket{static_cast<double>(settings_.ProbesPerMinute), now};
    allProbesStarted_ = true;
  }
  if (!takeToken(allProbes_, settings_.ProbesPerMinute, now)) {
    // The refusal is not the user's doing: their own allowance gets its token back.
    if (auto mine = probes_.find(owner); mine != probes_.end()) {
      mine->second.tokens =
          std::min(mine->second.tokens + 1, static_cast<double>(settings_.ProbesPerMinutePerUser));
    }
    return errTooManyAttempts();
  }
  return {};
}

status usageLimits::takeConnect(const std::string& owner) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (!takeToken(connects_, owner, settings_.ConnectsPerMinutePerUser, now)) return errTooManyAttempts();
  return {};
}

const std::shared_ptr<usageLimits>& processUsageLimits(const usageLimitSettings& settings) {
  static const std::shared_ptr<usageLimits> limits = usageLimits::create(settings);
  return limits;
}

}  // namespace tesslin
