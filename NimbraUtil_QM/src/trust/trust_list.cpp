// Importing the root CA certificates a signed trust list vouches for.
#include <ctime>
#include <memory>
#include <string>

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/pvd.h>
#include <oskel/store.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/ctl.h>
#include <tarvok/errors.h>

#include "ca_tables.h"
#include "lang_texts.h"

namespace util::trust {
namespace {

// The path-validation code the verification messages treat as a valid result.
constexpr int kValidWithWarning = 43037;

struct Owned {
  tarvok::OwnedBin content, signer;
  KTO_BIN_LIST* listed = nullptr;
  char* storage = ZRQV_Get_CertStorage_Root();
  char* npki = ZRQV_Get_NPKI_Root();
  ~Owned() {
    KTO_BIN_LIST_Free(listed);
    ZRQV_Free(storage);
    ZRQV_Free(npki);
  }
};

// Adds one listed certificate unless the root store holds it, valid now.
// 0 when the store holds this very certificate afterwards, else the store's
// code: a root that could not be stored is no success.
int AddListed(const char* storage, const KTO_BIN& der) {
  tarvok::OwnedPdu<KTO_Certificate> decoded{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  if (!der.data || tarvok::DecodePdu({der.data, der.length}, KTO_PDU_CERTIFICATE, decoded) != 0) return 0;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data, static_cast<int>(der.length), 1, info.get()) != 0) return 0;
  tarvok::OwnedBin stored;
  if (KTO_GetCertificateFromStorageEx(storage, 1, info->subjectDN, info->serial, stored.get()) == 0 &&
      ZRQV_CheckCertValidityTime(stored.get(), 0) == 0)
    return 0;
  int rc = KTO_PutCertificateToStorageEx(storage, 1, decoded.get());
  tarvok::OwnedBin again;
  if (KTO_GetCertificateFromStorage(storage, 1, info->subjectDN, again.get()) != 0) {
    const int second = KTO_PutCertificateToStorage(storage, 1, decoded.get());
    if (rc == 0) rc = second;
  }
  tarvok::OwnedBin now;
  if (KTO_GetCertificateFromStorageEx(storage, 1, info->subjectDN, info->serial, now.get()) == 0 &&
      KTO_BIN_Cmp(now.get(), &der) == 0)
    return 0;
  return rc != 0 ? rc : KTO_FILE_ERR_NOT_FOUND;
}

int SaveFromCtl(const KTO_BIN* signedCtl, int* errCode, char* errMsg) {
  const nimbra::texts::Failure fail{errCode, errMsg};
  Owned o;
  if (int rc = KTO_CTL_DecodeSigned(o.content.get(), o.signer.get(), &o.listed, signedCtl, 0, 0))
    return fail.Fail(rc, KTO_CTL_GetErrorReason(rc, 1));
  tarvok::OwnedPdu<KTO_Certificate> signer{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  if (int rc = tarvok::DecodePdu(o.signer.view(), KTO_PDU_CERTIFICATE, signer))
    return fail.Fail(rc, KTO_ASN_GetErrorReason(rc, 1));
  auto issuer = RenderName(signer->issuer);
  if (!issuer) return -1;
  int type = ZRQV_GetIssuerCAType(issuer->c_str(), o.signer.view().data(), static_cast<int>(o.signer.view().size()), 0);
  int flags = type == 0                ? 0x802C
              : type == 6 || type == 7 ? 0x10C
              : ZRQV_IsRFC3280Available(nullptr, signer.get(), 2) ? 0x08
                                                                   : 0x800C;
  int rc = KTO_VerifyCertPathEx(signer.get(), "any-policy", o.storage, o.npki, nullptr, nullptr, 0,
                                oskel::ValidatorFlags(flags), nullptr, nullptr);
  if (rc != 0 && rc != kValidWithWarning) return fail.Fail(rc, KTO_GetErrReason(rc, 1));
  // The signer itself must be one of the machine's roots.
  auto info = std::make_unique<KTO_CERT_INFO>();
  if ((rc = KTO_ExtractCertInfo(0, nullptr, o.signer.view().data(), static_cast<int>(o.signer.view().size()), 1,
                                info.get())))
    return fail.Fail(rc, KTO_PKC_GetErrorReason(rc, 1));
  tarvok::OwnedBin stored;
  if ((rc = KTO_GetCertificateFromStorageEx(o.storage, 1, info->subjectDN, info->serial, stored.get())))
    return fail.Fail(rc, KTO_GetErrReason(rc, 1));
  // Name and serial are printed on every list: only the stored certificate
  // itself, byte for byte, vouches for roots.
  if (KTO_BIN_Cmp(stored.get(), o.signer.get()) != 0)
    return fail.Fail(KTO_CTL_ERR_SIGNER, KTO_CTL_GetErrorReason(KTO_CTL_ERR_SIGNER, 1));
  tarvok::OwnedPdu<KTO_CTL> ctl{nullptr, tarvok::PduFree{KTO_PDU_CTL}};
  if ((rc = tarvok::DecodePdu(o.content.view(), KTO_PDU_CTL, ctl))) return fail.Fail(rc, KTO_ASN_GetErrorReason(rc, 1));
  if ((rc = KTO_CTL_Verify(ctl.get(), static_cast<int64_t>(std::time(nullptr)))))
    return fail.Fail(rc, KTO_CTL_GetErrorReason(rc, 1));
  // Every listed root is tried; the first that could not be stored is reported.
  int failed = 0;
  for (const KTO_BIN_LIST* n = o.listed; n; n = n->next) {
    const int added = n->bin ? AddListed(o.storage, *n->bin) : 0;
    if (added != 0 && failed == 0) failed = added;
  }
  if (failed) return fail.Fail(failed, KTO_GetErrReason(failed, 1));
  return 0;
}

}  // namespace
}  // namespace util::trust

UTIL_API int SaveCertFromCTL(const KTO_BIN* signedCTL, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] { return util::trust::SaveFromCtl(signedCTL, errCode, errMsg); });
}
