// Reading one defence-layout entry of the hard disk into a certificate-and-key
// record.
#include <OskelPKIX_QM.h>

#include <memory>

#include <plat/text.h>

#include "binding/binding.h"
#include "drives/fillers.h"
#include "helpers/folder_name.h"
#include "mpki/mpki.h"
#include "mpki/walk.h"
#include "npki/core.h"
#include "npki/files.h"

namespace certmng {

using namespace mpki;
using namespace npki;

namespace {

// A signing file may be absent but not empty; the others may be either. Files
// larger than their fields fail the read, as unreadable ones do.
bool Fill(CertKeyDerData* d, const std::string& dir) {
  auto signing = [&](const char* file, unsigned char* buf, int cap, int32_t* len) {
    const std::string path = FileOf(dir, file);
    return Exists<char>(path) ? ReadInto<char>(path, buf, cap, len, false) : ReadInto<char>(path, buf, cap, len, true);
  };
  return ReadInto<char>(FileOf(dir, "CaPubs"), d->pCaPubs, 8192, &d->nCaPubsLen, true) &&
         signing("signCert.der", d->pCert, 4096, &d->nCertLen) &&
         signing("signPri.key", d->pKey, 2048, &d->nKeyLen) &&
         ReadInto<char>(FileOf(dir, "kmCert.der"), d->pKmCert, 4096, &d->nKmCertLen, true) &&
         ReadInto<char>(FileOf(dir, "kmPri.key"), d->pKmKey, 2048, &d->nKmKeyLen, true);
}

}  // namespace

int ZRQV_GetCertKeyDerDataFromHard_MPKI(const char* name, CertKeyDerData** out, int* errCode, char* errMsg) {
  auto fail = [&](int code, const char* detail) {
    qvCertMng_SetErrCodeMsg(code, detail, errCode, errMsg);
    return -1;
  };
  if (!out) return -1;
  *out = nullptr;
  if (!name || !IsFolderName(name)) return fail(110, name);
  const std::string dir = EntryDir(HardRoot(), name);
  if (!HasSignPair(dir) && !HasKmPair(dir)) return fail(110, name);
  CertKeyDerData* raw = nullptr;
  if (ZRQV_InitCertKeyDerData(&raw) != 0 || !raw) return fail(122, nullptr);
  OwnedCertKeyDerData d(raw);
  std::string subject, issuer;
  if (!Fill(d.get(), dir)) return fail(116, nullptr);  // the record goes wiped
  if (!(d->nCertLen != 0 ? CertNames(d->pCert, d->nCertLen, &subject, &issuer)
                         : CertNames(d->pKmCert, d->nKmCertLen, &subject, &issuer)))
    return fail(116, nullptr);
  plat::FillField({d->szIssuerDN, 1024}, issuer);
  plat::FillField({d->szSubjectDN, 1024}, name);
  d->nHardCertType = 4;
  d->nOrigin = 9;
  *out = d.release();
  return 0;
}

}  // namespace certmng
