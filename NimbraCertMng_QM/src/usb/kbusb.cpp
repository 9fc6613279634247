// Operations on the memory token. Each one loads the driver, connects, takes
// the PIN (caller's, else the PIN dialog), runs, then closes, unloads and
// zeroes the PIN buffer on every way out. Changes are computed in memory and
// written through a journal, so a failed write puts the old bytes back.
#include "usb/kbusb.h"

#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/user.h>
#include <strings.h>
#include <tarvok/certinfo.h>
#include <tarvok/errors.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "binding/binding.h"
#include "usb/kbusb_crypto.h"
#include "usb/kbusb_device.h"
#include "usb/usb_text.h"

namespace certmng {
namespace kbusb {
namespace {

constexpr size_t kKbusbPinSize = 24;
// Shared by the whole process, so two sessions must not overlap: the end of one wipes the PIN of
// the other. It holds 23 characters and a closing zero.
char g_pin[kKbusbPinSize];

struct CodeText {
  int code;
  int textId;
  bool format;
};
// The last field marks the texts that take a detail: the library name for -412 and the subject for
// -417. For the other rows a detail is dropped.
constexpr CodeText kTexts[] = {
    {-400, 20198, false}, {-401, 20199, false}, {-402, 20200, false}, {-403, 20201, false},
    {-404, 20202, false}, {-405, 20203, false}, {-406, 20204, false}, {-407, 20205, false},
    {-408, 20016, false}, {-409, 20206, false}, {-410, 20041, false}, {-411, 20040, false},
    {-412, 20207, true},  {-413, 20208, false}, {-414, 20209, false}, {-415, 20029, false},
    {-416, 20196, false}, {-417, 20197, true},  {-418, 20210, false}, {-419, 20211, false},
};

void SetPin(std::string_view pin) {
  // Wiped first, so that a shorter PIN leaves no tail of a longer one behind it.
  plat::Wipe(g_pin, kKbusbPinSize);
  plat::FillField(g_pin, pin);
}

// A view into g_pin, not a copy: it must not be used after the session ends or another PIN is
// taken.
std::string_view Pin() { return {g_pin, strnlen(g_pin, kKbusbPinSize - 1)}; }

// One use of the token: loaded and connected, or reported (-412, -413, -406).
class Session {
 public:
  // The constructor reports its own failure, so callers test ok() and return without setting a
  // code again.
  Session(int* code, char* text) : code_(code), text_(text) {
    if (usbtoken_loadlibrary() != 0) {
      usbtoken_SetErrCodeMsg(-412, "KOOKUSBXP.DLL", code_, text_);
      return;
    }
    loaded_ = true;
    int c = usbtoken_connect();
    // Compared with 1 because usbtoken_connect also returns -406, which a plain truth test would
    // take for success. Both 0 and -406 end in the -413 report.
    if (c == 1) {
      connected_ = true;
      return;
    }
    usbtoken_SetErrCodeMsg(-413, nullptr, code_, text_);
  }
  ~Session() {
    // The closing calls into the driver, so it has to come before the unloading. The PIN is wiped
    // even when neither step was needed.
    if (connected_) usbtoken_close();
    if (loaded_) usbtoken_unloadlibrary();
    plat::Wipe(g_pin, kKbusbPinSize);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return connected_; }
  // Returns -1 for every code, so the places that need another result, such as -2 for a cancelled
  // delete, return it themselves.
  int Fail(int c, const char* detail = nullptr) {
    usbtoken_SetErrCodeMsg(c, detail, code_, text_);
    return -1;
  }
  // The caller's PIN, else the PIN dialog: true when there is one.
  bool TakePin(const char* pin) {
    if (pin && *pin) {
      SetPin(pin);
      return true;
    }
    plat::Wipe(g_pin, kKbusbPinSize);
    if (qvCertMng_Get_PWD_Single(CurrentLanguage(), GetForegroundWindow(), 13, nullptr, g_pin, kKbusbPinSize) == 0) {
      // The dialog works directly in g_pin, so whatever it left there on a cancel is removed at
      // once.
      plat::Wipe(g_pin, kKbusbPinSize);
      return false;
    }
    // Ends the text whatever the dialog wrote, so a full buffer is read as 23 characters.
    g_pin[kKbusbPinSize - 1] = 0;
    return true;
  }
  int* code() { return code_; }
  char* text() { return text_; }

 private:
  int* code_;
  char* text_;
  bool loaded_ = false;
  bool connected_ = false;
};

// 1 match, 0 no match, -409.
int usbtoken_verifyPIN(std::string_view pin) {
  plat::SecureBytes digest, stored;
  if (PinDigest(pin, digest)) return -409;
  // The stored value must be exactly one SHA-1 digest long. An absent, unreadable or differently
  // sized hash is a plain mismatch, so a token without a stored hash accepts no PIN until it is
  // initialized.
  if (usbtoken_readData(kPinHashAddress, stored) != 20) return 0;
  unsigned diff = 0;
  // The differences of all 20 bytes are collected before the verdict, so the time taken does not
  // show where the first one lies.
  for (size_t i = 0; i < 20; ++i) diff |= static_cast<unsigned>(digest[i] ^ stored[i]);
  return diff == 0 ? 1 : 0;
}

// The plain record: its length, 0 when empty or it does not decrypt, or the
// step's negative code.
int usbtoken_readDecrypt(int address, const RecordKey& key, plat::SecureBytes& plain) {
  plain.clear();
  plat::SecureBytes stored;
  int n = usbtoken_readData(address, stored);
  if (n <= 0) return n;
  // A failed decryption looks like an empty record to the callers, and they treat any result of 0
  // or less as unreadable.
  if (DecryptRecord(key, stored, plain) != 0 || plain.empty()) {
    plain.clear();
    return 0;
  }
  return static_cast<int>(plain.size());
}

// Listings report a record that cannot be read as "no key or certificate".
int ReadFailureCode(int step) { return step == -409 || step == -408 ? step : -414; }

// The two memcpy calls have no bound of their own. The caller must have checked that nCount is
// below 4 and that both records fit their arrays.
void FillItem(USBTokenCertList* list, const KTO_CERT_INFO& info, const plat::SecureBytes& cert,
              const plat::SecureBytes& key) {
  int i = list->nCount;
  plat::FillField(list->szSubjectDN[i], plat::FieldText(info.subjectDN));
  plat::FillField(list->szIssuerDN[i], plat::FieldText(info.issuerDN));
  std::memcpy(list->certDER[i], cert.data(), cert.size());
  list->nCertLen[i] = static_cast<int32_t>(cert.size());
  std::memcpy(list->keyDER[i], key.data(), key.size());
  list->nKeyLen[i] = static_cast<int32_t>(key.size());
  plat::FillField(list->szPolicy[i], plat::FieldText(info.policyOID));
  plat::FillField(list->szSerial[i], plat::FieldText(info.serial));
  std::string_view after(info.notAfter, strnlen(info.notAfter, sizeof info.notAfter));
  // Keeps the part before the first space, so "2031-05-01 12:00:00" would give "2031-05-01".
  // Without a space, find gives npos and the whole text is kept.
  std::string date(after.substr(0, after.find(' ')));
  plat::FillField(list->szExpireDate[i], date);
  // Raised last, so that the item is counted once all its fields are filled.
  ++list->nCount;
}

// The listing's common part; wrongPin is -1 (plain) or -2 (filtered).
int List(bool filtered, int filterMode, CANameNode* caList, const char* caText, USBTokenCertList* list,
         const char* pin, int* code, char* text) {
  // The list has four places: a count of 3 still leaves index 3 free, and 4 is full. This is
  // settled before the token is opened or a PIN asked for.
  if (!list || list->nCount < 0 || list->nCount >= 4) {
    usbtoken_SetErrCodeMsg(-415, nullptr, code, text);
    return -1;
  }
  Session s(code, text);
  if (!s.ok()) return -1;
  // A cancelled dialog returns 0 with no item added, so callers have to look at nCount to see
  // whether something was listed.
  if (!s.TakePin(pin)) return 0;
  int v = usbtoken_verifyPIN(Pin());
  if (v != 1) {
    s.Fail(v == 0 ? -400 : v);
    // The code is -400 in both listings, but the filtered one tells a wrong PIN apart with -2. A
    // digest that could not be computed gives -1 in both.
    return v == 0 && filtered ? -2 : -1;
  }
  RecordKey rk;
  if (DeriveRecordKey(Pin(), rk)) return s.Fail(-409);
  plat::SecureBytes cert, key;
  int n = usbtoken_readDecrypt(kCertAddress, rk, cert);
  if (n <= 0) return s.Fail(ReadFailureCode(n));
  if (cert.size() > sizeof list->certDER[0]) return s.Fail(-414);
  // A certificate the filter turns down is no error: the call returns 0 with the count unchanged,
  // and the private key is not even read.
  if (filtered && qvCertMng_IsAcceptableCert(filterMode, caList, caText, cert.data(), static_cast<int>(cert.size())) != 1)
    return 0;
  n = usbtoken_readDecrypt(kKeyAddress, rk, key);
  if (n <= 0) return s.Fail(ReadFailureCode(n));
  if (key.size() > sizeof list->keyDER[0]) return s.Fail(-414);
  auto info = std::make_unique<KTO_CERT_INFO>();
  int rc = KTO_ExtractCertInfo(0, nullptr, cert.data(), static_cast<int>(cert.size()), 1, info.get());
  if (rc != 0) {
    if (code) *code = rc;
    // This code comes from the certificate library and has no row in kTexts, so the text is
    // fetched from that library. The caller's text buffer must hold kTextSize bytes.
    if (text) plat::FillField({text, usb::kTextSize}, plat::FieldText(KTO_PKC_GetErrorReason(rc, 0), usb::kTextSize));
    return -1;
  }
  // Must come before FillItem, which raises nCount; after it, the PIN would land in the next
  // item's place.
  plat::FillField(list->szTokenPIN[list->nCount], Pin());
  FillItem(list, *info, cert, key);
  return 0;
}

// 1 changed; else the code of the failing step (nothing changed on the token).
int usbtoken_changePIN(std::string_view oldPin, std::string_view newPin) {
  int v = usbtoken_verifyPIN(oldPin);
  if (v != 1) return v == 0 ? -400 : v;
  RecordKey oldKey, newKey;
  plat::SecureBytes newHash;
  if (DeriveRecordKey(oldPin, oldKey) || DeriveRecordKey(newPin, newKey) || PinDigest(newPin, newHash)) return -409;
  // Re-encrypt what is present in memory first; an absent record is left as it is.
  plat::SecureBytes cert, key, certOut, keyOut;
  bool hasCert = usbtoken_hasCert() == 1, hasKey = usbtoken_hasKey() == 1;
  // Whatever can fail without a write is done before the journal starts. If a present record does
  // not decrypt, the change stops here with the token untouched.
  if (hasCert && (usbtoken_readDecrypt(kCertAddress, oldKey, cert) <= 0 || EncryptRecord(newKey, cert, certOut)))
    return -402;
  if (hasKey && (usbtoken_readDecrypt(kKeyAddress, oldKey, key) <= 0 || EncryptRecord(newKey, key, keyOut)))
    return -404;
  Journal j;
  int failed = 0;
  // The chain stops at the first failed write, and its code names that step. The rollback then
  // restores what the earlier steps wrote as well.
  if (!j.WriteRecord(kPinHashAddress, newHash))
    failed = -401;
  else if (hasCert && !j.WriteRecord(kCertAddress, certOut))
    failed = -403;
  else if (hasKey && !j.WriteRecord(kKeyAddress, keyOut))
    failed = -405;
  if (failed) {
    j.Rollback();
    return failed;
  }
  return 1;
}

}  // namespace

const char* PinBuffer() { return g_pin; }

}  // namespace kbusb

using namespace kbusb;

// Both outputs may be null. A code without a row in the table is still stored, but the text stays
// as it was.
int usbtoken_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText) {
  if (outCode) *outCode = code;
  for (const auto& row : kTexts)
    if (row.code == code) {
      if (outText) usb::LoadText(row.textId, row.format ? detail : nullptr, outText);
      break;
    }
  return code;
}

int ZRQV_GetCertKeysFromKBUSB(USBTokenCertList* list, const char* pin, int* code, char* text) {
  return List(false, 0, nullptr, nullptr, list, pin, code, text);
}

int ZRQV_GetAcceptableCertKeysFromKBUSB(int filterMode, CANameNode* caList, const char* caText,
                                        USBTokenCertList* list, const char* pin, int* code, char* text) {
  return List(true, filterMode, caList, caText, list, pin, code, text);
}

int ZRQV_PutCertKeyToKBUSB(const unsigned char* cert, int certLen, const unsigned char* key, int keyLen,
                           const unsigned char*, int, const unsigned char*, int, int overwrite, const char* pin,
                           int* code, char* text) {
  if (!cert || !key || certLen <= 0 || keyLen <= 0) {
    usbtoken_SetErrCodeMsg(-415, nullptr, code, text);
    return -1;
  }
  // Each record must fit before the next one (or the end of the memory).
  if (EncryptedLength(static_cast<size_t>(certLen)) > static_cast<size_t>(kCertRoom)) {
    usbtoken_SetErrCodeMsg(-403, nullptr, code, text);
    return -1;
  }
  if (EncryptedLength(static_cast<size_t>(keyLen)) > static_cast<size_t>(kKeyRoom)) {
    usbtoken_SetErrCodeMsg(-405, nullptr, code, text);
    return -1;
  }
  Session s(code, text);
  if (!s.ok()) return -1;
  if (!s.TakePin(pin)) return s.Fail(-400);  // cancelled: nothing written, and said so
  int v = usbtoken_verifyPIN(Pin());
  if (v != 1) return s.Fail(v == 0 ? -400 : v);
  RecordKey rk;
  plat::SecureBytes certOut, keyOut;
  if (DeriveRecordKey(Pin(), rk)) return s.Fail(-409);
  // Both records are encrypted before the first write, so a failure here leaves the token
  // unchanged.
  if (EncryptRecord(rk, {cert, static_cast<size_t>(certLen)}, certOut)) return s.Fail(-403);
  if (EncryptRecord(rk, {key, static_cast<size_t>(keyLen)}, keyOut)) return s.Fail(-405);
  // One present record is enough to ask. A nonzero overwrite replaces it without a question, and
  // the question comes after the PIN has been checked.
  if ((usbtoken_hasCert() == 1 || usbtoken_hasKey() == 1) && overwrite == 0 && !usb::AskOverwrite())
    return s.Fail(-416);
  Journal j;
  if (!j.WriteRecord(kCertAddress, certOut)) {
    j.Rollback();
    return s.Fail(-403);
  }
  // The same journal covers both writes: when the key fails, the new certificate is taken back
  // too, and no certificate stays beside a key that does not belong to it.
  if (!j.WriteRecord(kKeyAddress, keyOut)) {
    j.Rollback();
    return s.Fail(-405);
  }
  return 0;
}

int ZRQV_DeleteCertKeyFromKBUSB(const char* subjectDN, const char* pin, int* code, char* text) {
  if (!subjectDN || !*subjectDN) {
    usbtoken_SetErrCodeMsg(-415, nullptr, code, text);
    return -1;
  }
  Session s(code, text);
  if (!s.ok()) return -1;
  if (!s.TakePin(pin)) {
    s.Fail(-400);
    // Returned by hand because Fail gives -1. The code is -400, as for a wrong PIN, so the result
    // is what tells a cancel apart.
    return -2;
  }
  int v = usbtoken_verifyPIN(Pin());
  if (v != 1) return s.Fail(v == 0 ? -400 : v);
  RecordKey rk;
  if (DeriveRecordKey(Pin(), rk)) return s.Fail(-409);
  // The subject is known only from the decrypted certificate, so a delete needs the right PIN and
  // a readable certificate.
  plat::SecureBytes cert;
  int n = usbtoken_readDecrypt(kCertAddress, rk, cert);
  if (n <= 0) return s.Fail(ReadFailureCode(n));
  auto info = std::make_unique<KTO_CERT_INFO>();
  int rc = KTO_ExtractCertInfo(0, nullptr, cert.data(), static_cast<int>(cert.size()), 1, info.get());
  if (rc != 0) {
    if (code) *code = rc;
    if (text) plat::FillField({text, usb::kTextSize}, plat::FieldText(KTO_PKC_GetErrorReason(rc, 0), usb::kTextSize));
    return -1;
  }
  if (strcasecmp(info->subjectDN, subjectDN) != 0) return s.Fail(-417, subjectDN);
  Journal j;
  // Both records go or neither does. The stored PIN hash is not touched, so the same PIN works for
  // the next write.
  if (!j.ClearRecord(kCertAddress) || !j.ClearRecord(kKeyAddress)) {
    j.Rollback();
    return s.Fail(-414);
  }
  return 0;
}

int ZRQV_ReadSerialFromKBUSB(char* serial, int size, int* code, char* text) {
  if (!serial || size <= 0) {
    usbtoken_SetErrCodeMsg(-415, nullptr, code, text);
    return -1;
  }
  // No PIN is taken: the driver gives the serial to any connected caller.
  Session s(code, text);
  if (!s.ok()) return -1;
  if (!usbtoken_readSerial(serial, static_cast<size_t>(size))) return s.Fail(-418);
  return 0;
}

}  // namespace certmng

using namespace certmng;
using namespace certmng::kbusb;

CERTMNG_API int ZRQV_IsKBUSBAvailable(void) {
  return plat::Guarded(0, [] {
    // A probe that leaves the driver as it found it and reports no error. Session is not used,
    // since it would set a code and text and wipe the PIN buffer.
    if (usbtoken_loadlibrary() != 0) return 0;
    int ready = usbtoken_connect() == 1;
    if (ready) usbtoken_close();
    usbtoken_unloadlibrary();
    return ready ? 1 : 0;
  });
}

CERTMNG_API int ZRQV_ChangePinNumber_KBUSB(HWND parent, const char* oldPin, const char* newPin, int tries,
                                                      int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (tries <= 0) {
      usbtoken_SetErrCodeMsg(-415, nullptr, code, text);
      return -1;
    }
    Session s(code, text);
    if (!s.ok()) return -1;
    // Both PINs must be given. If one is missing, the dialog asks for both and the given one is
    // ignored.
    bool given = oldPin && *oldPin && newPin && *newPin;
    // The tries count rounds of the dialog; PINs given by the caller get one round. With tries =
    // 3, a wrong old PIN shows the notice at left = 3 and 2, and at left = 1 it ends with -400.
    for (int left = tries;; --left) {
      plat::SecureString oldText, newText;
      if (given) {
        oldText = oldPin;
        newText = newPin;
      } else {
        plat::SecureBytes oldBuf(usb::kTextSize), newBuf(usb::kTextSize);
        if (qvCertMng_Change_PWD(CurrentLanguage(), parent, 12, nullptr, reinterpret_cast<char*>(oldBuf.data()),
                                 reinterpret_cast<char*>(newBuf.data())) == 0)
          return -2;
        oldBuf.back() = newBuf.back() = 0;
        oldText = reinterpret_cast<const char*>(oldBuf.data());
        newText = reinterpret_cast<const char*>(newBuf.data());
      }
      // PINs are at most 23 characters, as the PIN buffer holds them.
      if (oldText.size() > kKbusbPinSize - 1) oldText.resize(kKbusbPinSize - 1);
      if (newText.size() > kKbusbPinSize - 1) newText.resize(kKbusbPinSize - 1);
      int rc = usbtoken_changePIN(oldText, newText);
      if (rc == 1) return 0;
      if (rc == -400 && !given && left > 1) {
        char notice[usb::kTextSize] = "", caption[usb::kTextSize] = "";
        usb::LoadText(20211, nullptr, notice);
        usb::LoadText(1424, nullptr, caption);
        // Copies the full kTextSize bytes, not just the text, so the caller's buffer must be that
        // large.
        if (text) std::memcpy(text, notice, sizeof notice);
        MessageBoxA(parent, notice, caption, MB_OK);
        continue;
      }
      return s.Fail(rc);
    }
  });
}

// Sets a new PIN without asking for the old one. Records encrypted under the old PIN could not be
// read with the new one, so they are cleared in the same journal.
CERTMNG_API int ZRQV_Initialize_KBUSB(int, char* pin, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    Session s(code, text);
    if (!s.ok()) return -1;
    plat::SecureString newPin;
    if (pin && *pin) {
      newPin = pin;
    } else {
      plat::SecureBytes buf(usb::kTextSize);
      if (qvCertMng_Get_PWD(CurrentLanguage(), GetForegroundWindow(), 4, reinterpret_cast<char*>(buf.data()),
                            static_cast<int>(buf.size())) == 0)
        return -2;
      buf.back() = 0;
      newPin = reinterpret_cast<const char*>(buf.data());
    }
    if (newPin.size() > kKbusbPinSize - 1) newPin.resize(kKbusbPinSize - 1);
    plat::SecureBytes hash;
    // Computed before the journal starts, so that a failing digest does not cost the stored
    // records.
    if (PinDigest(newPin, hash)) return s.Fail(-409);
    Journal j;
    if ((usbtoken_hasCert() == 1 && !j.ClearRecord(kCertAddress)) ||
        (usbtoken_hasKey() == 1 && !j.ClearRecord(kKeyAddress))) {
      j.Rollback();
      return s.Fail(-414);
    }
    if (!j.WriteRecord(kPinHashAddress, hash)) {
      // Brings back the records cleared above along with the old hash, so the old PIN keeps
      // working.
      j.Rollback();
      return s.Fail(-401);
    }
    // The caller's buffer gets the PIN typed in the dialog (it holds 24 bytes, as the PIN buffer).
    if (pin && !*pin) {
      // The PIN was cut to 23 characters, so the closing zero falls at index 23 at the latest.
      std::memcpy(pin, newPin.data(), newPin.size());
      pin[newPin.size()] = 0;
    }
    return 0;
  });
}
