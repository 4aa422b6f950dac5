#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesslin {

// What users may hold and start (TESSLIN_MAX_* and TESSLIN_*_PER_MINUTE*). The defaults
// lie far above what a person at the panel does; 0 means no limit.
struct usageLimitSettings {
  std::size_t SessionsPerUser = 32;           // live terminal sessions of one user
  std::size_t Sessions = 1000;                // live terminal sessions of everybody
  std::size_t DialsPerUser = 8;               // probes and SSH openings in progress, one user
  std::size_t Dials = 256;                    // the same, everybody
  std::size_t ProbesPerMinutePerUser = 60;    // reachability probes of one user per minute
  std::size_t ProbesPerMinute = 1200;         // the same, everybody
  std::size_t ConnectsPerMinutePerUser = 20;  // SSH openings of one user per minute
  std::size_t WebSocketsPerUser = 32;         // open WebSockets of one user
  std::size_t AttachmentsPerSession = 8;      // browsers attached to one session at once
  std::size_t TransfersPerUser = 4;           // file transfers of one user at once
  std::size_t Transfers = 64;                 // file transfers of everybody at once
  std::uint64_t MaxTransferBytes = 10ull << 30;  // the size of one file transferred
};

// What one user, and everybody together, may hold and start: live sessions and dials in
// progress are counted, probes and SSH openings are rate-limited per minute. Thread-safe.
//
// Rates use a bucket per user that holds a minute's worth and refills evenly over the
// minute; a user whose bucket is full again is forgotten, so the table stays as small
// as the set of users active in the last minute.
class usageLimits : public std::enable_shared_from_this<usageLimits> {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;

  // A held slot (a live session, a dial in progress); it is given back when the last
  // copy is dropped.
  class slot;
  using ticket = std::shared_ptr<const slot>;

  static std::shared_ptr<usageLimits> create(usageLimitSettings settings, clock now = nullptr);

  // A session slot for `owner`, or "too many terminal sessions".
  result<ticket> holdSession(const std::string& owner);
  // A slot for one probe or SSH opening in progress, or "too many connection attempts in
  // progress".
  result<ticket> holdDial(const std::string& owner);
  // A slot for one open WebSocket of `owner`, or "too many terminal connections".
  result<ticket> holdWebSocket(const std::string& owner);
  // A slot for one file transfer, or "too many file transfers at once for this user" /
  // "too many file transfers at once on this service".
  result<ticket> holdTransfer(const std::string& owner);
  // One probe of the per-minute allowance, or "too many connection attempts, try again
  // in a minute".
  status takeProbe(const std::string& owner);
  // One SSH opening of the per-minute allowance, with the same refusal.
  status takeConnect(const std::string& owner);

  const usageLimitSettings& settings() const { return settings_; }

  usageLimits(usageLimitSettings settings, clock now);

 private:
  enum class held { session, dial, webSocket, transfer };
  struct counts {
    std::size_t sessions = 0;
    std::size_t dials = 0;
    std::size_t webSockets = 0;
    std::size_t transfers = 0;
    std::size_t& of(held kind) {
      switch (kind) {
        case held::session: return sessions;
        case held::dial: return dials;
        case held::webSocket: return webSockets;
        case held::transfer: break;
      }
      return transfers;
    }
    bool empty() const { return sessions == 0 && dials == 0 && webSockets == 0 && transfers == 0; }
  };
  struct bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  using bucketTable = std::map<std::string, bucket, std::less<>>;

  result<ticket> hold(const std::string& owner, held kind);
  void release(const std::string& owner, held kind);
  bool takeToken(bucketTable& table, const std::string& owner, std::size_t perMinute,
                 std::chrono::steady_clock::time_point now);
  bool takeToken(bucket& b, std::size_t perMinute, std::chrono::steady_clock::time_point now);

  const usageLimitSettings settings_;
  const clock now_;

  std::mutex mu_;
  std::map<std::string, counts, std::less<>> held_;
  counts total_;
  bucketTable probes_;
  bucketTable connects_;
  bucket allProbes_;
  bool allProbesStarted_ = false;
};

class usageLimits::slot {
 public:
  slot(std::weak_ptr<usageLimits> limits, std::string owner, held kind)
      : limits_(std::move(limits)), owner_(std::move(owner)), kind_(kind) {}
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;
  ~slot() {
    if (auto limits = limits_.lock()) limits->release(owner_, kind_);
  }

 private:
  std::weak_ptr<usageLimits> limits_;
  std::string owner_;
  held kind_;
};

// The limits of the process, made with `settings` on first use; later calls return the
// same object.
const std::shared_ptr<usageLimits>& processUsageLimits(const usageLimitSettings& settings);

}  // namespace tesslin
