#include "support/childprocess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace tesslin::testing {

childProcess::childProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const std::string& workingDirectory) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

childProcess::~childProcess() {
  kill();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool childProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int count = 0;
  if (outFd_ >= 0) fds[count++] = pollfd{outFd_, POLLIN, 0};
  if (errFd_ >= 0 && !errorUnread_) fds[count++] = pollfd{errFd_, POLLIN, 0};
  if (count == 0) return false;
  if (poll(fds, count, static_cast<int>(timeout.count())) <= 0) return true;
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
    std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(fd);
      fd = -1;
    }
  }
  return true;
}

std::optional<std::string> childProcess::waitForErrorLine(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (bool more = true;;) {
    size_t start = 0;
    for (size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = err_.substr(start, end - start);
      if (line.find(text) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!more || left.count() <= 0) return std::nullopt;
    more = pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

std::vector<std::string> childProcess::waitForErrorLines(std::string_view text, std::size_t count,
                                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (bool more = true;;) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = err_.substr(start, end - start);
      if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (lines.size() >= count || !more || left.count() <= 0) return lines;
    more = pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

std::optional<int> childProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!pump(std::chrono::milliseconds(20))) usleep(20000);
  }
  // What it wrote before it ended. A process it started may hold the pipes open (a
  // successor that inherited them), so the reading stops once nothing more is there.
  for (size_t seen = SIZE_MAX; seen != out_.size() + err_.size();) {
    seen = out_.size() + err_.size();
    if (!pump(std::chrono::milliseconds(0)) || (outFd_ < 0 && (errFd_ < 0 || errorUnread_))) break;
  }
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void childProcess::waitForQuietOutput(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto quietSince = std::chrono::steady_clock::now();
  size_t seen = out_.size() + err_.size();
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pump(std::chrono::milliseconds(20))) return;
    const auto now = std::chrono::steady_clock::now();
    if (out_.size() + err_.size() != seen) {
      seen = out_.size() + err_.size();
      quietSince = now;
    } else if (now - quietSince >= quiet) {
      return;
    }
  }
}

bool childProcess::stopReadingStandardError() {
  while (errFd_ >= 0) {
    char buffer[4096];
    const ssize_t n = read(errFd_, buffer, sizeof buffer);
    if (n <= 0) break;
    err_.append(buffer, static_cast<size_t>(n));
  }
  errorUnread_ = true;
  return errFd_ >= 0 && fcntl(errFd_, F_SETPIPE_SZ, 4096) >= 0;
}

void childProcess::kill() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  exited_ = true;
}

int runProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, std::string* out, std::chrono::milliseconds timeout) {
  childProcess child(program, arguments, environment);
  auto status = child.waitForExit(timeout);
  if (out != nullptr) *out = child.standardOutput();
  return status ? *status : -1;
}

namespace {

// A TCP socket bound to a loopback port the system picks, and that port.
std::pair<int, int> boundLoopbackSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

bool raiseDescriptorLimit(unsigned long wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = wanted;
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int freeLoopbackPort() {
  auto [fd, port] = boundLoopbackSocket();
  close(fd);
  return port;
}

closedLoopbackPort::closedLoopbackPort() { std::tie(fd_, port_) = boundLoopbackSocket(); }

closedLoopbackPort::~closedLoopbackPort() { close(fd_); }

tempDirectory::tempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tesslin-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

tempDirectory::~tempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void tempDirectory::write(std::string_view name, std::string_view content) const {
  std::ofstream file(this->file(name), std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string builtProgram(std::string_view name) { return std::string(TESSLIN_BINARY_DIR) + "/" + std::string(name); }

std::string withoutLogStamp(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS " is 20 characters.
  std::string text(line.size() >= 20 ? line.substr(20) : line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace tesslin::testing
