#include "knownhosts/detail/pinkey.h"

#include "base/text.h"

namespace tesslin {

std::string normalizeHost(std::string_view host) { return toLowerUnicode(trimSpace(host)); }

std::string userHostKey(std::string_view owner, std::string_view host) {
  std::string key = normalizeOwnerID(owner);
  key.push_back('\0');
  key.append(normalizeHost(host));
  return key;
}

std::string_view pinOwner(std::string_view pinKey) {
  size_t nul = pinKey.find('\0');
  if (nul == std::string_view::npos) return {};
  return pinKey.substr(0, nul);
}

std::string_view pinHost(std::string_view pinKey) {
  size_t nul = pinKey.find('\0');
  if (nul == std::string_view::npos) return pinKey;
  return pinKey.substr(nul + 1);
}

}  // namespace tesslin
