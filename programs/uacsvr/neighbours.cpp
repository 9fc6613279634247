/*
 * Looks up functions of other libraries by name at run time and forwards the caller's arguments to
 * them unchanged. The wrappers keep no state of their own and need no order among themselves.
 * Where a library or export is missing they answer -1, except the option setter, which then does
 * nothing.
 */
#include "neighbours.h"

#include <plat/late_call.h>
#include <plat/module.h>

#if UAC_HAVE_UTIL
#include <NimbraUtil_QM.h>
#endif
#if UAC_HAVE_CERTMNG
#include "front_methods.h"
#endif

namespace uac::neighbours {

void SetVKeyOptIfLoaded(const char* option) {
  // GetModuleHandleA neither loads the library nor adds a reference, so there is nothing to free
  // afterwards.
  if (HMODULE util = GetModuleHandleA("NimbraUtil_QM.dll")) {
    using Fn = void(const char*);
    if (auto fn = plat::ExportOf<Fn>(util, "SetVKeyOpt")) fn(option);
  }
}

int RunBrowser(const char* address, int left, int top, int width, int height, void (*report)(HWND, void*),
               void* context) {
  HMODULE browser = LoadLibraryA("ieframe");
  using RunBrowserFn = BOOL(LPCSTR, int, int, int, int, void (*)(HWND, void*), void*);
  auto run = plat::ExportOf<RunBrowserFn>(browser, "PlatHtmlRunBrowser");
  // RunWebPopup takes a negative result to mean no window code ran and sends the failure byte
  // itself; after a 0 from run it sends none.
  if (!run) return -1;
  return run(address, left, top, width, height, report, context);
}

#if UAC_HAVE_UTIL
int ChangePwdHard(int caType, const char* subjectCn, const char* issuerCn, const char* dn, const WCHAR* wdn,
                  const char* certType, const char* oldPassword, const char* newPassword, int* code, char* text) {
  return PLAT_CALL_LATE("NimbraUtil_QM.dll", LoadProductLibrary, ZRQV_ChangePwd_Hard, -1, caType, subjectCn, issuerCn,
                        dn, wdn, certType, oldPassword, newPassword, code, text);
}
#endif

#if UAC_HAVE_CERTMNG
int RequestCertificate(QVRequestCtx* ctx, int port, char* ca, char* refNum, char* authCode, int caType, char* profile,
                       int option, char* caName, char* caServerDn, int medium, int copyToDevice) {
  using Fn = int(QVRequestCtx*, int, char*, char*, char*, int, char*, int, char*, char*, int, int);
  // The export is found by name, so the compiler cannot check Fn against it: a changed parameter
  // must be changed in both.
  return plat::CallLateBound<Fn>("NimbraCS_QM.dll", LoadProductLibrary, "QV_RequestCertificate4Vista", -1, ctx, port,
                                 ca, refNum, authCode, caType, profile, option, caName, caServerDn, medium,
                                 copyToDevice);
}

int RecoverCertificate(QVRequestCtx* ctx, char* banner, int port, char* ca, char* refNum, char* authCode, int caType,
                       int reserved, int limit, bool* found) {
  using Fn = int(QVRequestCtx*, char*, int, char*, char*, char*, int, int, int);
  plat::LateModule product("NimbraCS_QM.dll", LoadProductLibrary);
  // The lookup is done separately from the call so that found can tell a missing export from a -1
  // the library itself returns.
  auto* recover = product.Export<Fn>("QV_RecoverCertificateCommon");
  *found = recover != nullptr;
  if (!recover) return -1;
  return recover(ctx, banner, port, ca, refNum, authCode, caType, reserved, limit);
}
#endif

}  // namespace uac::neighbours
