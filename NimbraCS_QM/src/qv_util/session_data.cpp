// Per-server data of the utility library (caches and user data) and the
// environment values a page sets.
#include <NimbraCS_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/ipc.h>
#include <plat/text.h>
#include <tarvok/mem.h>

#include <cstring>
#include <string>

#include "qv_common/errors.h"
#include "qv_util/environment.h"
#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

constexpr int kErrUserData = -2009;
constexpr int kErrEnv = -2007;
constexpr int kErrMapHost = -1500;
constexpr ULONG_PTR kDataEnvNum = 2;

char g_environment[256];

// The session manager is asked first, so the data belongs to a live session.
bool LookUpSession(QVSession* s, const char* gate) {
  // The flag passed to ServerName is the inverse of bNoPIDMode. The name must be formed for the
  // same gate that getSessionInfo is given below.
  std::string request = "SEARCH_ENC\nSESSIONINFO=" + ServerName(*s, gate, !s->bNoPIDMode) + "\n";
  return getSessionInfo(s, request.c_str(), gate) >= 0;
}

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

}  // namespace

char* EnvironmentCopy() { return g_environment; }

}  // namespace qvcs

using namespace qvcs;

QVCS_API int QV_ClearCache(QVSession*, const char* gateAddress, int option) {
  // The fallback is 0 as well, so callers never learn of a failure to clear the cache.
  return plat::Guarded(0, [&] {
    std::string address;
    // Adds the process id, so "host:443" in process 4242 becomes "host:443:4242". Without a gate
    // the address stays empty and only option directs the deletion.
    if (gateAddress && *gateAddress) address = std::string(gateAddress) + ":" + std::to_string(ZRQV_GetCurrentProcessId());
    DeleteCacheFile(address.c_str(), option);
    return 0;
  });
}

QVCS_API int QV_PutUserData(QVSession* session, const char* gateAddress, char* data) {
  return plat::Guarded(-1, [&] {
    if (!session || !data) return -1;
    const char* gate = gateAddress ? gateAddress : "";
    // Data starting with one of these two prefixes is stored without asking the session manager;
    // all other data needs a session it knows. The null check above must stay ahead of this, as
    // the prefixes are compared directly.
    if (!StartsWith(data, "MPHONE:") && !StartsWith(data, "MOBISIGN:") && !LookUpSession(session, gate)) {
      SetErrorCodeMsg(session, 0, kErrUserData, nullptr);
      return -1;
    }
    if (SetSessionUserData(gate, data, static_cast<int>(strlen(data))) != 0) {
      SetErrorCodeMsg(session, 0, kErrUserData, nullptr);
      return -1;
    }
    return 0;
  });
}

QVCS_API int QV_GetUserData(QVSession* session, const char* gateAddress, char** out, int* outLen) {
  return plat::Guarded(-1, [&] {
    if (out) *out = nullptr;
    if (outLen) *outLen = 0;
    if (!session || !out || !outLen) return -1;
    const char* gate = gateAddress ? gateAddress : "";
    char data[4096] = {};
    // The session is looked up first, and the data is read only if that succeeds. The size passed
    // is one short, so the last byte of the zeroed buffer remains a NUL.
    if (!LookUpSession(session, gate) || GetSessionUserData(gate, data, sizeof data - 1) != 0) {
      SetErrorCodeMsg(session, 0, kErrUserData, nullptr);
      return -1;
    }
    const size_t n = strnlen(data, sizeof data);
    // The extra byte terminates the copy but is not counted: 5 characters take 6 bytes and outLen
    // reports 5. The buffer passes to the caller, and both outputs are set only once it is filled.
    auto* copy = static_cast<char*>(KTO_calloc(1, n + 1));
    if (!copy) {
      SetErrorCodeMsg(session, 0, 122, nullptr);
      return -1;
    }
    memcpy(copy, data, n);
    *out = copy;
    *outLen = static_cast<int>(n);
    return 0;
  });
}

QVCS_API int QV_SetEnvVar(QVSession* session, const char* text, const char* value) {
  return plat::Guarded(-1, [&] {
    // The copy is taken before the variable is set, so it holds the latest text even when setting
    // it fails.
    plat::FillField(std::span<char>(g_environment), plat::FieldText(text, 255));
    if (ZRQV_PutEnv(const_cast<char*>(text), const_cast<char*>(value)) != 0) {
      if (session) SetErrorCodeMsg(session, 0, kErrEnv, nullptr);
      return -1;
    }
    return 0;
  });
}

QVCS_API void QV_SetEnvNUM(QVSession*, const char* name, int value) {
  plat::Guarded(0, [&] {
    if (!name) return 0;
    // The value is stored before the message goes out, and the message carries only the name,
    // without its NUL.
    set_ENVNUM(name, value);
    COPYDATASTRUCT cds{kDataEnvNum, static_cast<DWORD>(strlen(name)), const_cast<char*>(name)};
    ZRQV_SendMsgToTVN(TORVANE_MSG_COPYDATA, 0, &cds);
    return 0;
  });
}

// Reads none of the addresses: every call fails with -1 and, given a session, leaves the code
// there.
QVCS_API int QV_MapHostName(QVSession* session, const char*, const char*, const char*, const char*) {
  if (session) SetErrorCodeMsg(session, 0, kErrMapHost, nullptr);
  return -1;
}
