// Listing the private-CA store.
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <tarvok/bin.h>

#include "binding/binding.h"
#include "npki/core.h"
#include "npki/listing.h"
#include "pri/pri.h"
#include "stores/hard_item.h"

namespace certmng {

using npki::Filter;

namespace pri_hard {

using npki::Unread;

constexpr int kType = 11;

// Calls visit(folder) for every entry folder: a folder of <root>\user holding
// both signing files; visit answers false to stop. What cannot be searched is
// noted in unread.
template <class Visit>
void ForEachEntry(const std::string& root, Visit visit, Unread<char>* unread) {
  // Only the direct subfolders of user are looked at; the walk does not go deeper.
  npki::Fs<char>::Find fd;
  npki::FindHandle find(npki::SearchFolder<char>(root + "\\user", &fd, unread));
  if (!find.ok()) return;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    std::string name = fd.cFileName;
    if (name == "." || name == "..") continue;
    std::string dir = root + "\\user\\" + name;
    // The key is looked for only once the certificate has been found. Either one missing passes
    // over the folder, and the km files play no part.
    if (!npki::FileThere<char>(dir, "signCert.der", unread) || !npki::FileThere<char>(dir, "signPri.key", unread))
      continue;
    if (!visit(dir)) return;
  } while (npki::Fs<char>::FindNext(find.get(), &fd));
}

// The entry folder's signing certificate, read and judged by f.
bool ReadEntryCert(const Filter* f, const std::string& dir, tarvok::OwnedBin* cert, Unread<char>* unread) {
  return npki::ReadAccepted(f, dir + "\\signCert.der", cert, unread);
}

// Without a filter this counts folders, not readable certificates, so the number is an upper bound
// for what Fill can add from the same folders.
int Count(const Filter* f, const char* root, Unread<char>* unread = nullptr) {
  if (!root) return 0;
  int n = 0;
  ForEachEntry(
      root,
      [&](const std::string& dir) {
        tarvok::OwnedBin cert;
        if (!f || ReadEntryCert(f, dir, &cert, unread)) ++n;
        return true;
      },
      unread);
  return n;
}

// Unlike Count, this reads the certificate even when f is null, because the item is made from its
// bytes. A folder that was counted may therefore add nothing.
int Fill(const Filter* f, HardCertDNList* list, const char* root, Unread<char>* unread = nullptr) {
  if (!list || !root) return 0;
  const int first = list->nCount;
  ForEachEntry(
      root,
      [&](const std::string& dir) {
        // Tested before the read, so a full list ends the walk without opening another
        // certificate.
        if (list->nCount >= list->nMaxCount) return false;  // the counted capacity is the limit
        tarvok::OwnedBin cert;
        if (ReadEntryCert(f, dir, &cert, unread))
          AddCertItem(list, cert.get()->data, static_cast<int>(cert.get()->length), kType);
        return true;
      },
      unread);
  // Only this call's items are ordered, and fewer than two need no ordering. With first 3 and
  // nCount 5, items 3 and 4 are ordered and 2 is returned.
  if (list->nCount - first >= 2) npki::OrderBatch(list, first);
  return list->nCount - first;
}

int List(const Filter* f, HardCertDNList** out, int* errCode, char* errMsg) {
  // A missing out is reported only for the filtered listing; the plain one returns -1 and leaves
  // the error fields alone.
  if (!out) return f ? (qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg), -1) : -1;
  *out = nullptr;
  // Both walks below use this one string's text, so it has to outlive the CountedList call.
  const std::string root = pri::StorageRoot();
  Unread<char> unread;
  const int count = Count(f, root.c_str(), &unread);
  return npki::CountedList(
      count, [&](HardCertDNList* l) { Fill(f, l, root.c_str(), &unread); }, unread, out, errCode, errMsg);
}

}  // namespace pri_hard

int _PRI_GetCertCount(const char* root) { return pri_hard::Count(nullptr, root); }
int _PRI_GetValidCertCount(HardCertDNList* list, const char* root) { return pri_hard::Fill(nullptr, list, root); }
int _PRI_GetAcceptableCertCount(int mode, CANameNode* names, const char* issuerText, const char* root) {
  // The filter only borrows names and issuerText, and lives just as long as this call.
  Filter f{mode, names, issuerText};
  return pri_hard::Count(&f, root);
}
int _PRI_GetAcceptableValidCertCount(int mode, CANameNode* names, const char* issuerText, HardCertDNList* list,
                                     const char* root) {
  Filter f{mode, names, issuerText};
  return pri_hard::Fill(&f, list, root);
}
int GetCertDNListFromHard_PRI(HardCertDNList** out, int* errCode, char* errMsg) {
  return pri_hard::List(nullptr, out, errCode, errMsg);
}
int GetAcceptableCertDNListFromHard_PRI(int mode, CANameNode* names, const char* issuerText,
                                        HardCertDNList** out, int* errCode, char* errMsg) {
  Filter f{mode, names, issuerText};
  return pri_hard::List(&f, out, errCode, errMsg);
}

}  // namespace certmng
