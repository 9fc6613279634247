// The front-ends' choice of text form and their certificate check.
#include "fronts/wide_name.h"

#include <OskelPKIX_QM.h>
#include <Tarvok.h>

#include "helpers/helpers.h"
#include "npki/core.h"

namespace certmng::fronts {

WideName::WideName(const char* dn, const WCHAR* wdn) {
  if (IsUnicodeSupported() != 1) return;
  if (wdn) {
    // The caller's pointer is kept without a copy, so that text must outlive this object.
    p_ = wdn;
    return;
  }
  if (!dn) return;
  owned_ = npki::ToWide(dn);
  // An empty result from a non-empty name counts as a failed conversion and leaves null; an empty
  // name gives an empty string instead.
  if (!owned_.empty() || !*dn) p_ = owned_.c_str();
}

bool WideLists() { return IsUnicodeSupported() == 1; }

bool CertIssuerRenders(const unsigned char* der, int length) {
  if (!der || length <= 0) return false;
  KTO_BIN bin{static_cast<uint32_t>(length), const_cast<unsigned char*>(der)};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &bin, KTO_PDU_CERTIFICATE) != 0 || !pdu) return false;
  char* text = nullptr;
  int rc = KTO_ExtractRDN(0, static_cast<KTO_Certificate*>(pdu)->issuer, &text);
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  const bool ok = rc == 0 && text;
  // Released on the failure path too, so the answer is worked out first.
  KTO_MemFree(text);
  return ok;
}

}  // namespace certmng::fronts
