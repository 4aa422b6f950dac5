#pragma once
// The service's counters and gauges, read by the /metrics listener. Every figure is a
// relaxed atomic: incrementing one costs one atomic add and takes no lock, so the
// output path and the handlers count as they go.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesslin {

using metricCounter = std::atomic<std::uint64_t>;
using metricGauge = std::atomic<std::int64_t>;

// How an SSH dial (the TCP connection to a target) ended.
enum class dialOutcome : std::size_t { connected, refused, failed, timeout, count };
// How a login attempt (an SSH opening with the user's password) ended.
enum class loginOutcome : std::size_t { ok, authFailed, hostKeyRefused, unreachable, timeout, failed, count };
// How a host-key check ended.
enum class hostKeyOutcome : std::size_t { matched, pinned, mismatch, divergence, tooLong, storeUnavailable, count };
// How a file transfer ended.
enum class transferOutcome : std::size_t { ok, cancelled, failed, count };
// Requests or messages refused because they went over a limit.
enum class limitKind : std::size_t { wsMessageSize, headerSize, bodySize, count };

template <class Enum>
using perOutcome = std::array<metricCounter, static_cast<std::size_t>(Enum::count)>;

struct serviceMetrics {
  metricGauge websocketsOpen{0};
  metricCounter websocketsTotal{0};
  metricGauge attachedBrowsers{0};
  metricGauge browsersBehind{0};      // WebSockets whose output waits for the browser's pongs
  metricCounter sessionsStarted{0};
  metricGauge sshConnectionsOpen{0};
  perOutcome<dialOutcome> sshDials{};
  perOutcome<loginOutcome> logins{};
  perOutcome<hostKeyOutcome> hostKeyChecks{};
  metricCounter bytesToShell{0};      // input written to remote shells
  metricCounter bytesFromShell{0};    // output read from remote shells
  metricCounter droppedChunks{0};     // output chunks a full subscriber queue missed
  perOutcome<limitKind> limitRefusals{};
  perOutcome<transferOutcome> uploads{};
  perOutcome<transferOutcome> downloads{};
  metricCounter bytesUploaded{0};     // file bytes written to remote files
  metricCounter bytesDownloaded{0};   // file bytes sent to browsers
  metricGauge transfersActive{0};

  // Adds one to the counter of `outcome`.
  template <class Enum>
  static void count(perOutcome<Enum>& counters, Enum outcome) {
    counters[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  }
};

// The process's figures. Any thread.
serviceMetrics& metrics();

// Adds one to a counter or gauge; relaxed, any thread.
inline void bump(metricCounter& counter, std::uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

// Holds a gauge one higher for its own life.
class gaugeHold {
 public:
  explicit gaugeHold(metricGauge& gauge) : gauge_(gauge) { gauge_.fetch_add(1, std::memory_order_relaxed); }
  ~gaugeHold() { gauge_.fetch_sub(1, std::memory_order_relaxed); }
  gaugeHold(const gaugeHold&) = delete;
  gaugeHold& operator=(const gaugeHold&) = delete;

 private:
  metricGauge& gauge_;
};

// The label value ("ok", "auth_failed", ...) of each outcome, as /metrics and the audit
// lines write it.
std::string_view outcomeName(dialOutcome outcome);
std::string_view outcomeName(loginOutcome outcome);
std::string_view outcomeName(hostKeyOutcome outcome);
std::string_view outcomeName(limitKind kind);
std::string_view outcomeName(transferOutcome outcome);

// Figures the caller adds to the scrape: live sessions come from the registry, which
// this layer does not know.
struct metricsExtras {
  std::int64_t liveSessions = 0;
};

// `figures` in the Prometheus text exposition format (version 0.0.4): a HELP and a TYPE
// line per family, counters named *_total, one sample per label value, then the
// process's resident memory, open descriptors, threads, CPU seconds and start time.
std::string renderMetrics(const serviceMetrics& figures, const metricsExtras& extras);

}  // namespace tesslin
