#pragma once
// The page's side of file transfers, for tests against the real service on loopback: a
// terminal attached with its file key, then uploads and downloads at /files as the page
// makes them (its messages, the upload's binary messages within the window, the
// download's GET with its ticket). Every step has a time limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/ws_client.h"

namespace tesslin::testing {

// Logs in through /ws (probe, then connect with `password`) and returns the file key the
// attachment gives; `terminal` stays attached.
result<std::string> attachForFiles(wsTestClient& terminal, int servicePort, const std::string& token,
                                   const std::string& command, const std::string& password,
                                   const std::string& sessionId);

// What a transfer's "end" message said, and what came before it.
struct transferEnd {
  std::string outcome;  // "ok", "cancelled", "failed"
  std::uint64_t bytes = 0;
  std::string path;
  std::string error;
  std::map<std::string, int> seen;  // message types before the end, counted
  std::string existsPath;           // the path of an "exists" question, when one came
};

// The bytes of a file too large to hold, by offset; the same offset gives the same byte.
void fillPattern(std::uint64_t offset, char* out, std::size_t length);
std::string patternBytes(std::uint64_t offset, std::size_t length);

struct uploadOptions {
  std::string dir;               // empty: the service's default (home)
  bool replace = false;          // answer an "exists" with "replace" (else with "cancel")
  std::optional<std::uint64_t> cancelAfter;  // send "cancel" once this much was sent
  std::optional<std::uint64_t> dropAfter;    // drop the connection once this much was sent
  std::size_t frameBytes = 128 * 1024;
  std::chrono::milliseconds limit = std::chrono::seconds(120);  // for the whole transfer
};
// Uploads `size` bytes from `source` (offset, buffer, length) as `name`.
result<transferEnd> uploadThrough(int servicePort, const std::string& key, const std::string& name,
                                  std::uint64_t size,
                                  const std::function<void(std::uint64_t, char*, std::size_t)>& source,
                                  const uploadOptions& options = {});

struct downloadOptions {
  std::string dir;
  std::optional<std::uint64_t> cancelAfter;  // send "cancel" once this much came
  bool skipBytes = false;                    // never fetch the bytes (a frame that blocks downloads)
  std::chrono::milliseconds limit = std::chrono::seconds(120);
};
// What the download's GET answered: status, headers of interest, and how many bytes.
struct downloadReply {
  int status = 0;
  std::string contentDisposition;
  std::uint64_t contentLength = 0;
  std::uint64_t received = 0;
};
// Downloads `path`; each piece of the body goes to `sink` (offset, bytes).
result<transferEnd> downloadThrough(int servicePort, const std::string& key, const std::string& path,
                                    const std::function<void(std::uint64_t, std::string_view)>& sink,
                                    const downloadOptions& options = {}, downloadReply* reply = nullptr);

}  // namespace tesslin::testing
