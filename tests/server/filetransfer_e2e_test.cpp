// File transfers through the real service binary against a real OpenSSH server with its
// SFTP subsystem: files up and back byte for byte, the refusals a person meets, a full
// disk, cancels and a browser that leaves, two uploads at once, the session ending in the
// middle, a server without file transfer, and the service's memory during a 1 GiB file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "support/access_token.h"
#include "support/childprocess.h"
#include "support/file_client.h"
#include "support/service_process.h"
#include "support/sshd_fixture.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::serviceProcess;
using testing::sshdFixture;
using testing::wsTestClient;

const std::string tokenSecret = "file-transfer-test-secret-0123456789";

// Whether the SSH server offers the "sftp" subsystem (OpenSSH's sftp-server).
enum class sftpSubsystem { off, on };

// A directory of the SSH account's own, removed with what is in it when the test ends.
class remoteDirectory {
 public:
  explicit remoteDirectory(const std::string& user, const std::string& under = "/tmp") {
    std::string pattern = under + "/tesslin-files-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    const passwd* account = ::getpwnam(user.c_str());
    if (account != nullptr) {
      ::chown(path_.c_str(), account->pw_uid, account->pw_gid);
      uid_ = account->pw_uid;
      gid_ = account->pw_gid;
    }
    ::chmod(path_.c_str(), 0755);
  }
  ~remoteDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file owned by the account.
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    ::chown(file(name).c_str(), uid_, gid_);
  }
  // Names in the directory.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path_, ec)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

std::string readLocal(const std::string& path) {
  auto content = readWholeFile(path);
  return content ? *content : std::string("<missing>");
}

long long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// The service, the SSH server and one attached page with its file key.
class filesFixture : public ::testing::Test {
 protected:
  void start(sftpSubsystem sftp = sftpSubsystem::on, std::vector<std::string> extra = {}) {
    testing::sshdOptions options;
    if (sftp == sftpSubsystem::on) options.extraConfig = "Subsystem sftp /usr/lib/openssh/sftp-server\n";
    sshd_ = std::make_unique<sshdFixture>(options);
    ASSERT_TRUE(sshd_->ready()) << sshd_->failure();
    extra.push_back("TESSLIN_TOKEN_SECRET=" + tokenSecret);
    // AddressSanitizer keeps freed memory aside (256 MiB by default) before it reuses it:
    // without that quarantine, resident memory shows what the service itself holds.
    service_ = std::make_unique<serviceProcess>(
        extra, testing::serviceOptions{.asanExtra = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
    ASSERT_TRUE(service_->started);
    dir_ = std::make_unique<remoteDirectory>(sshd_->user());
    ASSERT_FALSE(dir_->path().empty());
    attach();
  }
  void attach() {
    terminal_ = std::make_unique<wsTestClient>();
    auto key = testing::attachForFiles(*terminal_, service_->port, testing::accessToken(tokenSecret, "files-user"),
                                       "ssh " + sshd_->user() + "@127.0.0.1 -p " + std::to_string(sshd_->port()),
                                       sshd_->password(), "files-" + hexEncode(randomBytes(6).value()));
    ASSERT_TRUE(key.ok()) << key.err().message();
    key_ = *key;
  }
  result<testing::transferEnd> upload(const std::string& name, const std::string& content,
                                      testing::uploadOptions options = {}) {
    if (options.dir.empty()) options.dir = dir_->path();
    return testing::uploadThrough(
        service_->port, key_, name, content.size(),
        [&content](std::uint64_t at, char* out, std::size_t n) { std::memcpy(out, content.data() + at, n); }, options);
  }
  result<testing::transferEnd> download(const std::string& path, std::string& into, testing::downloadOptions options = {},
                                        testing::downloadReply* reply = nullptr) {
    if (options.dir.empty()) options.dir = dir_->path();
    return testing::downloadThrough(
        service_->port, key_, path, [&into](std::uint64_t, std::string_view bytes) { into.append(bytes); }, options,
        reply);
  }
  // The terminal of the same session still answers.
  void expectTerminalAnswers() {
    ASSERT_TRUE(terminal_->send({.Type = "input", .Data = "echo still-$((20+22))\r"}).ok());
    testing::expectOutput(*terminal_, "still-42");
  }

  std::unique_ptr<sshdFixture> sshd_;
  std::unique_ptr<serviceProcess> service_;
  std::unique_ptr<remoteDirectory> dir_;
  std::unique_ptr<wsTestClient> terminal_;
  std::string key_;
};

TEST_F(filesFixture, filesOfEverySizeAndNameGoUpAndComeBackByteForByte) {
  start();
  const struct {
    std::string name;
    std::string content;
  } cases[] = {
      {"empty.bin", ""},
      {"one.bin", "x"},
      {"one-mebibyte.bin", testing::patternBytes(0, 1 << 20)},
      {"with space and 'single' \"double\" quotes.txt", "quoted\n"},
      {"über-файл-檔案.txt", "non-ascii\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = upload(c.name, c.content);
    ASSERT_TRUE(up.ok()) << up.err().message();
    EXPECT_EQ(up->outcome, "ok") << up->error;
    EXPECT_EQ(up->path, dir_->file(c.name));
    EXPECT_EQ(up->bytes, c.content.size());
    EXPECT_TRUE(readLocal(dir_->file(c.name)) == c.content);

    std::string back;
    testing::downloadReply reply;
    auto down = download(c.name, back, {}, &reply);
    ASSERT_TRUE(down.ok()) << down.err().message();
    EXPECT_EQ(down->outcome, "ok") << down->error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentLength, c.content.size());
    EXPECT_NE(reply.contentDisposition.find("attachment;"), std::string::npos);
    EXPECT_TRUE(back == c.content) << back.size() << " bytes came back";
  }
  // Nothing but the files themselves is left: no partial file.
  EXPECT_EQ(dir_->names().size(), std::size(cases));
  expectTerminalAnswers();

  const std::string log = service_->allOutputAfterKill();
  EXPECT_NE(log.find("audit transfer user=\"files-user\" target=\"" + sshd_->user() + "@127.0.0.1:" +
                     std::to_string(sshd_->port()) + "\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("direction=\"upload\" path=\"" + dir_->file("one-mebibyte.bin") + "\" bytes=1048576 outcome=\"ok\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("direction=\"download\" path=\"" + dir_->file("one.bin") + "\" bytes=1 outcome=\"ok\""),
            std::string::npos)
      << log;
}

TEST_F(filesFixture, refusalsSayWhyAndAnExistingFileIsReplacedOnlyWhenConfirmed) {
  start(sftpSubsystem::on, {"TESSLIN_MAX_TRANSFER_BYTES=1000000"});
  dir_->put("kept.txt", "old content\n");
  fs::create_directory(dir_->file("a-directory"));
  const std::string rootOnly = dir_->file("root-only");
  fs::create_directory(rootOnly);  // owned by root, mode 0755: the account cannot write there

  struct {
    std::string what;
    std::function<result<testing::transferEnd>()> run;
    std::string outcome;
    std::string errorHas;
  } cases[] = {
      {"a directory without write permission",
       [&] { return upload("x.txt", "x", {.dir = rootOnly}); }, "failed", "cannot write into " + rootOnly + ": permission denied"},
      {"an upload onto a directory's name", [&] { return upload("a-directory", "x"); }, "failed", "is in the way"},
      {"an upload larger than the limit", [&] { return upload("big.bin", std::string(1000001, 'b')); }, "failed",
       "larger than this service takes"},
      {"a name with a slash", [&] { return upload("a/b", "x"); }, "failed", "cannot hold '/'"},
      {"a download of a directory", [&] { std::string sink; return download("a-directory", sink); }, "failed",
       "this is a directory"},
      {"a download of nothing", [&] { std::string sink; return download("missing.txt", sink); }, "failed",
       "no such file: " + dir_->file("missing.txt")},
      {"an existing file, not confirmed", [&] { return upload("kept.txt", "new content\n"); }, "cancelled",
       "exists and was not replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.run();
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(got->outcome, c.outcome);
    EXPECT_NE(got->error.find(c.errorHas), std::string::npos) << got->error;
  }
  EXPECT_EQ(readLocal(dir_->file("kept.txt")), "old content\n");

  auto replaced = upload("kept.txt", "new content\n", {.replace = true});
  ASSERT_TRUE(replaced.ok()) << replaced.err().message();
  EXPECT_EQ(replaced->outcome, "ok") << replaced->error;
  EXPECT_EQ(replaced->existsPath, dir_->file("kept.txt"));
  EXPECT_EQ(readLocal(dir_->file("kept.txt")), "new content\n");
  EXPECT_EQ(dir_->names(), (std::vector<std::string>{"a-directory", "kept.txt", "root-only"}));
  expectTerminalAnswers();
}

TEST_F(filesFixture, cancelsAndABrowserThatLeavesLeaveNoPartialFileBehind) {
  start();
  const std::string content = testing::patternBytes(0, 8 << 20);
  auto cancelled = upload("cancelled.bin", content, {.cancelAfter = 2 << 20});
  ASSERT_TRUE(cancelled.ok()) << cancelled.err().message();
  EXPECT_EQ(cancelled->outcome, "cancelled");

  auto dropped = upload("dropped.bin", content, {.dropAfter = 2 << 20});
  ASSERT_TRUE(dropped.ok()) << dropped.err().message();

  dir_->put("source.bin", content);
  std::string partial;
  auto downCancelled = download("source.bin", partial, {.cancelAfter = 1 << 20});
  ASSERT_TRUE(downCancelled.ok()) << downCancelled.err().message();
  EXPECT_EQ(downCancelled->outcome, "cancelled");
  EXPECT_LT(partial.size(), content.size());

  // The browser's side of a download that never starts: the frame blocks downloads.
  std::string none;
  auto blocked = download("source.bin", none, {.skipBytes = true, .limit = 60s});
  ASSERT_TRUE(blocked.ok()) << blocked.err().message();
  EXPECT_EQ(blocked->outcome, "failed");
  EXPECT_NE(blocked->error.find("allow-downloads"), std::string::npos) << blocked->error;

  // The dropped upload is cleaned up once the service sees the page gone.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (dir_->names().size() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dir_->names(), std::vector<std::string>{"source.bin"});
  expectTerminalAnswers();
}

TEST_F(filesFixture, twoUploadsAtOnceBothArriveWhileTheTerminalAnswers) {
  start();
  const std::string first = testing::patternBytes(0, 6 << 20);
  const std::string second = testing::patternBytes(12345, 5 << 20);
  std::optional<result<testing::transferEnd>> other;
  std::thread beside([&] { other = upload("second.bin", second); });
  auto one = upload("first.bin", first);
  expectTerminalAnswers();
  beside.join();
  ASSERT_TRUE(one.ok()) << one.err().message();
  ASSERT_TRUE(other && other->ok()) << (other ? other->err().message() : "no result");
  EXPECT_EQ(one->outcome, "ok") << one->error;
  EXPECT_EQ((*other)->outcome, "ok") << (*other)->error;
  EXPECT_TRUE(readLocal(dir_->file("first.bin")) == first);
  EXPECT_TRUE(readLocal(dir_->file("second.bin")) == second);
}

TEST_F(filesFixture, theSessionEndingEndsItsTransfer) {
  start();
  bool exited = false;
  testing::uploadOptions options;
  options.dir = dir_->path();
  auto ended = testing::uploadThrough(
      service_->port, key_, "interrupted.bin", 512ull << 20,
      [&](std::uint64_t at, char* out, std::size_t n) {
        if (at >= (4 << 20) && !exited) {
          exited = true;
          (void)terminal_->send({.Type = "input", .Data = "exit\r"});
        }
        testing::fillPattern(at, out, n);
      },
      options);
  ASSERT_TRUE(ended.ok()) << ended.err().message();
  EXPECT_EQ(ended->outcome, "failed");
  EXPECT_NE(ended->error.find("session"), std::string::npos) << ended->error;
  // No file carries the final name; what arrived stays under a .part name.
  for (const auto& name : dir_->names()) {
    EXPECT_NE(name, "interrupted.bin");
    EXPECT_TRUE(name.ends_with(".part")) << name;
  }
}

TEST_F(filesFixture, theServiceStoppingEndsATransferAndStillStopsCleanly) {
  start();
  std::optional<result<testing::transferEnd>> ended;
  std::thread upload([&] {
    testing::uploadOptions options;
    options.dir = dir_->path();
    ended = testing::uploadThrough(service_->port, key_, "stopped.bin", 512ull << 20, testing::fillPattern, options);
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  auto partSize = [&] {
    for (const auto& name : dir_->names()) {
      if (name.ends_with(".part")) return fs::file_size(dir_->file(name));
    }
    return std::uintmax_t{0};
  };
  while (partSize() < (2u << 20) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::kill(service_->process->pid(), SIGTERM), 0);
  const auto status = service_->process->waitForExit(30s);
  upload.join();
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  EXPECT_EQ(*status, 0);
  // The page sees its transfer end one way or the other; nothing carries the final name.
  ASSERT_TRUE(ended.has_value());
  if (ended->ok()) {
    EXPECT_NE((*ended)->outcome, "ok");
  }
  for (const auto& name : dir_->names()) EXPECT_NE(name, "stopped.bin");
}

TEST_F(filesFixture, aServerWithoutFileTransferSaysSoAndTheTerminalGoesOn) {
  start(sftpSubsystem::off);
  auto refused = upload("x.txt", "x");
  ASSERT_TRUE(refused.ok()) << refused.err().message();
  EXPECT_EQ(refused->outcome, "failed");
  EXPECT_NE(refused->error.find("no sftp subsystem"), std::string::npos) << refused->error;
  std::string sink;
  auto alsoRefused = download("x.txt", sink);
  ASSERT_TRUE(alsoRefused.ok());
  EXPECT_NE(alsoRefused->error.find("no sftp subsystem"), std::string::npos) << alsoRefused->error;
  expectTerminalAnswers();
}

TEST_F(filesFixture, aKeyOnlyWorksForItsAttachmentAndItsClientAddress) {
  start();
  wsTestClient stranger;
  EXPECT_FALSE(stranger.connect(static_cast<std::uint16_t>(service_->port), "/files?key=" + std::string(64, '0')).ok());
  EXPECT_EQ(stranger.response().result_int(), 401);
  // Loopback is a trusted proxy by default: this request says it comes from another
  // browser, to which the key was never given.
  wsTestClient forwarded;
  EXPECT_FALSE(forwarded.connect(static_cast<std::uint16_t>(service_->port), "/files?key=" + key_,
                                 {{"X-Forwarded-For", "192.0.2.7"}})
                   .ok());
  EXPECT_EQ(forwarded.response().result_int(), 401);
  wsTestClient owner;
  EXPECT_TRUE(owner.connect(static_cast<std::uint16_t>(service_->port), "/files?key=" + key_).ok());
  owner.close();
  // A page that has left takes its key with it.
  terminal_->close();
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    wsTestClient late;
    if (!late.connect(static_cast<std::uint16_t>(service_->port), "/files?key=" + key_).ok()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the key outlived its attachment";
    std::this_thread::sleep_for(100ms);
  }
}

// The service's memory during 1 GiB up and 1 GiB down: what a transfer holds is bounded
// by its channel's pipeline, whatever the file's size.
TEST_F(filesFixture, aGibibyteUpAndDownKeepsTheServiceMemoryBounded) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's allocator keeps what it frees and shadows every byte: resident
  // memory says nothing about the service's own there, and a gibibyte takes minutes.
  GTEST_SKIP() << "resident memory is not the service's own under the thread sanitizer";
#endif
  start();
  constexpr std::uint64_t size = 1ull << 30;
  const pid_t pid = service_->process->pid();
  const long long before = rssKiB(pid);
  std::atomic<long long> peak{before};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), rssKiB(pid));
      std::this_thread::sleep_for(50ms);
    }
  });
  testing::uploadOptions options;
  options.dir = dir_->path();
  options.limit = 20min;
  auto up = testing::uploadThrough(service_->port, key_, "gibibyte.bin", size, testing::fillPattern, options);
  const long long afterUpload = peak.load();
  bool same = true;
  std::uint64_t came = 0;
  std::string expected;
  testing::downloadOptions downOptions;
  downOptions.dir = dir_->path();
  downOptions.limit = 20min;
  auto down = testing::downloadThrough(
      service_->port, key_, "gibibyte.bin",
      [&](std::uint64_t at, std::string_view bytes) {
        expected.resize(bytes.size());
        testing::fillPattern(at, expected.data(), bytes.size());
        same = same && bytes == expected;
        came += bytes.size();
      },
      downOptions);
  running = false;
  sampler.join();
  ASSERT_TRUE(up.ok()) << up.err().message();
  EXPECT_EQ(up->outcome, "ok") << up->error;
  EXPECT_EQ(fs::file_size(dir_->file("gibibyte.bin")), size);
  ASSERT_TRUE(down.ok()) << down.err().message();
  EXPECT_EQ(down->outcome, "ok") << down->error;
  EXPECT_EQ(came, size);
  EXPECT_TRUE(same);
  std::printf("service RSS: %lld KiB before, peak %lld KiB during the upload, %lld KiB during up and down\n", before,
              afterUpload, peak.load());
  // A transfer that held its file, or even a fraction of it, would be far above this.
  EXPECT_LT(peak.load() - before, 32 * 1024) << "RSS grew from " << before << " KiB to " << peak.load() << " KiB";
}

// A file system of 1 MiB, in a mount namespace of this test's own that the SSH server
// it starts shares.
TEST_F(filesFixture, aFullDiskFailsTheUploadWithItsReasonAndRemovesThePartialFile) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  start();
  const std::string small = dir_->file("small");
  fs::create_directory(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0777"), 0);
  struct unmount {
    std::string path;
    ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmountLater{small};

  auto early = upload("big.bin", testing::patternBytes(0, 3 << 20), {.dir = small});
  ASSERT_TRUE(early.ok()) << early.err().message();
  EXPECT_EQ(early->outcome, "failed");
  EXPECT_NE(early->error.find("not enough space on the server"), std::string::npos) << early->error;

  // An upload that fits when it starts meets the full disk midway: once a quarter of it
  // has been sent (the service has checked the free space and is writing), the test
  // fills what is left of the file system itself. No race between two uploads decides it.
  const std::string content = testing::patternBytes(0, 700 << 10);
  bool filled = false;
  auto midway = testing::uploadThrough(
      service_->port, key_, "a.bin", content.size(),
      [&](std::uint64_t at, char* out, std::size_t n) {
        if (!filled && at >= content.size() / 4) {
          filled = true;
          std::ofstream filler(small + "/filler", std::ios::binary);
          const std::string block(4096, 'f');
          while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
          }
        }
        std::memcpy(out, content.data() + at, n);
      },
      {.dir = small});
  ASSERT_TRUE(midway.ok()) << midway.err().message();
  ASSERT_TRUE(filled);
  const testing::transferEnd& failed = *midway;
  EXPECT_EQ(failed.outcome, "failed");
  EXPECT_NE(failed.error.find("no space left on the server's disk"), std::string::npos) << failed.error;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(small)) left.push_back(entry.path().filename().string());
  for (const auto& name : left) EXPECT_FALSE(name.ends_with(".part")) << name;
  expectTerminalAnswers();
}

}  // namespace
}  // namespace tesslin
