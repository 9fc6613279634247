/*
 * Carries the library's requests to the session manager and moves the answers into the session or
 * into memory handed to the caller. The session lookups go through LookUp, which clears old
 * results, points the answer targets at session fields and runs the exchange over the blocking or
 * the window-pumping connector. The first word of the request decides whether keys land in specDec
 * or specEnc, so the request text and the fields read afterwards must agree. Cipher specs own
 * their key buffers, which are allocated, wiped and freed from one shared table.
 */
#include "tvn_requests/requests.h"

#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/system.h>
#include <plat/text.h>
#include <tarvok/mem.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "qv_common/errors.h"
#include "qv_common/text_trim.h"
#include "qv_common/torvane_config.h"
#include "tvn_link/link.h"

namespace qvcs {
namespace {

constexpr char kTvnIp[] = "127.0.0.1";
constexpr int kErrArgument = -851;
constexpr int kTvnPort = 3303;
std::atomic<int> g_port{0};  // 0: kTvnPort

struct KeyBuffer {
  unsigned char* QVCipherSpec::*member;
  size_t size;
};
// InitCipherSpec, FreeCipherSpec and LookUp all walk this table, and the size allocated is also
// the size wiped. A key buffer without a row here would be neither allocated nor wiped and freed.
constexpr KeyBuffer kKeyBuffers[] = {{&QVCipherSpec::mac_key, 20},
                                     {&QVCipherSpec::key, 40},
                                     {&QVCipherSpec::init_vector, 40},
                                     {&QVCipherSpec::client_random, 32},
                                     {&QVCipherSpec::server_random, 32}};

// The session manager's address and port from the configuration must be set
// (the connection itself always goes to the fixed address).
bool ConfigNamesTvn() {
  const TorvaneConfig& c = TheTorvaneConfig();
  return c.TVNIP[0] != 0 && c.TVNPort != 0;
}

}  // namespace

// The explicit length 3 keeps the NUL in the search set; without it the set would end before the
// NUL, and a value holding one would pass.
bool IsOneLine(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

int RefuseLineBreaks(QVSession* session, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (!IsOneLine(v)) {
      SetErrorCodeMsg(session, 0, kErrArgument, nullptr);
      return kErrArgument;
    }
  return 0;
}

// With gateAddress gate1 and process id 1234 the name is gate1:1234, or plain gate1 without the
// id. A null address counts as empty.
std::string ServerName(const QVSession&, const char* gateAddress, bool withPid) {
  std::string name = gateAddress ? gateAddress : "";
  if (withPid) name += ":" + std::to_string(ZRQV_GetCurrentProcessId());
  return name;
}

// A port set by SetTvnPortForTest wins; setting it to 0 brings the default back.
int TvnPort() {
  const int port = g_port.load();
  return port ? port : PlatLoopbackPort(kTvnPort);
}
void SetTvnPortForTest(int port) { g_port = port; }

// Builds a complete spec aside and copies it over only at the end, so a failed allocation leaves
// the caller's spec as it was. Buffers the spec already holds must be freed beforehand, or their
// pointers are lost.
int InitCipherSpec(QVCipherSpec* spec) {
  if (!spec) return -800;
  QVCipherSpec fresh{};
  for (const KeyBuffer& b : kKeyBuffers) {
    fresh.*b.member = static_cast<unsigned char*>(KTO_calloc(1, b.size));
    if (!(fresh.*b.member)) {
      // The members not reached yet are still null, and FreeCipherSpec skips those, so a
      // half-built spec can be released this way.
      FreeCipherSpec(&fresh);
      return 122;
    }
  }
  fresh.block_algorithm = 255;
  fresh.hash_algorithm = 255;
  *spec = fresh;
  return 0;
}

int FreeCipherSpec(QVCipherSpec* spec) {
  if (!spec) return -800;
  for (const KeyBuffer& b : kKeyBuffers) {
    if (spec->*b.member) {
      plat::Wipe(spec->*b.member, b.size);
      KTO_free(spec->*b.member);
    }
    // Nulling the pointer lets a second call pass over it. The algorithm and sequence fields keep
    // their values.
    spec->*b.member = nullptr;
  }
  return 0;
}

namespace {

using Connector = int (*)(int, const char*, int, const char*, const tvn::AnswerTargets&);

// The connector is the only difference between getSessionInfo and its NB form. Bad arguments are
// refused before anything in the session changes; after that, old results are cleared first and a
// failed exchange leaves them cleared.
int LookUp(QVSession* session, const char* request, const char* gateAddress, Connector connect) {
  if (!session || !request || !ConfigNamesTvn()) return -800;
  if (int rc = RefuseLineBreaks(session, {gateAddress ? gateAddress : ""})) return rc;
  memset(session->szSID, 0, sizeof session->szSID);
  memset(session->szSubject, 0, sizeof session->szSubject);
  memset(session->szIssuer, 0, sizeof session->szIssuer);
  // Subject and issuer are collected here and copied only after success, so a failed exchange
  // leaves the session's own fields empty.
  char subject[512] = {};
  char issuer[512] = {};

  tvn::AnswerTargets t;
  t.sid = session->szSID;
  t.subject = subject;
  t.issuer = issuer;
  t.location = &session->nLocation;
  t.certPath = session->OFNpath;
  // Compares just the first 10 characters, the length of SEARCH_ENC, so the lines after that word
  // do not matter. Other requests leave the secrets and specDec alone.
  if (strncmp(request, "SEARCH_ENC", 10) == 0) {
    // A session found without a password must not report the previous
    // session's secrets as its own.
    plat::Wipe(session->szEncPwd, sizeof session->szEncPwd);
    plat::Wipe(session->szEncICCardPwd, sizeof session->szEncICCardPwd);
    plat::Wipe(session->szEncRandKey, sizeof session->szEncRandKey);
    // Nor its keys: an answer that fails or leaves a key out must leave none
    // of an earlier lookup for the decryption after it.
    for (const KeyBuffer& b : kKeyBuffers)
      if (session->specDec.*b.member) plat::Wipe(session->specDec.*b.member, b.size);
    session->specDec.block_algorithm = session->specDec.hash_algorithm = 255;
    session->specDec.sequence_num = 0;
    t.spec = &session->specDec;
    t.encPwd = session->szEncPwd;
    t.encICCardPwd = session->szEncICCardPwd;
    t.encRandKey = session->szEncRandKey;
  } else {
    t.spec = &session->specEnc;
  }
  int rc = connect(tvn::USE_NORMAL, kTvnIp, TvnPort(), request, t);
  if (rc < 0) {
    SetErrorCodeMsg(session, 0, rc, gateAddress);
    return rc;
  }
  // The path was written straight into the session, so it is trimmed in place. The std::string
  // copy is needed because the trimmed view points into the very field being filled.
  if (session->OFNpath[0]) plat::FillField(session->OFNpath, std::string(TrimText(plat::FieldText(session->OFNpath))));
  plat::FillField(session->szSubject, TrimText(plat::FieldText(subject)));
  plat::FillField(session->szIssuer, TrimText(plat::FieldText(issuer)));
  plat::Wipe(subject, sizeof subject);
  return rc;
}

}  // namespace

int getSessionInfo(QVSession* session, const char* request, const char* gateAddress) {
  return LookUp(session, request, gateAddress, tvn::SocketConnect);
}

int getSessionInfo_NB(QVSession* session, const char* request, const char* gateAddress) {
  return LookUp(session, request, gateAddress, tvn::SocketConnectNB);
}

// The session's id and subject are cleared before the exchange, so they are gone even when the
// request fails. The id in the answer goes to a local buffer and is dropped.
int EndSessionRequest(QVSession* session, const char* request, const char* gateAddress) {
  if (!session || !request || !ConfigNamesTvn()) return -800;
  if (int rc = RefuseLineBreaks(session, {gateAddress ? gateAddress : ""})) return rc;
  memset(session->szSID, 0, sizeof session->szSID);
  memset(session->szSubject, 0, sizeof session->szSubject);
  char sid[128] = {};
  tvn::AnswerTargets t;
  t.sid = sid;
  int rc = tvn::SocketConnect(tvn::USE_DELETE, kTvnIp, TvnPort(), request, t);
  if (rc < 0) SetErrorCodeMsg(session, 1, rc, gateAddress);
  return rc;
}

// Only the hiding request names this process. There is no session to record an error in, so the
// exchange's code is returned as it is.
int ShowTrayIcon(int visible) {
  std::string request = "TVNVISIBLE\n";
  if (!visible) request = "TVNINVISIBLE\nPID=" + std::to_string(ZRQV_GetCurrentProcessId()) + "\n";
  return tvn::SocketConnect(tvn::USE_VISIBLE, kTvnIp, TvnPort(), request.c_str(), {});
}

}  // namespace qvcs

using namespace qvcs;

QVCS_API int QV_GetSessionStateForToken(QVSession* session, const char* gateAddress, int kind, char** out,
                                        int* outLen) {
  return plat::Guarded(-1, [&] {
    // Clearing the outputs before any check means that each failure return leaves a null pointer
    // and a length of 0.
    if (out) *out = nullptr;
    if (outLen) *outLen = 0;
    if (!session || !out || !outLen) return -1;
    std::string request = "SEARCH_ENC\nSESSIONINFO=" + ServerName(*session, gateAddress, !session->bNoPIDMode) + "\n";
    // This is a full lookup: it replaces the session's identity, password fields and specDec, not
    // just the state asked for.
    if (getSessionInfo(session, request.c_str(), gateAddress) < 0) return -1;
    if (kind != 1) return -1;
    // LookUp wiped szEncPwd before the exchange, so a first character here can only come from this
    // answer.
    const char* state = session->szEncPwd[0] ? "AVAILABLE" : "NOT_AVAILABLE";
    char* text = static_cast<char*>(KTO_calloc(1, 256));
    if (!text) {
      SetErrorCodeMsg(session, 0, 122, nullptr);
      return -1;
    }
    snprintf(text, 256, "%s", state);
    *out = text;
    *outLen = static_cast<int>(strlen(text));
    return 0;
  });
}

QVCS_API int QV_GetXid(QVSession* session, int mode, char** out, int* outLen) {
  return plat::Guarded(-1, [&] {
    if (out) *out = nullptr;
    if (outLen) *outLen = 0;
    if (!session || !out || !outLen) return -1;
    if (!ConfigNamesTvn()) return -800;
    std::string request = "REQUESTRANDOM\nMODE=" + std::to_string(mode) + "\n";
    char value[40] = {};
    tvn::AnswerTargets t;
    // The random value arrives through the same target as a session id, here a local buffer, so
    // the session's own szSID is not touched.
    t.sid = value;
    int rc = tvn::SocketConnect(tvn::USE_RANDOM, kTvnIp, TvnPort(), request.c_str(), t);
    if (rc < 0) {
      SetErrorCodeMsg(session, 4, rc, nullptr);
      return -1;
    }
    std::string_view v = TrimText(plat::FieldText(value));
    // The extra zeroed byte terminates the text, since memcpy copies only the characters. An empty
    // value therefore still gives a valid empty string with length 0, in memory that passes to the
    // caller.
    char* text = static_cast<char*>(KTO_calloc(1, v.size() + 1));
    if (!text) {
      SetErrorCodeMsg(session, 0, 122, nullptr);
      return -1;
    }
    memcpy(text, v.data(), v.size());
    *out = text;
    *outLen = static_cast<int>(v.size());
    return 0;
  });
}
