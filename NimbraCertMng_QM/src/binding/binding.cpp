#include "binding.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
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
constexpr const char* kUser = "user32.dll";

// The export fn of module, typed and named by its declaration in that library's header.
#define CALL_NEIGHBOUR(module, fn, fallback, ...) \
  PLAT_CALL_LATE(module, qvCertMng_load_library, fn, fallback __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

HMODULE qvCertMng_load_library(const char* file) { return zrqv::LoadProductLibrary(file); }

int MessageBoxLateA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  return PLAT_CALL_LATE(kUser, LoadLibraryA, MessageBoxA, 0, owner, text, caption, flags);
}
int MessageBoxLateW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags) {
  return PLAT_CALL_LATE(kUser, LoadLibraryA, MessageBoxW, 0, owner, text, caption, flags);
}
HWND ForegroundWindowLate() { return PLAT_CALL_LATE(kUser, LoadLibraryA, GetForegroundWindow, HWND{0}); }

int CurrentLanguage() { return ZRQV_GetLanguage() & 0xFFFF; }

int qvCertMng_IsAcceptableCert(int mode, CANameNode* names, const char* issuerText, const unsigned char* der,
                               int length) {
  return CALL_NEIGHBOUR(kUtil, ZRQV_IsAcceptableCert, 1, mode, names, issuerText, der, length);
}
int qvCertMng_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText) {
  return CALL_NEIGHBOUR(kUtil, ZRQV_SetErrCodeMsg, code, code, detail, outCode, outText);
}
int qvCertMng_Get_RemovableDrive(int kind, char* drive) {
  return CALL_NEIGHBOUR(kUtil, ZRQV_Get_RemovableDrive, 0, HWND{0}, kind, drive);
}
int qvCertMng_Get_RemovableDrive_PRI(int kind, char* drive) {
  return CALL_NEIGHBOUR(kUtil, ZRQV_Get_RemovableDrive_PRI, 0, kind, drive);
}
int qvCertMng_loadCacheData(const char* server, const char* file, unsigned char** out, unsigned int* length) {
  return CALL_NEIGHBOUR(kUtil, loadCacheData, -1, server, file, out, length);
}
int qvCertMng_CheckPCSC() { return CALL_NEIGHBOUR(kUtil, CheckPCSC, -1); }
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
  return CALL_NEIGHBOUR(kUtil, ZRQV_VerifyTokenID, kTokenCheckUnavailable, ctx ? &node : nullptr);
}
DWORD qvCertMng_GetCurrentProcessId() { return CALL_NEIGHBOUR(kUtil, ZRQV_GetCurrentProcessId, DWORD{0}); }
int qvCertMng_GetDecPidStr(const char* coded, char* out) {
  return CALL_NEIGHBOUR(kUtil, ZRQV_GetDecPidStr, 0, coded, out);
}
// The dialogs library takes the language as a LANGID (16 bits), whatever width
// this library's own exports give it.
int qvCertMng_Get_PWD_Single(int language, HWND owner, int kind, const char* prompt, char* out, int size) {
  return CALL_NEIGHBOUR(kUI, ZRGUI_Get_PWD_Single, 0, language, owner, kind, prompt, out, size);
}
int qvCertMng_Change_PWD(int language, HWND owner, int kind, const char* prompt, char* oldPassword, char* newPassword) {
  // The fourth argument is the dialogs library's prompt text (read for kind 2 only): a pointer, never an int.
  return CALL_NEIGHBOUR(kUI, ZRGUI_Change_PWD, 0, language, owner, kind, prompt, oldPassword, newPassword);
}
int qvCertMng_Get_PWD(int language, HWND owner, int kind, char* out, int size) {
  return CALL_NEIGHBOUR(kUI, ZRGUI_Get_PWD, 0, language, owner, kind, out, size);
}
int qvCertMng_Import_Cert(int language, HWND owner, int mode, char (*certs)[4096], int count, char* out) {
  // The texts lie end to end in their 4,096-byte slots: the first slot's address is the list's.
  return CALL_NEIGHBOUR(kUI, ZRGUI_Import_Cert, 0, language, owner, mode, certs ? certs[0] : nullptr, count, out);
}
InfoWindow qvCertMng_Show_Info(int language, HWND owner, const char* text) {
  plat::LateModule ui(kUI, qvCertMng_load_library);
  auto fn = ui.Export<std::remove_pointer_t<decltype(&ZRGUI_Show_Info)>>("ZRGUI_Show_Info");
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
  return CALL_NEIGHBOUR(kUI, ZRGUI_SelectCSP, -1, owner, provider, mode, text);
}
int qvCertMng_SelectPKCS11Prov(HWND owner, KTO_PKCS11_PROVIDER* list, KTO_PKCS11_PROVIDER_INFO* info) {
  return CALL_NEIGHBOUR(kUI, ZRGUI_SelectPKCS11Prov, -1, owner, list, info);
}
int qvCertMng_Select_CertType(int language, HWND owner, int* kind) {
  return CALL_NEIGHBOUR(kUI, ZRGUI_Select_CertType, 0, language, owner, kind);
}

#undef CALL_NEIGHBOUR

}  // namespace certmng
