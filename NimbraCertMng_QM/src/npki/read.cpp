// Reading one entry into a certificate-and-key record.
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <memory>

#include <plat/text.h>

#include "binding/binding.h"
#include "npki/entry.h"
#include "npki/files.h"
#include "npki/npki.h"

namespace certmng {

using namespace npki;

namespace {

// Decodes the DER bytes and copies the issuer name out as text. The text is an allocation of its
// own, released by KTO_MemFree, so the decoded certificate can be freed before the text is used.
// On failure *out keeps its old content.
bool IssuerOf(const unsigned char* der, int len, std::string* out) {
  KTO_BIN bin{static_cast<uint32_t>(len), const_cast<unsigned char*>(der)};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &bin, KTO_PDU_CERTIFICATE) != 0 || !pdu) return false;
  char* text = nullptr;
  int rc = KTO_ExtractRDN(0, static_cast<KTO_Certificate*>(pdu)->issuer, &text);
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  if (rc == 0 && text) out->assign(text);
  KTO_MemFree(text);
  return rc == 0 && text;
}

// Fills the record's files and texts from the entry folder.
template <class C>
bool Fill(CertKeyDerData* d, const Str<C>& dir, const EntryName<C>& e, const WCHAR* wdn) {
  // The last argument is false for the signing pair, whose two files Read has already found, and
  // true for CaPubs and the km pair, which Read does not look for. The numbers go with the
  // record's arrays, so change both together.
  auto at = [&](const char* file) { return dir + Lit<C>("\\") + Lit<C>(file); };
  if (!ReadInto(at("CaPubs"), d->pCaPubs, 8192, &d->nCaPubsLen, true)) return false;
  if (!ReadInto(at("signCert.der"), d->pCert, 4096, &d->nCertLen, false)) return false;
  if (!ReadInto(at("signPri.key"), d->pKey, 2048, &d->nKeyLen, false)) return false;
  if (!ReadInto(at("kmCert.der"), d->pKmCert, 4096, &d->nKmCertLen, true)) return false;
  if (!ReadInto(at("kmPri.key"), d->pKmKey, 2048, &d->nKmKeyLen, true)) return false;
  std::string issuer;
  // Must follow the reading of signCert.der, since the issuer comes from its bytes. A certificate
  // that does not decode fails the whole read.
  if (!IssuerOf(d->pCert, d->nCertLen, &issuer)) return false;
  plat::FillField({d->szIssuerDN, 1024}, issuer);
  // The subject is the name's detail text; only the issuer is taken from the certificate.
  plat::FillField({d->szSubjectDN, 1024}, e.detail);
  // The code-page form passes a null wdn, and the wide fields are then not filled here.
  if (wdn) {
    plat::FillField({d->wszSubjectDN, 1024}, std::u16string_view(wdn));
    plat::FillField({d->wszIssuerDN, 1024}, ToWide(issuer));
  }
  return true;
}

// base: the NPKI folder the entry lies under.
template <class C>
int Read(const std::string& base, const EntryName<C>& e, const WCHAR* wdn, int storeType, CertKeyDerData** out,
         int* errCode, char* errMsg) {
  auto fail = [&](int code, const char* detail) {
    qvCertMng_SetErrCodeMsg(code, detail, errCode, errMsg);
    return -1;
  };
  // Without a place for the record the answer is a bare -1, and errCode and errMsg stay untouched.
  if (!out) return -1;
  // The CA directory is a level of the path, so a name that yields none cannot be looked up.
  if (e.ca.empty()) return fail(132, e.detail.c_str());
  Str<C> npki = FromCodePage<C>(base);
  // The VirtualStore readers pass an empty base when there is no profile folder. Unrefused, the
  // path would begin "\<CA directory>\USER" and point at the root of the current drive.
  if (base.empty() || !SafeEntry(e, npki.size())) return fail(CERTMNG_ERR_DELETE_FAILED, e.detail.c_str());
  Str<C> dir = npki + Lit<C>("\\") + e.ca + Lit<C>("\\USER\\") + e.dn;
  // Both signing files must exist. An entry written with only the km pair, which the write
  // accepts, is therefore not readable here.
  if (!Exists<C>(dir + Lit<C>("\\signCert.der")) || !Exists<C>(dir + Lit<C>("\\signPri.key")))
    return fail(CERTMNG_ERR_DELETE_FAILED, e.detail.c_str());
  CertKeyDerData* raw = nullptr;
  if (ZRQV_InitCertKeyDerData(&raw) != 0) return fail(CERTMNG_ERR_NO_MEMORY, nullptr);
  // Takes the record over at once, so that a failing Fill cannot leak it; release() below passes
  // it on to the caller.
  OwnedCertKeyDerData d(raw);
  // An unreadable file and an undecodable certificate both end in this one code. Only this failure
  // sets *out to null; the earlier ones leave it as it was, so callers must go by the return
  // value.
  if (!Fill<C>(d.get(), dir, e, wdn)) {
    *out = nullptr;
    return fail(CERTMNG_ERR_CERT_DECODE, nullptr);  // the record goes wiped
  }
  d->nHardCertType = storeType;
  d->nOrigin = 9;
  *out = d.release();
  return 0;
}

// 5 for a root in the user's profile (NT 6 and later), else 1.
int TypeOfRoot(const char* root) {
  // root must not be null here; both callers test it first.
  if (!CheckVista(0)) return 1;
  std::string profile = ProfileDir();
  // The empty test is needed because strncmp over zero characters answers 0, which would give
  // every root type 5. With profile C:\Users\a, the root C:\Users\a\AppData\LocalLow gives 5 and
  // C:\Program Files gives 1.
  return !profile.empty() && std::strncmp(root, profile.c_str(), profile.size()) == 0 ? 5 : 1;
}

}  // namespace

int _NPKI_GetCertKeyDerData(const char* root, const char* dn, CertKeyDerData** out, int* errCode, char* errMsg) {
  // Tested before a std::string is built from root, which a null pointer does not allow. As in
  // Read, a null out gets -1 without a report.
  if (!root) return out ? qvCertMng_SetErrCodeMsg(CERTMNG_ERR_DELETE_FAILED, dn, errCode, errMsg), -1 : -1;
  return Read<char>(std::string(root) + "\\NPKI", NameOf<char>(dn, dn), nullptr, TypeOfRoot(root), out, errCode,
                    errMsg);
}
int _NPKI_GetCertKeyDerDataW(const char* root, const char* dn, const WCHAR* wdn, CertKeyDerData** out, int* errCode,
                             char* errMsg) {
  if (!root) return out ? qvCertMng_SetErrCodeMsg(CERTMNG_ERR_DELETE_FAILED, dn, errCode, errMsg), -1 : -1;
  // wdn goes in twice: through NameOf to find the folder, and on its own so that Fill also sets
  // the wide texts.
  return Read<char16_t>(std::string(root) + "\\NPKI", NameOf<char16_t>(wdn, dn), wdn, TypeOfRoot(root), out, errCode,
                        errMsg);
}
int _NPKI_GetCertKeyDerDataFromProgramFiles(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg) {
  // The temporary string lives until the call returns, so its c_str() stays valid throughout.
  return _NPKI_GetCertKeyDerData(ProgramFilesRoot().c_str(), dn, out, errCode, errMsg);
}
int _NPKI_GetCertKeyDerDataFromProgramFilesW(const char* dn, const WCHAR* wdn, CertKeyDerData** out, int* errCode,
                                             char* errMsg) {
  return _NPKI_GetCertKeyDerDataW(ProgramFilesRoot().c_str(), dn, wdn, out, errCode, errMsg);
}
int _NPKI_GetCertKeyDerDataFromRoot(const char* root, const char* dn, CertKeyDerData** out, int* errCode,
                                    char* errMsg) {
  return _NPKI_GetCertKeyDerData(root, dn, out, errCode, errMsg);
}
int _NPKI_GetCertKeyDerDataFromRootW(const char* root, const char* dn, const WCHAR* wdn, CertKeyDerData** out,
                                     int* errCode, char* errMsg) {
  return _NPKI_GetCertKeyDerDataW(root, dn, wdn, out, errCode, errMsg);
}
int _NPKI_GetVirtualStoreCertKeyDerData(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg) {
  std::string profile = ProfileDir();
  // An empty base makes Read refuse the request. The type is fixed at 1 instead of being worked
  // out by TypeOfRoot, although the copy lies under the profile.
  return Read<char>(profile.empty() ? "" : VirtualStoreNpki(profile), NameOf<char>(dn, dn), nullptr, 1, out, errCode,
                    errMsg);
}
int _NPKI_GetVirtualStoreCertKeyDerDataW(const char* dn, const WCHAR* wdn, CertKeyDerData** out, int* errCode,
                                         char* errMsg) {
  std::string profile = ProfileDir();
  return Read<char16_t>(profile.empty() ? "" : VirtualStoreNpki(profile), NameOf<char16_t>(wdn, dn), wdn, 1, out,
                        errCode, errMsg);
}

}  // namespace certmng
