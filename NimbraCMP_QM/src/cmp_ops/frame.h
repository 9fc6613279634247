// What the CMP operations share: the CA-type table, the error report, the
// Winsock and one-operation scopes, the connection to the CA, and the
// decoding of an answer into the caller's outputs.
#pragma once
#include <NimbraCMP_QM.h>
#include <tarvok/bin.h>
#include <tarvok/cmp.h>

#include <cstdint>
#include <string>

#include "lang_texts.h"

namespace nimbra::cmp {

// Codes of the error table.
constexpr int kErrCaList = 116, kErrConnect = 210, kErrRequest = 211, kErrUpdate = 212, kErrRevoke = 213,
              kErrNoLocation = 214, kErrMedium = 215, kErrRecover = 216;
// Text ids of the language tables.
constexpr int kTextCaList = 20015, kTextNoCryptoApi = 20017, kTextContainer = 20131, kTextGenerate = 20132,
              kTextRandom = 20133, kTextExport = 20134, kTextConnect = 20135, kTextOldCert = 20136,
              kTextMedium = 20137, kTextNoLocation = 20138, kTextNoProvider = 20139, kTextBusy = 20130,
              kTextBadArgument = 20029, kTextNoMemory = 20016, kTextUnopenedContainer = 20245;

constexpr int kMediumCsp = 3, kMediumToken = 8;
constexpr uint32_t kSingleKeyBit = 0x100;
constexpr int kErrTextSize = 1024;
// Longest CA host name used (a longer one is refused, never cut).
constexpr size_t kMaxHostName = 255;

struct CaProfile {
  int keyID = 0;
  int caType = 0;
};
// The CA-type table for the low byte; with202 false treats 202 as unlisted
// (key update and revocation).
CaProfile MapCaType(int caType, bool with202);

// The caller's code and text.
class ErrorReport {
 public:
  ErrorReport(int* code, char* text) : out_{code, text, kErrTextSize} {}
  // A code with a text of the language tables.
  void Text(int code, int textId);
  // A code with a text of its own (cut at a character boundary).
  void Plain(int code, const std::string& text);
  // The CMP error text of a failed exchange: "[CMP ERROR : %d (%s)] " and
  // the result's two texts, cut to the buffer.
  void Cmp(int code, int toolkitCode, const KTO_CMP_RESULT& result);
  // The text of a key step's code (150 to 161), or the certificate manager's
  // code and text already written by a token step. A container the step could
  // not open is named after the text of a container that cannot be opened.
  void KeyStep(int code, const std::string& unopenedContainer = {});

 private:
  nimbra::texts::Failure out_;
};

// Winsock 1.1 for the length of one export.
class WinsockScope {
 public:
  WinsockScope();
  ~WinsockScope();
  WinsockScope(const WinsockScope&) = delete;
  WinsockScope& operator=(const WinsockScope&) = delete;

 private:
  bool started_ = false;
};

// One operation per process: held for the length of an export; a second
// holder (another thread, or the same thread re-entered through a window
// procedure) is refused.
class OperationScope {
 public:
  OperationScope();
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Resolves the CA host (a dotted address as it is, else the name's first
// IPv4 address) and connects: the socket, or -1 (210: unresolvable, too long
// or no connection).
int ConnectCa(const char* host, int port);

// The DER list of the two CA certificates, the higher field first; nothing
// when either is missing. 0, or 116.
int BuildCaList(const KTO_BIN* lower, const KTO_BIN* higher, KTO_BIN* out);

// The subject DN and "%s~%s" validity of a certificate, as new toolkit texts.
// 0, or 116 when the certificate cannot be read.
int CertTexts(const KTO_BIN* cert, char** subjectDn, char** validity);

// Tests only: BuildCaList and CertTexts fail (116) as for an answer whose
// certificates do not decode, while on is set.
void SetAnswerFaultForTest(bool on);

// Copies a present result field to a given output.
void CopyOut(KTO_BIN* out, const KTO_BIN* field);

// A new toolkit text, or null.
char* NewText(const std::string& s);

}  // namespace nimbra::cmp
