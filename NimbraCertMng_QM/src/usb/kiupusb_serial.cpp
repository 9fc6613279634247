// Serial number and PIN reset of the bank token's PKCS#11 route: the module's
// own serial function, else the SecureKey libraries of the same folder.
#include <plat/late_call.h>
#include <plat/module.h>
#include <plat/secure.h>
#include <plat/text.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "binding/binding.h"
#include "usb/kiupusb.h"
#include "usb/kiupusb_module.h"

namespace certmng {
namespace {

// A library of the KIUPUSB folder for one call, freed with this object.
class Library {
 public:
  explicit Library(const char* file) : mod_(p11mod::LoadFromKiupFolder(file)) {}
  ~Library() {
    if (mod_) FreeLibrary(mod_);
  }
  // A copy would free the same module twice.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  explicit operator bool() const { return mod_ != 0; }
  template <class Fn>
  Fn* Get(const char* name) const {
    // The returned pointer is valid only while this Library object lives.
    return plat::ExportOf<Fn>(mod_, name);
  }

 private:
  HMODULE mod_;
};

}  // namespace

// Tries the token module's own export first. Once that export exists its result is final: an error
// is reported and the other libraries are not tried.
int KIUPUSB_ReadSerial(KIUPUSBToken* token, char* serial, int size, int* code, char* text) {
  if (!serial || size <= 0) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, code, text);
    return -1;
  }
  using NstReadSerial = CK_RV(CK_SESSION_HANDLE, char*);
  if (token && token->hModule) {
    if (auto fn = plat::ExportOf<NstReadSerial>(token->hModule, "NST_ReadSerial")) {
      // The module writes without a size: its own room, then the caller's size.
      char buf[256] = {0};
      CK_RV rv = fn(token->hSession, buf);
      if (rv != CKR_OK) {
        KIUPUSB_SetPKCS11Error(rv, 0, code, text);
        return -1;
      }
      // Forces an end to the text within buf, whatever the module wrote there.
      buf[sizeof buf - 1] = 0;
      plat::FillField(std::span(serial, static_cast<size_t>(size)), plat::FieldText(buf, sizeof buf));
      return 0;
    }
  }
  Library key("SecureKey.dll"), keyEx("SecureKeyEx.dll");
  if (!key || !keyEx) {
    KIUPUSB_SetPKCS11Error(CKR_FUNCTION_NOT_SUPPORTED, 0, code, text);
    return -1;
  }
  auto open = key.Get<int(void**, int, int)>("SECUREKey_Open");
  auto close = key.Get<int(void**, int)>("SECUREKey_Close");
  auto getSn = keyEx.Get<int(void**, uint32_t*)>("SECUREKey_GetSNEx");
  void* handle = nullptr;
  if (open) {
    // Success is exactly 1 here, unlike CKR_OK, which is 0; any other result is passed on as the
    // error code.
    int rv = open(&handle, 0, 1);
    if (rv != 1) {
      KIUPUSB_SetPKCS11Error(static_cast<unsigned long>(rv), 0, code, text);
      return -1;
    }
  }
  // Starts at 0 so that a missing export or a call that writes nothing is recognised below as no
  // serial number.
  uint32_t number = 0;
  if (getSn) getSn(&handle, &number);
  // Closes before number is checked, so the handle is given back on both outcomes.
  if (close) close(&handle, 1);
  if (number == 0) return -1;
  // The largest value, 4294967295, takes 10 digits and a NUL, so 16 bytes suffice.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", number);
  plat::FillField(std::span(serial, static_cast<size_t>(size)), plat::FieldText(buf, sizeof buf));
  return 0;
}

int KIUPUSB_UnlockToken(const char* newPin) {
  if (!newPin) return -1;
  Library keyEx("SecureKeyEx.dll");
  if (!keyEx) return -1;
  auto unlock = keyEx.Get<int()>("D_UnlockToken");
  auto initPin = keyEx.Get<int(const char*)>("D_InitPIN");
  // Both exports must be present before either is called, so the token is not unlocked when no PIN
  // could be set afterwards.
  if (!unlock || !initPin) return -1;
  // These functions signal success with a nonzero value, and the PIN is set only after the unlock
  // succeeded.
  return unlock() != 0 && initPin(newPin) != 0 ? 0 : -1;
}

// Tries C_InitPIN on the token's session, then falls back to the SecureKey library. newPin must be
// NUL-terminated, and code and text are left untouched.
int KIUPUSB_ResetPIN(KIUPUSBToken* token, const char* newPin, int*, char*) {
  if (!token || !newPin) return -1;
  CK_RV rv = p11mod::InitPIN(token->hSession, newPin, std::strlen(newPin));
  // Runs whatever InitPIN returned, and before the fallback. Finalizing ends the module's
  // sessions, so token->hSession is no longer usable after this call.
  p11mod::Finalize();
  if (rv == CKR_OK) return 0;
  return KIUPUSB_UnlockToken(newPin);
}

}  // namespace certmng
