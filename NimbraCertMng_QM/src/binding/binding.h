// Late binding of the utility and dialogs libraries: they link against this
// library, so it reaches them by name at run time. Each wrapper takes the one
// in the web product's ActiveX folder by its full path (a reference for the one
// call, freed again), else the one the process runs from beside this library;
// never a module of the name loaded from another folder. A missing module or
// export gives the wrapper's fallback result. The wait window alone keeps a
// module it loaded until the window goes (see InfoWindow).
#pragma once
#include <plat/base.h>
#include <plat/late_call.h>

struct CANameNode;
struct KTO_PKCS11_CTX;
struct KTO_PKCS11_PROVIDER;
struct KTO_PKCS11_PROVIDER_INFO;

namespace certmng {

// What qvCertMng_VerifyTokenID answers when the utility library or its check
// is missing: not approved, so that callers take their unapproved-token path.
constexpr int kTokenCheckUnavailable = -1;

// The module of that file name in "<program files>\Brenmoor\TarvokWeb\ActiveX\", or 0.
HMODULE qvCertMng_load_library(const char* file);
// The language the dialogs and texts use: the low 16 bits of the PKI core's language.
int CurrentLanguage();

int qvCertMng_IsAcceptableCert(int mode, CANameNode* names, const char* issuerText, const unsigned char* der,
                               int length);
// Reports a failure: code into *outCode and its text (detail in place of %s)
// into outText (1,024 bytes), each when given; untouched when the utility
// library is missing. Returns the code.
int qvCertMng_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText);
int qvCertMng_Get_RemovableDrive(int kind, char* drive);
int qvCertMng_Get_RemovableDrive_PRI(int kind, char* drive);
int qvCertMng_loadCacheData(const char* server, const char* file, unsigned char** out, unsigned int* length);
int qvCertMng_CheckPCSC();
int qvCertMng_VerifyTokenID(const KTO_PKCS11_CTX* ctx);
DWORD qvCertMng_GetCurrentProcessId();
int qvCertMng_GetDecPidStr(const char* coded, char* out);
int qvCertMng_Get_PWD_Single(int language, HWND owner, int kind, const char* prompt, char* out, int size);
int qvCertMng_Change_PWD(int language, HWND owner, int kind, const char* prompt, char* oldPassword, char* newPassword);
int qvCertMng_Get_PWD(int language, HWND owner, int kind, char* out, int size);
int qvCertMng_Import_Cert(int language, HWND owner, int mode, char (*certs)[4096], int count, char* out);

// The dialogs library's one-line wait window. Its window procedure is that
// library's code, so a copy loaded for it stays loaded until the window is
// destroyed: Close (or the destructor) destroys the window first, then lets
// the library go.
class InfoWindow {
 public:
  InfoWindow() = default;
  InfoWindow(plat::LateModule module, HWND hwnd) : module_(std::move(module)), hwnd_(hwnd) {}
  InfoWindow(InfoWindow&& o) noexcept : module_(std::move(o.module_)), hwnd_(std::exchange(o.hwnd_, HWND{0})) {}
  InfoWindow& operator=(InfoWindow&& o) noexcept {
    if (this != &o) {
      Close();
      module_ = std::move(o.module_);
      hwnd_ = std::exchange(o.hwnd_, HWND{0});
    }
    return *this;
  }
  ~InfoWindow() { Close(); }
  HWND hwnd() const { return hwnd_; }
  void Close();

 private:
  plat::LateModule module_;
  HWND hwnd_ = 0;
};
// No window (hwnd() 0) when the library or its export is missing.
InfoWindow qvCertMng_Show_Info(int language, HWND owner, const char* text);
int qvCertMng_SelectCSP(HWND owner, char* provider, int mode, const char* text);
int qvCertMng_SelectPKCS11Prov(HWND owner, KTO_PKCS11_PROVIDER* list, KTO_PKCS11_PROVIDER_INFO* info);
int qvCertMng_Select_CertType(int language, HWND owner, int* kind);

// The window system, bound late like the neighbours (the library links none):
// the box's answer or the foreground window, 0 when user32 or its export is missing.
int MessageBoxLateA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags);
int MessageBoxLateW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags);
HWND ForegroundWindowLate();

}  // namespace certmng
