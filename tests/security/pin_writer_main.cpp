// Helper of the host-key crash test: runs many first-use host-key checks at once, each
// for its own user and host, against one store file, and reports every answer on
// standard output as soon as the check has returned. The test kills it with SIGKILL at a
// random moment and then compares the file with the answers it got.
//
// Usage: tesslin-pin-writer <store path> <name prefix> <checks> <threads>
// Standard output, one line per answered check, written with a single write():
//   "pinned <owner> <host> <fingerprint>" or "refused <owner> <host> <reason>"
// Standard error: "started" before the first check, "done" after the last.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "knownhosts/tofu.h"
#include "knownhosts/detail/tofu.h"

namespace {

// One line in one write() call: pipe writes up to PIPE_BUF bytes are never torn or
// interleaved, and nothing waits in a stdio buffer when the kill comes.
void writeLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    writeLine(STDERR_FILENO, "usage: tesslin-pin-writer <store path> <name prefix> <checks> <threads>");
    return 2;
  }
  const std::string storePath = argv[1];
  const std::string prefix = argv[2];
  const int checks = std::atoi(argv[3]);
  const int threads = std::atoi(argv[4]);
  if (checks < 1 || threads < 1) return 2;

  std::atomic<int> next{0};
  auto work = [&] {
    for (int i; (i = next.fetch_add(1)) < checks;) {
      const std::string owner = prefix + "-u" + std::to_string(i);
      const std::string host = prefix + "-h" + std::to_string(i) + ".example.test:22";
      const std::string keyBlob = "key-of-" + host;
      auto check = tesslin::tofuHostKeyCallback(owner, storePath, false);
      auto answer = check(host, "127.0.0.1:22", "ssh-ed25519", keyBlob);
      if (answer.ok()) {
        writeLine(STDOUT_FILENO,
                  "pinned " + owner + " " + host + " " + tesslin::hostKeyFingerprint("ssh-ed25519", keyBlob));
      } else {
        writeLine(STDOUT_FILENO, "refused " + owner + " " + host + " " + answer.err().message());
      }
    }
  };

  writeLine(STDERR_FILENO, "started");
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& thread : pool) thread.join();
  writeLine(STDERR_FILENO, "done");
  return 0;
}
