#include "binding.h"

#include <OskelPKIX_QM.h>
#include <plat/late_call.h>
#include <plat/module.h>
#include <plat/user.h>
#include <program_files.h>

#include <cstdio>
#include <cstring>

#include "helpers/helpers.h"

namespace certmng {
namespace {

constexpr const char* kUtil = "NimbraUtil_QM.dll";
constexpr const char* kUI = "NimbraUI_QM.dll";

template <class Fn, class R, class... A>
R Call(const char* module, const char* name, R fallback, A... args) {
  return plat::CallLateBound<Fn>(module, qvCertMng_load_library, name, fallback, args...);
}

}  // namespace

HMODULE qvCertMng_load_library(const char* file) { return zrqv::LoadProductLibrary(file); }

int CurrentLanguage() { return ZRQV_GetLanguage() & 0xFFFF; }

int qvCertMng_IsAcceptableCert(int mode, CANameNode* names, const char* issuerText, const unsigned char* der,
                               int length) {
  using Fn = int(int, CANameNode*, const char*, const unsigned char*, int);
  return Call<Fn>(kUtil, "ZRQV_IsAcceptableCert", 1, mode, names, issuerText, der, length);
}
int qvCertMng_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText) {
  using Fn = int(int, const char*, int*, char*);
  return Call<Fn>(kUtil, "ZRQV_SetErrCodeMsg", code, code, detail, outCode, outText);
}
int qvCertMng_Get_RemovableDrive(int kind, char* drive) {
  using Fn = int(HWND, int, char*);
  return Call<Fn>(kUtil, "ZRQV_Get_RemovableDrive", 0, HWND{0}, kind, drive);
}
int qvCertMng_Get_RemovableDrive_PRI(int kind, char* drive) {
  using Fn = int(int, char*);
  return Call<Fn>(kUtil, "ZRQV_Get_RemovableDrive_PRI", 0, kind, drive);
}
int qvCertMng_loadCacheData(const char* server, const char* file, unsigned char** out, unsigned int* length) {
  using Fn = int(const char*, const char*, unsigned char**, unsigned int*);
  return Call<Fn>(kUtil, "loadCacheData", -1, server, file, out, length);
}
int qvCertMng_CheckPCSC() { return Call<int()>(kUtil, "CheckPCSC", -1); }
int qvCertMng_VerifyTokenID(const KTO_PKCS11_CTX* ctx) {
  // The utility checks a node of the provider list; the session starts with
  // the provider's record, which goes over as a node of its own.
  KTO_PKCS11_PROVIDER_INFO info{};
  KTO_PKCS11_PROVIDER node{&info, nullptr};
  if (ctx) {
    std::memcpy(info.szSection, ctx->szSection, sizeof info.szSection);
    std::memcpy(info.szInfo, ctx->szInfo, sizeof info.szInfo);
    std::memcpy(info.szName, ctx->szName, sizeof info.szName);
    std::memcpy(info.szSignatureToken, ctx->szSignatureToken, sizeof info.szSignatureToken);
    std::memcpy(info.szPrograms, ctx->szPrograms, sizeof info.szPrograms);
    info.bVerified = ctx->bVerified;
  }
  using Fn = int(const KTO_PKCS11_PROVIDER*);
  return Call<Fn>(kUtil, "ZRQV_VerifyTokenID", kTokenCheckUnavailable, ctx ? &node : nullptr);
}
DWORD qvCertMng_GetCurrentProcessId() { return Call<DWORD()>(kUtil, "ZRQV_GetCurrentProcessId", DWORD{0}); }
int qvCertMng_GetDecPidStr(const char* coded, char* out) {
  using Fn = int(const char*, char*);
  return Call<Fn>(kUtil, "ZRQV_GetDecPidStr", 0, coded, out);
}
// The dialogs library takes the language as a LANGID (16 bits), whatever width
// this library's own exports give it.
int qvCertMng_Get_PWD_Single(int language, HWND owner, int kind, const char* prompt, char* out, int size) {
  using Fn = int(WORD, HWND, int, const char*, char*, int);
  return Call<Fn>(kUI, "ZRGUI_Get_PWD_Single", 0, language, owner, kind, prompt, out, size);
}
int qvCertMng_Change_PWD(int language, HWND owner, int kind, const char* prompt, char* oldPassword, char* newPassword) {
  // The fourth argument is the dialogs library's prompt text (read for kind 2 only): a pointer, never an int.
  using Fn = int(WORD, HWND, int, const char*, char*, char*);
  return Call<Fn>(kUI, "ZRGUI_Change_PWD", 0, language, owner, kind, prompt, oldPassword, newPassword);
}
int qvCertMng_Get_PWD(int language, HWND owner, int kind, char* out, int size) {
  using Fn = int(WORD, HWND, int, char*, int);
  return Call<Fn>(kUI, "ZRGUI_Get_PWD", 0, language, owner, kind, out, size);
}
int qvCertMng_Import_Cert(int language, HWND owner, int mode, char (*certs)[4096], int count, char* out) {
  using Fn = int(WORD, HWND, int, char (*)[4096], int, char*);
  return Call<Fn>(kUI, "ZRGUI_Import_Cert", 0, language, owner, mode, certs, count, out);
}
InfoWindow qvCertMng_Show_Info(int language, HWND owner, const char* text) {
  using Fn = HWND(WORD, HWND, const char*);
  plat::LateModule ui(kUI, qvCertMng_load_library);
  auto fn = ui.Export<Fn>("ZRGUI_Show_Info");
  if (!fn) return {};
  HWND hwnd = fn(WORD(language), owner, text);
  if (!hwnd) return {};
  return {std::move(ui), hwnd};
}

void InfoWindow::Close() {
  if (hwnd_) DestroyWindow(hwnd_);
  hwnd_ = 0;
  module_.Release();
}
int qvCertMng_SelectCSP(HWND owner, char* provider, int mode, const char* text) {
  using Fn = int(HWND, char*, int, const char*);
  return Call<Fn>(kUI, "ZRGUI_SelectCSP", -1, owner, provider, mode, text);
}
int qvCertMng_SelectPKCS11Prov(HWND owner, KTO_PKCS11_PROVIDER* list, KTO_PKCS11_PROVIDER_INFO* info) {
  using Fn = int(HWND, KTO_PKCS11_PROVIDER*, KTO_PKCS11_PROVIDER_INFO*);
  return Call<Fn>(kUI, "ZRGUI_SelectPKCS11Prov", -1, owner, list, info);
}
int qvCertMng_Select_CertType(int language, HWND owner, int* kind) {
  using Fn = int(WORD, HWND, int*);
  return Call<Fn>(kUI, "ZRGUI_Select_CertType", 0, language, owner, kind);
}

}  // namespace certmng
