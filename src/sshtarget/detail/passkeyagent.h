#pragma once
// The in-process SSH agent that lets libssh log in with passkeys, for the login and tests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <libssh/libssh.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sshtarget/passkeyagent.h"
#include "sshtarget/sshconnection.h"

namespace tesslin {

// A sign request libssh made to the agent.
struct agentSignRequest {
  std::string keyBlob;
  std::string data;
};

// What the agent answers a sign request with: a signature blob, or a refusal.
using agentSigner = std::function<boost::asio::awaitable<std::optional<std::string>>(agentSignRequest)>;

// An agent on one end of a socket pair whose other end libssh is given
// (ssh_set_agent_socket). It lists the given keys and answers sign requests through
// `signer`; it is served on the login's strand and never blocks it. libssh's side of the
// conversation does block (its agent client waits in poll() for each answer), so the
// libssh calls that may talk to the agent run off the event loop (passkeyLoginPlace::run).
class passkeyAgent {
 public:
  // Makes the pair and hands libssh its end.
  static result<std::shared_ptr<passkeyAgent>> attach(ssh_session session, const sshStrand& strand);
  ~passkeyAgent() { detach(); }
  passkeyAgent(const passkeyAgent&) = delete;
  passkeyAgent& operator=(const passkeyAgent&) = delete;

  // Answers requests until the pair is closed: the identity list with `keyBlobs`, each
  // sign request with what `signer` gives. One request at a time.
  boost::asio::awaitable<void> serve(std::vector<std::string> keyBlobs, agentSigner signer);

  // libssh forgets its end (it never connects to an agent of the environment: the login
  // makes no further agent call) and both ends close, which ends serve(). Call it only
  // while no libssh call of the session runs.
  void detach();

 private:
  passkeyAgent(ssh_session session, boost::asio::local::stream_protocol::socket ours, int theirs)
      : session_(session), ours_(std::move(ours)), theirs_(theirs) {}

  ssh_session session_;
  boost::asio::local::stream_protocol::socket ours_;
  int theirs_ = -1;
};

// A place among the maxPasskeyLogins logins that may offer passkeys now. Any thread.
class passkeyLoginPlace {
 public:
  // A place, or none when all are taken.
  static std::optional<passkeyLoginPlace> take();
  passkeyLoginPlace(passkeyLoginPlace&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  passkeyLoginPlace& operator=(passkeyLoginPlace&&) = delete;
  ~passkeyLoginPlace();

  // Runs `call` on a thread of its own and resumes the caller on its executor with the
  // result: for libssh calls that may wait for the agent. One call at a time per place.
  boost::asio::awaitable<int> run(std::function<int()> call) const;

 private:
  passkeyLoginPlace() = default;
  bool held_ = true;
};

// The agent protocol's pieces, for tests: a message with its length in front.
std::string agentIdentitiesAnswer(const std::vector<std::string>& keyBlobs);
std::string agentSignAnswer(std::string_view signatureBlob);
std::string agentFailureAnswer();
// A sign request's body (after its type byte), or nothing when it is malformed.
std::optional<agentSignRequest> parseAgentSignRequest(std::string_view body);

}  // namespace tesslin
