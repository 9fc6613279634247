// Reading the first government-layout entry of a subject into a
// certificate-and-key record.
#include <OskelPKIX_QM.h>

#include <memory>

#include <plat/text.h>

#include "binding/binding.h"
#include "drives/fillers.h"
#include "gpki/find.h"
#include "gpki/gpki.h"
#include "gpki/walk.h"
#include "npki/core.h"
#include "npki/files.h"

namespace certmng {

using namespace gpki;
using namespace npki;

namespace {

// Files larger than their fields fail the read, as unreadable ones do.
bool Fill(CertKeyDerData* d, const std::string& dir, const std::string& stem) {
  // The four files of an entry carry no CA certificates, so these fields are set to empty rather
  // than read.
  d->pCaPubs[0] = 0;
  d->nCaPubsLen = 0;
  // The first read that fails skips the rest and leaves the record partly filled, so the caller
  // must drop it on false.
  return ReadInto<char>(FileOf(dir, stem, "_sig.cer"), d->pCert, 4096, &d->nCertLen, true) &&
         ReadInto<char>(FileOf(dir, stem, "_sig.key"), d->pKey, 2048, &d->nKeyLen, true) &&
         ReadInto<char>(FileOf(dir, stem, "_env.cer"), d->pKmCert, 4096, &d->nKmCertLen, true) &&
         ReadInto<char>(FileOf(dir, stem, "_env.key"), d->pKmKey, 2048, &d->nKmKeyLen, true);
}

}  // namespace

int ZRQV_GetCertKeyDerDataFromHard_GPKI(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg) {
  auto fail = [&](int code, const char* detail) {
    qvCertMng_SetErrCodeMsg(code, detail, errCode, errMsg);
    return -1;
  };
  // With no out there is nowhere to hand a record to; this failure returns -1 without setting a
  // code or text.
  if (!out) return -1;
  *out = nullptr;
  if (!dn) return fail(110, nullptr);
  std::string dir, stem;
  // Returning false ends the walk at the first match. An empty stem afterwards means no match,
  // since StemOf gives an empty stem only for files that are not entries.
  ForEachMatch(RootDrive(), dn, [&](const std::string& d, const std::string& s) {
    dir = d;
    stem = s;
    return false;
  });
  if (stem.empty()) return fail(110, dn);
  CertKeyDerData* raw = nullptr;
  if (ZRQV_InitCertKeyDerData(&raw) != 0 || !raw) return fail(122, nullptr);
  // From here the record has an owner, so the early return below releases it; release() at the end
  // passes it to the caller.
  OwnedCertKeyDerData d(raw);
  std::string subject, issuer;
  if (!Fill(d.get(), dir, stem) || !CertNames(d->pCert, d->nCertLen, &subject, &issuer))
    return fail(116, nullptr);  // the record goes wiped
  plat::FillField({d->szIssuerDN, 1024}, issuer);
  // The issuer comes from the signing certificate, but the subject field gets the caller's dn
  // text, not the subject parsed from the certificate.
  plat::FillField({d->szSubjectDN, 1024}, dn);
  d->nHardCertType = 3;
  d->nOrigin = 9;
  *out = d.release();
  return 0;
}

}  // namespace certmng
