// The typed command line: "ssh [-p port] user@host[:port]".
// Invariants: an accepted command names a safe user and host and a port in 1..65535, and
// each way of writing that target back as a command parses to the same target.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "sshtarget/command.h"
#include "sshtarget/detail/command.h"

using namespace tesslin;

namespace {

std::string describe(const sshTarget& t) {
  return fuzz::q(t.User) + " " + fuzz::q(t.Host) + " " + std::to_string(t.Port);
}

// The first check must come before the comparison, since a refused result holds no target to read;
// FUZZ_CHECK aborts there.
void expectSame(const sshTarget& target, const std::string& rewritten) {
  auto again = parseSSHCommand(rewritten);
  FUZZ_CHECK(again.ok(), "rewritten " + fuzz::q(rewritten) + " refused: " + (again ? "" : again.err().message()));
  FUZZ_CHECK(again->User == target.User && again->Host == target.Host && again->Port == target.Port,
             "rewritten " + fuzz::q(rewritten) + " gives " + describe(*again) + ", first " + describe(target));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  auto parsed = parseSSHCommand(command);

  // This runs on the raw input whether or not the command parses, so refused inputs test the
  // splitter too. Port 0 passes here, while an accepted target needs at least 1.
  auto host = splitSSHHostPort(command);
  if (host) FUZZ_CHECK(host->Port >= 0 && host->Port <= 65535, "split port " + std::to_string(host->Port));

  if (!parsed) {
    // A refusal must match one of these texts exactly, so a changed or added parser message has to
    // be entered here or the fuzzer aborts on it.
    static const std::string_view refusals[] = {
        "only ssh user@host -p <port> is allowed", "missing ssh destination", "invalid ssh destination",
        "invalid user or host", "invalid port", "only -p <port> is accepted", "only one ssh destination is allowed"};
    bool known = false;
    for (auto text : refusals) known = known || parsed.err().message() == text;
    FUZZ_CHECK(known, "unknown refusal " + fuzz::q(parsed.err().message()));
    return 0;
  }
  const sshTarget& target = *parsed;
  FUZZ_CHECK(isSafeSSHUser(target.User), "user " + fuzz::q(target.User));
  FUZZ_CHECK(isSafeSSHHost(target.Host), "host " + fuzz::q(target.Host));
  FUZZ_CHECK(target.Port >= 1 && target.Port <= 65535, "port " + std::to_string(target.Port));

  std::string port = std::to_string(target.Port);
  bool colon = target.Host.find(':') != std::string::npos;
  // A host with colons needs brackets to keep its own colons apart from the port's: host ::1 with
  // port 2222 is written [::1]:2222.
  std::string host1 = colon ? "[" + target.Host + "]" : target.Host;
  expectSame(target, "ssh -p " + port + " " + target.User + "@" + host1);
  expectSame(target, "ssh " + target.User + "@" + host1 + " -p" + port);
  expectSame(target, "ssh " + target.User + "@" + host1 + ":" + port);
  // Without a port the parser is expected to fill in 22, so this form can only match targets on
  // that port.
  if (target.Port == 22) expectSame(target, "ssh " + target.User + "@" + host1);
  return 0;
}
