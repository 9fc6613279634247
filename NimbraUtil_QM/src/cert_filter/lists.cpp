// Finding a certificate in a medium's list by subject and issuer.
#include <NimbraUtil_QM.h>

#include <cstring>
#include <string_view>
#include <plat/text.h>

namespace {

// Texts of the flat lists end at their first zero or at their width.
std::string_view Cell(const char* s, size_t width) { return {s, strnlen(s, width)}; }

bool Same(std::string_view a, const char* b) { return plat::CompareNoCase(a, b) == 0; }

// Serves the list types that keep their DNs in fixed-width rows. The sizeof takes the row width
// from each type; capacity must not exceed the number of rows.
template <class L>
int FindFlat(const L* list, int capacity, const char* subject, const char* issuer) {
  if (!list || !subject || !issuer) return -1;
  // The stored count is clamped, so a negative one searches nothing and a large one stays within
  // capacity.
  int n = list->nCount < 0 ? 0 : list->nCount > capacity ? capacity : list->nCount;
  for (int i = 0; i < n; ++i)
    if (Same(Cell(list->szSubjectDN[i], sizeof list->szSubjectDN[i]), subject) &&
        Same(Cell(list->szIssuerDN[i], sizeof list->szIssuerDN[i]), issuer))
      return i;
  return -1;
}

}  // namespace

// The file list reaches its texts through ppDNArr and ppIssuerDNArr, which may be null, so it has
// its own search with a width of 1024 per text.
UTIL_API int GetMatchedListIndex_FILE(FileCertList* list, const char* subject, const char* issuer) {
  if (!list || !subject || !issuer || !list->ppDNArr || !list->ppIssuerDNArr) return -1;
  // The smaller count bounds the search; zero or a negative value skips the loop and gives -1.
  int n = list->nCount < list->nMaxCount ? list->nCount : list->nMaxCount;
  for (int i = 0; i < n; ++i)
    if (Same(Cell(list->ppDNArr[i], 1024), subject) && Same(Cell(list->ppIssuerDNArr[i], 1024), issuer)) return i;
  return -1;
}
UTIL_API int GetMatchedListIndex_ICCARD(SmartCardCertList* list, const char* subject, const char* issuer) {
  return FindFlat(list, 12, subject, issuer);
}
UTIL_API int GetMatchedListIndex_USBTOKEN(USBTokenCertList* list, const char* subject, const char* issuer) {
  return FindFlat(list, 4, subject, issuer);
}
UTIL_API int GetMatchedListIndex_MobilePhone(MobilePhoneCertList* list, const char* subject, const char* issuer) {
  return FindFlat(list, 4, subject, issuer);
}
