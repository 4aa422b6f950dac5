/*
 * Exercises the passkey store at three levels: edits to a store in memory, the JSON text it is
 * saved as, and the file that holds it on disk. The refusal checks mostly start from input that is
 * accepted and change one thing in it. States that the normal calls would refuse to produce are
 * built by filling the store's map or writing the file directly. The file test is one sequence, in
 * which later steps restore and reuse what the first update saved.
 */
#include "passkeys/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "passkeys/detail/store.h"
#include "support/childprocess.h"

namespace tesslin {
using namespace std::chrono_literals;
namespace {

// The creation time, last, stays empty: addPasskey fills it in, but a record pushed straight into
// a store keeps it blank.
passkeyRecord record(std::string name, std::string credential) {
  return {std::move(name), std::move(credential), "panel.example", "sk-ecdsa-sha2-nistp256@openssh.com AAAAAQ==", ""};
}

std::vector<std::string> names(const std::vector<passkeyRecord>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) out.push_back(key.Name);
  return out;
}

TEST(passkeyStore, addsListsAndRemovesEachUsersOwnPasskeys) {
  passkeyStore store;
  ASSERT_TRUE(addPasskey(store, "42", record("laptop", "AAAA")));
  auto unnamed = addPasskey(store, "42", record("", "BBBB"));
  ASSERT_TRUE(unnamed);
  // The number is not the list's length: with laptop already stored, the first generated name is
  // still passkey-1.
  EXPECT_EQ(unnamed->Name, "passkey-1");
  // The user id is trimmed, so this key joins user 42's list and becomes passkey-2.
  ASSERT_TRUE(addPasskey(store, " 42 ", record("", "CCCC")));
  ASSERT_TRUE(addPasskey(store, "7", record("laptop", "AAAA"))) << "names and credentials are per user";
  EXPECT_EQ(names(passkeysOf(store, "42")), (std::vector<std::string>{"laptop", "passkey-1", "passkey-2"}));
  EXPECT_EQ(names(passkeysOf(store, "7")), (std::vector<std::string>{"laptop"}));
  EXPECT_TRUE(passkeysOf(store, "99").empty());
  EXPECT_FALSE(passkeysOf(store, "42").front().Created.empty());

  // DDDD is a new credential here and phone a new name on the next line, so each refusal rests on
  // a single clash.
  EXPECT_FALSE(addPasskey(store, "42", record("laptop", "DDDD"))) << "a taken name";
  EXPECT_FALSE(addPasskey(store, "42", record("phone", "AAAA"))) << "a credential registered already";
  EXPECT_FALSE(addPasskey(store, "42", record("two words", "EEEE")));
  EXPECT_FALSE(addPasskey(store, "", record("x", "EEEE"))) << "no user";
  EXPECT_FALSE(addPasskey(store, "42", record("x", "not base64url!")));

  EXPECT_TRUE(removePasskey(store, "42", "passkey-1"));
  EXPECT_FALSE(removePasskey(store, "42", "passkey-1"));
  EXPECT_FALSE(removePasskey(store, "42", "nothing"));
  EXPECT_FALSE(removePasskey(store, "99", "laptop"));
  EXPECT_EQ(names(passkeysOf(store, "7")), (std::vector<std::string>{"laptop"}));
  EXPECT_TRUE(removePasskey(store, "7", "laptop"));
  // Looks in the map itself, because passkeysOf gives an empty list for an unknown user too.
  EXPECT_FALSE(store.Users.contains("7")) << "a user without passkeys leaves no entry";
}

TEST(passkeyStore, capsPerUserAndInTotal) {
  passkeyStore store;
  for (std::size_t i = 0; i < maxPasskeysPerUser; ++i) {
    // Encoding the index gives a distinct, well-formed credential per round; a repeated one would
    // be refused before the cap is reached.
    ASSERT_TRUE(addPasskey(store, "42", record("", base64UrlEncode("key " + std::to_string(i)))));
  }
  auto refused = addPasskey(store, "42", record("", base64UrlEncode("one more")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.err().message().find("too many passkeys"), std::string::npos);

  passkeyStore full;
  for (std::size_t i = 0; i < maxPasskeys; ++i) {
    // Pushes directly, past addPasskey's checks. The division fills one user up to the per-user
    // cap before starting the next, so the newcomer below can only run into the total.
    full.Users["u" + std::to_string(i / maxPasskeysPerUser)].push_back(record("k" + std::to_string(i), "AAAA"));
  }
  EXPECT_FALSE(addPasskey(full, "newcomer", record("", "AAAA")));
  EXPECT_FALSE(full.Users.contains("newcomer"));
}

TEST(passkeyStore, fileFormatReadsBackAndRefusesDamagedFiles) {
  passkeyStore store;
  ASSERT_TRUE(addPasskey(store, "42", record("laptop", "AAAA")));
  // The quote in the user id has to be escaped as a JSON key and come back unchanged.
  ASSERT_TRUE(addPasskey(store, "a\"b", record("phone", "BBBB")));
  const std::string bytes = encodePasskeys(store);
  auto back = decodePasskeys(bytes);
  ASSERT_TRUE(back) << back.err().message();
  EXPECT_EQ(*back, store);
  EXPECT_EQ(encodePasskeys(*back), bytes);
  EXPECT_TRUE(decodePasskeys(""));
  EXPECT_TRUE(decodePasskeys("{}"));

  const std::string good = R"({"users":{"42":[{"name":"laptop","credentialId":"AAAA","rpId":"panel.example",)"
                           R"("publicKey":"sk-ecdsa-sha2-nistp256@openssh.com AAAAAQ==","created":"2026-12-15T12:00:00Z"}]}})";
  ASSERT_TRUE(decodePasskeys(good));
  // Edits a fresh copy of the good text, first match only. The searched text must occur in it:
  // otherwise find gives npos and replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<const char*, std::string> damaged[] = {
      {"not JSON", good.substr(0, good.size() - 1)},
      {"users not an object", R"({"users":[]})"},
      {"a number for a name", with(R"("laptop")", "7")},
      {"a missing member", with(R"("rpId":"panel.example",)", "")},
      {"another key type", with("sk-ecdsa-sha2-nistp256@openssh.com", "ssh-ed25519")},
      {"a bad time", with("2026-12-15T12:00:00Z", "yesterday")},
      {"a name with a space", with(R"("laptop")", R"("my laptop")")},
      {"a padded user id", with(R"("42")", R"(" 42")")},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decodePasskeys(text));
  }
  // The <= makes one key more than the cap allows.
  passkeyStore overCap;
  for (std::size_t i = 0; i <= maxPasskeysPerUser; ++i) overCap.Users["42"].push_back(record("k" + std::to_string(i), "AAAA"));
  // Without valid times the file could be refused for those instead.
  for (auto& key : overCap.Users["42"]) key.Created = "2026-12-15T12:00:00Z";
  EXPECT_FALSE(decodePasskeys(encodePasskeys(overCap))) << "a hand-edited file beyond the cap";
}

TEST(passkeysFile, savesOwnerOnlyAndFailsClosedUntilRepaired) {
  testing::tempDirectory dir;
  const std::string path = passkeysPath(dir.path());
  EXPECT_EQ(path, dir.path() + "/data/passkeys.json");
  passkeysFile file(path);
  ASSERT_TRUE(file.update(
      [](passkeyStore& store) { return addPasskey(store, "42", record("laptop", "AAAA")).ok(); }, 0ms));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));

  // Another process's object sees the change.
  passkeysFile other(path);
  std::vector<std::string> seen;
  ASSERT_TRUE(other.read([&](const passkeyStore& store) { seen = names(passkeysOf(store, "42")); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"laptop"}));

  const std::string saved = *readWholeFile(path);
  // Half the JSON is left. The mode is set back to 0600 so that the content is what gets refused,
  // not the permissions.
  dir.write("data/passkeys.json", saved.substr(0, saved.size() / 2));
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(file.read([](const passkeyStore&) {}));
  EXPECT_FALSE(file.update(
      [](passkeyStore& store) { return addPasskey(store, "42", record("phone", "BBBB")).ok(); }, 0ms));
  EXPECT_EQ(*readWholeFile(path), saved.substr(0, saved.size() / 2)) << "a damaged file is never overwritten";

  // The content is whole again, leaving the group's write bit as the sole fault.
  dir.write("data/passkeys.json", saved);
  ::chmod(path.c_str(), 0620);
  EXPECT_FALSE(file.read([](const passkeyStore&) {})) << "writable by the group";
  ::chmod(path.c_str(), 0600);
  // The same object that failed above reads again, so a failure does not stick once the file is
  // repaired.
  ASSERT_TRUE(file.read([&](const passkeyStore& store) { seen = names(passkeysOf(store, "42")); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"laptop"}));

  // The link's target is the intact 0600 file that was just read, so the link itself is the reason
  // for the refusal.
  std::filesystem::rename(path, path + ".real");
  std::filesystem::create_symlink(path + ".real", path);
  EXPECT_FALSE(file.read([](const passkeyStore&) {})) << "a symbolic link";
}

}  // namespace
}  // namespace tesslin
