// The servers' calls into modules bound late: the product's utility and
// secure-channel libraries (from the product folder) and the HTML layer's
// browser. Every late-bound call of the program is here; the build refuses
// the loader's own calls in its other sources.
#pragma once
#include <plat/base.h>

#if UAC_HAVE_CERTMNG
#include <uac/request_ctx.h>
#endif

namespace uac::neighbours {

// The utility library's SetVKeyOpt, only when this process already runs that
// library: nothing is loaded for an option.
void SetVKeyOptIfLoaded(const char* option);

// The HTML layer's browser window over address (PlatHtmlRunBrowser): its
// result (nonzero when it ran), or -1 when the layer or its export is missing.
int RunBrowser(const char* address, int left, int top, int width, int height, void (*report)(HWND, void*),
               void* context);

#if UAC_HAVE_UTIL
// The utility library's ZRQV_ChangePwd_Hard from the product folder; -1 when
// the library or its export is missing.
int ChangePwdHard(int caType, const char* subjectCn, const char* issuerCn, const char* dn, const WCHAR* wdn,
                  const char* certType, const char* oldPassword, const char* newPassword, int* code, char* text);
#endif

#if UAC_HAVE_CERTMNG
// The secure-channel library's QV_RequestCertificate4Vista from the product
// folder; -1 when the library or its export is missing.
int RequestCertificate(QVRequestCtx* ctx, int port, char* ca, char* refNum, char* authCode, int caType, char* profile,
                       int option, char* caName, char* caServerDn, int medium, int copyToDevice);
// Its QV_RecoverCertificateCommon; *found false (and -1) when the library or
// its export is missing, so nothing ran.
int RecoverCertificate(QVRequestCtx* ctx, char* banner, int port, char* ca, char* refNum, char* authCode, int caType,
                       int reserved, int limit, bool* found);
#endif

}  // namespace uac::neighbours
