/*
 * Binds at run time the libraries this one doesn't link: the certificate dialogs, through FORWARD,
 * and the system modules for common dialogs, the browser window and certificate stores. FORWARD
 * takes each export's type from its header, so the argument lists here follow those declarations.
 * How long a module stays loaded depends on its use: the objects hold theirs for their lifetime,
 * CryptoApiHas for one question, and OpenBrowser doesn't release its module. Failure to bind is
 * reported by a fallback result, a null pointer or false, which callers must test.
 */
#include "dialogs.h"
#include "platform.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/html.h>
#include <plat/late_call.h>
#include <plat/module.h>
#include <program_files.h>

#include <cstdio>
#include <string>

namespace util {
namespace {

// Name without a folder; the loader passed beside it in FORWARD finds the product's copy.
constexpr const char* kDialogs = "NimbraUI_QM.dll";

// The dialogs library's export fn, typed and named by its declaration in that library's header.
#define FORWARD(fn, fallback, ...) PLAT_CALL_LATE(kDialogs, qvUtil_load_library, fn, fallback __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

// Kept as a function of this exact shape because FORWARD hands it over as the loader; the path
// itself is built by the shared helper.
HMODULE qvUtil_load_library(const char* fileName) { return zrqv::LoadProductLibrary(fileName); }

// 0 stands for both an unconfirmed dialog and a dialog that could not be shown.
int qvUtil_Get_PWD_Single(WORD language, HWND owner, int kind, const char* message, char* buffer, int size) {
  return FORWARD(ZRGUI_Get_PWD_Single, 0, language, owner, kind, message, buffer, size);
}

// The caller's list is never written to, and a null list reaches the dialog as null rather than as
// an empty text.
char* qvUtil_Select_RemovableDrv(WORD language, HWND owner, int count, const char* drives) {
  // The dialogs library declares the list writable: it is called through
  // that exact type, with a copy of its own.
  std::string list = drives ? drives : "";
  // The copy must outlive the call, so it is a named local and not a temporary made inside the
  // conditional. The cast gives the null fallback the export's return type.
  return FORWARD(ZRGUI_Select_RemovableDrv, static_cast<char*>(nullptr), language, owner, count,
                     drives ? list.data() : nullptr);
}

// The first 28 arguments keep their places; focusPassword, mobiSignMode and phoneMenuOrder each
// move up by one, from 29, 30 and 31 to 30, 31 and 32.
int qvUtil_Select_Cert_SignEx(WORD language, HWND owner, const char* caText, const char* subjectDN,
                              const char* issuerDN, const char* serialList, int matchMode, int wantRandom,
                              int pwdRetryLimit, int pinRetryLimit, void* viewerOption, const char* directoryServer,
                              const char* bannerPath, char* cspName, CertKeyDerData** out, char* storePath,
                              int* certLocation, int purpose, const char* givenPassword, int storageMask, char* cardPin,
                              const char* cardPinCaption, const char* xaddr, KTO_PKCS11_CTX* pkcs11, void* optionBlock,
                              const char* providerList2, const char* providerList1, int pidFlag, int focusPassword,
                              int mobiSignMode, int phoneMenuOrder) {
  // Fills the 29th place. Leaving it out would put focusPassword where the export expects a text.
  const char* noSigningText = nullptr;
  return FORWARD(ZRGUI_Select_Cert_SignEx, -1, language, owner, caText, subjectDN, issuerDN, serialList,
                     matchMode, wantRandom, pwdRetryLimit, pinRetryLimit, viewerOption, directoryServer, bannerPath,
                     cspName, out, storePath, certLocation, purpose, givenPassword, storageMask, cardPin,
                     cardPinCaption, xaddr, pkcs11, optionBlock, providerList2, providerList1, pidFlag, noSigningText,
                     focusPassword, mobiSignMode, phoneMenuOrder);
}

// The retry limit in 9th place is the PIN's, whereas qvUtil_Select_Cert_SignEx has the password's
// there. Copying an argument list from one to the other would therefore shift limits and texts.
int qvUtil_Select_Cert_SignEx4Court(WORD language, HWND owner, const char* caText, const char* subjectDN,
                                    const char* issuerDN, const char* serialList, int matchMode, int wantRandom,
                                    int pinRetryLimit, int arg10, const char* serverText, const char* bannerPath,
                                    char* scratch, CertKeyDerData** out, char* storePath, int* certLocation,
                                    int purpose, const char* cachedPassword, int arg19, const char* cachedPin,
                                    const char* emptyText, const char* xaddr, KTO_PKCS11_CTX* pkcs11, void* optionBlock,
                                    const char* text25, const char* text26, int courtFlag) {
  // The 28th and last argument, null since the file jobs have no text to sign.
  const char* noSigningText = nullptr;
  return FORWARD(ZRGUI_Select_Cert_SignEx4Court, -1, language, owner, caText, subjectDN, issuerDN, serialList,
                     matchMode, wantRandom, pinRetryLimit, arg10, serverText, bannerPath, scratch, out, storePath,
                     certLocation, purpose, cachedPassword, arg19, cachedPin, emptyText, xaddr, pkcs11, optionBlock,
                     text25, text26, courtFlag, noSigningText);
}

// The fallback -1 leaves errorCode and errorText as the caller set them, so they explain nothing
// in that case.
int qvUtil_FileSignVerify(FileSessionInfo* session, SignedFileEntry* entries, int count, int reserved,
                          int* errorCode, char* errorText) {
  return FORWARD(ZRGUI_FileSignVerify, -1, session, entries, count, reserved, errorCode, errorText);
}

// The void* casts check nothing: signers must really point to an array of KTO_BIN* and
// signingTimes to an array of int64_t pointers. addAllowed is widened to pointer size first, so 0
// becomes a null pointer and 1 a pointer of value 1 that is good only for a null test and must not
// be read through.
int qvUtil_FileSign_Info(WORD language, HWND owner, const char* storedName, DWORD size, DWORD timeLow,
                         DWORD timeHigh, const char* userMessage, int signerCount, void* signers, void* signingTimes,
                         int addAllowed, int reserved, int mode) {
  // The dialog's eleventh argument is a directory-server address of which only
  // null or not counts: the flag goes over as that pointer, never as a 32-bit
  // int in a pointer's slot.
  return FORWARD(ZRGUI_FileSign_Info, -1, language, owner, storedName, size, timeLow, timeHigh, userMessage,
                 signerCount, static_cast<KTO_BIN**>(signers), static_cast<const int64_t* const*>(signingTimes),
                 reinterpret_cast<const char*>(static_cast<intptr_t>(addAllowed)), reserved, mode);
}

// publicList, privateList and extraList go over as given; nothing here looks inside them or takes
// ownership.
int qvUtil_GetCertKeyDerData_HARD(const char* subject, const char* issuer, const char* subjectDN,
                                  const char* password, void* publicList, void* privateList, void* extraList,
                                  CertKeyDerData** out, int* errorCode, char* errorText) {
  return FORWARD(GetCertKeyDerData_HARD, -1, subject, issuer, subjectDN, password, publicList, privateList,
                     extraList, out, errorCode, errorText);
}

int qvUtil_GetCertKeyDerData_FILE(const char* subject, const char* issuer, const char* subjectDN,
                                  const char* password, void* publicList, void* privateList, void* extraList,
                                  CertKeyDerData** out, int* errorCode, char* errorText) {
  // Goes in fifth, between password and publicList; the HARD export has no such argument.
  constexpr int kRemovableStore = 2;
  return FORWARD(GetCertKeyDerData_FILE, -1, subject, issuer, subjectDN, password, kRemovableStore,
                     publicList, privateList, extraList, out, errorCode, errorText);
}

// A single typed list takes the place of the three lists used for disks and drives.
int qvUtil_GetCertKeyDerData_ICCARD(const char* subject, const char* issuer, const char* subjectDN,
                                    const char* password, SmartCardCertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText) {
  return FORWARD(GetCertKeyDerData_ICCARD, -1, subject, issuer, subjectDN, password, list, out, errorCode,
                     errorText);
}

// Differs from the ICCARD fetch only in the list type and the export called.
int qvUtil_GetCertKeyDerData_USBToken(const char* subject, const char* issuer, const char* subjectDN,
                                      const char* password, USBTokenCertList* list, CertKeyDerData** out,
                                      int* errorCode, char* errorText) {
  return FORWARD(GetCertKeyDerData_USBToken, -1, subject, issuer, subjectDN, password, list, out, errorCode,
                     errorText);
}

// The export is spelled MobilePhone. FORWARD needs the declared name, so the shorter MPHONE would
// not serve there.
int qvUtil_GetCertKeyDerData_MPHONE(const char* subject, const char* issuer, const char* subjectDN,
                                    const char* password, MobilePhoneCertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText) {
  return FORWARD(GetCertKeyDerData_MobilePhone, -1, subject, issuer, subjectDN, password, list, out,
                     errorCode, errorText);
}

#undef FORWARD

}  // namespace util

namespace util::neighbours {

// The base class receives the module together with LoadLibraryA as its loader, so this module
// doesn't go through the product folder or the PKI core.
CommonDialogs::CommonDialogs() : plat::CommonDialogs(plat::LateModule("comdlg32.dll", LoadLibraryA)) {}

// There is no FreeLibrary on purpose: the window's thread runs code inside the module after this
// returns, and unloading would pull that code away. Each successful load therefore adds a
// reference that stays for the life of the process.
bool OpenBrowser(const char* url, int left, int top, int width, int height) {
  HMODULE browser = LoadLibraryA("ieframe.dll");
  auto open = PLAT_LATE_EXPORT(browser, PlatHtmlOpenBrowser);
  // A missing module or export leaves open null, and the test stops before the call.
  return open && open(url, left, top, width, height);
}

// The module is loaded in the initialiser list because the four lookups in the body need its
// handle. Each pointer is looked up separately, so one being set doesn't prove the others are.
CertStoreCalls::CertStoreCalls() : crypt32_(CSP_LoadLibrary("crypt32")) {
  open = PLAT_LATE_EXPORT(crypt32_, CertOpenSystemStoreA);
  next = PLAT_LATE_EXPORT(crypt32_, CertEnumCertificatesInStore);
  // Enumeration frees the context it is handed as the previous one, so this is needed only for a
  // context still held when a walk stops early.
  free = PLAT_LATE_EXPORT(crypt32_, CertFreeCertificateContext);
  close = PLAT_LATE_EXPORT(crypt32_, CertCloseStore);
}
// The four pointers lead into the module, so stores and contexts must be released through them
// before this object goes.
CertStoreCalls::~CertStoreCalls() {
  if (crypt32_) CSP_UnloadLibrary(crypt32_);
}

namespace {
// A system library loaded through the PKI core for one question, unloaded with it.
class Loaded {
 public:
  // A failed load is kept as 0 and has to be checked through get().
  explicit Loaded(const char* name) : h_(CSP_LoadLibrary(name)) {}
  ~Loaded() {
    if (h_) CSP_UnloadLibrary(h_);
  }
  // A copy would unload the same handle a second time.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  // Lends the handle; it is good only while this object lives.
  HMODULE get() const { return h_; }

 private:
  HMODULE h_;
};
}  // namespace

// Both libraries must load even when a list is empty; two empty lists then give true. The answer
// holds no addresses, since both handles are released on return, so a caller that wants the
// functions must load and look them up again.
bool CryptoApiHas(std::span<const char* const> advapi, std::span<const char* const> crypt32) {
  Loaded crypt("crypt32");
  if (!crypt.get()) return false;
  Loaded adv("advapi32");
  if (!adv.get()) return false;
  // Names are matched with case, and the first one missing settles the answer.
  for (const char* name : advapi)
    if (!GetProcAddress(adv.get(), name)) return false;
  for (const char* name : crypt32)
    if (!GetProcAddress(crypt.get(), name)) return false;
  return true;
}

}  // namespace util::neighbours
