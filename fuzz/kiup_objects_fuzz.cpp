// The bank token's objects as its PKCS#11 module hands them over: this program
// is the module (it exports the search and attribute calls), answering from
// the fuzzer's bytes, and the token's listing reads every object in its two
// rounds, sorts them into their roles and fills a list entry from them.
//
// Script: the search's result byte and object count; then, for each
// attribute call, a result byte and per attribute a 2-byte big-endian length
// (0xFFFF: unavailable) followed, when the caller gave room for it, by that
// many bytes.
#include <NimbraCertMng_QM.h>
#include <plat/bytes.h>
#include <plat/module.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "throwaway_root.h"
#include "usb/kiupusb.h"
#include "usb/kiupusb_module.h"

namespace {
plat::ByteReader g_in;

uint8_t Byte() {
  uint8_t b = 0;
  g_in.U8(b);
  return b;
}

CK_RV Result(uint8_t b) {
  static const CK_RV kResults[] = {CKR_OK, CKR_OK, CKR_OK, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
                                   CKR_BUFFER_TOO_SMALL, CKR_GENERAL_ERROR, CKR_DEVICE_REMOVED};
  return kResults[b % std::size(kResults)];
}
}  // namespace

#define MODULE_API extern "C" __attribute__((visibility("default")))

MODULE_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) { return Result(Byte()); }
MODULE_API CK_RV C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* found) {
  // A module may report more objects than it was given room for; it writes only the room.
  CK_ULONG n = Byte() % 8;
  for (CK_ULONG i = 0; i < n && i < max; ++i) out[i] = 100 + i;
  *found = n;
  return CKR_OK;
}
MODULE_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }
MODULE_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* t, CK_ULONG count) {
  CK_RV rv = Result(Byte());
  for (CK_ULONG i = 0; i < count; ++i) {
    uint16_t n = 0;
    g_in.U16BE(n);
    if (n == 0xFFFF) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      continue;
    }
    if (t[i].pValue && n <= t[i].ulValueLen) {
      plat::ByteView bytes;
      if (g_in.Bytes(n, bytes)) std::memcpy(t[i].pValue, bytes.data(), n);
    }
    t[i].ulValueLen = n;
  }
  return rv;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseThrowawayMachineRoot();
  certmng::p11mod::Bind(GetModuleHandleA(nullptr));
  if (!certmng::p11mod::Entry("C_GetAttributeValue")) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_in = plat::ByteReader(data, size);
  certmng::KIUPUSBToken token{};
  token.hSession = 1;
  auto list = std::make_unique<USBTokenCertList>();
  std::memset(list.get(), 0, sizeof *list);
  int code = 0;
  if (certmng::KIUPUSB_ReadCertKeys(&token, list.get(), &code, nullptr) == 0 && list->nCount > 1) std::abort();
  return 0;
}
