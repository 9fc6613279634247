// The forwarders of the CSP server: random bytes and signatures with the key
// of the container the connection last listed, and the listing of the
// provider's certificate whose private key is present.
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/text.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge_internal.h"
#include "neighbours.h"

namespace qvuac {
namespace {

// The width in bytes of one signCertDER or signContainer row, which FillEntry clears whole; it
// must not exceed the rows in CSPDNList. A certificate may fill all 4096 bytes, but a container
// name stops at 4095 so that a zero always follows it.
constexpr size_t kCertField = 4096;
constexpr LONG kMaxNames = 65536;

// The bytes of a VT_ARRAY|VT_UI1 VARIANT (by its element count); empty otherwise.
std::vector<uint8_t> ArrayBytes(const VARIANT& v) {
  // Anything but a one-dimensional array of single bytes counts as empty. Callers go by the size
  // of this result and do not use the length the server reports beside it.
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray || v.parray->cDims != 1 || v.parray->cbElements != 1) return {};
  auto* p = static_cast<const uint8_t*>(v.parray->pvData);
  return std::vector<uint8_t>(p, p + v.parray->rgsabound[0].cElements);
}

// A VARIANT holding a copy of the bytes, cleared with the object.
class ByteArray {
 public:
  // A failed allocation leaves the VARIANT empty, which ok() reports. Zero bytes still make a
  // valid empty array, and the copy is then skipped because p may be null.
  ByteArray(const uint8_t* p, size_t n) {
    VariantInit(&v_);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, ULONG(n));
    if (!sa) return;
    if (n) std::memcpy(sa->pvData, p, n);
    v_.vt = VT_ARRAY | VT_UI1;
    v_.parray = sa;
  }
  ~ByteArray() { VariantClear(&v_); }
  // A copy would hold the same array, and both destructors would free it.
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;
  bool ok() const { return v_.vt != VT_EMPTY; }
  // Hands out the structure only; the array still belongs to this object, which must outlive the
  // call it is passed to and whose receiver must not clear it.
  VARIANT get() const { return v_; }

 private:
  VARIANT v_;
};

// An out VARIANT cleared with the object.
struct OutVariant {
  // Starts out empty, so clearing it is valid even when the server call fails before filling it.
  VARIANT v;
  OutVariant() { VariantInit(&v); }
  ~OutVariant() { VariantClear(&v); }
};


// Two lowercase digits for each byte, high half first and leading zeros kept: bytes 0A F3 give
// "0af3".
std::string Hex(const KTO_BIN& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < b.length; ++i) {
    s += d[b.data[i] >> 4];
    s += d[b.data[i] & 15];
  }
  return s;
}

// Fills entry 0 of the list from a signing certificate; false when it does not decode.
bool FillEntry(CSPDNList* list, const std::vector<uint8_t>& cert, const std::string& container,
               const KTO_CERT_INFO& info) {
  KTO_BIN bin{uint32_t(cert.size()), const_cast<uint8_t*>(cert.data())};
  void* pdu = nullptr;
  // The same PDU number must go to KTO_ASN_FreePDU below.
  if (KTO_ASN_DecodePDU(&pdu, &bin, 177) != 0 || !pdu) return false;
  auto* c = static_cast<KTO_Certificate*>(pdu);
  char* subject = nullptr;
  char* issuer = nullptr;
  bool ok = KTO_ExtractRDN(0, c->subject, &subject) == 0 && KTO_ExtractRDN(0, c->issuer, &issuer) == 0;
  // The serial is turned into text before the PDU is freed, since c points into it.
  std::string serial = ok ? Hex(c->serialNumber) : std::string();
  KTO_ASN_FreePDU(pdu, 177);
  // The list is written only once both names are extracted, so a failure leaves the entry and
  // nCount as they were.
  if (ok) {
    plat::FillField(list->szSubjectDN[0], subject, plat::Overflow::Cut, plat::Tail::Zero);
    plat::FillField(list->szIssuerDN[0], issuer, plat::Overflow::Cut, plat::Tail::Zero);
    std::memset(list->signCertDER[0], 0, kCertField);
    // This copy and the container's below have no bound of their own: the caller must already have
    // checked both sizes against kCertField.
    std::memcpy(list->signCertDER[0], cert.data(), cert.size());
    list->nSignCertLen[0] = int32_t(cert.size());
    std::memset(list->signContainer[0], 0, kCertField);
    std::memcpy(list->signContainer[0], container.data(), container.size());
    list->nSignContainerLen[0] = int32_t(container.size());
    list->hSignKey[0] = 0;
    list->hSignProv[0] = 0;
    // Keeps the text before the first space, or all of it when there is none.
    std::string_view expire(info.notAfter);
    plat::FillField(list->szExpireDate[0], expire.substr(0, expire.find(' ')), plat::Overflow::Cut, plat::Tail::Zero);
    plat::FillField(list->szPolicy[0], info.policyOID, plat::Overflow::Cut, plat::Tail::Zero);
    plat::FillField(list->szSerial[0], serial, plat::Overflow::Cut, plat::Tail::Zero);
    list->nCount = 1;
  }
  KTO_free(subject);
  KTO_free(issuer);
  return ok;
}

}  // namespace
}  // namespace qvuac

using namespace qvuac;

// On success the caller owns the buffer, which comes from KTO_malloc, and outLength is the size of
// the array the server returned. On failure neither output is touched.
QVUAC_API int CSP_GetRandomNum4Vista(int, unsigned char** out, int* outLength) {
  ICSPSvr* svr = CspServer();
  if (!svr || !out || !outLength) return -1;
  return plat::Guarded<int>(-1, [&]() -> int {
    OutVariant data;
    LONG length = 0, ok = 0;
    if (FAILED(svr->CSP_GetRandomNum(&data.v, &length, &ok)) || ok == 0) return -1;
    auto bytes = ArrayBytes(data.v);
    // The extra byte keeps a zero after the data and the request above zero when nothing came
    // back: 16 bytes take 17, and outLength says 16.
    auto* buf = static_cast<unsigned char*>(KTO_malloc(bytes.size() + 1));
    if (!buf) return -1;
    std::memset(buf, 0, bytes.size() + 1);
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    *out = buf;
    *outLength = int(bytes.size());
    return 0;
  });
}

// The signature is set only on success, with a buffer the caller then owns; a pointer it held
// before is overwritten, not freed.
QVUAC_API int CSP_HashNSign4Vista(int algorithm, KTO_BIN* signature, const KTO_BIN* data) {
  ICSPSvr* svr = CspServer();
  if (!svr || !signature) return -1;
  return plat::Guarded<int>(-1, [&]() -> int {
    // Pointer and length are chosen by the same test, so a null pointer never goes with a nonzero
    // length; missing data is sent as an empty array.
    ByteArray in(data && data->data ? data->data : nullptr, data && data->data ? data->length : 0);
    if (!in.ok()) return -1;
    OutVariant sig;
    LONG length = 0, result = 0;
    if (FAILED(svr->CSP_HashNSign(algorithm, &sig.v, &length, in.get(), &result)) || result == 0) return -1;
    auto bytes = ArrayBytes(sig.v);
    if (bytes.empty()) return -1;
    auto* buf = static_cast<unsigned char*>(KTO_calloc(bytes.size(), 1));
    if (!buf) return -1;
    std::memcpy(buf, bytes.data(), bytes.size());
    signature->data = buf;
    signature->length = uint32_t(bytes.size());
    return 0;
  });
}

// Only a missing connection answers -1. Every other outcome, failures included, answers 0, so the
// caller must look at the list, which the early returns leave unchanged.
QVUAC_API int ZRQV_GetAcceptableCertPriKeyHandlesFromCSP4Vista(const char* provider, int mode, CANameNode* caList,
                                                               const char* issuerText, CSPDNList** list, int*, char*) {
  ICSPSvr* svr = CspServer();
  if (!svr) return -1;
  return plat::Guarded<int>(0, [&]() -> int {
    if (!provider || !list || !*list) return 0;
    Bstr prov(provider);
    LONG opened = 0;
    // The later calls name no container and rely on what this connection has open and last read,
    // so their order must stay.
    if (FAILED(svr->OpenContainer(prov.get(), nullptr, 0, &opened)) || opened == 0) return 0;
    // Every name that comes back replaces the one held: the last one is used.
    std::string container;
    LONG more = 0;
    // A server that never says "no more" does not hold the caller forever.
    for (LONG first = 1, round = 0; round < kMaxNames; first = 0, ++round) {
      OutVariant name;
      LONG length = 0;
      // A failed call and a cleared more both end the loop, and whatever that last call returned
      // is not used.
      if (FAILED(svr->ReadData(1, &name.v, &length, first, &more)) || more == 0) break;
      auto bytes = ArrayBytes(name.v);
      container.assign(bytes.begin(), bytes.end());
      // Cuts the name at its first zero byte: 'A', 'B', 0, 0 becomes "AB".
      container.resize(std::strlen(container.c_str()));
    }
    LONG found = 0;
    if (FAILED(svr->FindPrivateKey(&found)) || found == 0) return 0;
    OutVariant certV;
    LONG certLength = 0;
    if (FAILED(svr->GetCertificate(&certV.v, &certLength, &found)) || found == 0) return 0;
    auto cert = ArrayBytes(certV.v);
    // A certificate longer than its field is left out, never cut.
    if (cert.empty() || cert.size() > kCertField || container.size() >= kCertField) return 0;
    // The caller's own filter runs before the list is changed.
    if (neighbours::IsAcceptableCert(mode, caList, issuerText, cert.data(), int(cert.size())) == 0) return 0;
    KTO_CERT_INFO info;
    if (KTO_ExtractCertInfo(0, nullptr, cert.data(), int(cert.size()), 1, &info) != 0) return 0;
    std::string_view usage(info.keyUsage);
    // A usage with digitalSignature fills entry 0. One with keyEncipherment alone leaves the list
    // as it is, and one with neither sets the count to zero.
    if (usage.find("digitalSignature") != std::string_view::npos) {
      CSPDNList* l = *list;
      FillEntry(l, cert, container, info);
    } else if (usage.find("keyEncipherment") == std::string_view::npos) {
      (*list)->nCount = 0;
    }
    return 0;
  });
}
