#include "sshtarget/sshlogin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "sshtarget/detail/passkeyagent.h"
#include "sshtarget/detail/privatekey.h"
#include "sshtarget/policy.h"
#include "sshtarget/skkey.h"

namespace tesslin {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr const char* terminalType = "xterm-256color";
// libssh must not read ~/.ssh or /etc/ssh: the service keeps its own host-key store.
constexpr const char* noKnownHostsFile = "/nonexistent/tesslin/known_hosts";
// SSH_OPTIONS_FD keeps only the low 16 bits of the descriptor.
constexpr int highestLibsshDescriptor = 65535;

// What the person reads between tries, as ssh words it.
constexpr const char* triedAgainNotice = "Permission denied, please try again.";
constexpr const char* passphraseAgainNotice = "Wrong passphrase, please try again.";
constexpr const char* keyRefusedNotice = "The server refused the key.";
constexpr const char* noPublicKeysNotice = "The server does not accept public keys; the key is not used.";
constexpr const char* noPasskeyTakenNotice =
    "passkey: the server accepts none of your passkeys (is its line in ~/.ssh/authorized_keys?)";
constexpr const char* passkeyRefusedNotice = "passkey: the server did not accept the passkey";
constexpr const char* tooManyPasskeyLoginsNotice =
    "passkey: too many passkey logins are waiting on this service; your passkeys are not offered this time";

error handshakeFailed(const error& cause) { return error::wrap("ssh: handshake failed", cause); }

// The methods of libssh's set in the order OpenSSH lists them.
std::string methodList(int methods) {
  std::string list;
  for (const auto& name : methodNames(methods)) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// An authentication failure: what happened, and what the server accepts.
error authRefused(std::string_view what, int methods) {
  std::string text(what);
  const std::string accepts = methodList(methods & ~SSH_AUTH_METHOD_NONE);
  text += accepts.empty() ? " (the server accepts no further method)" : " (the server accepts: " + accepts + ")";
  return error(std::move(text), errAuthenticationRefused());
}

// Why a login's tries ran out.
enum class refusal { none, password, answers };

// True when a keyboard-interactive round may take the typed password: one hidden prompt
// that asks for a password.
bool asksForThePassword(const loginRound& round) {
  return round.prompts.size() == 1 && !round.prompts[0].echo &&
         toLowerUnicode(round.prompts[0].text).find("password") != std::string::npos;
}

struct wipedStrings {
  std::vector<std::string>& strings;
  ~wipedStrings() {
    for (auto& s : strings) wipeSecret(s);
  }
};

}  // namespace

const error& errAuthenticationRefused() {
  static const error e("ssh: unable to authenticate");
  return e;
}

std::vector<std::string> methodNames(int methods) {
  static constexpr std::pair<int, const char*> names[] = {
      {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},   {SSH_AUTH_METHOD_PASSWORD, "password"},
      {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"}, {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
      {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"}};
  std::vector<std::string> out;
  for (const auto& [bit, name] : names) {
    if ((methods & bit) != 0) out.emplace_back(name);
  }
  return out;
}

setupClock::setupClock(sshStrand strand, std::chrono::steady_clock::duration limit)
    : timer_(std::move(strand)), left_(limit) {}

void setupClock::start(std::weak_ptr<sshConnection> connection) {
  if (running_ || state_->passed) return;
  running_ = true;
  due_ = std::chrono::steady_clock::now() + left_;
  timer_.expires_at(due_);
  timer_.async_wait([state = state_, generation = state_->generation, connection](boost::system::error_code ec) {
    if (ec || generation != state->generation) return;
    state->passed = true;
    if (auto c = connection.lock()) c->nudge();
  });
}

void setupClock::stop() {
  if (!running_) return;
  running_ = false;
  ++state_->generation;
  left_ = std::max<std::chrono::steady_clock::duration>(due_ - std::chrono::steady_clock::now(),
                                                        std::chrono::steady_clock::duration::zero());
  timer_.cancel();
}

loginRun::loginRun(sshStrand strand, asio::ip::tcp::socket socket, std::chrono::steady_clock::duration setupLimit)
    : connection_(std::make_shared<sshConnection>(strand, std::move(socket))), clock_(strand, setupLimit) {}

error loginRun::fail(error e) {
  clock_.stop();
  channel_.reset();
  connection_->close();
  return e;
}

awaitable<result<serverOffer>> loginRun::prepare(const sshLoginRequest& request) {
  // The set-up limit runs from the moment the TCP connection exists.
  clock_.start(connection_);
  if (status connected = co_await connect(request); !connected) co_return fail(connected.err());
  ssh_session session = connection_->session();

  connection_->setHostKeyCheck(request.options.checkHostKey
                                   ? request.options.checkHostKey
                                   : tofuHostKeyCallback(request.owner, request.knownHostsPath, false,
                                                         storeLockWaiting::byCaller),
                               dialAddress(request.host, request.port), remoteAddress_);
  // Identification lines and key exchange; then the key, before any credential is sent.
  auto exchanged = co_await repeatStep([session] { return ssh_connect(session); }, SSH_AGAIN);
  if (!exchanged) co_return fail(handshakeFailed(errSetupTimeout()));
  if (*exchanged != SSH_OK) co_return fail(handshakeFailed(error(libsshErrorText(session))));
  auto checked = co_await connection_->checkHostKey();
  if (!checked) co_return fail(handshakeFailed(checked.err()));
  if (clock_.passed()) co_return fail(handshakeFailed(errSetupTimeout()));

  serverOffer offer;
  if (*checked == hostKeyAcceptance::pinned) offer.newHostKey = connection_->checkedFingerprint();
  // "none" tells which methods the server accepts; a banner comes with its answer.
  auto rc = co_await repeatStep([session] { return ssh_userauth_none(session, nullptr); }, SSH_AUTH_AGAIN);
  if (!rc) co_return fail(handshakeFailed(errSetupTimeout()));
  if (*rc == SSH_AUTH_ERROR) co_return fail(handshakeFailed(error(libsshErrorText(session))));
  offer.loggedIn = *rc == SSH_AUTH_SUCCESS;
  if (!offer.loggedIn) offer.methods = methodNames(ssh_userauth_list(session, nullptr));
  if (char* banner = ssh_get_issue_banner(session)) {
    sshCharHandle owned(banner);
    offer.banner = boundedText(banner, maxBannerBytes);
  }
  clock_.stop();
  co_return offer;
}

bool loginRun::stillOpen() {
  asio::ip::tcp::socket& socket = connection_->socket();
  if (!socket.is_open() || connection_->session() == nullptr || connection_->lost()) return false;
  char byte = 0;
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return true;  // a packet waits: libssh reads it with the next step
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

awaitable<result<sshLogin>> loginRun::finish(loginSecrets& secrets, const loginAsker& asker,
                                             const passkeyLogin& passkeys, int cols, int rows) {
  clock_.start(connection_);
  if (status authenticated = co_await authenticate(secrets, asker, passkeys); !authenticated) {
    co_return fail(authenticated.err());
  }
  if (status opened = co_await openShell(cols, rows); !opened) co_return fail(opened.err());
  clock_.stop();
  co_return sshLogin{std::move(connection_), std::move(channel_)};
}

// The socket made ready for libssh, and a session on a duplicate of it with our options.
awaitable<status> loginRun::connect(const sshLoginRequest& request) {
  asio::ip::tcp::socket& socket = connection_->socket();
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  if (ec) co_return error("ssh: cannot make the socket non-blocking: " + ec.message());
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return error("ssh: " + ec.message());
  remoteAddress_ = dialAddress(remote.address().to_string(), remote.port());

  const int descriptor = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) co_return error("ssh: cannot duplicate the socket descriptor");
  if (descriptor > highestLibsshDescriptor) {
    ::close(descriptor);
    co_return error("ssh: socket descriptor " + std::to_string(descriptor) + " is beyond what the SSH library can use");
  }
  sshSessionHandle owned(ssh_new());
  if (!owned) {
    ::close(descriptor);
    co_return error("ssh: cannot create a session");
  }
  ssh_session session = owned.get();
  connection_->adoptSession(std::move(owned));
  socket_t fd = descriptor;
  bool processConfig = false;
  int port = request.port;
  // Once SSH_OPTIONS_FD is set, ssh_free closes the duplicate.
  if (ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    ::close(descriptor);
    co_return error("ssh: " + libsshErrorText(session));
  }
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, noKnownHostsFile) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, noKnownHostsFile) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_USER, request.user.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_PORT, &port) != SSH_OK) {
    co_return error("ssh: " + libsshErrorText(session));
  }
  // libssh refuses some names that resolve fine (an underscore, for one). With a
  // connected descriptor it only uses the name for files we have switched off, so
  // the address connected to stands in for such a name.
  if (ssh_options_set(session, SSH_OPTIONS_HOST, request.host.c_str()) != SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_HOST, remote.address().to_string().c_str()) != SSH_OK) {
    co_return error("ssh: " + libsshErrorText(session));
  }
  ssh_set_blocking(session, 0);
  co_return status{};
}

awaitable<result<std::vector<std::string>>> loginRun::ask(const loginAsker& asker, loginRound round) {
  const std::size_t expected = round.prompts.size();
  if (!asker) {
    if (expected == 0) co_return std::vector<std::string>{};
    co_return error("the server asks questions that only a person at the terminal can answer");
  }
  // The person's time does not count against the set-up limit; each round has its own.
  clock_.stop();
  auto pending = asker(std::move(round));
  result<std::vector<std::string>> answers = co_await std::move(pending);
  clock_.start(connection_);
  if (!answers) co_return answers.err();
  if (answers->size() != expected) {
    wipedStrings wiped{*answers};
    co_return error("expected " + std::to_string(expected) + " answers, got " + std::to_string(answers->size()));
  }
  co_return std::move(answers);
}

awaitable<void> loginRun::tell(const loginAsker& asker, const char* text) {
  loginRound notice;
  notice.instruction = text;
  auto shown = co_await ask(asker, std::move(notice));
  (void)shown;
}

awaitable<result<loginRun::keyOffered>> loginRun::offerBroughtKey(loginSecrets& secrets, const loginAsker& asker,
                                                                  const passkeyLogin&) {
  if (secrets.privateKey.empty()) co_return keyOffered{};
  ssh_session session = connection_->session();
  auto shape = inspectPrivateKey(secrets.privateKey);
  if (!shape) co_return error(shape.err().message(), errAuthenticationRefused());
  sshKeyHandle key;
  std::string passphrase;
  for (int attempt = 1; !key; ++attempt) {
    if (shape->encrypted) {
      loginRound round;
      round.prompts.push_back({"Key passphrase: ", false});
      auto answers = co_await ask(asker, std::move(round));
      if (!answers) co_return answers.err();
      wipedStrings wiped{*answers};
      passphrase = heapSecret((*answers)[0]);
    }
    // Decrypting may take a while: off the event loop, and the server's time stands still.
    clock_.stop();
    auto import = [&secrets, &passphrase] { return importPrivateKey(secrets.privateKey, passphrase); };
    key = co_await runOnPool(cpuBoundPool(), std::move(import));
    clock_.start(connection_);
    wipeSecret(passphrase);
    if (key) break;
    if (!shape->encrypted) co_return error("cannot read the private key", errAuthenticationRefused());
    if (attempt == maxLoginAttempts) co_return error("wrong key passphrase", errAuthenticationRefused());
    co_await tell(asker, passphraseAgainNotice);
  }
  wipeSecret(secrets.privateKey);
  ssh_key raw = key.get();
  auto rc = co_await repeatStep([session, raw] { return ssh_userauth_publickey(session, nullptr, raw); },
                                SSH_AUTH_AGAIN);
  key.reset();
  if (!rc) co_return handshakeFailed(errSetupTimeout());
  if (*rc == SSH_AUTH_ERROR) co_return handshakeFailed(error(libsshErrorText(session)));
  if (*rc == SSH_AUTH_SUCCESS) co_return keyOffered{keyOutcome::loggedIn};
  if (*rc == SSH_AUTH_PARTIAL) co_return keyOffered{keyOutcome::partial};
  co_return keyOffered{keyOutcome::refused, keyRefusedNotice, "the server refused the key"};
}

awaitable<result<loginRun::keyOffered>> loginRun::offerPasskeys(loginSecrets&, const loginAsker&,
                                                                const passkeyLogin& passkeys) {
  if (passkeys.identities.empty() || !passkeys.sign) co_return keyOffered{};
  std::optional<passkeyLoginPlace> place = passkeyLoginPlace::take();
  if (!place) {
    logService("passkey login without its passkeys: " + std::to_string(maxPasskeyLogins) +
               " passkey logins are waiting already");
    co_return keyOffered{keyOutcome::notOffered, tooManyPasskeyLoginsNotice};
  }
  ssh_session session = connection_->session();
  auto attached = passkeyAgent::attach(session, connection_->strand());
  if (!attached) {
    logService("passkey login without its passkeys: " + attached.err().message());
    co_return keyOffered{keyOutcome::notOffered, "passkey: passkeys cannot be offered right now"};
  }
  std::shared_ptr<passkeyAgent> agent = std::move(*attached);
  std::vector<std::string> blobs;
  for (const auto& identity : passkeys.identities) blobs.push_back(identity.keyBlob);

  // What the page's answers came to; shared with the agent's coroutine.
  struct progress {
    int asked = 0;
    // Why the service refused what the page sent; empty when it did not.
    std::string refusedAnswer;
    std::optional<error> pageGone;
    bool served = false;
  };
  auto state = std::make_shared<progress>();
  agentSigner signer = [this, &passkeys, state](agentSignRequest wanted) -> awaitable<std::optional<std::string>> {
    if (state->pageGone) co_return std::nullopt;
    auto chosen = std::find_if(passkeys.identities.begin(), passkeys.identities.end(),
                               [&](const passkeyIdentity& identity) { return identity.keyBlob == wanted.keyBlob; });
    if (chosen == passkeys.identities.end()) co_return std::nullopt;
    ++state->asked;
    // The person answers on their own time: the set-up limit stands still meanwhile.
    clock_.stop();
    // Named, not a temporary of the co_await expression (GCC 12 copies those bytewise).
    passkeySignRequest request{*chosen, wanted.data};
    auto asking = passkeys.sign(std::move(request));
    result<passkeySignAnswer> answer = co_await std::move(asking);
    clock_.start(connection_);
    if (!answer) {
      state->pageGone = answer.err();
      co_return std::nullopt;
    }
    if (answer->outcome == passkeySignAnswer::kind::declined) state->refusedAnswer = answer->reason;
    if (answer->outcome != passkeySignAnswer::kind::signed_) co_return std::nullopt;
    // What the page sent is checked here; only a signature that verifies goes to the server.
    auto signature = webauthnSignatureBlob(chosen->keyBlob, wanted.data, answer->assertion);
    if (!signature) {
      state->refusedAnswer = signature.err().message();
      co_return std::nullopt;
    }
    co_return std::move(*signature);
  };
  asio::co_spawn(connection_->strand(), agent->serve(std::move(blobs), std::move(signer)),
                 [state, weak = std::weak_ptr<sshConnection>(connection_)](std::exception_ptr) {
                   state->served = true;
                   if (auto connection = weak.lock()) connection->nudge();
                 });

  // libssh lists the keys, offers each until the server takes one, then asks the agent to
  // sign and waits for the answer: each call runs on a thread of its own. A server that
  // refuses a signature leaves libssh offering the next key; an agent that does not sign
  // ends the call.
  std::optional<int> rc;
  for (;;) {
    if (clock_.passed()) break;
    rc = co_await place->run([session] { return ssh_userauth_agent(session, nullptr); });
    if (*rc != SSH_AUTH_AGAIN) break;
    if (connection_->lost()) {
      rc = SSH_AUTH_ERROR;
      break;
    }
    co_await connection_->waitForSocket();
  }
  agent->detach();
  while (!state->served) co_await connection_->waitForSocket(socketWait::none);

  if (!rc || *rc == SSH_AUTH_AGAIN) co_return handshakeFailed(errSetupTimeout());
  if (*rc == SSH_AUTH_SUCCESS) co_return keyOffered{keyOutcome::loggedIn};
  if (*rc == SSH_AUTH_PARTIAL) co_return keyOffered{keyOutcome::partial};
  if (state->pageGone) co_return *state->pageGone;
  if (connection_->lost()) co_return handshakeFailed(error(libsshErrorText(session)));
  if (*rc == SSH_AUTH_DENIED) {
    if (state->asked == 0) co_return keyOffered{keyOutcome::refused, noPasskeyTakenNotice, "the server accepts none of your passkeys"};
    co_return keyOffered{keyOutcome::refused, passkeyRefusedNotice, "the server refused the passkey"};
  }
  // Not signed: the person chose the password (or the page said why), or the answer was
  // refused here.
  if (!state->refusedAnswer.empty()) {
    co_return keyOffered{keyOutcome::notOffered, "passkey: the answer from the page was refused (" +
                                                     state->refusedAnswer + ")"};
  }
  if (state->asked == 0) logService("passkey login: " + libsshErrorText(session));
  co_return keyOffered{};
}

awaitable<status> loginRun::authenticate(loginSecrets& secrets, const loginAsker& asker,
                                         const passkeyLogin& passkeys) {
  ssh_session session = connection_->session();
  int methods = ssh_userauth_list(session, nullptr);
  const auto connectionFailed = [session] { return status(handshakeFailed(error(libsshErrorText(session)))); };
  const auto timedOut = [] { return status(handshakeFailed(errSetupTimeout())); };
  auto step = [&](auto&& call) { return repeatStep(std::forward<decltype(call)>(call), SSH_AUTH_AGAIN); };
  // The words of the last refused key, for the error when nothing else is left.
  const char* keyRefused = nullptr;

  // Publickey authentication first, one source of keys after the other while the server
  // takes keys: the passkeys, then the key the person brought.
  using keyOffer = awaitable<result<keyOffered>> (loginRun::*)(loginSecrets&, const loginAsker&, const passkeyLogin&);
  static constexpr keyOffer keyOffers[] = {&loginRun::offerPasskeys, &loginRun::offerBroughtKey};
  if (!secrets.privateKey.empty() && (methods & SSH_AUTH_METHOD_PUBLICKEY) == 0) {
    wipeSecret(secrets.privateKey);
    co_await tell(asker, noPublicKeysNotice);
  }
  for (keyOffer offer : keyOffers) {
    if ((methods & SSH_AUTH_METHOD_PUBLICKEY) == 0) break;
    auto offered = co_await (this->*offer)(secrets, asker, passkeys);
    if (!offered) co_return offered.err();
    if (offered->outcome == keyOutcome::loggedIn) co_return status{};
    if (offered->outcome != keyOutcome::notOffered) methods = ssh_userauth_list(session, nullptr);
    if (offered->outcome == keyOutcome::refused) keyRefused = offered->refusal;
    // Told when the login goes on: to a password or a round, or to the key brought.
    const bool goesOn = (methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)) != 0 ||
                        ((methods & SSH_AUTH_METHOD_PUBLICKEY) != 0 && !secrets.privateKey.empty());
    if (!offered->notice.empty() && goesOn) co_await tell(asker, offered->notice.c_str());
  }
  if (keyRefused && (methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)) == 0) {
    co_return authRefused(keyRefused, methods);
  }

  std::string& typed = secrets.password;
  bool typedUsable = !typed.empty();
  refusal lastRefusal = refusal::none;
  for (int refused = 0;;) {
    if ((methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)) == 0) {
      if (lastRefusal == refusal::password) co_return authRefused("wrong password", methods);
      if (lastRefusal == refusal::answers) co_return authRefused("the server refused the answers", methods);
      if (keyRefused) co_return authRefused(keyRefused, methods);
      if ((methods & ~SSH_AUTH_METHOD_NONE) == SSH_AUTH_METHOD_PUBLICKEY) {
        co_return error("the server accepts only public keys: paste a private key or drop a key file at the password "
                        "prompt",
                        errAuthenticationRefused());
      }
      co_return authRefused("the server accepts no login method this terminal has", methods);
    }

    // One try: the password method with the typed password, then keyboard-interactive
    // (where the typed password may answer the first round), or the password asked for.
    std::optional<int> outcome;
    bool answeredByPerson = false;
    if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0 && typedUsable) {
      outcome = co_await step([session, &typed] { return ssh_userauth_password(session, nullptr, typed.c_str()); });
      if (!outcome) co_return timedOut();
      if (*outcome == SSH_AUTH_ERROR) co_return connectionFailed();
      if (*outcome == SSH_AUTH_SUCCESS) co_return status{};
      methods = ssh_userauth_list(session, nullptr);
      if (*outcome == SSH_AUTH_PARTIAL) {
        typedUsable = false;  // taken; what is left needs something else
        continue;
      }
      // Refused: keyboard-interactive gets the same password before the try counts.
      if ((methods & SSH_AUTH_METHOD_INTERACTIVE) == 0) typedUsable = false;
    }
    if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
      bool firstRound = true;
      bool usedTyped = false;
      for (;;) {
        outcome = co_await step([session] { return ssh_userauth_kbdint(session, nullptr, nullptr); });
        if (!outcome) co_return timedOut();
        if (*outcome != SSH_AUTH_INFO) break;
        if (++rounds_ > maxLoginRounds) {
          co_return error("the server asked more than " + std::to_string(maxLoginRounds) + " rounds of questions",
                          errAuthenticationRefused());
        }
        const int count = ssh_userauth_kbdint_getnprompts(session);
        if (count < 0 || static_cast<std::size_t>(count) > maxRoundPrompts) {
          co_return error("the server asked more than " + std::to_string(maxRoundPrompts) + " questions at once",
                          errAuthenticationRefused());
        }
        // Rounds that ask nothing are answered without the person: a few (a notice, a
        // welcome) are plenty.
        if (count == 0 && ++roundsWithoutPrompts_ > maxRoundsWithoutPrompts) {
          co_return error("the server sent more than " + std::to_string(maxRoundsWithoutPrompts) +
                              " rounds without a question",
                          errAuthenticationRefused());
        }
        loginRound round;
        const char* name = ssh_userauth_kbdint_getname(session);
        const char* instruction = ssh_userauth_kbdint_getinstruction(session);
        round.name = boundedText(name != nullptr ? name : "", maxLoginTextBytes);
        round.instruction = boundedText(instruction != nullptr ? instruction : "", maxLoginTextBytes);
        for (int i = 0; i < count; ++i) {
          char echo = 0;
          const char* text = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
          round.prompts.push_back({boundedText(text != nullptr ? text : "", maxLoginTextBytes), echo != 0});
        }
        std::vector<std::string> answers;
        wipedStrings wiped{answers};
        if (firstRound && typedUsable && asksForThePassword(round)) {
          answers.push_back(heapSecret(typed));
          usedTyped = true;
        } else if (!round.prompts.empty() || !round.name.empty() || !round.instruction.empty()) {
          auto given = co_await ask(asker, std::move(round));
          if (!given) co_return given.err();
          answers = std::move(*given);
          if (!answers.empty()) answeredByPerson = true;
        }
        firstRound = false;
        for (std::size_t i = 0; i < answers.size(); ++i) {
          if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), answers[i].c_str()) < 0) {
            co_return connectionFailed();
          }
        }
      }
      if (*outcome == SSH_AUTH_ERROR) co_return connectionFailed();
      if (*outcome == SSH_AUTH_SUCCESS) co_return status{};
      if (usedTyped) typedUsable = false;
      methods = ssh_userauth_list(session, nullptr);
      if (*outcome == SSH_AUTH_PARTIAL) continue;
    } else if (!outcome) {
      // Only the password method, and no typed password (left) to give it: ask for one.
      loginRound round;
      round.prompts.push_back({"Password: ", false});
      auto given = co_await ask(asker, std::move(round));
      if (!given) co_return given.err();
      wipedStrings wiped{*given};
      std::string& password = (*given)[0];
      answeredByPerson = false;
      outcome = co_await step([session, &password] { return ssh_userauth_password(session, nullptr, password.c_str()); });
      if (!outcome) co_return timedOut();
      if (*outcome == SSH_AUTH_ERROR) co_return connectionFailed();
      if (*outcome == SSH_AUTH_SUCCESS) co_return status{};
      methods = ssh_userauth_list(session, nullptr);
      if (*outcome == SSH_AUTH_PARTIAL) continue;
    }
    typedUsable = false;
    lastRefusal = answeredByPerson ? refusal::answers : refusal::password;
    // Without a person to ask again, the first refusal is the last.
    if (++refused == maxLoginAttempts || !asker) {
      co_return authRefused(lastRefusal == refusal::answers ? "the server refused the answers" : "wrong password",
                            methods);
    }
    if ((methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)) != 0) co_await tell(asker, triedAgainNotice);
  }
}

awaitable<status> loginRun::openShell(int cols, int rows) {
  ssh_session session = connection_->session();
  channel_ = shellChannel::create(session);
  if (!channel_) co_return error("ssh: " + libsshErrorText(session));
  ssh_channel channel = channel_->get();

  auto rc = co_await repeatStep([channel] { return ssh_channel_open_session(channel); }, SSH_AGAIN);
  if (!rc) co_return error::wrap("ssh: cannot open session channel", errSetupTimeout());
  if (*rc != SSH_OK) co_return error("ssh: cannot open session channel: " + libsshErrorText(session));

  // A refused request leaves the connection and the channel open; anything else is
  // the connection's failure.
  auto refused = [session, channel] { return ssh_is_connected(session) != 0 && ssh_channel_is_open(channel) != 0; };

  if (cols < 1) cols = 100;
  if (rows < 1) rows = 30;
  rc = co_await repeatStep(
      [channel, cols, rows] { return ssh_channel_request_pty_size(channel, terminalType, cols, rows); }, SSH_AGAIN);
  if (!rc) co_return errSetupTimeout();
  if (*rc != SSH_OK) co_return refused() ? error("ssh: pty-req failed") : error(libsshErrorText(session));

  rc = co_await repeatStep([channel] { return ssh_channel_request_shell(channel); }, SSH_AGAIN);
  if (!rc) co_return error::wrap("failed to start remote shell", errSetupTimeout());
  if (*rc != SSH_OK) {
    co_return error::wrap("failed to start remote shell",
                          refused() ? error("ssh: could not start shell") : error(libsshErrorText(session)));
  }
  channel_->markShellStarted();
  co_return status{};
}

heldSSHLogin::~heldSSHLogin() {
  if (!run_) return;
  // The run's timer and libssh session belong to its strand.
  sshStrand strand = run_->strand();
  asio::post(strand, [run = std::move(run_)]() mutable { run.reset(); });
}

std::unique_ptr<loginRun> heldSSHLogin::take(const std::string& user, const std::string& dialAddress,
                                            const std::string& owner) {
  if (!run_ || user != user_ || owner != owner_ || toLowerAscii(dialAddress) != toLowerAscii(dialAddress_)) {
    return nullptr;
  }
  return std::move(run_);
}

std::optional<sshStrand> heldSSHLogin::strand() const {
  if (!run_) return std::nullopt;
  return run_->strand();
}

}  // namespace tesslin
