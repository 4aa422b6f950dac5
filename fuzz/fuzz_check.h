// Invariant checks for the fuzz targets: a broken invariant prints what broke and aborts,
// which libFuzzer reports as a crash with the reproducer saved.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

#define FUZZ_CHECK(condition, what)                                                                  \
  do {                                                                                               \
    if (!(condition)) {                                                                              \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n  %s\n", __FILE__, __LINE__, #condition, \
                   std::string(what).c_str());                                                        \
      std::abort();                                                                                  \
    }                                                                                                \
  } while (0)

namespace tesslin::fuzz {

// Splits fuzz input into pieces at a separator byte, as most targets take more than one text.
inline std::vector<std::string_view> pieces(const std::uint8_t* data, size_t size, char separator, size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    size_t at = rest.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  out.push_back(rest);
  while (out.size() < count) out.emplace_back();
  return out;
}

// True when every byte sequence of `s` is valid UTF-8.
inline bool isValidUtf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    size_t length = 0;
    char32_t rune = decodeRune(s, pos, length);
    if (rune == 0xFFFD && length == 1) return false;
    pos += length;
  }
  return true;
}

// Quoted for messages.
inline std::string q(std::string_view s) { return quoteText(s); }

// A per-process scratch file for targets whose input is a file, in memory when possible;
// removed when the process exits normally.
inline std::string scratchFile(std::string_view suffix) {
  struct removedAtExit {
    std::vector<std::string> paths;
    ~removedAtExit() {
      for (const auto& path : paths) ::unlink(path.c_str());
    }
  };
  static removedAtExit made;
  std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  made.paths.push_back(dir + "/tesslin-fuzz-" + std::to_string(getpid()) + std::string(suffix));
  return made.paths.back();
}

// A plain write: the readers are under test, not the atomic writer (whose flushes would
// slow every run down).
inline void writeScratch(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot write " + path);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    FUZZ_CHECK(n > 0, "cannot write " + path);
    bytes.remove_prefix(size_t(n));
  }
  ::close(fd);
}

}  // namespace tesslin::fuzz
