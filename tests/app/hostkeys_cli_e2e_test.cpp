// build/tesslin-hostkeys, run as an operator runs it, on a panel root whose store the
// service wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "knownhosts/detail/pinkey.h"
#include "knownhosts/detail/storefile.h"
#include "knownhosts/detail/tofu.h"
#include "knownhosts/store.h"
#include "knownhosts/storefile.h"
#include "knownhosts/tofu.h"
#include "support/childprocess.h"
#include "support/hostkey_store.h"
#include "support/service_process.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::builtProgram;
using testing::childProcess;

// A status of -1 means that the command did not exit in time.
struct commandRun {
  int status = -1;
  std::string out;
  std::string err;
};

class hostKeysCommand : public ::testing::Test, protected testing::panelRootStore {
 protected:
  // Runs the command with the panel root in TESSLIN_PANEL_ROOT (or, with `inRoot`, as its
  // working directory and no variable).
  commandRun run(const std::vector<std::string>& arguments, bool inRoot = false) {
    std::vector<std::string> variables;
    if (!inRoot) variables.push_back("TESSLIN_PANEL_ROOT=" + root.path());
    childProcess child(builtProgram("tesslin-hostkeys"), arguments, testing::serviceEnvironment(variables),
                       inRoot ? root.path() : "/");
    commandRun result;
    result.status = child.waitForExit(60s).value_or(-1);
    result.out = child.standardOutput();
    result.err = child.standardError();
    return result;
  }
  result<hostKeyAcceptance> check(const std::string& owner, const std::string& host, const std::string& key) {
    return tofuHostKeyCallback(owner, path, false)(host, "", "ssh-ed25519", key);
  }
  std::string fp(const std::string& key) { return hostKeyFingerprint("ssh-ed25519", key); }
};

TEST_F(hostKeysCommand, listsAndForgetsSoThatAChangedKeyCanBePinned) {
  ASSERT_TRUE(check("42", "203.0.113.5:22", "old").ok());
  ASSERT_TRUE(check("7", "203.0.113.5:22", "old").ok());
  ASSERT_TRUE(check("7", "198.51.100.7:2222", "other").ok());

  // Three pins but two host records: user 7 pinning the host that 42 had already recorded adds no
  // second record, and 42 stays its first recorder.
  const std::string listing =
      "# pins, oldest first: owner, host, pinned key\n"
      "42\t203.0.113.5:22\t" + fp("old") + "\n"
      "7\t203.0.113.5:22\t" + fp("old") + "\n"
      "7\t198.51.100.7:2222\t" + fp("other") + "\n"
      "# host records, oldest first: host, first recorded by, keys it has shown (oldest first)\n"
      "203.0.113.5:22\t42\t" + fp("old") + "\n"
      "198.51.100.7:2222\t7\t" + fp("other") + "\n";
  for (bool inRoot : {false, true}) {
    auto listed = run({"list"}, inRoot);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, listing);
  }

  // The server was reinstalled: its new key is refused until the operator forgets it.
  ASSERT_FALSE(check("42", "203.0.113.5:22", "new").ok());
  // The host is given without a port and is taken as port 22, as the reply shows.
  auto forgotten = run({"forget", "203.0.113.5", "--user", "42"});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(forgotten.out,
            "forgot 1 pin of 203.0.113.5:22 and its host record; the next key it presents is taken as its first\n");
  // This pins the new key for user 42, which is why the next forget counts two pins: this one and
  // user 7's old one.
  EXPECT_TRUE(check("42", "203.0.113.5:22", "new").ok());
  // User 7 keeps the old pin, and with it the refusal, until forgotten too.
  EXPECT_FALSE(check("7", "203.0.113.5:22", "new").ok());

  auto all = run({"forget", "203.0.113.5:22", "--all-users"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "forgot 2 pins of 203.0.113.5:22 and its host record; the next key it presents is taken as its first\n");
  auto left = loadKnownHosts(path);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->PinsOrder, std::vector<std::string>{userHostKey("7", "198.51.100.7:2222")});

  auto nothing = run({"forget", "203.0.113.5:22", "--all-users"});
  // Nothing to forget gives status 1, set apart from the 2 that wrong arguments give below.
  // Leaving out the user choice is such an error, so a bare "forget h" never means all users.
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err, "tesslin-hostkeys: nothing stored for 203.0.113.5:22\n");

  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {}, {"forget", "h"}, {"forget", "h", "--user"}, {"remove", "h"}, {"list", "a", "b"}}) {
    EXPECT_EQ(run(wrong).status, 2);
  }
}

TEST_F(hostKeysCommand, waitsForTheStoreLockAndNeverWritesABrokenStore) {
  ASSERT_TRUE(check("42", "203.0.113.5:22", "old").ok());
  // Another holder of the store's lock (as a service saving a pin would be) makes the
  // command wait; it leaves a mark just before it lets go.
  const std::string released = root.file("released");
  // flock holds the lock for as long as the shell runs. The line on standard error tells that the
  // lock is taken, and the sleep leaves the command time to run into it.
  childProcess holder("/usr/bin/flock",
                      {path + ".lock", "/bin/sh", "-c", "echo held >&2; sleep 1; : > '" + released + "'"},
                      {"PATH=/usr/bin:/bin"});
  // Without this wait the command could get to the lock first, and the test would prove nothing.
  ASSERT_TRUE(holder.waitForErrorLine("held", 30s)) << holder.standardError();
  auto forgotten = run({"forget", "203.0.113.5:22", "--all-users"});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  // A command that ignored the lock would normally finish within the holder's one-second sleep,
  // before the mark exists.
  EXPECT_TRUE(std::filesystem::exists(released)) << "the store changed while another process held its lock";
  EXPECT_EQ(holder.waitForExit(30s), 0);

  // A complete store with one byte after its end, so the parser fails on trailing data, not on a
  // damaged start.
  const std::string broken = bytes() + "x";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the command reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << broken;
  auto listed = run({"list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.err.find("tesslin-hostkeys: " + path + ": json: extra data at byte"), std::string::npos) << listed.err;
  auto refused = run({"forget", "203.0.113.5:22", "--all-users"});
  EXPECT_EQ(refused.status, 1);
  // Compared byte for byte: a refused forget must leave the unreadable store as it was, not
  // replace it with an empty one.
  EXPECT_EQ(bytes(), broken);
}

// The command runs as the user whose store it is, or not at all: run by anybody else
// (root included) it says whose it is and changes nothing; and it makes nothing on a
// panel root that has no store yet, where a folder of root's would lock the service out.
TEST_F(hostKeysCommand, refusesAnotherUserThanTheStoresOwnerAndMakesNothingForNothing) {
  const std::string data = root.file("data");
  auto fresh = run({"forget", "203.0.113.5:22", "--all-users"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err, "tesslin-hostkeys: nothing stored for 203.0.113.5:22\n");
  EXPECT_FALSE(std::filesystem::exists(data)) << "a store folder was made for nothing";

  if (::geteuid() != 0) GTEST_SKIP() << "handing the store to another user needs root";
  ASSERT_TRUE(check("42", "203.0.113.5:22", "old").ok());
  const std::string before = bytes();
  struct testCase {
    std::string name;
    std::string owned;  // handed to uid 4321
  };
  const testCase cases[] = {
      {"store folder of another user", data},
      {"panel root of another user, no store yet", root.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owned == root.path()) std::filesystem::remove_all(data);
    ASSERT_EQ(::chown(c.owned.c_str(), 4321, 4321), 0);
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"list"}, {"forget", "203.0.113.5", "--all-users"}}) {
      auto refused = run(arguments);
      EXPECT_EQ(refused.status, 1) << arguments[0];
      EXPECT_EQ(refused.err, "tesslin-hostkeys: " + c.owned + " belongs to uid 4321, not to the user running this (uid 0); "
                             "run it as that user\n")
          << arguments[0];
    }
    ASSERT_EQ(::chown(c.owned.c_str(), 0, 0), 0);
    if (c.owned == data) {
      EXPECT_EQ(bytes(), before);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(data)) << "the command made a store folder in another user's panel root";
}

}  // namespace
}  // namespace tesslin
