#include "server/wsmessage.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <new>
#include <limits>

#include "base/crypto.h"
#include "base/jsontext.h"
#include "base/text.h"
#include "server/detail/wsmessage.h"

namespace tesslin {

const error& errBadMessage() {
  static const error e("failed to unmarshal JSON");
  return e;
}

const error& errMessageTooLarge() {
  static const error e("read limited at " + std::to_string(maxWSMessageBytes + 1) + " bytes");
  return e;
}

namespace {

// Room for the escapes typical of terminal output (ESC is six bytes on the wire) so
// that most messages are written without growing the buffer.
std::size_t escapedEstimate(std::size_t n) { return n + n / 2; }

void appendTextMember(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  appendJsonString(out, value);
}

void appendNumberMember(std::string& out, std::string_view key, std::int64_t value) {
  if (value == 0) return;
  out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendTextList(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  out.append(",\"").append(key).append("\":[");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, values[i]);
  }
  out.push_back(']');
}

void appendPrompts(std::string& out, const std::vector<wsPrompt>& prompts) {
  if (prompts.empty()) return;
  out.append(",\"prompts\":[");
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"text\":");
    appendJsonString(out, prompts[i].Text);
    out.append(prompts[i].Echo ? ",\"echo\":true}" : ",\"echo\":false}");
  }
  out.push_back(']');
}

std::size_t listBytes(const std::vector<std::string>& values) {
  std::size_t n = 0;
  for (const auto& v : values) n += v.size() + 3;
  return n;
}

}  // namespace

bool carriesSecrets(const wsMessage& m) {
  return !m.Password.empty() || !m.PrivateKey.empty() || !m.Answers.empty();
}

void wipeSecrets(wsMessage& m) {
  wipeSecret(m.Password);
  wipeSecret(m.PrivateKey);
  for (auto& answer : m.Answers) wipeSecret(answer);
  m.Answers.clear();
}

void appendMessage(std::string& out, const wsMessage& m) {
  std::size_t lists = 0;
  for (const auto& p : m.Prompts) lists += p.Text.size() + 32;
  for (const auto& p : m.Passkeys) lists += p.Name.size() + p.Line.size() + 32;
  out.reserve(out.size() + 96 +
              escapedEstimate(m.Type.size() + m.SessionID.size() + m.Command.size() + m.Password.size() +
                              m.Data.size() + m.Error.size() + m.PrivateKey.size() + listBytes(m.Methods) +
                              m.Banner.size() + m.NewHostKey.size() + m.Name.size() + m.Instruction.size() +
                              lists + listBytes(m.Answers) + m.CredentialID.size() + m.RPID.size() +
                              m.PublicKey.size() + m.Line.size() + m.Challenge.size() + m.AuthenticatorData.size() +
                              m.ClientDataJSON.size() + m.Signature.size()));
  out.append("{\"type\":");
  appendJsonString(out, m.Type);
  appendTextMember(out, "sessionId", m.SessionID);
  appendTextMember(out, "command", m.Command);
  appendTextMember(out, "password", m.Password);
  appendTextMember(out, "data", m.Data);
  appendNumberMember(out, "cols", m.Cols);
  appendNumberMember(out, "rows", m.Rows);
  appendTextMember(out, "error", m.Error);
  appendTextMember(out, "privateKey", m.PrivateKey);
  appendTextList(out, "methods", m.Methods);
  appendTextMember(out, "banner", m.Banner);
  appendTextMember(out, "newHostKey", m.NewHostKey);
  appendTextMember(out, "name", m.Name);
  appendTextMember(out, "instruction", m.Instruction);
  appendPrompts(out, m.Prompts);
  appendTextList(out, "answers", m.Answers);
  appendTextMember(out, "credentialId", m.CredentialID);
  appendTextMember(out, "rpId", m.RPID);
  appendTextMember(out, "publicKey", m.PublicKey);
  appendTextMember(out, "line", m.Line);
  appendTextMember(out, "challenge", m.Challenge);
  appendTextMember(out, "authenticatorData", m.AuthenticatorData);
  appendTextMember(out, "clientDataJSON", m.ClientDataJSON);
  appendTextMember(out, "signature", m.Signature);
  if (!m.Passkeys.empty()) {
    out.append(",\"passkeys\":[");
    for (std::size_t i = 0; i < m.Passkeys.size(); ++i) {
      out.append(i == 0 ? "{\"name\":" : ",{\"name\":");
      appendJsonString(out, m.Passkeys[i].Name);
      appendTextMember(out, "line", m.Passkeys[i].Line);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.append("}\n");
}

std::string encodeMessage(const wsMessage& m) {
  std::string out;
  appendMessage(out, m);
  return out;
}

namespace {

enum class field {
  none, type, sessionID, command, password, data, cols, rows, error, privateKey, answers,
  name, credentialID, rpID, publicKey, line, challenge, authenticatorData, clientDataJSON, signature,
};

struct fieldName {
  std::string_view key;
  field which;
};
constexpr fieldName fieldNames[] = {
    {"type", field::type},         {"sessionId", field::sessionID}, {"command", field::command},
    {"password", field::password}, {"data", field::data},           {"cols", field::cols},
    {"rows", field::rows},         {"error", field::error},         {"privateKey", field::privateKey},
    {"answers", field::answers},   {"name", field::name},           {"credentialId", field::credentialID},
    {"rpId", field::rpID},         {"publicKey", field::publicKey}, {"line", field::line},
    {"challenge", field::challenge}, {"authenticatorData", field::authenticatorData},
    {"clientDataJSON", field::clientDataJSON}, {"signature", field::signature},
};

// No two keys of the record are equal ignoring case, so an exact match and a
// case-insensitive one always name the same field.
field fieldForKey(std::string_view key) {
  for (const auto& f : fieldNames) {
    if (f.key == key) return f.which;
  }
  for (const auto& f : fieldNames) {
    if (equalFoldAscii(f.key, key)) return f.which;
  }
  return field::none;
}

// Walks the parse events of one message. Only members of the top-level object are
// looked at; values of unknown keys are skipped whatever their shape.
class messageHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit messageHandler(wsMessage& into) : into_(into) {}
  messageHandler(const messageHandler&) = delete;
  messageHandler& operator=(const messageHandler&) = delete;
  // A secret being collected when the parse failed is not left behind.
  ~messageHandler() {
    wipeSecret(text_);
    for (auto& answer : answers_) wipeSecret(answer);
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code& ec) {
    if (depth_ == 1 && current_ == field::answers) {
      ++depth_;
      inAnswers_ = true;
      return true;
    }
    return enterContainer(ec);
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (inAnswers_ && depth_ == 2) {
      inAnswers_ = false;
      for (auto& answer : into_.Answers) wipeSecret(answer);
      into_.Answers = std::move(answers_);
      answers_.clear();
    }
    return leaveContainer();
  }
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return enterContainer(ec);
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return leaveContainer(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      current_ = fieldForKey(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) appendText(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (inAnswers_ && depth_ == 2) {
      appendText(s);
      // Each answer stays in one heap buffer, which its last user wipes.
      answers_.push_back(isValidUtf8(text_) ? heapSecret(text_) : repairedSecret(text_));
      wipeSecret(text_);
      return true;
    }
    if (depth_ != 1) return true;
    appendText(s);
    std::string* target = textField();
    bool ok = target != nullptr || current_ == field::none;
    if (target == &into_.Password || target == &into_.PrivateKey) {
      // A secret stays in one heap buffer, which its last user wipes.
      wipeSecret(*target);
      if (isValidUtf8(text_)) {
        *target = std::move(text_);
      } else {
        *target = repairedSecret(text_);
      }
      wipeSecret(text_);
    } else if (target != nullptr) {
      *target = isValidUtf8(text_) ? std::move(text_) : repairUtf8(text_);
    }
    text_.clear();
    return ok ? true : fail(ec);
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
    if (inAnswers_ && depth_ == 2) return fail(ec);
    if (depth_ != 1) return scalarAtTop(ec);
    if (current_ == field::cols) {
      into_.Cols = i;
      return true;
    }
    if (current_ == field::rows) {
      into_.Rows = i;
      return true;
    }
    return current_ == field::none ? true : fail(ec);
  }
  // Beyond the signed range, fractions and exponents: wrong type for every field.
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) { return otherValue(ec); }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return otherValue(ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return otherValue(ec); }
  bool on_null(boost::system::error_code& ec) {
    // A null member leaves its field alone; a bare null is an empty message.
    if (depth_ == 0) nullDocument_ = true;
    if (inAnswers_ && depth_ == 2) return fail(ec);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Invalid UTF-8 repaired into a fresh heap buffer; the repaired copy is wiped.
  static std::string repairedSecret(std::string_view text) {
    std::string repaired = repairUtf8(text);
    std::string secret = heapSecret(repaired);
    wipeSecret(repaired);
    return secret;
  }
  void appendText(boost::json::string_view s) {
    if (current_ == field::password || current_ == field::privateKey || inAnswers_) {
      appendSecret(text_, std::string_view(s.data(), s.size()));
    } else {
      text_.append(s.data(), s.size());
    }
  }
  bool fail(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;  // any failure: the caller reports errBadMessage
    return false;
  }
  // A value at depth 0 that is not an object or null fails the message.
  bool scalarAtTop(boost::system::error_code& ec) { return depth_ == 0 ? fail(ec) : true; }
  bool otherValue(boost::system::error_code& ec) {
    if (inAnswers_ && depth_ == 2) return fail(ec);
    if (depth_ != 1) return scalarAtTop(ec);
    return current_ == field::none ? true : fail(ec);
  }
  bool enterContainer(boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);  // a top-level array
    if (inAnswers_ && depth_ == 2) return fail(ec);  // answers are strings
    if (depth_ == 1 && current_ != field::none) return fail(ec);
    ++depth_;
    return true;
  }
  bool leaveContainer() {
    --depth_;
    return true;
  }
  std::string* textField() {
    switch (current_) {
      case field::type: return &into_.Type;
      case field::sessionID: return &into_.SessionID;
      case field::command: return &into_.Command;
      case field::password: return &into_.Password;
      case field::privateKey: return &into_.PrivateKey;
      case field::data: return &into_.Data;
      case field::error: return &into_.Error;
      case field::name: return &into_.Name;
      case field::credentialID: return &into_.CredentialID;
      case field::rpID: return &into_.RPID;
      case field::publicKey: return &into_.PublicKey;
      case field::line: return &into_.Line;
      case field::challenge: return &into_.Challenge;
      case field::authenticatorData: return &into_.AuthenticatorData;
      case field::clientDataJSON: return &into_.ClientDataJSON;
      case field::signature: return &into_.Signature;
      default: return nullptr;
    }
  }

  wsMessage& into_;
  int depth_ = 0;
  field current_ = field::none;
  std::string key_;
  std::string text_;
  std::vector<std::string> answers_;
  bool inAnswers_ = false;
  bool nullDocument_ = false;
};

// The code unit of a \uXXXX escape at s[i] (s[i] == '\\'), or -1.
long escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Browsers escape unpaired surrogates as \uD800-style escapes; such a code unit
// becomes U+FFFD (the same six bytes as "\ufffd") instead of failing the message.
std::string replaceLoneSurrogates(std::string_view s) {
  std::string out(s);
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    long unit = escapeAt(out, i);
    if (unit < 0) {
      ++i;  // a two-character escape such as \" or \\; skip its second character
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escapeAt(out, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
      out.replace(i, 6, "\\ufffd");
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

bool parseInto(std::string_view text, wsMessage& into, boost::system::error_code& ec) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  // The parser unescapes strings in a buffer inside itself: it lives in storage of our
  // own that is wiped once the parser is gone, so that no password stays behind in it.
  using parserType = boost::json::basic_parser<messageHandler>;
  alignas(parserType) unsigned char storage[sizeof(parserType)];
  auto* parser = new (storage) parserType(options, into);
  std::size_t used = parser->write_some(false, text.data(), text.size(), ec);
  bool done = !ec;
  // Only white space may follow the value.
  for (std::size_t i = used; done && i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      ec = boost::json::error::extra_data;
      done = false;
    }
  }
  done = done && parser->done();
  parser->~parserType();
  wipeBytes(storage, sizeof storage);
  return done;
}

}  // namespace

status decodeMessage(std::string_view text, wsMessage& into) {
  if (text.size() > maxWSMessageBytes) return errMessageTooLarge();
  boost::system::error_code ec;
  wsMessage updated = into;
  // Copies of secrets made on the way are wiped; the ones in `into` are its owner's.
  auto adopt = [&] {
    wipeSecrets(into);
    into = std::move(updated);
    wipeSecrets(updated);
  };
  if (parseInto(text, updated, ec)) {
    adopt();
    return {};
  }
  // The parser refuses unpaired surrogate escapes; retry with them replaced.
  if (text.find("\\u") == std::string_view::npos) {
    wipeSecrets(updated);
    return errBadMessage();
  }
  wipeSecrets(updated);
  updated = into;
  ec = {};
  std::string replaced = replaceLoneSurrogates(text);
  const bool parsed = parseInto(replaced, updated, ec);
  wipeBytes(replaced.data(), replaced.capacity());
  if (!parsed) {
    wipeSecrets(updated);
    return errBadMessage();
  }
  adopt();
  return {};
}

}  // namespace tesslin
