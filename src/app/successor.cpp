#include "app/successor.h"
#include "app/detail/successor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "app/sdnotify.h"
#include "base/log.h"
#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace tesslin {

namespace {

constexpr std::string_view successionVariable = "TESSLIN_SUCCESSION";

std::optional<int> parseNumber(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


// Writes "<text><number>\n" to `fd` with nothing but write(): for a child of a process
// with other threads.
void writeLine(int fd, const char* text, long number) {
  char line[64];
  std::size_t used = 0;
  for (const char* p = text; *p != '\0' && used < 40; ++p) line[used++] = *p;
  char digits[24];
  std::size_t count = 0;
  unsigned long value = number < 0 ? 0 : static_cast<unsigned long>(number);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof digits);
  while (count > 0) line[used++] = digits[--count];
  line[used++] = '\n';
  (void)!::write(fd, line, used);
}

// Reads the ready pipe's lines ("pid <n>", "exec-failed <errno>", "ready") until one
// starts with `wanted`, the pipe ends, or `limit` passes.
status readSuccessorLines(startedSuccessor& successor, std::chrono::milliseconds limit, std::string_view wanted) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto name = [&] { return "the new process" + (successor.pid > 0 ? " " + std::to_string(successor.pid) : ""); };
  for (;;) {
    for (std::size_t start = 0, end; (end = successor.said.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line = std::string_view(successor.said).substr(start, end - start);
      if (line.starts_with("pid ")) successor.pid = static_cast<pid_t>(std::atol(std::string(line.substr(4)).c_str()));
      if (line.starts_with("exec-failed ")) {
        const int number = std::atoi(std::string(line.substr(12)).c_str());
        successor.ended = true;
        return error(name() + " could not be run: " + systemErrorText(number));
      }
      if (line.starts_with(wanted)) return {};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return error(name() + " did not serve within " + std::to_string(limit.count() / 1000) + " s and was stopped");
    }
    pollfd ready{successor.ready.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (polled <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(successor.ready.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Every writer has closed the pipe: the successor ended without saying it serves.
      const bool named = successor.said.find("pid ") != std::string::npos;
      successor.ended = true;
      if (!named) return error("the new process could not be started");
      // Its lines precede its end by a moment: the last ones may still be in the pipe.
      if (successor.said.find("exec-failed ") != std::string::npos) continue;
      return error(name() + " ended before it served");
    }
    successor.said.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string formatSuccession(const successionRecord& record) {
  std::string text = "pid=" + std::to_string(record.predecessor) + "\nlistener=" + std::to_string(record.listener);
  if (record.metricsListener >= 0) text += "\nmetrics=" + std::to_string(record.metricsListener);
  if (record.readyPipe >= 0) text += "\nready=" + std::to_string(record.readyPipe);
  for (const auto& socket : record.drainingSockets) {
    // A path with a line feed cannot be written here; such a folder gets no hand-over.
    if (socket.find('\n') == std::string::npos) text += "\ndraining=" + socket;
  }
  return text;
}

std::optional<successionRecord> parseSuccession(std::string_view text) {
  successionRecord record;
  for (std::string_view line : splitAll(text, '\n')) {
    if (line.empty()) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    if (key == "draining") {
      if (value.empty()) return std::nullopt;
      record.drainingSockets.emplace_back(value);
      continue;
    }
    auto number = parseNumber(value);
    if (!number || *number < 0) return std::nullopt;
    if (key == "pid") {
      record.predecessor = static_cast<pid_t>(*number);
    } else if (key == "listener") {
      record.listener = *number;
    } else if (key == "metrics") {
      record.metricsListener = *number;
    } else if (key == "ready") {
      record.readyPipe = *number;
    } else {
      return std::nullopt;
    }
  }
  if (record.predecessor <= 0 || record.listener < 0) return std::nullopt;
  return record;
}

std::optional<successionRecord> takeSuccessionFromEnvironment() {
  const std::string name(successionVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  auto record = parseSuccession(value);
  ::unsetenv(name.c_str());
  if (!record) logService("ignoring an unreadable " + name);
  return record;
}

void announceServing(const std::optional<successionRecord>& succession) {
  if (succession && succession->readyPipe >= 0) {
    constexpr std::string_view ready = "ready\n";
    (void)!::write(succession->readyPipe, ready.data(), ready.size());
    ::close(succession->readyPipe);
    return;
  }
  if (status sent = notifyServiceManager("READY=1"); !sent) logService(sent.err().message());
}

result<startedSuccessor> startSuccessor(const std::string& program, const std::vector<std::string>& environment,
                                        successionRecord record, int listener, int metricsListener) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return fileError("pipe for", program, errno);
  fileDescriptor readyRead(pipeEnds[0]);
  fileDescriptor readyWrite(pipeEnds[1]);
  // The successor finds them at 3, 4 and 5 (or 3 and 4 without metrics).
  std::vector<int> passed{listener};
  if (metricsListener >= 0) passed.push_back(metricsListener);
  passed.push_back(readyWrite.get());
  record.listener = 3;
  record.metricsListener = metricsListener >= 0 ? 4 : -1;
  record.readyPipe = 3 + static_cast<int>(passed.size()) - 1;
  // Copies above the target numbers first, so that no dup2 in the child overwrites a
  // source it still needs.
  std::vector<fileDescriptor> sources;
  for (int fd : passed) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 16);
    if (copy < 0) return fileError("dup for", program, errno);
    sources.emplace_back(copy);
  }
  std::vector<std::string> entries;
  const std::string prefix = std::string(successionVariable) + "=";
  for (const auto& entry : environment) {
    if (!entry.starts_with(prefix)) entries.push_back(entry);
  }
  entries.push_back(prefix + formatSuccession(record));
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string programCopy = program;
  char* argv[] = {programCopy.data(), nullptr};
  std::vector<int> sourceNumbers;
  for (const auto& source : sources) sourceNumbers.push_back(source.get());

  const int readyNumber = record.readyPipe;
  pid_t middle = ::fork();
  if (middle < 0) return fileError("fork for", program, errno);
  if (middle == 0) {
    // Only async-signal-safe calls from here: this process has other threads.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (std::size_t i = 0; i < sourceNumbers.size(); ++i) {
      if (::dup2(sourceNumbers[i], 3 + static_cast<int>(i)) < 0) ::_exit(126);
    }
    // Nothing else of this process travels on: its sessions' SSH sockets stay its own.
    const unsigned first = 3 + static_cast<unsigned>(sourceNumbers.size());
    if (::close_range(first, ~0U, 0) != 0) {
      for (int fd = static_cast<int>(first); fd < 65536; ++fd) ::close(fd);
    }
    // The successor is started from a process that ends at once, so that its parent is
    // the service manager (or whoever adopts orphans), which then sees it end: systemd
    // does not notice the end of a main process that is not its child.
    pid_t successor = ::fork();
    if (successor == 0) {
      ::execve(argv[0], argv, envp.data());
      writeLine(readyNumber, "exec-failed ", errno);
      ::_exit(127);
    }
    if (successor > 0) writeLine(readyNumber, "pid ", successor);
    ::_exit(successor > 0 ? 0 : 126);
  }
  ::waitpid(middle, nullptr, 0);
  readyWrite.release();
  for (auto& source : sources) source.release();
  // The first line names the successor (or says why there is none).
  startedSuccessor started{-1, std::move(readyRead)};
  status told = readSuccessorLines(started, std::chrono::seconds(5), "pid ");
  if (!told) return told.err();
  return started;
}

status waitUntilServing(startedSuccessor& successor, std::chrono::milliseconds limit) {
  status served = readSuccessorLines(successor, limit, "ready");
  if (served || successor.ended) return served;
  // Silent for too long: it is stopped (it was started here, and is known by its pid).
  ::kill(successor.pid, SIGKILL);
  return served;
}

std::string ownProgramPath() {
  static const std::string path = [] {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    std::string text(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return text;
  }();
  return path;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace tesslin
