// The KB bank token's PIN change and initialisation from a page, with the
// password rule of the change dialog raised to its strictest level meanwhile.
#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <cstring>

#include "session_options/passwd_level.h"

namespace {

constexpr int kKindKB = 1;
constexpr int kKindSecondBank = 2;
// The token library hands an asked-for PIN back in a buffer of this size.
constexpr size_t kPinBuffer = 24;

// The token initialisation on a wiped copy of the new PIN.
int InitializeKB(QVSession* s, const char* newPin) {
  plat::SecureString pin(newPin);
  pin.resize(std::max(pin.size(), kPinBuffer) + 1, '\0');
  return ZRQV_Initialize_KBUSB(static_cast<int>(s->hParentWnd), pin.data(), &s->nErrCode, s->szErrMsg);
}

}  // namespace

QVCS_API int QV_ChangePinNum(QVSession* session, int kind, const char* oldPin, const char* newPin, int mode,
                             int option) {
  return plat::Guarded(-1, [&] {
    if (!session || !oldPin || !newPin) return -1;
    if (kind == kKindSecondBank) return kind;
    if (mode != 0 && mode != 1) return kind;
    if (kind != kKindKB) return -1;
    qvcs::PasswdLevelBracket bracket(qvcs::kPasswdLevelStrict);
    if (mode == 1) return InitializeKB(session, newPin);
    plat::SecureString oldCopy(oldPin), newCopy(newPin);
    return ZRQV_ChangePinNumber_KBUSB(session->hParentWnd, oldCopy.c_str(), newCopy.c_str(), option, &session->nErrCode,
                                      session->szErrMsg);
  });
}

QVCS_API int QV_InitUSBToken(QVSession* session, int kind, const char* newPin, int /*ignored*/) {
  return plat::Guarded(-1, [&] {
    if (!session || !newPin) return -1;
    if (kind == kKindSecondBank) return 0;
    if (kind != kKindKB) return -1;
    qvcs::PasswdLevelBracket bracket(qvcs::kPasswdLevelStrict);
    return InitializeKB(session, newPin);
  });
}
