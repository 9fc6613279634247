// Opening, closing, log-in and log-out of a PKCS#11 context: the choice of
// provider, the approved-driver check, and the PIN dialog.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "binding/binding.h"
#include "lang_texts.h"
#include "pkcs11/front.h"

namespace certmng::p11 {
namespace {

constexpr int kPinDialogKind = 7;  // security-token PIN
constexpr int kUnapprovedText = 10177;

char g_defaultProvider[256];

// A copy of a listed provider within the widths a chosen record keeps.
KTO_PKCS11_PROVIDER_INFO Copied(const KTO_PKCS11_PROVIDER_INFO& from) {
  KTO_PKCS11_PROVIDER_INFO rec{};
  plat::FillField(rec.szName, plat::FieldText(from.szName, 259));
  plat::FillField(rec.szInfo, plat::FieldText(from.szInfo, 255));
  plat::FillField(rec.szSection, plat::FieldText(from.szSection, 255));
  plat::FillField(rec.szSignatureToken, plat::FieldText(from.szSignatureToken, 259));
  plat::FillField(rec.szPrograms, plat::FieldText(from.szPrograms, 1023));
  return rec;
}

struct ProviderList {
  KTO_PKCS11_PROVIDER* head = nullptr;
  ~ProviderList() { KTO_PKCS11_FreeProvider(head); }
  const KTO_PKCS11_PROVIDER_INFO* ByInfo(const char* name) const {
    for (KTO_PKCS11_PROVIDER* p = head; p; p = p->next)
      if (p->info && strcasecmp(p->info->szInfo, name) == 0) return p->info;
    return nullptr;
  }
};

int ChooseProvider(KTO_PKCS11_CTX* ctx, HWND owner, int* errCode, char* errMsg) {
  const char* bar = strchr(ctx->szName, '|');
  if (ctx->szName[0] && !bar) return 0;  // the caller set the module path
  ProviderList list;
  if (int rc = KTO_PKCS11_EnumProvider(&list.head)) return ReportCore(rc, errCode, errMsg);
  if (bar) {
    char name[256] = {};
    plat::FillField(name, plat::FieldText(bar + 1, 255));
    const KTO_PKCS11_PROVIDER_INFO* found = list.ByInfo(name);
    if (!found) return 0;  // the context stays as it is
    KTO_PKCS11_PROVIDER_INFO rec = Copied(*found);
    return KTO_PKCS11_SetProvider(ctx, &rec) == 0 ? 0 : ReportContext(ctx, errCode, errMsg);
  }
  KTO_PKCS11_PROVIDER_INFO rec{};
  const KTO_PKCS11_PROVIDER_INFO* byDefault = g_defaultProvider[0] ? list.ByInfo(g_defaultProvider) : nullptr;
  if (byDefault) {
    rec = Copied(*byDefault);
  } else if (qvCertMng_SelectPKCS11Prov(owner, list.head, &rec) != 0) {
    return Report(CERTMNG_ERR_TOKEN_NOT_CHOSEN, errCode, errMsg);
  }
  return KTO_PKCS11_SetProvider(ctx, &rec) == 0 ? 0 : ReportContext(ctx, errCode, errMsg);
}

// Approved drivers pass; another is loaded only when the user accepts it.
// The check reads the module's files before any of its code runs. No token is
// let past it by the serial it reports: reading a serial runs the module (its
// initialisation and token query) before the check that decides whether it
// may run, and the serial is the module's own answer, so any driver could
// name itself exempt.
int CheckDriver(KTO_PKCS11_CTX* ctx, int* errCode, char* errMsg) {
  if (strcmp(ctx->szInfo, KTO_PKCS11_CLOUD_INFO) == 0) return 0;
  if (qvCertMng_VerifyTokenID(ctx) == 0) {
    ctx->bVerified = 1;
    return 0;
  }
  ctx->bVerified = 0;
  std::string text = nimbra::texts::Load(kUnapprovedText), caption = nimbra::texts::Load(kNoticeCaption);
  if (Box(0, text.c_str(), caption.c_str(), MB_ICONWARNING | MB_YESNO) != IDYES)
    return Report(CERTMNG_ERR_TOKEN_NOT_APPROVED, errCode, errMsg);
  return 0;
}

int PKCS11PinCallback(void* owner, char* pin, int size) {
  HWND window = static_cast<HWND>(reinterpret_cast<uintptr_t>(owner));
  if (!window) window = Foreground();
  return qvCertMng_Get_PWD_Single(CurrentLanguage(), window, kPinDialogKind, "", pin, size) == 1 ? 0 : -1;
}

}  // namespace
}  // namespace certmng::p11

using namespace certmng::p11;

CERTMNG_API int ZRQV_OpenPKCS11(KTO_PKCS11_CTX* ctx, HWND owner, int* errCode, char* errMsg) {
  if (!ctx) return NoContext(errCode, errMsg);
  return plat::Guarded(-1, [&] {
    if (ChooseProvider(ctx, owner, errCode, errMsg) != 0 || CheckDriver(ctx, errCode, errMsg) != 0) return -1;
    return KTO_PKCS11_Initialize(ctx) == 0 ? 0 : ReportContext(ctx, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_ClosePKCS11(KTO_PKCS11_CTX* ctx, int* errCode, char* errMsg) {
  if (!ctx) return NoContext(errCode, errMsg);
  KTO_PKCS11_Finalize(ctx);
  plat::Wipe(ctx, sizeof *ctx);
  return 0;
}

CERTMNG_API int ZRQV_LoginPKCS11(KTO_PKCS11_CTX* ctx, HWND owner, int* errCode, char* errMsg) {
  if (!ctx) return NoContext(errCode, errMsg);
  return plat::Guarded(-1, [&] {
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(owner));
    if (KTO_PKCS11_Login(ctx, arg, &PKCS11PinCallback) == 0) return 0;
    // A failed login keeps no PIN for the next one to send unasked.
    plat::Wipe(ctx->szPin, sizeof ctx->szPin);
    return ReportContext(ctx, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_LogoutPKCS11(KTO_PKCS11_CTX* ctx, int* errCode, char* errMsg) {
  if (!ctx) return NoContext(errCode, errMsg);
  int rc = plat::Guarded(-1, [&] { return KTO_PKCS11_Logout(ctx); });
  ctx->bVerified = 0;
  plat::Wipe(ctx->szPin, sizeof ctx->szPin);
  return rc == 0 ? 0 : ReportContext(ctx, errCode, errMsg);
}

CERTMNG_API int ZRQV_IsPKCS11Available(void) { return KTO_PKCS11_IsAvailable(); }

CERTMNG_API int SetP11DefaultProvider(const char* name) {
  memset(g_defaultProvider, 0, sizeof g_defaultProvider);
  if (name) plat::FillField(g_defaultProvider, plat::FieldText(name, 255));
  return 0;
}

CERTMNG_API int GetP11DefaultProvider(char* buffer, int size) {
  if (!buffer || size <= 0) return -1;
  plat::FillField(std::span(buffer, static_cast<size_t>(size)), plat::FieldText(g_defaultProvider));
  return 0;
}
