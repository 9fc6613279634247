// The offer to copy a certificate just stored on the hard disk to a device.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>

#include <cstring>
#include <string>

#include "issued_store/store_step.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "session_options/passwd_level.h"
#include "signing/dialogs.h"

namespace qvcs::store {
namespace {

constexpr int kHardOnly = 0x10;
constexpr int kErrLocationCancelled = -2017, kErrLocationNone = -2016;
constexpr int kTokenPinKind = 3;
constexpr size_t kPinBuffer = 128;

// Subject and password are borrowed from the caller, so an Items must not outlive the call that
// fills it. Both are "" rather than null when missing, which Reencrypt's strlen relies on.
struct Items {
  const char* subject;
  Bytes signCert, signKey, kmCert, kmKey, random, caCerts;
  const char* password;
};

// An encrypted private key decrypted and encrypted again under the same
// password, without its identity-verification value when dropRandom.
bool Reencrypt(const Bytes& key, const char* password, bool dropRandom, plat::SecureBytes& out) {
  // A missing key counts as success and leaves out empty; CopyToCard then passes it on as null
  // with length 0.
  if (key.empty()) return true;
  KTO_BIN in{static_cast<uint32_t>(key.length), const_cast<unsigned char*>(key.data)};
  KTO_BIN secret{static_cast<uint32_t>(std::strlen(password)),
                 reinterpret_cast<unsigned char*>(const_cast<char*>(password))};
  KTO_ENC_PRIVKEY_INFO info{};
  if (KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &in, &secret) != 0) {
    KTO_PKCS8_ResetEncPrivKeyInfo(&info);
    return false;
  }
  if (dropRandom && info.vidRandom) {
    // Freed and set to null before the encoding, so the new key is written without the value and
    // the reset below does not free it a second time.
    KTO_BIN_Free(info.vidRandom);
    info.vidRandom = nullptr;
  }
  KTO_BIN* encoded = KTO_BIN_New();
  const int rc = KTO_PKCS8_EncodeEncPrivKeyInfo(encoded, &info, &secret);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  // The bytes are copied into the caller's wiping buffer before the encoder's own buffer is freed,
  // which happens whether or not the encoding worked.
  if (rc == 0) out.assign(encoded->data, encoded->data + encoded->length);
  KTO_BIN_Free(encoded);
  return rc == 0;
}

// The card gets re-encrypted copies of the keys, not the caller's bytes. The signing key loses its
// identity-verification value only when ZRQV_CheckSCardIdentifyInfo answers non-zero, while the
// key-management key loses it each time. The random value still travels as an argument of its own.
int CopyToCard(const Items& it) {
  plat::SecureBytes sign, km;
  if (!Reencrypt(it.signKey, it.password, ZRQV_CheckSCardIdentifyInfo() != 0, sign) ||
      !Reencrypt(it.kmKey, it.password, true, km))
    return -1;
  int code = 0;
  char text[1024] = {};
  return ZRQV_PutCertKeyToICCard(nullptr, it.subject, it.signCert.data, it.signCert.length,
                                 sign.empty() ? nullptr : sign.data(), static_cast<int>(sign.size()), it.kmCert.data,
                                 it.kmCert.length, km.empty() ? nullptr : km.data(), static_cast<int>(km.size()),
                                 it.random.data, it.random.length, 0, &code, text) == 0
             ? 0
             : -1;
}

int CopyToToken(HWND parent, const Items& it, int medium) {
  int code = 0;
  char text[1024] = {};
  // Sized in full up front because the calls below get a raw pointer into it. It starts as 128
  // zero bytes, so a medium that asks for no PIN here, such as 5, ends with an empty one.
  plat::SecureString pin(kPinBuffer, '\0');
  // Both bank tokens are reset with a new PIN first, as the request does.
  if (medium == 7) {
    if (!sign::GetPWD(parent, kTokenPinKind, pin.data(), kPinBuffer)) return -1;
    if (ZRQV_ResetUSBTokenZIVI(pin.c_str(), medium, &code, text) != 0) return -1;
  } else if (medium == 6) {
    // The strict level is held by this object and lasts only to the end of this branch, so the
    // write to the token below runs outside it.
    PasswdLevelBracket strict(kPasswdLevelStrict);
    if (ZRQV_ResetUSBTokenKB(static_cast<int>(parent), pin.data(), medium, &code, text) != 0) return -1;
  }
  // Cuts the buffer back to the text before the first zero: a PIN of 8 characters leaves a string
  // of length 8, not 128.
  pin.resize(std::strlen(pin.c_str()));
  return ZRQV_PutCertKeyToUSBToken(it.signCert.data, it.signCert.length, it.signKey.data, it.signKey.length,
                                   it.kmCert.data, it.kmCert.length, it.kmKey.data, it.kmKey.length, 1, pin.c_str(),
                                   medium, &code, text) == 0
             ? 0
             : -1;
}

int CopyToPkcs11(HWND parent, const Items& it) {
  KTO_PKCS11_CTX& ctx = ThePkcs11Context();
  int code = 0;
  char text[1024] = {};
  // The short circuit matters: the login is tried only on a context that opened.
  if (ZRQV_OpenPKCS11(&ctx, parent, &code, text) != 0 || ZRQV_LoginPKCS11(&ctx, parent, &code, text) != 0) return -1;
  unsigned char* signId = nullptr;
  unsigned char* kmId = nullptr;
  int signIdLength = 0, kmIdLength = 0;
  const int rc =
      ZRQV_PutCertKeyToPKCS11(&ctx, nullptr, 0, it.signCert.data, it.signCert.length, it.signKey.data,
                              it.signKey.length, nullptr, 0, it.kmCert.data, it.kmCert.length, it.kmKey.data,
                              it.kmKey.length, it.password, 0, &signId, &signIdLength, &kmId, &kmIdLength, &code, text);
  // The ids come back in memory the library allocated. Nothing here uses them, but they must be
  // released with KTO_MemFree whether the write worked or not.
  if (signId) KTO_MemFree(signId);
  if (kmId) KTO_MemFree(kmId);
  // The logout reuses code and text, so the outcome of the write is kept in rc and not read from
  // them afterwards.
  ZRQV_LogoutPKCS11(&ctx, &code, text);
  return rc == 0 ? 0 : -1;
}

int CopyToPhone(const Items& it) {
  int code = 0;
  char text[1024] = {};
  int rc = ZRQV_InitMobilePhone(kPhone, &code, text);
  if (rc == 0) {
    rc = ZRQV_PutCertKeyToMobilePhone(it.signCert.data, it.signCert.length, it.signKey.data, it.signKey.length,
                                      it.kmCert.data, it.kmCert.length, it.kmKey.data, it.kmKey.length, &code, text);
    // Undone only after an initialisation that worked, and after the write whatever its result,
    // which stays in rc.
    ZRQV_UninitMobilePhone(kPhone);
  }
  if (rc == 0) return 0;
  return CheckVista(1) == 1 ? 0 : -1;
}

int CopyToDrive(const Items& it, int caType, int storeType) {
  char drive[MAX_PATH] = {};
  // Both a count of zero or less and an empty name mean there is no drive to write to.
  if (ZRQV_Get_RemovableDrive(0, 1, drive) <= 0 || !drive[0]) return -1;
  // The drive goes through WriteToDrive, which takes an IssuedItems, so the fields are carried
  // over one by one; random and password are not among them. A field added to Items for the drive
  // must be added here too.
  IssuedItems in;
  in.subject = it.subject;
  in.signCert = it.signCert;
  in.signKey = it.signKey;
  in.kmCert = it.kmCert;
  in.kmKey = it.kmKey;
  in.caCerts = it.caCerts;
  in.caType = caType;
  in.storeType = storeType;
  int code = 0;
  char text[4096] = {};
  return WriteToDrive(drive, in, zrqv::ErrorOut{&code, text, sizeof text});
}

}  // namespace
}  // namespace qvcs::store

int RequestCertificateForDevice(HWND parent, int caType, int storeType, int nAvailableStorage, const char* szProviders2,
                                const char* szProviders1, const char* subject, const unsigned char* signCert,
                                int signCertLen, const unsigned char* signKey, int signKeyLen,
                                const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                const unsigned char* random, int randomLen, const unsigned char* caCerts,
                                int caCertsLen, const char* password, char* errText, int* errCode) {
  using namespace qvcs::store;
  // Compared as a whole value, not as a bit: 0x10 alone leaves no device to offer and ends with
  // success, while 0x13 goes on to the question.
  if (nAvailableStorage == kHardOnly) return 0;
  // Declining the offer is a success too, since the copy is optional.
  if (MessageBoxA(parent, qvcs::TextOf(kTextCopyOffer).c_str(), qvcs::TextOf(kCaptionConfirm).c_str(),
                  MB_ICONQUESTION | MB_YESNO) != IDYES)
    return 0;
  int medium = kRemovable;
  // The hard disk bit is masked out because the certificate is already there: 0x13 offers 0x03.
  // The choice comes back through medium, which starts as the removable drive.
  const int chosen =
      qvcs::sign::LocationEx2(parent, 0, &medium, nAvailableStorage & ~kHardOnly, szProviders2, szProviders1, 1);
  // Fills the caller's fields, either of which may be null. A non-null errText must have room for
  // 1024 bytes, as no length is passed in.
  auto fail = [&](int textId, int code) {
    if (errText) plat::FillField({errText, 1024}, qvcs::TextOf(textId));
    if (errCode) *errCode = code;
    return -1;
  };
  if (chosen == -1) return fail(kTextLocationCancelled, kErrLocationCancelled);
  if (chosen == -2) return fail(kTextLocationNone, kErrLocationNone);
  // Any other non-zero answer fails without touching errText or errCode.
  if (chosen != 0) return -1;
  // The order must match the fields of Items: the pairs share one type, so two swapped ones would
  // still compile.
  const Items it{subject ? subject : "", {signCert, signCertLen}, {signKey, signKeyLen}, {kmCert, kmCertLen},
                 {kmKey, kmKeyLen},      {random, randomLen},     {caCerts, caCertsLen}, password ? password : ""};
  switch (medium) {
    case kRemovable: return CopyToDrive(it, caType, storeType);
    case kICCard: return CopyToCard(it);
    case 5:
    case 6:
    case 7: return CopyToToken(parent, it, medium);
    case kPKCS11: return CopyToPkcs11(parent, it);
    case kPhone: return CopyToPhone(it);
    default: return 0;
  }
}
