/*
 * Passes calls for certificate dialogs and key fetches to exports of the dialogs library, found by
 * name at the moment of the call. A forwarder spells the export's type as Fn and gives it with the
 * name and arguments to Forward, which adds the library name, the loader and the result to return
 * when the call can't be made. Nothing is kept between calls. Since the name is only a string, no
 * compiler or linker compares Fn with the real export, so a change to an export's arguments must
 * be repeated here by hand.
 */
#include "dialogs.h"

#include <NimbraUtil_QM.h>
#include <plat/late_call.h>
#include <plat/module.h>

#include <cstdio>
#include <string>

namespace util {
namespace {

// A bare file name: the folder is added in qvUtil_load_library, so the name must not carry one.
constexpr const char* kDialogs = "NimbraUI_QM.dll";

// Only Fn is named by the caller. R is deduced from fallback and A from the arguments, so fallback
// must already have the export's return type, and a null text must be a typed pointer rather than
// 0, which would be deduced as int.
template <class Fn, class R, class... A>
R Forward(const char* name, R fallback, A... args) {
  return plat::CallLateBound<Fn>(kDialogs, qvUtil_load_library, name, fallback, args...);
}

}  // namespace

// A null name gives 0 before any path is built. With "C:\Program Files" as the folder,
// "NimbraUI_QM.dll" becomes "C:\Program Files\Brenmoor\TarvokWeb\ActiveX\NimbraUI_QM.dll". A
// handle that comes back carries one load reference, which belongs to whoever called.
HMODULE qvUtil_load_library(const char* fileName) {
  if (!fileName) return 0;
  char pf[MAX_PATH] = {0};
  GetProgramFilesDir(pf);
  char path[1024];
  // snprintf returns the length the whole text needs without its terminator, so 1023 still fits
  // and 1024 already means a cut.
  int n = std::snprintf(path, sizeof path, "%s\\Brenmoor\\TarvokWeb\\ActiveX\\%s", pf, fileName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;  // a cut path would name another file
  // With a full path, this flag makes Windows look for the library's own dependencies in the
  // library's folder first instead of the folder of the running program.
  return LoadLibraryExA(path, 0, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The fallback 0 equals the answer for an unconfirmed dialog, so a caller can't tell a cancel from
// a missing library. In the missing case buffer keeps what the caller had in it.
int qvUtil_Get_PWD_Single(WORD language, HWND owner, int kind, const char* message, char* buffer, int size) {
  using Fn = int(WORD, HWND, int, const char*, char*, int);
  return Forward<Fn>("ZRGUI_Get_PWD_Single", 0, language, owner, kind, message, buffer, size);
}

// Null and empty lists stay distinct: null goes over as null, "" as a pointer to an empty text.
char* qvUtil_Select_RemovableDrv(WORD language, HWND owner, int count, const char* drives) {
  // The dialogs library declares the list writable: it is called through
  // that exact type, with a copy of its own.
  using Fn = char*(WORD, HWND, int, char*);
  // A std::string can't be built from a null pointer, hence the empty text in its place.
  std::string list = drives ? drives : "";
  // The copy lives until the export has returned, and whatever the export writes into it is
  // dropped. The cast makes R char*; a plain nullptr would be deduced as its own type.
  return Forward<Fn>("ZRGUI_Select_RemovableDrv", static_cast<char*>(nullptr), language, owner, count,
                     drives ? list.data() : nullptr);
}

// Takes 31 arguments and passes 32. Many neighbours share a type, such as the two retry limits or
// providerList2 before providerList1, so a swapped pair would compile without a word; compare the
// order with Fn when editing.
int qvUtil_Select_Cert_SignEx(WORD language, HWND owner, const char* caText, const char* subjectDN,
                              const char* issuerDN, const char* serialList, int matchMode, int wantRandom,
                              int pwdRetryLimit, int pinRetryLimit, void* viewerOption, const char* directoryServer,
                              const char* bannerPath, char* cspName, CertKeyDerData** out, char* storePath,
                              int* certLocation, int purpose, const char* givenPassword, int storageMask, char* cardPin,
                              const char* cardPinCaption, const char* xaddr, KTO_PKCS11_CTX* pkcs11, void* optionBlock,
                              const char* providerList2, const char* providerList1, int pidFlag, int focusPassword,
                              int mobiSignMode, int phoneMenuOrder) {
  using Fn = int(WORD, HWND, const char*, const char*, const char*, const char*, int, int, int, int, void*, const char*,
                 const char*, char*, CertKeyDerData**, char*, int*, int, const char*, int, char*, const char*,
                 const char*, KTO_PKCS11_CTX*, void*, const char*, const char*, int, const char*, int, int, int);
  // Held in a typed variable so that Forward deduces const char* and a full-width pointer fills
  // the 29th place.
  const char* noSigningText = nullptr;
  return Forward<Fn>("ZRGUI_Select_Cert_SignEx", -1, language, owner, caText, subjectDN, issuerDN, serialList,
                     matchMode, wantRandom, pwdRetryLimit, pinRetryLimit, viewerOption, directoryServer, bannerPath,
                     cspName, out, storePath, certLocation, purpose, givenPassword, storageMask, cardPin,
                     cardPinCaption, xaddr, pkcs11, optionBlock, providerList2, providerList1, pidFlag, noSigningText,
                     focusPassword, mobiSignMode, phoneMenuOrder);
}

// Not interchangeable with qvUtil_Select_Cert_SignEx: here the PIN limit is 9th instead of 10th,
// no password limit is passed, and the PIN text is read-only. The names arg10, arg19, text25 and
// text26 give the argument's place in the list.
int qvUtil_Select_Cert_SignEx4Court(WORD language, HWND owner, const char* caText, const char* subjectDN,
                                    const char* issuerDN, const char* serialList, int matchMode, int wantRandom,
                                    int pinRetryLimit, int arg10, const char* serverText, const char* bannerPath,
                                    char* scratch, CertKeyDerData** out, char* storePath, int* certLocation,
                                    int purpose, const char* cachedPassword, int arg19, const char* cachedPin,
                                    const char* emptyText, const char* xaddr, KTO_PKCS11_CTX* pkcs11, void* optionBlock,
                                    const char* text25, const char* text26, int courtFlag) {
  using Fn = int(WORD, HWND, const char*, const char*, const char*, const char*, int, int, int, int, const char*,
                 const char*, char*, CertKeyDerData**, char*, int*, int, const char*, int, const char*, const char*,
                 const char*, KTO_PKCS11_CTX*, void*, const char*, const char*, int, const char*);
  // The extra argument goes last here, after courtFlag, and not in the middle as in
  // qvUtil_Select_Cert_SignEx.
  const char* noSigningText = nullptr;
  return Forward<Fn>("ZRGUI_Select_Cert_SignEx4Court", -1, language, owner, caText, subjectDN, issuerDN, serialList,
                     matchMode, wantRandom, pinRetryLimit, arg10, serverText, bannerPath, scratch, out, storePath,
                     certLocation, purpose, cachedPassword, arg19, cachedPin, emptyText, xaddr, pkcs11, optionBlock,
                     text25, text26, courtFlag, noSigningText);
}

// On the fallback -1 neither errorCode nor errorText has been written by this function, so a
// caller should set both before the call.
int qvUtil_FileSignVerify(FileSessionInfo* session, SignedFileEntry* entries, int count, int reserved,
                          int* errorCode, char* errorText) {
  using Fn = int(FileSessionInfo*, SignedFileEntry*, int, int, int*, char*);
  return Forward<Fn>("ZRGUI_FileSignVerify", -1, session, entries, count, reserved, errorCode, errorText);
}

int qvUtil_FileSign_Info(WORD language, HWND owner, const char* storedName, DWORD size, DWORD timeLow,
                         DWORD timeHigh, const char* userMessage, int signerCount, void* signers, void* signingTimes,
                         int addAllowed, int reserved, int mode) {
  using Fn = int(WORD, HWND, const char*, DWORD, DWORD, DWORD, const char*, int, void*, void*, int, int, int);
  return Forward<Fn>("ZRGUI_FileSign_Info", -1, language, owner, storedName, size, timeLow, timeHigh, userMessage,
                     signerCount, signers, signingTimes, addAllowed, reserved, mode);
}

// The three lists travel as void*, so the compiler can't notice two of them exchanged; the order
// is public, private, extra.
int qvUtil_GetCertKeyDerData_HARD(const char* subject, const char* issuer, const char* subjectDN,
                                  const char* password, void* publicList, void* privateList, void* extraList,
                                  CertKeyDerData** out, int* errorCode, char* errorText) {
  using Fn = int(const char*, const char*, const char*, const char*, void*, void*, void*, CertKeyDerData**, int*,
                 char*);
  return Forward<Fn>("GetCertKeyDerData_HARD", -1, subject, issuer, subjectDN, password, publicList, privateList,
                     extraList, out, errorCode, errorText);
}

// Has the same parameters as the HARD fetch, but the export wants one more, which moves the three
// lists from places 5 to 7 to places 6 to 8.
int qvUtil_GetCertKeyDerData_FILE(const char* subject, const char* issuer, const char* subjectDN,
                                  const char* password, void* publicList, void* privateList, void* extraList,
                                  CertKeyDerData** out, int* errorCode, char* errorText) {
  using Fn = int(const char*, const char*, const char*, const char*, int, void*, void*, void*, CertKeyDerData**,
                 int*, char*);
  constexpr int kRemovableStore = 2;
  return Forward<Fn>("GetCertKeyDerData_FILE", -1, subject, issuer, subjectDN, password, kRemovableStore,
                     publicList, privateList, extraList, out, errorCode, errorText);
}

// One typed list replaces the three void* lists of the HARD and FILE fetches, and no store flag is
// passed.
int qvUtil_GetCertKeyDerData_ICCARD(const char* subject, const char* issuer, const char* subjectDN,
                                    const char* password, SmartCardCertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText) {
  using Fn = int(const char*, const char*, const char*, const char*, SmartCardCertList*, CertKeyDerData**, int*,
                 char*);
  return Forward<Fn>("GetCertKeyDerData_ICCARD", -1, subject, issuer, subjectDN, password, list, out, errorCode,
                     errorText);
}

// Same shape as the ICCARD fetch; the list's type is what stops a card list from being passed
// here.
int qvUtil_GetCertKeyDerData_USBToken(const char* subject, const char* issuer, const char* subjectDN,
                                      const char* password, USBTokenCertList* list, CertKeyDerData** out,
                                      int* errorCode, char* errorText) {
  using Fn = int(const char*, const char*, const char*, const char*, USBTokenCertList*, CertKeyDerData**, int*,
                 char*);
  return Forward<Fn>("GetCertKeyDerData_USBToken", -1, subject, issuer, subjectDN, password, list, out, errorCode,
                     errorText);
}

// The export's name ends in MobilePhone, not MPHONE, so the string can't be derived from this
// function's name.
int qvUtil_GetCertKeyDerData_MPHONE(const char* subject, const char* issuer, const char* subjectDN,
                                    const char* password, MobilePhoneCertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText) {
  using Fn = int(const char*, const char*, const char*, const char*, MobilePhoneCertList*, CertKeyDerData**, int*,
                 char*);
  return Forward<Fn>("GetCertKeyDerData_MobilePhone", -1, subject, issuer, subjectDN, password, list, out,
                     errorCode, errorText);
}

}  // namespace util
