#pragma once
#include <sys/types.h>

#include <string>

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

// A real OpenSSH server on 127.0.0.1 and a free port with its own configuration,
// host key and authorized-keys file, password authentication on and PAM off. The
// account it serves is created (useradd + chpasswd) when missing; this needs root.
// Stopped by process id when the fixture goes.
class sshdFixture {
 public:
  // With `keepAliveSeconds` above 0 the server sends a keep-alive request at that
  // interval and ends a connection after two unanswered ones. `extraConfig` is added to
  // the configuration as it is (whole lines, e.g. "MaxAuthTries 1\n").
  explicit sshdFixture(int keepAliveSeconds = 0, std::string extraConfig = {});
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
  // What sshd has written to standard error so far.
  std::string log() const;

 private:
  tempDirectory dir_;
  testHostKey hostKey_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string failure_;
};

}  // namespace tesslin::testing
