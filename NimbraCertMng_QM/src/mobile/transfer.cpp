// Binding, availability and the certificate transfers between phone and PC.
#include <NimbraCertMng_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "helpers/failure.h"
#include "helpers/helpers.h"
#include "mobile/phone_library.h"
#include "mobile/phone_outputs.h"
#include "mobile/session_tables.h"

namespace certmng::mobile {
namespace {

// Carries certificates and keys between phone and PC through the entry points of a phone library,
// and answers whether that library can be used. The transfers do not bind the library themselves:
// they report CERTMNG_ERR_PHONE_LIBRARY when the entries for their direction are null, so
// ZRQV_InitMobilePhone comes first. Both directions take their session fields from TransferRow.
// Incoming data passes from FromPhone, through blocks that are wiped afterwards, to
// AddTransferred, which checks it and fills one list element; outgoing data is handed to the
// library before the transfer is started.
constexpr int kBlock = 4096;

// A zeroed block of the toolkit allocator, wiped before it goes back (it may hold a key).
struct Block {
  // The allocation can leave p null without throwing, so whoever creates a Block has to test p
  // before using it.
  unsigned char* p = static_cast<unsigned char*>(KTO_calloc(1, kBlock));
  ~Block() {
    // The wipe covers the whole block because the length in use is not kept here, and it has to
    // come before the free.
    if (p) KTO_cleanse(p, kBlock);
    KTO_free(p);
  }
  Block() = default;
  // A copy would hold the same pointer, and the second destructor would free the block again.
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

// Moves the certificate and key from the phone into the list's next element.
Read FromPhone(MobilePhoneCertList* list, const int* filterMode, CANameNode* caList, const char* caText) {
  const TransferEntries& e = Transfer();
  Block cert, key;
  // Both exported callers catch this and report CERTMNG_ERR_NO_MEMORY instead of a read error.
  if (!cert.p || !key.p) throw std::bad_alloc();
  const SessionRow& row = TransferRow();
  // Here 0 means success, unlike Tranx2Phone, which answers 1. NoTransfer is kept apart from
  // Failed so that the filtered export can return -2 for it.
  if (e.Tranx2PC(PhoneModule(), GetForegroundWindow(), row.dataA, row.dataB) != 0) return Read::NoTransfer;
  int certLen = e.GetCert(cert.p, kBlock);
  if (certLen <= 0 || certLen > kBlock) return Read::Failed;
  // The key length is not tested here: AddTransferred refuses zero, negative and oversized values
  // before it copies anything.
  int keyLen = e.GetKey(key.p, kBlock);
  return AddTransferred(list, cert.p, certLen, key.p, keyLen, filterMode, caList, caText);
}

}  // namespace

// Every check and the parsing come before the first write, so a refused certificate leaves the
// list as it was. The caller must make sure that nCount is a valid index, as ListHasRoom does; it
// is not tested here.
Read AddTransferred(MobilePhoneCertList* list, const unsigned char* cert, int certLen, const unsigned char* key,
                    int keyLen, const int* filterMode, CANameNode* caList, const char* caText) {
  if (certLen <= 0 || size_t(certLen) > sizeof list->certDER[0]) return Read::Failed;
  // The list's key column is narrower than the transfer block: a longer key is refused, not cut.
  if (keyLen <= 0 || size_t(keyLen) > sizeof list->keyDER[0]) return Read::Failed;
  // A null filterMode skips the filter, and caList and caText are then not looked at. With a
  // filter, any answer but 1 counts as not acceptable.
  if (filterMode && qvCertMng_IsAcceptableCert(*filterMode, caList, caText, cert, certLen) != 1)
    return Read::NotAcceptable;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert, certLen, 1, info.get()) != 0) return Read::Failed;
  int i = list->nCount;
  plat::FillField(list->szSubjectDN[i], plat::FieldText(info->subjectDN));
  plat::FillField(list->szIssuerDN[i], plat::FieldText(info->issuerDN));
  std::memcpy(list->certDER[i], cert, size_t(certLen));
  list->nCertLen[i] = certLen;
  std::memcpy(list->keyDER[i], key, size_t(keyLen));
  list->nKeyLen[i] = keyLen;
  plat::FillField(list->szPolicy[i], plat::FieldText(info->policyOID));
  plat::FillField(list->szSerial[i], plat::FieldText(info->serial));
  // The length is bounded by the field, so a text that fills it without a terminator is not read
  // past its end. Only the part before the first space is kept; with no space, find gives npos and
  // the whole text stays.
  std::string_view after(info->notAfter, strnlen(info->notAfter, sizeof info->notAfter));
  std::string date(after.substr(0, after.find(' ')));
  plat::FillField(list->szExpireDate[i], date);
  // The count goes up last, once all columns of element i are filled.
  list->nCount = i + 1;
  return Read::Added;
}

namespace {

// A negative count is refused as well as a full list, since nCount is used directly as the index
// of the next element.
bool ListHasRoom(const MobilePhoneCertList* list) {
  return list && list->nCount >= 0 && list->nCount < int(std::size(list->certDER));
}

// Each direction needs its own three entries, so a library that offers only one direction still
// serves that one.
bool TransferBound(bool toPhone) {
  const TransferEntries& e = Transfer();
  return toPhone ? (e.Tranx2Phone && e.SetCert && e.SetKey) : (e.Tranx2PC && e.GetCert && e.GetKey);
}

}  // namespace
}  // namespace certmng::mobile

using namespace certmng;
using namespace certmng::mobile;

CERTMNG_API int ZRQV_InitMobilePhone(int kind, int* code, char* text) {
  return plat::Guarded(-1, [&] { return Bind(kind) ? 0 : ReportFailure(CERTMNG_ERR_PHONE_LIBRARY, code, text); });
}

CERTMNG_API int ZRQV_UninitMobilePhone(int) {
  plat::GuardedVoid([] { mobile::Release(); });
  return 0;
}

// Release runs whether or not Bind succeeded; the answer is taken from Bind beforehand.
CERTMNG_API int ZRQV_IsMobilePhoneAvailable(int kind) {
  return plat::Guarded(0, [&] {
    bool ok = Bind(kind);
    mobile::Release();
    return ok ? 1 : 0;
  });
}

CERTMNG_API int ZRQV_IsMobilePhoneAvailableEx(const char* key, int kind) {
  return plat::Guarded(0, [&] {
    // For a kind other than 9 or 10, GetMPhoneData answers 0 without writing. The text then stays
    // empty, splits into a single part and fails the three-part test below.
    char dataC[128] = {0};
    if (GetMPhoneData(key, 3, dataC, sizeof dataC, kind) != 0) return 0;
    std::vector<std::string> parts;
    std::string_view rest(dataC);
    // Empty parts are kept: "a||c" gives three parts and passes the count test, while "a|b" gives
    // two and does not.
    for (;;) {
      size_t bar = rest.find('|');
      parts.emplace_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (parts.size() < 3) return 0;
    std::string path = LibraryPath(kind);
    char version[64] = {0};
    if (path.empty() || GetLibVerInfo(path.c_str(), version, sizeof version) != 0) return 0;
    // The fourth part is optional. When present it is compared with the version of the library
    // file, and a failed comparison or a positive difference answers 0 before any binding is
    // tried.
    if (parts.size() > 3) {
      int diff = 0;
      if (!CompareVersionString(parts[3].c_str(), version, &diff) || diff > 0) return 0;
    }
    bool ok = Bind(kind);
    mobile::Release();
    return ok ? 1 : 0;
  });
}

CERTMNG_API int ZRQV_GetCertKeysFromMobilePhone(MobilePhoneCertList* list, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!TransferBound(false)) return ReportFailure(CERTMNG_ERR_PHONE_LIBRARY, code, text);
    if (!ListHasRoom(list)) return ReportFailure(CERTMNG_ERR_PHONE_READ, code, text);
    try {
      return FromPhone(list, nullptr, nullptr, nullptr) == Read::Added
                 ? 0
                 : ReportFailure(CERTMNG_ERR_PHONE_READ, code, text);
    } catch (const std::bad_alloc&) {
      return ReportFailure(CERTMNG_ERR_NO_MEMORY, code, text);
    }
  });
}

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromMobilePhone(int filterMode, CANameNode* caList, const char* caText,
                                                          MobilePhoneCertList* list, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!TransferBound(false)) return ReportFailure(CERTMNG_ERR_PHONE_LIBRARY, code, text);
    if (!ListHasRoom(list)) return ReportFailure(CERTMNG_ERR_PHONE_READ, code, text);
    try {
      // A certificate the filter rejects is no error: the result is 0 with nCount unchanged, so a
      // caller has to compare the count to learn whether one was added. The -2 result leaves code
      // and text unset.
      switch (FromPhone(list, &filterMode, caList, caText)) {
        case Read::Added:
        case Read::NotAcceptable: return 0;
        case Read::NoTransfer: return -2;
        case Read::Failed: break;
      }
      return ReportFailure(CERTMNG_ERR_PHONE_READ, code, text);
    } catch (const std::bad_alloc&) {
      return ReportFailure(CERTMNG_ERR_NO_MEMORY, code, text);
    }
  });
}

CERTMNG_API int ZRQV_PutCertKeyToMobilePhone(const unsigned char* cert, int certLen, const unsigned char* key,
                                             int keyLen, const unsigned char*, int, const unsigned char*, int,
                                             int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!TransferBound(true)) return ReportFailure(CERTMNG_ERR_PHONE_LIBRARY, code, text);
    const TransferEntries& e = Transfer();
    const SessionRow& row = TransferRow();
    // Certificate and key must be handed over first, because Tranx2Phone itself receives only the
    // window, the session fields and a flag.
    e.SetCert(cert, certLen);
    e.SetKey(key, keyLen);
    if (e.Tranx2Phone(PhoneModule(), GetForegroundWindow(), row.dataA, row.dataB, 1) != 1)
      return ReportFailure(CERTMNG_ERR_PHONE_WRITE, code, text);
    return 0;
  });
}
