// Trust lists: the signed envelope opened, the body read with the bounded DER
// reader, and an encoder of the body for the lists' publisher and fixtures.
#include <tarvok/bin.h>
#include <tarvok/ctl.h>
#include <tarvok/der.h>
#include <tarvok/mem.h>

#include <plat/guard.h>

#include <cstring>
#include <new>
#include <vector>

#include "ctl/ctl_pdu.h"
#include "ctl/signed_list.h"

namespace tarvok::ctl {
namespace {

using der::Bytes;
using der::Reader;
using der::Tlv;

// Turns the result of KTO_BIN_Set into this unit's codes, 0 or KTO_CTL_ERR_MEMORY, so callers can
// chain steps on rc == 0.
int Put(KTO_BIN* out, Bytes b) {
  return KTO_BIN_Set(out, b.data(), static_cast<uint32_t>(b.size())) == 0 ? 0 : KTO_CTL_ERR_MEMORY;
}

// The decoded fields of a list body. The times start at -1, the value GeneralizedTime also gives
// for unreadable text. The entries of roots refer to the bytes handed to ReadBody, so that buffer
// has to stay alive as long as the Body is used.
struct Body {
  int version = 0;
  int64_t thisUpdate = -1, nextUpdate = -1;
  std::vector<Bytes> roots;
};

// Reads one SEQUENCE of version, thisUpdate, nextUpdate and a SEQUENCE of certificates. Bytes left
// over after the outer SEQUENCE or after the roots make it fail. On false, out may be partly
// filled and should be dropped.
bool ReadBody(Bytes b, Body& out) {
  Reader top(b);
  Tlv seq, version, thisUpdate, nextUpdate, roots;
  if (!top.Expect(der::kSequence, seq) || !top.empty()) return false;
  Reader r(seq.content);
  if (!r.Expect(der::kInteger, version) || !der::SmallInt(version.content, out.version) ||
      !r.Expect(der::kGeneralizedTime, thisUpdate) || !r.Expect(der::kGeneralizedTime, nextUpdate) ||
      !r.Expect(der::kSequence, roots) || !r.empty())
    return false;
  out.thisUpdate = lists::GeneralizedTime(thisUpdate.content);
  out.nextUpdate = lists::GeneralizedTime(nextUpdate.content);
  // One test covers two cases: GeneralizedTime gives -1 for malformed text, and a date before 1970
  // comes out negative.
  if (out.thisUpdate < 0 || out.nextUpdate < 0) return false;
  Reader rr(roots.content);
  while (!rr.empty()) {
    Tlv cert;
    if (!rr.Expect(der::kSequence, cert)) return false;
    // The whole element is kept, tag and length included, because KTO_CTL_IsCertTrusted compares
    // it with a complete DER certificate. The certificate's inside is not parsed here.
    out.roots.push_back(cert.whole);
  }
  return true;
}

// Appends the items to *out in their order. When an Add fails, the items added before it stay in
// *out, and both callers free them.
int ToList(const std::vector<Bytes>& items, KTO_BIN_LIST** out) {
  tarvok::BinListAppender end(out);
  for (Bytes b : items) {
    KTO_BIN bin{static_cast<uint32_t>(b.size()), const_cast<uint8_t*>(b.data())};
    if (end.Add(&bin) != 0) return KTO_CTL_ERR_MEMORY;
  }
  return 0;
}

}  // namespace

// Decodes an unsigned list body into a new KTO_CTL, which FreePdu releases. The struct also keeps
// the undecoded bytes in der. *out is written only on success.
int DecodePdu(Bytes b, void** out) {
  Body body;
  if (!ReadBody(b, body)) return KTO_ASN_ERR_DECODE_CODE;
  // Zeroed memory lets FreePdu run on a half-filled struct when one of the copies below fails.
  auto* ctl = static_cast<KTO_CTL*>(KTO_calloc(1, sizeof(KTO_CTL)));
  if (!ctl) return KTO_ASN_ERR_MEMORY_CODE;
  ctl->version = body.version;
  ctl->thisUpdate = body.thisUpdate;
  ctl->nextUpdate = body.nextUpdate;
  if (Put(&ctl->der, b) != 0 || ToList(body.roots, &ctl->roots) != 0) {
    FreePdu(ctl);
    return KTO_ASN_ERR_MEMORY_CODE;
  }
  *out = ctl;
  return 0;
}

// Releases the members before the struct that holds them. pdu must be a non-null KTO_CTL.
void FreePdu(void* pdu) {
  auto* ctl = static_cast<KTO_CTL*>(pdu);
  KTO_BIN_Reset(&ctl->der);
  KTO_BIN_LIST_Free(ctl->roots);
  KTO_free(ctl);
}

}  // namespace tarvok::ctl

using namespace tarvok;

// Opens the envelope, checks that the body parses, then hands out the body, the signer's
// certificate and the listed roots. The signer is returned and not judged here, and version and
// dates are left to KTO_CTL_Verify. A KTO_CTL_ERR_INPUT result leaves the outputs as they were.
KTO_API int KTO_CTL_DecodeSigned(KTO_BIN* content, KTO_BIN* signerCert, KTO_BIN_LIST** listed, const KTO_BIN* signedCtl,
                                 int, int) {
  return plat::Guarded(KTO_CTL_ERR_MEMORY, [&] {
    if (!content || !signerCert || !listed || !signedCtl || !signedCtl->data || !signedCtl->length)
      return KTO_CTL_ERR_INPUT;
    // The outputs are emptied before the first step that can fail, so a decode or signature error
    // leaves no earlier result behind.
    KTO_BIN_Reset(content);
    KTO_BIN_Reset(signerCert);
    *listed = nullptr;
    std::vector<uint8_t> body, signer;
    switch (lists::OpenSigned({signedCtl->data, signedCtl->length}, KTO_CTL_OID, body, signer)) {
      case lists::Opened::kOk: break;
      case lists::Opened::kTooLarge: return KTO_CTL_ERR_TOO_LARGE;
      case lists::Opened::kNotSigned: return KTO_CTL_ERR_DECODE;
      case lists::Opened::kBadSignature: return KTO_CTL_ERR_SIGNATURE;
      case lists::Opened::kSigner: return KTO_CTL_ERR_SIGNER;
    }
    ctl::Body parsed;
    // The body is parsed before an output is filled, so a correctly signed message with a
    // malformed body gives a decode error and empty outputs.
    if (!ctl::ReadBody(body, parsed)) return KTO_CTL_ERR_DECODE;
    int rc = ctl::Put(content, body);
    if (rc == 0) rc = ctl::Put(signerCert, signer);
    if (rc == 0) rc = ctl::ToList(parsed.roots, listed);
    // The outputs are all set or all empty: a failure in a later step also takes back what the
    // earlier ones stored.
    if (rc != 0) {
      KTO_BIN_Reset(content);
      KTO_BIN_Reset(signerCert);
      KTO_BIN_LIST_Free(*listed);
      *listed = nullptr;
    }
    return rc;
  });
}

// Both ends of the period are inclusive. With thisUpdate 100 and nextUpdate 200, now = 100 and now
// = 200 pass, 99 is not yet valid and 201 has expired. The version is tested first, so an unknown
// version is reported whatever the dates are.
KTO_API int KTO_CTL_Verify(const KTO_CTL* ctl, int64_t now) {
  if (!ctl) return KTO_CTL_ERR_INPUT;
  if (ctl->version != 1) return KTO_CTL_ERR_VERSION;
  if (now < ctl->thisUpdate) return KTO_CTL_ERR_NOT_YET;
  if (now > ctl->nextUpdate) return KTO_CTL_ERR_EXPIRED;
  return 0;
}

// Returns 1 when cert itself is in the list. No chain is built, so a certificate that a listed
// root merely issued gives 0, as do null and empty arguments.
KTO_API int KTO_CTL_IsCertTrusted(const KTO_CTL* ctl, const KTO_BIN* cert) {
  if (!ctl || !cert || !cert->length) return 0;
  for (const KTO_BIN_LIST* n = ctl->roots; n; n = n->next)
    if (n->bin && KTO_BIN_Cmp(n->bin, cert) == 0) return 1;
  return 0;
}

// Writes the unsigned body in the field order ReadBody expects, with version 1, the one
// KTO_CTL_Verify accepts. A null roots gives an empty SEQUENCE.
KTO_API int KTO_CTL_Encode(KTO_BIN* out, int64_t thisUpdate, int64_t nextUpdate, const KTO_BIN_LIST* roots) {
  return plat::Guarded(KTO_CTL_ERR_MEMORY, [&] {
    if (!out || thisUpdate < 0 || nextUpdate < 0) return KTO_CTL_ERR_INPUT;
    std::vector<uint8_t> body, list;
    const uint8_t version[] = {1};
    der::Append(body, der::kInteger, version);
    std::string a = lists::GeneralizedText(thisUpdate), b = lists::GeneralizedText(nextUpdate);
    der::Append(body, der::kGeneralizedTime, {reinterpret_cast<const uint8_t*>(a.data()), a.size()});
    der::Append(body, der::kGeneralizedTime, {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    // The roots are joined as they stand, with no wrapping, so each bin must already be one
    // complete DER SEQUENCE for ReadBody to take the list back.
    for (const KTO_BIN_LIST* n = roots; n; n = n->next)
      if (n->bin) list.insert(list.end(), n->bin->data, n->bin->data + n->bin->length);
    der::Append(body, der::kSequence, list);
    std::vector<uint8_t> whole;
    der::Append(whole, der::kSequence, body);
    return ctl::Put(out, whole);
  });
}

// The texts are string literals, so the caller must not free them. The second argument is ignored.
KTO_API const char* KTO_CTL_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_CTL_ERR_INPUT: return "Invalid input";
    case KTO_CTL_ERR_DECODE: return "Not a signed certificate trust list";
    case KTO_CTL_ERR_SIGNATURE: return "The trust list signature does not verify";
    case KTO_CTL_ERR_SIGNER: return "The trust list does not carry exactly one signer certificate";
    case KTO_CTL_ERR_NOT_YET: return "The trust list is not valid yet";
    case KTO_CTL_ERR_EXPIRED: return "The trust list has expired";
    case KTO_CTL_ERR_VERSION: return "Unsupported trust list version";
    case KTO_CTL_ERR_TOO_LARGE: return "The trust list is too large";
    case KTO_CTL_ERR_MEMORY: return "Memory allocation failed";
    default: return "Unknown error";
  }
}
