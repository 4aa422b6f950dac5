#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"

namespace tesslin::testing {

namespace {

constexpr const char* accountName = "tesslintest";
constexpr const char* accountPassword = "Tesslin-test-pw-7";

// The file's content, or an empty text when it cannot be read (yet).
std::string readFile(const std::string& path) {
  auto content = readWholeFile(path);
  return content ? std::move(*content) : std::string();
}

// Gives 0 only when the shell ran and the command succeeded; the output is discarded, so callers
// have nothing but this status to go by.
int runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Makes `name` when missing (another test process may make it at the same moment) with
// /bin/sh as its shell (an account left with another shell would read that shell's
// start-up files) and sets its password; an error text, or empty.
std::string makeAccount(const std::string& name, const std::string& password) {
  const std::string exists = "id -u " + name;
  if (runQuietly(exists) != 0 && runQuietly("useradd -m -s /bin/sh " + name) != 0 && runQuietly(exists) != 0) {
    return "useradd failed (the tests that start sshd need root)";
  }
  if (runQuietly("getent passwd " + name + " | grep -q ':/bin/sh$'") != 0 &&
      runQuietly("usermod -s /bin/sh " + name) != 0) {
    return "usermod failed";
  }
  if (runQuietly("echo '" + name + ":" + password + "' | chpasswd") != 0) return "chpasswd failed";
  return {};
}

// Creates the throwaway login account once per process.
bool ensureAccount(std::string& failure) {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] { error = makeAccount(accountName, accountPassword); });
  failure = error;
  return error.empty();
}

constexpr const char* expiredAccountName = "tesslinexpired";

}  // namespace

const testAccount& defaultTestAccount() {
  static const testAccount account{accountName, accountPassword};
  return account;
}

testAccount expiredTestAccount() {
  testAccount account{expiredAccountName, "Expired-pw-" + hexEncode(randomBytes(6).value_or("xxxxxx"))};
  if (!makeAccount(account.name, account.password).empty() || runQuietly("chage -d 0 " + account.name) != 0) {
    return {};
  }
  return account;
}

std::string testHostKey::fingerprint() const { return type + ":SHA256:" + base64Encode(sha256(blob)); }

testHostKey generateTestHostKey(const std::string& path) {
  testHostKey key;
  // ssh-keygen asks before it overwrites a key file, so an old pair has to go first; a missing one
  // is no error.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(path + ".pub", ignored);
  // The path stands between single quotes in a shell command, so it must not contain one itself.
  if (runQuietly("ssh-keygen -q -t ed25519 -N '' -C tesslin-test -f '" + path + "'") != 0) return key;
  // The public key file is one line of type, base64 blob and comment; the first two fields are
  // enough.
  std::istringstream fields(readFile(path + ".pub"));
  std::string type, encoded;
  fields >> type >> encoded;
  auto blob = base64Decode(encoded, base64Alphabet::standard, base64Padding::required);
  if (!blob) return key;
  // The fields are filled only after every step has succeeded, which keeps the type empty on each
  // failure path, as callers test for.
  key.privateKeyPath = path;
  key.type = type;
  key.blob = *blob;
  return key;
}

namespace {

// The outcome decides who cleans up: after `ended` the process is already reaped, after `timedOut`
// it still runs and the caller must stop it.
enum class sshdStart { listening, ended, timedOut };

// Waits until sshd's log says it listens on the port (so that it, not another process,
// holds the port), or until sshd has ended (a port taken meanwhile makes it exit), at
// most `limit`; reaps an ended sshd.
sshdStart waitForSshdListening(const std::string& logPath, int port, pid_t sshd, std::chrono::seconds limit) {
  // The closing full stop is part of the match: without it port 4022 would also be found in a line
  // about port 40221.
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port) + ".";
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (readFile(logPath).find(listening) != std::string::npos) return sshdStart::listening;
    // With WNOHANG this returns 0 while sshd runs and its pid once it has ended; that call also
    // reaps it, so nobody may wait for the pid again.
    if (::waitpid(sshd, nullptr, WNOHANG) == sshd) return sshdStart::ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return sshdStart::timedOut;
}

}  // namespace

sshdFixture::sshdFixture(sshdOptions options) {
  if (dir_.path().empty()) {
    failure_ = "cannot make a temporary directory";
    return;
  }
  if (!ensureAccount(failure_)) return;
  const std::string account = options.account.empty() ? std::string(accountName) : options.account;
  account_ = account;
  // sshd takes its PAM service name from its program name: a link of its own names the
  // stack this fixture writes.
  std::string program = "/usr/sbin/sshd";
  if (!options.pamStack.empty()) {
    static std::atomic<int> counter{0};
    pamService_ = "sshd-tesslin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    program = dir_.path() + "/" + pamService_;
    std::error_code linked;
    std::filesystem::create_symlink("/usr/sbin/sshd", program, linked);
    std::ofstream pam("/etc/pam.d/" + pamService_, std::ios::trunc);
    pam << options.pamStack;
    pam.close();
    if (linked || !pam) {
      failure_ = "cannot set up the PAM service " + pamService_;
      return;
    }
  }
  std::error_code ignored;
  // The privilege separation directory that sshd insists on.
  std::filesystem::create_directories("/run/sshd", ignored);
  ::chmod("/run/sshd", 0755);

  hostKey_ = generateTestHostKey(dir_.path() + "/host_ed25519");
  if (hostKey_.type.empty()) {
    failure_ = "ssh-keygen failed";
    return;
  }
  {
    std::ofstream keys(dir_.path() + "/authorized_keys");
    for (const auto& line : options.authorizedKeys) keys << line << "\n";
  }
  // sshd reads the authorized keys as the account: it may pass through the folder and
  // read that one file, nothing else in it.
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod((dir_.path() + "/authorized_keys").c_str(), 0644);
  if (!options.banner.empty()) std::ofstream(dir_.path() + "/banner") << options.banner;
  const std::string configPath = dir_.path() + "/sshd_config";
  const std::string logPath = dir_.path() + "/sshd.log";

  // sshd cannot pick a port itself and report it: the port is free when chosen but may be
  // taken before sshd binds it, which ends sshd; then try another.
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = freeLoopbackPort();
    std::ofstream config(configPath, std::ios::trunc);
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << hostKey_.privateKeyPath << "\n"
           << "PidFile none\n"
           << "UsePAM " << (options.pamStack.empty() ? "no" : "yes") << "\n"
           << "PasswordAuthentication " << (options.passwordAuthentication ? "yes" : "no") << "\n"
           << "KbdInteractiveAuthentication " << (options.keyboardInteractive ? "yes" : "no") << "\n"
           << "PubkeyAuthentication yes\n"
           << "AuthorizedKeysFile " << dir_.path() << "/authorized_keys\n"
           << "StrictModes no\n"
           << "PermitRootLogin no\n"
           << "AllowUsers " << account << "\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "UseDNS no\n"
           // Tests open many sessions at once; sshd's default drops logins beyond 10 in progress.
           << "MaxStartups 200\n"
           << "LogLevel VERBOSE\n"
           // A shell without login start-up files: /etc/profile, /etc/profile.d and
           // ~/.profile belong to the machine and may print banners or set prompts. A
           // command or subsystem the client asked for runs as asked.
           << "PermitUserRC no\n"
           << "ForceCommand if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then eval \"exec $SSH_ORIGINAL_COMMAND\"; "
              "else exec /bin/sh -i; fi\n";
    if (!options.banner.empty()) config << "Banner " << dir_.path() << "/banner\n";
    if (options.keepAliveSeconds > 0) {
      config << "ClientAliveInterval " << options.keepAliveSeconds << "\n"
             << "ClientAliveCountMax 2\n";
    }
    config << options.extraConfig;
    config.close();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {program, "-D", "-e", "-f", configPath};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // sshd hands some of its own environment (TZ) to the sessions: it gets none of the
    // environment the tests run in.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      failure_ = "cannot start /usr/sbin/sshd";
      return;
    }
    const sshdStart waited = waitForSshdListening(logPath, port_, pid, std::chrono::seconds(10));
    if (waited == sshdStart::listening) {
      pid_ = pid;
    } else {
      if (waited == sshdStart::timedOut) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
      failure_ = "sshd did not start: " + readFile(logPath);
    }
  }
  if (pid_ > 0) failure_.clear();
}

sshdFixture::~sshdFixture() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!pamService_.empty()) ::unlink(("/etc/pam.d/" + pamService_).c_str());
}

int sshdFixture::connectionCount() const {
  const std::string text = log();
  int count = 0;
  for (auto at = text.find("Connection from "); at != std::string::npos; at = text.find("Connection from ", at + 1)) {
    ++count;
  }
  return count;
}

const std::string& sshdFixture::user() const { return account_; }

const std::string& sshdFixture::password() const {
  static const std::string text = accountPassword;
  return text;
}

std::string sshdFixture::log() const { return readFile(dir_.path() + "/sshd.log"); }

}  // namespace tesslin::testing
