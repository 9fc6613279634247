// One certificate as a hard-disk list item.
#include "stores/hard_item.h"

#include <OskelPKIX_QM.h>
#include <Tarvok.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <plat/text.h>

#include "binding/binding.h"
#include "drives/fillers.h"
#include "helpers/views.h"
#include "npki/core.h"
#include "npki/listing.h"

namespace certmng {

bool AddCertItem(HardCertDNList* list, const unsigned char* der, int len, int storeType) {
  if (!list || list->nCount >= list->nMaxCount) return false;
  auto info = std::make_unique<KTO_CERT_INFO>();
  std::memset(info.get(), 0, sizeof *info);
  const bool described = KTO_ExtractCertInfo(0, nullptr, der, len, 1, info.get()) == 0;
  std::string subject, issuer;
  // The record's names are the Name renderer's own texts; only a name the
  // record had to cut is rendered again, so a listing decodes once.
  auto whole = [](const char* field, size_t width) { return std::strlen(field) + 1 < width; };
  if (described && whole(info->subjectDN, sizeof info->subjectDN) && whole(info->issuerDN, sizeof info->issuerDN)) {
    subject = info->subjectDN;
    issuer = info->issuerDN;
  } else if (!CertNames(der, len, &subject, &issuer)) {
    return false;
  }
  const int i = list->nCount;
  std::string_view firstPart = PartBefore(info->subjectDN, ',');
  plat::FillField({list->ppCNArr[i], 1024}, firstPart.size() >= 3 ? firstPart.substr(3) : std::string_view());
  plat::FillField({list->ppExpireDateArr[i], 1024}, PartBefore(info->notAfter, ' '));
  plat::FillField({list->ppPolicyArr[i], 1024}, info->policyOID);
  plat::FillField({list->ppSerialArr[i], 128}, info->serial);
  plat::FillField({list->ppDNArr[i], 1024}, subject);
  plat::FillField({list->ppIssuerDNArr[i], 1024}, issuer);
  list->ppDNArrW[i][0] = 0;
  list->ppIssuerDNArrW[i][0] = 0;
  list->pHardCertType[i] = storeType;
  ++list->nCount;
  return true;
}

}  // namespace certmng
