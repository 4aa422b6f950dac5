#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesslin::testing {

// A program started with exactly the given environment, its standard output and
// standard error captured. The destructor kills it (by its pid) and reaps it.
class childProcess {
 public:
  childProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::string& workingDirectory = {});
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first standard-error line containing `text`, waiting up to `timeout`.
  std::optional<std::string> waitForErrorLine(std::string_view text, std::chrono::milliseconds timeout);
  // The standard-error lines containing `text` once there are `count` of them, or those
  // there are after `timeout`. (Its output may come from processes it started too.)
  std::vector<std::string> waitForErrorLines(std::string_view text, std::size_t count,
                                             std::chrono::milliseconds timeout);
  // The exit status, waiting up to `timeout`; nothing on time-out or death by a signal.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  const std::string& standardOutput() const { return out_; }
  const std::string& standardError() const { return err_; }

  // Reads its output until none has come for `quiet` (at most `limit` in all): the
  // service writes its log from a thread of its own, a moment after the event.
  void waitForQuietOutput(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

  // SIGKILL to the pid (if still running) and reap it.
  void kill();

  // Reads what standard error holds, then leaves it unread, its pipe shrunk to one page,
  // as a log reader that hangs would: a few more KiB and the child's writes block.
  // False when the pipe cannot be shrunk.
  bool stopReadingStandardError();

 private:
  // Reads what is available, waiting up to `timeout`; false once both pipes are closed.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  int status_ = 0;
  bool errorUnread_ = false;
};

// Runs a program to completion (at most `timeout`) and returns its exit status, or
// -1 when it had to be killed; its standard output goes to `out`.
int runProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, std::string* out = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Raises this process's descriptor limit (which the programs it starts inherit) to at
// least `wanted`, the hard limit too when it is lower and the process may (root). A
// test that holds many connections says so with it instead of relying on the
// machine's limit (often 1024). False when the limit stays below `wanted`.
bool raiseDescriptorLimit(unsigned long wanted);

// A loopback TCP port that was free a moment ago, for programs that cannot be told to
// pick one themselves (sshd): another process may take it first, so its user retries.
int freeLoopbackPort();

// A loopback TCP port that stays closed: bound but not listening, so connecting to it is
// refused for as long as the object lives, and no other process can take it meanwhile.
class closedLoopbackPort {
 public:
  closedLoopbackPort();
  ~closedLoopbackPort();
  closedLoopbackPort(const closedLoopbackPort&) = delete;
  closedLoopbackPort& operator=(const closedLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fresh empty directory under the system's temporary directory, removed with the object.
class tempDirectory {
 public:
  tempDirectory();
  ~tempDirectory();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  void write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Path of a program built beside the tests (e.g. "tesslin", "tesslin-token").
std::string builtProgram(std::string_view name);

// The text of a log line after its "YYYY/MM/DD HH:MM:SS " stamp, without its line end.
std::string withoutLogStamp(std::string_view line);

}  // namespace tesslin::testing
