#include "tvn_link/answer.h"

#include <plat/text.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "qv_common/text_trim.h"

namespace qvcs::tvn {
namespace {

constexpr size_t kSidChars = 64;

void Put(std::span<char> target, std::string_view value) {
  if (!target.empty()) plat::FillField(target, value);
}

int Ack(LineChannel& ch, const char* text, int result) {
  ch.Send(text, static_cast<int>(strlen(text)));
  return result;
}

// The session manager's refusal codes are negative numbers: the code line's
// number when it is one, else kErrRefusedWithoutCode. Callers take a negative
// answer for a refusal, so neither "0", nor a positive number, nor text can
// pass for success.
int RefusalCode(std::string_view code) {
  int value = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (error != std::errc() || end != code.data() + code.size() || value >= 0) return kErrRefusedWithoutCode;
  return value;
}

// The refusal's second line carries the session manager's code; a refusal
// that ends before it is an answer that ended early, never a code of 0.
int Refusal(LineChannel& ch, std::span<char> codeTarget) {
  char line[kLineMax + 1];
  int n = ch.ReadLine(line);
  if (n <= 0) return kErrShortAnswer;
  std::string_view code = TrimText(std::string_view(line, static_cast<size_t>(n)));
  Put(codeTarget, code);
  return Ack(ch, "OK\n", RefusalCode(code));
}

// Opens a hex key value into one of the cipher record's fixed buffers; a value whose
// plain form would not fit is refused before anything is written.
bool OpenKey(unsigned char* buffer, size_t capacity, std::string_view hex) {
  if (!buffer) return false;
  std::string text(hex);
  int plain = ZRQV_Decryption_Hex(nullptr, text.c_str(), static_cast<int>(text.size()));
  if (plain < 0 || static_cast<size_t>(plain) > capacity) return false;
  return ZRQV_Decryption_Hex(buffer, text.c_str(), static_cast<int>(text.size())) == 0;
}

enum class KeyResult { Next, Done, Unknown };

KeyResult TakeKey(std::string_view name, std::string_view value, const AnswerTargets& t) {
  QVCipherSpec* spec = t.spec;
  std::string number(value);
  auto key = [&](auto member, size_t capacity) {
    if (!spec) return KeyResult::Next;
    return OpenKey(spec->*member, capacity, value) ? KeyResult::Next : KeyResult::Unknown;
  };
  if (name == "BLOCK_ALGORITHM") {
    if (spec) spec->block_algorithm = static_cast<uint8_t>(atoi(number.c_str()));
  } else if (name == "HASH_ALGORITHM") {
    if (spec) spec->hash_algorithm = static_cast<uint8_t>(atoi(number.c_str()));
  } else if (name == "MAC_KEY" || name == "CLIENT_MAC_KEY") {
    return key(&QVCipherSpec::mac_key, 20);
  } else if (name == "KEY" || name == "CLIENT_KEY") {
    return key(&QVCipherSpec::key, 40);
  } else if (name == "INIT_VECTOR" || name == "CLIENT_INIT_VECTOR") {
    return key(&QVCipherSpec::init_vector, 40);
  } else if (name == "CLIENT_RANDOM") {
    return key(&QVCipherSpec::client_random, 32);
  } else if (name == "SERVER_RANDOM") {
    return key(&QVCipherSpec::server_random, 32);
  } else if (name == "SEQUENCE_NUM") {
    if (spec) {
      auto v = static_cast<uint16_t>(atoi(number.c_str()));
      spec->sequence_num = static_cast<uint16_t>((v >> 8) | (v << 8));
    }
  } else if (name == "SERVER_MAC_KEY" || name == "SERVER_KEY" || name == "SERVER_INIT_VECTOR") {
  } else if (name == "SID") {
    if (!t.sid.empty()) Put(t.sid.first(std::min(t.sid.size(), kSidChars + 1)), value);
  } else if (name == "SUBJECT") {
    Put(t.subject, value);
  } else if (name == "ISSUER") {
    Put(t.issuer, value);
  } else if (name == "LOCATION") {
    if (t.location) *t.location = atoi(number.c_str());
  } else if (name == "OFNPATH") {
    Put(t.certPath, value);
  } else if (name == "ENCPWD") {
    Put(t.encPwd, value);
  } else if (name == "ENCICCARDPWD") {
    Put(t.encICCardPwd, value);
  } else if (name == "ENCRANDKEY") {
    Put(t.encRandKey, value);
    return KeyResult::Done;
  } else {
    return KeyResult::Unknown;
  }
  return KeyResult::Next;
}

// Splits a key line at its first "="; a line without one has no name.
bool Split(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  name = line.substr(0, eq);
  value = TrimTextEnd(line.substr(eq + 1));
  return true;
}

}  // namespace

int ReadAnswer(LineChannel& ch, int useType, const AnswerTargets& targets) {
  char line[kLineMax + 1];
  int n = ch.ReadLine(line);
  if (n < 2) return kErrShortAnswer;
  if (strncmp(line, "OK", 2) != 0) return Refusal(ch, targets.sid);

  switch (useType) {
    case USE_NORMAL: {
      // Each key comes once, so the answer has at most as many lines as there
      // are keys: a peer that repeats one is refused like an unknown key.
      std::set<std::string, std::less<>> seen;
      for (;;) {
        n = ch.ReadLine(line);
        if (n <= 0) return Ack(ch, "ERROR\n", kErrShortAnswer);
        std::string_view name, value;
        if (!Split(std::string_view(line, static_cast<size_t>(n)), name, value) || !seen.emplace(name).second)
          return Ack(ch, "ERROR\n", kErrUnknownKey);
        switch (TakeKey(name, value, targets)) {
          case KeyResult::Next: break;
          case KeyResult::Done: return Ack(ch, "OK\n", 0);
          case KeyResult::Unknown: return Ack(ch, "ERROR\n", kErrUnknownKey);
        }
      }
    }
    case USE_RANDOM: {
      n = ch.ReadLine(line);
      if (n <= 0) return Ack(ch, "ERROR\n", kErrShortAnswer);
      std::string_view name, value;
      if (!Split(std::string_view(line, static_cast<size_t>(n)), name, value) || name != "RANDOM")
        return Ack(ch, "ERROR\n", kErrUnknownKey);
      Put(targets.sid, value);
      return Ack(ch, "OK\n", 0);
    }
    case USE_VISIBLE:
      return 0;
    default:
      return Ack(ch, "OK\n", 0);
  }
}

int ReadShortAnswer(LineChannel& ch) {
  char line[kLineMax + 1];
  int n = ch.ReadLine(line);
  if (n < 2) return kErrShortAnswer;
  if (strncmp(line, "OK", 2) == 0) return 0;
  return Refusal(ch, {});
}

}  // namespace qvcs::tvn
