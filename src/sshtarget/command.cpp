#include "sshtarget/command.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.h"
#include "sshtarget/detail/command.h"

namespace tesslin {

namespace {

constexpr std::string_view onlySSHAllowed = "only ssh user@host -p <port> is allowed";
constexpr std::string_view missingDestination = "missing ssh destination";
constexpr std::string_view invalidDestination = "invalid ssh destination";
constexpr std::string_view invalidUserOrHost = "invalid user or host";
constexpr std::string_view invalidPort = "invalid port";
constexpr std::string_view onlyPortOption = "only -p <port> is accepted";
constexpr std::string_view onlyOneDestination = "only one ssh destination is allowed";

error refusal(std::string_view text) { return error(std::string(text)); }

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "ssh" under Unicode simple case folding: 's' matches s, S and U+017F (long s); 'h' matches h and H.
bool isSSHKeyword(std::string_view word) {
  std::vector<char32_t> runes;
  for (size_t pos = 0; pos < word.size();) {
    size_t length = 0;
    char32_t rune = decodeRune(word, pos, length);
    // An invalid byte decodes to U+FFFD, which folds to nothing here.
    runes.push_back(rune);
    pos += length;
    if (runes.size() > 3) return false;
  }
  auto foldsToS = [](char32_t r) { return r == U's' || r == U'S' || r == U'\u017F'; };
  auto foldsToH = [](char32_t r) { return r == U'h' || r == U'H'; };
  return runes.size() == 3 && foldsToS(runes[0]) && foldsToS(runes[1]) && foldsToH(runes[2]);
}

// An optional sign and decimal digits whose value fits a signed 64-bit integer.
std::optional<std::int64_t> readInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!isDecimalDigits(text)) return std::nullopt;
  constexpr std::uint64_t maxMagnitude = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t limit = negative ? maxMagnitude + 1 : maxMagnitude;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    std::uint64_t digit = std::uint64_t(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
  return std::int64_t(magnitude);
}

// A port number: an integer within 1 to 65535.
std::optional<int> readPort(std::string_view text) {
  auto value = readInteger(text);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return int(*value);
}

}  // namespace

bool isDecimalDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isSafeSSHUser(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!isAsciiLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool isSafeSSHHost(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    if (!isAsciiLetterOrDigit(c) && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

result<sshHostPort> splitSSHHostPort(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return refusal(invalidDestination);

  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close <= 1) return refusal(invalidUserOrHost);
    std::string host(text.substr(1, close - 1));
    std::string_view rest = trimSpace(text.substr(close + 1));
    if (rest.empty()) return sshHostPort{std::move(host), 0};
    if (rest.front() == ':') {
      auto port = readPort(trimSpace(rest.substr(1)));
      if (!port) return refusal(invalidPort);
      return sshHostPort{std::move(host), *port};
    }
    return refusal(invalidUserOrHost);
  }

  // A colon separates a port only when it is the host's single colon and digits follow it,
  // so an IPv6 address without brackets is never split.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) {
    return sshHostPort{std::string(text), 0};
  }
  std::string_view before = text.substr(0, colon);
  std::string_view after = text.substr(colon + 1);
  if (!isDecimalDigits(after) || before.find(':') != std::string_view::npos) {
    return sshHostPort{std::string(text), 0};
  }
  auto port = readPort(after);
  if (!port) return refusal(invalidPort);
  return sshHostPort{std::string(before), *port};
}

result<sshTarget> parseSSHCommand(std::string_view command) {
  std::vector<std::string_view> words = splitFields(command);
  if (words.size() < 2 || !isSSHKeyword(words[0])) return refusal(onlySSHAllowed);

  std::string destination;
  int optionPort = 0;
  // The first offending word decides the refusal; nothing after it is looked at.
  for (size_t index = 1; index < words.size(); ++index) {
    std::string_view word = words[index];
    if (!destination.empty()) {
      // Rejoin a destination typed with spaces around its '@' ("root@ host", "root @host").
      if (destination.back() == '@' && !word.starts_with('-')) {
        destination.append(word);
        continue;
      }
      if (word.starts_with('@') && destination.find('@') == std::string::npos) {
        destination.append(word);
        continue;
      }
    }
    if (word.starts_with("-p")) {
      std::string_view portText;
      if (word == "-p") {
        if (index + 1 >= words.size()) return refusal(invalidPort);
        portText = words[++index];
      } else {
        portText = word.substr(2);
      }
      auto port = readPort(portText);
      if (!port) return refusal(invalidPort);
      optionPort = *port;
      continue;
    }
    if (word.starts_with('-')) return refusal(onlyPortOption);
    if (!destination.empty()) return refusal(onlyOneDestination);
    destination = word;
  }

  if (destination.empty()) return refusal(missingDestination);
  size_t at = destination.find('@');
  if (at == std::string::npos || at == 0 || at == destination.size() - 1) return refusal(invalidDestination);

  auto hostPort = splitSSHHostPort(std::string_view(destination).substr(at + 1));
  if (!hostPort) return hostPort.err();
  std::string user = destination.substr(0, at);
  if (!isSafeSSHUser(user) || !isSafeSSHHost(hostPort->Host)) return refusal(invalidUserOrHost);

  int port = optionPort > 0 ? optionPort : (hostPort->Port > 0 ? hostPort->Port : 22);
  return sshTarget{std::move(user), std::move(hostPort->Host), port};
}

}  // namespace tesslin
