#pragma once
#include <sys/types.h>

#include <string>

namespace tesslin::testing {

struct asyncsshServerOptions {
  // OpenSSH private key file the server presents; empty: a fresh ed25519 key.
  std::string hostKeyFile;
  // 0: any free port.
  int port = 0;
  // "127.0.0.1" or "::1".
  std::string address = "127.0.0.1";
  // The password of the "password" and "kbdint" scenarios, exactly as given; empty: password().
  std::string password;
  // The verification code of the "kbdint" scenario; empty: 246810.
  std::string code;
  // The text of the "disconnect-at-*" scenarios' disconnect; empty: the script's own.
  std::string reason;
};

// The scriptable SSH server of tests/support/asyncssh_server.py on loopback, one
// scenario per process ("password", "kbdint", "refuse-pty", "refuse-shell",
// "silent", "rekey", "hostile", the hostile rounds "rounds-*",
// "disconnect-at-auth", "disconnect-at-channel", "disconnect-at-shell",
// "disconnect-at-kex", and the stalling "stall-banner", "stall-auth", "stall-shell";
// the script describes them and its line shell). Started in the
// constructor, which waits until the server has printed its port; stopped by
// process id when the value goes.
class asyncsshServer {
 public:
  explicit asyncsshServer(std::string scenario, asyncsshServerOptions options = {});
  ~asyncsshServer();
  asyncsshServer(const asyncsshServer&) = delete;
  asyncsshServer& operator=(const asyncsshServer&) = delete;

  bool ready() const { return port_ > 0; }
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // The one account the server knows.
  static const std::string& user();
  static const std::string& password();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string address_;
  std::string failure_;
};

}  // namespace tesslin::testing
