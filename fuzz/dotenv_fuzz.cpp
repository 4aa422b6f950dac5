// The panel's .env file.
// Invariants: variables already in the environment are never changed; every variable the
// file adds has a non-empty name without '=' or NUL and a name the file spells out; loading
// the same file again changes nothing; and KEY="value" lines built from the input set exactly
// those values, the first line of a name winning. The environment is restored after each run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "app/config.h"
#include "app/detail/config.h"
#include "fuzz_check.h"

extern char** environ;

using namespace tesslin;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    out.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return out;
}

// Loads the file and returns the variables it added; the caller restores the environment.
std::map<std::string, std::string> load(const std::string& path, std::string_view bytes,
                                        const std::map<std::string, std::string>& before) {
  fuzz::writeScratch(path, bytes);
  auto loaded = loadDotEnv(path);
  FUZZ_CHECK(loaded.ok(), "loading failed: " + (loaded ? std::string() : loaded.err().message()));
  auto after = environment();
  for (const auto& [name, value] : before) {
    auto now = after.find(name);
    FUZZ_CHECK(now != after.end() && now->second == value, "existing variable changed: " + fuzz::q(name));
  }
  std::map<std::string, std::string> added;
  for (const auto& [name, value] : after) {
    if (!before.contains(name)) added.emplace(name, value);
  }
  return added;
}

void restore(const std::map<std::string, std::string>& added) {
  for (const auto& entry : added) ::unsetenv(entry.first.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratchFile(".env");
  static const bool sentinel = (::setenv("TESSLIN_FUZZ_SENTINEL", "kept", 1), ::setenv("TESSLIN_FUZZ_EMPTY", "", 1),
                                true);
  (void)sentinel;
  if (size == 0) return 0;
  const auto before = environment();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] & 1) {
    // The input as the file.
    auto added = load(path, rest, before);
    for (const auto& [name, value] : added) {
      FUZZ_CHECK(!name.empty() && name.find('=') == std::string::npos, "variable name " + fuzz::q(name));
      FUZZ_CHECK(rest.find(name) != std::string_view::npos, "name not in the file: " + fuzz::q(name));
    }
    auto withAdded = environment();
    auto again = load(path, rest, withAdded);
    FUZZ_CHECK(again.empty(), "second load added variables");
    restore(added);
    return 0;
  }

  // Lines built from the input: each pair of '\n'-separated pieces is a name and a value.
  std::string file;
  std::map<std::string, std::string> want;
  auto parts = fuzz::pieces(data + 1, size - 1, '\n', 64);
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string name = "TESSLIN_FUZZ_";
    for (char c : parts[i]) {
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') name.push_back(c);
    }
    std::string value;
    for (char c : parts[i + 1]) {
      if (c != '\0' && c != '\n' && c != '\r') value.push_back(c);
    }
    const char* quote = (i / 2) % 3 == 0 ? "\"" : (i / 2) % 3 == 1 ? "'" : "\"";
    file += (i / 2) % 2 == 0 ? name + "=" : "  " + name + " = ";
    file += quote + value + quote + ((i / 2) % 4 == 3 ? "\r\n" : "\n");
    if (!before.contains(name)) want.emplace(name, value);
  }
  auto added = load(path, file, before);
  FUZZ_CHECK(added == want, "the file " + fuzz::q(file) + " set other variables than it holds");
  restore(added);
  return 0;
}
