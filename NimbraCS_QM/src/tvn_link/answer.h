// The session manager's answer framing: the refusal code line, the key lines
// and the acknowledgements, over any line channel (a socket, or bytes in a
// test or fuzz run).
#pragma once
#include <NimbraSSL_QM.h>

#include <span>

namespace qvcs::tvn {

enum UseType {
  USE_NORMAL = 0,
  USE_DELETE = 1,
  USE_PROCESSDIE = 2,
  USE_SHOWCERTMANAGER = 3,
  USE_RANDOM = 4,
  USE_VISIBLE = 5,
};

// Transport codes.
constexpr int kErrSocket = -900;
constexpr int kErrStart = -903;
constexpr int kErrUnreachable = -904;
constexpr int kErrShortAnswer = -905;
constexpr int kErrUnknownKey = -906;
// A refusal whose code line holds no refusal code (no negative number: "0",
// a positive number, words): still a refusal, never a success.
constexpr int kErrRefusedWithoutCode = -907;

// At most this many bytes are read per line.
constexpr int kLineMax = 1024;

class LineChannel {
 public:
  virtual ~LineChannel() = default;
  // One line without its LF and final CR into buf (kLineMax + 1 bytes, NUL
  // terminated): its length, 0 at a close, -1 on an error, a time-out or a
  // line that was cut (closed before its LF, or longer than kLineMax).
  virtual int ReadLine(char* buf) = 0;
  virtual int Send(const char* data, int length) = 0;
};

// Where an answer goes; empty spans and null pointers are not filled. Text
// targets are cut at a character boundary to their size.
struct AnswerTargets {
  std::span<char> sid;
  std::span<char> subject;
  std::span<char> issuer;
  int* location = nullptr;
  std::span<char> certPath;
  QVCipherSpec* spec = nullptr;
  std::span<char> encPwd;
  std::span<char> encICCardPwd;
  std::span<char> encRandKey;
};

// Reads the answer to a request already sent and acknowledges it: 0, a
// transport code or the session manager's own refusal code.
int ReadAnswer(LineChannel& ch, int useType, const AnswerTargets& targets);

// The short answer of a store request: "OK" gives 0, a refusal its code.
int ReadShortAnswer(LineChannel& ch);

}  // namespace qvcs::tvn
