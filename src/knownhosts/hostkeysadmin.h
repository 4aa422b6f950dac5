#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "knownhosts/store.h"

namespace tesslin {

// What the operator's command (tesslin-hostkeys) does to a store, apart from the file.

// A host as the operator types it, in the form pins use: trimmed, lower-cased, and with
// ":22" added when it names no port ("203.0.113.5", "[2001:db8::1]" and "2001:db8::1"
// become "203.0.113.5:22" and "[2001:db8::1]:22").
std::string hostArgument(std::string_view typed);

// The store as text, oldest first: one line per pin (owner, host, pinned key) and one per
// host record (host, contributor, the keys it has shown), tab-separated under a comment
// line; texts with blanks, control bytes or quotes are quoted. Only `host`'s entries when
// given.
std::string describeKnownHosts(const knownHostsStore& store, const std::optional<std::string>& host = std::nullopt);

// Who may run the operator's command on the store at `storePath`: the user who owns its
// folder or, while there is none, the folder that will hold it (the panel root, where the
// service makes it as its own user). The refusal naming that user when the calling user
// is another (root included: a folder or lock file it made would lock the service out);
// none otherwise, also when neither can be looked at (the store then says why).
std::optional<error> refuseAnotherUserThanTheStoreOwner(const std::string& storePath);

struct forgottenHost {
  std::size_t pins = 0;
  bool record = false;
};

// Removes the pins of `host` (those of `owner` only, when given) and the host's record of
// keys it has shown, so that the next key the host presents is taken as its first.
forgottenHost forgetHostPins(knownHostsStore& store, const std::string& host,
                             const std::optional<std::string>& owner);
// What forgetHostPins would remove, leaving the store as it is.
forgottenHost forgettableHostPins(const knownHostsStore& store, const std::string& host,
                                  const std::optional<std::string>& owner);

}  // namespace tesslin
