#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "support/childprocess.h"

namespace tesslin::testing {

// Each test gets its own directory, so the process-wide store cache rebinds.
using scratchDir = tempDirectory;

// A pin key written out: owner, NUL, host.
inline std::string pin(std::string_view owner, std::string_view host) {
  std::string key(owner);
  key.push_back('\0');
  key.append(host);
  return key;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline struct stat statOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info;
}

}  // namespace tesslin::testing
