// The memory token's records on an arbitrary token memory: the PIN hash, the
// length fields and the SEED-encrypted key and certificate records, read by
// the listing, the delete (which decodes the certificate to compare its
// subject) and the PIN change (which re-encrypts both records). The input is
// the token's 8 KiB; the PIN is "1234".
#include <NimbraCertMng_QM.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "throwaway_root.h"
#include "usb/kbusb.h"

extern "C" void FuzzKookusb_Load(const uint8_t* p, size_t n);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseThrowawayMachineRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FuzzKookusb_Load(data, size);
  int code = 0;
  auto list = std::make_unique<USBTokenCertList>();
  std::memset(list.get(), 0, sizeof *list);
  if (certmng::ZRQV_GetCertKeysFromKBUSB(list.get(), "1234", &code, nullptr) == 0) {
    if (list->nCount != 1 || list->nCertLen[0] <= 0 || list->nCertLen[0] > int(sizeof list->certDER[0]) ||
        list->nKeyLen[0] <= 0 || list->nKeyLen[0] > int(sizeof list->keyDER[0]))
      std::abort();
  }
  // The PIN buffer is wiped on every way out.
  for (size_t i = 0; i < 24; ++i)
    if (certmng::kbusb::PinBuffer()[i]) std::abort();
  certmng::ZRQV_DeleteCertKeyFromKBUSB("CN=nobody", "1234", &code, nullptr);
  ZRQV_ChangePinNumber_KBUSB(0, "1234", "5678", 1, &code, nullptr);
  return 0;
}
