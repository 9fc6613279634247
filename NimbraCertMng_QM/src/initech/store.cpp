// Listing the other vendor's store and reading one entry with its key.
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <tarvok/bin.h>

#include <cstring>
#include <memory>
#include <string>

#include <plat/text.h>
#include <program_files.h>

#include "binding/binding.h"
#include "drives/fillers.h"
#include "helpers/folder_name.h"
#include "helpers/helpers.h"
#include "initech/initech.h"
#include "npki/core.h"
#include "npki/files.h"
#include "npki/listing.h"
#include "stores/hard_item.h"

namespace certmng {

using namespace npki;

namespace initech_store {

constexpr int kType = 12;
// The store keeps its certificate and key as PEM text: the largest a record's
// 4,096-byte certificate (or 2,048-byte key) gives, and more.
constexpr size_t kPemFileMax = 8192;

// The buffer starts zeroed, so a path call that writes nothing yields an empty string instead of
// stray bytes.
std::string ProgramFiles() {
  char pf[MAX_PATH] = {0};
  zrqv::ProgramFilesPath(pf);
  return pf;
}
std::string Root() { return ProgramFiles() + "\\PPKI\\Initech"; }

// Calls visit(name, dir) for every entry of the CA directory: a folder under
// USER holding both files whose name, ASCII letters folded, holds
// "<ca>," likewise folded.
template <class Visit>
void ForEachEntry(const std::string& caPath, Visit visit) {
  // The CA's name is the last component of the path, and a path without a backslash is taken
  // whole. The comma in the pattern closes the match on the right: CA "Abc" gives "abc,", which a
  // folder "ou=abcd,o=x" does not contain.
  size_t slash = caPath.find_last_of('\\');
  std::string ca = slash == std::string::npos ? caPath : caPath.substr(slash + 1);
  if (ca.size() >= kMaxCaName) return;  // too long for a filter text
  const std::string pattern = FoldAscii(ca + ",");
  Fs<char>::Find fd;
  FindHandle find(Fs<char>::FindFirst(caPath + "\\USER\\*", &fd));
  if (!find.ok()) return;
  // FindFirst has already filled fd, so the body runs before the first FindNext. A continue jumps
  // to the loop condition, so skipped entries still advance the search.
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    std::string name = fd.cFileName;
    if (!IsFolderName(name) || !Contains(FoldAscii(name), pattern)) continue;
    std::string dir = caPath + "\\USER\\" + name;
    if (!Exists<char>(dir + "\\signCert.der") || !Exists<char>(dir + "\\signPri.key")) continue;
    // A visitor that answers false ends the whole listing; the filling pass uses this once its
    // list is full.
    if (!visit(name, dir)) return;
  } while (Fs<char>::FindNext(find.get(), &fd));
}

// The certificate of an entry folder as DER, when it reads and the filter accepts it.
bool AcceptedCert(const Filter& f, const std::string& dir, tarvok::OwnedBin* der) {
  tarvok::OwnedBin pem;
  if (Fs<char>::ReadBin(pem.get(), dir + "\\signCert.der", kPemFileMax) != 0) return false;
  // The file is named .der but its text goes through the PEM conversion; the filter then sees only
  // the resulting DER. A file that fails here is passed over without an error code.
  if (KTO_PemToBin(pem.get(), der->get()) != 0 || der->empty()) return false;
  return npki::Accepts(f, *der);
}

// Visits each folder directly under the root, skipping the "." and ".." that Windows lists. When
// the root cannot be listed nothing is visited, so callers see an empty store, not an error.
template <class Visit>
void ForEachCa(Visit visit) {
  const std::string root = Root();
  Fs<char>::Find fd;
  FindHandle find(Fs<char>::FindFirst(root + "\\*", &fd));
  if (!find.ok()) return;
  do {
    std::string name = fd.cFileName;
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == "." || name == "..") continue;
    visit(root + "\\" + name);
  } while (Fs<char>::FindNext(find.get(), &fd));
}

}  // namespace initech_store

// First of the two passes: it applies the same folder and certificate tests as the filling pass,
// so the sum over the CAs can serve as the list's capacity.
int _InitechPRI_GetAcceptableCertCount(int mode, CANameNode* names, const char* issuerText, const char* caPath) {
  if (!caPath) return 0;
  Filter f{mode, names, issuerText};
  int n = 0;
  initech_store::ForEachEntry(caPath, [&](const std::string&, const std::string& dir) {
    tarvok::OwnedBin der;
    if (initech_store::AcceptedCert(f, dir, &der)) ++n;
    return true;
  });
  return n;
}

int _InitechPRI_GetAcceptableValidCertCount(int mode, CANameNode* names, const char* issuerText,
                                            HardCertDNList* list, const char* caPath) {
  if (!list || !caPath) return 0;
  Filter f{mode, names, issuerText};
  // The list is shared by all CAs, so the start of this CA's batch is remembered. With 3 items
  // present and 2 added, first is 3, only slots 3 and 4 are ordered, and 2 is returned.
  const int first = list->nCount;
  initech_store::ForEachEntry(caPath, [&](const std::string& name, const std::string& dir) {
    if (list->nCount >= list->nMaxCount) return false;  // the counted capacity is the limit
    tarvok::OwnedBin der;
    if (!initech_store::AcceptedCert(f, dir, &der)) return true;
    // The index is read before the item is added, so it still names the new item's slot
    // afterwards. The name is written only when the add succeeds.
    const int i = list->nCount;
    if (AddCertItem(list, der.get()->data, static_cast<int>(der.get()->length), initech_store::kType))
      plat::FillField({list->ppDNArr[i], 1024}, name);  // the folder's name stands for the subject
    return true;
  });
  if (list->nCount - first >= 2) OrderBatch(list, first);
  return list->nCount - first;
}

// Counts over all CA folders, allocates a list of that capacity, then fills it with a second walk.
// The store may change between the walks: entries added meanwhile are cut off at the capacity, and
// entries gone leave nCount below it. The caller's pointer stays null unless the whole call
// succeeds.
int GetAcceptableCertDNListFromHard_InitechPRI(int mode, CANameNode* names, const char* issuerText,
                                               HardCertDNList** out, int* errCode, char* errMsg) {
  if (!out) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
    return -1;
  }
  *out = nullptr;
  int total = 0;
  initech_store::ForEachCa(
      [&](const std::string& ca) { total += _InitechPRI_GetAcceptableCertCount(mode, names, issuerText, ca.c_str()); });
  HardCertDNList* list = nullptr;
  if (ZRQV_InitHardCertDNList(total, &list) != 0 || !list) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_NO_MEMORY, nullptr, errCode, errMsg);
    return -1;
  }
  // Filling appends at nCount, so it has to start from 0.
  list->nCount = 0;
  initech_store::ForEachCa([&](const std::string& ca) {
    _InitechPRI_GetAcceptableValidCertCount(mode, names, issuerText, list, ca.c_str());
  });
  *out = list;
  return 0;
}

// Takes the folder name that the listing put in the subject field, finds the CA folder through its
// "ou" value, and returns the certificate and the decrypted key in one record.
int GetCertKeyDerDataFromHard_InitechPRI(const char* entry, CertKeyDerData** out, const char* password,
                                         int* errCode, char* errMsg) {
  auto fail = [&](int code, const char* detail) {
    qvCertMng_SetErrCodeMsg(code, detail, errCode, errMsg);
    return -1;
  };
  if (!out) return -1;
  *out = nullptr;
  if (!entry) return fail(CERTMNG_ERR_INVALID_ARGUMENT, nullptr);
  const std::string name = entry;
  const std::string ou = DnValue(name, "ou");
  if (ou.empty()) return fail(CERTMNG_ERR_DN_WITHOUT_O, entry);
  // Both names become folders of the path: each must be one folder name.
  if (!IsFolderName(ou) || !IsFolderName(name) || ou.size() >= kMaxCaName)
    return fail(CERTMNG_ERR_DELETE_FAILED, entry);
  // The spelling differs from Root() only in case, which Windows file names ignore by default, so
  // both lead to the same folder.
  const std::string dir = initech_store::ProgramFiles() + "\\PPKI\\INITECH\\" + ou + "\\USER\\" + name;
  if (!Exists<char>(dir + "\\signCert.der") || !Exists<char>(dir + "\\signPri.key"))
    return fail(CERTMNG_ERR_DELETE_FAILED, entry);
  CertKeyDerData* raw = nullptr;
  if (ZRQV_InitCertKeyDerData(&raw) != 0 || !raw) return fail(CERTMNG_ERR_NO_MEMORY, nullptr);
  // From here the record has an owner, so each failing return below frees it; release() passes it
  // to the caller only at the end.
  OwnedCertKeyDerData d(raw);
  tarvok::OwnedBin pem, der, keyText, key;
  // The length test has to come before the copy into pCert; a certificate of exactly 4,096 bytes
  // still passes.
  if (Fs<char>::ReadBin(pem.get(), dir + "\\signCert.der", initech_store::kPemFileMax) != 0 ||
      KTO_PemToBin(pem.get(), der.get()) != 0 || der.empty() || der.get()->length > 4096)
    return fail(CERTMNG_ERR_CERT_DECODE, nullptr);
  std::memcpy(d->pCert, der.get()->data, der.get()->length);
  d->nCertLen = static_cast<int32_t>(der.get()->length);
  if (Fs<char>::ReadBin(keyText.get(), dir + "\\signPri.key", initech_store::kPemFileMax) != 0)
    return fail(CERTMNG_ERR_CERT_DECODE, nullptr);
  // Any refusal by the decryption is reported as a wrong password, including a null password or a
  // key text of 2,048 bytes or more.
  if (_InitechPRI_DecryptPrivateKey(keyText.get(), key.get(), password) != 0 || key.get()->length > 2048)
    return fail(CERTMNG_ERR_WRONG_PASSWORD, nullptr);
  std::memcpy(d->pKey, key.get()->data, key.get()->length);
  d->nKeyLen = static_cast<int32_t>(key.get()->length);
  std::string subject, issuer;
  // Only the issuer is taken from the certificate. The subject field gets the folder name, as in
  // the listing, so the value can be passed back in as entry.
  if (!CertNames(d->pCert, d->nCertLen, &subject, &issuer)) return fail(CERTMNG_ERR_CERT_DECODE, nullptr);
  plat::FillField({d->szIssuerDN, 1024}, issuer);
  plat::FillField({d->szSubjectDN, 1024}, name);
  d->nHardCertType = initech_store::kType;
  d->nOrigin = 9;
  *out = d.release();
  return 0;
}

}  // namespace certmng
