// A certificate, or a trust list's root certificates, fetched from a
// directory server for a page.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <plat/guard.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cert_install/common.h"
#include "qv_common/errors.h"

namespace qvcs::install {
namespace {

// Answers a page with a certificate in PEM form, or with "OK" once a trust list's root
// certificates are in place. A trust-list request is first checked against the root store, and the
// directory is asked only when an entry is missing or not valid. Output buffers come from HandOut,
// and errors are left in the session.
constexpr char kTrustListWord[] = "CERTIFICATETRUSTLIST";
constexpr size_t kOkSize = 256;


// True when every "DN:serial" pair of the list is in the root store and
// valid, and the list names at least one. A pair without ":" cannot be looked
// up: the list counts as incomplete and the directory is asked.
bool TrustListStored(std::string_view list) {
  UtilText root(ZRQV_Get_CertStorage_Root());
  if (!root) return false;
  int found = 0;
  while (!list.empty()) {
    const size_t semi = list.find(';');
    const std::string_view pair = list.substr(0, semi);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    if (pair.empty()) continue;
    // Split at the last colon, so the DN may contain colons itself: "CN=a:b:01" gives DN "CN=a:b"
    // and serial "01".
    const size_t colon = pair.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string dn(pair.substr(0, colon)), serial(pair.substr(colon + 1));
    tarvok::OwnedBin cert;
    if (KTO_GetCertificateFromStorageEx(root.get(), kRootStore, dn.c_str(), serial.c_str(), cert.get()) != 0 ||
        ZRQV_CheckCertValidityTime(cert.get(), 0) != 0)
      return false;
    ++found;
  }
  // A list of nothing but separators, such as ";;", has found nothing and counts as not stored.
  return found > 0;
}

bool MentionsTrustList(const char* attributes) {
  std::string upper(attributes);
  // Taken as unsigned char because toupper is undefined for negative values other than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper.find(kTrustListWord) != std::string::npos;
}

int Ok(QVSession* s, char** out, int* outLen) {
  // The buffer has 256 bytes, but the length handed out is 2.
  if (HandOut("OK", kOkSize, out, outLen) == 0) return 0;
  SetErrorCodeMsg(s, 0, kErrNoMemory, nullptr);
  return -1;
}

struct LdapFree {
  void operator()(unsigned char* p) const { KTO_free(p); }
};

int GetCertFromLdap(QVSession* s, char* server, char* baseDn, char* objectClasses, char* attributes, char** out,
                    int* outLen) {
  const bool trustList = attributes && MentionsTrustList(attributes);
  if (trustList) {
    char* semi = std::strchr(attributes, ';');
    const std::string list = semi ? semi + 1 : "";
    // Cuts the caller's own string, which must be writable: "certificateTrustList;CN=A:01" leaves
    // "certificateTrustList" for the directory query and "CN=A:01" as the list.
    if (semi) *semi = 0;
    if (TrustListStored(list)) return Ok(s, out, outLen);
  }
  unsigned char* raw = nullptr;
  int length = 0, code = 0;
  char text[1024] = {};
  if (GetDataFromLdap(server, baseDn, objectClasses, attributes, &raw, &length, &code, text) != 0 || !raw) {
    // Frees whatever the query may have handed over despite failing.
    std::unique_ptr<unsigned char, LdapFree> drop(raw);
    FailWithReason(s, kErrLdap, code, text);
    return -1;
  }
  std::unique_ptr<unsigned char, LdapFree> data(raw);
  // Only borrows the bytes; data owns them and must outlive it.
  KTO_BIN fetched{static_cast<uint32_t>(length), data.get()};
  if (trustList) {
    if (SaveCertFromCTL(&fetched, &code, text) != 0) {
      FailWithReason(s, kErrTrustList, code, text);
      return -1;
    }
    return Ok(s, out, outLen);
  }
  tarvok::OwnedBin pem;
  if (KTO_BinToPem(&fetched, "CERTIFICATE", pem.get()) != 0) {
    SetErrorCodeMsg(s, 0, kErrNoMemory, nullptr);
    return -1;
  }
  const auto v = pem.view();
  // Size 0 lets HandOut size the buffer from the text plus its closing zero.
  if (HandOut(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), 0, out, outLen) != 0) {
    SetErrorCodeMsg(s, 0, kErrNoMemory, nullptr);
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace qvcs::install

QVCS_API int QV_GetCertFromLdap(QVSession* s, char* szServer, char* szBaseDN, char* szObjectClasses, char* szAttributes,
                                char** ppOut, int* pnOutLen) {
  return plat::Guarded(-1, [&] {
    // Cleared before the argument check, so a failed call leaves null and 0 in the outputs that
    // were given.
    if (ppOut) *ppOut = nullptr;
    if (pnOutLen) *pnOutLen = 0;
    if (!s || !ppOut || !pnOutLen) return -1;
    return qvcs::install::GetCertFromLdap(s, szServer, szBaseDN, szObjectClasses, szAttributes, ppOut, pnOutLen);
  });
}
