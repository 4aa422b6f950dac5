/*
 * Serves the page's passkey commands against the store file and lets a login have data signed by a
 * passkey in the browser. Store access goes through runBlocking, so the coroutines wait for file
 * work without doing it on their own thread. A command ends in exactly one answer message, a
 * failure included. For a login, passkeysForLogin picks the candidate keys, and the signer from
 * pagePasskeySigner then sends the page one request and reads one reply.
 */
#include "server/detail/passkeys.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "base/blocking.h"
#include "base/crypto.h"
#include "passkeys/store.h"
#include "base/text.h"
#include "sshtarget/skkey.h"
#include "sshtarget/sshconnection.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;

// The write's status is dropped: the answer is the last step of a command, so nothing is left to
// do if the page has gone. The caller keeps `connection` and `context` alive until this completes.
asio::awaitable<void> send(wsConnection& connection, oneShotSignal& context, wsMessage message) {
  auto encoded = std::make_shared<const std::string>(encodeMessage(message));
  (void)co_await connection.writeText(std::move(encoded), std::nullopt, context);
}

std::string lineOf(const passkeyRecord& record) {
  auto blob = skKeyBlobFromText(record.PublicKey);
  // A stored key that cannot be parsed is still shown, as its raw text followed by the name, so
  // its owner can see it and remove it by name.
  return blob ? authorizedKeyLine(*blob, record.Name) : record.PublicKey + " " + record.Name;
}

std::optional<std::string> fromBase64Url(std::string_view text) {
  return base64Decode(text, base64Alphabet::url, base64Padding::forbidden);
}

// How long a change waits for the store's lock while another process (another instance)
// holds it and saves nothing: the person waits at the prompt meanwhile.
constexpr std::chrono::seconds passkeyStoreLockWait{5};

// Runs `change` on the store and gives its answer, or the store's refusal.
asio::awaitable<wsMessage> changeStore(const std::string& storePath,
                                       std::function<result<wsMessage>(passkeyStore&)> change) {
  // The work refers to `storePath` and `change` instead of copying them, so both must outlive the
  // await below. `change` lives in this coroutine's frame; callers keep `storePath` alive by
  // awaiting changeStore at once.
  auto work = [&storePath, &change]() -> result<wsMessage> {
    std::optional<result<wsMessage>> answer;
    status saved = passkeysFile::at(storePath).update(
        [&](passkeyStore& store) {
          // The answer leaves the callback through `answer`, because the callback's own return
          // value only tells update whether the change succeeded.
          answer.emplace(change(store));
          return answer->ok();
        },
        passkeyStoreLockWait);
    // This check comes before `answer` is read: when update fails, the callback may not have run
    // and `answer` may be empty.
    if (!saved) return error::wrap("passkey store unavailable", saved.err());
    return std::move(*answer);
  };
  result<wsMessage> answer = co_await runBlocking(std::move(work));
  if (!answer) co_return wsMessage{.Type = "error", .Error = "passkey: " + answer.err().message()};
  co_return std::move(*answer);
}

}  // namespace

bool isPasskeyCommand(std::string_view type) {
  return type == "passkey-list" || type == "passkey-add" || type == "passkey-remove";
}

// Callers check isPasskeyCommand first, because the last branch takes every type other than list
// and add as a removal. The parameters are taken by value so that they live in the coroutine's
// frame while the store work refers to them.
asio::awaitable<void> runPasskeyCommand(std::shared_ptr<oneShotSignal> context, std::shared_ptr<wsConnection> connection,
                                        std::string owner, wsMessage first, std::string storePath) {
  wsMessage answer;
  if (first.Type == "passkey-list") {
    std::vector<passkeyRecord> keys;
    auto work = [&] { return passkeysFile::at(storePath).read([&](const passkeyStore& store) { keys = passkeysOf(store, owner); }); };
    status read = co_await runBlocking(std::move(work));
    if (!read) {
      // The cause of the failed read is left out of the answer; changeStore, by contrast, passes
      // its error text on.
      answer = {.Type = "error", .Error = "passkey: passkey store unavailable"};
    } else {
      answer.Type = "passkeys";
      for (const auto& key : keys) answer.Passkeys.push_back({key.Name, lineOf(key)});
    }
  } else if (first.Type == "passkey-add") {
    auto cose = fromBase64Url(first.PublicKey);
    // `*cose` is read only when decoding succeeded; otherwise the error takes the place of the
    // blob, and both failures leave through the one check below.
    auto blob = cose ? skKeyBlobFromCose(*cose, first.RPID) : result<std::string>(error("the public key is not base64url"));
    if (!blob) {
      answer = {.Type = "error", .Error = "passkey: " + blob.err().message()};
    } else {
      // The key line is stored without a name, which has its own field; lineOf puts the two
      // together for display.
      passkeyRecord record{first.Name, first.CredentialID, first.RPID, authorizedKeyLine(*blob, ""), ""};
      answer = co_await changeStore(storePath, [&](passkeyStore& store) -> result<wsMessage> {
        auto added = addPasskey(store, owner, record);
        if (!added) return added.err();
        // Name and line come from the record that addPasskey returned, not from the page's
        // message.
        return wsMessage{.Type = "passkey-added", .Name = added->Name, .Line = lineOf(*added)};
      });
    }
  } else {
    answer = co_await changeStore(storePath, [&](passkeyStore& store) -> result<wsMessage> {
      if (!removePasskey(store, owner, first.Name)) return error("no passkey named " + quoteText(first.Name));
      return wsMessage{.Type = "passkey-removed", .Name = first.Name};
    });
  }
  co_await send(*connection, *context, std::move(answer));
}

// Gives the owner's passkeys for one relying party ID. An empty `rpId` gives none and leaves the
// store untouched, and a key whose text does not parse is skipped without stopping the others.
asio::awaitable<std::vector<passkeyIdentity>> passkeysForLogin(std::string storePath, std::string owner,
                                                               std::string rpId) {
  std::vector<passkeyIdentity> identities;
  if (rpId.empty()) co_return identities;
  auto work = [&] {
    return passkeysFile::at(storePath).read([&](const passkeyStore& store) {
      for (const auto& key : passkeysOf(store, owner)) {
        if (key.RPID != rpId) continue;
        auto blob = skKeyBlobFromText(key.PublicKey);
        if (blob) identities.push_back({key.Name, key.CredentialID, key.RPID, std::move(*blob)});
      }
    });
  };
  (void)co_await runBlocking(std::move(work));
  co_return identities;
}

namespace {

// Has two ways to say no. An error means the exchange itself broke: the write or read failed, or
// the reply had an unexpected type. A skipped or declined answer is a normal result with a reason.
asio::awaitable<result<passkeySignAnswer>> askPage(std::shared_ptr<oneShotSignal> context,
                                                   std::shared_ptr<wsConnection> connection, passkeySignRequest request,
                                                   std::chrono::steady_clock::duration limit) {
  wsMessage ask{.Type = "passkey-sign",
                .Name = request.passkey.name,
                .CredentialID = request.passkey.credentialID,
                .RPID = request.passkey.rpID,
                .Challenge = base64UrlEncode(request.signedData)};
  auto encoded = std::make_shared<const std::string>(encodeMessage(ask));
  if (status sent = co_await connection->writeText(std::move(encoded), std::nullopt, *context); !sent) {
    co_return error::wrap("the page is gone", sent.err());
  }
  // Set after the write and right before the read, so that the limit covers the wait for the
  // person's answer.
  connection->limitNextRead(limit);
  wsMessage answer;
  if (status read = co_await connection->readMessage(answer, *context); !read) {
    co_return error::wrap("no answer from the page to the passkey request", read.err());
  }
  passkeySignAnswer out;
  if (answer.Type == "passkey-skip") {
    out.outcome = passkeySignAnswer::kind::skipped;
    out.reason = answer.Error;
    co_return out;
  }
  if (answer.Type != "passkey-signature") co_return error("expected a passkey answer");
  auto authenticatorData = fromBase64Url(answer.AuthenticatorData);
  auto clientData = fromBase64Url(answer.ClientDataJSON);
  auto signature = fromBase64Url(answer.Signature);
  // Not used, and the login goes on without it.
  out.outcome = passkeySignAnswer::kind::declined;
  // The IDs are compared as text, undecoded, so the page must return the credential ID exactly as
  // it was sent. The outcome is already declined here, and both early returns rely on that.
  if (answer.CredentialID != request.passkey.credentialID) {
    out.reason = "the answer is for another passkey";
    co_return out;
  }
  if (!authenticatorData || !clientData || !signature) {
    out.reason = "the answer's fields are not base64url";
    co_return out;
  }
  // Reached only when the reply names the right credential and all three fields decoded. Whether
  // the signature itself holds is not checked in this function.
  out.outcome = passkeySignAnswer::kind::signed_;
  out.assertion = {std::move(*authenticatorData), std::move(*clientData), std::move(*signature)};
  co_return out;
}

}  // namespace

// The signer shares ownership of the signal and the connection, so both live as long as it does.
// Its body is a coroutine that reads the captures from the lambda object, so the signer must
// outlive each awaitable it returns.
passkeySigner pagePasskeySigner(std::shared_ptr<oneShotSignal> context, std::shared_ptr<wsConnection> connection,
                                asio::any_io_executor executor, std::chrono::steady_clock::duration limit) {
  return [context, connection, executor, limit](passkeySignRequest request) -> asio::awaitable<result<passkeySignAnswer>> {
    // An awaitable does not start until it is awaited, so the whole exchange runs where runOn puts
    // it, on `executor`, and not where the signer was called.
    auto exchange = askPage(context, connection, std::move(request), limit);
    co_return co_await runOn(executor, std::move(exchange));
  };
}

}  // namespace tesslin
