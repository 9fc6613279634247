// The update library, the check of the window hosting the page, and the
// client module's version information.
#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/user.h>
#include <program_files.h>
#include <tarvok/mem.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "neighbours/neighbours.h"
#include "qv_common/errors.h"

namespace {

constexpr int kErrUpdate = -2004;
constexpr int kErrVersion = -2000;


// A toolkit copy of text for the page.
char* Hand(const char* text, size_t size, int* outLen) {
  auto* out = static_cast<char*>(KTO_calloc(1, size));
  if (!out) return nullptr;
  snprintf(out, size, "%s", text);
  if (outLen) *outLen = static_cast<int>(strlen(out));
  return out;
}

}  // namespace

using namespace qvcs;

QVCS_API int QV_SetUpdateInfoString(QVSession* session, const char* a, const char* b, const char* value) {
  return plat::Guarded(-1, [&] {
    char dir[MAX_PATH] = {};
    GetProgramFilesDir(dir);
    int rc = neighbours::SetUpdateInfo(zrqv::ProductDir(dir), a, b, value, kErrUpdate);
    if (rc != 0) {
      // The session is optional here: without one the failure shows only in the return value.
      if (session) SetErrorCodeMsg(session, 0, kErrUpdate, nullptr);
      return -1;
    }
    return 0;
  });
}

QVCS_API int QV_ValidateWB(QVSession* session, const char* text1, const char* text2, char** out, int* outLen) {
  return plat::Guarded(-1, [&] {
    if (out) *out = nullptr;
    if (outLen) *outLen = 0;
    if (!session || !out) return -1;
    const HWND host = session->hParentWnd;
    // With at least one text given the host window is checked against them; with none, the page
    // gets the window's class name instead.
    if ((text1 && *text1) || (text2 && *text2)) {
      // Zero and negative results both become "INVALID".
      const int valid = CheckValidWebBrowser(host, text1 ? text1 : "", text2 ? text2 : "");
      *out = Hand(valid < 1 ? "INVALID" : "OK", 256, outLen);
    } else {
      // Zeroed, so the page gets an empty string when the class name cannot be read.
      char cls[256] = {};
      GetClassNameA(host, cls, sizeof cls);
      *out = Hand(cls, 256, outLen);
    }
    return 0;
  });
}

QVCS_API int QV_GetVerInfo(QVSession* session, int field, char** out, int* outLen) {
  return plat::Guarded(-1, [&] {
    if (out) *out = nullptr;
    if (outLen) *outLen = 0;
    if (!session || !out) return -1;
    // One byte more than the size passed on, so the text stays terminated even if all 1024 bytes
    // are filled.
    char info[1025] = {};
    if (GetModuleInfo("NimbraCLT", field, info, 1024) != 0) {
      SetErrorCodeMsg(session, 0, kErrVersion, nullptr);
      return -1;
    }
    *out = Hand(info, strlen(info) + 1, outLen);
    return *out ? 0 : -1;
  });
}
