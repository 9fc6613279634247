// The USB-token front-ends: the caller's location chooses the memory token
// (6), the bank token (7), or the memory token first and then the bank token
// through its PKCS#11 module or its wrapper (any other value).
#include <OskelPKIX_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/mem.h>

#include <cstring>
#include <memory>

#include "binding/binding.h"
#include "usb/kbusb.h"
#include "usb/kiupusb.h"
#include "usb/usb_text.h"

namespace certmng {
namespace {

constexpr int kLocationKB = 6;
constexpr int kLocationZIVI = 7;
constexpr int kGivePinBack = 0x40;
constexpr size_t kPinBack = 128;

// Returns -1 whatever happens, so a front-end can hand its result straight back. The callers use
// it when the chosen location has no token behind it.
int NoToken(int* code, char* text) {
  qvCertMng_SetErrCodeMsg(CERTMNG_ERR_NO_USB_TOKEN, nullptr, code, text);
  return -1;
}

// A token record for one call, its PIN wiped on the way out.
struct Token {
  plat::SecretRecord<KIUPUSBToken> t;
  // Copies at most one byte less than the field, so the last byte of szPIN is not written here. A
  // null or empty pin copies nothing and leaves the opening to obtain one. The record itself may
  // be missing, so users of Token test t before they use it.
  explicit Token(const char* pin) {
    if (t && pin && *pin) std::memcpy(t->szPIN, pin, strnlen(pin, sizeof t->szPIN - 1));
  }
};

// The kind decides two things: the mode in which the bank token is opened, and what a cancelled
// PIN dialog returns.
enum class Kind { kList, kWrite, kDelete, kSerial };

// What an opening that failed gives: a cancelled dialog ends a listing or a
// serial read with 0 and nothing done; a write or delete reports it.
int OpenFailed(int rc, Kind kind, int* code, char* text) {
  // -2 is the cancelled dialog. Any other failure gives -1, and code and text are left here as
  // they were.
  if (rc != -2) return -1;
  if (kind == Kind::kList || kind == Kind::kSerial) return 0;
  qvCertMng_SetErrCodeMsg(CERTMNG_ERR_PIN_CANCELLED, nullptr, code, text);
  // The memory token answers a cancelled dialog with the same two values, -1 for a write and -2
  // for a delete, so a caller need not know which token was in use.
  return kind == Kind::kWrite ? -1 : -2;
}

// The bank token's part of a call: open, op(token), close.
template <class P11, class Mager>
int BankToken(Kind kind, const char* pin, int* code, char* text, P11 p11, Mager mager) {
  Token token(pin);
  if (!token.t) return -1;
  // A serial read opens in mode 2, the other kinds in mode 1. The serial read is also the one kind
  // that passes 1 as the next argument of KIUPUSB_OpenToken.
  int mode = kind == Kind::kSerial ? 2 : 1;
  if (ZRQV_IsKIUPUSBAvailable() == 1) {
    int rc = KIUPUSB_OpenToken(token.t.get(), mode, kind == Kind::kSerial ? 1 : 0, code, text);
    // This path leaves without KIUPUSB_CloseToken, because -3 means that no session was opened.
    if (rc == -3 && kind == Kind::kSerial) return p11(token.t.get());  // no session: the serial libraries still answer
    if (rc != 0) return OpenFailed(rc, kind, code, text);
    // The result is kept until the token is closed, so a failed operation closes the session as a
    // successful one does.
    int r = p11(token.t.get());
    KIUPUSB_CloseToken(token.t.get());
    return r;
  }
  if (ZRQV_IsKIUPUSBAvailable_Mager() == 1) {
    int rc = KIUPUSB_MagerOpen(token.t.get(), mode, code, text);
    if (rc != 0) return OpenFailed(rc, kind, code, text);
    int r = mager(token.t.get());
    KIUPUSB_MagerClose(token.t.get());
    return r;
  }
  return NoToken(code, text);
}

// The listings hand the PIN of the log-in back when asked and none was given.
int GivePinBack(int r, const KIUPUSBToken* t, int options, char* pin) {
  // All conditions must hold: the listing succeeded, the caller's buffer exists and is empty, the
  // option bit is set, and the record holds a PIN. For example, options 0x41 has the bit (0x41 &
  // 0x40 = 0x40), while 0x01 does not. As an empty pin is not copied into the record, a PIN found
  // there was put in by a later step.
  if (r == 0 && pin && !*pin && (options & kGivePinBack) && t->szPIN[0]) {
    // The buffer is taken to be 129 bytes long, 128 characters and the closing zero, so a caller
    // that sets the option must provide that much.
    plat::FillField({pin, kPinBack + 1}, plat::FieldText(t->szPIN, sizeof t->szPIN - 1));
  }
  return r;
}

// The one-line wait window, destroyed on every way out.
InfoWindow WaitWindow() {
  char msg[usb::kTextSize] = "";
  usb::LoadText(10088, nullptr, msg);
  return qvCertMng_Show_Info(CurrentLanguage(), GetForegroundWindow(), msg);
}

}  // namespace
}  // namespace certmng

using namespace certmng;

CERTMNG_API int ZRQV_GetCertKeysFromUSBToken(USBTokenCertList* list, int options, char* pin, int location,
                                                        int* code, char* text) {
  return plat::Guarded(-1, [&] {
    // The choice is the same in the five front-ends that take a location. 7 skips the memory
    // token. 6 takes it, or reports no token at the next line. Another value, say 0, takes it when
    // it is present and otherwise goes on to the bank token. The availability check closes the
    // token again, so the operation opens it anew. The options do not reach the memory token,
    // which therefore hands no PIN back through pin.
    if (location != kLocationZIVI && ZRQV_IsKBUSBAvailable() == 1) return ZRQV_GetCertKeysFromKBUSB(list, pin, code, text);
    if (location == kLocationKB) return NoToken(code, text);
    return BankToken(
        Kind::kList, pin, code, text,
        [&](KIUPUSBToken* t) { return GivePinBack(KIUPUSB_ReadCertKeys(t, list, code, text), t, options, pin); },
        [&](KIUPUSBToken* t) { return GivePinBack(KIUPUSB_MagerReadCertKeys(t, list, code, text), t, options, pin); });
  });
}

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromUSBToken(int filterMode, CANameNode* caList,
                                                                  const char* caText, USBTokenCertList* list,
                                                                  int options, char* pin, int location, int* code,
                                                                  char* text) {
  return plat::Guarded(-1, [&] {
    // Declared before the work starts, so that the window stays up until the listing has returned.
    // It is shown when the caller gave a PIN; without one, a PIN dialog may have to come up
    // instead.
    InfoWindow wait;
    if (pin && *pin) wait = WaitWindow();
    if (location != kLocationZIVI && ZRQV_IsKBUSBAvailable() == 1)
      return ZRQV_GetAcceptableCertKeysFromKBUSB(filterMode, caList, caText, list, pin, code, text);
    if (location == kLocationKB) return NoToken(code, text);
    return BankToken(
        Kind::kList, pin, code, text,
        [&](KIUPUSBToken* t) {
          return GivePinBack(KIUPUSB_ReadAcceptableCertKeys(t, filterMode, caList, caText, list, code, text), t,
                             options, pin);
        },
        [&](KIUPUSBToken* t) {
          return GivePinBack(KIUPUSB_MagerReadAcceptableCertKeys(t, filterMode, caList, caText, list, code, text), t,
                             options, pin);
        });
  });
}

CERTMNG_API int ZRQV_PutCertKeyToUSBToken(const unsigned char* cert, int certLen, const unsigned char* key,
                                                     int keyLen, const unsigned char* kmCert, int kmCertLen,
                                                     const unsigned char* kmKey, int kmKeyLen, int overwrite,
                                                     const char* pin, int location, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    // The memory token takes one certificate and one key. The kmCert and kmKey pair is passed as
    // null here, and reaches storage on the bank token routes alone.
    if (location != kLocationZIVI && ZRQV_IsKBUSBAvailable() == 1)
      return ZRQV_PutCertKeyToKBUSB(cert, certLen, key, keyLen, nullptr, 0, nullptr, 0, overwrite, pin, code, text);
    if (location == kLocationKB) return NoToken(code, text);
    return BankToken(
        Kind::kWrite, pin, code, text,
        [&](KIUPUSBToken* t) {
          return KIUPUSB_PutCertKey(t, cert, certLen, key, keyLen, kmCert, kmCertLen, kmKey, kmKeyLen, overwrite,
                                    code, text);
        },
        [&](KIUPUSBToken* t) {
          return KIUPUSB_MagerPutCertKey(t, cert, certLen, key, keyLen, kmCert, kmCertLen, kmKey, kmKeyLen,
                                         overwrite, code, text);
        });
  });
}

CERTMNG_API int ZRQV_DeleteCertKeyFromUSBToken(const char* subjectDN, const char* pin, int location,
                                                          int* code, char* text) {
  return plat::Guarded(-1, [&] {
    // The memory token compares the whole subject without regard to case before it deletes
    // anything, and its -2 for a cancelled dialog is passed on unchanged.
    if (location != kLocationZIVI && ZRQV_IsKBUSBAvailable() == 1)
      return ZRQV_DeleteCertKeyFromKBUSB(subjectDN, pin, code, text);
    if (location == kLocationKB) return NoToken(code, text);
    return BankToken(
        Kind::kDelete, pin, code, text,
        [&](KIUPUSBToken* t) { return KIUPUSB_DeleteCertKey(t, subjectDN, code, text); },
        [&](KIUPUSBToken* t) { return KIUPUSB_MagerDeleteCertKey(t, subjectDN, code, text); });
  });
}

CERTMNG_API int ZRQV_ReadSerialFromUSBToken(char* serial, int size, int location, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (location != kLocationZIVI && ZRQV_IsKBUSBAvailable() == 1)
      return ZRQV_ReadSerialFromKBUSB(serial, size, code, text);
    if (location == kLocationKB) return NoToken(code, text);
    // No PIN is involved: the token record starts empty, and the serial kind turns a cancelled
    // opening into 0. The caller then finds serial as it was before the call.
    return BankToken(
        Kind::kSerial, nullptr, code, text,
        [&](KIUPUSBToken* t) { return KIUPUSB_ReadSerial(t, serial, size, code, text); },
        [&](KIUPUSBToken* t) { return KIUPUSB_MagerReadSerial(t, serial, size, code, text); });
  });
}

CERTMNG_API int ZRQV_ResetUSBTokenZIVI(const char* newPin, int, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    // Refused before a token is opened, as both the reset and the unlocking need a new PIN.
    if (!newPin || !*newPin) {
      qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, code, text);
      return -1;
    }
    Token token(nullptr);
    if (!token.t) return -1;
    if (ZRQV_IsKIUPUSBAvailable() == 1) {
      int rc = KIUPUSB_OpenToken(token.t.get(), 2, 0, code, text);
      // A cancelled dialog counts as 0 here, so 0 does not prove that the PIN was changed. The
      // same holds for -2 from the reset itself, further down.
      if (rc == -2) return 0;
      // When the token cannot be opened, unlocking it with the new PIN is the second way to the
      // same end. No session exists at this point, so there is nothing to close. The wrapper route
      // below has no such second way and gives -1.
      if (rc != 0) return KIUPUSB_UnlockToken(newPin) == 0 ? 0 : -1;
      int r = KIUPUSB_ResetPIN(token.t.get(), newPin, code, text);
      KIUPUSB_CloseToken(token.t.get());
      return r == 0 || r == -2 ? 0 : -1;
    }
    if (ZRQV_IsKIUPUSBAvailable_Mager() != 1) return NoToken(code, text);
    int rc = KIUPUSB_MagerOpen(token.t.get(), 2, code, text);
    if (rc == -2) return 0;
    if (rc != 0) return -1;
    int r = KIUPUSB_MagerReset(token.t.get(), newPin, code, text);
    KIUPUSB_MagerClose(token.t.get());
    return r == 0 || r == -2 ? 0 : -1;
  });
}

CERTMNG_API int ZRQV_ResetUSBTokenKB(int first, char* newPin, int, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    // ZRQV_Initialize_KBUSB would accept null and show its dialog, but the PIN typed there could
    // not be returned to the caller.
    if (!newPin) return -1;
    // The code goes to a local first, so that -412 can be recognised and replaced before the
    // caller sees it. The caller's code is written on failure alone: 0 and the cancelled -2 return
    // without touching it.
    int own = 0;
    int r = ZRQV_Initialize_KBUSB(first, newPin, &own, text);
    if (r != -1) return r;
    // A missing driver means no memory token here, as for every other token kind.
    if (own == -412) return NoToken(code, text);
    if (code) *code = own;
    return -1;
  });
}

CERTMNG_API int ZRQV_ReadSerialFromRainbow2032(const char* modulePath, unsigned char** serial,
                                                          int* length, int, int) {
  return plat::Guarded(-1, [&] {
    auto ctx = std::make_unique<KTO_PKCS11_CTX>();
    std::memset(ctx.get(), 0, sizeof *ctx);
    // A path that does not fit would name another file.
    if (!modulePath || !plat::FillField(ctx->szName, modulePath, plat::Overflow::Refuse)) return -1;
    return KTO_PKCS11_GetSerial(ctx.get(), serial, length);
  });
}

CERTMNG_API int ZRQV_ReadSerialFromTarvokHSM(unsigned char** serial, int* length) {
  return plat::Guarded(-1, [&] {
    // Sixteen characters are announced in length and 17 zeroed bytes allocated, which leaves a
    // closing zero. The buffer stays in *serial when the read fails, so the caller has it to
    // release in both cases.
    if (!serial || !length) return -1;
    *length = 16;
    *serial = static_cast<unsigned char*>(KTO_calloc(1, 17));
    if (!*serial) return -1;
    return ZRSC_ReadSerialFromTarvokHSM(reinterpret_cast<char**>(serial));
  });
}
