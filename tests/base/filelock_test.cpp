#include "base/filelock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/childprocess.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::tempDirectory;

TEST(exclusiveFileLock, waitsForAnotherProcessToRelease) {
  tempDirectory dir;
  const std::string path = dir.file("store.lock");
  const std::string released = dir.file("released");
  // flock(1) would create the file readable by all, which the lock refuses.
  ASSERT_TRUE(exclusiveFileLock::acquire(path, 0ms).ok());
  // flock(1) takes the same kind of lock on the same file and holds it while its command
  // runs; the command leaves a mark just before it ends.
  childProcess holder("/usr/bin/flock", {path, "/bin/sh", "-c", "echo held >&2; sleep 1; : > '" + released + "'"},
                      {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(holder.waitForErrorLine("held", 30s)) << holder.standardError();

  auto lock = exclusiveFileLock::acquire(path, 30s);
  ASSERT_TRUE(lock.ok()) << lock.err().message();
  EXPECT_TRUE(std::filesystem::exists(released)) << "the lock was taken while another process held it";
  EXPECT_EQ(holder.waitForExit(30s), 0);
}

// A holder that does not let go costs the waiter its wait and no more, with an error
// that says so; one try (no wait) fails the same way at once.
TEST(exclusiveFileLock, aHolderThatKeepsTheLockEndsTheWaitWithLockHeld) {
  tempDirectory dir;
  const std::string path = dir.file("store.lock");
  ASSERT_TRUE(exclusiveFileLock::acquire(path, 0ms).ok());
  childProcess holder("/usr/bin/flock", {path, "/bin/sh", "-c", "echo held >&2; sleep 30"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(holder.waitForErrorLine("held", 30s)) << holder.standardError();
  for (auto wait : {0ms, 300ms}) {
    auto lock = exclusiveFileLock::acquire(path, wait);
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(lock.err().is(errLockHeld()));
    EXPECT_EQ(lock.err().message(), "lock " + path + ": held by another process");
  }
}

// Holders that get on with their work (a queue of them) start the wait afresh: the lock
// comes, however long the queue takes, while a holder that does nothing ends the wait.
TEST(exclusiveFileLock, holdersThatProgressKeepTheWaitGoing) {
  tempDirectory dir;
  const std::string path = dir.file("store.lock");
  const std::string released = dir.file("released");
  ASSERT_TRUE(exclusiveFileLock::acquire(path, 0ms).ok());
  childProcess holder("/usr/bin/flock", {path, "/bin/sh", "-c", "echo held >&2; sleep 1; : > '" + released + "'"},
                      {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(holder.waitForErrorLine("held", 30s)) << holder.standardError();
  int asked = 0;
  auto lock = exclusiveFileLock::acquire(path, 200ms, [&] { return ++asked > 0; });
  ASSERT_TRUE(lock.ok()) << lock.err().message();
  EXPECT_TRUE(std::filesystem::exists(released));
  EXPECT_GT(asked, 1);
  EXPECT_EQ(holder.waitForExit(30s), 0);
}

TEST(exclusiveFileLock, threadsOfOneProcessExcludeEachOther) {
  tempDirectory dir;
  const std::string path = dir.file("store.lock");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lock = exclusiveFileLock::acquire(path, 30s);
        ASSERT_TRUE(lock.ok()) << lock.err().message();
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(exclusiveFileLock, refusesWhatItMustNotOpenOrLock) {
  tempDirectory dir;
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("link.lock"));
  std::filesystem::create_directory(dir.file("dir.lock"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.lock").c_str(), 0600), 0);
  // Anyone who may open the file may hold the lock: read access is enough for flock.
  for (const auto& [name, mode] : {std::pair{"readable.lock", 0604}, std::pair{"group.lock", 0620}}) {
    dir.write(name, "");
    ASSERT_EQ(::chmod(dir.file(name).c_str(), static_cast<mode_t>(mode)), 0);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"link.lock", "lock " + dir.file("link.lock") + ": is a symbolic link"},
      {"dir.lock", "open " + dir.file("dir.lock") + ": is a directory"},
      {"fifo.lock", "lock " + dir.file("fifo.lock") + ": not a regular file"},
      {"readable.lock", "lock " + dir.file("readable.lock") + ": readable or writable by group or others (mode 0604)"},
      {"group.lock", "lock " + dir.file("group.lock") + ": readable or writable by group or others (mode 0620)"},
  };
  for (const auto& [name, expected] : cases) {
    auto lock = exclusiveFileLock::acquire(dir.file(name), 0ms);
    ASSERT_FALSE(lock.ok()) << name;
    EXPECT_EQ(lock.err().message(), expected);
  }
  // The link was not followed.
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));

  if (::geteuid() == 0) {
    const std::string foreign = dir.file("foreign.lock");
    ASSERT_TRUE(exclusiveFileLock::acquire(foreign, 0ms).ok());
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    auto lock = exclusiveFileLock::acquire(foreign, 0ms);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.err().message(), "lock " + foreign + ": owned by uid 4321, not by this user (uid 0)");
  }
}

}  // namespace
}  // namespace tesslin
