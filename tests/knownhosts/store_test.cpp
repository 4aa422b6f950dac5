/*
 * Checks how the known-hosts store is turned into JSON, saved, loaded and put in order, along with
 * the path it is kept at and the copying of a store. sampleStore() and sampleFile are the same
 * data in memory and on disk, so a change to one needs the matching change to the other. Decoding
 * alone keeps order lists as written, while loading a file also normalises them. Tests that use
 * the disk work in a scratch directory of their own, and many set folder modes first because a
 * save refuses a folder that others may write.
 */
#include "knownhosts/store.h"
#include "knownhosts/storefile.h"

#include "knownhosts/detail/caps.h"
#include "knownhosts/detail/pinkey.h"
#include "knownhosts/detail/store.h"
#include "knownhosts/detail/storefile.h"
#include "knownhosts/helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace tesslin {
namespace {

using testing::readFile;
using testing::pin;
using testing::scratchDir;
using testing::writeFile;

// Pins of several owners (and one legacy key without an owner), hosts with fingerprint
// lists, a host with an empty list, contributors and order lists that differ from byte order.
knownHostsStore sampleStore() {
  knownHostsStore store;
  store.Pins[pin("42", "203.0.113.5:22")] = "ssh-ed25519:SHA256:AAAA";
  store.Pins[pin("7", "203.0.113.5:22")] = "ssh-ed25519:SHA256:AAAA";
  store.Pins[pin("7", "[2001:db8::1]:22")] = "ecdsa-sha2-nistp256:SHA256:CCCC";
  store.Pins["legacy<&>"] = "ssh-rsa:SHA256:BB+/=";
  store.Global["203.0.113.5:22"] = {"ssh-ed25519:SHA256:AAAA", "ssh-rsa:SHA256:BB+/="};
  store.Global["[2001:db8::1]:22"] = {"ecdsa-sha2-nistp256:SHA256:CCCC"};
  // An empty list is written as null and must read back as an empty list, with the host still
  // present.
  store.Global["caf\xc3\xa9.example:22"] = {};
  store.GlobalContrib["203.0.113.5:22"] = "42";
  store.GlobalContrib["[2001:db8::1]:22"] = "7";
  // Both order lists name each key of their map exactly once. Loading would otherwise drop or
  // append entries, and the reloaded store would no longer equal this one.
  store.PinsOrder = {pin("7", "[2001:db8::1]:22"), pin("42", "203.0.113.5:22"), "legacy<&>",
                     pin("7", "203.0.113.5:22")};
  store.GlobalOrder = {"[2001:db8::1]:22", "203.0.113.5:22", "caf\xc3\xa9.example:22"};
  return store;
}

constexpr std::string_view sampleFile = R"({
  "pins": {
    "42\u0000203.0.113.5:22": "ssh-ed25519:SHA256:AAAA",
    "7\u0000203.0.113.5:22": "ssh-ed25519:SHA256:AAAA",
    "7\u0000[2001:db8::1]:22": "ecdsa-sha2-nistp256:SHA256:CCCC",
    "legacy\u003c\u0026\u003e": "ssh-rsa:SHA256:BB+/="
  },
  "global": {
    "203.0.113.5:22": [
      "ssh-ed25519:SHA256:AAAA",
      "ssh-rsa:SHA256:BB+/="
    ],
    "[2001:db8::1]:22": [
      "ecdsa-sha2-nistp256:SHA256:CCCC"
    ],
    "café.example:22": null
  },
  "globalContrib": {
    "203.0.113.5:22": "42",
    "[2001:db8::1]:22": "7"
  },
  "pinsOrder": [
    "7\u0000[2001:db8::1]:22",
    "42\u0000203.0.113.5:22",
    "legacy\u003c\u0026\u003e",
    "7\u0000203.0.113.5:22"
  ],
  "globalOrder": [
    "[2001:db8::1]:22",
    "203.0.113.5:22",
    "café.example:22"
  ]
})";

TEST(knownHostsFile, storeIsWrittenByteForByteAndReadsBackTheSame) {
  scratchDir dir;
  std::string path = dir.file("data/ssh_known_hosts.json");
  auto written = saveKnownHosts(path, sampleStore());
  ASSERT_TRUE(written.ok()) << written.err().message();
  std::string first = readFile(path);
  EXPECT_EQ(first, sampleFile);
  // A successful save returns the number of bytes written.
  EXPECT_EQ(*written, static_cast<int64_t>(first.size()));

  // Saving over an existing file must give identical bytes, so the output depends on the store's
  // content alone.
  ASSERT_TRUE(saveKnownHosts(path, sampleStore()).ok());
  EXPECT_EQ(readFile(path), first);

  auto loaded = loadKnownHosts(path);
  ASSERT_TRUE(loaded.ok()) << loaded.err().message();
  EXPECT_EQ(*loaded, sampleStore());
}

// The contributor map and both order lists are left out when empty, whereas empty pins and hosts
// are still written as {}.
TEST(knownHostsFile, emptyStoreWritesOnlyTheTwoRequiredMembers) {
  EXPECT_EQ(encodeKnownHosts(knownHostsStore{}), "{\n  \"pins\": {},\n  \"global\": {}\n}");
}

TEST(knownHostsFile, invalidUtf8IsWrittenAsReplacementAndReadBackStable) {
  knownHostsStore store;
  store.Global["bad\xff:22"] = {};
  store.GlobalOrder = {"bad\xff:22"};
  std::string bytes = encodeKnownHosts(store);
  EXPECT_NE(bytes.find("\"bad\\ufffd:22\": null"), std::string::npos);

  // Raw invalid bytes in a hand-edited file are read as U+FFFD, so a save and a reload agree.
  auto decoded = decodeKnownHosts("{\"global\": {\"raw\xfe:22\": null}, \"globalOrder\": [\"raw\xfe:22\"]}");
  ASSERT_TRUE(decoded.ok()) << decoded.err().message();
  ASSERT_EQ(decoded->GlobalOrder.size(), 1u);
  EXPECT_EQ(decoded->GlobalOrder[0], "raw\xef\xbf\xbd:22");
  EXPECT_TRUE(decoded->Global.contains("raw\xef\xbf\xbd:22"));
  // After the first decoding no invalid byte is left, so another round through the encoder must
  // change nothing.
  auto again = decodeKnownHosts(encodeKnownHosts(*decoded));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *decoded);
}

// One input for the decoder. The expected store is compared only when decoding should succeed and
// does, so failing cases leave it empty; the name labels the output of a failed check.
struct decodeCase {
  const char* name;
  std::string_view input;
  bool ok;
  knownHostsStore expected;
};

TEST(knownHostsFile, readingRules) {
  knownHostsStore pinsB;
  pinsB.Pins["b"] = "2";
  knownHostsStore pinsA;
  pinsA.Pins["a"] = "1";
  knownHostsStore nulPin;
  nulPin.Pins[pin("42", "h:22")] = "fp";
  knownHostsStore nullHost;
  nullHost.Global["h:22"] = {};
  knownHostsStore nullValues;
  nullValues.Pins["k"] = "";
  // The empty entry matches no pin yet is expected to stay, because decoding does not normalise
  // order lists.
  nullValues.PinsOrder = {"", "k"};

  // Zero bytes count as an empty store, but white space alone is an error. When a member occurs in
  // several letter cases, the exact lower-case name wins wherever it stands and the contents are
  // not merged: "Pins" with a and "pins" with b give only b. The losing variant must still have
  // the right type, so "PINS": 5 fails the whole document.
  const decodeCase cases[] = {
      {"zero bytes", "", true, {}},
      {"white space only", " \n\t ", false, {}},
      {"bare null", "null", true, {}},
      {"null members", R"({"pins": null, "global": null, "globalContrib": null, "pinsOrder": null})", true, {}},
      {"pins as array", R"({"pins": []})", false, {}},
      {"number as fingerprint", R"({"global": {"h:22": [1]}})", false, {}},
      {"string as fingerprint list", R"({"global": {"h:22": "fp"}})", false, {}},
      {"object as order list", R"({"pinsOrder": {}})", false, {}},
      {"number as contributor", R"({"globalContrib": {"h:22": 7}})", false, {}},
      {"array document", "[]", false, {}},
      {"string document", R"("pins")", false, {}},
      {"trailing garbage", R"({} x)", false, {}},
      {"escaped NUL decoded", R"({"PINS": {"42\u0000h:22": "fp"}})", true, nulPin},
      {"exact name preferred after", R"({"Pins": {"a": "1"}, "pins": {"b": "2"}})", true, pinsB},
      {"exact name preferred before", R"({"pins": {"b": "2"}, "PINS": {"a": "1"}})", true, pinsB},
      {"any letter case", R"({"pInS": {"a": "1"}})", true, pinsA},
      {"wrong type in a case variant", R"({"pins": {}, "PINS": 5})", false, {}},
      {"unknown members ignored", R"({"other": [1, {"x": null}], "pins": {"a": "1"}})", true, pinsA},
      {"null fingerprint list", R"({"global": {"h:22": null}})", true, nullHost},
      {"null strings are empty", R"({"pins": {"k": null}, "pinsOrder": [null, "k"]})", true, nullValues},
  };
  for (const auto& c : cases) {
    auto decoded = decodeKnownHosts(c.input);
    EXPECT_EQ(decoded.ok(), c.ok) << c.name;
    // Both flags are tested so that a wrong outcome is reported by the check above without reading
    // a value that is not there.
    if (decoded.ok() && c.ok) {
      EXPECT_EQ(*decoded, c.expected) << c.name;
    }
    if (!decoded.ok()) {
      EXPECT_FALSE(decoded.err().message().empty()) << c.name;
    }
  }
}

TEST(knownHostsFile, decodingErrorsSayWhereTheFileIsWrong) {
  // Type errors name the top-level member, not the host inside it. For the syntax error, 13 bytes
  // come before the offending comma: a brace, a newline, two spaces, six for "pins" with its
  // quotes, a colon, a space and a brace. The position is thus the comma's offset counted from
  // zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"pins": []})", "json: pins: want an object of strings, got array"},
      {R"({"global": {"h:22": [true]}})", "json: global: want a string, got bool"},
      {"[]", "json: document: want an object, got array"},
      {"{\n  \"pins\": {,", "json: syntax error at byte 13"},
  };
  for (const auto& [input, expected] : cases) {
    auto decoded = decodeKnownHosts(input);
    ASSERT_FALSE(decoded.ok()) << input;
    EXPECT_EQ(decoded.err().message(), expected);
  }
}

TEST(knownHostsFile, loadingNormalisesOrdersAndDropsStrayContributors) {
  scratchDir dir;
  std::string path = dir.file("store.json");
  writeFile(path, R"({
    "pins": {"a": "1", "b": "2", "c": "3", "d": "4"},
    "global": {"h1": null, "h2": ["x"]},
    "globalContrib": {"h2": "42", "gone": "42"},
    "pinsOrder": ["b", "x", "a", "b"]
  })");
  auto loaded = loadKnownHosts(path);
  ASSERT_TRUE(loaded.ok()) << loaded.err().message();
  // From b, x, a, b the unknown x and the second b are dropped, which leaves b, a; the unlisted c
  // and d follow in byte order.
  EXPECT_EQ(loaded->PinsOrder, (std::vector<std::string>{"b", "a", "c", "d"}));
  // The file has no host order at all, so the list is built from the host names in byte order.
  EXPECT_EQ(loaded->GlobalOrder, (std::vector<std::string>{"h1", "h2"}));
  // "gone" has a contributor but no host record, so its entry is discarded.
  EXPECT_EQ(loaded->GlobalContrib, (std::map<std::string, std::string>{{"h2", "42"}}));
  EXPECT_EQ(loaded->Global.at("h1"), std::vector<std::string>{});
}

TEST(knownHostsFile, loadingMissingEmptyAndBrokenFiles) {
  scratchDir dir;
  auto missing = loadKnownHosts(dir.file("nothing.json"));
  // An absent file is the normal state before the first save and loads as an empty store, not as
  // an error.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, knownHostsStore{});

  writeFile(dir.file("empty.json"), "");
  auto empty = loadKnownHosts(dir.file("empty.json"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, knownHostsStore{});

  writeFile(dir.file("space.json"), "  \n");
  EXPECT_FALSE(loadKnownHosts(dir.file("space.json")).ok());

  // A directory in the file's place is a read error, not an absent file.
  std::filesystem::create_directory(dir.file("adir.json"));
  EXPECT_FALSE(loadKnownHosts(dir.file("adir.json")).ok());
}

// A file beyond the size limit is refused like a broken one, before it is read: loading
// and trimming a huge one held every host-key check up. The largest store the service
// can write, every cap full and every name as long as a pin key allows and made of bytes
// that JSON escapes, stays within the limit and reads back.
TEST(knownHostsFile, filesBeyondTheSizeLimitAreRefusedAndNoStoreWithinTheCapsIsOne) {
  scratchDir dir;
  const std::string huge = dir.file("huge.json");
  writeFile(huge, "{}");
  // Growing the file fills it with zero bytes up to one past the limit. The expected message
  // speaks of size and not of JSON, which shows that the size is judged first. The number in that
  // message is written out and must follow the constant if it changes.
  std::filesystem::resize_file(huge, maxKnownHostsFileBytes + 1);
  auto refused = loadKnownHosts(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), huge + ": larger than 33554432 bytes");

  knownHostsStore largest;
  // A SHA-256 digest is 32 bytes, which padded base64 turns into 44 characters.
  const std::string fingerprint = "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com:SHA256:" + std::string(44, 'A');
  // 2048 pins of 32 owners and 2048 host records of 8 contributors, owner and host
  // filling the 320 bytes of a pin key with control bytes.
  for (std::size_t i = 0; i < maxKnownHostPins; ++i) {
    // The second byte runs from 0x02 to 0x21, giving 32 different owners without using NUL, which
    // separates owner and host in a pin key.
    const std::string owner = {'\x01', static_cast<char>(0x02 + i % 32)};
    std::string host = std::to_string(i) + ":";
    host.resize(maxUserHostKeyLen - owner.size() - 1, '\x1b');
    const std::string key = pin(owner, host);
    largest.Pins[key] = fingerprint;
    largest.PinsOrder.push_back(key);
    largest.Global[host] = std::vector<std::string>(maxFingerprintsPerHost, fingerprint);
    largest.GlobalOrder.push_back(host);
    largest.GlobalContrib[host] = std::string{'\x01', static_cast<char>(0x02 + i % 8)};
  }
  const std::size_t written = encodeKnownHosts(largest).size();
  EXPECT_LE(written, maxKnownHostsFileBytes);
  ASSERT_TRUE(saveKnownHosts(dir.file("largest.json"), largest).ok());
  auto loaded = loadKnownHosts(dir.file("largest.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.err().message();
  EXPECT_EQ(loaded->Pins.size(), maxKnownHostPins);
  // The loop adds one host per pin, so this holds only while both caps are equal.
  EXPECT_EQ(loaded->Global.size(), maxGlobalHosts);
}

TEST(knownHostsOrder, normalisationKeepsFirstOccurrencesAndAppendsMissingKeysInByteOrder) {
  struct orderCase {
    std::vector<std::string> order;
    std::set<std::string> keys;
    std::vector<std::string> expected;
  };
  // Byte order puts the capital B (0x42) before a (0x61). Names without a key vanish, so an order
  // over no keys comes out empty.
  const orderCase cases[] = {
      {{"b", "x", "a", "b"}, {"a", "b", "c", "d"}, {"b", "a", "c", "d"}},
      {{}, {"z", "a", "B"}, {"B", "a", "z"}},
      {{"x", "y"}, {}, {}},
      {{"c", "c", "c"}, {"c"}, {"c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeKnownHostsOrder(c.order, c.keys), c.expected);
}

TEST(knownHostsPath, cleansTheJoinedPath) {
  // The root is trimmed first, and a blank one gives a path relative to the working directory. In
  // the fourth case x and the ".." after it cancel out. A ".." cannot climb above "/", but at the
  // front of a relative path it is kept, so "a/../.." becomes "..".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "data/ssh_known_hosts.json"},
      {"   ", "data/ssh_known_hosts.json"},
      {"/srv/panel/", "/srv/panel/data/ssh_known_hosts.json"},
      {" /srv//panel/./x/.. \n", "/srv/panel/data/ssh_known_hosts.json"},
      {"/", "/data/ssh_known_hosts.json"},
      {"/..", "/data/ssh_known_hosts.json"},
      {"../panel", "../panel/data/ssh_known_hosts.json"},
      {"a/../..", "../data/ssh_known_hosts.json"},
      {".", "data/ssh_known_hosts.json"},
  };
  for (const auto& [root, expected] : cases) EXPECT_EQ(knownHostsPath(root), expected) << root;
}

TEST(knownHostsSave, createsPrivateDirectoriesAndLeavesOnlyTheFile) {
  scratchDir dir;
  std::string path = dir.file("panel/data/ssh_known_hosts.json");
  std::filesystem::create_directories(dir.file("panel/data"));
  std::filesystem::permissions(dir.file("panel/data"), std::filesystem::perms::owner_all);
  // A umask of 022 still lets others read new files and folders, so the 0600 and 0700 expected
  // below must come from the save itself. The mask belongs to the whole process, so it is put back
  // before the first ASSERT, which could leave the test early.
  mode_t previous = ::umask(022);
  auto written = saveKnownHosts(path, sampleStore());
  auto again = saveKnownHosts(path, sampleStore());
  std::string deeper = dir.file("new/a/b/ssh_known_hosts.json");
  auto deeperWritten = saveKnownHosts(deeper, knownHostsStore{});
  ::umask(previous);
  ASSERT_TRUE(written.ok()) << written.err().message();
  ASSERT_TRUE(again.ok()) << again.err().message();
  ASSERT_TRUE(deeperWritten.ok()) << deeperWritten.err().message();

  EXPECT_EQ(readFile(path), sampleFile);
  EXPECT_EQ(*written, static_cast<int64_t>(sampleFile.size()));
  // Each save writes a temporary file of its own and renames it: nothing else stays.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("panel/data"))) {
    names.push_back(entry.path().filename().string());
  }
  // No lock file appears either, since a plain save does not create one.
  EXPECT_EQ(names, std::vector<std::string>{"ssh_known_hosts.json"});
  EXPECT_EQ(testing::statOf(path).st_mode & 0777, 0600u);
  EXPECT_EQ(testing::statOf(deeper).st_mode & 0777, 0600u);
  // Each missing folder on the way must be private, not just the innermost one.
  for (const char* made : {"new", "new/a", "new/a/b"}) {
    EXPECT_EQ(testing::statOf(dir.file(made)).st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(readFile(deeper), encodeKnownHosts(knownHostsStore{}));
}

TEST(knownHostsSave, failuresAreReturnedWithTheFileSystemText) {
  scratchDir dir;
  // A regular file in the folder's place makes the save fail even for root, whom permission bits
  // would not stop.
  writeFile(dir.file("data"), "a regular file where the directory belongs");
  auto blocked = saveKnownHosts(dir.file("data/ssh_known_hosts.json"), sampleStore());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.err().message(), "mkdir " + (dir.file("data")) + ": not a directory");

  // The rename fails: the temporary file is removed again and nothing else changes.
  std::string path = dir.file("ok/ssh_known_hosts.json");
  std::filesystem::create_directories(path + "/inside");
  // The folder must pass the check for foreign write access, or the save would be refused before
  // it reaches the rename.
  std::filesystem::permissions(dir.file("ok"), std::filesystem::perms::owner_all);
  auto overDirectory = saveKnownHosts(path, sampleStore());
  ASSERT_FALSE(overDirectory.ok());
  // The temporary name ends in a part that differs between saves, so only the start and the end of
  // the message are compared.
  EXPECT_TRUE(overDirectory.err().message().starts_with("rename " + path + ".tmp-"))
      << overDirectory.err().message();
  EXPECT_TRUE(overDirectory.err().message().ends_with(": is a directory")) << overDirectory.err().message();
  // The one entry left is the directory that blocked the rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("ok")), std::filesystem::directory_iterator()), 1);
}

TEST(knownHostsSave, refusesAFolderOthersMayWriteAndNeverFollowsALink) {
  scratchDir dir;
  std::filesystem::create_directories(dir.file("open"));
  std::filesystem::permissions(dir.file("open"), std::filesystem::perms::all);
  auto refused = saveKnownHosts(dir.file("open/ssh_known_hosts.json"), sampleStore());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), dir.file("open") + ": writable by group or others (mode 0777)");
  // The refusal leaves nothing behind in the folder, not even a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("open")), std::filesystem::directory_iterator()), 0);

  // A link planted in the store's place is replaced by the new file; its target is
  // neither written nor read.
  std::filesystem::create_directories(dir.file("data"));
  std::filesystem::permissions(dir.file("data"), std::filesystem::perms::owner_all);
  writeFile(dir.file("target"), "not the store");
  std::filesystem::create_symlink(dir.file("target"), dir.file("data/ssh_known_hosts.json"));
  // Loading reports the link as an error instead of reading its target or treating the store as
  // absent.
  auto linked = loadKnownHosts(dir.file("data/ssh_known_hosts.json"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.err().message(), dir.file("data/ssh_known_hosts.json") + ": is a symbolic link");
  // Renaming replaces the link's own name and leaves what it points to alone, which is why the
  // save succeeds where the load refused.
  ASSERT_TRUE(saveKnownHosts(dir.file("data/ssh_known_hosts.json"), sampleStore()).ok());
  EXPECT_EQ(readFile(dir.file("target")), "not the store");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("data/ssh_known_hosts.json")));
  EXPECT_EQ(readFile(dir.file("data/ssh_known_hosts.json")), sampleFile);
}

TEST(knownHostsClone, copySharesNothing) {
  knownHostsStore original = sampleStore();
  knownHostsStore copy = cloneKnownHostsStore(original);
  EXPECT_EQ(copy, original);
  // The changes reach a nested list, an order list and a map, so sharing any of these would show
  // in the original, which is compared with a newly built sample.
  copy.Global["203.0.113.5:22"].push_back("new");
  copy.PinsOrder.pop_back();
  copy.Pins.clear();
  EXPECT_EQ(original, sampleStore());
}

}  // namespace
}  // namespace tesslin
