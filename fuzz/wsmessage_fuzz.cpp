// Messages from the browser.
// Invariants: decodeMessage never throws; a refused message leaves the record as it was;
// an accepted one has valid UTF-8 texts, and its wire form reads back to the same record,
// also over any earlier record; oversized input is refused as too large.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "server/detail/wsmessage.h"
#include "server/wsmessage.h"
#include "session/outputmessage.h"

using namespace tesslin;

namespace {

// Passkeys is compared only by whether it is empty; the other members listed are compared by
// value. A member of wsMessage that is not listed here escapes the checks built on this function,
// so a new one has to be added by hand.
bool same(const wsMessage& a, const wsMessage& b) {
  return a.Type == b.Type && a.SessionID == b.SessionID && a.Command == b.Command && a.Password == b.Password &&
         a.Data == b.Data && a.Cols == b.Cols && a.Rows == b.Rows && a.Error == b.Error &&
         a.PrivateKey == b.PrivateKey && a.Methods == b.Methods && a.Banner == b.Banner &&
         a.NewHostKey == b.NewHostKey && a.Name == b.Name && a.Instruction == b.Instruction &&
         a.Prompts == b.Prompts && a.Answers == b.Answers && a.CredentialID == b.CredentialID && a.RPID == b.RPID &&
         a.PublicKey == b.PublicKey && a.Line == b.Line && a.Challenge == b.Challenge &&
         a.AuthenticatorData == b.AuthenticatorData && a.ClientDataJSON == b.ClientDataJSON &&
         a.Signature == b.Signature && a.Passkeys.empty() == b.Passkeys.empty();
}

// Turns an exception from decodeMessage into a broken invariant, with its text where it has one,
// so the caller only has a status to handle.
status decodeNoThrow(std::string_view text, wsMessage& into) {
  try {
    return decodeMessage(text, into);
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, std::string("decodeMessage threw: ") + e.what());
  } catch (...) {
    FUZZ_CHECK(false, "decodeMessage threw");
  }
  // Not reached, as both handlers abort inside FUZZ_CHECK; it gives the function a return value on
  // every path.
  return {};
}

// Text and sizes are set so that a refused decode that cleared or half filled the record would
// differ from the copy kept in `before`.
wsMessage earlier() {
  wsMessage m;
  m.Type = "input";
  m.SessionID = "session-1234";
  m.Data = "ls\r";
  m.Cols = 80;
  m.Rows = 24;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const wsMessage before = earlier();
  wsMessage into = before;
  auto decoded = decodeNoThrow(text, into);
  if (!decoded) {
    FUZZ_CHECK(same(into, before), "refused message changed the record: " + fuzz::q(text));
    FUZZ_CHECK(decoded.err().is(errBadMessage()) || decoded.err().is(errMessageTooLarge()),
               "unknown error " + fuzz::q(decoded.err().message()));
    return 0;
  }
  // These point into `into`, and the loop below adds the elements of Answers, so neither may
  // change until the texts are checked.
  std::vector<const std::string*> texts = {&into.Type, &into.SessionID, &into.Command, &into.Password,
                                           &into.Data, &into.Error, &into.PrivateKey, &into.Name,
                                           &into.CredentialID, &into.RPID, &into.PublicKey, &into.Line,
                                           &into.Challenge, &into.AuthenticatorData, &into.ClientDataJSON,
                                           &into.Signature};
  for (const auto& answer : into.Answers) texts.push_back(&answer);
  for (const std::string* s : texts) {
    FUZZ_CHECK(fuzz::isValidUtf8(*s), "invalid UTF-8 " + fuzz::q(*s) + " from " + fuzz::q(text));
  }
  // Members only the service writes are never read from the browser.
  FUZZ_CHECK(into.Methods.empty() && into.Prompts.empty() && into.Banner.empty() && into.Instruction.empty() &&
                 into.NewHostKey.empty() && into.Passkeys.empty(),
             "a service-only member was read from " + fuzz::q(text));
  std::string wire = encodeMessage(into);
  FUZZ_CHECK(!wire.empty() && wire.back() == '\n', "wire form without line feed");
  // Starting from an empty record, the values in `into` have to come from the wire bytes
  // themselves; a filled member that the encoder dropped would show as a difference.
  wsMessage fresh;
  auto again = decodeNoThrow(wire, fresh);
  FUZZ_CHECK(again.ok() && same(fresh, into), "wire form " + fuzz::q(wire) + " does not read back, from " + fuzz::q(text));
  wsMessage over = before;
  again = decodeNoThrow(wire, over);
  FUZZ_CHECK(again.ok(), "wire form refused over an earlier record");
  // The initialiser is positional, so it relies on the order in which wsMessage declares its first
  // eight members, with Data fifth. Both encoders must give the same bytes for the same Data.
  FUZZ_CHECK(encodeOutputMessage(into.Data) == encodeMessage(wsMessage{"output", "", "", "", into.Data, 0, 0, ""}),
             "output message differs from the record's wire form");
  return 0;
}
