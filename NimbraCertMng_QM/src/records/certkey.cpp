// The certificate-and-key record and the CSP list: allocated here, wiped and
// freed here.
#include <NimbraCertMng_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/bin.h>

#include <cstring>

#include "alloc.h"

namespace certmng {
namespace {

struct Buffer {
  unsigned char* CertKeyDerData::*ptr;
  size_t size;
};
constexpr Buffer kBuffers[] = {
    {&CertKeyDerData::pCert, 4096},          {&CertKeyDerData::pKey, 2048},
    {&CertKeyDerData::pKmCert, 4096},        {&CertKeyDerData::pKmKey, 2048},
    {&CertKeyDerData::pSignContainer, 1024}, {&CertKeyDerData::pKmContainer, 1024},
    {&CertKeyDerData::pCaPubs, 8192},        {&CertKeyDerData::pRandom, 40},
    {&CertKeyDerData::pSignKeyId, 1024},     {&CertKeyDerData::pKmKeyId, 1024},
};
KTO_BIN* CertKeyDerData::*const kRelays[] = {&CertKeyDerData::pRelayResult1, &CertKeyDerData::pRelayRandom,
                                             &CertKeyDerData::pRelaySig};

// Every buffer is wiped whole before it is freed: keys, but also the relay's
// random value and signature, and whatever a filler left past a length.
void WipeAndFree(CertKeyDerData* d) {
  for (auto relay : kRelays) {
    KTO_BIN* b = d->*relay;
    if (!b) continue;
    if (b->data) {
      plat::Wipe(b->data, b->length);
      certmng::Release(b->data);
    }
    certmng::Release(b);
    d->*relay = nullptr;
  }
  d->nOrigin = 0;
  for (const Buffer& b : kBuffers) {
    if (!(d->*b.ptr)) continue;
    plat::Wipe(d->*b.ptr, b.size);
    certmng::Release(d->*b.ptr);
    d->*b.ptr = nullptr;
  }
  plat::Wipe(d, sizeof *d);
  certmng::Release(d);
}

}  // namespace
}  // namespace certmng

using namespace certmng;

CERTMNG_API int ZRQV_InitCertKeyDerData(CertKeyDerData** out) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    *out = nullptr;
    auto* d = static_cast<CertKeyDerData*>(Alloc(sizeof(CertKeyDerData)));
    if (!d) return -1;
    std::memset(d, 0, sizeof *d);
    d->nHardCertType = 1;
    bool ok = true;
    for (const Buffer& b : kBuffers) {
      d->*b.ptr = static_cast<unsigned char*>(Alloc(b.size));
      if (!(d->*b.ptr)) {
        ok = false;
        break;
      }
      std::memset(d->*b.ptr, 0, b.size);
    }
    for (auto relay : kRelays) {
      if (!ok) break;
      d->*relay = static_cast<KTO_BIN*>(Alloc(sizeof(KTO_BIN)));
      if (!(d->*relay)) ok = false;
      else std::memset(d->*relay, 0, sizeof(KTO_BIN));
    }
    if (!ok) {
      WipeAndFree(d);
      return -1;
    }
    *out = d;
    return 0;
  });
}

// The relay's value blocks come from the C allocator (the relay library
// allocates them so), which is the one Release uses.
CERTMNG_API int ZRQV_FreeCertKeyDerData(CertKeyDerData* data) {
  if (data) WipeAndFree(data);
  return 0;
}

CERTMNG_API int ZRQV_InitCSPDNList(CSPDNList** out) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    auto* l = static_cast<CSPDNList*>(Alloc(sizeof(CSPDNList)));
    *out = l;
    if (!l) return -1;
    std::memset(l, 0, sizeof *l);
    return 0;
  });
}

CERTMNG_API int ZRQV_FreeCSPDNList(CSPDNList* list) {
  if (!list) return 0;
  if (list->nCount != 0) plat::Wipe(list, sizeof *list);
  certmng::Release(list);
  return 0;
}
