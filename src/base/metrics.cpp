/*
 * Turns the service's in-memory figures and some readings from Linux's /proc into one page of
 * Prometheus text. The figures sit in a single shared object of relaxed atomics, and renderMetrics
 * loads them one by one while other threads may go on counting, so a page is not one consistent
 * snapshot. It appends to a local text builder, a family's header first and its samples after it,
 * and takes label values from the outcomeName overloads. Per-outcome arrays are indexed by
 * enumerator value, which ties the order of an enum to its counters. The process's own figures
 * come last and are read afresh on each call.
 */
#include "base/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace tesslin {

// The object is built on the first call, and C++ runs that initialisation once even when several
// threads arrive together. It lives until static destruction, so a reference to a single counter
// may be held while the process runs.
serviceMetrics& metrics() {
  static serviceMetrics figures;
  return figures;
}

// With no default case, a compiler that warns about unhandled enumerators points here when an
// outcome is added. The size marker `count` and values outside the enum end at "unknown".
std::string_view outcomeName(dialOutcome outcome) {
  switch (outcome) {
    case dialOutcome::connected: return "connected";
    case dialOutcome::refused: return "refused";
    case dialOutcome::failed: return "failed";
    case dialOutcome::timeout: return "timeout";
    case dialOutcome::count: break;
  }
  return "unknown";
}

// The strings become label values on the page, so changing one ends the old time series in
// Prometheus and starts another.
std::string_view outcomeName(loginOutcome outcome) {
  switch (outcome) {
    case loginOutcome::ok: return "ok";
    case loginOutcome::authFailed: return "auth_failed";
    case loginOutcome::hostKeyRefused: return "host_key_refused";
    case loginOutcome::unreachable: return "unreachable";
    case loginOutcome::timeout: return "timeout";
    case loginOutcome::failed: return "failed";
    case loginOutcome::count: break;
  }
  return "unknown";
}

std::string_view outcomeName(hostKeyOutcome outcome) {
  switch (outcome) {
    case hostKeyOutcome::matched: return "matched";
    case hostKeyOutcome::pinned: return "pinned";
    case hostKeyOutcome::mismatch: return "mismatch";
    case hostKeyOutcome::divergence: return "divergence";
    case hostKeyOutcome::tooLong: return "too_long";
    case hostKeyOutcome::storeUnavailable: return "store_unavailable";
    case hostKeyOutcome::count: break;
  }
  return "unknown";
}

std::string_view outcomeName(limitKind kind) {
  switch (kind) {
    case limitKind::wsMessageSize: return "ws_message_size";
    case limitKind::headerSize: return "header_size";
    case limitKind::bodySize: return "body_size";
    case limitKind::count: break;
  }
  return "unknown";
}

std::string_view outcomeName(transferOutcome outcome) {
  switch (outcome) {
    case transferOutcome::ok: return "ok";
    case transferOutcome::cancelled: return "cancelled";
    case transferOutcome::failed: return "failed";
    case transferOutcome::count: break;
  }
  return "unknown";
}

namespace {

// Collects the page in a string stream. Strings are written as given, without escaping, so names,
// help texts and label values must hold no line break, double quote or backslash.
class exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
  }
  // The stream formats the value, and a double gets six significant digits by default: 104857600.0
  // would come out as 1.04858e+08. Large figures are therefore passed as integers or as ready-made
  // text.
  template <class Value>
  void sample(std::string_view name, Value value) {
    out_ << name << ' ' << value << '\n';
  }
  template <class Value>
  void sample(std::string_view name, std::string_view label, std::string_view labelValue, Value value) {
    out_ << name << '{' << label << "=\"" << labelValue << "\"} " << value << '\n';
  }
  template <class Value>
  void sample2(std::string_view name, std::string_view label, std::string_view labelValue, std::string_view label2,
               std::string_view labelValue2, Value value) {
    out_ << name << '{' << label << "=\"" << labelValue << "\"," << label2 << "=\"" << labelValue2 << "\"} " << value
         << '\n';
  }
  // Enum can't be deduced through perOutcome, so callers name it. Name it with care: loginOutcome
  // and hostKeyOutcome both have six outcomes, which makes their arrays the same type, and the
  // wrong enum would compile and print the wrong labels.
  template <class Enum>
  void outcomes(std::string_view name, std::string_view help, std::string_view label, const perOutcome<Enum>& counters) {
    family(name, "counter", help);
    // Counters still at zero are printed too, so a series exists before its first event.
    for (std::size_t i = 0; i < counters.size(); ++i) {
      sample(name, label, outcomeName(static_cast<Enum>(i)), counters[i].load(std::memory_order_relaxed));
    }
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Fields of /proc/self/stat after the command name, which may hold spaces itself.
std::vector<std::string> procStatFields() {
  std::ifstream file("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The last ')' ends the command name even if the name holds parentheses: "7 (a) b) S 1" leaves
  // "S 1", so fields[0] is the state. An unreadable file gives an empty string, no ')' and an
  // empty list.
  auto close = all.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(all.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double bootTimeSeconds() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    // Searching backwards from position 0 can match only at the start of the line. The prefix is
    // six characters long, so the number begins at index 6.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

long openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  // A failed listing is reported as -1, which then appears as the sample's value.
  if (dir == nullptr) return -1;
  long n = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; descriptor entries are plain numbers.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the listing's own descriptor
}

// Reads /proc/self/stat once and takes CPU time, memory, threads and start time from that one
// reading; descriptors and boot time come from other files.
void processFigures(exposition& out) {
  auto fields = procStatFields();
  // After the name: state is field 3 of the whole line, so index = field number - 3.
  auto field = [&](std::size_t number) -> double {
    // field(14) reads index 11. A field past the end of the list gives 0, so an unreadable stat
    // file yields zeros; numbers below 3 must not be asked for.
    std::size_t index = number - 3;
    return index < fields.size() ? std::stod(fields[index]) : 0.0;
  };
  // The kernel gives CPU and start times in clock ticks and resident memory in pages; these two
  // factors turn them into seconds and bytes.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  out.family("tesslin_process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
  out.sample("tesslin_process_cpu_seconds_total", (field(14) + field(15)) / ticks);
  out.family("tesslin_process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  // The cast to an integer keeps the stream from rounding a large byte count to six digits.
  out.sample("tesslin_process_resident_memory_bytes", static_cast<std::uint64_t>(field(24) * pageBytes));
  out.family("tesslin_process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out.sample("tesslin_process_virtual_memory_bytes", static_cast<std::uint64_t>(field(23)));
  out.family("tesslin_process_threads", "gauge", "Threads of the process.");
  out.sample("tesslin_process_threads", static_cast<std::int64_t>(field(20)));
  out.family("tesslin_process_open_fds", "gauge", "Open file descriptors.");
  out.sample("tesslin_process_open_fds", openDescriptors());
  out.family("tesslin_process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch, in seconds.");
  char start[32];
  // Field 22 counts ticks since boot, so boot time is added to reach the Unix epoch. Fixed
  // formatting keeps two decimals where the stream would shorten a ten-digit number to an
  // exponent.
  std::snprintf(start, sizeof start, "%.2f", bootTimeSeconds() + field(22) / ticks);
  out.sample("tesslin_process_start_time_seconds", std::string_view(start));
}

}  // namespace

std::string renderMetrics(const serviceMetrics& figures, const metricsExtras& extras) {
  // Generic, because counters and gauges are different atomic types. It takes a reference since
  // atomics can't be copied.
  auto value = [](const auto& atomic) { return atomic.load(std::memory_order_relaxed); };
  exposition out;
  out.family("tesslin_sessions_live", "gauge", "Terminal sessions alive in this instance.");
  out.sample("tesslin_sessions_live", extras.liveSessions);
  out.family("tesslin_sessions_started_total", "counter", "Terminal sessions started.");
  out.sample("tesslin_sessions_started_total", value(figures.sessionsStarted));
  out.family("tesslin_attached_browsers", "gauge", "Browsers attached to a terminal session.");
  out.sample("tesslin_attached_browsers", value(figures.attachedBrowsers));
  out.family("tesslin_browsers_behind", "gauge",
             "WebSockets whose output waits until the browser confirms what it was sent.");
  out.sample("tesslin_browsers_behind", value(figures.browsersBehind));
  out.family("tesslin_websockets_open", "gauge", "Open WebSocket connections.");
  out.sample("tesslin_websockets_open", value(figures.websocketsOpen));
  out.family("tesslin_websockets_total", "counter", "WebSocket connections accepted.");
  out.sample("tesslin_websockets_total", value(figures.websocketsTotal));
  out.family("tesslin_ssh_connections_open", "gauge", "Open SSH connections to targets, sessions being set up included.");
  out.sample("tesslin_ssh_connections_open", value(figures.sshConnectionsOpen));
  out.outcomes<dialOutcome>("tesslin_ssh_dials_total", "TCP connections to SSH targets by outcome.", "outcome", figures.sshDials);
  out.outcomes<loginOutcome>("tesslin_logins_total", "SSH login attempts by outcome.", "outcome", figures.logins);
  out.outcomes<hostKeyOutcome>("tesslin_host_key_checks_total", "Host-key checks by outcome.", "outcome", figures.hostKeyChecks);
  out.family("tesslin_relayed_bytes_total", "counter", "Bytes relayed between browsers and remote shells.");
  out.sample("tesslin_relayed_bytes_total", "direction", "to_shell", value(figures.bytesToShell));
  out.sample("tesslin_relayed_bytes_total", "direction", "from_shell", value(figures.bytesFromShell));
  out.family("tesslin_dropped_output_chunks_total", "counter",
             "Output chunks a browser missed because its queue was full (they stay in the replay).");
  out.sample("tesslin_dropped_output_chunks_total", value(figures.droppedChunks));
  out.outcomes<limitKind>("tesslin_limit_refusals_total", "Requests and messages refused for going over a limit.", "limit",
               figures.limitRefusals);
  out.family("tesslin_file_transfers_total", "counter", "File transfers by direction and outcome.");
  // Uploads and downloads share one array type, so one bound serves both. Two labels per sample
  // rule out outcomes() here; three outcomes in two directions give six samples under one header.
  for (std::size_t i = 0; i < figures.uploads.size(); ++i) {
    const std::string_view outcome = outcomeName(static_cast<transferOutcome>(i));
    out.sample2("tesslin_file_transfers_total", "direction", "upload", "outcome", outcome, value(figures.uploads[i]));
    out.sample2("tesslin_file_transfers_total", "direction", "download", "outcome", outcome, value(figures.downloads[i]));
  }
  out.family("tesslin_file_transfer_bytes_total", "counter", "File bytes moved by direction.");
  out.sample("tesslin_file_transfer_bytes_total", "direction", "upload", value(figures.bytesUploaded));
  out.sample("tesslin_file_transfer_bytes_total", "direction", "download", value(figures.bytesDownloaded));
  out.family("tesslin_file_transfers_active", "gauge", "File transfers in progress.");
  out.sample("tesslin_file_transfers_active", value(figures.transfersActive));
  processFigures(out);
  return out.text();
}

}  // namespace tesslin
