// build/tesslin-hostkeys, run as an operator runs it, on a panel root whose store the
// service wrote.
#include <gtest/gtest.h>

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
  auto forgotten = run({"forget", "203.0.113.5", "--user", "42"});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(forgotten.out,
            "forgot 1 pin of 203.0.113.5:22 and its host record; the next key it presents is taken as its first\n");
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
  childProcess holder("/usr/bin/flock",
                      {path + ".lock", "/bin/sh", "-c", "echo held >&2; sleep 1; : > '" + released + "'"},
                      {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(holder.waitForErrorLine("held", 30s)) << holder.standardError();
  auto forgotten = run({"forget", "203.0.113.5:22", "--all-users"});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_TRUE(std::filesystem::exists(released)) << "the store changed while another process held its lock";
  EXPECT_EQ(holder.waitForExit(30s), 0);

  const std::string broken = bytes() + "x";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << broken;
  auto listed = run({"list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.err.find("tesslin-hostkeys: " + path + ": json: extra data at byte"), std::string::npos) << listed.err;
  auto refused = run({"forget", "203.0.113.5:22", "--all-users"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(bytes(), broken);
}

}  // namespace
}  // namespace tesslin
