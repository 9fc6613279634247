// Double of the certificate dialogs library: the eight exports the
// certificate manager binds by name, and the eleven the utility library does, and the sign
// dialogs of the web security API. A dialog "confirms" when its scripted
// answer is non-zero, writing the scripted text back.
#include <plat/base.h>

#include "fake_script.h"

#include <oskel/pkcs11.h>
#include <tarvok/asn1.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <string>

FAKE_EXPORT int ZRGUI_Get_PWD_Single(WORD language, HWND, int kind, const char* prompt, char* out, int size) {
  fake::Log("ZRGUI_Get_PWD_Single",
            std::to_string(language) + " " + std::to_string(kind) + " " + fake::S(prompt) + " " + std::to_string(size));
  int r = fake::Answer("ZRGUI_Get_PWD_Single", 0);
  // Answers separated by "|" are typed in turn; "<cancel>" cancels that turn.
  if (r && size > 0 && fake::NextOutText("ZRGUI_Get_PWD_Single", out, static_cast<size_t>(size)) &&
      std::string(out) == "<cancel>") {
    out[0] = 0;
    return 0;
  }
  return r;
}
FAKE_EXPORT int ZRGUI_Change_PWD(WORD language, HWND, int kind, const char*, char* oldPassword, char* newPassword) {
  fake::Log("ZRGUI_Change_PWD", std::to_string(language) + " " + std::to_string(kind));
  int r = fake::Answer("ZRGUI_Change_PWD", 0);
  if (r) {
    fake::NextOutText("ZRGUI_Change_PWD_OLD", oldPassword, 1024);
    fake::NextOutText("ZRGUI_Change_PWD_NEW", newPassword, 1024);
  }
  return r;
}
FAKE_EXPORT int ZRGUI_Get_PWD(WORD language, HWND, int kind, char* out, int size) {
  fake::Log("ZRGUI_Get_PWD", std::to_string(language) + " " + std::to_string(kind) + " " + std::to_string(size));
  int r = fake::Answer("ZRGUI_Get_PWD", 0);
  // Asked in turn (a token's new PIN, then its password): "|" parts answer each ask.
  if (r && size > 0) fake::NextOutText("ZRGUI_Get_PWD", out, static_cast<size_t>(size));
  return r;
}
FAKE_EXPORT int ZRGUI_Import_Cert(WORD language, HWND, int mode, const char*, int count, char* out) {
  fake::Log("ZRGUI_Import_Cert", std::to_string(language) + " " + std::to_string(mode) + " " + std::to_string(count));
  fake::OutText("ZRGUI_Import_Cert", out, 4096);
  return fake::Answer("ZRGUI_Import_Cert", 0);
}
FAKE_EXPORT HWND ZRGUI_Show_Info(WORD language, HWND, const char* text) {
  fake::Log("ZRGUI_Show_Info", std::to_string(language) + " " + fake::S(text));
  return static_cast<HWND>(fake::Answer("ZRGUI_Show_Info", 0));
}
FAKE_EXPORT int ZRGUI_SelectCSP(HWND, char* provider, int mode, const char* text) {
  fake::Log("ZRGUI_SelectCSP", std::to_string(mode) + " " + fake::S(text));
  fake::OutText("ZRGUI_SelectCSP", provider, 256);
  return fake::Answer("ZRGUI_SelectCSP", 0);
}
FAKE_EXPORT int ZRGUI_SelectPKCS11Prov(HWND, KTO_PKCS11_PROVIDER* list, KTO_PKCS11_PROVIDER_INFO* info) {
  fake::Log("ZRGUI_SelectPKCS11Prov");
  if (!list || !info) return -1;
  int r = fake::Answer("ZRGUI_SelectPKCS11Prov", -1);
  // The row the user picks: the provider whose display name is scripted.
  char name[256] = {};
  if (r == 0 && fake::OutText("ZRGUI_SelectPKCS11Prov", name, sizeof name))
    for (KTO_PKCS11_PROVIDER* p = list; p; p = p->next)
      if (p->info && strcasecmp(p->info->szInfo, name) == 0) *info = *p->info;
  return r;
}
FAKE_EXPORT int ZRGUI_Select_CertType(WORD language, HWND, int* kind) {
  fake::Log("ZRGUI_Select_CertType", std::to_string(language));
  if (kind) *kind = fake::Answer("ZRGUI_Select_CertType_KIND", 0);
  return 0;
}

// ---- the exports the utility library forwards to ----
// Each logs its integer arguments in order (texts as they stand; the
// certificate choices every argument) so tests see what was inserted where,
// and answers its scripted result.
namespace {
// snprintf, not std::to_string of 64-bit values: those bring a unique symbol
// that would keep the double loaded after the library under test frees it.
std::string Ints(std::initializer_list<long long> v) {
  std::string s;
  char one[24];
  for (long long x : v) {
    std::snprintf(one, sizeof one, "%lld", x);
    s += (s.empty() ? "" : " ") + std::string(one);
  }
  return s;
}

// One argument of the certificate choices as the log shows it: numbers in
// decimal, texts as they stand, other pointers as their address in hex. A slot
// of the wrong width shows as a cut address or a text that does not arrive.
std::string Arg(long long v) { return Ints({v}); }
std::string Arg(const char* text) { return fake::S(text); }
std::string Arg(const void* p) {
  char one[24];
  std::snprintf(one, sizeof one, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return one;
}
template <class... A>
std::string Args(A... a) {
  std::string s;
  ((s += (s.empty() ? "" : " ") + Arg(a)), ...);
  return s;
}
}  // namespace

// The records by the names the callers give them: a sanitizer build checks
// that a function called through a pointer has the pointer's type.
struct CertKeyDerData;
struct FileSessionInfo;
struct SignedFileEntry;
struct SmartCardCertList;
struct USBTokenCertList;
struct MobilePhoneCertList;

// The chosen root as a new text (the caller frees it), or null when nothing is scripted.
FAKE_EXPORT char* ZRGUI_Select_RemovableDrv(WORD language, HWND parent, int count, char* drives) {
  fake::Log("ZRGUI_Select_RemovableDrv",
            Ints({language, static_cast<long long>(parent), count}) + " " + fake::S(drives));
  char chosen[256];
  return fake::OutText("ZRGUI_Select_RemovableDrv", chosen, sizeof chosen) ? strdup(chosen) : nullptr;
}
// A certificate choice's answer: the scripted result; on 0 the record the test
// made (NIMBRA_FAKE_SIGN_RECORD, "%p", handed out once) and the location
// NIMBRA_FAKE_SIGN_LOCATION names.
static int Chosen(const char* name, CertKeyDerData** out, int* location) {
  int r = fake::Answer(name, 0);
  if (r != 0) return r;
  if (const char* v = std::getenv("NIMBRA_FAKE_SIGN_RECORD"); v && out) {
    *out = reinterpret_cast<CertKeyDerData*>(std::strtoull(v, nullptr, 16));
    unsetenv("NIMBRA_FAKE_SIGN_RECORD");
  }
  if (const char* v = std::getenv("NIMBRA_FAKE_SIGN_LOCATION"); v && location) *location = std::atoi(v);
  return r;
}
// The buffers are logged by address: the choices write into them.
FAKE_EXPORT int ZRGUI_Select_Cert_SignEx(WORD a1, HWND a2, const char* a3, const char* a4, const char* a5,
                                         const char* a6, int a7, int a8, int a9, int a10, void* a11, const char* a12,
                                         const char* a13, char* a14, CertKeyDerData** a15, char* a16, int* a17, int a18,
                                         const char* a19, int a20, char* a21, const char* a22, const char* a23,
                                         KTO_PKCS11_CTX* a24, void* a25, const char* a26, const char* a27, int a28,
                                         const char* a29, int a30, int a31, int a32) {
  fake::Log("ZRGUI_Select_Cert_SignEx",
            Args(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, static_cast<void*>(a14), a15,
                 static_cast<void*>(a16), a17, a18, a19, a20, static_cast<void*>(a21), a22, a23, a24, a25, a26, a27,
                 a28, a29, a30, a31, a32));
  return Chosen("ZRGUI_Select_Cert_SignEx", a15, a17);
}
FAKE_EXPORT int ZRGUI_Select_Cert_SignExHTML(WORD a1, HWND a2, const char* a3, const char* a4, const char* a5,
                                             const char* a6, int a7, int a8, int a9, int a10, void* a11,
                                             const char* a12, const char* a13, char* a14, CertKeyDerData** a15,
                                             char* a16, int* a17, int a18, const char* a19, int a20, char* a21,
                                             const char* a22, const char* a23, KTO_PKCS11_CTX* a24, void* a25,
                                             const char* a26, const char* a27, const char* a28, int a29,
                                             const char* a30, int a31, int a32, int a33) {
  fake::Log("ZRGUI_Select_Cert_SignExHTML",
            Args(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, static_cast<void*>(a14), a15,
                 static_cast<void*>(a16), a17, a18, a19, a20, static_cast<void*>(a21), a22, a23, a24, a25, a26, a27,
                 a28, a29, a30, a31, a32, a33));
  return Chosen("ZRGUI_Select_Cert_SignExHTML", a15, a17);
}
FAKE_EXPORT int ZRGUI_Select_Cert_SignEx4Court(WORD a1, HWND a2, const char* a3, const char* a4, const char* a5,
                                               const char* a6, int a7, int a8, int a9, int a10, const char* a11,
                                               const char* a12, char* a13, CertKeyDerData** a14, char* a15, int* a16,
                                               int a17, const char* a18, int a19, const char* a20, const char* a21,
                                               const char* a22, KTO_PKCS11_CTX* a23, void* a24, const char* a25,
                                               const char* a26, int a27, const char* a28) {
  fake::Log("ZRGUI_Select_Cert_SignEx4Court",
            Args(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, static_cast<void*>(a13), a14,
                 static_cast<void*>(a15), a16, a17, a18, a19, a20, a21, a22, a23, a24, a25, a26, a27, a28));
  return Chosen("ZRGUI_Select_Cert_SignEx4Court", a14, a16);
}
FAKE_EXPORT int ZRGUI_Select_Cert_SignExAuto4Court(WORD a1, HWND a2, const char* a3, const char* a4,
                                                   const char* a5, const char* a6, int a7, int a8, int a9, int a10,
                                                   const char* a11, const char* a12, char* a13, CertKeyDerData** a14,
                                                   char* a15, int* a16, int a17, const char* a18, int a19,
                                                   const char* a20, const char* a21, const char* a22,
                                                   KTO_PKCS11_CTX* a23, void* a24, const char* a25, const char* a26,
                                                   int a27, const char* a28) {
  fake::Log("ZRGUI_Select_Cert_SignExAuto4Court",
            Args(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, static_cast<void*>(a13), a14,
                 static_cast<void*>(a15), a16, a17, a18, a19, a20, a21, a22, a23, a24, a25, a26, a27, a28));
  return Chosen("ZRGUI_Select_Cert_SignExAuto4Court", a14, a16);
}
// The sign confirmations: 1 confirmed unless scripted otherwise.
// The identification's choice: as the sign dialog's, and on 0 the VID random
// NIMBRA_FAKE_VID_RANDOM names (a malloc'ed copy; the caller frees it).
FAKE_EXPORT int ZRGUI_Select_Cert_IdentifyEx(WORD a1, HWND a2, const char* a3, char* a4, char* a5, const char* a6,
                                             const char* a7, int a8, int a9, int a10, int a11, void* a12,
                                             const char* a13, const char* a14, char* a15, CertKeyDerData** a16,
                                             void** a17, int* a18, char* a19, int* a20, int a21, int a22,
                                             const char* a23, KTO_PKCS11_CTX* a24, const char* a25, const char* a26,
                                             int a27) {
  fake::Log("ZRGUI_Select_Cert_IdentifyEx",
            Args(a1, a2, a3, static_cast<void*>(a4), static_cast<void*>(a5), a6, a7, a8, a9, a10, a11, a12,
                 a13, a14, static_cast<void*>(a15), a16, a17, a18, static_cast<void*>(a19), a20, a21, a22, a23, a24,
                 a25, a26, a27));
  int r = Chosen("ZRGUI_Select_Cert_IdentifyEx", a16, a20);
  if (r != 0) return r;
  if (const char* v = std::getenv("NIMBRA_FAKE_VID_RANDOM"); v && a17 && a18) {
    *a17 = strdup(v);
    *a18 = static_cast<int>(strlen(v));
  }
  if (const char* v = std::getenv("NIMBRA_FAKE_ID_NUMBER"); v && a5) std::strcpy(a5, v);
  return r;
}
FAKE_EXPORT int ZRGUI_Sign_Info(WORD a1, HWND, const char* title, const char* text) {
  fake::Log("ZRGUI_Sign_Info", Args(a1, title, text));
  return fake::Answer("ZRGUI_Sign_Info", 1);
}
FAKE_EXPORT int ZRGUI_SignAdd_Info(WORD a1, HWND, const char* title, int count, KTO_Certificate** certs,
                                   const char* content, const char* viewer, int option) {
  fake::Log("ZRGUI_SignAdd_Info", Args(a1, title, count, static_cast<const void*>(certs), content,
                                       static_cast<const void*>(viewer), option));
  return fake::Answer("ZRGUI_SignAdd_Info", 1);
}
FAKE_EXPORT int ZRGUI_Get_IDNum(WORD a1, HWND, char* out, int size) {
  fake::Log("ZRGUI_Get_IDNum", Args(a1, size));
  int r = fake::Answer("ZRGUI_Get_IDNum", 0);
  if (r && size > 0) fake::OutText("ZRGUI_Get_IDNum", out, static_cast<size_t>(size));
  return r;
}
FAKE_EXPORT int ZRGUI_FileSignVerify(FileSessionInfo*, SignedFileEntry*, int count, int reserved, int*, char*) {
  fake::Log("ZRGUI_FileSignVerify", Ints({count, reserved}));
  return fake::Answer("ZRGUI_FileSignVerify", 0);
}
// The header's types exactly: a late call is typed by that declaration. The
// address argument carries the caller's flag (null or not), logged as its number.
FAKE_EXPORT int ZRGUI_FileSign_Info(WORD a1, HWND, const char* name, DWORD a4, DWORD a5, DWORD a6, const char*,
                                    int a8, KTO_BIN**, const int64_t* const*, const char* a11, int a12, int a13) {
  const int address = static_cast<int>(reinterpret_cast<intptr_t>(a11));
  fake::Log("ZRGUI_FileSign_Info", Ints({a1, a4, a5, a6, a8, address, a12, a13}) + " " + fake::S(name));
  return fake::Answer("ZRGUI_FileSign_Info", 0);
}
FAKE_EXPORT int GetCertKeyDerData_HARD(const char* subject, const char*, const char*, const char*, void*, void*,
                                       void*, CertKeyDerData** out, int* code, char*) {
  fake::Log("GetCertKeyDerData_HARD", fake::S(subject));
  if (code) *code = 0;
  int r = fake::Answer("GetCertKeyDerData_HARD", 0);
  if (r >= 0) fake::HandRecord(out);
  return r;
}
FAKE_EXPORT int GetCertKeyDerData_FILE(const char* subject, const char*, const char*, const char*, int storeFlag,
                                       void*, void*, void*, CertKeyDerData** out, int* code, char*) {
  fake::Log("GetCertKeyDerData_FILE", fake::S(subject) + " " + Ints({storeFlag}));
  if (code) *code = 0;
  int r = fake::Answer("GetCertKeyDerData_FILE", 0);
  if (r >= 0) fake::HandRecord(out);
  return r;
}
FAKE_EXPORT int GetCertKeyDerData_ICCARD(const char* subject, const char*, const char*, const char*,
                                         SmartCardCertList*, CertKeyDerData** out, int*, char*) {
  fake::Log("GetCertKeyDerData_ICCARD", fake::S(subject));
  int r = fake::Answer("GetCertKeyDerData_ICCARD", 0);
  if (r >= 0) fake::HandRecord(out);
  return r;
}
FAKE_EXPORT int GetCertKeyDerData_USBToken(const char* subject, const char*, const char*, const char*,
                                           USBTokenCertList*, CertKeyDerData** out, int*, char*) {
  fake::Log("GetCertKeyDerData_USBToken", fake::S(subject));
  int r = fake::Answer("GetCertKeyDerData_USBToken", 0);
  if (r >= 0) fake::HandRecord(out);
  return r;
}
FAKE_EXPORT int GetCertKeyDerData_MobilePhone(const char* subject, const char*, const char*, const char*,
                                              MobilePhoneCertList*, CertKeyDerData** out, int*, char*) {
  fake::Log("GetCertKeyDerData_MobilePhone", fake::S(subject));
  int r = fake::Answer("GetCertKeyDerData_MobilePhone", 0);
  if (r >= 0) fake::HandRecord(out);
  return r;
}

// The location dialogs and the install announcement of the web security API's
// certificate storing: NIMBRA_FAKE_<export> is the result, NIMBRA_FAKE_LOCATION
// the medium chosen (the preset one stays when unset).
static void ChooseLocation(int* location) {
  const char* v = std::getenv("NIMBRA_FAKE_LOCATION");
  if (v && location) *location = std::atoi(v);
}
FAKE_EXPORT int ZRGUI_Location(WORD, HWND, int mode, int* location) {
  fake::Log("ZRGUI_Location", std::to_string(mode) + " " + std::to_string(location ? *location : -99));
  ChooseLocation(location);
  return fake::Answer("ZRGUI_Location", 0);
}
FAKE_EXPORT int ZRGUI_LocationEx(WORD, HWND, int mode, int* location, int mask, const char*, const char*) {
  fake::Log("ZRGUI_LocationEx",
            std::to_string(mode) + " " + std::to_string(location ? *location : -99) + " " + std::to_string(mask));
  int r = fake::Answer("ZRGUI_LocationEx", 0);
  // A scripted list of media, one per opening ("1|3|0").
  char turn[32] = {};
  if (fake::NextOutText("LOCATIONS", turn, sizeof turn) && location) *location = std::atoi(turn);
  else ChooseLocation(location);
  return r;
}
FAKE_EXPORT int ZRGUI_LocationEx2(WORD, HWND, int mode, int* location, int mask, const char*, const char*,
                                  int hardDiskExcluded) {
  fake::Log("ZRGUI_LocationEx2", std::to_string(mode) + " " + std::to_string(location ? *location : -99) + " " +
                                     std::to_string(mask) + " " + std::to_string(hardDiskExcluded));
  ChooseLocation(location);
  return fake::Answer("ZRGUI_LocationEx2", 0);
}
FAKE_EXPORT int ZRGUI_Install_Cert(WORD, HWND, int kind, const char* name, const KTO_BIN* cert, int viewerOption,
                                   int) {
  fake::Log("ZRGUI_Install_Cert", std::to_string(kind) + " " + fake::S(name) + " " +
                                      std::to_string(cert ? int(cert->length) : -1) + " " +
                                      std::to_string(viewerOption));
  return fake::Answer("ZRGUI_Install_Cert", 0);
}

// The revocation choice: as the sign choices (record and location scripted).
FAKE_EXPORT int ZRGUI_Select_Cert_RevokeEx(WORD a1, HWND a2, const char* a3, const char* a4, const char* a5,
                                           const char* a6, int a7, int a8, int a9, void* a10, int a11,
                                           const char* a12, CertKeyDerData** a13, int* a14, int a15, char* a16,
                                           char* a17, char* a18, int a19, KTO_PKCS11_CTX* a20, const char* a21,
                                           const char* a22) {
  fake::Log("ZRGUI_Select_Cert_RevokeEx",
            Args(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, static_cast<void*>(a13), a14 ? *a14 : -99, a15,
                 static_cast<void*>(a16), static_cast<void*>(a17), static_cast<void*>(a18), a19,
                 static_cast<void*>(a20), a21, a22));
  if (a18) fake::OutText("REVOKE_DRIVE", a18, 10);
  if (a17) fake::OutText("REVOKE_CSP", a17, 256);
  return Chosen("ZRGUI_Select_Cert_RevokeEx", a13, a14);
}
// The recovery choice: on 0 the first recovered pair with a key is copied out
// (through the toolkit the caller runs on), with the scripted target
// (NIMBRA_FAKE_RECOVER_TARGET), password (_OUT) and drive (NIMBRA_FAKE_RECOVER_DRIVE_OUT).
struct RecoveredCertNode {
  KTO_BIN* cert;
  KTO_BIN* key;
  RecoveredCertNode* next;
};
FAKE_EXPORT int ZRGUI_Select_Cert_Recover(WORD language, HWND owner, int limit, int* target, unsigned offer,
                                          const char* banner, RecoveredCertNode* list, KTO_BIN* certOut, KTO_BIN* keyOut,
                                          char* passwordOut, char* driveOut, char* pinOut) {
  int count = 0;
  for (RecoveredCertNode* n = list; n; n = n->next) ++count;
  fake::Log("ZRGUI_Select_Cert_Recover", Args(language, owner, limit, target ? *target : -99,
                                               static_cast<long long>(offer), banner, count));
  int r = fake::Answer("ZRGUI_Select_Cert_Recover", 0);
  if (target) *target = fake::Answer("RECOVER_TARGET", *target);
  if (r != 0) return r;
  using CopyFn = int(KTO_BIN*, const KTO_BIN*);
  auto copy = reinterpret_cast<CopyFn*>(dlsym(RTLD_DEFAULT, "KTO_BIN_Copy"));
  for (RecoveredCertNode* n = list; n && copy; n = n->next)
    if (n->cert && n->key) {
      copy(certOut, n->cert);
      copy(keyOut, n->key);
      break;
    }
  fake::OutText("ZRGUI_Select_Cert_Recover", passwordOut, 128);
  fake::OutText("RECOVER_DRIVE", driveOut, 10);
  if (pinOut) pinOut[0] = 0;
  return 0;
}
