// Owners of the certificate lists the stores make, for the stores' tests.
#pragma once
#include <NimbraCertMng_QM.h>

struct HardFree {
  void operator()(HardCertDNList* l) const { ZRQV_FreeHardCertDNList(l); }
};
struct FileFree {
  void operator()(FileCertList* l) const { ZRQV_FreeFileCertList(l); }
};
