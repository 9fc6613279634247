// The bank token through its MAGER wrapper: two token files, "Cert" and
// "Pri". Files are read only after their size is asked and found to fit; a
// token that answers the size query with anything but a file's size or "no
// such file" is not taken for one without a pair. A write or delete that
// fails puts the old files back and takes away only what it wrote.
#include <plat/late_call.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <strings.h>
#include <tarvok/certinfo.h>
#include <tarvok/errors.h>

#include <cstring>
#include <memory>

#include "binding/binding.h"
#include "usb/kiupusb.h"
#include "usb/kiupusb_module.h"
#include "usb/usb_text.h"

namespace certmng {
namespace {

constexpr const char* kWrapper = "ZRmagerapi.dll";
constexpr const char* kCertFile = "Cert";
constexpr const char* kKeyFile = "Pri";
constexpr int kFileSize = 2048;
// The wrapper's answer for a token file that does not exist.
constexpr int kNoSuchFile = 0x82;
constexpr const char* kWriteFailure = "Fail:Put certification and key to USB token";
constexpr const char* kRestoreFailure = " (the earlier certification and key could not be put back)";

const char* const kMagerNames[] = {"MAGER_ConnectCard", "MAGER_DisconnectCard", "MAGER_CheckPIN",
                                   "MAGER_GetSN",       "MAGER_WriteFile",      "MAGER_ReadFile",
                                   "MAGER_EraseFile",   "MAGER_Format",         "MAGER_ChangePIN",
                                   "MAGER_GetMaxLockCount", "MAGER_GetLockCount"};
constexpr int kMagerCount = sizeof kMagerNames / sizeof kMagerNames[0];

HMODULE g_wrapper = 0;
void* g_mager[kMagerCount];

void BindWrapper(HMODULE mod) {
  for (int i = 0; i < kMagerCount; ++i)
    g_mager[i] = reinterpret_cast<void*>(plat::ExportOf<void()>(mod, kMagerNames[i]));
}

void ReleaseWrapper() {
  if (g_wrapper) FreeLibrary(g_wrapper);
  g_wrapper = 0;
  BindWrapper(0);
}

// The stub: the bound entry, else "not supported".
template <class Fn, class... A>
int Mager(const char* name, A... args) {
  for (int i = 0; i < kMagerCount; ++i)
    if (std::strcmp(kMagerNames[i], name) == 0 && g_mager[i]) return reinterpret_cast<Fn*>(g_mager[i])(args...);
  return static_cast<int>(CKR_FUNCTION_NOT_SUPPORTED);
}

int Connect() { return Mager<int()>("MAGER_ConnectCard"); }
void Disconnect() { Mager<int()>("MAGER_DisconnectCard"); }

// The size of a token file: 0 with *size, or the wrapper's answer.
int FileSize(const char* name, int* size) {
  *size = 0;
  return Mager<int(const char*, unsigned char*, int*)>("MAGER_ReadFile", name, static_cast<unsigned char*>(nullptr),
                                                        size);
}

// Whether a token file is there: 0 with *present, or the wrapper's answer
// when the size query failed otherwise than with "no such file".
int Presence(const char* name, bool* present) {
  int size = 0;
  const int rv = FileSize(name, &size);
  *present = rv == 0;
  return rv == 0 || rv == kNoSuchFile ? 0 : rv;
}

// Which of the two files the token holds: 0, or the wrapper's answer to a
// size query that could not tell.
int Holding(bool* cert, bool* key) {
  *cert = *key = false;
  if (int rv = Presence(kCertFile, cert)) return rv;
  return Presence(kKeyFile, key);
}

// A token file that fits its 2,048-byte buffer: true with its bytes.
bool ReadFile(const char* name, plat::SecureBytes& out) {
  out.clear();
  int size = 0;
  if (FileSize(name, &size) != 0 || size <= 0 || size > kFileSize) return false;
  plat::SecureBytes buf(kFileSize, 0);
  int length = size;
  if (Mager<int(const char*, unsigned char*, int*)>("MAGER_ReadFile", name, buf.data(), &length) != 0 ||
      length <= 0 || length > size)
    return false;
  buf.resize(static_cast<size_t>(length));
  out.swap(buf);
  return true;
}

bool WriteFile(const char* name, const plat::SecureBytes& data) {
  return Mager<int(const char*, const unsigned char*, int)>("MAGER_WriteFile", name, data.data(),
                                                             static_cast<int>(data.size())) == 0;
}

bool EraseFile(const char* name) { return Mager<int(const char*)>("MAGER_EraseFile", name) == 0; }

// One token file as a change found it: whether it was there, its bytes, and
// what the change did to it.
struct TokenFile {
  explicit TokenFile(const char* file) : name(file) {}
  const char* name;
  bool was = false;
  plat::SecureBytes old;
  bool erased = false, writeTried = false;
  // Puts the file back as the change found it, after a failure (erasing what
  // the change left; a file already gone erases as a failure, so only the
  // write tells): true when it is back. A file the change never touched is
  // left alone, and one that was not there is only erased: a failure never
  // erases what this change did not write.
  bool PutBack() const {
    if (!erased && !writeTried) return true;
    EraseFile(name);
    return !was || WriteFile(name, old);
  }
};

// A change that failed and could not be undone: the token's earlier pair is
// lost, which the text says after the failure's own.
void ReportLostPair(char* text) {
  if (!text) return;
  const std::string failure(plat::FieldText(text, usb::kTextSize));
  plat::FillField({text, usb::kTextSize}, failure + kRestoreFailure);
}

void Missing(int* code, char* text) { qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, code, text); }

int ReadBoth(KIUPUSBToken* token, bool filtered, int filterMode, CANameNode* issuers, const char* issuerText,
             USBTokenCertList* list, int* code, char* text) {
  if (!token || !list) {
    Missing(code, text);
    return -1;
  }
  if (!filtered) {
    bool hasCert = false, hasKey = false;
    if (int rv = Holding(&hasCert, &hasKey)) {
      KIUPUSB_SetPKCS11Error(static_cast<unsigned long>(rv), 0, code, text);
      return -1;
    }
    if (!hasCert || !hasKey) return 0;
  }
  plat::SecureBytes cert, key;
  if (!ReadFile(kCertFile, cert) || !ReadFile(kKeyFile, key)) {
    KIUPUSB_SetPKCS11Error(CKR_KEY_UNEXTRACTABLE, 0, code, text);
    return -1;
  }
  if (filtered && qvCertMng_IsAcceptableCert(filterMode, issuers, issuerText, cert.data(),
                                             static_cast<int>(cert.size())) != 1) {
    usb::LoadText(20347, nullptr, text);
    return -1;
  }
  KIUPUSB_AddToCertList(list, cert.data(), static_cast<int>(cert.size()), key.data(), static_cast<int>(key.size()),
                        nullptr, 0, nullptr, 0);
  return 0;
}

}  // namespace

// The PIN of a freshly formatted token: a machine setting, by default the maker's.
plat::SecureString MagerInitialPin() {
  plat::SecureString pin("90901313");
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\KIUPUSB", 0, KEY_READ, &key) != ERROR_SUCCESS) return pin;
  char buf[64] = {};
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(key, "MagerInitialPin", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      type == REG_SZ && size < sizeof buf) {
    buf[size] = 0;
    if (buf[0]) pin.assign(buf);
  }
  plat::Wipe(buf, sizeof buf);
  RegCloseKey(key);
  return pin;
}

int KIUPUSB_MagerOpen(KIUPUSBToken* token, int mode, int* code, char* text) {
  if (!token) {
    Missing(code, text);
    return -1;
  }
  ReleaseWrapper();
  g_wrapper = p11mod::LoadFromKiupFolder(kWrapper);
  if (!g_wrapper) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_TOKEN_DRIVER, kWrapper, code, text);
    return -1;
  }
  BindWrapper(g_wrapper);
  if (int rv = Connect(); rv != 0) {
    ReleaseWrapper();
    KIUPUSB_SetPKCS11Error(static_cast<unsigned long>(rv), 0, code, text);
    return -1;
  }
  if (mode == 2) return 0;
  plat::SecureBytes pin(kPinSize, 0);
  if (token->szPIN[0]) {
    std::memcpy(pin.data(), token->szPIN, strnlen(token->szPIN, kPinSize - 1));
  } else if (qvCertMng_Get_PWD_Single(CurrentLanguage(), GetForegroundWindow(), 10, nullptr,
                                      reinterpret_cast<char*>(pin.data()), static_cast<int>(kPinSize)) == 0) {
    Disconnect();
    ReleaseWrapper();
    return -2;
  }
  pin.back() = 0;
  const char* p = reinterpret_cast<const char*>(pin.data());
  if (Mager<int(const char*)>("MAGER_CheckPIN", p) == 0) {
    plat::Wipe(token->szPIN, sizeof token->szPIN);
    std::memcpy(token->szPIN, p, strnlen(p, kPinSize - 1));
    return 0;
  }
  int most = Mager<int()>("MAGER_GetMaxLockCount");
  int count = Mager<int()>("MAGER_GetLockCount");
  Disconnect();
  ReleaseWrapper();
  usb::LoadText(count < most ? 20198 : 20346, nullptr, text);
  return -1;
}

int KIUPUSB_MagerClose(KIUPUSBToken* token) {
  if (g_wrapper) Disconnect();
  ReleaseWrapper();
  if (token) plat::Wipe(token->szPIN, sizeof token->szPIN);
  return 0;
}

int KIUPUSB_MagerHasCertKey(int* flag) {
  if (!flag) return -1;
  bool cert = false, key = false;
  const int rv = Holding(&cert, &key);
  *flag = rv == 0 && cert && key ? 1 : 0;
  return rv == 0 ? 0 : -1;
}

int KIUPUSB_MagerReadCertKeys(KIUPUSBToken* token, USBTokenCertList* list, int* code, char* text) {
  return ReadBoth(token, false, 0, nullptr, nullptr, list, code, text);
}

int KIUPUSB_MagerReadAcceptableCertKeys(KIUPUSBToken* token, int filterMode, CANameNode* issuers,
                                        const char* issuerText, USBTokenCertList* list, int* code, char* text) {
  return ReadBoth(token, true, filterMode, issuers, issuerText, list, code, text);
}

int KIUPUSB_MagerPutCertKey(KIUPUSBToken* token, const unsigned char* cert, int certLen, const unsigned char* key,
                            int keyLen, const unsigned char*, int, const unsigned char*, int, int silent, int* code,
                            char* text) {
  // Files must fit the buffer they are read back into.
  if (!token || !cert || !key || certLen <= 0 || keyLen <= 0 || certLen > kFileSize || keyLen > kFileSize) {
    Missing(code, text);
    return -1;
  }
  // What the token holds decides the question and what a failure puts back;
  // a token that cannot tell stops the write before anything is changed.
  TokenFile files[2] = {TokenFile(kCertFile), TokenFile(kKeyFile)};
  TokenFile &certFile = files[0], &keyFile = files[1];
  if (int rv = Holding(&certFile.was, &keyFile.was)) {
    KIUPUSB_SetPKCS11Error(static_cast<unsigned long>(rv), 0, code, text);
    return -1;
  }
  const bool both = certFile.was && keyFile.was;
  if (both && !silent && !usb::AskOverwrite()) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_OVERWRITE_REFUSED, nullptr, code, text);
    return -1;
  }
  for (TokenFile& f : files) {
    if (f.was && !ReadFile(f.name, f.old)) {
      KIUPUSB_SetPKCS11Error(CKR_KEY_UNEXTRACTABLE, 0, code, text);
      return -1;
    }
  }
  const plat::SecureBytes newCert(cert, cert + certLen), newKey(key, key + keyLen);
  auto erase = [](TokenFile& f) { return f.erased = EraseFile(f.name); };
  auto write = [](TokenFile& f, const plat::SecureBytes& data) {
    f.writeTried = true;
    return WriteFile(f.name, data);
  };
  const bool ok = (!both || (erase(certFile) && erase(keyFile))) && write(certFile, newCert) && write(keyFile, newKey);
  if (!ok) {
    bool restored = true;
    for (const TokenFile& f : files) restored = f.PutBack() && restored;
    KIUPUSB_SetPKCS11Error(CKR_FUNCTION_FAILED, 0, code, text);
    if (text) std::strcpy(text, kWriteFailure);
    if (!restored) ReportLostPair(text);
    return -1;
  }
  return 0;
}

int KIUPUSB_MagerDeleteCertKey(KIUPUSBToken* token, const char* subjectDN, int* code, char* text) {
  if (!token || !subjectDN || !*subjectDN) {
    Missing(code, text);
    return -1;
  }
  TokenFile files[2] = {TokenFile(kCertFile), TokenFile(kKeyFile)};
  TokenFile &certFile = files[0], &keyFile = files[1];
  if (int rv = Holding(&certFile.was, &keyFile.was)) {
    KIUPUSB_SetPKCS11Error(static_cast<unsigned long>(rv), 0, code, text);
    return -1;
  }
  if (!certFile.was || !keyFile.was) return 0;
  // Only the certificate asked for is erased.
  if (!ReadFile(kCertFile, certFile.old) || !ReadFile(kKeyFile, keyFile.old)) {
    KIUPUSB_SetPKCS11Error(CKR_KEY_UNEXTRACTABLE, 0, code, text);
    return -1;
  }
  auto info = std::make_unique<KTO_CERT_INFO>();
  const plat::SecureBytes& stored = certFile.old;
  if (int rc = KTO_ExtractCertInfo(0, nullptr, stored.data(), static_cast<int>(stored.size()), 1, info.get());
      rc != 0) {
    if (code) *code = rc;
    if (text) plat::FillField({text, usb::kTextSize}, plat::FieldText(KTO_PKC_GetErrorReason(rc, 0), usb::kTextSize));
    return -1;
  }
  // Another certificate's pair stays, and the caller hears that nothing was deleted.
  if (strcasecmp(info->subjectDN, subjectDN) != 0) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_DELETE_FAILED, subjectDN, code, text);
    return -1;
  }
  certFile.erased = EraseFile(kCertFile);
  keyFile.erased = EraseFile(kKeyFile);
  if (!certFile.erased || !keyFile.erased) {
    bool restored = true;
    for (const TokenFile& f : files) restored = f.PutBack() && restored;
    KIUPUSB_SetPKCS11Error(CKR_FUNCTION_FAILED, 0, code, text);
    if (!restored) ReportLostPair(text);
    return -1;
  }
  return 0;
}

int KIUPUSB_MagerReadSerial(KIUPUSBToken*, char* serial, int size, int* code, char* text) {
  if (!serial || size <= 0) {
    Missing(code, text);
    return -1;
  }
  // The wrapper writes without a size: its own room, then the caller's size.
  char buf[256] = {0};
  if (int rv = Mager<int(char*)>("MAGER_GetSN", buf); rv != 0) {
    KIUPUSB_SetPKCS11Error(static_cast<unsigned long>(rv), 0, code, text);
    return -1;
  }
  buf[sizeof buf - 1] = 0;
  plat::FillField(std::span(serial, static_cast<size_t>(size)), plat::FieldText(buf, sizeof buf));
  return 0;
}

int KIUPUSB_MagerReset(KIUPUSBToken*, const char* newPin, int*, char*) {
  if (!newPin) return -1;
  if (Mager<int()>("MAGER_Format") != 0) return -1;
  plat::SecureString initial = MagerInitialPin();
  return Mager<int(const char*, const char*)>("MAGER_ChangePIN", initial.c_str(), newPin) == 0 ? 0 : -1;
}

}  // namespace certmng

CERTMNG_API int ZRQV_IsKIUPUSBAvailable_Mager(void) {
  using namespace certmng;
  return plat::Guarded(0, [] {
    HMODULE mod = p11mod::LoadFromKiupFolder(kWrapper);
    if (!mod) return 0;
    auto connect = plat::ExportOf<int()>(mod, "MAGER_ConnectCard");
    auto disconnect = plat::ExportOf<int()>(mod, "MAGER_DisconnectCard");
    int answered = connect && connect() == 0;
    if (disconnect) disconnect();
    FreeLibrary(mod);
    return answered ? 1 : 0;
  });
}
