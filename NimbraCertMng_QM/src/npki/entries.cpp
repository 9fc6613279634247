// One CA directory of the store: the entry test, counting, and the fill of
// the list with its batch order.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <Tarvok.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <plat/text.h>

#include "binding/binding.h"
#include "helpers/folder_name.h"
#include "helpers/views.h"
#include "npki/listing.h"
#include "npki/npki.h"

namespace certmng::npki {
namespace {

template <class C>
size_t Length(const C* s) {
  return std::char_traits<C>::length(s);
}

// The CA directory's own name (after its last backslash).
template <class C>
Str<C> LastName(const Str<C>& path) {
  size_t slash = path.find_last_of(C('\\'));
  return slash == Str<C>::npos ? path : path.substr(slash + 1);
}

template <class C>
Str<C> CertPath(const Str<C>& caDir, const Str<C>& name) {
  return caDir + Lit<C>("\\USER\\") + name + Lit<C>("\\signCert.der");
}

// Entry test: a folder holding both signing files whose name carries
// "o=<CA directory>" followed by a comma or the name's end (ASCII letters
// folded): the put names an entry by its DN whatever pair ends it. Names past
// the limits are skipped.
template <class C>
bool IsEntry(const Str<C>& caDir, const Str<C>& pattern, const typename Fs<C>::Find& fd, Str<C>* name,
             Unread<C>* unread) {
  if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  *name = Str<C>(fd.cFileName, Length(fd.cFileName));
  if (name->size() > kMaxEntryName || !IsFolderName(View<C>(*name))) return false;
  if (!Contains(View<C>(FoldAscii(View<C>(*name)) + C(',')), View<C>(pattern))) return false;
  // An entry folder whose files cannot even be looked at is there all the same.
  Str<C> dir = caDir + Lit<C>("\\USER\\") + *name;
  return FileThere(dir, "signPri.key", unread) && FileThere(dir, "signCert.der", unread);
}

// Calls visit(name) for every entry of the CA directory that passes the test;
// visit answers false to stop.
template <class C, class Visit>
void ForEachEntry(const Str<C>& caDir, Visit visit, Unread<C>* unread) {
  Str<C> ca = LastName(caDir);
  if (ca.size() > kMaxCaName || caDir.size() > kMaxEntryName) return;
  Str<C> pattern = FoldAscii(View<C>(Lit<C>("o=") + ca + Lit<C>(",")));
  typename Fs<C>::Find fd;
  FindHandle find(SearchFolder<C>(caDir + Lit<C>("\\USER"), &fd, unread));
  if (!find.ok()) return;
  Str<C> name;
  do {
    if (IsEntry(caDir, pattern, fd, &name, unread) && !visit(name)) return;
  } while (Fs<C>::FindNext(find.get(), &fd));
}

}  // namespace

template <class C>
void ForEachEntryName(const Str<C>& caDir, const std::function<bool(const Str<C>&)>& visit, Unread<C>* unread) {
  ForEachEntry<C>(caDir, visit, unread);
}

template <class C>
bool ReadCertFile(const Str<C>& path, tarvok::OwnedBin* cert, Unread<C>* unread) {
  SettleFolderOf(path);
  if (Fs<C>::ReadBin(cert->get(), path, kCertFileMax) == 0 && !cert->empty()) return true;
  cert->Reset();
  // One larger than any record holds, or empty, is no certificate; one that
  // cannot be opened or read is there all the same.
  if (unread && FileUnreadable<C>(path)) unread->Note(path);
  return false;
}

template <class C>
CaEntries<C>::CaEntries(Str<C> caDir, Unread<C>* unread) : caDir_(std::move(caDir)), unread_(unread) {
  ForEachEntry<C>(
      caDir_,
      [&](const Str<C>& name) {
        entries_.push_back(Entry{name, std::nullopt});
        return true;
      },
      unread);
}

template <class C>
bool CaEntries<C>::Cert(const Entry& e, tarvok::OwnedBin* cert) {
  return ReadCertFile<C>(CertPath(caDir_, e.name), cert, unread_);
}

template <class C>
int CaEntries<C>::Count(const Filter* filter) {
  if (!filter) return static_cast<int>(entries_.size());
  int count = 0;
  // Each certificate is held while it is judged; the fill reads it again.
  for (Entry& e : entries_) {
    tarvok::OwnedBin cert;
    e.accepted = Cert(e, &cert) && Accepts(*filter, cert);
    count += *e.accepted ? 1 : 0;
  }
  return count;
}

template <class C>
int CaEntries<C>::Fill(const Filter* filter, HardCertDNList* list) {
  if (!list) return 0;
  const int first = list->nCount;
  bool localLow = false;
  if constexpr (std::is_same_v<C, char>)
    localLow = _NPKI_IsLocalLowDir(caDir_.c_str()) == 1;
  else
    localLow = _NPKI_IsLocalLowDirW(caDir_.c_str()) == 1;
  auto info = std::make_unique<KTO_CERT_INFO>();
  // A CA directory's certificates mostly share one issuer: its wide text is
  // converted once.
  std::string lastIssuer;
  std::u16string lastIssuerW;
  bool converted = false;
  for (Entry& e : entries_) {
    if (list->nCount >= list->nMaxCount) break;  // the counted capacity is the limit
    if (filter && e.accepted == false) continue;  // refused by the count: not read again
    tarvok::OwnedBin held;
    if (!Cert(e, &held)) continue;
    const tarvok::OwnedBin* cert = &held;
    // The bytes listed are the bytes judged, whatever changed since the count.
    if (filter && !Accepts(*filter, held)) continue;
    int type = 1;
    if (localLow) {
      int digest = 0;
      // SHA-1 certificates are kept in the Program Files copy only.
      if (KTO_PKC_GetHashAlg(&digest, cert->get()) == 0 && digest == KTO_DIGEST_SHA1) continue;
      type = 5;
    }
    std::memset(info.get(), 0, sizeof *info);
    // One decode gives every text, the issuer's DN text among them: a certificate
    // the toolkit cannot read is left out.
    if (KTO_ExtractCertInfo(0, nullptr, cert->get()->data, static_cast<int>(cert->get()->length), 1, info.get()) != 0)
      continue;
    std::string cpName = AsCodePage<C>(View<C>(e.name));
    if (!filter && !_NPKI_IsSubjectDir(cpName.c_str(), info->subjectDN)) continue;
    std::string_view issuer = info->issuerDN;

    const int i = list->nCount;
    list->pHardCertType[i] = type;
    plat::FillField({list->ppPolicyArr[i], 1024}, info->policyOID);
    plat::FillField({list->ppSerialArr[i], 128}, info->serial);
    plat::FillField({list->ppExpireDateArr[i], 1024}, PartBefore(info->notAfter, ' '));
    std::string_view firstPart = PartBefore(info->subjectDN, ',');
    plat::FillField({list->ppCNArr[i], 1024}, firstPart.size() >= 3 ? firstPart.substr(3) : std::string_view());
    plat::FillField({list->ppIssuerDNArr[i], 1024}, issuer);
    plat::FillField({list->ppDNArr[i], 1024}, cpName);
    if constexpr (std::is_same_v<C, char16_t>) {
      if (!converted || issuer != lastIssuer) {
        lastIssuer = issuer;
        lastIssuerW = ToWide(issuer);
        converted = true;
      }
      plat::FillField({list->ppIssuerDNArrW[i], 1024}, lastIssuerW);
      plat::FillField({list->ppDNArrW[i], 1024}, std::u16string_view(e.name));
    } else {
      list->ppIssuerDNArrW[i][0] = 0;
      list->ppDNArrW[i][0] = 0;
    }
    ++list->nCount;
  }
  if (list->nCount - first >= 2) OrderBatch(list, first);
  return list->nCount - first;
}

template <class C>
int CountEntries(const Filter* filter, const Str<C>& caDir) {
  return CaEntries<C>(caDir).Count(filter);
}

template <class C>
int FillEntries(const Filter* filter, HardCertDNList* list, const Str<C>& caDir) {
  return list ? CaEntries<C>(caDir).Fill(filter, list) : 0;
}

bool ExpiresBefore(const char* a, const char* b) {
  if (!*a || !*b) return *a && !*b;  // dated entries before undated ones
  return plat::CompareNoCase(a, b) > 0;
}

void OrderBatch(HardCertDNList* list, int first) {
  const int n = list->nCount - first;
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), first);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return ExpiresBefore(list->ppExpireDateArr[a], list->ppExpireDateArr[b]); });
  // Every column's item buffers move together: permute the item pointers.
  auto permute = [&](auto* column) {
    if (!column) return;
    std::vector<std::remove_reference_t<decltype(column[0])>> moved;
    for (int i : order) moved.push_back(column[i]);
    std::copy(moved.begin(), moved.end(), column + first);
  };
  permute(list->ppDNArr);
  permute(list->ppIssuerDNArr);
  permute(list->ppDNArrW);
  permute(list->ppIssuerDNArrW);
  permute(list->ppCNArr);
  permute(list->ppExpireDateArr);
  permute(list->ppPolicyArr);
  permute(list->ppSerialArr);
  permute(list->pHardCertType);
}

template class CaEntries<char>;
template class CaEntries<char16_t>;
template void ForEachEntryName<char>(const std::string&, const std::function<bool(const std::string&)>&,
                                     Unread<char>*);
template void ForEachEntryName<char16_t>(const std::u16string&, const std::function<bool(const std::u16string&)>&,
                                         Unread<char16_t>*);
template bool ReadCertFile<char>(const std::string&, tarvok::OwnedBin*, Unread<char>*);
template bool ReadCertFile<char16_t>(const std::u16string&, tarvok::OwnedBin*, Unread<char16_t>*);
template int CountEntries<char>(const Filter*, const std::string&);
template int CountEntries<char16_t>(const Filter*, const std::u16string&);
template int FillEntries<char>(const Filter*, HardCertDNList*, const std::string&);
template int FillEntries<char16_t>(const Filter*, HardCertDNList*, const std::u16string&);

}  // namespace certmng::npki
