// The front-end's error channel and its late-bound window calls.
#include "pkcs11/front.h"

#include <OskelPKIX_QM.h>
#include <plat/module.h>

#include <cstring>

#include "binding/binding.h"

namespace certmng::p11 {

// Turns failure codes into the -1, errCode and errMsg that the front-end's exports return;
// ReportContext feeds the context's last error through ReportCore, while Report uses the
// certificate manager's own message table.
int ReportCore(int code, int* errCode, char* errMsg) {
  if (errCode) *errCode = code;
  if (errMsg) {
    char text[256] = {};
    KTO_PKCS11_GetErrorMsg(static_cast<uint32_t>(code), text, static_cast<uint16_t>(CurrentLanguage()));
    // Guarantees an end for strlen; errMsg must hold up to 256 bytes.
    text[sizeof text - 1] = 0;
    memcpy(errMsg, text, strlen(text) + 1);
  }
  return -1;
}

int ReportContext(const KTO_PKCS11_CTX* ctx, int* errCode, char* errMsg) {
  return ReportCore(ctx->nLastError, errCode, errMsg);
}

int Report(int code, int* errCode, char* errMsg) {
  if (errCode) *errCode = code;  // also when the utility library is missing
  qvCertMng_SetErrCodeMsg(code, nullptr, errCode, errMsg);
  return -1;
}

int NoContext(int* errCode, char* errMsg) {
  // With only one output given, neither is written.
  if (errCode && errMsg) Report(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  return -1;
}

int Box(HWND owner, const char* text, const char* caption, UINT type) {
  return MessageBoxLateA(owner, text, caption, type);
}

HWND Foreground() { return ForegroundWindowLate(); }



}  // namespace certmng::p11
