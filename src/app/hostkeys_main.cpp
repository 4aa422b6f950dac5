// tesslin-hostkeys: lists and forgets the host keys the service has pinned, for an
// operator resolving a refused key without editing the store file by hand.
//   tesslin-hostkeys list [<host>]
//   tesslin-hostkeys forget <host> --user <user-id>
//   tesslin-hostkeys forget <host> --all-users
// The store is the panel root's data/ssh_known_hosts.json, the panel root found exactly
// as the service finds it (TESSLIN_PANEL_ROOT from the environment, else the working
// directory). Changes take the store's lock, so they
// are safe while the service runs; it sees them at its next host-key check. Run it as the
// service's user: the store refuses files that another user owns.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "knownhosts/hostkeysadmin.h"
#include "knownhosts/storefile.h"

namespace {

int usage() {
  std::fputs(
      "usage: tesslin-hostkeys list [<host>]\n"
      "       tesslin-hostkeys forget <host> --user <user-id>\n"
      "       tesslin-hostkeys forget <host> --all-users\n"
      "<host> is host:port as the refusal names it; without a port, port 22.\n",
      stderr);
  return 2;
}

int failed(const tesslin::error& e) {
  std::fprintf(stderr, "tesslin-hostkeys: %s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tesslin;
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  std::optional<std::string> host;
  std::optional<std::string> owner;
  if (command == "list") {
    if (argc > 3) return usage();
    if (argc == 3) host = hostArgument(argv[2]);
  } else if (command == "forget") {
    if (argc == 4 && std::string_view(argv[3]) == "--all-users") {
    } else if (argc == 5 && std::string_view(argv[3]) == "--user") {
      owner = argv[4];
    } else {
      return usage();
    }
    host = hostArgument(argv[2]);
  } else {
    return usage();
  }
  if (host && host->empty()) return usage();

  const std::string storePath = knownHostsPath(loadPanelEnvironment());
  if (auto refusal = refuseAnotherUserThanTheStoreOwner(storePath)) return failed(*refusal);
  knownHostsFile& file = knownHostsFile::at(storePath);
  if (command == "list") {
    std::string text;
    if (auto read = file.read([&](const knownHostsStore& store) { text = describeKnownHosts(store, host); }); !read) {
      return failed(read.err());
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }

  auto nothingStored = [&] {
    std::fprintf(stderr, "tesslin-hostkeys: nothing stored for %s%s\n", host->c_str(),
                 owner ? (" and user " + *owner).c_str() : "");
    return 1;
  };
  // Looked at first, so that a store with nothing to forget (or none yet) is left as it
  // is: no folder or lock file made for nothing.
  forgottenHost forgotten;
  if (auto read = file.read([&](const knownHostsStore& store) { forgotten = forgettableHostPins(store, *host, owner); });
      !read) {
    return failed(read.err());
  }
  if (forgotten.pins == 0 && !forgotten.record) return nothingStored();
  // The service holds the lock for a moment per pin; anything longer is not worth waiting for.
  auto updated = file.update(
      [&](knownHostsStore& store) {
        forgotten = forgetHostPins(store, *host, owner);
        return forgotten.pins > 0 || forgotten.record;
      },
      std::chrono::seconds(10));
  if (!updated) return failed(updated.err());
  if (forgotten.pins == 0 && !forgotten.record) return nothingStored();
  std::printf("forgot %zu pin%s of %s%s; the next key it presents is taken as its first\n", forgotten.pins,
              forgotten.pins == 1 ? "" : "s", host->c_str(), forgotten.record ? " and its host record" : "");
  return 0;
}
