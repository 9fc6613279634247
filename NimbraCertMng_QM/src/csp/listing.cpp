// Certificates of a Windows CSP with their open key and provider handles: the
// acceptable listing, the listing of a chosen provider, and the release of a
// list's handles.
#include <NimbraCertMng_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/system.h>
#include <plat/text.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <cstring>
#include <memory>
#include <string>

#include "binding/binding.h"
#include "csp/csp_certs.h"

namespace certmng::csp {
namespace {

constexpr int kEntries = 12;
constexpr size_t kField = 4096;       // certificate and container fields
constexpr size_t kMaxName = 1023;     // the working table's slot less its terminator
constexpr size_t kErrText = 1024;     // the caller's error text

void PutBytes(unsigned char* field, int32_t* length, const void* p, size_t n) {
  std::memset(field, 0, kField);
  std::memcpy(field, p, n);
  *length = int32_t(n);
}

// The texts of a certificate the list keeps.
struct Texts {
  bool ok = false;
  std::string subject, issuer, serial;
  bool issuerOk = false;
};

Texts ReadTexts(const unsigned char* der, int length) {
  Texts t;
  KTO_BIN bin{uint32_t(length), const_cast<unsigned char*>(der)};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &bin, 177) != 0 || !pdu) return t;
  auto* c = static_cast<KTO_Certificate*>(pdu);
  char* text = nullptr;
  if (KTO_ExtractRDN(0, c->subject, &text) == 0 && text) {
    t.ok = true;
    t.subject = text;
  }
  KTO_free(text);
  text = nullptr;
  if (KTO_ExtractRDN(0, c->issuer, &text) == 0 && text) {
    t.issuerOk = true;
    t.issuer = text;
  }
  KTO_free(text);
  static const char d[] = "0123456789abcdef";
  for (uint32_t i = 0; i < c->serialNumber.length; ++i) {
    t.serial += d[c->serialNumber.data[i] >> 4];
    t.serial += d[c->serialNumber.data[i] & 15];
  }
  KTO_ASN_FreePDU(pdu, 177);
  return t;
}

// Creates the provider's default key set (*prov 0 when that fails); false when
// one is there that could not be opened (unreadable, or not a key set): it is
// never made anew over the user's keys.
bool MakeDefaultKeySet(const char* provider, HCRYPTPROV* prov) {
  *prov = CSP_AcquireCSP(provider, nullptr, 2);
  return *prov || GetLastError() != NTE_EXISTS;
}

// Code 152 with the default container's name (the user's, as Windows names it)
// after its text.
int ReportDefaultContainer(int* errCode, char* errMsg) {
  char user[256] = "";
  DWORD n = sizeof user;
  if (!GetUserNameA(user, &n)) user[0] = 0;
  qvCertMng_SetErrCodeMsg(CERTMNG_ERR_CSP_CONTAINER, nullptr, errCode, errMsg);
  if (errMsg) {
    const std::span<char> text(errMsg, kErrText);
    plat::FillField(text, std::string(plat::FieldText(errMsg, kErrText)) + " (" + user + ")");
  }
  return -1;
}

struct CspListFilter {
  bool on = false;
  int mode = 0;
  CANameNode* names = nullptr;
  const char* issuerText = nullptr;
};

// Steps 3 to 6 of a listing into the caller's fresh list.
int ListProvider(const char* provider, const CspListFilter& filter, CSPDNList* list, int* errCode, char* errMsg) {
  HCRYPTPROV p = CSP_AcquireCSP(provider, nullptr, 0);
  if (!p && !MakeDefaultKeySet(provider, &p)) return ReportDefaultContainer(errCode, errMsg);
  if (!p) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_CSP_OPEN, "NULL", errCode, errMsg);
    return -1;
  }
  // Every container is examined, however many the provider has.
  std::vector<std::string> names = ContainerNames(p);
  CSP_ReleaseCSP(p);
  // A container that cannot be opened is passed over. It is not reported: a
  // listing that finds certificates succeeds without a failure text, and one
  // that finds none reports 151.
  for (const std::string& name : names) {
    if (name.size() > kMaxName) continue;
    Opened o;
    o.prov = CSP_SelCSP(provider, name.c_str(), 0);
    if (!o.prov) continue;
    o.key = CSP_GetKeyFromCSP(o.prov);
    if (!o.key) continue;
    if (CSP_GetCertificateByKey(0, o.key, &o.cert, &o.certLength) != 0) continue;
    // A certificate longer than its field is left out, never cut.
    if (o.certLength <= 0 || size_t(o.certLength) > kField) continue;
    if (filter.on && qvCertMng_IsAcceptableCert(filter.mode, filter.names, filter.issuerText, o.cert, o.certLength) == 0)
      continue;
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (KTO_ExtractCertInfo(0, nullptr, o.cert, o.certLength, 1, info.get()) != 0) continue;
    std::string_view usage(info->keyUsage);
    if (usage.find("digitalSignature") != std::string_view::npos) {
      Texts t = ReadTexts(o.cert, o.certLength);
      // A full list keeps what it holds; the rest is released.
      if (!t.ok || list->nCount >= kEntries) continue;
      int i = list->nCount;
      std::string_view expire(info->notAfter);
      plat::FillField(list->szPolicy[i], info->policyOID, plat::Overflow::Cut, plat::Tail::Zero);
      plat::FillField(list->szSerial[i], t.serial, plat::Overflow::Cut, plat::Tail::Zero);
      plat::FillField(list->szExpireDate[i], expire.substr(0, expire.find(' ')), plat::Overflow::Cut, plat::Tail::Zero);
      plat::FillField(list->szSubjectDN[i], t.subject, plat::Overflow::Cut, plat::Tail::Zero);
      PutBytes(list->signContainer[i], &list->nSignContainerLen[i], name.data(), name.size());
      PutBytes(list->signCertDER[i], &list->nSignCertLen[i], o.cert, size_t(o.certLength));
      std::memset(list->szIssuerDN[i], 0, sizeof list->szIssuerDN[i]);
      if (!t.issuerOk) continue;  // not counted: the next certificate reuses the entry
      plat::FillField(list->szIssuerDN[i], t.issuer, plat::Overflow::Cut, plat::Tail::Zero);
      list->hSignKey[i] = o.key;
      list->hSignProv[i] = o.prov;
      o.Keep();
      ++list->nCount;
    } else if (usage.find("keyEncipherment") != std::string_view::npos) {
      Texts t = ReadTexts(o.cert, o.certLength);
      if (!t.ok || list->nCount == 0) continue;
      int i = list->nCount - 1;
      // Joins the last entry listed when the subject is the same and the entry
      // has no key-management certificate yet (its handles would be lost).
      if (t.subject != list->szSubjectDN[i] || list->nKmCertLen[i] != 0 || list->hKmKey[i] != 0) continue;
      PutBytes(list->kmCertDER[i], &list->nKmCertLen[i], o.cert, size_t(o.certLength));
      PutBytes(list->kmContainer[i], &list->nKmContainerLen[i], name.data(), name.size());
      list->hKmKey[i] = o.key;
      list->hKmProv[i] = o.prov;
      o.Keep();
    }
  }
  if (list->nCount == 0) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_CSP_NOTHING_FOUND, nullptr, errCode, errMsg);
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace certmng::csp

using namespace certmng;
using namespace certmng::csp;

CERTMNG_API int ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(const char* provider, int mode, CANameNode* issuers,
                                                           const char* issuerText, CSPDNList** out, int* errCode,
                                                           char* errMsg) {
  return plat::Guarded(-1, [&] {
    if (ZRQV_InitCSPDNList(out) != 0) return -1;
    if (!provider) {
      qvCertMng_SetErrCodeMsg(CERTMNG_ERR_CSP_OPEN, "NULL", errCode, errMsg);
      return -1;
    }
    return ListProvider(provider, CspListFilter{true, mode, issuers, issuerText}, *out, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_GetCertPriKeyHandlesFromCSP(HWND owner, CSPDNList** out, char* provider, int* errCode,
                                                 char* errMsg) {
  return plat::Guarded(-1, [&] {
    if (ZRQV_InitCSPDNList(out) != 0) return -1;
    if (!provider) {
      qvCertMng_SetErrCodeMsg(CERTMNG_ERR_CSP_OPEN, "NULL", errCode, errMsg);
      return -1;
    }
    if (!*provider) {
      char choice[256] = {};
      qvCertMng_SelectCSP(owner, choice, 0, nullptr);
      choice[sizeof choice - 1] = 0;
      if (!*choice) {
        qvCertMng_SetErrCodeMsg(CERTMNG_ERR_CSP_OPEN, "NULL", errCode, errMsg);
        return -1;
      }
      std::memcpy(provider, choice, std::strlen(choice) + 1);
    }
    return ListProvider(provider, CspListFilter{}, *out, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_FreeCSPListAll(CSPDNList* list) {
  if (!list) return 0;
  int n = list->nCount < 0 ? 0 : (list->nCount > kEntries ? kEntries : list->nCount);
  for (int i = 0; i < n; ++i) {
    for (HANDLE* key : {&list->hSignKey[i], &list->hKmKey[i]})
      if (*key) CSP_DestroyKey(std::exchange(*key, 0));
    for (HANDLE* prov : {&list->hSignProv[i], &list->hKmProv[i]})
      if (*prov) CSP_ReleaseCSP(std::exchange(*prov, 0));
  }
  return ZRQV_FreeCSPDNList(list);
}
