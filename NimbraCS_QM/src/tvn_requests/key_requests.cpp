// The key requests of block encryption: which first line a method and the
// session's modes call for, the short and long forms, and when the client
// keys are renewed or reused.
#include <NimbraUtil_QM.h>
#include <plat/text.h>

#include <cstring>
#include <string>
#include <string_view>

#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

constexpr int kEncModeBinSS = 0x20;
constexpr int kEncModeAsync = 0x18;  // message or binary asynchronous

enum class Method { Fetch, Post, Reset, Get };

// Matches the exact upper-case words; a null method and any other text count as Get.
Method MethodOf(const QVSession& s) {
  std::string_view m = s.szMethod ? s.szMethod : "";
  if (m == "FETCH") return Method::Fetch;
  if (m == "RESET") return Method::Reset;
  if (m == "POST") return Method::Post;
  return Method::Get;
}

// Post and Get share the default branch, where nServerConnect chooses the direct, proxy or plain
// word. The no-process-id mode picks the _2 words, except for FETCH_ENC, which has one form.
const char* ThreadedFirstLine(const QVSession& s) {
  const bool noPid = s.bNoPIDMode != 0;
  switch (MethodOf(s)) {
    case Method::Fetch: return "FETCH_ENC\n";
    case Method::Reset: return noPid ? "CONNECTRESET_ENC_2\n" : "CONNECTRESET_ENC\n";
    default:
      if (s.nServerConnect == 1) return noPid ? "CONNECTDIRECT_ENC_2\n" : "CONNECTDIRECT_ENC\n";
      if (s.nServerConnect == 2) return noPid ? "CONNECTPROXY_ENC_2\n" : "CONNECTPROXY_ENC\n";
      return noPid ? "CONNECT_ENC_2\n" : "CONNECT_ENC\n";
  }
}

// The kEncModeBinSS bit is tested first and overrides the method. For the rest, either of the two
// bits in kEncModeAsync is enough to select the asynchronous words.
const char* NonThreadedFirstLine(const QVSession& s) {
  if (s.nEncMode & kEncModeBinSS) return "SEARCH_ENC\n";
  const bool async = (s.nEncMode & kEncModeAsync) != 0;
  switch (MethodOf(s)) {
    case Method::Fetch: return async ? "FETCH_ENC_ASYNC\n" : "FETCH_ENC\n";
    case Method::Post: return async ? "GET_SEQ_NUM_ASYNC\n" : "CONNECT_ENC\n";
    case Method::Reset: return async ? "CONNECTDIRECT_ENC_ASYNC\n" : "CONNECTDIRECT_ENC\n";
    case Method::Get: return async ? "CONNECT_ENC_ASYNC\n" : "CONNECT_ENC\n";
  }
  return "CONNECT_ENC\n";
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Words that name the session by its server alone.
bool IsShortForm(const QVSession& s, KeyVariant v, std::string_view first) {
  if (MethodOf(s) == Method::Fetch) return true;
  // The trailing LF is part of the comparison, so these must stay identical to the words
  // NonThreadedFirstLine returns.
  return v == KeyVariant::NonThreaded && (first == "SEARCH_ENC\n" || first == "GET_SEQ_NUM_ASYNC\n");
}

}  // namespace

// Builds the seven fields in a fixed order, each closed by a semicolon. With bCertLocSet 1, the
// numbers 2, 0, 1 and 3 and both texts empty, the result is TRUE;2;0;1;3;NULL;NULL; with NULL
// holding the place of each empty text.
std::string SecOptionText(const QVSession& s) {
  auto orNull = [](std::string_view v) { return v.empty() ? std::string("NULL") : std::string(v); };
  std::string text = s.bCertLocSet == 1 ? "TRUE" : "FALSE";
  for (int n : {s.nCertLoc, s.nAvailableStorage, s.nSecContext, s.nSecOptionStorage}) text += ";" + std::to_string(n);
  text += ";" + orNull(plat::FieldText(s.szSecDesc));
  text += ";" + orNull(plat::FieldText(s.szSecOptionExtra)) + ";";
  return text;
}

std::string KeyRequestText(const QVSession& s, KeyVariant v) {
  const bool threaded = v == KeyVariant::Threaded;
  std::string first = threaded ? ThreadedFirstLine(s) : NonThreadedFirstLine(s);
  // The threaded form honours the no-process-id mode; the other always names the process.
  const bool withPid = !threaded || !s.bNoPIDMode;
  const std::string server = ServerName(s, s.szGateAddr, withPid);
  std::string text = first;
  if (IsShortForm(s, v, first)) return text + "SESSIONINFO=" + server + "\n";
  text += "PATH=" + std::string(s.szPath ? s.szPath : "") + "\n";
  text += "SESSIONINFO=" + server + "\n";
  text += "PID=" + std::to_string(ZRQV_GetCurrentProcessId()) + "\n";
  if (threaded) text += "LIMITPWD=" + std::to_string(s.nLimitPinNum) + ";" + std::to_string(s.nLimitCertPassword) + "\n";
  text += "SECOPTION=" + SecOptionText(s) + "\n";
  return text;
}

// Get and Reset throw the client keys away and ask for new ones; Post and Fetch reuse the keys in
// specEnc when there are any, and then return 0 without contacting the session manager. The
// exceptions are handled one by one below.
int FetchSessionKeys(QVSession* s, KeyVariant v) {
  if (!s) return -800;
  // The request is a text of lines, so a line break inside one of these values would begin a line
  // of its own. They are checked before the text is built.
  if (int rc = RefuseLineBreaks(s, {s->szGateAddr ? s->szGateAddr : "", s->szPath ? s->szPath : "",
                                    plat::FieldText(s->szSecDesc), plat::FieldText(s->szSecOptionExtra)}))
    return rc;
  const Method m = MethodOf(*s);
  const std::string text = KeyRequestText(*s, v);
  bool renew = m == Method::Get || m == Method::Reset;
  // A threaded Fetch in the no-process-id mode renews as well, though other Fetch requests may
  // reuse their keys.
  if (v == KeyVariant::Threaded && m == Method::Fetch && s->bNoPIDMode) renew = true;
  if (renew) {
    // The old buffers must be released first, because InitCipherSpec overwrites the pointers
    // without freeing what they held.
    FreeCipherSpec(&s->specEnc);
    if (int rc = InitCipherSpec(&s->specEnc); rc != 0) return rc;
  }
  // A first byte of 0 counts as no key, which is also how the zeroed buffers from InitCipherSpec
  // look.
  const bool keyEmpty = !s->specEnc.key || s->specEnc.key[0] == 0;
  bool send = renew || keyEmpty;
  // These two are sent even when a key is present. LookUp puts the answer to SEARCH_ENC into
  // specDec, so the state of specEnc says nothing about it, and GET_SEQ_NUM_ASYNC goes out with
  // the existing specEnc left in place.
  if (v == KeyVariant::NonThreaded && (StartsWith(text, "SEARCH_ENC\n") || StartsWith(text, "GET_SEQ_NUM_ASYNC\n"))) send = true;
  if (!send) return 0;
  return v == KeyVariant::Threaded ? getSessionInfo(s, text.c_str(), s->szGateAddr)
                                   : getSessionInfo_NB(s, text.c_str(), s->szGateAddr);
}

}  // namespace qvcs
