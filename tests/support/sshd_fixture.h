#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/childprocess.h"

namespace tesslin::testing {

// An ed25519 host key made with ssh-keygen: the private key file (the public key
// beside it with ".pub"), the type name and the key's wire blob.
struct testHostKey {
  std::string privateKeyPath;
  std::string type;
  std::string blob;
  // "ssh-ed25519:SHA256:" and the padded base64 of the blob's SHA-256.
  std::string fingerprint() const;
};
// Makes a new key at `path`; an empty type on failure.
testHostKey generateTestHostKey(const std::string& path);

// A throwaway login account for servers in tests, made (useradd) when missing. Needs root.
struct testAccount {
  std::string name;
  std::string password;
};
// The fixture's usual account ("tesslintest"), its password set.
const testAccount& defaultTestAccount();
// An account whose password has expired (chage -d 0), with `password` set anew on every
// call: the next login must change it. Empty name on failure.
testAccount expiredTestAccount();

// How the server of an sshdFixture authenticates.
struct sshdOptions {
  // With a value above 0 the server sends a keep-alive request at that interval and ends
  // a connection after two unanswered ones.
  int keepAliveSeconds = 0;
  bool passwordAuthentication = true;
  bool keyboardInteractive = false;
  // With a stack, PAM is on: sshd runs under a program name of its own and
  // /etc/pam.d/<that name> holds the stack for as long as the fixture lives.
  std::string pamStack;
  // Lines of the authorized-keys file.
  std::vector<std::string> authorizedKeys;
  // The pre-login banner; none when empty.
  std::string banner;
  // The account it lets in; the default account when empty.
  std::string account;
  // More sshd_config lines.
  std::string extraConfig;
};

// A real OpenSSH server on 127.0.0.1 and a free port with its own configuration,
// host key and authorized-keys file; by default password authentication on and PAM off.
// The account it serves is created (useradd + chpasswd) when missing; this needs root.
// Stopped by process id when the fixture goes.
class sshdFixture {
 public:
  explicit sshdFixture(int keepAliveSeconds = 0) : sshdFixture(sshdOptions{.keepAliveSeconds = keepAliveSeconds}) {}
  explicit sshdFixture(sshdOptions options);
  ~sshdFixture();
  sshdFixture(const sshdFixture&) = delete;
  sshdFixture& operator=(const sshdFixture&) = delete;

  // False when the server could not be started; failure() says why.
  bool ready() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }

  int port() const { return port_; }
  const std::string& user() const;
  const std::string& password() const;
  const testHostKey& hostKey() const { return hostKey_; }
  std::string hostKeyFingerprint() const { return hostKey_.fingerprint(); }
  // The authorized-keys file of the account (empty at start); sshd reads it at each login.
  std::string authorizedKeysPath() const { return dir_.path() + "/authorized_keys"; }
  // What sshd has written to standard error so far.
  std::string log() const;
  // TCP connections the server has accepted so far (its "Connection from" log lines).
  int connectionCount() const;

 private:
  tempDirectory dir_;
  std::string pamService_;
  std::string account_;
  testHostKey hostKey_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string failure_;
};

}  // namespace tesslin::testing
