// The bank token through its PKCS#11 module: availability, opening with the
// log-in, reading the four objects, writing and deleting them.
#include "usb/kiupusb.h"

#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <strings.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/errors.h>

#include <cstring>
#include <memory>
#include <string>

#include "binding/binding.h"
#include "pkcs11names/pkcs11_names.h"
#include "usb/kiupusb_module.h"
#include "usb/kiupusb_objects.h"
#include "usb/usb_text.h"

namespace certmng {
namespace {

// The functions below share one module binding: OpenToken loads and binds a module, opens a
// session and logs in, the read, write and delete calls use the token's hSession, and CloseToken
// undoes it all in reverse. This name is tried first. The older one gets its turn only when this
// module loads but does not initialise or lists no slot, not when its file cannot be loaded.
constexpr const char* kPrimaryModule = "nstkiuppkcs#11.dll";
constexpr const char* kOlderModule = "ispkcs#11.dll";
constexpr CK_ULONG kMaxSlots = 16;

// The slots of the initialised module (a slot without a token counts): the first in *first.
CK_RV FirstSlot(CK_SLOT_ID* first, CK_ULONG* count) {
  CK_SLOT_ID slots[kMaxSlots] = {};
  *count = kMaxSlots;
  // The count goes in as the room in slots and comes back as the module's number. A module with 20
  // slots may report 20 together with an error, so the next line cuts the count to 16 and it never
  // exceeds the array.
  CK_RV rv = p11mod::GetSlotList(slots, count);
  if (*count > kMaxSlots) *count = kMaxSlots;
  // On failure or with no slot *first keeps the caller's value, so callers check both the answer
  // and the count before using it.
  if (rv == CKR_OK && *count > 0) *first = slots[0];
  return rv;
}

void ToolkitError(int rc, const char* reason, int* code, char* text) {
  if (code) *code = rc;
  if (text) plat::FillField({text, usb::kTextSize}, plat::FieldText(reason, usb::kTextSize));
}

// The wrong-PIN and locked-PIN answers go to the text alone; others are PKCS#11 errors.
void PinError(CK_RV rv, int* code, char* text) {
  // A PIN whose length the module refuses is reported like a wrong one. *code is left as it was in
  // both PIN cases, so a caller must go by the return value and the text.
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE)
    usb::LoadText(20198, nullptr, text);
  else if (rv == CKR_PIN_LOCKED)
    usb::LoadText(20346, nullptr, text);
  else
    KIUPUSB_SetPKCS11Error(rv, 0, code, text);
}

// Shared by both read calls: it fetches the token's objects, sorts them into roles and adds them
// to the list as one entry. It returns 0 also when AddToCertList refuses the entry, so
// list->nCount tells whether something was added.
int Read(KIUPUSBToken* token, bool filtered, int filterMode, CANameNode* issuers, const char* issuerText,
         USBTokenCertList* list, int* code, char* text) {
  if (!token || !list) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, code, text);
    return -1;
  }
  std::vector<kiup::TokenObject> objects;
  if (kiup::ReadAll(token->hSession, objects, code, text)) return -1;
  // An empty token is a success that leaves the list unchanged.
  if (objects.empty()) return 0;
  kiup::Roles r = kiup::Classify(objects);
  // The filter judges the signing certificate alone, and the km pair follows its verdict. Without
  // a signing certificate the filter is skipped, but nothing is listed either, since AddToCertList
  // refuses a length of 0.
  if (filtered && !r.signCert.empty() &&
      qvCertMng_IsAcceptableCert(filterMode, issuers, issuerText, r.signCert.data(),
                                 static_cast<int>(r.signCert.size())) != 1) {
    usb::LoadText(20347, nullptr, text);
    return -1;
  }
  KIUPUSB_AddToCertList(list, r.signCert.data(), static_cast<int>(r.signCert.size()), r.signKey.data(),
                        static_cast<int>(r.signKey.size()), r.kmCert.data(), static_cast<int>(r.kmCert.size()),
                        r.kmKey.data(), static_cast<int>(r.kmKey.size()));
  return 0;
}

// Creates one object; its handle goes to created. CKR_OK or the module's answer.
CK_RV Create(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& created) {
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = p11mod::CreateObject(s, tmpl, count, &h);
  // Only handles of objects that really exist are collected, because PutCertKey destroys
  // everything in this vector when a later step fails.
  if (rv == CKR_OK) created.push_back(h);
  return rv;
}

CK_RV CreatePair(CK_SESSION_HANDLE s, const char* certLabel, const char* keyLabel, const KTO_BIN& subject,
                 const unsigned char* cert, int certLen, const unsigned char* key, int keyLen,
                 std::vector<CK_OBJECT_HANDLE>& created) {
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, dataClass = CKO_DATA;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  // CK_ATTRIBUTE holds plain void pointers, hence the casts; the templates are only input to the
  // creation.
  auto text = [](const char* s) { return const_cast<char*>(s); };
  auto bytes = [](const unsigned char* p) { return const_cast<unsigned char*>(p); };
  CK_ATTRIBUTE certTmpl[] = {
      {CKA_CLASS, &certClass, sizeof certClass},
      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_LABEL, text(certLabel), std::strlen(certLabel)},
      {CKA_SUBJECT, subject.data, subject.length},
      {CKA_VALUE, bytes(cert), static_cast<CK_ULONG>(certLen)},
  };
  // CKA_TOKEN makes the object outlive the session. CKA_PRIVATE ties the key to a logged-in
  // session, so a token opened with mode 2 does not meet the condition for creating it.
  CK_ATTRIBUTE keyTmpl[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_LABEL, text(keyLabel), std::strlen(keyLabel)},
      {CKA_VALUE, bytes(key), static_cast<CK_ULONG>(keyLen)},
  };
  // The counts 6 and 5 must follow the templates above when an attribute is added or removed. If
  // the key fails, the certificate's handle is already in created and the caller can take it away.
  CK_RV rv = Create(s, certTmpl, 6, created);
  return rv == CKR_OK ? Create(s, keyTmpl, 5, created) : rv;
}

// Destroys the handles; the first failure's answer, else CKR_OK.
CK_RV DestroyAll(CK_SESSION_HANDLE s, const std::vector<CK_OBJECT_HANDLE>& handles) {
  // One refusal does not stop the loop: with the answers OK, A, B, OK all four handles are tried
  // and A is returned.
  CK_RV first = CKR_OK;
  for (CK_OBJECT_HANDLE h : handles) {
    CK_RV rv = p11mod::DestroyObject(s, h);
    if (rv != CKR_OK && first == CKR_OK) first = rv;
  }
  return first;
}

}  // namespace

int KIUPUSB_SetPKCS11Error(unsigned long rv, int, int* code, char* text) {
  // Vendor codes start at 0x80000000 and become negative as an int, so a test for failure has to
  // be "not 0" rather than "above 0".
  if (code) *code = static_cast<int>(rv);
  if (text) {
    if (rv == CKR_TOKEN_NOT_PRESENT)
      usb::LoadText(20287, nullptr, text);
    else
      plat::FillField({text, usb::kTextSize}, Pkcs11NameOf(rv) ? Pkcs11NameOf(rv) : "[PKCS11] Unknown Error");
  }
  return static_cast<int>(rv);
}

// Returns 0 when open, -2 when the PIN prompt returns 0, -3 when the session is refused and
// serialFlag is set, and -1 for other failures. Each failure path gives back what was acquired up
// to that point, in the order session, Finalize, Release, so a new early return has to do the
// same.
int KIUPUSB_OpenToken(KIUPUSBToken* token, int mode, int serialFlag, int* code, char* text) {
  if (!token) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, code, text);
    return -1;
  }
  const char* used = kPrimaryModule;
  HMODULE mod = p11mod::LoadFromKiupFolder(used);
  if (!mod) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_TOKEN_DRIVER, used, code, text);
    return -1;
  }
  // The p11mod calls take no module argument; binding decides which module they reach, so it comes
  // before Initialize.
  p11mod::Bind(mod);
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 0;
  CK_RV rv = p11mod::Initialize();
  bool usable = false;
  if (rv == CKR_OK) {
    usable = FirstSlot(&slot, &count) == CKR_OK && count > 0;
    // Finalize belongs only to a successful Initialize, so it sits inside this branch, while the
    // Release below covers both cases.
    if (!usable) p11mod::Finalize();
  }
  if (!usable) {
    p11mod::Release(mod);
    used = kOlderModule;
    mod = p11mod::LoadFromKiupFolder(used);
    if (!mod) {
      qvCertMng_SetErrCodeMsg(CERTMNG_ERR_TOKEN_DRIVER, used, code, text);
      return -1;
    }
    p11mod::Bind(mod);
    if ((rv = p11mod::Initialize()) != CKR_OK) {
      p11mod::Release(mod);
      KIUPUSB_SetPKCS11Error(rv, 0, code, text);
      return -1;
    }
    rv = FirstSlot(&slot, &count);
    if (rv != CKR_OK || count == 0) {
      p11mod::Finalize();
      p11mod::Release(mod);
      // A successful query with no slots has rv CKR_OK, which would read as no error; it is
      // reported as a missing token instead.
      KIUPUSB_SetPKCS11Error(rv != CKR_OK ? rv : CKR_TOKEN_NOT_PRESENT, 0, code, text);
      return -1;
    }
  }
  CK_SESSION_HANDLE session = 0;
  rv = p11mod::OpenSession(slot, &session);
  if (rv != CKR_OK) {
    p11mod::Finalize();
    p11mod::Release(mod);
    // Comparing pointers is enough, as used holds one of the two constants. Only the older
    // module's refusal to open a session is read as a possible PIN answer.
    if (used == kOlderModule)
      PinError(rv, code, text);
    else
      KIUPUSB_SetPKCS11Error(rv, 0, code, text);
    return serialFlag ? -3 : -1;
  }
  // From here on CloseToken would act on the token, so the failure paths below set hModule back to
  // 0; otherwise the module would be finalised and released twice.
  token->hModule = mod;
  token->hSession = session;
  token->slotId = slot;
  // Mode 2 ends with an open session without a log-in, and szPIN stays untouched.
  if (mode == 2) return 0;
  plat::SecureBytes pin(kPinSize, 0);
  // A PIN supplied by the caller goes first, and the prompt appears only when it is empty. At most
  // 23 bytes are copied, so the zero-filled 24th byte remains the terminator.
  if (token->szPIN[0]) {
    std::memcpy(pin.data(), token->szPIN, strnlen(token->szPIN, kPinSize - 1));
  } else if (qvCertMng_Get_PWD_Single(CurrentLanguage(), GetForegroundWindow(), 10, nullptr,
                                      reinterpret_cast<char*>(pin.data()), static_cast<int>(kPinSize)) == 0) {
    p11mod::CloseSession(session);
    p11mod::Finalize();
    p11mod::Release(mod);
    token->hModule = 0;
    return -2;
  }
  pin.back() = 0;
  CK_ULONG length = strnlen(reinterpret_cast<const char*>(pin.data()), kPinSize - 1);
  rv = p11mod::Login(session, reinterpret_cast<const char*>(pin.data()), length);
  if (rv == CKR_OK) {
    // The buffer is cleared first because the copy brings no terminator: a 6-byte PIN over an
    // older 10-byte one would otherwise keep 4 old bytes.
    plat::Wipe(token->szPIN, sizeof token->szPIN);
    std::memcpy(token->szPIN, pin.data(), length);
    return 0;
  }
  p11mod::CloseSession(session);
  p11mod::Finalize();
  p11mod::Release(mod);
  token->hModule = 0;
  PinError(rv, code, text);
  return -1;
}

int KIUPUSB_CloseToken(KIUPUSBToken* token) {
  if (!token) return 0;
  // hModule alone tells whether there is something to close. A second call, or one after a failed
  // open, just resets the fields and wipes the PIN.
  if (token->hModule) {
    // The module's answers are ignored, so a mode 2 session that never logged in closes the same
    // way. Release comes last because the calls before it run inside the module.
    p11mod::Logout(token->hSession);
    p11mod::CloseSession(token->hSession);
    p11mod::Finalize();
    p11mod::Release(token->hModule);
  }
  token->hModule = 0;
  token->hSession = 0;
  plat::Wipe(token->szPIN, sizeof token->szPIN);
  return 0;
}

int KIUPUSB_ReadCertKeys(KIUPUSBToken* token, USBTokenCertList* list, int* code, char* text) {
  return Read(token, false, 0, nullptr, nullptr, list, code, text);
}

int KIUPUSB_ReadAcceptableCertKeys(KIUPUSBToken* token, int filterMode, CANameNode* issuers, const char* issuerText,
                                   USBTokenCertList* list, int* code, char* text) {
  return Read(token, true, filterMode, issuers, issuerText, list, code, text);
}

int KIUPUSB_PutCertKey(KIUPUSBToken* token, const unsigned char* cert, int certLen, const unsigned char* key,
                       int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                       int kmKeyLen, int silent, int* code, char* text) {
  if (!token || !cert || !key || certLen <= 0 || keyLen <= 0) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, code, text);
    return -1;
  }
  // The old handles are collected before anything is created, so the new objects cannot be among
  // those destroyed at the end.
  std::vector<CK_OBJECT_HANDLE> old;
  if (kiup::FindAll(token->hSession, old, code, text)) return -1;
  if (!old.empty() && !silent && !usb::AskOverwrite()) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_OVERWRITE_REFUSED, nullptr, code, text);
    return -1;
  }
  // Decode first and create the new set before the old one goes: a failure keeps the old set.
  tarvok::OwnedBin subject;
  tarvok::OwnedPdu<KTO_Certificate> decoded;
  int rc = tarvok::DecodePdu(std::span<const uint8_t>(cert, static_cast<size_t>(certLen)), 177, decoded);
  // A certificate without a subject counts as a decoding error, which also keeps a null subject
  // from the encoder on the next line.
  if (rc == 0 && !decoded->subject) rc = KTO_ASN_ERR_DECODE;
  if (rc == 0) rc = KTO_ASN_EncodePDU(subject.get(), decoded->subject, 175);
  if (rc != 0) {
    ToolkitError(rc, KTO_ASN_GetErrorReason(rc, 0), code, text);
    return -1;
  }
  std::vector<CK_OBJECT_HANDLE> created;
  CK_RV rv = CreatePair(token->hSession, "yessignSignCert", "yessignSignPri", *subject.get(), cert, certLen, key,
                        keyLen, created);
  // The km pair is written only when both parts are present; otherwise it is left out without an
  // error. The old set still goes as a whole, including an earlier km pair.
  if (rv == CKR_OK && kmCert && kmKey && kmCertLen >= 1 && kmKeyLen >= 1)
    rv = CreatePair(token->hSession, "yessignKmCert", "yessignKmPri", *subject.get(), kmCert, kmCertLen, kmKey,
                    kmKeyLen, created);
  if (rv != CKR_OK) {
    // If the fourth object fails, created holds three handles. They are removed and the old set
    // has not been touched; the text reports the creation's error, not the clean-up's.
    DestroyAll(token->hSession, created);
    KIUPUSB_SetPKCS11Error(rv, 0, code, text);
    return -1;
  }
  if ((rv = DestroyAll(token->hSession, old)) != CKR_OK) {
    KIUPUSB_SetPKCS11Error(rv, 0, code, text);
    return -1;
  }
  return 0;
}

int KIUPUSB_DeleteCertKey(KIUPUSBToken* token, const char* subjectDN, int* code, char* text) {
  if (!token || !subjectDN || !*subjectDN) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, code, text);
    return -1;
  }
  std::vector<kiup::TokenObject> objects;
  if (kiup::ReadAll(token->hSession, objects, code, text)) return -1;
  auto info = std::make_unique<KTO_CERT_INFO>();
  bool anyCertificate = false;
  // The first certificate whose subject matches, ignoring case, decides for the whole token: all
  // objects read are then destroyed, keys and km pair included. A certificate that cannot be
  // parsed ends the search before anything is deleted.
  for (const kiup::TokenObject& o : objects) {
    if (!o.hasClass || o.cls != CKO_CERTIFICATE || o.value.empty()) continue;
    anyCertificate = true;
    int rc = KTO_ExtractCertInfo(0, nullptr, o.value.data(), static_cast<int>(o.value.size()), 1, info.get());
    if (rc != 0) {
      ToolkitError(rc, KTO_PKC_GetErrorReason(rc, 0), code, text);
      return -1;
    }
    if (strcasecmp(info->subjectDN, subjectDN) != 0) continue;
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const kiup::TokenObject& each : objects) handles.push_back(each.handle);
    if (CK_RV rv = DestroyAll(token->hSession, handles); rv != CKR_OK) {
      KIUPUSB_SetPKCS11Error(rv, 0, code, text);
      return -1;
    }
    return 0;
  }
  // Another certificate's objects stay, and the caller hears that nothing was
  // deleted; a token without a certificate has nothing to delete.
  if (anyCertificate) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_DELETE_FAILED, subjectDN, code, text);
    return -1;
  }
  return 0;
}

int KIUPUSB_AddToCertList(USBTokenCertList* list, const unsigned char* cert, int certLen, const unsigned char* key,
                          int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                          int kmKeyLen) {
  // The list has four places: nCount 0 to 3 is accepted, 4 is full. All checks and the parsing
  // come before the first copy, so a refused entry leaves the list as it was.
  if (!list || !cert || !key || certLen <= 0 || keyLen <= 0 || list->nCount < 0 || list->nCount >= 4) return -1;
  if (certLen > static_cast<int>(sizeof list->certDER[0]) || keyLen > static_cast<int>(sizeof list->keyDER[0]))
    return -1;
  bool km = kmCert && kmKey && kmCertLen > 0 && kmKeyLen > 0;
  if (km && (kmCertLen > static_cast<int>(sizeof list->kmCertDER[0]) ||
             kmKeyLen > static_cast<int>(sizeof list->kmKeyDER[0])))
    return -1;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert, certLen, 1, info.get()) != 0) return -1;
  int i = list->nCount;
  std::memcpy(list->certDER[i], cert, static_cast<size_t>(certLen));
  list->nCertLen[i] = certLen;
  std::memcpy(list->keyDER[i], key, static_cast<size_t>(keyLen));
  list->nKeyLen[i] = keyLen;
  // Without a complete km pair the entry's km lengths keep what the list already held, so reading
  // 0 as "no pair" relies on a list zeroed beforehand.
  if (km) {
    std::memcpy(list->kmCertDER[i], kmCert, static_cast<size_t>(kmCertLen));
    list->nKmCertLen[i] = kmCertLen;
    std::memcpy(list->kmKeyDER[i], kmKey, static_cast<size_t>(kmKeyLen));
    list->nKmKeyLen[i] = kmKeyLen;
  }
  plat::FillField(list->szSubjectDN[i], plat::FieldText(info->subjectDN));
  plat::FillField(list->szIssuerDN[i], plat::FieldText(info->issuerDN));
  plat::FillField(list->szPolicy[i], plat::FieldText(info->policyOID));
  plat::FillField(list->szSerial[i], plat::FieldText(info->serial));
  // The length is bounded by the array, so a notAfter that fills it without a terminator is not
  // read past its end.
  std::string after(info->notAfter, strnlen(info->notAfter, sizeof info->notAfter));
  // Only the part before the first space is kept: "2030-01-31 23:59:59" gives "2030-01-31".
  // Without a space the whole text stays.
  plat::FillField(list->szExpireDate[i], after.substr(0, after.find(' ')));
  // The count is raised last, so an entry is counted only once it is complete.
  ++list->nCount;
  return 0;
}

}  // namespace certmng

// Answers 1 as soon as one module initialises and lists a slot. It rebinds and finalises through
// the same p11mod binding an open token uses, so it belongs outside the span between OpenToken and
// CloseToken.
CERTMNG_API int ZRQV_IsKIUPUSBAvailable(void) {
  using namespace certmng;
  return plat::Guarded(0, [] {
    for (const char* file : {kPrimaryModule, kOlderModule}) {
      HMODULE mod = p11mod::LoadFromKiupFolder(file);
      if (!mod) return 0;  // without the first module the older one is not tried
      p11mod::Bind(mod);
      CK_SLOT_ID slot = 0;
      CK_ULONG count = 0;
      bool usable = p11mod::Initialize() == CKR_OK && FirstSlot(&slot, &count) == CKR_OK && count > 0;
      p11mod::Finalize();
      p11mod::Release(mod);
      // The result is used only after the release, so neither answer leaves the module loaded by
      // this call.
      if (usable) return 1;
    }
    return 0;
  });
}
