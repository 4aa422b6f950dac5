#include "knownhosts/tofu.h"

#include "base/detail/log.h"
#include "base/filelock.h"
#include "base/text.h"
#include "knownhosts/detail/caps.h"
#include "knownhosts/detail/pinkey.h"
#include "knownhosts/detail/storefile.h"
#include "knownhosts/detail/tofu.h"
#include "knownhosts/helpers.h"
#include "knownhosts/store.h"
#include "knownhosts/storefile.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <thread>
#include <vector>

namespace tesslin {
namespace {

using testing::readFile;
using testing::pin;
using testing::scratchDir;
using testing::statOf;
using testing::writeFile;

// Short form for the expected fingerprint of a blob. The key type is the one the fixture's check
// presents, so the two agree.
std::string fp(std::string_view blob) { return hostKeyFingerprint("ssh-ed25519", blob); }

// One panel root per test, so each test has a store object of its own.
class tofuCheck : public ::testing::Test {
 protected:
  result<hostKeyAcceptance> check(std::string_view owner, std::string_view host, std::string_view blob,
                                  bool confirmed = false) {
    return tofuHostKeyCallback(std::string(owner), path, confirmed)(host, "127.0.0.1:22", "ssh-ed25519", blob);
  }
  knownHostsStore fileStore() {
    auto loaded = loadKnownHosts(path);
    EXPECT_TRUE(loaded.ok()) << loaded.err().message();
    return loaded.ok() ? *loaded : knownHostsStore{};
  }

  // Must stay above path, which is initialised from it; members are initialised in the order of
  // declaration.
  scratchDir dir;
  std::string path = knownHostsPath(dir.path());
  const std::string host = "203.0.113.5:22";
};

TEST(hostKeyFingerprint, isTypeThenPaddedStandardBase64OfTheBlobDigest) {
  // The text after the second colon is the SHA-256 digest of "abc" in base64: 32 bytes give 44
  // characters, the last of them the = padding, which is kept.
  EXPECT_EQ(hostKeyFingerprint("ssh-ed25519", "abc"), "ssh-ed25519:SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // The prefix "ssh-rsa:SHA256:" takes 15 characters, so 16 also cover the first one of the
  // digest. An empty blob is hashed like any other.
  EXPECT_EQ(hostKeyFingerprint("ssh-rsa", "").substr(0, 16), "ssh-rsa:SHA256:4");
}

TEST(pinKey, ownersAndHostsAreNormalised) {
  std::string expected = pin("42", "example.com:22");
  EXPECT_EQ(userHostKey("42", "Example.COM:22"), expected);
  EXPECT_EQ(userHostKey(" 42\t", "  example.com:22 \n"), expected);
  EXPECT_EQ(userHostKey(std::string("4\0" "2", 3), "example.com:22"), expected);
  EXPECT_EQ(normalizeOwnerID(std::string(" \0 42 ", 6)), " 42");

  EXPECT_EQ(pinOwner(pin("42", "h:22")), "42");
  EXPECT_EQ(pinOwner(pin("", "h:22")), "");
  EXPECT_EQ(pinOwner("no-separator"), "");
}

TEST_F(tofuCheck, firstUsePinsAndRecordsTheHost) {
  auto first = check("42", host, "key-a");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, hostKeyAcceptance::pinned) << "the caller learns that this check pinned the key";
  knownHostsStore store = fileStore();
  EXPECT_EQ(store.Pins, (std::map<std::string, std::string>{{pin("42", host), fp("key-a")}}));
  EXPECT_EQ(store.Global.at(host), std::vector<std::string>{fp("key-a")});
  EXPECT_EQ(store.GlobalContrib.at(host), "42");
  EXPECT_EQ(store.GlobalOrder, std::vector<std::string>{host});
}

TEST_F(tofuCheck, pinnedKeyIsAcceptedWithoutWriting) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  struct stat before = statOf(path);
  auto again = check("42", host, "key-a");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, hostKeyAcceptance::known);
  struct stat after = statOf(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(tofuCheck, otherKeyForAPinIsAMismatchNamingBothFingerprints) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  std::string bytes = readFile(path);
  auto refused = check("42", host, "key-b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), "host key mismatch for 203.0.113.5:22: possible man-in-the-middle attack (pinned " +
                                         fp("key-a") + ", got " + fp("key-b") + ")");
  // A refused key must leave no trace: the file is the same byte for byte.
  EXPECT_EQ(readFile(path), bytes);
}

TEST_F(tofuCheck, newcomerMeetingTheRecordedKeyIsPinned) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  // Owner 7 has no pin yet, but the key is already in the host's record, so no confirmation is
  // needed.
  ASSERT_TRUE(check("7", host, "key-a").ok());
  knownHostsStore store = fileStore();
  EXPECT_EQ(store.Pins.at(pin("7", host)), fp("key-a"));
  EXPECT_EQ(store.Global.at(host), std::vector<std::string>{fp("key-a")});
  // The contributor stays the first user to record the host, however many others pin it later.
  EXPECT_EQ(store.GlobalContrib.at(host), "42");
}

TEST_F(tofuCheck, newcomerMeetingANewKeyIsRefusedUnlessConfirmed) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  std::string bytes = readFile(path);
  // Owner 7 has no pin to contradict, so this is a divergence from the host's record and not a
  // mismatch.
  auto refused = check("7", host, "key-b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(),
            "host key divergence for 203.0.113.5:22: this host previously presented a different key to another "
            "user (got " + fp("key-b") + ") - possible interception; explicit confirmation required");
  EXPECT_EQ(readFile(path), bytes);

  ASSERT_TRUE(check("7", host, "key-b", true).ok());
  knownHostsStore store = fileStore();
  EXPECT_EQ(store.Pins.at(pin("7", host)), fp("key-b"));
  // The confirmed key is added after the old one and does not replace it, so the key of owner 42
  // remains known for the host.
  EXPECT_EQ(store.Global.at(host), (std::vector<std::string>{fp("key-a"), fp("key-b")}));
  EXPECT_EQ(store.GlobalContrib.at(host), "42");
}

TEST_F(tofuCheck, hostWithAnEmptyListTakesTheKeyAndKeepsItsContributor) {
  // A host known by name but without any recorded key: there is nothing to diverge from, so the
  // first key is taken without confirmation.
  knownHostsStore seeded;
  seeded.Global[host] = {};
  seeded.GlobalContrib[host] = "1";
  seeded.GlobalOrder = {host};
  ASSERT_TRUE(saveKnownHosts(path, seeded).ok());
  ASSERT_TRUE(check("7", host, "key-a").ok());
  knownHostsStore store = fileStore();
  EXPECT_EQ(store.Global.at(host), std::vector<std::string>{fp("key-a")});
  EXPECT_EQ(store.GlobalContrib.at(host), "1");
}

TEST_F(tofuCheck, hostsAreNormalisedAndSeparatedByNameAndPort) {
  ASSERT_TRUE(check(" 42 ", " Example.COM:22 ", "key-a").ok());
  struct stat before = statOf(path);
  ASSERT_TRUE(check("42", "example.com:22", "key-a").ok());
  // The unchanged inode shows that the second spelling found the existing pin and did not record
  // another.
  EXPECT_EQ(statOf(path).st_ino, before.st_ino);
  auto refused = check("42", "EXAMPLE.com:22", "key-b");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.err().message().find("mismatch for example.com:22:"), std::string::npos);

  // The same server by address and on another port: separate pins and host records.
  ASSERT_TRUE(check("42", host, "key-a").ok());
  ASSERT_TRUE(check("42", "203.0.113.5:2222", "key-a").ok());
  knownHostsStore store = fileStore();
  EXPECT_EQ(store.Pins.size(), 3u);
  // The normalised name is what is stored, and hosts are listed in the order in which they were
  // first met.
  EXPECT_EQ(store.GlobalOrder, (std::vector<std::string>{"example.com:22", host, "203.0.113.5:2222"}));
}

TEST_F(tofuCheck, emptyHostNameFallsBackToTheRemoteAddress) {
  // Hides the fixture's check on purpose, because this test needs a remote address of its own.
  auto check = tofuHostKeyCallback("42", path, false);
  // The host is only white space, so the address takes its place and goes through the same
  // trimming and lower-casing.
  ASSERT_TRUE(check(" \t", " [2001:DB8::1]:22 ", "ssh-ed25519", "key-a").ok());
  EXPECT_TRUE(fileStore().Pins.contains(pin("42", "[2001:db8::1]:22")));
}

TEST_F(tofuCheck, pinKeyLongerThan320BytesIsRefusedUntouched) {
  // Owner + NUL + "h:22": 315 + 1 + 4 = 320 bytes.
  ASSERT_TRUE(check(std::string(315, 'u'), "h:22", "key-a").ok());
  EXPECT_TRUE(fileStore().Pins.contains(pin(std::string(315, 'u'), "h:22")));
  std::string bytes = readFile(path);

  // One more byte of owner gives 316 + 1 + 4 = 321, just past the limit.
  auto refused = check(std::string(316, 'u'), "h:22", "key-a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(),
            "host key store identifier for \"h:22\" is too long (321 bytes, max 320); refusing an unverifiable host");
  EXPECT_EQ(readFile(path), bytes);
}

TEST_F(tofuCheck, tooLongRefusalQuotesTheHost) {
  // The host has 320 + 1 + 3 = 324 bytes; with "42" and the NUL in front the key comes to 327. The
  // control byte must appear escaped in the message, so that it cannot disturb a terminal or a
  // log.
  auto refused = check("42", std::string(320, 'h') + "\x01:22", "key-a");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.err().message().find("\\x01:22\" is too long (327 bytes"), std::string::npos);
  // The refusal came before any write, so not even an empty store was created.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(tofuCheck, unwritableStoreStillAcceptsPinsButRefusesFirstUse) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  std::string bytes = readFile(path);
  // The tests run as root, for whom a read-only directory is still writable; a directory
  // in the place of the lock file makes every recording fail the same way.
  std::filesystem::remove(path + ".lock");
  // Opening a directory for writing fails with "is a directory" for every user, root included.
  std::filesystem::create_directory(path + ".lock");

  // An existing pin needs no write and so does not depend on the lock file.
  EXPECT_TRUE(check("42", host, "key-a").ok());
  auto refused = check("42", "198.51.100.7:22", "key-b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), "host key store unavailable: open " + path + ".lock: is a directory");
  EXPECT_TRUE(refused.err().hasCause());
  EXPECT_EQ(readFile(path), bytes);

  // Nothing of the refused key stayed in the cache: once writable again, another user's
  // different key for that host is the host's first, not a divergence.
  std::filesystem::remove(path + ".lock");
  EXPECT_TRUE(check("7", "198.51.100.7:22", "key-c").ok());
  EXPECT_EQ(fileStore().Global.at("198.51.100.7:22"), std::vector<std::string>{fp("key-c")});
}

TEST_F(tofuCheck, administratorEditsTakeEffectAtTheNextCheck) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  ASSERT_FALSE(check("42", host, "key-b").ok());

  // Removing only the pin turns the mismatch into a divergence.
  knownHostsStore edited = fileStore();
  // The host record still lists key-a, so key-b now differs from the record instead of from a pin,
  // even though the same user asks.
  edited.Pins.erase(pin("42", host));
  edited.PinsOrder.clear();
  ASSERT_TRUE(saveKnownHosts(path, edited).ok());
  auto divergence = check("42", host, "key-b");
  ASSERT_FALSE(divergence.ok());
  EXPECT_NE(divergence.err().message().find("host key divergence"), std::string::npos);

  // Removing the host's record as well lets the new key be pinned.
  edited.Global.clear();
  edited.GlobalContrib.clear();
  edited.GlobalOrder.clear();
  ASSERT_TRUE(saveKnownHosts(path, edited).ok());
  // With neither pin nor record left, the host counts as new and key-b is accepted as a first use.
  ASSERT_TRUE(check("42", host, "key-b").ok());
  EXPECT_EQ(fileStore().Pins.at(pin("42", host)), fp("key-b"));
}

TEST_F(tofuCheck, deletedFileStartsAnEmptyStore) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  ASSERT_TRUE(check("7", "other:22", "key-x").ok());
  std::filesystem::remove(path);

  // The cached pin for key-a must go with the file; were it kept, this check would end in a
  // mismatch.
  ASSERT_TRUE(check("42", host, "key-b").ok());
  knownHostsStore store = fileStore();
  EXPECT_EQ(store.Pins, (std::map<std::string, std::string>{{pin("42", host), fp("key-b")}}));
  // The other host is gone as well: the new file is not filled up from what was cached before.
  EXPECT_EQ(store.GlobalOrder, std::vector<std::string>{host});
}

TEST_F(tofuCheck, editKeepingSizeAndModificationTimeGoesUnnoticed) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  struct stat before = statOf(path);
  std::string bytes = readFile(path);
  // Same length, different pinned fingerprint, and the old modification time restored.
  std::string changed = bytes;
  std::string original = fp("key-a");
  std::string replacement = fp("key-b");
  ASSERT_EQ(original.size(), replacement.size());
  // The replacement has the same length, so the file size does not change.
  changed.replace(changed.find(original), original.size(), replacement);
  writeFile(path, changed);
  // The first entry is the access time, the second the modification time, in the order utimensat
  // expects.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  // The file now names key-b, yet key-a still matches: with size and modification time unchanged,
  // the cached store stays in use.
  EXPECT_TRUE(check("42", host, "key-a").ok());
  EXPECT_FALSE(check("42", host, "key-b").ok());
}

TEST_F(tofuCheck, concurrentChecksAllEndUpInTheFile) {
  constexpr int users = 6;
  constexpr int hostsEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int u = 0; u < users; ++u) {
    // The user number is captured by value, because the loop changes it while the threads are
    // running.
    threads.emplace_back([&, u] {
      auto userCheck = tofuHostKeyCallback("user" + std::to_string(u), path, false);
      for (int h = 0; h < hostsEach; ++h) {
        std::string name = "10.0." + std::to_string(u) + "." + std::to_string(h) + ":22";
        // The name serves as the key blob too, so each host has a key of its own and no check can
        // meet a divergence.
        if (userCheck(name, "", "ssh-ed25519", name).ok()) ++accepted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), users * hostsEach);
  knownHostsStore store = fileStore();
  // 6 users with 8 hosts each make 48 pins. Fewer would mean that one thread's save had
  // overwritten another's.
  EXPECT_EQ(store.Pins.size(), static_cast<size_t>(users * hostsEach));
  EXPECT_EQ(store.Global.size(), static_cast<size_t>(users * hostsEach));
  EXPECT_EQ(store.GlobalContrib.at("10.0.3.5:22"), "user3");
}

// A store that cannot be trusted refuses every key, pinned or new, is never written, says
// why once per cause, and serves again by itself once the file is repaired.
TEST_F(tofuCheck, unavailableStoreRefusesEveryKeyUntilRepaired) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The sink runs on the log's own thread while the test reads the lines, hence the mutex.
  setLogSink([&](std::string_view line) {
    // The checks' own audit lines are another test's business.
    if (line.find("[tesslin] audit ") != std::string_view::npos) return;
    std::lock_guard lock(linesMu);
    lines.push_back(testing::withoutLogStamp(line));
  });
  // Declared after the lines and their mutex, so it is destroyed before them and the sink is gone
  // by the time the things it refers to disappear. This also holds when an ASSERT leaves the test
  // early.
  struct restoreSink {
    ~restoreSink() { setLogSink({}); }
  } restore;
  auto takeLines = [&] {
    (void)flushLog();  // the log is written by its own thread
    std::lock_guard lock(linesMu);
    // Hands over the lines collected so far and leaves the list empty, so each call reports only
    // what came since the last one.
    return std::exchange(lines, {});
  };

  ASSERT_TRUE(check("42", host, "key-a").ok());
  const std::string good = readFile(path);
  const std::string data = dir.file("data");
  const std::string outside = dir.file("outside.json");
  writeFile(outside, good);

  // One way to spoil the store, the way back, and the reason expected in both the refusal and the
  // log.
  struct fault {
    std::string name;
    std::function<void()> make;
    std::function<void()> repair;
    std::string reason;  // what the refusal and the log line say after "unavailable: "
  };
  // Each repair has to restore the good content and a mode the store accepts, as the next fault
  // starts from there. The offset in the first reason counts from zero: the added x comes right
  // after the good bytes, so its position equals their number.
  const std::vector<fault> faults = {
      {"a stray byte from a hand edit", [&] { writeFile(path, good + "x"); }, [&] { writeFile(path, good); },
       path + ": json: extra data at byte " + std::to_string(good.size())},
      {"a value of the wrong type", [&] { writeFile(path, "{\"pins\": []}"); }, [&] { writeFile(path, good); },
       path + ": json: pins: want an object of strings, got array"},
      {"a directory in the file's place",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       [&] {
         std::filesystem::remove(path);
         writeFile(path, good);
         ::chmod(path.c_str(), 0600);
       },
       path + ": not a regular file"},
      {"a planted link",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_symlink(outside, path);
       },
       [&] {
         // The link is removed first; writing through it would go to the outside file and leave
         // the link in place.
         std::filesystem::remove(path);
         writeFile(path, good);
         ::chmod(path.c_str(), 0600);
       },
       path + ": is a symbolic link"},
      {"a folder others may write", [&] { ::chmod(data.c_str(), 0777); }, [&] { ::chmod(data.c_str(), 0700); },
       data + ": writable by group or others (mode 0777)"},
      {"a file its group may write", [&] { ::chmod(path.c_str(), 0620); }, [&] { ::chmod(path.c_str(), 0600); },
       path + ": writable by group or others (mode 0620)"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // Throws away lines from earlier steps, so the comparison below sees those of this fault
    // alone.
    takeLines();
    f.make();
    const std::string expected = "host key store unavailable: " + f.reason;
    // A matching key, a mismatching one and a new host all get the same answer, since no pin can
    // be consulted. The explicit std::string gives the three tuples one type, which the list in
    // braces needs.
    for (const auto& [owner, hostName, key] : {std::tuple{"42", host, "key-a"}, std::tuple{"42", host, "key-b"},
                                              std::tuple{"7", std::string("other:22"), "key-x"}}) {
      auto refused = check(owner, hostName, key);
      ASSERT_FALSE(refused.ok()) << owner << " " << hostName << " " << key;
      EXPECT_EQ(refused.err().message(), expected);
    }
    // Three refusals, one line: the cause is reported when it appears and not again while it
    // lasts.
    EXPECT_EQ(takeLines(), std::vector<std::string>{
                               "[tesslin] known-hosts store unavailable, refusing host keys until it is repaired: " +
                               f.reason})
        << "one line per cause, not one per check";
    // The file outside, which is the target of the planted link, must not have been changed by any
    // of the checks.
    EXPECT_EQ(readFile(outside), good);

    f.repair();
    // No restart or reset is needed: the next check reads the repaired file, and the old pin
    // decides again, accepting key-a and refusing key-b.
    EXPECT_TRUE(check("42", host, "key-a").ok());
    EXPECT_FALSE(check("42", host, "key-b").ok());
    // The recovery too is logged once, although two checks followed the repair.
    EXPECT_EQ(takeLines(), std::vector<std::string>{"[tesslin] known-hosts store " + path + " is readable again"});
    EXPECT_EQ(readFile(path), good);
  }

  // Giving a file to another user takes root, so this part is skipped for other users.
  if (::geteuid() == 0) {
    // A file someone else owns cannot vouch for anything either.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    auto refused = check("42", host, "key-a");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err().message(),
              "host key store unavailable: " + path + ": owned by uid 4321, not by the service's user (uid 0)");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(check("42", host, "key-a").ok());
  }
}

TEST_F(tofuCheck, brokenFileAtStartRefusesInsteadOfStartingEmpty) {
  // The fault as found: one stray byte, then a user whose host key changed meanwhile.
  ASSERT_TRUE(check("42", host, "key-a").ok());
  ASSERT_TRUE(check("7", "other:22", "key-x").ok());
  const std::string edited = readFile(path) + "\n}";
  knownHostsFile fresh(path);  // as a freshly started service sees it
  writeFile(path, edited);
  auto stillBroken = fresh.read([](const knownHostsStore&) {});
  ASSERT_FALSE(stillBroken.ok());
  EXPECT_NE(stillBroken.err().message().find(path + ": json: "), std::string::npos);
  auto refused = fresh.update(
      [](knownHostsStore& store) {
        store.Pins.clear();
        return true;
      },
      std::chrono::seconds(10));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(readFile(path), edited) << "a broken file must never be overwritten";
}

// Two objects for one file behave like two processes: separate caches and mutexes, one
// lock file. Every pin each of them saved must be in the file in the end.
TEST_F(tofuCheck, updatesFromSeparateStoreObjectsAreNeverLost) {
  knownHostsFile first(path);
  knownHostsFile second(path);
  constexpr int each = 40;
  std::atomic<int> failed{0};
  auto pinMany = [&](knownHostsFile& file, std::string owner) {
    for (int i = 0; i < each; ++i) {
      std::string target = "10.1.0." + std::to_string(i) + ":22";
      auto saved = file.update(
          [&](knownHostsStore& store) {
            recordPin(store, owner, userHostKey(owner, target), fp(target));
            return true;
          },
          std::chrono::seconds(10));
      if (!saved.ok()) ++failed;
    }
  };
  std::thread a(pinMany, std::ref(first), "a");
  std::thread b(pinMany, std::ref(second), "b");
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  knownHostsStore store = fileStore();
  EXPECT_EQ(store.Pins.size(), 2u * each);
  // Each object sees the other's pins, re-read because the file changed.
  size_t seen = 0;
  ASSERT_TRUE(first.read([&](const knownHostsStore& s) { seen = s.Pins.size(); }).ok());
  EXPECT_EQ(seen, 2u * each);
}

TEST_F(tofuCheck, savesLeaveNoTemporaryFilesAndRemoveLeftovers) {
  ASSERT_TRUE(check("42", host, "key-a").ok());
  // What a writer killed in the middle of a save leaves behind.
  writeFile(path + ".tmp-0123456789abcdef", "{\"pins\": {");
  // A new host is used because it forces a save, and it is the save that clears the leftover; a
  // matching pin would write nothing.
  ASSERT_TRUE(check("7", "other:22", "key-x").ok());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("data"))) {
    names.push_back(entry.path().filename().string());
  }
  // The directory is listed in no particular order. The lock file is expected to stay beside the
  // store after a save.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ssh_known_hosts.json", "ssh_known_hosts.json.lock"}));
  // The mask 07777 also covers the set-id and sticky bits, so none of these may be set either.
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(dir.file("data")).st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace tesslin

namespace tesslin {
namespace {

// One audit line per decision, naming the user, the host and what was decided; a
// refusal says why. The key itself never appears, only its fingerprint.
TEST_F(tofuCheck, eachDecisionLeavesOneAuditLine) {
  // Collects the log from here on, so the four checks below should yield four audit lines, in the
  // order in which they were made.
  testing::logCapture log;
  const std::string blob = "first-key-blob-material";
  ASSERT_TRUE(check("42", host, blob).ok());
  ASSERT_TRUE(check("42", host, blob).ok());
  ASSERT_FALSE(check("42", host, "other-key-blob-material").ok());
  // Owner 7 has no pin for this host, so this refusal is a divergence where the one before was a
  // mismatch.
  ASSERT_FALSE(check("7", host, "third-key-blob-material").ok());
  const std::string prefix = "[tesslin] audit host-key user=\"42\" host=\"" + host + "\" ";
  std::vector<std::string> audit;
  // Other lines may be logged in between, so only the host key decisions are picked out.
  for (const auto& line : log.lines()) {
    if (line.find("audit host-key") != std::string::npos) audit.push_back(line);
  }
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0], prefix + "decision=\"pinned\" fingerprint=\"" + fp(blob) + "\"");
  EXPECT_EQ(audit[1], prefix + "decision=\"matched\" fingerprint=\"" + fp(blob) + "\"");
  EXPECT_TRUE(audit[2].starts_with(prefix + "decision=\"refused\" why=\"mismatch\" reason=\"host key mismatch"))
      << audit[2];
  EXPECT_NE(audit[3].find("user=\"7\" host=\"" + host + "\" decision=\"refused\" why=\"divergence\""),
            std::string::npos)
      << audit[3];
  // All three blobs used above end in this text, so one search per line is enough to show that no
  // key material was logged.
  for (const auto& line : audit) EXPECT_EQ(line.find("key-blob-material"), std::string::npos) << line;
}

// While another process holds the store's lock, a pinned key is checked as ever. A first
// use is answered "busy" (no audit line) until it has met the lock held for its wait,
// and then refused as unavailable with one audit line; once the lock is free it pins.
TEST_F(tofuCheck, aHeldLockDelaysOnlyFirstUsesAndRefusesThemAfterTheWait) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(check("42", host, "key-a").ok());
  // flock excludes every other open of the file, in this process too.
  std::optional<exclusiveFileLock> held;
  {
    auto taken = exclusiveFileLock::acquire(path + ".lock", 0ms);
    ASSERT_TRUE(taken.ok()) << taken.err().message();
    held.emplace(std::move(*taken));
  }
  testing::logCapture log;
  EXPECT_TRUE(check("42", host, "key-a").ok()) << "a pinned key needs no lock";

  auto firstUse = tofuHostKeyCallback("7", path, false, storeLockWaiting::byCaller, 300ms);
  auto present = [&] { return firstUse(host, "127.0.0.1:22", "ssh-ed25519", "key-a"); };
  auto busy = present();
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.err().is(errHostKeyStoreBusy())) << busy.err().message();
  std::this_thread::sleep_for(350ms);
  auto refused = present();
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.err().is(errHostKeyStoreBusy()));
  EXPECT_EQ(refused.err().message(), "host key store unavailable: lock " + path + ".lock: held by another process");
  std::vector<std::string> audit;
  for (const auto& line : log.lines()) {
    if (line.find("audit host-key") != std::string::npos) audit.push_back(line);
  }
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_NE(audit[0].find("decision=\"matched\""), std::string::npos) << audit[0];
  EXPECT_NE(audit[1].find("user=\"7\" host=\"" + host + "\" decision=\"refused\" why=\"store_unavailable\""),
            std::string::npos)
      << audit[1];

  held.reset();
  EXPECT_TRUE(present().ok());
  EXPECT_EQ(fileStore().Pins.count(pin("7", host)), 1u);
}

// A first use that waits for the lock in its own thread (the admin command's way, and
// any caller without a strand to pause on) waits outside the store's cache: pinned keys
// are checked meanwhile, and the waiting first use pins once the lock is let go.
TEST_F(tofuCheck, aFirstUseWaitingInItsThreadForTheLockHoldsUpNoPinnedCheck) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(check("42", host, "key-a").ok());
  std::optional<exclusiveFileLock> held;
  {
    auto taken = exclusiveFileLock::acquire(path + ".lock", 0ms);
    ASSERT_TRUE(taken.ok()) << taken.err().message();
    held.emplace(std::move(*taken));
  }
  auto firstUse = std::async(std::launch::async, [&] {
    return tofuHostKeyCallback("7", path, false, storeLockWaiting::inThread, 10s)(host, "127.0.0.1:22",
                                                                               "ssh-ed25519", "key-a");
  });
  std::this_thread::sleep_for(200ms);  // the first use waits for the lock by now
  auto pinned = std::async(std::launch::async, [&] { return check("42", host, "key-a"); });
  const bool pinnedChecked = pinned.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(pinnedChecked) << "the pinned key's check waited behind the first use";
  EXPECT_EQ(firstUse.wait_for(0s), std::future_status::timeout) << "the first use stopped waiting for the lock";

  held.reset();
  auto pinnedNow = firstUse.get();
  ASSERT_TRUE(pinnedNow.ok()) << pinnedNow.err().message();
  EXPECT_EQ(*pinnedNow, hostKeyAcceptance::pinned);
  EXPECT_TRUE(pinned.get().ok());
  EXPECT_EQ(fileStore().Pins.count(pin("7", host)), 1u);
}

// Other processes that keep the lock while they save the store (a queue of first uses on
// several instances, one after the other) start a first use's wait afresh with each save,
// so it pins once they are done; a holder that saves nothing ends the wait. Both ways of
// waiting, in the thread and by the caller asking again.
TEST_F(tofuCheck, aFirstUseWaitsOnWhileTheLocksHoldersSaveAndNotForOneThatDoesNot) {
  using namespace std::chrono_literals;
  // The wait's bound is wide against the holder's 100 ms between saves, so that a loaded
  // machine's late wake-ups do not read as a holder that stopped saving; the holder keeps
  // the lock for twice the bound, so a holder that saves nothing outlasts it.
  constexpr auto wait = 1500ms;
  constexpr int holderRounds = 30;
  struct lockCase {
    const char* name;
    storeLockWaiting waiting;
    bool holderSaves;
  };
  const lockCase cases[] = {
      {"in the thread, holders that save", storeLockWaiting::inThread, true},
      {"in the thread, a holder that saves nothing", storeLockWaiting::inThread, false},
      {"by the caller, holders that save", storeLockWaiting::byCaller, true},
      {"by the caller, a holder that saves nothing", storeLockWaiting::byCaller, false},
  };
  ASSERT_TRUE(check("42", host, "key-a").ok());
  int round = 0;
  for (const lockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string owner = "waiter-" + std::to_string(++round);
    auto taken = exclusiveFileLock::acquire(path + ".lock", 0ms);
    ASSERT_TRUE(taken.ok()) << taken.err().message();
    // Holds the lock for 3 s, saving a pin of its own every 100 ms when it saves.
    std::thread holder([this, &c, round, held = std::move(*taken)] {
      for (int i = 0; i < holderRounds; ++i) {
        std::this_thread::sleep_for(100ms);
        if (!c.holderSaves) continue;
        knownHostsStore store = fileStore();
        const std::string target = "10.9." + std::to_string(round) + "." + std::to_string(i) + ":22";
        recordPin(store, "holder", userHostKey("holder", target), fp(target));
        EXPECT_TRUE(saveKnownHosts(path, store).ok());
      }
    });
    auto firstUse = tofuHostKeyCallback(owner, path, false, c.waiting, wait);
    result<hostKeyAcceptance> decided = error("not asked");
    for (;;) {
      decided = firstUse(host, "127.0.0.1:22", "ssh-ed25519", "key-a");
      if (decided.ok() || !decided.err().is(errHostKeyStoreBusy())) break;
      std::this_thread::sleep_for(20ms);
    }
    holder.join();
    const knownHostsStore store = fileStore();
    if (c.holderSaves) {
      EXPECT_TRUE(decided.ok()) << decided.err().message();
      EXPECT_EQ(store.Pins.count(pin(owner, host)), 1u);
      EXPECT_EQ(store.Pins.count(pin("holder", "10.9." + std::to_string(round) + "." + std::to_string(holderRounds - 1) + ":22")), 1u)
          << "a pin the holder saved was lost";
    } else {
      ASSERT_FALSE(decided.ok());
      EXPECT_EQ(decided.err().message(), "host key store unavailable: lock " + path + ".lock: held by another process");
      EXPECT_EQ(store.Pins.count(pin(owner, host)), 0u);
    }
  }
}

}  // namespace
}  // namespace tesslin
