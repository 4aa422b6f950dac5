// tesslin-token: mints an access token the way a panel does, for integrators and tests.
//   tesslin-token <user-id> <browser-ip> [lifetime-seconds]
// The secret comes from TESSLIN_TOKEN_SECRET or SESSION_SECRET, in the environment
// or in the panel root's .env, exactly as the service chooses it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config.h"
#include "server/token.h"

namespace {

int usage() {
  std::fputs("usage: tesslin-token <user-id> <browser-ip> [lifetime-seconds, default 300]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tesslin;
  if (argc < 3 || argc > 4) return usage();
  long long lifetime = 300;
  if (argc == 4) {
    char* end = nullptr;
    lifetime = std::strtoll(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || lifetime < 0 || lifetime > 10LL * 365 * 24 * 3600) return usage();
  }
  loadPanelEnvironment();
  auto secret = chooseTokenSecret(envValue("TESSLIN_TOKEN_SECRET"), envValue("SESSION_SECRET"));
  if (!secret) {
    std::fprintf(stderr, "%s\n", secret.err().message().c_str());
    return 1;
  }
  using namespace std::chrono;
  tokenPayload payload;
  payload.Version = 1;
  payload.UserID = argv[1];
  payload.IP = argv[2];
  payload.ExpMS = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + lifetime * 1000;
  std::printf("%s\n", mintToken(*secret, payload).c_str());
  return 0;
}
