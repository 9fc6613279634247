// The listing operations of both forms, and the listing over both roots.
#include <plat/text.h>

#include "npki/listing.h"

#include <qvUACWrapper_QM.h>

#include <cstring>
#include <vector>

#include "binding/binding.h"
#include "helpers/folder_name.h"
#include "npki/npki.h"

namespace certmng {

using namespace npki;

namespace {

// The NPKI folders to search, Program Files first.
std::vector<std::string> Roots() {
  std::vector<std::string> roots{ProgramFilesRoot() + "\\NPKI"};
  // The second root is added only when it has a path; an empty one would otherwise be searched as
  // a folder.
  if (CheckVista(0)) {
    std::string ll = LocalLowNpki();
    if (!ll.empty()) roots.push_back(ll);
  }
  return roots;
}

// Calls visit(CA directory path) for every CA directory of a root; a root
// that is there but cannot be searched is noted in unread.
template <class C, class Visit>
void ForEachCaDir(const std::string& root, Visit visit, Unread<C>* unread) {
  Str<C> npki = FromCodePage<C>(root);
  if (npki.empty()) return;
  typename Fs<C>::Find fd;
  FindHandle find(SearchFolder<C>(npki, &fd, unread));
  if (!find.ok()) return;
  do {
    Str<C> name(fd.cFileName);
    // File attributes are not looked at: a plain file here is visited too, and yields no entries
    // because it has no USER folder to search.
    if (IsFolderName(View<C>(name))) visit(npki + Lit<C>("\\") + name);
  } while (Fs<C>::FindNext(find.get(), &fd));
}

// Works in two passes: the count over both roots sets the list's capacity, then each directory's
// fill appends to the same list. Directories with 2 and 3 entries give a capacity of 5 and batches
// at 0 to 1 and 2 to 4; each batch is sorted by expiry on its own, so there is no order across
// directories.
template <class C>
int ListBothRoots(const Filter* filter, HardCertDNList** out, int* errCode, char* errMsg) {
  if (!out) {
    // Only the filtered listing reports a null out; the plain one answers -1 and leaves errCode
    // and errMsg as they were.
    if (filter) qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
    return -1;
  }
  // Each CA directory is walked once: the fill reuses the count's entry names.
  Unread<C> unread;
  // Each element keeps a pointer to unread, which therefore has to be declared before this vector
  // and outlive it.
  std::vector<CaEntries<C>> cas;
  int total = 0;
  for (const auto& root : Roots())
    ForEachCaDir<C>(
        root, [&](const Str<C>& ca) { total += cas.emplace_back(ca, &unread).Count(filter); }, &unread);
  // Runs for a total of 0 as well, so an empty store still gives the caller a list.
  if (ZRQV_InitHardCertDNList(total, out) != 0) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_NO_MEMORY, nullptr, errCode, errMsg);
    return -1;
  }
  HardCertDNList* list = *out;
  if (total > 0)
    for (auto& ca : cas) ca.Fill(filter, list);
  // Comes after the fill because the fill reads the certificates again and may note a path the
  // count did not.
  ReportUnread(unread, errCode, errMsg);
  return 0;
}

std::string LocalLowPrefix() { return CheckVista(0) ? LocalLowNpki() : std::string(); }

int IsLocalLow(const std::string& path) {
  std::string prefix = LocalLowPrefix();
  // The test for an empty prefix is needed: strncmp over 0 characters finds every path equal,
  // which would mark them all as LocalLow.
  return !prefix.empty() && std::strncmp(path.c_str(), prefix.c_str(), prefix.size()) == 0 ? 1 : 0;
}

}  // namespace

namespace npki {

bool Accepts(const Filter& f, const tarvok::OwnedBin& cert) {
  return qvCertMng_IsAcceptableCert(f.mode, f.names, f.issuerText, cert.get()->data,
                                    static_cast<int>(cert.get()->length)) != 0;
}

// When the filter refuses, cert still holds the bytes that were read, so false does not mean an
// empty cert.
bool ReadAccepted(const Filter* f, const std::string& path, tarvok::OwnedBin* cert, Unread<char>* unread) {
  if (path.empty() || !ReadCertFile<char>(path, cert, unread)) return false;
  return !f || Accepts(*f, *cert);
}

template <class C>
void ReportUnread(const Unread<C>& unread, int* errCode, char* errMsg) {
  // With no path noted nothing is written, so the outputs keep whatever an earlier step put there.
  if (!unread.path.empty())
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_FILE_IO, AsCodePage<C>(View<C>(unread.path)).c_str(), errCode, errMsg);
}
template void ReportUnread<char>(const Unread<char>&, int*, char*);
template void ReportUnread<char16_t>(const Unread<char16_t>&, int*, char*);

namespace {

// These overloads let MakeCountedList pick the right maker from its list type alone.
int InitCountedList(int n, HardCertDNList** out) { return ZRQV_InitHardCertDNList(n, out); }
int InitCountedList(int n, FileCertList** out) { return ZRQV_InitFileCertList(n, out); }

template <class L>
int MakeCountedList(int count, const std::function<void(L*)>& fill, const Unread<char>& unread, L** out, int* errCode,
                    char* errMsg) {
  L* list = nullptr;
  if (InitCountedList(count, &list) != 0 || !list) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_NO_MEMORY, nullptr, errCode, errMsg);
    return -1;
  }
  // CaEntries::Fill appends at nCount, so the count has to start at 0 before fill runs. *out is
  // set only afterwards, and a failed creation leaves it untouched.
  list->nCount = 0;
  fill(list);
  *out = list;
  ReportUnread(unread, errCode, errMsg);
  return 0;
}

}  // namespace

int CountedList(int count, const std::function<void(HardCertDNList*)>& fill, const Unread<char>& unread,
                HardCertDNList** out, int* errCode, char* errMsg) {
  return MakeCountedList<HardCertDNList>(count, fill, unread, out, errCode, errMsg);
}
int CountedList(int count, const std::function<void(FileCertList*)>& fill, const Unread<char>& unread,
                FileCertList** out, int* errCode, char* errMsg) {
  return MakeCountedList<FileCertList>(count, fill, unread, out, errCode, errMsg);
}

}  // namespace npki

// Without a filter this counts entry folders and opens no certificate. The fill may list fewer, as
// it drops certificates it cannot decode or whose subject differs from the folder name. The null
// test comes first because a string cannot be built from a null pointer.
int _NPKI_GetCertCount(const char* caDir) { return caDir ? CountEntries<char>(nullptr, caDir) : 0; }
int _NPKI_GetCertCountW(const WCHAR* caDir) { return caDir ? CountEntries<char16_t>(nullptr, caDir) : 0; }

int _NPKI_GetAcceptableCertCount(int mode, CANameNode* names, const char* issuerText, const char* caDir) {
  // The filter only borrows the caller's pointers, which is enough because the count finishes
  // before this returns.
  Filter f{mode, names, issuerText};
  return caDir ? CountEntries<char>(&f, caDir) : 0;
}
int _NPKI_GetAcceptableCertCountW(int mode, CANameNode* names, const char* issuerText, const WCHAR* caDir) {
  Filter f{mode, names, issuerText};
  return caDir ? CountEntries<char16_t>(&f, caDir) : 0;
}

// Appends to the list and answers how many entries were added, not the new total: with nCount at 3
// and two entries found it returns 2 and leaves nCount at 5. Only the added ones are sorted. A
// null list gives 0.
int _NPKI_GetValidCertCount(HardCertDNList* list, const char* caDir) {
  return caDir ? FillEntries<char>(nullptr, list, caDir) : 0;
}
int _NPKI_GetValidCertCountW(HardCertDNList* list, const WCHAR* caDir) {
  return caDir ? FillEntries<char16_t>(nullptr, list, caDir) : 0;
}
int _NPKI_GetAcceptableValidCertCount(int mode, CANameNode* names, const char* issuerText, HardCertDNList* list,
                                      const char* caDir) {
  Filter f{mode, names, issuerText};
  // No count ran on these entries, so none carries a judgement and the fill judges each
  // certificate it reads.
  return caDir ? FillEntries<char>(&f, list, caDir) : 0;
}
int _NPKI_GetAcceptableValidCertCountW(int mode, CANameNode* names, const char* issuerText, HardCertDNList* list,
                                       const WCHAR* caDir) {
  Filter f{mode, names, issuerText};
  return caDir ? FillEntries<char16_t>(&f, list, caDir) : 0;
}

int _NPKI_IsLocalLowDir(const char* path) { return path ? IsLocalLow(path) : 0; }
// The prefix is code-page text, so the wide path is converted before the two are compared.
int _NPKI_IsLocalLowDirW(const WCHAR* path) { return path ? IsLocalLow(ToCodePage(path)) : 0; }

int _NPKI_IsSubjectDir(const char* name, const char* subject) {
  if (!name || !subject) return 0;
  std::string_view a(name), b(subject);
  // Case is ignored and only the first 260 characters count, so longer names that agree up to
  // there are taken as the same.
  return plat::CompareNoCase(a.substr(0, 260), b.substr(0, 260)) == 0 ? 1 : 0;
}
int _NPKI_IsSubjectDirW(const WCHAR* name, const char* subject) {
  if (!name) return 0;
  std::string cp = ToCodePage(name);
  // A name that converts to nothing is refused here; otherwise it would match an empty subject.
  return cp.empty() ? 0 : _NPKI_IsSubjectDir(cp.c_str(), subject);
}

int ZRQV_GetCertDNListFromHard_Common(HardCertDNList** out, int* errCode, char* errMsg) {
  // The char form leaves the list's wide DN and issuer columns as empty strings; the char16_t form
  // fills both the wide and the code-page columns.
  return ListBothRoots<char>(nullptr, out, errCode, errMsg);
}
int ZRQV_GetCertDNListFromHard_CommonW(HardCertDNList** out, int* errCode, char* errMsg) {
  return ListBothRoots<char16_t>(nullptr, out, errCode, errMsg);
}
int ZRQV_GetAcceptableCertDNListFromHard_Common(int mode, CANameNode* names, const char* issuerText,
                                                HardCertDNList** out, int* errCode, char* errMsg) {
  Filter f{mode, names, issuerText};
  // The filter's address is never null, so even null names or issuerText select the filtered
  // listing, and those values go to the acceptance call as they are.
  return ListBothRoots<char>(&f, out, errCode, errMsg);
}
int ZRQV_GetAcceptableCertDNListFromHard_CommonW(int mode, CANameNode* names, const char* issuerText,
                                                 HardCertDNList** out, int* errCode, char* errMsg) {
  Filter f{mode, names, issuerText};
  return ListBothRoots<char16_t>(&f, out, errCode, errMsg);
}

}  // namespace certmng
