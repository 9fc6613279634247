// The PKCS#11 front-end's shared pieces: its error channel and the window
// system calls it binds late.
#pragma once
#include <NimbraCertMng_QM.h>
#include <oskel/pkcs11.h>

#include <string>

namespace certmng::p11 {

// The context's last failure: its code and its sentence in the current language.
int ReportContext(const KTO_PKCS11_CTX* ctx, int* errCode, char* errMsg);
// A PKI core code that is not the context's (e.g. of the provider list).
int ReportCore(int code, int* errCode, char* errMsg);
// One of the certificate manager's own codes. -1.
int Report(int code, int* errCode, char* errMsg);
// The null-context rule: 127 only when both outputs are given. -1.
int NoContext(int* errCode, char* errMsg);

// A message box of the window system, bound late (the library links none);
// texts in the code page. 0 when there is no window system.
int Box(HWND owner, const char* text, const char* caption, UINT type);
HWND Foreground();
// The caption of the front-end's notices, a text of the language library.
constexpr int kNoticeCaption = 1424;

}  // namespace certmng::p11
