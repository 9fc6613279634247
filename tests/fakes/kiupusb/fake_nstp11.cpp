// The fake PKCS#11 module with its functions exported by name, as the bank's
// module exports them, and the bank's NST_ReadSerial: the token serial of the
// first slot, or the answer NIMBRA_FAKE_NST_ReadSerial when set.
#include <cstring>
#include <string>

#include "fake_p11.h"
#include "fake_script.h"

namespace {
CK_FUNCTION_LIST* L() {
  static CK_FUNCTION_LIST* list = [] {
    CK_FUNCTION_LIST* l = nullptr;
    C_GetFunctionList(&l);
    return l;
  }();
  return list;
}
}  // namespace

FAKE_EXPORT CK_RV C_Initialize(void* a) { return L()->C_Initialize(a); }
FAKE_EXPORT CK_RV C_Finalize(void* a) { return L()->C_Finalize(a); }
FAKE_EXPORT CK_RV C_GetSlotList(CK_BBOOL p, CK_SLOT_ID* s, CK_ULONG* n) { return L()->C_GetSlotList(p, s, n); }
FAKE_EXPORT CK_RV C_OpenSession(CK_SLOT_ID s, CK_FLAGS f, void* a, CK_NOTIFY n, CK_SESSION_HANDLE* h) {
  return L()->C_OpenSession(s, f, a, n, h);
}
FAKE_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE h) { return L()->C_CloseSession(h); }
FAKE_EXPORT CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE u, CK_UTF8CHAR* p, CK_ULONG n) {
  return L()->C_Login(h, u, p, n);
}
FAKE_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE h) { return L()->C_Logout(h); }

FAKE_EXPORT CK_RV NST_ReadSerial(CK_SESSION_HANDLE, char* out) {
  fake::Log("NST_ReadSerial");
  int rv = fake::Answer("NST_ReadSerial", 0);
  if (rv != 0) return static_cast<CK_RV>(rv);
  CK_TOKEN_INFO info{};
  CK_SLOT_ID slots[4];
  CK_ULONG n = 4;
  if (L()->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0 || L()->C_GetTokenInfo(slots[0], &info) != CKR_OK)
    return CKR_GENERAL_ERROR;
  std::memcpy(out, info.serialNumber, sizeof info.serialNumber);
  out[sizeof info.serialNumber] = 0;
  return CKR_OK;
}
